// The contact-manager road against MemLink ↔ MemLink, in one run, at 1,000 and 10,000 contacts: the first sync
// from the contact manager (CVXACT3 over the automation server stand-in, in process) to an empty MemLink, and a
// run in which nothing changed, beside the same runs of MemLink A against MemLink B. Prints each figure, the
// ratios of the contact-manager road to MemLink's, and the automation calls per unchanged contact (the calls the
// server counted in the no-change run).
#include <benchmark/benchmark.h>

#include <stdlib.h>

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
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

constexpr int32_t kAct = 940;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "act_road_bench: %s\n", what.c_str());
  std::abort();
}

std::map<std::string, double>& figures() {
  static auto* t = new std::map<std::string, double>();  // outlives the summary below
  return *t;
}

// A home with MemLink B and either MemLink A or the contact manager as side A, paired, the contacts on side A.
class Stand {
 public:
  Stand(bool act, int contacts) : contacts_(contacts) {
    char pattern[] = "/tmp/act-road-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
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
    if (act) {
      auto r = cvengine::registerTranslator(*store_, std::string(NIMBO_BENCH_BIN) + "/CVXACT3.dll", NIMBO_BENCH_TABLE);
      if (!r) die(r.error().text());
      auto fixture = outside::actole::Fixture::open();
      if (!fixture || !fixture->installInProcess()) die("cannot register the automation server");
      fixture_ = std::make_unique<outside::actole::Fixture>(std::move(*fixture));
    }
    auto pair = cvengine::sync::addPair(*store_, act ? kAct : memlink::kSystemA, memlink::kSystemB, true);
    if (!pair) die(pair.error().text());
    const std::string a = root_ + (act ? "/a.dbf" : "/a.mls");
    if (!cvengine::sync::setDataFile(*store_, *pair, 0, a)) die("cannot set the data file");
    auto pairs = store_->sectionPairs();
    if (!pairs) die(pairs.error().text());
    for (const auto& p : *pairs) {
      if (p.type == 3) pairId_ = p.id;
    }
    if (act) {
      auto db = outside::actole::ActDb::create(a);
      if (!db) die(db.error().text());
      // Edited a minute apart, the last a day ago: a run after the first finds them unchanged.
      const DATE dayAgo = outside::actole::localNow() - 1.0;
      for (int i = 0; i < contacts; ++i) {
        const std::string n = std::to_string(i), last = "Family " + std::to_string(i % 97);
        const DATE edited = dayAgo - static_cast<double>(contacts - i) / 1440.0;
        auto uid = db->addContact({{79, last}, {78, "Person " + n}, {26, "Person " + n + " " + last}, {35, "555-" + n}}, edited);
        if (!uid) die(uid.error().text());
      }
    } else {
      auto m = memlink::Store::open(a);
      if (!m) die(m.error().text());
      for (int i = 0; i < contacts; ++i) {
        const std::string n = std::to_string(i);
        if (auto r = m->add({{"Last", "Family " + std::to_string(i % 97)}, {"First", "Person " + n}, {"WorkPhone", "555" + n}}); !r) {
          die(r.error().text());
        }
      }
    }
  }
  ~Stand() {
    store_.reset();
    fixture_.reset();
    std::filesystem::remove_all(root_);
  }
  void sync(int expectedWrites) {
    cvengine::sync::RunReport report;
    int32_t r = cvengine::sync::runPairStandalone(*store_, pairId_, "default", {}, &report);
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    if (static_cast<int>(report.writes[0] + report.writes[1]) != expectedWrites) {
      die("run wrote " + std::to_string(report.writes[0] + report.writes[1]) + " records, expected " +
          std::to_string(expectedWrites));
    }
  }
  // The automation calls the server answered so far.
  size_t calls() const { return fixture_ ? static_cast<size_t>(fixture_->calls().valueOr(0)) : 0; }
  int contacts() const { return contacts_; }

 private:
  int contacts_;
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  std::unique_ptr<outside::actole::Fixture> fixture_;
  int64_t pairId_ = 0;
};

double timed(Stand& stand, int writes) {
  auto t0 = std::chrono::steady_clock::now();
  stand.sync(writes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string name(bool act, int contacts, const char* what) {
  return std::string(act ? "ACT3" : "MemLink") + " " + std::to_string(contacts) + " " + what;
}

// range(0): 0 MemLink A, 1 the contact manager as side A; range(1): contacts.
void BM_FirstSync(benchmark::State& state) {
  const bool act = state.range(0) != 0;
  const int contacts = static_cast<int>(state.range(1));
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stand = std::make_unique<Stand>(act, contacts);
    state.ResumeTiming();
    total += timed(*stand, contacts);
    state.PauseTiming();
    stand.reset();
    state.ResumeTiming();
  }
  figures()[name(act, contacts, "first sync")] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * contacts);
}

void BM_NoChangeSync(benchmark::State& state) {
  const bool act = state.range(0) != 0;
  const int contacts = static_cast<int>(state.range(1));
  Stand stand(act, contacts);
  stand.sync(contacts);
  double total = 0;
  const size_t before = stand.calls();
  for (auto _ : state) total += timed(stand, 0);
  figures()[name(act, contacts, "no-change sync")] = total / static_cast<double>(state.iterations());
  if (act) {
    figures()[name(act, contacts, "calls per contact")] =
        static_cast<double>(stand.calls() - before) / static_cast<double>(state.iterations()) / contacts;
  }
  state.SetItemsProcessed(state.iterations() * contacts);
}

BENCHMARK(BM_FirstSync)->Args({0, 1000})->Args({1, 1000})->Args({0, 10000})->Args({1, 10000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoChangeSync)->Args({0, 1000})->Args({1, 1000})->Args({0, 10000})->Args({1, 10000})->Unit(benchmark::kMillisecond)->Iterations(2);

struct Summary {
  ~Summary() {
    auto& t = figures();
    for (const auto& [what, value] : t) std::printf("%-36s %.3f\n", what.c_str(), value);
    for (int contacts : {1000, 10000}) {
      auto get = [&](bool act, const char* what) {
        auto it = t.find(name(act, contacts, what));
        return it == t.end() ? 0.0 : it->second;
      };
      const double actFirst = get(true, "first sync"), memFirst = get(false, "first sync");
      const double actQuiet = get(true, "no-change sync"), memQuiet = get(false, "no-change sync");
      if (actFirst > 0 && memFirst > 0) {
        std::printf("%5d: ACT3/MemLink first-sync rate %.2f (target >= 0.2)\n", contacts, memFirst / actFirst);
      }
      if (actQuiet > 0 && memQuiet > 0) {
        std::printf("%5d: ACT3/MemLink no-change time %.2f (target <= 3)\n", contacts, actQuiet / memQuiet);
      }
      std::printf("%5d: automation calls per unchanged contact %.2f (target <= 8)\n", contacts, get(true, "calls per contact"));
    }
  }
} summary;

}  // namespace
