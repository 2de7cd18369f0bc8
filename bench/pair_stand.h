// File: bench/pair_stand.h
// What the translator road benchmarks share: a stand (a home of its own with MemLink A and B registered, a
// translator when one is named, side A paired with MemLink B on one section, the data files set), its timed
// runs, and the figures they print (the medians of each figure's runs, the load average, ratios against
// MemLink's figures with their targets, the peak resident set). Each failure ends the program with the
// benchmark's name and the reason.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace bench_pair {

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::abort();
}

// What a stand pairs: side A (a translator's module and table, or MemLink A when module is empty) with MemLink
// B on the section of sectionType, each side's data file in the stand's folder.
struct StandSetup {
  const char* program = "";
  std::string bin;     // the program folder: MemLink.dll, the translator and the engine's libraries
  std::string module;  // the translator's module, or "" for MemLink A
  std::string table;   // the translator's table
  // Or a table made in the stand's folder (given), returning its path.
  std::function<std::string(const std::string& folder)> makeTable;
  int32_t system = 0;           // the translator's system id
  int sectionType = 3;          // contacts
  std::string fileA = "a.mls";  // in the stand's folder
  std::string fileB = "b.mls";
};

class Stand {
 public:
  explicit Stand(const StandSetup& setup) : program_(setup.program) {
    std::string pattern = std::string("/tmp/") + setup.program + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(program_, "cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    // The engine's own libraries (the record store) are found beside the engine: here, in build/bin.
    platform::testing::redirectProgramFolder(setup.bin);
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    auto module = platform::module::load(setup.bin + "/MemLink.dll");
    if (!module) die(program_, module.error().text());
    auto reg = platform::module::symbol(*module, "DllRegisterServer");
    if (!reg) die(program_, reg.error().text());
    if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die(program_, "MemLink registration failed");
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(program_, store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      if (auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub); !r)
        die(program_, r.error().text());
    }
    const bool translator = !setup.module.empty();
    if (translator) {
      const std::string table = setup.makeTable ? setup.makeTable(root_) : setup.table;
      if (auto r = cvengine::registerTranslator(*store_, setup.module, table); !r) die(program_, r.error().text());
    }
    auto pair =
        cvengine::sync::addPair(*store_, translator ? setup.system : memlink::kSystemA, memlink::kSystemB, true);
    if (!pair) die(program_, pair.error().text());
    if (!cvengine::sync::setDataFile(*store_, *pair, 0, file(setup.fileA)) ||
        !cvengine::sync::setDataFile(*store_, *pair, 1, file(setup.fileB))) {
      die(program_, "cannot set the data files");
    }
    auto pairs = store_->sectionPairs();
    if (!pairs) die(program_, pairs.error().text());
    for (const auto& p : *pairs) {
      if (p.type == setup.sectionType) section_ = p.id;
    }
    if (section_ == 0) die(program_, "no section pair of type " + std::to_string(setup.sectionType));
  }
  ~Stand() {
    closeStore();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  // Closes the engine's store ahead of the stand (for what must end between it and the folder's removal).
  void closeStore() { store_.reset(); }
  // A file of the stand's folder.
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

  // One run of the section pair; ends the program when it fails or wrote another count than expectedWrites.
  void sync(int expectedWrites) {
    cvengine::sync::RunReport report;
    int32_t r = cvengine::sync::runPairStandalone(*store_, section_, "default", {}, &report);
    if (r != 0)
      die(program_, "run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    const int wrote = static_cast<int>(report.writes[0] + report.writes[1]);
    if (wrote != expectedWrites) {
      die(program_, "run wrote " + std::to_string(wrote) + " records, expected " + std::to_string(expectedWrites));
    }
  }
  // Seconds of sync(expectedWrites).
  double timed(int expectedWrites) {
    const auto t0 = std::chrono::steady_clock::now();
    sync(expectedWrites);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  const char* program_;
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  int64_t section_ = 0;
};

// Each figure's values (the seconds of its runs, or a count); the summary gives their median.
class Figures {
 public:
  void add(const std::string& name, double value) { values_[name].push_back(value); }
  // The median of the figure's values; 0 for a figure never added.
  double median(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  size_t runs(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second.size();
  }
  const std::map<std::string, std::vector<double>>& all() const { return values_; }

  // The rate of `side` against MemLink's over the same records (MemLink's time over its time), with the target
  // it must reach; nothing when either was not measured.
  void printRate(const std::string& side, const std::string& memlink, const std::string& label, double target) const {
    const double x = median(side), m = median(memlink);
    if (x > 0 && m > 0) std::printf("%-52s %.2f (target >= %g)\n", (label + ":").c_str(), m / x, target);
  }
  // The time of `side` over MemLink's, with the target it must stay within.
  void printTime(const std::string& side, const std::string& memlink, const std::string& label, double target) const {
    const double x = median(side), m = median(memlink);
    if (x > 0 && m > 0) std::printf("%-52s %.2f (target <= %g)\n", (label + ":").c_str(), x / m, target);
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

// The figures of the program, kept past the benchmarks for the summary printed at exit.
inline Figures& figures() {
  static auto* f = new Figures();  // outlives the summary
  return *f;
}

inline void printLoad() {
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

inline void printPeakRss(double targetMb) {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MB (target <= %g)\n", static_cast<double>(ru.ru_maxrss) / 1024.0, targetMb);
}

}  // namespace bench_pair
