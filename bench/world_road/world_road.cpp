// File: bench/world_road/world_road.cpp
// world_road_bench [N...] (records per section, default 1000 5000): the demo's world as a user runs it. For each
// N and each stand (WORLD_ROAD_RUNS, default 3) a fresh demo home: `nimbo-demo --fresh --records N` (the service
// holds N records in each of its four sections, the Organizer file, the contact-manager database, the address
// book and the handheld their own fixture records; a new world takes four passes, HotSync, Synchronize,
// Synchronize, HotSync, after which every store holds every record), then `nimbo-demo` again on the same home
// (one HotSync and one Synchronize, nothing to move). The demo program is the one scripts/run runs, built in this
// tree; each run is checked as the demo itself judges it (exit status 0, "First run: every store now holds
// every record", "Incremental run: nothing moved either way", the service holding at least N per section).
//
// While a run goes, this program follows the demo's process tree in /proc (every 5 ms): each process by its
// program (outsidectl by its verb), its time alive, its processor time and its peak resident set (VmHWM, read
// while it runs). A Synchronize is the life of a NimboDesk process; a HotSync the life of its request,
// `outsidectl hotsync sync` (the HotSync itself runs in the resident HotSync Manager); the whole run is the span
// from the first pass's start to the last pass's end (the demo's set-up and the start of the server and of
// HotSync Manager left out; the demo's own time, set-up included, is printed beside it). Processor time is that
// of every process of the tree during the span (steadier than the clock on a busy machine).
//
// Printed: each stand's runs, then per N the medians (first run and run without changes, per road and whole, by
// the clock and in processor time) and the peak resident set of each program; then the targets: the run
// without changes at most 1/8 of the first run's time, 5,000 / 1,000 at most 5.5 for both runs, at most 100 MB
// per process; the load average before and after. Environment: WORLD_ROAD_RUNS, WORLD_ROAD_TIMEOUT (seconds a
// demo run may take, default 1800), WORLD_ROAD_KEEP=1 (keep each stand's demo home and print where),
// WORLD_ROAD_BIN (the programs of another build's bin/).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/figures.h"
#include "platform/base/process.h"

namespace {

using bench_figures::envNumber;
using bench_figures::loadAverage;
using bench_figures::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 5;
constexpr double kQuietShare = 1.0 / 8;  // a run without changes takes at most this share of the first run
constexpr double kGrowth = 5.5;          // 5,000 records per section take at most this times 1,000's time
constexpr double kRssLimitMb = 100;      // per process

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "world_road_bench: %s\n", what.c_str());
  std::exit(1);
}

// The programs: WORLD_ROAD_BIN, else the bin/ beside the folder this program runs from (build-release/bench/
// beside build-release/bin/), so that it runs the programs of its own tree whatever tree configured it. The
// path compiled in is the last resort only.
std::string bin() {
  const char* other = std::getenv("WORLD_ROAD_BIN");
  if (other && *other) return other;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path().parent_path() / "bin";
    if (fs::exists(beside / "nimbo-demo", ec)) return beside.string();
  }
  return NIMBO_WORLD_ROAD_BIN;
}

std::string readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(8192, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// ---- The process tree ----------------------------------------------------------------------------------------

// A process of the demo's tree as the samples saw it.
struct Seen {
  std::string program;  // argv[0]'s last part; outsidectl with its stand-in and verb ("outsidectl hotsync sync")
  int parent = 0;
  double first = 0, last = 0;  // seconds since the run's start: first and last sample that found it alive
  double cpu = 0;              // processor seconds (user and system) at the last sample
  long peakKb = 0;             // VmHWM at the last sample that could read it
  bool gone = false;
};

// The parent pid, state and processor ticks of a process from /proc/<pid>/stat; false when it cannot be read.
bool statOf(int pid, int& parent, char& state, double& cpu) {
  const std::string stat = readSmall("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (f.size() < 13 && in >> field) f.push_back(field);
  if (f.size() < 13) return false;
  state = f[0][0];
  parent = std::atoi(f[1].c_str());
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;  // utime, stime
  return true;
}

long peakKbOf(int pid) {
  std::istringstream in(readSmall("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string programOf(int pid) {
  const std::string cmdline = readSmall("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (argv.empty()) return "";
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  if (name == "outsidectl" && argv.size() >= 3 && argv[1] == "hotsync") name += " hotsync " + argv[2];
  return name;
}

// Follows the descendants of root: call sample() often; each sample reads /proc once.
class Tree {
 public:
  Tree(int root, Clock::time_point t0) : root_(root), t0_(t0) {}

  void sample() {
    const double now = std::chrono::duration<double>(Clock::now() - t0_).count();
    std::map<int, int> parents;  // every live process: its parent
    std::map<int, std::pair<char, double>> facts;
    std::set<int> listed;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        listed.insert(pid);
        // A process found outside the tree before is not read again (its parent does not change to one of the
        // tree's): only new ones and the tree's own are.
        if (const auto other = outside_.find(pid); other != outside_.end()) {
          parents[pid] = other->second;
          continue;
        }
        int parent = 0;
        char state = 0;
        double cpu = 0;
        if (!statOf(pid, parent, state, cpu)) continue;
        parents[pid] = parent;
        facts[pid] = {state, cpu};
      }
      ::closedir(proc);
    }
    // The tree: root and every process whose parent is in it (a process whose parent ended and which went to
    // another parent stays in it once seen).
    std::set<int> inTree{root_};
    for (const auto& [pid, s] : seen_)
      if (!s.gone) inTree.insert(pid);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, parent] : parents)
        if (!inTree.count(pid) && inTree.count(parent)) grew = inTree.insert(pid).second || grew;
    }
    for (const int pid : inTree) {
      const auto fact = facts.find(pid);
      auto it = seen_.find(pid);
      const bool alive = fact != facts.end() && fact->second.first != 'Z' && fact->second.first != 'X';
      if (it == seen_.end()) {
        if (!alive) continue;
        it = seen_.emplace(pid, Seen{}).first;
        it->second.parent = parents[pid];
        it->second.first = now;
      }
      Seen& s = it->second;
      if (s.gone) continue;
      if (!alive) {
        s.gone = true;
        continue;
      }
      // A child is the parent's program until its exec: its name is read again until it differs.
      if (const std::string program = programOf(pid); !program.empty()) s.program = program;
      s.last = now;
      s.cpu = fact->second.second;
      if (const long kb = peakKbOf(pid); kb > 0) s.peakKb = kb;
    }
    for (auto& [pid, s] : seen_)
      if (!s.gone && !inTree.count(pid)) s.gone = true;
    for (auto it = outside_.begin(); it != outside_.end();)
      it = listed.count(it->first) ? std::next(it) : outside_.erase(it);
    for (const auto& [pid, parent] : parents)
      if (!inTree.count(pid)) outside_.emplace(pid, parent);
  }
  const std::map<int, Seen>& seen() const { return seen_; }
  // Processor seconds of the whole tree so far.
  double cpu() const {
    double sum = 0;
    for (const auto& [pid, s] : seen_) sum += s.cpu;
    return sum;
  }

 private:
  int root_;
  Clock::time_point t0_;
  std::map<int, Seen> seen_;
  std::map<int, int> outside_;  // live processes found outside the tree: their parent
};

// ---- One demo run --------------------------------------------------------------------------------------------

struct Pass {
  bool hotSync = false;
  double start = 0, end = 0;
};

struct RunFigures {
  bool ok = true;
  std::string why;
  double demo = 0;  // the demo program's whole time, set-up included
  double desktop = 0, hotSync = 0, whole = 0;
  double cpuDesktop = 0, cpuHotSync = 0, cpuWhole = 0;
  std::vector<Pass> passes;
  std::map<std::string, long> peakKb;   // per program
  std::map<std::string, double> cpuOf;  // processor seconds per program, the whole run
  std::string output;
};

// CPU of the tree between two moments, from samples taken at both: the samples' processor seconds are
// cumulative, so the difference of the tree's totals, read when each moment was sampled.
class CpuMarks {
 public:
  void mark(double t, double cpu) { marks_.emplace_back(t, cpu); }
  // The tree's processor seconds at the first sample at or after t.
  double at(double t) const {
    for (const auto& [when, cpu] : marks_)
      if (when >= t) return cpu;
    return marks_.empty() ? 0 : marks_.back().second;
  }

 private:
  std::vector<std::pair<double, double>> marks_;
};

RunFigures runDemo(const std::string& home, const std::string& what, const std::vector<std::string>& args,
                   int timeoutS) {
  RunFigures f;
  const std::string program = bin() + "/nimbo-demo";
  std::string commandLine = "nimbo-demo --home \"" + home + "\" --timeout " + std::to_string(timeoutS);
  for (const std::string& a : args) commandLine += " " + a;
  const std::string log = home + "." + what + ".out";
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot write " + log);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  const auto t0 = Clock::now();
  auto started = platform::process::start(program, commandLine, platform::process::kShowDefault, false);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(fd);
  if (!started) die(started.error().text());
  platform::process::Process demo = *started;
  Tree tree(demo.pid(), t0);
  CpuMarks cpu;
  bool killed = false;
  while (demo.wait(kPollMs) != platform::sync::WaitResult::Object) {
    tree.sample();
    const double now = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu.mark(now, tree.cpu());
    if (now > timeoutS + 60) {
      // Past its own time-out and the minute its close may take: ended by its id, with what it started.
      killed = true;
      ::kill(demo.pid(), SIGTERM);
      if (demo.wait(30000) != platform::sync::WaitResult::Object) (void)demo.terminate(1);
      break;
    }
  }
  f.demo = std::chrono::duration<double>(Clock::now() - t0).count();
  tree.sample();
  cpu.mark(f.demo, tree.cpu());
  for (const auto& [pid, s] : tree.seen()) {
    if (!s.gone && pid != demo.pid()) ::kill(pid, SIGKILL);  // a process the demo left behind, by its id
  }
  auto code = demo.exitCode();
  {
    std::ifstream in(log, std::ios::binary);
    f.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (killed || !code || *code != 0) {
    f.ok = false;
    f.why = killed ? "nimbo-demo did not end within " + std::to_string(timeoutS + 60) + " s and was killed"
                   : "nimbo-demo ended with status " + (code ? std::to_string(*code) : std::string("unknown"));
  }
  for (const auto& [pid, s] : tree.seen()) {
    if (s.program.empty()) continue;
    long& peak = f.peakKb[s.program];
    peak = std::max(peak, s.peakKb);
    f.cpuOf[s.program] += s.cpu;
    // A pass is a NimboDesk or a HotSync request the demo started.
    const bool desk = s.program == "NimboDesk", hotSync = s.program == "outsidectl hotsync sync";
    if (s.parent == demo.pid() && (desk || hotSync)) f.passes.push_back({hotSync, s.first, s.last});
  }
  std::sort(f.passes.begin(), f.passes.end(), [](const Pass& a, const Pass& b) { return a.start < b.start; });
  if (!f.passes.empty()) {
    f.whole = f.passes.back().end - f.passes.front().start;
    f.cpuWhole = cpu.at(f.passes.back().end) - cpu.at(f.passes.front().start);
  }
  for (const Pass& p : f.passes) {
    (p.hotSync ? f.hotSync : f.desktop) += p.end - p.start;
    (p.hotSync ? f.cpuHotSync : f.cpuDesktop) += cpu.at(p.end) - cpu.at(p.start);
  }
  return f;
}

// The demo's own verdict of a run, and the service's records per section ("Now: the service holds …").
void judge(RunFigures& f, const char* expect, size_t passes, int records) {
  if (!f.ok) return;
  if (f.output.find(expect) == std::string::npos) {
    f.ok = false;
    f.why = std::string("the demo did not say \"") + expect + "\"";
  } else if (f.passes.size() != passes) {
    f.ok = false;
    f.why = "expected " + std::to_string(passes) + " passes, saw " + std::to_string(f.passes.size());
  } else if (const size_t at = f.output.rfind("Now: the service holds "); at == std::string::npos) {
    f.ok = false;
    f.why = "the demo did not say what the service holds";
  } else {
    int n[4] = {0, 0, 0, 0};
    if (std::sscanf(f.output.c_str() + at, "Now: the service holds %d calendar, %d contacts, %d to-do, %d notes", &n[0],
                    &n[1], &n[2], &n[3]) != 4 ||
        *std::min_element(n, n + 4) < records) {
      f.ok = false;
      f.why = "the service holds fewer than " + std::to_string(records) +
              " records in a section: " + f.output.substr(at, f.output.find('\n', at) - at);
    }
  }
}

std::string passesText(const RunFigures& f) {
  std::string out;
  char buf[64];
  for (const Pass& p : f.passes) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", p.hotSync ? "HotSync" : "Synchronize",
                  p.end - p.start);
    out += buf;
  }
  return out;
}

void printRun(const char* what, const RunFigures& f) {
  std::printf("  %-14s %s  whole %.2f s (desktop %.2f, HotSync %.2f; processor %.2f s), demo %.2f s; passes: %s\n",
              what, f.ok ? "ok  " : "FAIL", f.whole, f.desktop, f.hotSync, f.cpuWhole, f.demo, passesText(f).c_str());
  std::string cpu;
  for (const auto& [program, seconds] : f.cpuOf) {
    if (seconds < 0.05) continue;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.2f", cpu.empty() ? "" : ", ", program.c_str(), seconds);
    cpu += buf;
  }
  std::printf("    processor seconds by program: %s\n", cpu.c_str());
  if (!f.ok) {
    std::printf("    %s\n", f.why.c_str());
    const size_t from = f.output.size() > 3000 ? f.output.size() - 3000 : 0;
    std::printf("    the demo's last output:\n%s\n", f.output.substr(from).c_str());
  }
  std::fflush(stdout);
}

// ---- Figures -------------------------------------------------------------------------------------------------

struct Medians {
  double desktop = 0, hotSync = 0, whole = 0, cpuDesktop = 0, cpuHotSync = 0, cpuWhole = 0;
};
Medians mediansOf(const std::vector<RunFigures>& runs) {
  std::vector<double> v[6];
  for (const RunFigures& f : runs) {
    if (!f.ok) continue;
    for (auto [i, x] :
         {std::pair{0, f.desktop}, {1, f.hotSync}, {2, f.whole}, {3, f.cpuDesktop}, {4, f.cpuHotSync}, {5, f.cpuWhole}})
      v[i].push_back(x);
  }
  return {median(v[0]), median(v[1]), median(v[2]), median(v[3]), median(v[4]), median(v[5])};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && a.size() < 5 && a.find_first_not_of("0123456789") == std::string::npos &&
        std::atoi(a.c_str()) >= 1 && std::atoi(a.c_str()) <= 5000) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: world_road_bench [N...]   (records per section, 1 to 5000; default 1000 5000)\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000, 5000};
  const int runs = envNumber("WORLD_ROAD_RUNS", 3);
  const int timeoutS = envNumber("WORLD_ROAD_TIMEOUT", 1800);
  const bool keep = std::getenv("WORLD_ROAD_KEEP") && std::string(std::getenv("WORLD_ROAD_KEEP")) == "1";
  if (!fs::exists(bin() + "/nimbo-demo")) die("no nimbo-demo in " + bin() + " (build the target world_road_bench)");
  ::unsetenv("NIMBO_UI");  // NimboDesk headless, as scripts/run runs it
  ::signal(SIGPIPE, SIG_IGN);

  // The stands' demo homes beside the program folder, so that the demo hard-links its programs rather than
  // copying them; this program's own platform home (its process table) in the same folder.
  std::string root = fs::path(bin()).parent_path().string() + "/world-road-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) die("cannot make a folder beside " + bin());
  fs::create_directories(root + "/bench-home");
  ::setenv("NIMBO_HOME", (root + "/bench-home").c_str(), 1);

  const std::string loadBefore = loadAverage();
  std::printf("world_road_bench: %d stand(s) per size, load average %s, %ld processors\n", runs, loadBefore.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::map<int, std::vector<RunFigures>> first, quiet;
  bool allOk = true;
  for (const int n : sizes) {
    for (int r = 0; r < runs; ++r) {
      const std::string home = root + "/" + std::to_string(n) + "-" + std::to_string(r + 1);
      std::printf("N=%d stand %d of %d (%s)\n", n, r + 1, runs, home.c_str());
      std::fflush(stdout);
      RunFigures a = runDemo(home, "first", {"--fresh", "--records", std::to_string(n)}, timeoutS);
      judge(a, "First run: every store now holds every record", 4, n);
      printRun("first run", a);
      RunFigures b = runDemo(home, "again", {}, timeoutS);
      judge(b, "Incremental run: nothing moved either way", 2, n);
      printRun("no change", b);
      allOk = allOk && a.ok && b.ok;
      first[n].push_back(std::move(a));
      quiet[n].push_back(std::move(b));
      if (!keep) {
        std::error_code ec;
        fs::remove_all(home, ec);
        fs::remove(home + ".first.out", ec);
        fs::remove(home + ".again.out", ec);
      }
    }
  }

  std::printf("\nMedians of %d stand(s) (seconds by the clock; processor seconds of the demo's process tree):\n", runs);
  std::printf("%6s  %-10s %9s %9s %9s   %9s %9s %9s\n", "N", "run", "desktop", "HotSync", "whole", "cpu desk", "cpu HS",
              "cpu whole");
  std::map<int, std::pair<Medians, Medians>> m;
  for (const int n : sizes) {
    m[n] = {mediansOf(first[n]), mediansOf(quiet[n])};
    for (const auto& [what, x] : {std::pair{"first", m[n].first}, {"no change", m[n].second}})
      std::printf("%6d  %-10s %9.2f %9.2f %9.2f   %9.2f %9.2f %9.2f\n", n, what, x.desktop, x.hotSync, x.whole,
                  x.cpuDesktop, x.cpuHotSync, x.cpuWhole);
  }
  std::printf("\nPeak resident set per process (MB, the largest of the stands' runs):\n");
  bool rssMet = true;
  for (const int n : sizes) {
    std::map<std::string, long> peak;
    for (const auto* list : {&first[n], &quiet[n]})
      for (const RunFigures& f : *list)
        for (const auto& [program, kb] : f.peakKb) peak[program] = std::max(peak[program], kb);
    std::printf("  N=%d:", n);
    for (const auto& [program, kb] : peak) {
      std::printf(" %s %.1f;", program.c_str(), kb / 1024.0);
      // The demo's driver seeds the service in its own process: set-up, not the product.
      if (program != "nimbo-demo") rssMet = rssMet && kb / 1024.0 <= kRssLimitMb;
    }
    std::printf("\n");
  }

  std::printf("\nTargets:\n");
  for (const int n : sizes) {
    const Medians& a = m[n].first;
    const Medians& b = m[n].second;
    for (const auto& [road, x, y, cx, cy] : {std::tuple{"desktop", a.desktop, b.desktop, a.cpuDesktop, b.cpuDesktop},
                                             std::tuple{"HotSync", a.hotSync, b.hotSync, a.cpuHotSync, b.cpuHotSync},
                                             std::tuple{"whole", a.whole, b.whole, a.cpuWhole, b.cpuWhole}}) {
      const double share = x > 0 ? y / x : 0;
      std::printf("  N=%d %-8s no change / first %.3f (target at most %.3f): %s; in processor time %.3f\n", n, road,
                  share, kQuietShare, verdict(share <= kQuietShare), cx > 0 ? cy / cx : 0);
    }
  }
  if (m.count(1000) && m.count(5000)) {
    const Medians& s = m[1000].first;
    const Medians& l = m[5000].first;
    const Medians& sq = m[1000].second;
    const Medians& lq = m[5000].second;
    const auto ratio = [](double a, double b) { return a > 0 ? b / a : 0; };
    for (const auto& [road, g1, g2, c1, c2] :
         {std::tuple{"desktop", ratio(s.desktop, l.desktop), ratio(sq.desktop, lq.desktop),
                     ratio(s.cpuDesktop, l.cpuDesktop), ratio(sq.cpuDesktop, lq.cpuDesktop)},
          std::tuple{"HotSync", ratio(s.hotSync, l.hotSync), ratio(sq.hotSync, lq.hotSync),
                     ratio(s.cpuHotSync, l.cpuHotSync), ratio(sq.cpuHotSync, lq.cpuHotSync)},
          std::tuple{"whole", ratio(s.whole, l.whole), ratio(sq.whole, lq.whole), ratio(s.cpuWhole, l.cpuWhole),
                     ratio(sq.cpuWhole, lq.cpuWhole)}}) {
      std::printf(
          "  5000/1000 %-8s first run %.2f, no change %.2f (target at most %.1f): %s, %s; in processor time "
          "%.2f, %.2f\n",
          road, g1, g2, kGrowth, verdict(g1 <= kGrowth), verdict(g2 <= kGrowth), c1, c2);
    }
  }
  std::printf("  peak resident set at most %.0f MB per process of the system: %s\n", kRssLimitMb, verdict(rssMet));
  std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
  if (!allOk) std::printf("some runs FAILED (see above)\n");
  if (keep) {
    std::printf("the stands' demo homes are kept in %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return allOk ? 0 : 1;
}
