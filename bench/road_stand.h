// File: bench/road_stand.h
// What the road benchmarks that pair a connector with MemLink share: registering connector modules of the
// program folder in the current home, the contacts both sides of a stand are seeded with, the timed run of a
// section pair, and the benchmark of a stand's first sync and run without changes with the figures printed
// beside MemLink's. Each failure ends the program with the benchmark's name and the reason.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace bench_road {

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::abort();
}

// Loads each module of folder and runs its DllRegisterServer (into the current home's registry).
inline void registerModules(const char* program, const std::string& folder, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto module = platform::module::load(folder + "/" + name);
    if (!module) die(program, module.error().text());
    auto reg = platform::module::symbol(*module, "DllRegisterServer");
    if (!reg) die(program, reg.error().text());
    if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr))
      die(program, std::string(name) + " registration failed");
  }
}

// A stand's home in a temporary folder of its own (removed with it), made the current one, with the engine's
// store: prepare run first (e.g. a library installed that a module's registration looks for), then the modules
// of folder registered, then the engine's connectors of clsids.
class StandHome {
 public:
  StandHome(const char* program, const std::string& folder, std::initializer_list<const char*> modules,
            const std::vector<std::string>& clsids, const std::function<void()>& prepare = {})
      : program_(program) {
    std::string pattern = std::string("/tmp/") + program + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(program, "cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    if (prepare) prepare();
    registerModules(program, folder, modules);
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(program, store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    for (const std::string& c : clsids) {
      if (auto r = cvengine::registerConnector(*store_, c, hub); !r) die(program, r.error().text());
    }
  }
  ~StandHome() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StandHome(const StandHome&) = delete;
  StandHome& operator=(const StandHome&) = delete;

  const std::string& root() const { return root_; }
  cvengine::Store& store() { return *store_; }
  // The contacts section pair of a system pair.
  int64_t contactsPair(int64_t systemPair) {
    auto q = store_->db().prepare("SELECT id FROM section_pairs WHERE system_pair = ? AND type = 3");
    if (!q) die(program_, q.error().text());
    q->bind(1, systemPair);
    if (!q->step().valueOr(false)) die(program_, "no contacts pair");
    return q->int64(0);
  }

 private:
  const char* program_;
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
};

// Contact i of a stand: last name, first name, company, e-mail, mobile and city, as MemLink labels them.
inline memlink::Fields contact(int i) {
  const std::string n = std::to_string(i);
  memlink::Fields f;
  f.emplace("Last", "Family " + std::to_string(i % 97));
  f.emplace("First", "Person " + n);
  f.emplace("Company", "Company " + std::to_string(i % 101));
  f.emplace("Email", "person." + n + "@example.com");
  f.emplace("Mobile", "+1 555 02" + std::to_string(1000 + i % 9000));
  f.emplace("City", "Oslo");
  return f;
}

// Adds contacts 0 .. count-1 to the MemLink store at path.
inline void seedMemLink(const char* program, const std::string& path, int count) {
  auto s = memlink::Store::open(path);
  if (!s) die(program, s.error().text());
  for (int i = 0; i < count; ++i) {
    if (auto a = s->add(contact(i)); !a) die(program, a.error().text());
  }
}

// The processor time (user and system, every thread) of this process so far, in seconds.
inline double processorSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds of one run of the section pair (its processor seconds into cpu when given); ends the program when it
// fails or side `recordsSide` handed out another count than `records`. around runs before and after the run,
// inside the timed part (a HotSync).
template <typename Around>
double timedRun(const char* program, cvengine::Store& store, int64_t pair, int recordsSide, int records,
                Around&& around, double* cpu = nullptr) {
  cvengine::sync::RunReport report;
  const double cpu0 = processorSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  int32_t r = 0;
  around([&] { r = cvengine::sync::runPairStandalone(store, pair, "default", {}, &report); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu != nullptr) *cpu = processorSeconds() - cpu0;
  if (r != 0) die(program, "run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
  if (report.read[recordsSide] != static_cast<size_t>(records)) {
    die(program, "the records' side handed out " + std::to_string(report.read[recordsSide]) + " records, expected " +
                     std::to_string(records));
  }
  return seconds;
}

// A stand's two timed runs: the first sync and the run without changes after it, by the clock and in processor
// time (steadier on a busy machine).
struct RoadFigures {
  double first = 0, firstCpu = 0, quiet = 0, quietCpu = 0;
};

// The figures of the stands this program timed, by stand name.
inline std::map<std::string, RoadFigures>& roadFigures() {
  static auto* figures = new std::map<std::string, RoadFigures>();
  return *figures;
}

// The body of a road benchmark: in each iteration a fresh stand (make() gives a pointer to one whose
// sync(double* cpu) times a run of its pair), its first sync and its run without changes, each timed alone and
// kept under name.
template <typename Make>
void timeStand(benchmark::State& state, const std::string& name, int records, Make&& make) {
  for (auto _ : state) {
    auto stand = make();
    RoadFigures f;
    f.first = stand->sync(&f.firstCpu);
    f.quiet = stand->sync(&f.quietCpu);
    roadFigures()[name] = f;
    state.SetIterationTime(f.first);
    state.counters["records_per_s"] = records / f.first;
    state.counters["no_change_s"] = f.quiet;
  }
}

// Prints stand's figures beside MemLink's (when both ran): each first sync's records per second and stand's share
// of MemLink's rate, each run without changes in seconds and stand's time over MemLink's, by the clock and in
// processor time, with the targets as texts.
inline void printRoad(const std::string& stand, int records, const char* recordsName, const char* shareTarget,
                      const char* quietTarget) {
  auto& all = roadFigures();
  if (!all.count(stand) || !all.count("MemLink")) return;
  const RoadFigures& s = all[stand];
  const RoadFigures& m = all["MemLink"];
  std::printf(
      "first sync of %d %s: %s %.0f records/s, MemLink %.0f records/s, share %.2f (target %s); "
      "processor time share %.2f\n",
      records, recordsName, stand.c_str(), records / s.first, records / m.first, m.first / s.first, shareTarget,
      m.firstCpu / s.firstCpu);
  std::printf(
      "run without changes: %s %.3f s, MemLink %.3f s, ratio %.2f (target %s); processor time %s %.3f s, "
      "MemLink %.3f s, ratio %.2f\n",
      stand.c_str(), s.quiet, m.quiet, s.quiet / m.quiet, quietTarget, stand.c_str(), s.quietCpu, m.quietCpu,
      s.quietCpu / m.quietCpu);
}

// What a road program prints of its stand (printRoad's texts).
struct RoadTexts {
  const char* stand;  // the stand's name, e.g. "Organizer": its benchmark is road/<stand>ToMemLink
  int records;
  const char* recordsName;  // e.g. "addresses"
  const char* shareTarget;
  const char* quietTarget;
};

// The main of a road program: MemLink's stand and the connector's (make(false), make(true), each a pointer to a
// stand as timeStand takes), one iteration each, then the figures printed.
template <typename Make>
int runRoad(int argc, char** argv, const RoadTexts& road, Make make) {
  benchmark::Initialize(&argc, argv);
  for (const bool connector : {false, true}) {
    const std::string name = connector ? road.stand : "MemLink";
    benchmark::RegisterBenchmark(
        ("road/" + name + "ToMemLink").c_str(),
        [=](benchmark::State& state) { timeStand(state, name, road.records, [&] { return make(connector); }); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRoad(road.stand, road.records, road.recordsName, road.shareTarget, road.quietTarget);
  return 0;
}

}  // namespace bench_road
