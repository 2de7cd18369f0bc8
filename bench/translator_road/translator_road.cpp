// The translator road against MemLink ↔ MemLink, in one run: 10,000 contacts, and apart from them 1,000 weekly
// series (TestXlat keeping each whole, its repeat in the store), synchronised first from the translator TestXlat
// to an empty MemLink (its export pass), then from MemLink to an empty TestXlat (its import pass), and a run in
// which nothing changed, beside the same runs of MemLink A against MemLink B. Prints each figure, the ratios of
// the translator road to MemLink's (of the medians), the load average and the peak resident set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/pair_stand.h"
#include "engine/sync/fan_out.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "testing/translator/text_store.h"
#include "translator/runtime/repeat.h"

namespace {

constexpr const char* kProgram = "translator_road_bench";
constexpr int kContacts = 10000;
constexpr int kSeries = 1000;
constexpr int32_t kTestXlat = 950;

[[noreturn]] void die(const std::string& what) { bench_pair::die(kProgram, what); }

memlink::Fields person(int i) {
  const std::string n = std::to_string(i);
  return {{"Last", "Family " + std::to_string(i % 97)}, {"First", "Person " + n}, {"Email", "person." + n + "@example.com"},
          {"Notes", "Met at the spring fair"}};
}

// The records a stand synchronises: contacts, or weekly series in the calendar.
enum class Kind { kContacts, kSeries };
const char* nameOf(Kind kind) { return kind == Kind::kContacts ? "contacts" : "series"; }
int countOf(Kind kind) { return kind == Kind::kContacts ? kContacts : kSeries; }

// Series i: 26 Mondays at 9:00, starting on one of the last twenty Mondays.
int32_t seriesStart(int i) {
  const int32_t monday = cvengine::sync::today() - (cvengine::sync::today() + 1) % 7 + 1;
  return monday - 7 * (i % 20);
}
std::string seriesRepeat(int i) {
  const int32_t start = seriesStart(i);
  std::string t = "2," + std::to_string(start) + "," + std::to_string(start + 7 * 25) + ",1,1,0,0,2,0";
  for (int k = 0; k < 25; ++k) t += ",0";
  return t + ",0";
}
memlink::Fields series(int i) {
  return {{"StartDate", cvengine::sync::dateOfDay(seriesStart(i))}, {"StartTime", "0900"}, {"EndTime", "0930"},
          {"Subject", "Series " + std::to_string(i)}, {memlink::kRepeatField, seriesRepeat(i)}};
}
// The series' repeat as TestXlat's store keeps it: the hex digits of the repeat record (no excluded days).
std::string seriesCell(int i) {
  translator::RepeatRecord r;
  if (!cvengine::sync::repeatRecordOf(seriesRepeat(i), r)) die("a series' repeat does not read back");
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : translator::EncodeRepeatImage(r)) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}
// TestXlat's table with the repeat fields in its calendar list: it keeps a series whole.
std::string repeatTable(const std::string& folder) {
  auto table = platform::fs::readFile(NIMBO_BENCH_TABLE, 1 << 20);
  if (!table) die(table.error().text());
  std::string t = *table;
  const size_t list = t.find("NAME=TestXlat Calendar");
  const size_t count = t.find("COUNT=7", list);
  const size_t end = t.find("TYPE=MAPS", list);
  if (list == std::string::npos || count == std::string::npos || end == std::string::npos) die("unexpected table");
  const std::string eol = t.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  t.insert(end, "FIELD=8,\"_repBasic\",\"_repBasic\",1,A,0,0,,,0X1200000,0,17000" + eol +
                    "FIELD=9,\"_repExcl\",\"_repExcl\",1,A,0,0,,,0X1200000,0,17000" + eol);
  t.replace(count, 7, "COUNT=9");
  const std::string path = folder + "/repeats.itb";
  if (!platform::fs::writeFile(path, t)) die("cannot write " + path);
  return path;
}

// A stand with MemLink B and either MemLink A or TestXlat as side A; `seedA` puts the records on side A, else
// on B.
class Stand {
 public:
  Stand(bool translator, bool seedA, Kind kind) : stand_(setup(translator, kind)) {
    if (translator) {
      const std::string ini = platform::Home::current().file("cvengine/testxlat.ini");
      std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
      if (kind == Kind::kSeries && !platform::fs::writeFile(ini, "canStoreRepeat=0\n")) die("cannot write " + ini);
      testing_translator::TextStore t;
      if (kind == Kind::kContacts) {
        t.names = {"Last", "First", "Company", "Email", "Phone", "Notes", "Own"};
        for (int i = 0; seedA && i < kContacts; ++i) {
          memlink::Fields f = person(i);
          t.rows.push_back({f["Last"], f["First"], "", f["Email"], "", f["Notes"], ""});
        }
      } else {
        t.names = {"Date", "Time", "EndDate", "EndTime", "Title", "Notes", "Repeat"};
        for (int i = 0; seedA && i < kSeries; ++i) {
          memlink::Fields f = series(i);
          t.rows.push_back({f["StartDate"], f["StartTime"], "", f["EndTime"], f["Subject"], "", seriesCell(i)});
        }
      }
      if (!t.save(stand_.file("a.txt"))) die("cannot write the text store");
    }
    if (!translator || !seedA) {
      auto m = memlink::Store::open(stand_.file(seedA ? "a.mls" : "b.mls"));
      if (!m) die(m.error().text());
      for (int i = 0; i < countOf(kind); ++i) {
        if (auto r = m->add(kind == Kind::kContacts ? person(i) : series(i)); !r) die(r.error().text());
      }
    }
  }
  void sync(int expectedWrites) { stand_.sync(expectedWrites); }
  double timed(int expectedWrites) { return stand_.timed(expectedWrites); }

 private:
  static bench_pair::StandSetup setup(bool translator, Kind kind) {
    bench_pair::StandSetup s;
    s.program = kProgram;
    s.bin = NIMBO_BENCH_BIN;
    s.sectionType = kind == Kind::kContacts ? 3 : 0;
    if (translator) {
      s.module = std::string(NIMBO_BENCH_BIN) + "/TestXlat.dll";
      s.table = NIMBO_BENCH_TABLE;
      if (kind == Kind::kSeries) s.makeTable = repeatTable;
      s.system = kTestXlat;
      s.fileA = "a.txt";
    }
    return s;
  }
  bench_pair::Stand stand_;
};

std::string sideOf(bool translator) { return translator ? "TestXlat " : "MemLink "; }

// Each iteration runs MemLink's stand and then TestXlat's, so both meet the same load of a busy machine.
// range(0): 1 seeded on side A (A's export), 0 on side B (A's import); range(1): 0 contacts, 1 series.
void BM_FirstSync(benchmark::State& state) {
  const bool seedA = state.range(0) != 0;
  const Kind kind = state.range(1) != 0 ? Kind::kSeries : Kind::kContacts;
  const std::string what = std::string(nameOf(kind)) + (seedA ? " first sync A->B" : " first sync B->A");
  for (auto _ : state) {
    for (bool translator : {false, true}) {
      state.PauseTiming();
      auto stand = std::make_unique<Stand>(translator, seedA, kind);
      state.ResumeTiming();
      bench_pair::figures().add(sideOf(translator) + what, stand->timed(countOf(kind)));
      state.PauseTiming();
      stand.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * countOf(kind));
}

// range(0): 0 contacts, 1 series.
void BM_NoChangeSync(benchmark::State& state) {
  const Kind kind = state.range(0) != 0 ? Kind::kSeries : Kind::kContacts;
  Stand memlink(false, true, kind), xlat(true, true, kind);
  memlink.sync(countOf(kind));
  xlat.sync(countOf(kind));
  const std::string what = std::string(nameOf(kind)) + " no-change sync";
  for (auto _ : state) {
    bench_pair::figures().add(sideOf(false) + what, memlink.timed(0));
    bench_pair::figures().add(sideOf(true) + what, xlat.timed(0));
  }
  state.SetItemsProcessed(state.iterations() * 2 * countOf(kind));
}

BENCHMARK(BM_FirstSync)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NoChangeSync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

struct Summary {
  ~Summary() {
    const bench_pair::Figures& f = bench_pair::figures();
    bench_pair::printLoad();
    for (const auto& [name, runs] : f.all()) {
      const int records = name.find("series") != std::string::npos ? kSeries : kContacts;
      std::printf("%-36s median %.3f s of %zu runs (%.0f records/s)\n", name.c_str(), f.median(name), runs.size(),
                  records / f.median(name));
    }
    for (const char* kind : {"contacts", "series"}) {
      for (const char* way : {" first sync A->B", " first sync B->A"}) {
        const std::string what = kind + std::string(way);
        f.printRate("TestXlat " + what, "MemLink " + what, "TestXlat/MemLink rate, " + what, 0.5);
      }
      const std::string what = kind + std::string(" no-change sync");
      f.printTime("TestXlat " + what, "MemLink " + what, "TestXlat/MemLink time, " + what, 2);
    }
    bench_pair::printPeakRss(100);
  }
} summary;

}  // namespace
