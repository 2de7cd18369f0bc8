// The handheld road: 1,000 and 10,000 address records of the emulated handheld (HandLink over the SYNC20.dll
// stand-in, inside a HotSync) into an empty MemLink store by the engine's synchronisation core, then a run without
// changes; beside each, the same records from MemLink B into MemLink A, in the same process. Prints records per
// second of each run, the handheld's time over MemLink's for each (target: at most 3), the 10,000 / 1,000 time of
// each handheld run (target: at most 11) and the peak resident set. Each stand is a home of its own in a temporary
// folder; seeding and registration are outside the timed part, and the Sync Manager stand-in journals no record
// read (its setting "journal-reads").
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "connectors/handheld/notify_double.h"
#include "cvutil/hotsync_registry.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "bench/road_stand.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kHandheldSystem = 170;

constexpr const char* kProgram = "handheld_road_bench";
[[noreturn]] void die(const std::string& what) { bench_road::die(kProgram, what); }

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Contact i of the stands as the handheld's address application stores it: phone labels (position 3 the
// mobile, 4 the e-mail), contents flags, company offset, then last name, first name, company, mobile, e-mail and
// city.
std::string addressRecord(int i) {
  memlink::Fields f = bench_road::contact(i);
  const std::string texts[] = {f["Last"], f["First"], f["Company"], f["Mobile"], f["Email"], f["City"]};
  const uint8_t companyOffset = static_cast<uint8_t>(1 + texts[0].size() + 1 + texts[1].size() + 1);
  const uint32_t flags = 0x7 | (1u << 6) | (1u << 7) | (1u << 9);  // names, positions 3 and 4, city
  std::string r = u16(0x0004) + u16(0x7210) + u16(static_cast<uint16_t>(flags >> 16)) +
                  u16(static_cast<uint16_t>(flags)) + std::string(1, static_cast<char>(companyOffset));
  for (const std::string& t : texts) r += t + '\0';
  return r;
}

// One pair in a home of its own: the handheld (or MemLink B) holding the records, MemLink A empty.
class Stand {
 public:
  Stand(bool handheld, int records)
      : handheld_(handheld),
        records_(records),
        home_(kProgram, NIMBO_HANDHELD_ROAD_BIN, {"HandLink.dll", "MemLink.dll"},
              {cvengine::kHotSyncClsid, platform::com::toString(memlink::kClsidA),
               platform::com::toString(memlink::kClsidB)}) {
    if (cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll") != 0)
      die("cannot register the notify double");
    cvengine::Store& store = home_.store();
    // The handheld is side B of its pairs; MemLink B takes its place in the other stand.
    auto pair = handheld ? cvengine::sync::addPair(store, memlink::kSystemA, kHandheldSystem, true)
                         : cvengine::sync::addPair(store, memlink::kSystemA, memlink::kSystemB, true);
    if (!pair) die(pair.error().text());
    if (auto d = cvengine::sync::setDataFile(store, *pair, 0, home_.root() + "/local.mls"); !d) die(d.error().text());
    if (handheld) {
      seedHandheld();
    } else {
      const std::string other = home_.root() + "/other.mls";
      if (auto d = cvengine::sync::setDataFile(store, *pair, 1, other); !d) die(d.error().text());
      bench_road::seedMemLink(kProgram, other, records_);
    }
    contacts_ = home_.contactsPair(*pair);
  }

  // Seconds of one run of the pair (in a HotSync for the handheld); dies when it fails or the records' side
  // hands out another count.
  double sync() {
    return bench_road::timedRun(kProgram, home_.store(), contacts_, 1, records_, [&](const auto& run) {
      if (handheld_ && StandInBeginHotSync(outside::sync20::kDefaultUser) != 0) die("the HotSync could not begin");
      run();
      if (handheld_ && StandInEndHotSync() != 0) die("the HotSync ended with handles left open");
    });
  }

 private:
  void seedHandheld() {
    auto f = outside::sync20::Fixture::open();
    if (!f) die(f.error().text());
    if (auto a = f->addDatabase({"AddressDB", 0, outside::sync20::fourCc("addr"), outside::sync20::fourCc("DATA")}); !a)
      die(a.error().text());
    if (auto c = f->setCategories("AddressDB", {"Unfiled", "Business", "Personal"}); !c) die(c.error().text());
    if (!handheld::notify_double::write({"AddressDB", "addr", "DATA", 1, 0, 0})) die("cannot write the properties");
    // The stand-in's journal of record reads is a test aid no real Sync Manager keeps: left out of the figures.
    if (auto j = f->settings().set("journal-reads", "off"); !j) die(j.error().text());
    auto tx = platform::Transaction::begin(f->control().db());
    if (!tx) die(tx.error().text());
    for (int i = 0; i < records_; ++i) {
      if (auto id = f->addRecord("AddressDB", addressRecord(i), 0x40); !id) die(id.error().text());
    }
    if (auto c = tx->commit(); !c) die(c.error().text());
  }
  bool handheld_;
  int records_;
  bench_road::StandHome home_;
  int64_t contacts_ = 0;
};

std::map<std::string, double>& seconds() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// The first sync and the run without changes of one stand, each timed alone.
void road(benchmark::State& state, bool handheld) {
  const int records = static_cast<int>(state.range(0));
  const std::string name = std::string(handheld ? "handheld" : "MemLink") + " " + std::to_string(records);
  for (auto _ : state) {
    Stand stand(handheld, records);
    const double first = stand.sync();
    const double quiet = stand.sync();
    seconds()[name + " first"] = first;
    seconds()[name + " quiet"] = quiet;
    state.SetIterationTime(first);
    state.counters["first_records_per_s"] = records / first;
    state.counters["no_change_records_per_s"] = records / quiet;
  }
}

BENCHMARK_CAPTURE(road, MemLinkToMemLink, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(road, HandheldToMemLink, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = seconds();
  for (const char* run : {"first", "quiet"}) {
    const std::string kind = std::string(run) == "first" ? "first sync" : "run without changes";
    for (int n : {1000, 10000}) {
      const std::string h = "handheld " + std::to_string(n) + " " + run, m = "MemLink " + std::to_string(n) + " " + run;
      if (!s.count(h) || !s.count(m)) continue;
      std::printf(
          "%s of %5d records: handheld %7.0f records/s, MemLink %7.0f records/s, handheld/MemLink time %.2f "
          "(target <= 3)\n",
          kind.c_str(), n, n / s[h], n / s[m], s[h] / s[m]);
    }
    const std::string small = std::string("handheld 1000 ") + run, large = std::string("handheld 10000 ") + run;
    if (s.count(small) && s.count(large)) {
      std::printf("%s: handheld 10,000 / 1,000 time %.2f (target <= 11)\n", kind.c_str(), s[large] / s[small]);
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident set: %ld MiB\n", usage.ru_maxrss / 1024);
  return 0;
}
