// Fetch and put of 1,000 and 10,000 contacts through CapGate's exports against the CAP server stand-in on
// loopback (its own home in a temporary folder; "Save CAP Messages" off, so the figures are the session's and the
// server's, not the disk's; each put starts from an empty server). Each benchmark reports items per second of
// wall time (the CPU column is CapGate's own thread; the server runs on another); at the end the 10k/1k time
// ratio of fetch and of put is printed: a ratio near 10 means linear work, far above it a quadratic path.
// CAPGATE_BENCH_FETCH=N adds a fetch of N contacts (3 runs) that also reports how far the process's resident
// set rose above its level before the first fetch (the reply, its reading and the items; the server stand-in
// runs in this process, so its reply counts too) and how much more heap is in use once it returned.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "cap/gate/cap_gate.h"
#include "cap/model/cap_item.h"
#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/fs.h"
#include "platform/base/reset.h"
#include "platform/module/module.h"

namespace {

using cap::model::CCAPItem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "capgate_bench: %s\n", what.c_str());
  std::abort();
}
using cap::model::CCAPItemList;

// One home, bin folder, server and session per benchmark run.
class Stand {
 public:
  explicit Stand(int contacts) {
    char pattern[] = "/tmp/capgate-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    // The session is process-wide and keeps its transport open: start it afresh for this run's server.
    platform::testing::resetProcessState();
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/bin");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    platform::testing::redirectProgramFolder(root_ + "/bin");
    fx_ = std::make_unique<outside::nimbo::Fixture>();
    std::string text = "account Ann password=pw seen=0\n";
    for (int i = 0; i < contacts; ++i) {
      text += "item Ann 3 S3-" + std::to_string(100000 + i) + " created=" + std::to_string(110 + 10 * i) +
              " cn=" + std::to_string(110 + 10 * i) + "\n";
      text += "  pair Given-Name " + outside::text::word("Person " + std::to_string(i)) + "\n";
      text += "  pair Family-Name " + outside::text::word("Family " + std::to_string(i % 97)) + "\n";
      text += "  pair E-Mail-Work " + outside::text::word("person." + std::to_string(i) + "@example.com") + "\n";
      text += "  pair Phone-Cell " + outside::text::word("+1 555 02" + std::to_string(1000 + i % 9000)) + "\n";
      text += "  pair NOTE " + outside::text::word("Met at the spring fair; prefers mail.") + "\n";
    }
    text += "counter Ann 3 next=" + std::to_string(110 + 10 * contacts) + " step=10\n";
    if (auto r = fx_->load(text); !r) die("cannot seed the server: " + r.error().text());
    server_ = std::make_unique<outside::nimbo::Server>();
    auto port = server_->start();
    if (!port) die("cannot start the server: " + port.error().text());
    const std::string cfg =
        "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\nMajor Version=4\n[Connection]\n"
        "Server URL=127.0.0.1\nPort=" + std::to_string(*port) +
        "\nURI=/cap\nUse Secure Connection=0\nSave CAP Messages=0\n";
    if (auto r = platform::fs::writeFile(root_ + "/bin/NimboSettings.cfg", cfg); !r) die(r.error().text());
    uint8_t resync = 0;
    if (int32_t hr = RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0); hr != 0) die("InitializeEx: " + std::to_string(hr));
    if (int32_t hr = RVN_CAP_Authenticate(&resync); hr != 0) {
      std::string seen;
      if (auto reqs = fx_->requests()) {
        for (const auto& r : *reqs) seen += " [" + std::to_string(r.status) + " " + r.note + "]";
      }
      die("Authenticate: " + std::to_string(hr) + "; the server saw" + (seen.empty() ? " nothing" : seen));
    }
    if (int32_t hr = RVN_CAP_OpenSection(1, 0); hr != 0) die("OpenSection: " + std::to_string(hr));
  }
  // Lets the server answer a fetch up to CapGate's own bound (its default budget is 8 MiB).
  void allowLargeReplies() {
    if (auto r = fx_->settings().set("limit.reply", std::to_string(32 << 20)); !r) die(r.error().text());
  }
  // Empties the server's items, so every put of a run starts from the same store.
  void clearItems() {
    if (auto r = fx_->load("account Ann password=pw seen=0\n"); !r) die("cannot empty the server: " + r.error().text());
  }

  ~Stand() {
    RVN_CAP_CloseSection();
    RVN_CAP_EndSession(0, 1);
    RVN_CAP_Shutdown();
    server_.reset();
    fx_.reset();
    std::filesystem::remove_all(root_);
  }

 private:
  std::string root_;
  std::unique_ptr<outside::nimbo::Fixture> fx_;
  std::unique_ptr<outside::nimbo::Server> server_;
};

std::unique_ptr<CCAPItemList> newContacts(int n, int round) {
  auto list = std::make_unique<CCAPItemList>();
  for (int i = 0; i < n; ++i) {
    auto item = std::make_unique<CCAPItem>(CCAPItem::kAdded);
    item->SetId(0, "{" + std::to_string(round) + "-" + std::to_string(i) + "-0000-4000-8000-000000000000}");
    item->SetNumber(0, i + 1);
    const std::pair<const char*, std::string> props[] = {
        {"Given-Name", "New " + std::to_string(i)},
        {"Family-Name", "Person"},
        {"E-Mail-Work", "new." + std::to_string(i) + "@example.com"},
        {"NOTE", "Added by the benchmark."}};
    for (const auto& [name, value] : props) {
      auto p = std::make_unique<cap::model::CCAPTextProperty>();
      p->SetName(name);
      p->SetValue(std::string_view(value));
      item->AddProperty(std::move(p));
    }
    list->Append(std::move(item));
  }
  return list;
}

void BM_Fetch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stand stand(n);
  for (auto _ : state) {
    CCAPItemList* items = nullptr;
    if (RVN_CAP_GetSection(&items, 0) != 0 || items == nullptr || items->GetCount() != static_cast<size_t>(n)) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Put(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stand stand(0);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = newContacts(n, ++round);
    state.ResumeTiming();
    if (RVN_CAP_PutSectionEx(list.get()) != 0) {
      state.SkipWithError("put failed");
      break;
    }
    state.PauseTiming();
    list.reset();
    stand.clearItems();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when missing.
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Bytes of the heap in use (small blocks and mapped ones).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_FetchLarge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stand stand(n);
  stand.allowLargeReplies();
  double peakMb = -1;
  double heldMb = 0;
  for (auto _ : state) {
    const bool first = peakMb < 0;
    if (first) {
      state.PauseTiming();
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident set starts again from here
      state.ResumeTiming();
    }
    const long before = first ? statusKb("VmRSS:") : 0;
    const size_t heapBefore = first ? heapInUse() : 0;
    CCAPItemList* items = nullptr;
    if (RVN_CAP_GetSection(&items, 0) != 0 || items == nullptr || items->GetCount() != static_cast<size_t>(n)) {
      char text[512] = {};
      RVN_CAP_GetErrorText(text, sizeof text);
      state.SkipWithError((std::string("fetch failed: ") + text).c_str());
      break;
    }
    if (first) {
      peakMb = static_cast<double>(statusKb("VmHWM:") - before) / 1024.0;
      heldMb = (static_cast<double>(heapInUse()) - static_cast<double>(heapBefore)) / (1024.0 * 1024.0);
    }
  }
  state.counters["peak_rise_MB"] = peakMb;
  state.counters["held_after_MB"] = heldMb;
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Fetch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Put)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* name : {"BM_Fetch", "BM_Put"}) {
      auto small = times_.find(std::string(name) + "/1000/min_time:2.000/real_time");
      auto large = times_.find(std::string(name) + "/10000/min_time:2.000/real_time");
      if (small == times_.end() || large == times_.end() || small->second <= 0) continue;
      std::printf("%s: 10k/1k time ratio %.2f (must stay <= 11)\n", name, large->second / small->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const char* v = std::getenv("CAPGATE_BENCH_FETCH"); v != nullptr && std::atoi(v) > 0) {
    benchmark::RegisterBenchmark("BM_FetchLarge", BM_FetchLarge)
        ->Arg(std::atoi(v))
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
