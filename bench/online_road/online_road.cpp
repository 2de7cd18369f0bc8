// The online road: contacts from the CAP server stand-in through CapGate and the online connector, by the
// engine's synchronisation core, into an empty MemLink store. Measures the first sync of 1,000 and 10,000
// contacts and an incremental sync of 10 changes among 10,000; prints records per second, the 10k/1k time ratio,
// the incremental/first ratio, HTTP requests per sync and the peak resident set. Each stand is a home of its own
// in a temporary folder, with the modules linked into its own program folder beside the settings file; the setup
// (seeding the server, registering) is outside the timed part, and so is the reading of the server's request
// count: a timing covers the run of the pair alone.
//
// The CAP server stand-in runs as its own process (nimbo-server), as the service is an outside program: the
// peak resident set printed is the syncing process's, and the server's is printed beside it. With
// ONLINE_ROAD_IN_PROCESS=1 the server runs as a thread of the benchmark instead. Each figure is the median of
// several runs (the count is printed), so one run slowed by the machine does not move the ratios. With
// ONLINE_ROAD_PHASES=1 each run prints its phase times; ONLINE_ROAD_INCREMENTAL_RUNS=N sets the number of
// incremental runs (7), so a profiler sees mostly them. ONLINE_ROAD_UPLOAD=N adds a first upload of N local
// contacts to an empty service, with the peak resident set of the run (--benchmark_filter=FirstUpload runs it
// alone).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "bench/figures.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/common/text.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

using bench_figures::median;

namespace fs = std::filesystem;

constexpr int kContactClass = 3;  // the service's class of contacts
constexpr const char* kUser = "Ann";
const CLSID kOnlineClsid = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "online_road_bench: %s\n", what.c_str());
  std::abort();
}

// Every timed run of a measurement: seconds and HTTP requests.
struct Runs {
  std::vector<double> seconds;
  std::vector<double> requests;
};
std::map<std::string, std::map<int, Runs>>& runs() {
  static auto* t = new std::map<std::string, std::map<int, Runs>>();  // outlives the summary below
  return *t;
}

bool serverInProcess() {
  const char* v = std::getenv("ONLINE_ROAD_IN_PROCESS");
  return v && *v && std::string(v) != "0";
}

// The peak resident set of a process in MB (VmHWM), 0 when it cannot be read.
double peakMb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}
double& serverPeakMb() {
  static double peak = 0;
  return peak;
}

// The program folder of every stand: the modules linked from the build's folder beside a settings file. A
// process keeps a module loaded from the folder it was first loaded from, so the folder is made once.
const std::string& bin() {
  static const std::string& folder = *new std::string([] {
    char pattern[] = "/tmp/online-road-bin-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    std::string dir = std::string(pattern) + "/";
    for (const auto& entry : fs::directory_iterator(NIMBO_ONLINE_ROAD_BIN)) {
      if (!entry.is_regular_file()) continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), dir + entry.path().filename().string(), ec);
      if (ec) fs::copy_file(entry.path(), dir + entry.path().filename().string());
    }
    std::string cfg = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n"
                      "Server URL=127.0.0.1\nURI=/cap\nUse Secure Connection=0\n";
    if (auto w = platform::fs::writeFile(dir + "NimboSettings.cfg", cfg); !w) die(w.error().text());
    return dir;
  }());  // outlives the summary, which removes it
  return folder;
}

// A home with the CAP server stand-in holding n contacts, the online connector and MemLink A registered and
// paired, and the account in the online side's storage.
class Stand {
 public:
  explicit Stand(int contacts, int localContacts = 0) {
    char pattern[] = "/tmp/online-road-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    fs::create_directories(root_ + "/home/memlink");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);

    fixture_ = std::make_unique<outside::nimbo::Fixture>();
    if (auto s = fixture_->status(); !s) die(s.error().text());
    if (auto a = fixture_->addAccount(kUser, "pw"); !a) die(a.error().text());
    for (int i = 0; i < contacts; ++i) {
      std::string n = std::to_string(i);
      auto id = fixture_->seed(kUser, kContactClass,
                               {{"Family-Name", "Family " + std::to_string(i % 97)},
                                {"Given-Name", "Person " + n},
                                {"E-Mail-Work", "person." + n + "@example.com"},
                                {"Phone-Cell", "+1 555 02" + std::to_string(1000 + i % 9000)},
                                {"Address-Work-1-City", "Oslo"},
                                {"NOTE", "Met at the spring fair; prefers mail."}});
      if (!id) die(id.error().text());
      ids_.push_back(*id);
    }
    const uint16_t port = startServer();
    // The connection of this home's server: overrides in the home's registry.
    if (auto i = fixture_->install("Wrenfield", "Nimbo Desktop", port); !i) die(i.error().text());

    for (const char* name : {"NimboXlator.dll", "MemLink.dll"}) {
      auto module = platform::module::load(bin() + name);
      if (!module) die(module.error().text());
      auto reg = platform::module::symbol(*module, "DllRegisterServer");
      if (!reg) die(reg.error().text());
      if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die(std::string(name) + " registration failed");
      modules_.push_back(*module);
    }
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    for (const CLSID& c : {kOnlineClsid, memlink::kClsidA}) {
      if (auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub); !r) die(r.error().text());
    }
    auto pair = cvengine::sync::addPair(*store_, 235, memlink::kSystemA, true);
    if (!pair) die(pair.error().text());
    if (auto d = cvengine::sync::setDataFile(*store_, *pair, 1, root_ + "/local.mls"); !d) die(d.error().text());
    {
      // The local side reports its changes since the last synchronisation, as the service does.
      auto local = memlink::Store::open(root_ + "/local.mls");
      if (!local) die(local.error().text());
      if (auto o = local->setOptions({true, 0, 0}); !o) die(o.error().text());
      for (int i = 0; i < localContacts; ++i) {
        const std::string n = std::to_string(i);
        memlink::Fields f;
        f.emplace("Last", "Local " + std::to_string(i % 997));
        f.emplace("First", "Person " + n);
        f.emplace("Email", "local." + n + "@example.com");
        f.emplace("Company", "Company " + std::to_string(i % 101));
        f.emplace("WorkPhone", "+1 555 03" + std::to_string(1000 + i % 9000));
        f.emplace("City", "Oslo");
        if (auto a = local->add(f); !a) die(a.error().text());
      }
    }
    auto q = store_->db().prepare("SELECT id FROM section_pairs WHERE system_pair = ? AND type = 3");
    if (!q) die(q.error().text());
    q->bind(1, *pair);
    if (!q->step().valueOr(false)) die("no contacts pair");
    contacts_ = q->int64(0);
    // The account, in the storage of the online side (the engine's storage is the account source).
    auto util = platform::module::load(bin() + "NimboXlatorUtil.dll");
    if (!util) die(util.error().text());
    modules_.push_back(*util);
    auto setInvoked = platform::module::symbol(*util, "XlatorUtil_SetInvokedByRVN");
    if (!setInvoked) die(setInvoked.error().text());
    reinterpret_cast<uint8_t (*)(int32_t)>(*setInvoked)(0);
    std::string scope = cvengine::storageScope(*pair, 'A', "default");
    for (auto [key, plain] : {std::pair{"UserName", kUser}, std::pair{"Password", "pw"}}) {
      auto text = cvengine::StoredValue::ofText(account::encipherText(plain));
      if (auto s = store_->storage().set(scope, "UserInfo", key, text); !s) {
        die(s.error().text());
      }
    }
  }
  ~Stand() {
    store_.reset();
    server_.reset();
    stopServer();
    fixture_.reset();
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) platform::module::free(*it);
    fs::remove_all(root_);
  }

  // One run: its seconds and the number of HTTP requests it made. Only the run of the pair is timed.
  // expectedReads is what the online side hands out; expectedLocal, when not -1, what the local side does.
  std::pair<double, double> sync(size_t expectedReads, int64_t expectedLocal = -1) {
    const int64_t before = requestCount();
    cvengine::sync::RunReport report;
    const auto t0 = std::chrono::steady_clock::now();
    int32_t r = cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, &report);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    if (report.read[0] != expectedReads) {
      die("the online side handed out " + std::to_string(report.read[0]) + " records, expected " +
          std::to_string(expectedReads));
    }
    if (expectedLocal >= 0 && report.read[1] != static_cast<size_t>(expectedLocal)) {
      die("the local side handed out " + std::to_string(report.read[1]) + " records, expected " +
          std::to_string(expectedLocal));
    }
    if (std::getenv("ONLINE_ROAD_PHASES")) {
      std::fprintf(stderr, "phases:");
      for (double d : report.phaseSeconds) std::fprintf(stderr, " %.3f", d);
      std::fprintf(stderr, "\n");
    }
    return {seconds, static_cast<double>(requestCount() - before)};
  }

  void editOnServer(int count) {
    for (int i = 0; i < count; ++i) {
      size_t at = static_cast<size_t>(i) * ids_.size() / static_cast<size_t>(count);
      auto e = fixture_->editAsOtherClient(kUser, kContactClass, ids_[at], {{"Org-Name", "Edited " + std::to_string(i)}});
      if (!e) die(e.error().text());
    }
  }

 private:
  int64_t requestCount() {
    auto r = fixture_->requestCount();
    if (!r) die(r.error().text());
    return *r;
  }

  // The server of this home: nimbo-server started from the program folder (its port read from the port file
  // it writes once it serves), or a thread of this process.
  uint16_t startServer() {
    if (serverInProcess()) {
      server_ = std::make_unique<outside::nimbo::Server>();
      auto port = server_->start();
      if (!port) die(port.error().text());
      return *port;
    }
    const std::string portFile = root_ + "/port";
    auto p = platform::process::start(bin() + "nimbo-server",
                                      "nimbo-server --home " + root_ + "/home --listen 127.0.0.1:0 --port-file " + portFile,
                                      platform::process::kShowHide, false);
    if (!p) die(p.error().text());
    serverProcess_ = *p;
    std::string text;
    const bool ready = platform::clock::waitUntil(10000, [&] {
      auto r = platform::fs::readFile(portFile, 64);
      if (r && !r->empty() && r->back() == '\n') text = *r;
      return !text.empty();
    });
    if (!ready) die("nimbo-server wrote no port file within 10 s");
    auto port = outside::text::number(text.substr(0, text.size() - 1), "port");
    if (!port || *port <= 0 || *port > 65535) die("nimbo-server wrote a bad port file: " + text);
    return static_cast<uint16_t>(*port);
  }

  // Notes the server's peak resident set, then stops it the orderly way (SIGTERM), or kills it after 5 s.
  void stopServer() {
    if (!serverProcess_) return;
    const int pid = serverProcess_->pid();
    serverPeakMb() = std::max(serverPeakMb(), peakMb(std::to_string(pid)));
    ::kill(pid, SIGTERM);
    if (serverProcess_->wait(5000) != platform::sync::WaitResult::Object) (void)serverProcess_->terminate(1);
    serverProcess_.reset();
  }

  std::string root_;
  std::unique_ptr<outside::nimbo::Fixture> fixture_;
  std::unique_ptr<outside::nimbo::Server> server_;
  std::optional<platform::process::Process> serverProcess_;
  std::unique_ptr<cvengine::Store> store_;
  std::vector<platform::module::Handle> modules_;
  std::vector<std::string> ids_;
  int64_t contacts_ = 0;
};

void BM_FirstSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runs& r = runs()["first sync"][n];
  for (auto _ : state) {
    state.PauseTiming();
    auto stand = std::make_unique<Stand>(n);
    state.ResumeTiming();
    auto [seconds, requests] = stand->sync(static_cast<size_t>(n));
    state.PauseTiming();
    r.seconds.push_back(seconds);
    r.requests.push_back(requests);
    stand.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_IncrementalSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stand stand(n);
  stand.sync(static_cast<size_t>(n));
  Runs& r = runs()["incremental (10 changes)"][n];
  for (auto _ : state) {
    state.PauseTiming();
    stand.editOnServer(10);
    state.ResumeTiming();
    auto [seconds, requests] = stand.sync(10);
    r.seconds.push_back(seconds);
    r.requests.push_back(requests);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

// The peak resident set of this process (VmHWM) in MB, and its reset to the current set (so a measurement
// covers only what follows, not the set-up).
double ownPeakMb() { return peakMb(std::to_string(::getpid())); }
void resetOwnPeak() {
  ::malloc_trim(0);  // the heap the set-up freed goes back first, so it does not count
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
std::map<int, std::pair<double, double>>& uploads() {  // contacts -> seconds, peak MB
  static auto* t = new std::map<int, std::pair<double, double>>();
  return *t;
}

// A first upload: n contacts of the local side to an empty service. Its peak resident set is measured from the
// start of the run (the seeding of the local store is outside it).
void BM_FirstUpload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto stand = std::make_unique<Stand>(0, n);
    resetOwnPeak();
    state.ResumeTiming();
    auto [seconds, requests] = stand->sync(0, n);
    state.PauseTiming();
    uploads()[n] = {seconds, ownPeakMb()};
    state.counters["requests"] = requests;
    stand.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// ONLINE_ROAD_UPLOAD=N adds a first upload of N contacts (not run by default: 200,000 take a while).
int uploadContacts() {
  const char* v = std::getenv("ONLINE_ROAD_UPLOAD");
  return v ? std::atoi(v) : 0;
}
[[maybe_unused]] const bool kUploadRegistered = [] {
  if (uploadContacts() > 0) {
    benchmark::RegisterBenchmark("BM_FirstUpload", BM_FirstUpload)
        ->Arg(uploadContacts())
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

BENCHMARK(BM_FirstSync)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSync)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
// ONLINE_ROAD_INCREMENTAL_RUNS=N repeats the incremental run N times (for a profiler), 7 when unset.
int incrementalRuns() {
  const char* v = std::getenv("ONLINE_ROAD_INCREMENTAL_RUNS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 7;
}
BENCHMARK(BM_IncrementalSync)->Arg(10000)->Iterations(incrementalRuns())->Unit(benchmark::kMillisecond);

// Printed once the benchmarks have run.
struct Summary {
  ~Summary() {
    auto& first = runs()["first sync"];
    auto small = first.find(1000), large = first.find(10000);
    std::printf("CAP server stand-in: %s\n", serverInProcess() ? "a thread of this process" : "its own process (nimbo-server)");
    if (small != first.end() && large != first.end() && !small->second.seconds.empty() &&
        !large->second.seconds.empty()) {
      const double s10 = median(large->second.seconds), s1 = median(small->second.seconds);
      std::printf("first sync     10k: %.3f s (%.0f records/s, %.0f requests; median of %zu runs); 1k: %.3f s "
                  "(%.0f requests; median of %zu runs); 10k/1k time ratio %.1f\n",
                  s10, 10000 / s10, median(large->second.requests), large->second.seconds.size(), s1,
                  median(small->second.requests), small->second.seconds.size(), s10 / s1);
      auto& inc = runs()["incremental (10 changes)"];
      if (auto i = inc.find(10000); i != inc.end() && !i->second.seconds.empty()) {
        const double si = median(i->second.seconds);
        std::printf("incremental    10 of 10k: %.3f s (%.0f requests; median of %zu runs); incremental/first "
                    "ratio %.1f%%\n",
                    si, median(i->second.requests), i->second.seconds.size(), 100.0 * si / s10);
      }
    }
    for (const auto& [n, figures] : uploads()) {
      std::printf("first upload   %d contacts: %.1f s (%.0f records/s); peak RSS during the run %.1f MB\n", n,
                  figures.first, n / figures.first, figures.second);
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MB (the syncing process", static_cast<double>(ru.ru_maxrss) / 1024.0);
    if (serverInProcess()) {
      std::printf(", with the server thread)\n");
    } else {
      std::printf("); nimbo-server peak RSS %.1f MB\n", serverPeakMb());
    }
    std::error_code ec;
    fs::remove_all(fs::path(bin()).parent_path(), ec);
  }
} summary;

}  // namespace
