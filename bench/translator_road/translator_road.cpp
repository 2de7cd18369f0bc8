// The translator road against MemLink ↔ MemLink, in one run: 10,000 contacts, and apart from them 1,000 weekly
// series (TestXlat keeping each whole, its repeat in the store), synchronised first from the translator TestXlat
// to an empty MemLink (its export pass), then from MemLink to an empty TestXlat (its import pass), and a run in
// which nothing changed, beside the same runs of MemLink A against MemLink B. Prints each figure, the ratios of
// the translator road to MemLink's (of the medians), the load average and the peak resident set.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/fan_out.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/base/fs.h"
#include "testing/translator/text_store.h"
#include "translator/runtime/repeat.h"

namespace {

constexpr int kContacts = 10000;
constexpr int kSeries = 1000;
constexpr int32_t kTestXlat = 950;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "translator_road_bench: %s\n", what.c_str());
  std::abort();
}

// Each figure's runs, in seconds; the summary gives their median.
std::map<std::string, std::vector<double>>& timings() {
  static auto* t = new std::map<std::string, std::vector<double>>();  // outlives the summary below
  return *t;
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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

// A home with MemLink B and either MemLink A or TestXlat as side A, paired; `seedA` puts the records on side A,
// else on B.
class Stand {
 public:
  Stand(bool translator, bool seedA, Kind kind) {
    char pattern[] = "/tmp/translator-road-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    // The engine's own libraries (the record store) are found beside the engine: here, in build/bin.
    platform::testing::redirectProgramFolder(NIMBO_BENCH_BIN);
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    auto module = platform::module::load(std::string(NIMBO_BENCH_BIN) + "/MemLink.dll");
    if (!module) die(module.error().text());
    auto reg = platform::module::symbol(*module, "DllRegisterServer");
    if (!reg) die(reg.error().text());
    if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die("MemLink registration failed");
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      if (auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub); !r) die(r.error().text());
    }
    if (translator) {
      const std::string table = kind == Kind::kContacts ? std::string(NIMBO_BENCH_TABLE) : repeatTable(root_);
      auto r = cvengine::registerTranslator(*store_, std::string(NIMBO_BENCH_BIN) + "/TestXlat.dll", table);
      if (!r) die(r.error().text());
      const std::string ini = platform::Home::current().file("cvengine/testxlat.ini");
      std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
      if (kind == Kind::kSeries && !platform::fs::writeFile(ini, "canStoreRepeat=0\n")) die("cannot write " + ini);
    }
    auto pair = cvengine::sync::addPair(*store_, translator ? kTestXlat : memlink::kSystemA, memlink::kSystemB, true);
    if (!pair) die(pair.error().text());
    const std::string a = root_ + (translator ? "/a.txt" : "/a.mls"), b = root_ + "/b.mls";
    if (!cvengine::sync::setDataFile(*store_, *pair, 0, a) || !cvengine::sync::setDataFile(*store_, *pair, 1, b)) {
      die("cannot set the data files");
    }
    auto pairs = store_->sectionPairs();
    if (!pairs) die(pairs.error().text());
    for (const auto& p : *pairs) {
      if (p.type == (kind == Kind::kContacts ? 3 : 0)) section_ = p.id;
    }
    if (translator) {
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
      if (!t.save(a)) die("cannot write the text store");
    }
    if (!translator || !seedA) {
      auto m = memlink::Store::open(seedA ? a : b);
      if (!m) die(m.error().text());
      for (int i = 0; i < countOf(kind); ++i) {
        if (auto r = m->add(kind == Kind::kContacts ? person(i) : series(i)); !r) die(r.error().text());
      }
    }
  }
  ~Stand() {
    store_.reset();
    std::filesystem::remove_all(root_);
  }
  void sync(int expectedWrites) {
    cvengine::sync::RunReport report;
    int32_t r = cvengine::sync::runPairStandalone(*store_, section_, "default", {}, &report);
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    if (static_cast<int>(report.writes[0] + report.writes[1]) != expectedWrites) {
      die("run wrote " + std::to_string(report.writes[0] + report.writes[1]) + " records, expected " +
          std::to_string(expectedWrites));
    }
  }

 private:
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  int64_t section_ = 0;
};

double timed(Stand& stand, int writes) {
  auto t0 = std::chrono::steady_clock::now();
  stand.sync(writes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
      timings()[sideOf(translator) + what].push_back(timed(*stand, countOf(kind)));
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
    timings()[sideOf(false) + what].push_back(timed(memlink, 0));
    timings()[sideOf(true) + what].push_back(timed(xlat, 0));
  }
  state.SetItemsProcessed(state.iterations() * 2 * countOf(kind));
}

BENCHMARK(BM_FirstSync)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NoChangeSync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

struct Summary {
  ~Summary() {
    std::map<std::string, double> t;
    for (const auto& [name, runs] : timings()) t[name] = median(runs);
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    for (const auto& [name, seconds] : t) {
      const int records = name.find("series") != std::string::npos ? kSeries : kContacts;
      std::printf("%-36s median %.3f s of %zu runs (%.0f records/s)\n", name.c_str(), seconds, timings()[name].size(),
                  records / seconds);
    }
    auto ratio = [&](const std::string& what, bool rate) {
      auto x = t.find("TestXlat " + what), m = t.find("MemLink " + what);
      if (x == t.end() || m == t.end() || x->second <= 0 || m->second <= 0) return;
      if (rate) {
        std::printf("TestXlat/MemLink rate, %-26s %.2f (target >= 0.5)\n", (what + ":").c_str(), m->second / x->second);
      } else {
        std::printf("TestXlat/MemLink time, %-26s %.2f (target <= 2)\n", (what + ":").c_str(), x->second / m->second);
      }
    };
    for (const char* kind : {"contacts", "series"}) {
      ratio(std::string(kind) + " first sync A->B", true);
      ratio(std::string(kind) + " first sync B->A", true);
      ratio(std::string(kind) + " no-change sync", false);
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MB (target <= 100)\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
} summary;

}  // namespace
