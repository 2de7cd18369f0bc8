// The handheld set-up: the engine's `handheld apply` (link server loaded, HandLink created, options
// Initialize, CheckHotSyncSetup, ApplyHandheldOptions, Cleanup) against ApplyHandheldOptions called directly on
// an initialised options object, in the same run: six sections, three HotSync users, HotSync Manager not
// running and running (it closes at once). Printed: seconds per apply of each, their ratio (target: at most
// 1.5), and what a running HotSync Manager adds (target: at most 0.3 s; no fixed waits).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "connectors/common/handheld_choices.h"
#include "connectors/common/interfaces.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/hotsync/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/ui/window.h"

namespace {

namespace com = platform::com;

constexpr int32_t kHandheldSystem = 170;
constexpr int32_t kOtherSystem = 961;  // a copy of the handheld's table, so the pair shares all six sections

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "handheld_apply_bench: %s\n", why.c_str());
  std::exit(1);
}

std::map<std::string, double>& timings() {
  static auto* t = new std::map<std::string, double>();
  return *t;
}

// A home with HandLink registered, a pair of six handheld sections, three HotSync users and HotSync Manager
// installed.
class Stand {
 public:
  Stand() {
    char pattern[] = "/tmp/handheld-apply-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    auto module = platform::module::load(std::string(NIMBO_HANDHELD_BENCH_BIN) + "/HandLink.dll");
    if (!module) die(module.error().text());
    auto reg = platform::module::symbol(*module, "DllRegisterServer");
    if (!reg) die(reg.error().text());
    if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die("HandLink registration failed");
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(1, 'B', "default"));
    auto handLink = cvengine::registerConnector(*store_, cvengine::kHotSyncClsid, hub_);
    if (!handLink) die(handLink.error().text());
    auto table = store_->systemTable(kHandheldSystem);
    if (!table) die(table.error().text());
    table->systemId = kOtherSystem;
    table->systemName = "Handheld copy";
    for (auto& list : table->lists) list.systemId = kOtherSystem;
    (void)com::guidFromString("{11111111-2222-3333-4444-555555555555}", &table->clsid);
    if (auto put = store_->putSystem(*table, connectors::table::format(*table), "com", ""); !put) die(put.error().text());
    auto pair = cvengine::sync::addPair(*store_, kOtherSystem, kHandheldSystem, true);
    if (!pair) die(pair.error().text());
    pair_ = *pair;
    auto users = outside::userdata::Store::open();
    if (!users) die(users.error().text());
    for (const char* name : {"Ann", "Bob", "Cy"}) {
      if (auto id = users->addUser(name, std::string(name) + "F"); !id) die(id.error().text());
    }
    if (auto set = store_->storage().set(cvengine::storageScope(pair_, 'B', "default"), "", "PilotUserName",
                                         cvengine::StoredValue::ofText("Bob"));
        !set) {
      die(set.error().text());
    }
    auto hotSync = outside::hotsync::Fixture::open();
    if (!hotSync) die(hotSync.error().text());
    hotSync_.emplace(std::move(*hotSync));
    if (auto installed = hotSync_->install({NIMBO_HANDHELD_BENCH_BIN, true, 4}); !installed) {
      die(installed.error().text());
    }
  }
  ~Stand() {
    stopHotSync();
    options_.reset();
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  void applyThroughTheEngine() {
    if (auto r = cvengine::sync::applyHandheld(*store_, pair_, NIMBO_HANDHELD_BENCH_LINK_SERVER); !r) {
      die(r.error().text());
    }
  }
  void applyDirectly() {
    if (!options_) {
      auto manager = com::create<IConnectorManager>(makeGuid(0x7EBB4A80, 0xE772, 0x11D2,
                                                             {0x90, 0x68, 0x00, 0x10, 0x4B, 0x94, 0xF2, 0xFF}));
      if (!manager) die(manager.error().text());
      com::ComPtr<IConnectorOptions> options;
      if (FAILED((*manager)->GetConnectorOptions(&IConnectorOptions::kIid, 0, 0, options.put())) ||
          FAILED(options->QueryInterface(IConnectorOptions2::kIid, options_.putVoid()))) {
        die("HandLink hands out no options");
      }
      services_ = cvengine::makeServices(hub_, cvengine::ServiceObject::kOptionsServices);
      if (FAILED(options_->Initialize(static_cast<IConnectorOptionsServices*>(services_.get())))) die("Initialize");
      connectors::HandheldChoices c;
      for (uint16_t code : {0, 3, 4, 6, 7, 9}) c.entries.push_back({code, true});
      c.creatorCount = 6;
      record_ = *connectors::encodeHandheldChoices(c);
      (void)com::guidFromString("{97D4B6B0-5A1C-4E2B-9F30-00104B94F2AA}", &linkClass_);
    }
    if (FAILED(options_->ApplyHandheldOptions(record_.data(), 0, "Bob", &linkClass_))) die("ApplyHandheldOptions");
  }

  // Starts HotSync Manager and waits for its window (real time, bounded).
  void startHotSync() {
    auto p = platform::process::start(hotSync_->programPath(), "HotSync.exe", platform::process::kShowDefault, false);
    if (!p) die(p.error().text());
    const uint32_t pid = static_cast<uint32_t>(p->pid());
    if (!platform::clock::waitUntil(20000, [pid] {
          auto w = outside::hotsync::Fixture::window();
          return w != 0 && platform::ui::windowProcessId(w) == pid;
        })) {
      die("HotSync Manager did not start");
    }
  }
  // Ends HotSync Manager (the one an apply started again: with restarted, its window is waited for first, since
  // the apply does not wait for the program it starts) and waits for its window to go.
  static void stopHotSync(bool restarted = false) {
    if (restarted && !platform::clock::waitUntil(20000, [] { return outside::hotsync::Fixture::window() != 0; })) {
      die("HotSync Manager was not started again");
    }
    while (auto w = outside::hotsync::Fixture::window()) {
      if (auto p = platform::process::open(static_cast<int>(platform::ui::windowProcessId(w)))) {
        (void)p->terminate(1);
        (void)p->wait(20000);
      }
      (void)platform::clock::waitUntil(20000, [w] { return outside::hotsync::Fixture::window() != w; });
    }
  }

 private:
  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  std::optional<outside::hotsync::Fixture> hotSync_;
  int64_t pair_ = 0;
  com::ComPtr<IServices> services_;
  com::ComPtr<IConnectorOptions2> options_;
  std::vector<uint8_t> record_;
  GUID linkClass_{};
};

// Made at the first benchmark, removed (with its temporary folder) when the program ends.
Stand& stand() {
  static Stand s;
  return s;
}

// arg 0: through the engine (0) or directly (1); arg 1: HotSync Manager running before each apply (1) or not.
void BM_Apply(benchmark::State& state) {
  const bool direct = state.range(0) == 1;
  const bool running = state.range(1) == 1;
  Stand& s = stand();
  double total = 0;
  bool restarted = false;  // the last apply started HotSync Manager again
  for (auto _ : state) {
    state.PauseTiming();
    Stand::stopHotSync(restarted);
    if (running) s.startHotSync();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (direct) {
      s.applyDirectly();
    } else {
      s.applyThroughTheEngine();
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    restarted = running;
  }
  Stand::stopHotSync(restarted);
  timings()[std::string(direct ? "direct" : "engine") + (running ? " running" : " not running")] =
      total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Apply)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(10);

struct Summary {
  ~Summary() {
    auto& t = timings();
    if (t.size() != 4) return;
    std::printf("\nhandheld apply, six sections, three users (seconds per apply):\n");
    for (const char* hs : {" not running", " running"}) {
      const double engine = t["engine" + std::string(hs)], direct = t["direct" + std::string(hs)];
      std::printf("  HotSync Manager%-12s engine %.4f  direct %.4f  ratio %.2f (target <= 1.5)\n", hs, engine,
                  direct, direct > 0 ? engine / direct : 0.0);
    }
    std::printf("  a running HotSync Manager closing at once adds %.4f s through the engine (target <= 0.3)\n",
                t["engine running"] - t["engine not running"]);
  }
} summary;

}  // namespace
