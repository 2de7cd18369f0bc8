// The desktop road as a user runs it: NimboDesk headless as a process of its own, its answers file pressing
// Synchronize, against nimbo-server (the CAP server stand-in, another process), one system pair: the online
// connector's contacts section with MemLink A (the only section enabled). Four runs per stand, as the peers'
// script runs them: first (the service holds N contacts, the local store is empty), nochange, mod_a (1% edited
// on the service) and mod_both (another 1% on the service and a disjoint 1% in the local store). After every
// run both sides are checked: N contacts each, each present once, each edited one carrying its latest revision
// and work phone; a failed check marks the row FAIL.
//
//   usage: desktop_road_bench [--peers PATH | --no-peers] [N...]     (default N: 1000 10000 50000)
//
// Printed per (N, run), medians over the stands: whole_s, from NimboDesk's start to its end as its pidfd reports
// it (the Exit command is posted as soon as the record shows the main window enabled again); cpu_s, NimboDesk's
// CPU seconds (user and system) over that time; sync_s, from the end of NimboDesk's
// 150 ms start timer (the line "start timer ended, monotonic …" it writes on stderr) to the main window enabled
// again; the peak resident set of the NimboDesk process (VmHWM, read while it runs) and of nimbo-server (its
// peak so far in the stand, read after the run); the HTTP requests the server answered.
//
// When vdirsyncer and syncevolution are installed, the peers' script (--peers, DESKTOP_ROAD_PEERS, default
// ../shared/bench/peers.sh beside the source tree) runs on the same sizes up to 50,000 (larger ones, 200,000 or
// 1,000,000, are ours alone: a peer takes hours there) in the same invocation, and a second
// table gives each peer's seconds and peak RSS against ours. Environment: DESKTOP_ROAD_RUNS (stands per N,
// default 5), DESKTOP_ROAD_PEER_RUNS (passes of the peers' script, default 1: one pass at 50,000 takes many
// minutes), DESKTOP_ROAD_TIMEOUT (seconds a NimboDesk run may take, default 600), DESKTOP_ROAD_KEEP=1 (keep
// each stand's folder, with the logs, and print where it is), DESKTOP_ROAD_BIN (the programs of another build's
// folder), DESKTOP_ROAD_WRAP (NimboDesk run under a profiler: "heaptrack -o /tmp/h.$$", "perf stat -o …"). The
// script's own settings (BENCH_TIMEOUT, 600 s a run, is short for syncevolution at 50,000 on a busy machine)
// reach it through the environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "bench/figures.h"
#include "desktop/start_line.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/window.h"

namespace {

using bench_figures::envNumber;
using bench_figures::loadAverage;
using bench_figures::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kCompany = "Wrenfield";
constexpr const char* kProduct = "Nimbo Desktop";
constexpr const char* kWindowClass = "NimboDeskWnd";
constexpr int kOnlineSystem = 235;
constexpr int kContactsType = 3;
const CLSID kOnlineClsid = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});
constexpr uint32_t kCmdExit = 57665;
constexpr uint32_t kStrNewClient = 61006;  // NimboUtil1: the service saw a new client instance
constexpr uint64_t kSeed = 20240601;       // the peers' script's default seed
constexpr double kStartTimer = 0.150;      // NimboDesk's start timer, seconds
constexpr size_t kCardBytes = 330;         // a contact as a vCard 3.0, CRLF line ends included
const char* const kShapes[] = {"first", "nochange", "mod_a", "mod_both"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "desktop_road_bench: %s\n", what.c_str());
  std::exit(1);
}

double since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// ---- Contacts --------------------------------------------------------------------------------------------------

// splitmix64: one stream per contact, so a contact is a function of (seed, index) and can be made again.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <size_t N>
  const char* pick(const char* const (&words)[N]) {
    return words[below(N)];
  }
};

const char* const kGiven[] = {"Anna",  "Ben",   "Clara", "David", "Elena", "Felix", "Greta", "Hugo", "Ida",
                              "Jonas", "Karla", "Leon",  "Mara",  "Nils",  "Olga",  "Paul",  "Rosa", "Sven",
                              "Tina",  "Uwe",   "Vera",  "Willi", "Xenia", "Yusuf", "Zoe"};
const char* const kFamily[] = {"Albers", "Becker", "Castro", "Dietz", "Engel", "Fischer", "Graf",   "Hahn",  "Ivanova",
                               "Jung",   "Koch",   "Lang",   "Meyer", "Novak", "Otto",    "Peters", "Quast", "Roth",
                               "Schulz", "Thiel",  "Ulrich", "Vogel", "Weber", "Yilmaz",  "Zimmer"};
const char* const kCity[] = {"Berlin",  "Hamburg", "Munich", "Cologne", "Leipzig",
                             "Dresden", "Bremen",  "Kiel",   "Ulm",     "Bonn"};
const char* const kStreet[] = {"Hauptstrasse", "Bahnhofweg", "Gartenallee", "Lindenring", "Muehlgasse", "Schulplatz"};
const char* const kOrg[] = {"Acme Logistics",  "Nordwind Energy", "Blue Harbor Labs",
                            "Kessel and Sons", "Orbit Foods",     "Tallow Systems"};
const char* const kWords[] = {"lorem",  "ipsum", "dolor",  "sit",     "amet",   "consectetur", "adipiscing",
                              "elit",   "sed",   "do",     "eiusmod", "tempor", "incididunt",  "ut",
                              "labore", "et",    "dolore", "magna",   "aliqua"};

std::string textf(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string marker(int c, int rev) { return textf("bench c=%06d r=%d", c, rev); }
// An edited contact's work phone (revision 0 keeps the generated one).
std::string workTel(int c, int rev) { return textf("+49 30 %d%06d", rev % 10, c); }

// The peers' contact (FN, N, two TEL, EMAIL, ADR, ORG, NOTE) in the fields both sides of the pair carry. The
// note starts with the marker and is padded so that the contact as a vCard would take about kCardBytes.
struct Contact {
  std::string given, family, cell, work, email, street, city, org, note;
};
Contact makeContact(int c, int rev) {
  Rng rng{kSeed * 1000003 + static_cast<uint64_t>(c)};
  Contact k;
  k.given = rng.pick(kGiven);
  k.family = rng.pick(kFamily);
  k.cell = textf("+49 15%d %08d", static_cast<int>(rng.below(10)), static_cast<int>(rng.below(100000000)));
  k.work = rev == 0 ? textf("+49 %d %07d", 31 + static_cast<int>(rng.below(68)), static_cast<int>(rng.below(10000000)))
                    : workTel(c, rev);
  std::string lower = k.given + "." + k.family;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  k.email = lower + std::to_string(c) + "@example.org";
  k.street = textf("%s %d", rng.pick(kStreet), 1 + static_cast<int>(rng.below(199)));
  k.city = rng.pick(kCity);
  k.org = rng.pick(kOrg);
  // BEGIN, VERSION, UID (36), FN, N, TEL×2, EMAIL, ADR (with postal code and country), ORG, NOTE:, END.
  const size_t fixed = 13 + 13 + 42 + (5 + k.given.size() + 1 + k.family.size()) +
                       (4 + k.family.size() + 1 + k.given.size() + 5) + (16 + k.cell.size()) + (16 + 17) +
                       (22 + k.email.size()) + (16 + k.street.size() + 1 + k.city.size() + 16) + (6 + k.org.size()) +
                       7 + 11;
  k.note = marker(c, rev);
  while (fixed + k.note.size() < kCardBytes) k.note += std::string(" ") + rng.pick(kWords);
  if (fixed + k.note.size() > kCardBytes) k.note.resize(std::max(marker(c, rev).size(), kCardBytes - fixed));
  return k;
}

// The marker of a note: contact and revision, nullopt when there is none.
std::optional<std::pair<int, int>> readMarker(std::string_view note) {
  int c = 0, r = 0;
  const size_t at = note.find("bench c=");
  if (at == std::string_view::npos) return std::nullopt;
  if (std::sscanf(std::string(note.substr(at, 40)).c_str(), "bench c=%d r=%d", &c, &r) != 2) return std::nullopt;
  return std::pair{c, r};
}

// The three disjoint 1% sets of a stand: 0 = mod_a on the service, 1 = mod_both on the service, 2 = mod_both on
// the local side.
std::vector<std::set<int>> editSets(int n) {
  const int k = std::max(1, n / 100);
  std::vector<int> ids(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i;
  Rng rng{kSeed * 7919 + static_cast<uint64_t>(n)};
  for (int i = 0; i < 3 * k; ++i)
    std::swap(ids[static_cast<size_t>(i)], ids[static_cast<size_t>(i) + rng.below(static_cast<size_t>(n - i))]);
  std::vector<std::set<int>> sets(3);
  for (int s = 0; s < 3; ++s) sets[static_cast<size_t>(s)].insert(ids.begin() + s * k, ids.begin() + (s + 1) * k);
  return sets;
}

// ---- Processes -------------------------------------------------------------------------------------------------

// The program folder: the build's programs and modules linked beside a settings file of their own, made once.
const std::string& bin() {
  static const std::string& folder = *new std::string([] {
    char pattern[] = "/tmp/desktop-road-bin-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    std::string dir = std::string(pattern) + "/";
    // DESKTOP_ROAD_BIN: another build's program folder (to hold two builds against each other).
    const char* from = std::getenv("DESKTOP_ROAD_BIN");
    const std::string source = from != nullptr && *from != '\0' ? from : NIMBO_DESKTOP_ROAD_BIN;
    for (const auto& entry : fs::directory_iterator(source)) {
      if (!entry.is_regular_file() || entry.path().filename() == "NimboSettings.cfg") continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), dir + entry.path().filename().string(), ec);
      if (ec) fs::copy_file(entry.path(), dir + entry.path().filename().string());
      fs::permissions(dir + entry.path().filename().string(), entry.status().permissions(), ec);
    }
    const std::string cfg = std::string("[Common]\r\nCompany Name=") + kCompany + "\r\nProduct Name=" + kProduct +
                            "\r\nWindow Class=" + kWindowClass +
                            "\r\n[Connection]\r\nServer URL=127.0.0.1\r\nURI=/cap\r\nUse Secure Connection=0\r\n"
                            "Save CAP Messages=0\r\n";
    if (auto w = platform::fs::writeFile(dir + "NimboSettings.cfg", cfg); !w) die(w.error().text());
    return dir;
  }());
  return folder;
}

// Starts a program of the program folder with its standard output and error going to log (the descriptors are
// swapped only around the start).
platform::process::Process spawn(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& log) {
  std::string commandLine = program;
  for (const auto& a : args) commandLine += " \"" + a + "\"";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot open " + log);
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  auto started = platform::process::start(program[0] == '/' ? program : bin() + program, commandLine,
                                          platform::process::kShowDefault, false);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(fd);
  if (!started) die(started.error().text());
  return *started;
}

// The peak resident set of a running process in KB (VmHWM), 0 when it cannot be read; read while the process
// runs, as its end leaves nothing to read.
long peakRssKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool ended(platform::process::Process& p, uint32_t ms) { return p.wait(ms) == platform::sync::WaitResult::Object; }

// ---- One stand: a home, the server, the pair -------------------------------------------------------------------

struct RunFigures {
  double whole = 0, sync = -1, rssMb = 0, serverMb = 0, requests = 0;
  double cpu = 0;  // NimboDesk's CPU seconds (user and system) from its start to its end
  // NimboDesk's own cost around the run: from its start to its start timer set (the set moment its line gives;
  // an older NimboDesk's timer end less its 150 ms) and from the run over to the process ended, in milliseconds
  // (-1 when the log has no timer line).
  double startMs = -1, exitMs = -1;
  double startCpuMs = -1;  // NimboDesk's processor time up to its start timer set (its own figure), milliseconds
  bool ok = true;
  std::string why;
};

class Stand {
 public:
  explicit Stand(int n) : n_(n) {
    char pattern[] = "/tmp/desktop-road-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    home_ = root_ + "/home";
    local_ = root_ + "/local.mls";
    fs::create_directories(home_ + "/ui");
    ::setenv("NIMBO_HOME", home_.c_str(), 1);
    platform::testing::resetProcessState();
    revs_.assign(static_cast<size_t>(n), 0);

    fixture_ = std::make_unique<outside::nimbo::Fixture>();
    check(fixture_->status());
    check(fixture_->addAccount(kUser, kPassword));
    check(fixture_->settings().set(outside::nimbo::kSettingJournalLimit, "100000000"));
    // The server's reply budget (8 MiB by default) would refuse the first fetch of 50,000 contacts (about 22 MB):
    // room for a kilobyte a contact (a contact's reply takes under half of it).
    check(fixture_->settings().set("limit.reply", std::to_string(int64_t{n} * 1024 + (int64_t{64} << 20))));
    {
      auto tx = platform::Transaction::begin(fixture_->control().db());
      if (!tx) die(tx.error().text());
      for (int c = 0; c < n; ++c) {
        auto id = fixture_->seed(kUser, outside::nimbo::kContacts, servicePairs(makeContact(c, 0)));
        if (!id) die(id.error().text());
        ids_.push_back(*id);
      }
      check(tx->commit());
    }
    // A service's store holds its records long before a client's first fetch: the seeding's log is folded into
    // the database now, not at the server's first write, inside the first run.
    check(fixture_->control().db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    startServer();
    check(fixture_->install(kCompany, kProduct, port_));
    {
      namespace reg = platform::reg;
      auto key = reg::Key::create(reg::Root::CurrentUser,
                                  std::string("Software\\") + kCompany + "\\" + kProduct + "\\Connection");
      if (!key) die(key.error().text());
      check(key->setString("Login ID", kUser));
      check(key->setString("Password", account::encipherText(kPassword)));
    }
    configureEngine();
    {
      auto local = memlink::Store::open(local_);
      if (!local) die(local.error().text());
      // The local side reports its changes since the last synchronisation, as the service does.
      check(local->setOptions({true, 0, 0}));
    }
    writeAnswers();
  }
  ~Stand() {
    stopServer();
    fixture_.reset();
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) platform::module::free(*it);
    if (std::getenv("DESKTOP_ROAD_KEEP")) {
      std::fprintf(stderr, "desktop_road_bench: N=%d stand kept in %s\n", n_, root_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // One run of NimboDesk: it presses Synchronize by its answers file; Exit is posted once the record shows the
  // run over. Then both sides are checked.
  RunFigures run(const std::string& shape) {
    RunFigures f;
    check(fixture_->clearRequests());
    const std::string log = root_ + "/NimboDesk-" + shape + ".log";
    const std::string record = home_ + "/ui/record";
    const std::string runLog = home_ + "/cvengine/users/default/run.log";
    const uint64_t runLogFrom = fileSize(runLog);
    uint64_t offset = fileSize(record);
    std::string pending;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, (home_ + "/ui").c_str(), IN_MODIFY | IN_CREATE) < 0)
      die("cannot watch " + home_ + "/ui");

    rusage cpuBefore{};
    ::getrusage(RUSAGE_CHILDREN, &cpuBefore);
    const auto t0 = Clock::now();
    // DESKTOP_ROAD_WRAP runs NimboDesk under a profiler ("heaptrack -o /tmp/h", say; the figures are then its).
    const char* wrap = std::getenv("DESKTOP_ROAD_WRAP");
    platform::process::Process desk =
        wrap != nullptr && *wrap != '\0'
            ? spawn("/bin/sh", {"-c", std::string(wrap) + " '" + bin() + "NimboDesk'"}, log)
            : spawn("NimboDesk", {}, log);
    const int pid = desk.pid();
    const auto deadline = t0 + std::chrono::seconds(envNumber("DESKTOP_ROAD_TIMEOUT", 600));
    std::optional<Clock::time_point> finished, posted;
    bool dialog = false, exitPosted = false;
    long peakKb = 0;
    bool over = false;
    // The main window is looked up while the run is under way (this program's first look opens the window
    // system's file of the stand, a few milliseconds), so the Exit command goes out as soon as the run is over.
    platform::ui::HWND frame = 0;
    auto findFrame = [&] { frame = platform::ui::findWindow(std::string_view(kWindowClass), std::nullopt); };
    auto postExit = [&] {
      if (frame == 0) findFrame();
      exitPosted = frame != 0 && platform::ui::postMessage(frame, platform::ui::WM_COMMAND, kCmdExit, 0).ok();
      if (!exitPosted) {  // a window made again since it was looked up
        findFrame();
        exitPosted = frame != 0 && platform::ui::postMessage(frame, platform::ui::WM_COMMAND, kCmdExit, 0).ok();
      }
      posted = Clock::now();
      peakKb = std::max(peakKb, peakRssKb(pid));
    };
    auto readRecord = [&] {
      for (const auto& line : readLines(record, offset, pending)) {
        if (line.program != "NimboDesk") continue;
        const std::string e = line.event;
        if (e == "dialog-open" && line.field("template") == "202") {
          dialog = true;
          if (frame == 0) findFrame();
        }
        if (e == "enable" && dialog && !finished && line.field("class") == kWindowClass &&
            line.field("enabled") == "true")
          finished = Clock::now();
        if (e == "box" && line.field("text") != newClient_)
          fail(f, "NimboDesk said: " + line.field("text").value_or(""));
        if (e == "box" && line.field("answer") == "unanswered") fail(f, "a box went unanswered");
        if (e == "dialog-open" && line.field("answer") == "unanswered")
          fail(f, "dialog " + line.field("template").value_or("") + " went unanswered");
        if (e == "answers-error") fail(f, "answers file: " + line.field("error").value_or(""));
        // A Synchronize refused before any run (its box says why) ends the program too.
        if (e == "box" && !dialog && !exitPosted && !over) postExit();
      }
    };
    // Its end is seen when it happens: a pidfd is readable once the process has ended, and is polled with the
    // record's watch. Without one (a kernel before 5.3) its end is looked for every millisecond once Exit is
    // posted, which adds half a millisecond on average to exit_ms. Once Exit is posted only the end is waited
    // for: the lines NimboDesk writes on its way out are read after it, so this program neither wakes for them
    // nor reads them (nor NimboDesk's resident set) on the processors NimboDesk's exit runs on.
    const int endFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<Clock::time_point> endSeen;
    while (!over) {
      const bool onlyTheEnd = exitPosted && endFd >= 0;
      pollfd p[2] = {{watch, POLLIN, 0}, {endFd, POLLIN, 0}};
      if (onlyTheEnd) {
        (void)::poll(p + 1, 1, 5);
      } else {
        (void)::poll(p, endFd >= 0 ? 2 : 1, endFd >= 0 || !exitPosted ? 5 : 1);
      }
      // The end as the kernel tells it: every thread gone, the memory and files given back, the exit status
      // waiting. Reaping it (below) also removes its process table row, this program's own upkeep.
      if ((p[1].revents & POLLIN) != 0 && !endSeen) endSeen = Clock::now();
      if (!onlyTheEnd) {
        char drain[4096];
        while (::read(watch, drain, sizeof drain) > 0) {
        }
        readRecord();
        if (finished && !exitPosted) postExit();
        // A process that has ended has no resident set left to read.
        if ((p[1].revents & POLLIN) == 0) peakKb = std::max(peakKb, peakRssKb(pid));
      }
      over = ended(desk, 0);
      if (!over && Clock::now() > deadline) {
        fail(f, "NimboDesk did not finish within the time-out");
        (void)desk.terminate(1);
        over = true;
      }
    }
    const auto reaped = Clock::now();
    const auto t1 = endSeen.value_or(reaped);
    readRecord();
    ::close(watch);
    if (endFd >= 0) ::close(endFd);
    // A kept stand's log also gets this program's moments of the start and exit, on NimboDesk's clock
    // (CLOCK_MONOTONIC), to set beside its phase lines (NIMBO_PHASES=1).
    if (std::getenv("DESKTOP_ROAD_KEEP") && finished && posted) {
      auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
      if (FILE* out = std::fopen(log.c_str(), "a")) {
        std::fprintf(
            out, "bench: started, monotonic %.6f; run over seen %.6f; Exit posted %.6f; end seen %.6f; reaped %.6f\n",
            seconds(t0), seconds(*finished), seconds(*posted), seconds(t1), seconds(reaped));
        std::fclose(out);
      }
    }
    f.whole = since(t0, t1);
    // NimboDesk is the only child reaped while it runs (the server lives for the whole stand).
    rusage cpuAfter{};
    ::getrusage(RUSAGE_CHILDREN, &cpuAfter);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    f.cpu = seconds(cpuAfter.ru_utime) + seconds(cpuAfter.ru_stime) - seconds(cpuBefore.ru_utime) -
            seconds(cpuBefore.ru_stime);
    f.rssMb = static_cast<double>(peakKb) / 1024.0;
    f.serverMb = static_cast<double>(peakRssKb(server_.pid())) / 1024.0;
    if (auto code = desk.exitCode(); !code || *code != 0)
      fail(f, "NimboDesk ended with exit code " + (code ? std::to_string(*code) : std::string("unknown")));
    if (!finished) fail(f, "the record shows no finished run");
    // The start timer's end and set moment, from NimboDesk's own line. An older NimboDesk's line has no set
    // moment: the start is then counted to the timer's end less its 150 ms (its lateness included).
    if (auto text = platform::fs::readFile(log, 1 << 24); text) {
      if (const auto line = nimbodesk::start_line::read(*text); line && finished) {
        const double end = std::chrono::duration<double>(finished->time_since_epoch()).count();
        const double set = line->set >= 0 ? line->set : line->ended - kStartTimer;
        f.sync = end - line->ended;
        f.startMs = (set - std::chrono::duration<double>(t0.time_since_epoch()).count()) * 1000;
        f.exitMs = since(*finished, t1) * 1000;
        if (line->processorSeconds >= 0) f.startCpuMs = line->processorSeconds * 1000;
      }
    }
    // The engine's run log: the one section pair says "done".
    if (auto text = platform::fs::readFile(runLog, 1 << 26); text) {
      const std::string mine = text->substr(std::min<size_t>(runLogFrom, text->size()));
      if (mine.find("\": done") == std::string::npos || mine.find("run ends") == std::string::npos)
        fail(f, "the engine's run log has no finished pair: " + mine);
    } else {
      fail(f, "no run log");
    }
    auto count = fixture_->requestCount();
    if (!count) die(count.error().text());
    f.requests = static_cast<double>(*count);
    verify(f);
    if (!f.ok)
      std::fprintf(stderr, "desktop_road_bench: N=%d %s: FAIL: %s (log %s)\n", n_, shape.c_str(), f.why.c_str(),
                   log.c_str());
    return f;
  }

  // Edits each contact of set on the service (side A) or in the local store (side B): the next revision in
  // its note's marker and a new work phone.
  void edit(const std::set<int>& set, bool service) {
    if (service) {
      auto tx = platform::Transaction::begin(fixture_->control().db());
      if (!tx) die(tx.error().text());
      for (int c : set) {
        const int rev = ++revs_[static_cast<size_t>(c)];
        const Contact k = makeContact(c, rev);
        auto e = fixture_->editAsOtherClient(kUser, outside::nimbo::kContacts, ids_[static_cast<size_t>(c)],
                                             {{"NOTE", k.note}, {"Phone-Work-1", k.work}});
        if (!e) die(e.error().text());
      }
      check(tx->commit());
      return;
    }
    auto local = memlink::Store::open(local_);
    if (!local) die(local.error().text());
    std::vector<std::pair<std::string, int>> todo;
    for (const auto& r : local->all()) {
      if (r.deleted) continue;
      auto note = r.fields.find("Notes");
      auto m = note == r.fields.end() ? std::nullopt : readMarker(note->second);
      if (m && set.count(m->first)) todo.emplace_back(r.uid, m->first);
    }
    // After a failed run some may be missing: those are edits that could not be made, and the next check fails.
    if (todo.size() != set.size())
      std::fprintf(stderr, "desktop_road_bench: N=%d: %zu of the %zu contacts to edit are not in the local store\n", n_,
                   set.size() - todo.size(), set.size());
    for (int c : set) {
      if (std::none_of(todo.begin(), todo.end(), [c](const auto& t) { return t.second == c; }))
        ++revs_[static_cast<size_t>(c)];
    }
    for (const auto& [uid, c] : todo) {
      const int rev = ++revs_[static_cast<size_t>(c)];
      const Contact k = makeContact(c, rev);
      memlink::Fields fields = local->find(uid)->fields;
      fields["Notes"] = k.note;
      fields["WorkPhone"] = k.work;
      check(local->put(uid, fields));
    }
  }

 private:
  static void check(const platform::Result<void>& r) {
    if (!r) die(r.error().text());
  }
  static void fail(RunFigures& f, const std::string& why) {
    if (f.ok) f.why = why;
    f.ok = false;
  }
  static uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  // The whole lines appended to the record since offset.
  static std::vector<platform::ui::RecordLine> readLines(const std::string& file, uint64_t& offset,
                                                         std::string& pending) {
    std::vector<platform::ui::RecordLine> out;
    const uint64_t size = fileSize(file);
    if (size <= offset) return out;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(size - offset, 1 << 22)), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset += chunk.size();
    pending += chunk;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto line = platform::ui::parseRecordLine(std::string_view(pending).substr(start, nl - start)))
        out.push_back(std::move(*line));
    }
    pending.erase(0, start);
    return out;
  }

  static std::vector<outside::nimbo::Pair> servicePairs(const Contact& k) {
    return {{"Given-Name", k.given},         {"Family-Name", k.family}, {"Phone-Cell", k.cell},
            {"Phone-Work-1", k.work},        {"E-Mail-Work", k.email},  {"Address-Work-1-Street-Address", k.street},
            {"Address-Work-1-City", k.city}, {"Org-Name", k.org},       {"NOTE", k.note}};
  }

  // The server from the program folder; its port read from the port file it writes once it serves.
  void startServer() {
    const std::string portFile = root_ + "/port";
    server_ = spawn("nimbo-server", {"--home", home_, "--listen", "127.0.0.1:0", "--port-file", portFile},
                    root_ + "/nimbo-server.log");
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      auto text = platform::fs::readFile(portFile, 64);
      if (text && !text->empty() && text->back() == '\n') {
        const int port = std::atoi(text->c_str());
        if (port <= 0 || port > 65535) die("nimbo-server wrote a bad port file: " + *text);
        port_ = static_cast<uint16_t>(port);
        return;
      }
      if (ended(server_, 0)) die("nimbo-server ended at start-up; see " + root_ + "/nimbo-server.log");
      ::usleep(5000);
    }
    die("nimbo-server wrote no port file within 10 s");
  }
  void stopServer() {
    if (!server_.valid()) return;
    ::kill(server_.pid(), SIGTERM);
    if (!ended(server_, 5000)) (void)server_.terminate(1);
    server_ = platform::process::Process();
  }

  // The connectors registered with the engine and one system pair, the service (side A) with MemLink A (side
  // B) on the local store, its contacts section the only one enabled.
  void configureEngine() {
    for (const char* name : {"NimboXlator.dll", "MemLink.dll"}) {
      auto module = platform::module::load(bin() + name);
      if (!module) die(module.error().text());
      modules_.push_back(*module);
      auto reg = platform::module::symbol(*module, "DllRegisterServer");
      if (!reg) die(reg.error().text());
      if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr))
        die(std::string(name) + " registration failed");
    }
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    auto hub = std::make_shared<cvengine::ServiceHub>(&store->storage(), "registration");
    for (const CLSID& c : {kOnlineClsid, memlink::kClsidA}) {
      if (auto r = cvengine::registerConnector(*store, platform::com::toString(c), hub); !r) die(r.error().text());
    }
    auto pair = cvengine::sync::addPair(*store, kOnlineSystem, memlink::kSystemA, true);
    if (!pair) die(pair.error().text());
    check(cvengine::sync::setDataFile(*store, *pair, 1, local_));
    auto q = store->db().prepare("SELECT id, type FROM section_pairs WHERE system_pair = ?");
    if (!q) die(q.error().text());
    q->bind(1, *pair);
    std::string script;
    bool contacts = false;
    while (q->step().valueOr(false)) {
      const bool mine = q->int64(1) == kContactsType;
      contacts = contacts || mine;
      script += "enable " + std::to_string(q->int64(0)) + (mine ? " on\n" : " off\n");
    }
    if (!contacts) die("the pair has no contacts section");
    if (auto r = cvengine::sync::runSettingsScript(*store, script); !r) die(r.error().text());
  }

  // Press Synchronize on the main form; the new-client question Yes; any other box OK (and a failed run).
  void writeAnswers() {
    auto resources = platform::res::Bundle::fromFile(bin() + "NimboUtil1.dll");
    if (!resources) die(resources.error().text());
    auto text = resources->string(kStrNewClient);
    if (!text) die(text.error().text());
    newClient_ = *text;
    check(platform::fs::writeFile(home_ + "/ui/answers",
                                  "program=NimboDesk dialog 201 click 1000\n"
                                  "program=NimboDesk message " +
                                      platform::ui::recordValue(newClient_) +
                                      " answer Yes repeat\n"
                                      "program=NimboDesk message \"*\" answer OK repeat\n"));
  }

  // Both sides hold every contact once, each with its latest revision (and that revision's work phone).
  void verify(RunFigures& f) {
    auto side = [&](const char* name, const std::vector<std::pair<std::string, std::string>>& notesAndTels) {
      std::vector<char> seen(static_cast<size_t>(n_), 0);
      size_t unmarked = 0, dup = 0, stale = 0;
      for (const auto& [note, tel] : notesAndTels) {
        auto m = readMarker(note);
        if (!m || m->first < 0 || m->first >= n_) {
          ++unmarked;
          continue;
        }
        if (seen[static_cast<size_t>(m->first)]++) {
          ++dup;
          continue;
        }
        const int want = revs_[static_cast<size_t>(m->first)];
        if (m->second != want || (want > 0 && tel != workTel(m->first, want))) ++stale;
      }
      const size_t missing = static_cast<size_t>(std::count(seen.begin(), seen.end(), 0));
      if (notesAndTels.size() != static_cast<size_t>(n_) || missing || dup || unmarked || stale)
        fail(f, textf("%s has %zu contacts: %zu missing, %zu duplicated, %zu unrecognised, %zu without the latest edit",
                      name, notesAndTels.size(), missing, dup, unmarked, stale));
    };
    std::vector<std::pair<std::string, std::string>> rows;
    auto items = fixture_->items(kUser, outside::nimbo::kContacts);
    if (!items) die(items.error().text());
    for (const auto& item : *items) {
      std::string note, tel;
      for (const auto& p : item.pairs) {
        if (p.name == "NOTE") note = p.value;
        if (p.name == "Phone-Work-1") tel = p.value;
      }
      rows.emplace_back(std::move(note), std::move(tel));
    }
    side("the service", rows);
    rows.clear();
    auto local = memlink::Store::open(local_);
    if (!local) die(local.error().text());
    for (const auto& r : local->all()) {
      if (r.deleted) continue;
      auto note = r.fields.find("Notes");
      auto tel = r.fields.find("WorkPhone");
      rows.emplace_back(note == r.fields.end() ? "" : note->second, tel == r.fields.end() ? "" : tel->second);
    }
    side("the local store", rows);
  }

  int n_;
  std::string root_, home_, local_, newClient_;
  std::unique_ptr<outside::nimbo::Fixture> fixture_;
  std::vector<platform::module::Handle> modules_;
  std::vector<std::string> ids_;  // the service's id of each contact
  std::vector<int> revs_;         // each contact's latest revision
  platform::process::Process server_;
  uint16_t port_ = 0;
};

// ---- The peers -------------------------------------------------------------------------------------------------

struct PeerRow {
  std::vector<double> seconds, rssMb;
  bool ok = true;
};
using PeerResults = std::map<std::string, std::map<std::pair<int, std::string>, PeerRow>>;  // peer -> (N, run)

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream in(path ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs the peers' script on the sizes (passes times) and collects its per-run lines
// ("peer N run seconds maxrss_kb items_per_s") and the check column of its summary.
PeerResults runPeers(const std::string& script, const std::vector<int>& sizes, int passes) {
  PeerResults out;
  std::string command = "bash '" + script + "'";
  for (int n : sizes) command += " " + std::to_string(n);
  for (int pass = 0; pass < passes; ++pass) {
    std::fprintf(stderr, "desktop_road_bench: running the peers (%s), pass %d of %d\n", command.c_str(), pass + 1,
                 passes);
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) die("cannot run " + script);
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) {
      std::fputs(buf, stderr);  // the script's own lines, as they come
      std::istringstream line(buf);
      std::string peer, run, a, b, c, d, e, f, g, h;
      int n = 0;
      if (!(line >> peer >> n >> run) || (peer != "vdirsyncer" && peer != "syncevolution")) continue;
      if (run == "first" || run == "nochange" || run == "mod_a" || run == "mod_both") {
        double s = 0, kb = 0;
        if (line >> s >> kb) {
          out[peer][{n, run}].seconds.push_back(s);
          out[peer][{n, run}].rssMb.push_back(kb / 1024.0);
        } else {
          out[peer][{n, run}].ok = false;  // "NA": the run failed
        }
      } else if (line >> a >> b >> c >> d >> e >> f >> g && g == "FAIL") {
        // A summary line: "peer N first nochg mod_a mod_both rss first_it/s uid_B check".
        for (const char* r : kShapes) out[peer][{n, r}].ok = false;
      }
    }
    const int status = ::pclose(p);
    if (status != 0) std::fprintf(stderr, "desktop_road_bench: the peers' script ended with status %d\n", status);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string peers = std::getenv("DESKTOP_ROAD_PEERS")
                          ? std::getenv("DESKTOP_ROAD_PEERS")
                          : std::string(NIMBO_DESKTOP_ROAD_SOURCE) + "/../shared/bench/peers.sh";
  bool noPeers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--peers" && i + 1 < argc) {
      peers = argv[++i];
    } else if (a == "--no-peers") {
      noPeers = true;
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && a.size() < 8 &&
               std::atoi(a.c_str()) >= 100) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: desktop_road_bench [--peers PATH | --no-peers] [N...]   (N >= 100 contacts; default 1000 "
                   "10000 50000)\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  const int runs = envNumber("DESKTOP_ROAD_RUNS", 5);
  const std::string loadAtStart = loadAverage();
  ::signal(SIGPIPE, SIG_IGN);

  // Our runs: per N, `runs` stands, each going through the four shapes.
  std::map<std::pair<int, std::string>, std::vector<RunFigures>> ours;
  for (int n : sizes) {
    const auto sets = editSets(n);
    for (int r = 0; r < runs; ++r) {
      std::fprintf(stderr, "desktop_road_bench: N=%d stand %d of %d\n", n, r + 1, runs);
      Stand stand(n);
      ours[{n, "first"}].push_back(stand.run("first"));
      ours[{n, "nochange"}].push_back(stand.run("nochange"));
      stand.edit(sets[0], true);
      ours[{n, "mod_a"}].push_back(stand.run("mod_a"));
      stand.edit(sets[1], true);
      stand.edit(sets[2], false);
      ours[{n, "mod_both"}].push_back(stand.run("mod_both"));
    }
  }
  {
    std::error_code ec;
    fs::remove_all(fs::path(bin()).parent_path(), ec);
  }

  struct Median {
    double whole, sync, rss, serverRss, requests, startMs, exitMs, cpu, startCpuMs;
    bool ok;
  };
  auto med = [&](int n, const std::string& shape) {
    const auto& v = ours[{n, shape}];
    std::vector<double> whole, sync, rss, serverRss, req, startMs, exitMs, cpu, startCpuMs;
    bool ok = true;
    for (const auto& f : v) {
      whole.push_back(f.whole);
      cpu.push_back(f.cpu);
      if (f.sync >= 0) sync.push_back(f.sync);
      if (f.startMs >= 0) startMs.push_back(f.startMs);
      if (f.exitMs >= 0) exitMs.push_back(f.exitMs);
      if (f.startCpuMs >= 0) startCpuMs.push_back(f.startCpuMs);
      rss.push_back(f.rssMb);
      serverRss.push_back(f.serverMb);
      req.push_back(f.requests);
      ok = ok && f.ok;
    }
    return Median{median(whole),
                  sync.empty() ? -1 : median(sync),
                  median(rss),
                  median(serverRss),
                  median(req),
                  startMs.empty() ? -1 : median(startMs),
                  exitMs.empty() ? -1 : median(exitMs),
                  median(cpu),
                  startCpuMs.empty() ? -1 : median(startCpuMs),
                  ok};
  };

  std::printf(
      "\nDesktop road: NimboDesk headless + nimbo-server, contacts (NimboXlator <-> MemLink A); medians of %d "
      "run(s); load average at the start %s, now %s (%ld cores)\n",
      runs, loadAtStart.c_str(), loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-7s %-9s %8s %8s %8s %8s %9s %8s %8s %8s %9s %6s\n", "N", "run", "whole_s", "cpu_s", "sync_s",
              "start_ms", "start_cpu", "exit_ms", "rss_MB", "srv_MB", "requests", "check");
  for (int n : sizes) {
    for (const char* shape : kShapes) {
      const Median m = med(n, shape);
      std::printf(
          "%-7d %-9s %8.3f %8.3f %8s %8s %9s %8s %8.1f %8.1f %9.0f %6s\n", n, shape, m.whole, m.cpu,
          m.sync < 0 ? "n/a" : textf("%.3f", m.sync).c_str(), m.startMs < 0 ? "n/a" : textf("%.1f", m.startMs).c_str(),
          m.startCpuMs < 0 ? "n/a" : textf("%.1f", m.startCpuMs).c_str(),
          m.exitMs < 0 ? "n/a" : textf("%.1f", m.exitMs).c_str(), m.rss, m.serverRss, m.requests, m.ok ? "ok" : "FAIL");
    }
  }
  std::printf(
      "whole_s: NimboDesk's start to its end; cpu_s: NimboDesk's CPU time (user and system) over it; sync_s: the end "
      "of its 150 ms start timer to the main window "
      "enabled again (the run over); start_ms: its start to its start timer set; start_cpu: its processor time (all "
      "threads) up to its start timer set, in ms, as it reports it; exit_ms: the run over to its "
      "end as its pidfd tells it (Exit posted by this program); rss_MB: NimboDesk's peak resident set; srv_MB: "
      "nimbo-server's peak so far\n");
  // How the time grows from 10,000 to 50,000 contacts.
  if (std::count(sizes.begin(), sizes.end(), 10000) && std::count(sizes.begin(), sizes.end(), 50000)) {
    std::printf("time ratio 50000/10000 (sync_s, whole_s):");
    for (const char* shape : kShapes) {
      const Median a = med(50000, shape), b = med(10000, shape);
      std::printf("  %s %s, %.1f", shape, a.sync > 0 && b.sync > 0 ? textf("%.1f", a.sync / b.sync).c_str() : "n/a",
                  a.whole / b.whole);
    }
    std::printf("\n");
  }

  // The peers.
  std::vector<int> peerSizes;
  for (int n : sizes) {
    if (n <= 50000) peerSizes.push_back(n);
  }
  std::string notRun;
  if (noPeers)
    notRun = "--no-peers";
  else if (peerSizes.empty())
    notRun = "every size is above 50,000";
  else if (!fs::exists(peers))
    notRun = "no script at " + peers + " (--peers PATH or DESKTOP_ROAD_PEERS)";
  else if (!onPath("vdirsyncer") || !onPath("syncevolution"))
    notRun = "vdirsyncer or syncevolution is not installed";
  else if (::access("/usr/bin/time", X_OK) != 0 || !onPath("python3"))
    notRun = "GNU time or python3 is missing";
  if (!notRun.empty()) {
    std::printf("\nThe peers were not run: %s.\n", notRun.c_str());
    return 0;
  }
  const int passes = envNumber("DESKTOP_ROAD_PEER_RUNS", 1);
  std::fflush(stdout);
  const PeerResults pr = runPeers(peers, peerSizes, passes);
  std::printf("\nload average after the peers: %s\n", loadAverage().c_str());
  std::printf(
      "\nPeers (%s; median of %d pass(es)): seconds, peak RSS, and peer time / our time (against sync_s "
      "and whole_s)\n",
      peers.c_str(), passes);
  std::printf("%-7s %-9s %8s %8s %7s | %-13s %8s %7s %7s %7s %5s\n", "N", "run", "ours_s", "whole_s", "rss_MB", "peer",
              "peer_s", "x_sync", "x_whole", "rss_MB", "check");
  for (int n : peerSizes) {
    for (const char* shape : kShapes) {
      const Median m = med(n, shape);
      for (const char* peer : {"vdirsyncer", "syncevolution"}) {
        auto pi = pr.find(peer);
        const PeerRow* row = nullptr;
        if (pi != pr.end()) {
          auto ri = pi->second.find({n, shape});
          if (ri != pi->second.end()) row = &ri->second;
        }
        const double ps = row && !row->seconds.empty() ? median(row->seconds) : -1;
        const double prss = row && !row->rssMb.empty() ? median(row->rssMb) : -1;
        std::printf("%-7d %-9s %8s %8.3f %7.1f | %-13s %8s %7s %7s %7s %5s\n", n, shape,
                    m.sync < 0 ? "n/a" : textf("%.3f", m.sync).c_str(), m.whole, m.rss, peer,
                    ps < 0 ? "n/a" : textf("%.2f", ps).c_str(),
                    ps < 0 || m.sync <= 0 ? "n/a" : textf("%.1f", ps / m.sync).c_str(),
                    ps < 0 ? "n/a" : textf("%.1f", ps / m.whole).c_str(),
                    prss < 0 ? "n/a" : textf("%.1f", prss).c_str(),
                    !row      ? "n/a"
                    : row->ok ? "ok"
                              : "FAIL");
      }
    }
  }
  std::printf(
      "x_sync, x_whole: how many times longer the peer took than our sync_s and whole_s (above 1: we are "
      "faster); rss_MB of a peer: its largest process\n");
  // The ratios held against vdirsyncer, as whole processes at 10,000 contacts: the first sync at least 25 times
  // faster, a run without changes at least 8 times.
  if (auto vi = pr.find("vdirsyncer"); vi != pr.end() && std::count(peerSizes.begin(), peerSizes.end(), 10000)) {
    for (const auto& [shape, target] : {std::pair<const char*, double>{"first", 25}, {"nochange", 8}}) {
      auto ri = vi->second.find({10000, shape});
      const Median m = med(10000, shape);
      if (ri == vi->second.end() || ri->second.seconds.empty() || m.whole <= 0) {
        std::printf("target %s at 10000: vdirsyncer >= %.0fx our whole process: n/a\n", shape, target);
        continue;
      }
      const double x = median(ri->second.seconds) / m.whole;
      std::printf("target %s at 10000: vdirsyncer >= %.0fx our whole process: %.1fx, %s\n", shape, target, x,
                  x >= target ? "met" : "NOT met");
    }
  }
  return 0;
}
