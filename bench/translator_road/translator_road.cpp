// The translator road against MemLink ↔ MemLink, in one run: 10,000 contacts synchronised first from the
// translator TestXlat to an empty MemLink (its export pass), then from MemLink to an empty TestXlat (its import
// pass), and a run in which nothing changed, beside the same runs of MemLink A against MemLink B. Prints each
// figure, the ratios of the translator road to MemLink's, and the peak resident set.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "testing/translator/text_store.h"

namespace {

constexpr int kContacts = 10000;
constexpr int32_t kTestXlat = 950;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "translator_road_bench: %s\n", what.c_str());
  std::abort();
}

std::map<std::string, double>& timings() {
  static auto* t = new std::map<std::string, double>();  // outlives the summary below
  return *t;
}

memlink::Fields person(int i) {
  const std::string n = std::to_string(i);
  return {{"Last", "Family " + std::to_string(i % 97)}, {"First", "Person " + n}, {"Email", "person." + n + "@example.com"},
          {"Notes", "Met at the spring fair"}};
}

// A home with MemLink B and either MemLink A or TestXlat as side A, paired; `seedA` puts the contacts on side A,
// else on B.
class Stand {
 public:
  Stand(bool translator, bool seedA) {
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
      auto r = cvengine::registerTranslator(*store_, std::string(NIMBO_BENCH_BIN) + "/TestXlat.dll", NIMBO_BENCH_TABLE);
      if (!r) die(r.error().text());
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
      if (p.type == 3) contacts_ = p.id;
    }
    if (translator) {
      testing_translator::TextStore t;
      t.names = {"Last", "First", "Company", "Email", "Phone", "Notes", "Own"};
      for (int i = 0; seedA && i < kContacts; ++i) {
        memlink::Fields f = person(i);
        t.rows.push_back({f["Last"], f["First"], "", f["Email"], "", f["Notes"], ""});
      }
      if (!t.save(a)) die("cannot write the text store");
    }
    if (!translator || !seedA) {
      auto m = memlink::Store::open(seedA ? a : b);
      if (!m) die(m.error().text());
      for (int i = 0; i < kContacts; ++i) {
        if (auto r = m->add(person(i)); !r) die(r.error().text());
      }
    }
  }
  ~Stand() {
    store_.reset();
    std::filesystem::remove_all(root_);
  }
  void sync(int expectedWrites) {
    cvengine::sync::RunReport report;
    int32_t r = cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, &report);
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    if (static_cast<int>(report.writes[0] + report.writes[1]) != expectedWrites) {
      die("run wrote " + std::to_string(report.writes[0] + report.writes[1]) + " records, expected " +
          std::to_string(expectedWrites));
    }
  }

 private:
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  int64_t contacts_ = 0;
};

double timed(Stand& stand, int writes) {
  auto t0 = std::chrono::steady_clock::now();
  stand.sync(writes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// range(0): 0 MemLink A, 1 TestXlat as side A; range(1): 1 seeded on side A (A's export), 0 on side B (A's
// import).
void BM_FirstSync(benchmark::State& state) {
  const bool translator = state.range(0) != 0, seedA = state.range(1) != 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stand = std::make_unique<Stand>(translator, seedA);
    state.ResumeTiming();
    total += timed(*stand, kContacts);
    state.PauseTiming();
    stand.reset();
    state.ResumeTiming();
  }
  timings()[std::string(translator ? "TestXlat" : "MemLink") + (seedA ? " first sync A->B" : " first sync B->A")] =
      total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kContacts);
}

void BM_NoChangeSync(benchmark::State& state) {
  const bool translator = state.range(0) != 0;
  Stand stand(translator, true);
  stand.sync(kContacts);
  double total = 0;
  for (auto _ : state) total += timed(stand, 0);
  timings()[std::string(translator ? "TestXlat" : "MemLink") + " no-change sync"] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kContacts);
}

BENCHMARK(BM_FirstSync)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoChangeSync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

struct Summary {
  ~Summary() {
    auto& t = timings();
    for (const auto& [name, seconds] : t) std::printf("%-28s %.3f s (%.0f records/s)\n", name.c_str(), seconds, kContacts / seconds);
    auto ratio = [&](const std::string& what, bool rate) {
      auto x = t.find("TestXlat " + what), m = t.find("MemLink " + what);
      if (x == t.end() || m == t.end() || x->second <= 0 || m->second <= 0) return;
      if (rate) {
        std::printf("TestXlat/MemLink rate, %-16s %.2f (target >= 0.5)\n", (what + ":").c_str(), m->second / x->second);
      } else {
        std::printf("TestXlat/MemLink time, %-16s %.2f (target <= 2)\n", (what + ":").c_str(), x->second / m->second);
      }
    };
    ratio("first sync A->B", true);
    ratio("first sync B->A", true);
    ratio("no-change sync", false);
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MB (target <= 100)\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
} summary;

}  // namespace
