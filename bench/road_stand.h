// File: bench/road_stand.h
// What the road benchmarks that pair a connector with MemLink share: registering connector modules of the
// program folder in the current home, the contacts both sides of a stand are seeded with, and the timed run of
// a section pair. Each failure ends the program with the benchmark's name and the reason.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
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
// store: the modules of folder registered, then the engine's connectors of clsids.
class StandHome {
 public:
  StandHome(const char* program, const std::string& folder, std::initializer_list<const char*> modules,
            const std::vector<std::string>& clsids)
      : program_(program) {
    std::string pattern = std::string("/tmp/") + program + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(program, "cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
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

// Seconds of one run of the section pair; ends the program when it fails or side `recordsSide` handed out
// another count than `records`. around runs before and after the run, inside the timed part (a HotSync).
template <typename Around>
double timedRun(const char* program, cvengine::Store& store, int64_t pair, int recordsSide, int records,
                Around&& around) {
  cvengine::sync::RunReport report;
  const auto t0 = std::chrono::steady_clock::now();
  int32_t r = 0;
  around([&] { r = cvengine::sync::runPairStandalone(store, pair, "default", {}, &report); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r != 0) die(program, "run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
  if (report.read[recordsSide] != static_cast<size_t>(records)) {
    die(program, "the records' side handed out " + std::to_string(report.read[recordsSide]) + " records, expected " +
                     std::to_string(records));
  }
  return seconds;
}

}  // namespace bench_road
