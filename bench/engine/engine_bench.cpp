// The synchronisation core, MemLink against MemLink: the first (slow) sync of 1,000 and 10,000 contacts from
// A to an empty B, and a run in which nothing changed. Each benchmark reports records per second (items);
// at the end the 10k/1k time ratio of both (near 10 means linear work) and the peak resident set are printed.
// Each run gets a home of its own in a temporary folder; the setup is outside the timed part.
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
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

// Every setup or run failure aborts the whole program rather than failing one benchmark, so no
// figure is ever printed from a half-built stand.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::abort();
}

// Seconds per run, by benchmark and size.
std::map<std::string, std::map<int, double>>& timings() {
  // The map is built on first use and never freed, so the Summary destructor can still read it
  // during static destruction. It is keyed by benchmark name, then size, e.g. timings()["first
  // sync"][1000].
  static auto* t = new std::map<std::string, std::map<int, double>>();  // outlives the summary below
  return *t;
}

// A home with MemLink A and B registered and paired, and n contacts in A's store.
class Stand {
 public:
  // Builds a complete home in a new temporary folder: it sets NIMBO_HOME, registers MemLink, opens
  // the engine store, registers both connectors and pairs A with B. Only after the pair exists
  // does it seed A's MemLink store with the contacts.
  explicit Stand(int contacts) {
    char pattern[] = "/tmp/engine-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the created folder's
    // path.
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    std::filesystem::create_directories(root_ + "/home/memlink");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    auto module = platform::module::load(std::string(NIMBO_ENGINE_BENCH_BIN) + "/MemLink.dll");
    if (!module) die(module.error().text());
    auto reg = platform::module::symbol(*module, "DllRegisterServer");
    if (!reg) die(reg.error().text());
    // The function pointer from the module is called as the DLL's registration entry, and FAILED
    // tests its HRESULT.
    if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die("MemLink registration failed");
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    // Both MemLink classes are registered against the same hub.
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      if (auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub); !r) die(r.error().text());
    }
    if (auto p = cvengine::sync::addPair(*store_, memlink::kSystemA, memlink::kSystemB, true); !p) die(p.error().text());
    auto a = memlink::Store::open(root_ + "/home/memlink/951-3.mls");
    if (!a) die(a.error().text());
    // Worked example for i = 123: Last "Family 26" (123 % 97), Mobile "+1 555 021123" (1000 +
    // 123), Street "1 Main St\r\nFlat 23". Last names repeat every 97 contacts.
    for (int i = 0; i < contacts; ++i) {
      std::string n = std::to_string(i);
      memlink::Fields f = {{"Last", "Family " + std::to_string(i % 97)},
                           {"First", "Person " + n},
                           {"Email", "person." + n + "@example.com"},
                           {"Mobile", "+1 555 02" + std::to_string(1000 + i % 9000)},
                           {"Street", "1 Main St\r\nFlat " + std::to_string(i % 50)},
                           {"City", "Oslo"},
                           {"Notes", "Met at the spring fair; prefers mail."}};
      if (auto r = a->add(f); !r) die(r.error().text());
    }
  }
  // The store is closed before its folder is deleted.
  ~Stand() {
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  // A negative expectedWrites skips the check. Otherwise writes on both sides are summed, so a
  // first sync of n contacts must write n and a no-change run must write 0.
  void sync(int expectedWrites) {
    cvengine::sync::RunReport report;
    int32_t r = cvengine::sync::runPairStandalone(*store_, 1, "default", {}, &report);
    // If the run left log lines, the last one is added to the message.
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    // Setting ENGINE_BENCH_PHASES to any value prints the seconds of each phase of the run.
    if (std::getenv("ENGINE_BENCH_PHASES")) {
      std::fprintf(stderr, "phases:");
      for (double d : report.phaseSeconds) std::fprintf(stderr, " %.3f", d);
      std::fprintf(stderr, "\n");
    }
    if (expectedWrites >= 0 && static_cast<int>(report.writes[0] + report.writes[1]) != expectedWrites) {
      die("run wrote " + std::to_string(report.writes[0] + report.writes[1]) + " records, expected " +
          std::to_string(expectedWrites));
    }
  }

 private:
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
};


void BM_FirstSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    // Building and tearing down the stand are paused out of the library's timing. The steady_clock
    // total covers only the sync.
    state.PauseTiming();
    auto stand = std::make_unique<Stand>(n);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    stand->sync(n);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    stand.reset();
    state.ResumeTiming();
  }
  // The stored figure is mean seconds per run; with three iterations it is the total divided by 3.
  timings()["first sync"][n] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_NoChangeSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The stand and its first sync are done once, outside the loop. Each iteration therefore times a
  // run in which nothing changed, and that run must write nothing.
  Stand stand(n);
  stand.sync(n);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    stand.sync(0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  timings()["no-change sync"][n] = total / static_cast<double>(state.iterations());
  // Items count the records the run examined, even though none were written.
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_FirstSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoChangeSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Printed once the benchmarks have run.
struct Summary {
  // The destructor runs at static destruction after main returns, so every benchmark has already
  // stored its timing.
  ~Summary() {
    for (const auto& [name, bySize] : timings()) {
      auto small = bySize.find(1000), large = bySize.find(10000);
      // A benchmark is skipped unless both sizes were timed and the 1k time is positive, since it
      // is a divisor.
      if (small == bySize.end() || large == bySize.end() || small->second <= 0) continue;
      std::printf("%-15s 10k: %.3f s (%.0f records/s); 1k: %.3f s; 10k/1k ratio %.1f\n", name.c_str(),
                  large->second, 10000 / large->second, small->second, large->second / small->second);
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
    std::printf("peak RSS %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
} summary;

}  // namespace
