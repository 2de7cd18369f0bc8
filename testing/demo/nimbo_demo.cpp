// nimbo-demo: the main job, end to end. Builds (or reuses) a demo home, starts the CAP server stand-in with a
// demo account, pairs the service with an Organizer file, a contact-manager database, the address book and the
// demo user's handheld, runs a HotSync through the resident HotSync Manager and NimboDesk headless (pressing
// Synchronize, the run drawn as a progress bar) and prints what moved each way per section pair. See README.md
// beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "engine/store.h"
#include "outside/hotsync/fixture.h"
#include "outside/nimbo/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/text.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"
#include "testing/demo/demo_data.h"
#include "testing/demo/demo_progress.h"
#include "testing/outside_world/setup.h"

namespace {

namespace fsys = std::filesystem;
namespace world = testing::world::setup;
namespace process = platform::process;
namespace ui = platform::ui;
using platform::Error;
using platform::Result;
namespace errc = platform::errc;

constexpr const char* kUsage =
    "usage: nimbo-demo [--home DIR] [--fresh] [--records N] [--timeout SECONDS] [--visible] [--interactive]\n"
    "\n"
    "  --home DIR        the demo home (default ./demo-home); kept between runs, so a second run is incremental\n"
    "  --fresh           start the demo home over (only a folder this program made is removed)\n"
    "  --records N       records per section the service holds on a first run (default 300, at most 5000)\n"
    "  --timeout SECONDS how long the synchronisation may take (default 300)\n"
    "  --visible         show NimboDesk's windows on the display ($DISPLAY); the answers still drive the run\n"
    "  --interactive     show them and leave every click to you: no answers file, no deadline; the demo\n"
    "                    reports once you close NimboDesk (a first run's pairs are yours to add: Account,\n"
    "                    Settings..., Add Pair...)\n"
    "\n"
    "Exit status: 0 the synchronisation succeeded, 1 it failed or did not finish, 2 bad command line.\n";

constexpr const char* kMarker = ".nimbo-demo";       // a demo home holds this file
constexpr const char* kConfigured = "configured";    // written once the first run's set-up is complete
constexpr const char* kSynchronised = "synchronised";  // written once a run succeeded: later runs are incremental
constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo-password";
constexpr const char* kCompany = "Wrenfield";
constexpr const char* kProduct = "Nimbo Desktop";
constexpr const char* kWindowClass = "NimboDeskWnd";
constexpr const char* kHotSyncProgram = "hotsync-program";  // the installed HotSync Manager's path
// The main form and its Synchronize button.
constexpr int kFormTemplate = 201;
constexpr int kSynchronizeButton = 1000;
constexpr uint32_t kCmdExit = 57665;
constexpr uint32_t kStrNewClient = 61006;  // NimboUtil1: the service saw a new client instance
constexpr uint32_t kStrHandheldNext = 61019;  // NimboUtil1: the handheld's pair runs at its next HotSync
constexpr uint32_t kToolTimeoutMs = 120000;
constexpr uint32_t kServerStartMs = 30000;
constexpr int kBarWidth = 40;

std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

struct Options {
  std::string home = "demo-home";
  bool fresh = false;
  int records = 300;
  int timeoutSeconds = 300;
  bool visible = false;      // NimboDesk's windows on the display
  bool interactive = false;  // and the person gives every answer
};

struct Paths {
  std::string root;      // the demo home
  std::string source;    // the build's program folder
  std::string bin;       // root/bin: the program folder the demo runs from
  std::string platform;  // root/platform: $NIMBO_HOME
  std::string logs;      // root/logs
  std::string local;     // root/local: the Organizer file, the contact-manager database, the seeded fixtures
  std::string organizer() const { return local + "/diary.or5"; }
  std::string contactManager() const { return local + "/contacts.dbf"; }
};

Error fail(const std::string& text) { return Error(errc::kInitFailed, text); }

std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  for (char c : a) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The file's text from byte `from` (from its start when it is shorter than that: a file made anew), at most
// limit bytes. Read in pieces as long as the file is: the demo looks at the engine's run log twice a second
// while NimboDesk runs, and a buffer of the whole limit, zeroed at each look, cost more than the look.
Result<std::string> readText(const std::string& path, size_t limit = 16u << 20, uint64_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read '" + path + "'");
  if (from > 0) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) < from) from = 0;
    in.seekg(static_cast<std::streamoff>(from), std::ios::beg);
    if (!in) return fail("cannot read '" + path + "' from byte " + std::to_string(from));
  }
  std::string text;
  char piece[1 << 16];
  while (text.size() < limit) {
    in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, limit - text.size())));
    const auto got = static_cast<size_t>(in.gcount());
    text.append(piece, got);
    if (got == 0 || !in) break;
  }
  return text;
}

Result<void> writeText(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write '" + temp + "'");
  }
  std::error_code mode;
  fsys::permissions(temp, fsys::perms::owner_read | fsys::perms::owner_write, mode);
  std::error_code ec;
  fsys::rename(temp, path, ec);
  if (ec) return fail("cannot replace '" + path + "': " + ec.message());
  return {};
}

// Starts a program of the demo's program folder with its standard output and error going to logFile (so the
// terminal keeps the progress bar). The descriptors are swapped only around the start.
Result<process::Process> startLogged(const Paths& p, const std::string& program, const std::vector<std::string>& args,
                                     const std::string& logFile) {
  std::string commandLine = quoteArg(program);
  for (const auto& a : args) commandLine += " " + quoteArg(a);
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail("cannot open the log '" + logFile + "'");
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(log, 1);
  ::dup2(log, 2);
  auto started = process::start(program.rfind('/', 0) == 0 ? program : p.bin + "/" + program, commandLine,
                                process::kShowDefault, false);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(log);
  return started;
}

// Adds a tool's command line and what it printed to <logs>/tools.log.
void logTool(const Paths& p, const std::string& what, const std::string& text) {
  const std::string log = p.logs + "/tools.log";
  // Private (0600) whatever the umask, like every file the demo leaves.
  if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  std::ofstream all(log, std::ios::app);
  all << "$ " << what << "\n" << text;
}

// Runs a tool of the program folder to its end (bounded) and returns what it printed; a non-zero exit status
// is an error naming the command and holding its output.
Result<std::string> runTool(const Paths& p, const std::string& program, const std::vector<std::string>& args) {
  const std::string out = p.logs + "/" + program + ".out";
  std::error_code ec;
  fsys::remove(out, ec);
  ASSIGN_OR_RETURN(process::Process child, startLogged(p, program, args, out));
  std::string what = program;
  for (const auto& a : args) what += " " + a;
  if (child.wait(kToolTimeoutMs) != platform::sync::WaitResult::Object) {
    (void)child.terminate(1);
    return fail(what + ": did not finish within " + std::to_string(kToolTimeoutMs / 1000) + " s");
  }
  auto code = child.exitCode();
  std::string text = readText(out).valueOr("");
  logTool(p, what, text);
  if (!code || *code != 0)
    return fail(what + ": exit status " + (code ? std::to_string(*code) : std::string("unknown")) + "\n" + text);
  return text;
}

// A verb of outsidectl run in this process (the stand-in's own control code, the same text and status as the
// program), logged as the programs are: the set-up's many small steps need no process each.
Result<std::string> runCtl(const Paths& p, const std::vector<std::string>& args) {
  std::string what = "outsidectl", text;
  for (const auto& a : args) what += " " + a;
  const int code = world::runCtl(args, text);
  logTool(p, what, text);
  if (code != 0) return fail(what + ": exit status " + std::to_string(code) + "\n" + text);
  return text;
}

// Hard-links the build's programs and modules into the demo's program folder (copies when linking fails), so
// the settings file written beside them never lands in the build tree.
Result<void> linkPrograms(const Paths& p) {
  std::error_code ec;
  fsys::create_directories(p.bin, ec);
  for (const auto& entry : fsys::directory_iterator(p.source, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "NimboSettings.cfg") continue;
    const std::string target = p.bin + "/" + name;
    struct stat a {}, b {};
    if (::stat(entry.path().c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
      continue;
    fsys::remove(target, ec);
    if (::link(entry.path().c_str(), target.c_str()) == 0) continue;
    fsys::copy_file(entry.path(), target, fsys::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot put '" + name + "' into '" + p.bin + "': " + ec.message());
    fsys::permissions(target, entry.status().permissions(), ec);
  }
  if (ec) return fail("cannot list '" + p.source + "': " + ec.message());
  return {};
}

// The CAP server stand-in as a child process, stopped (SIGTERM, then killed after 5 s) when this goes.
class ServerGuard {
 public:
  ~ServerGuard() { stop(); }
  Result<uint16_t> start(const Paths& p) {
    const std::string portFile = p.platform + "/nimbo-server.port";
    std::error_code ec;
    fsys::remove(portFile, ec);
    ASSIGN_OR_RETURN(server_, startLogged(p, "nimbo-server", {"--port-file", portFile}, p.logs + "/nimbo-server.log"));
    std::string port;
    const bool up = platform::clock::waitUntil(kServerStartMs, [&] {
      if (server_.wait(0) == platform::sync::WaitResult::Object) return true;
      port = readText(portFile, 64).valueOr("");
      return !port.empty() && port.back() == '\n';
    }, 5);
    if (server_.wait(0) == platform::sync::WaitResult::Object)
      return fail("nimbo-server ended at start-up; see " + p.logs + "/nimbo-server.log");
    if (!up) return fail("nimbo-server did not tell its port within " + std::to_string(kServerStartMs / 1000) + " s");
    const int n = std::atoi(port.c_str());
    if (n <= 0 || n > 65535) return fail("nimbo-server wrote a bad port '" + port + "'");
    return static_cast<uint16_t>(n);
  }
  void stop() {
    if (!server_.valid()) return;
    if (server_.wait(0) != platform::sync::WaitResult::Object) {
      ::kill(server_.pid(), SIGTERM);
      if (server_.wait(5000) != platform::sync::WaitResult::Object) (void)server_.terminate(1);
    }
    server_ = process::Process();
  }

 private:
  process::Process server_;
};

// The resident HotSync Manager, started from where its installer put it. Stopped when this goes, with every
// HotSync Manager the set-up or NimboDesk restarted (its journal names each start's process id): SIGTERM, then
// killed after 5 s.
class HotSyncGuard {
 public:
  ~HotSyncGuard() { stop(); }
  Result<void> start(const Paths& p) {
    ASSIGN_OR_RETURN(std::string program, readText(p.root + "/" + kHotSyncProgram, 4096));
    while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
    if (program.empty() || program[0] != '/') return fail("no HotSync Manager is installed in '" + p.root + "'");
    ASSIGN_OR_RETURN(resident_, startLogged(p, program, {}, p.logs + "/HotSync.log"));
    started_ = true;
    process::Process& started = resident_;
    // It journals its start before it opens its window: awaited here first, so that the tool's look below is
    // mostly made once.
    const std::string pid = std::to_string(started.pid());
    (void)platform::clock::waitUntil(
        kServerStartMs,
        [&] {
          if (started.wait(0) == platform::sync::WaitResult::Object) return true;
          auto hotsync = outside::hotsync::Fixture::open();
          for (const auto& entry : hotsync ? hotsync->starts().valueOr({}) : std::vector<outside::JournalEntry>{})
            if (entry.subject == pid) return true;
          return false;
        },
        20);
    // Asked of the stand-in's control code in this process (its window looked up in the demo's home).
    const bool up = platform::clock::waitUntil(
        kServerStartMs,
        [&] {
          return started.wait(0) == platform::sync::WaitResult::Object || runCtl(p, {"hotsync", "running"}).ok();
        },
        100);
    if (started.wait(0) == platform::sync::WaitResult::Object)
      return fail("HotSync Manager ended at start-up; see " + p.logs + "/HotSync.log");
    if (!up) return fail("HotSync Manager did not come up within " + std::to_string(kServerStartMs / 1000) + " s");
    return {};
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    auto hotsync = outside::hotsync::Fixture::open();
    if (!hotsync) return;
    for (const auto& entry : hotsync->starts().valueOr({})) {
      // Only a live process that still runs HotSync Manager's program (a pid of the journal may be reused).
      const int pid = std::atoi(entry.subject.c_str());
      if (pid <= 0) continue;
      const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline", 4096).valueOr("");
      if (cmdline.find("HotSync") == std::string::npos) continue;
      ::kill(pid, SIGTERM);
      const auto gone = [pid] {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat", 4096).valueOr("");
        return ::kill(pid, 0) != 0 || stat.empty() || stat.find(") Z") != std::string::npos;
      };
      if (!platform::clock::waitUntil(5000, gone, 20)) ::kill(pid, SIGKILL);
    }
    if (resident_.valid()) (void)resident_.wait(5000);
    resident_ = process::Process();
  }

 private:
  bool started_ = false;
  process::Process resident_;
};

// ---- First run: data and configuration ----------------------------------------------------------------------

Result<void> seedService(outside::nimbo::Fixture& fx, int records, const std::string& base) {
  RETURN_IF_ERROR(fx.addAccount(kUser, kPassword));
  for (const auto& section : demo::kSections) {
    for (int i = 0; i < records; ++i) {
      auto id = fx.seed(kUser, section.capClass, demo::serviceRecord(section, i, base));
      if (!id) return fail(std::string("cannot seed the service's ") + section.name + ": " + id.error().text());
    }
  }
  return {};
}

// The account NimboDesk signs in with: the registry profile of the product key (HotSync's conduits read it
// there too).
Result<void> writeAccount() {
  namespace reg = platform::reg;
  ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::CurrentUser,
                                              std::string("Software\\") + kCompany + "\\" + kProduct + "\\Connection"));
  RETURN_IF_ERROR(key.setString("Login ID", kUser));
  RETURN_IF_ERROR(key.setString("Password", account::encipherText(kPassword)));
  return {};
}

Result<void> writeSettings(const Paths& p, uint16_t port, outside::nimbo::Fixture& fx) {
  const std::string cfg = std::string("[Common]\r\nCompany Name=") + kCompany + "\r\nProduct Name=" + kProduct +
                          "\r\nWindow Class=" + kWindowClass + "\r\n[Connection]\r\nServer URL=127.0.0.1\r\nPort=" +
                          std::to_string(port) + "\r\nURI=/cap\r\nUse Secure Connection=0\r\nSave CAP Messages=0\r\n";
  RETURN_IF_ERROR(writeText(p.bin + "/NimboSettings.cfg", cfg));
  // The registry's connection values override the file's; they must name this run's port too.
  return fx.install(kCompany, kProduct, port);
}

// A stand-in seeded from its fixture (the stores' own records); the handheld's user named as the demo's.
Result<void> seedFrom(const Paths& p, std::vector<std::string> ctl, const std::string& fixture) {
  ASSIGN_OR_RETURN(std::string text, readText(std::string(NIMBO_DEMO_FIXTURES) + "/" + fixture, 1u << 20));
  for (size_t at = text.find("Ann"); at != std::string::npos; at = text.find("Ann", at + 1))
    text.replace(at, 3, kUser);
  std::string copy = fixture;
  std::replace(copy.begin(), copy.end(), '/', '-');
  copy = p.local + "/" + copy;
  RETURN_IF_ERROR(writeText(copy, text));
  ctl.push_back(copy);
  RETURN_IF_ERROR(runCtl(p, ctl));
  return {};
}

// The systems as the engine names them (what `cvengine-tool systems` lists, read from the engine's store), by id.
Result<std::map<int, std::string>> systemNames() {
  ASSIGN_OR_RETURN(auto store, cvengine::Store::open(platform::Home::current()));
  ASSIGN_OR_RETURN(auto rows, store.systems());
  std::map<int, std::string> names;
  for (const cvengine::SystemRow& s : rows) names[s.id] = s.name;
  return names;
}

struct SectionPair {
  int64_t id = 0;
  int systemA = 0, systemB = 0, type = -1;
  bool enabled = false, hotSync = false;
};

// The engine's section pairs in its order (what `cvengine-tool pairs` lists, read from the engine's store).
Result<std::vector<SectionPair>> listPairs() {
  ASSIGN_OR_RETURN(auto store, cvengine::Store::open(platform::Home::current()));
  ASSIGN_OR_RETURN(auto rows, store.sectionPairs());
  std::vector<SectionPair> pairs;
  for (const cvengine::SectionPairRow& row : rows)
    pairs.push_back({row.id, row.systemA, row.systemB, row.type, row.enabled, row.hotsync});
  return pairs;
}

// The installers' and the user's steps shared with the end-to-end harness (testing/outside_world/setup.h), run
// from the demo's program folder with each tool's output in its logs and the fixtures seeded as the demo's user.
world::Place place(const Paths& p) {
  world::Place place;
  place.bin = p.bin;
  place.outside = NIMBO_DEMO_OUTSIDE;
  place.run = [p](const std::string& program, const std::vector<std::string>& args) {
    return program == "outsidectl" ? runCtl(p, args) : runTool(p, program, args);
  };
  place.seed = [p](const std::vector<std::string>& ctl, const std::string& fixture) {
    return seedFrom(p, ctl, fixture);
  };
  return place;
}

// The service paired with a local system as the settings dialog does: every shared section enabled, the
// deletion guard at 10 records or 50%, the local side's data file; the account stored for the online side; a
// handheld pair with HandLink's options and the product's HotSync set-up (the conduits naming the link server).
world::PairRequest withService(int system, const Paths& p, const std::string& dataFile) {
  world::PairRequest r{world::kOnlineSystem, system, {}};
  r.options.scriptFolder = p.local;
  r.options.dataFileB = dataFile;
  if (system == world::kHandheldSystem) r.options.handheldUser = kUser;
  r.options.accountUser = kUser;
  r.options.accountPassword = kPassword;
  return r;
}

// Installs the stores as their installers would and registers each connector by the absolute path of its
// module, as the product's installer does: the registrations gathered and made by one comreg and the engine's
// part with the first of the two settings scripts that make every pair. interactive: the service and the address
// book only (a pair that needs no data file), their pair left to the person (Account, Settings..., Add Pair...);
// otherwise every store and its pair with the service.
Result<void> configureEngine(const Paths& p, bool interactive) {
  world::Place where = place(p);
  where.pending = std::make_shared<world::PendingRegistrations>();
  RETURN_IF_ERROR(world::installService(where));
  RETURN_IF_ERROR(world::installAddressBook(where));
  if (interactive) return world::registerPending(where);
  RETURN_IF_ERROR(world::installContactManager(where, p.contactManager()));
  RETURN_IF_ERROR(world::installOrganizer(where, p.organizer()));
  ASSIGN_OR_RETURN(std::string program, world::installHandheld(where));
  RETURN_IF_ERROR(writeText(p.root + "/" + kHotSyncProgram, program + "\n"));
  RETURN_IF_ERROR(
      world::pairs(where, {withService(world::kOrganizerSystem, p, p.organizer()),
                           withService(world::kContactManagerSystem, p, p.contactManager()),
                           withService(world::kAddressBookSystem, p, ""), withService(world::kHandheldSystem, p, "")}));
  return {};
}

// Every question the program may ask is accepted: the answers press Synchronize on the main form, answer the
// one Yes/No question (the service saw a new client instance: synchronise anyway?) with Yes, every other box
// with OK. Returns the boxes so answered that are no failure of the run: that question, and the note that the
// handheld's pairs run at its next HotSync.
Result<std::vector<demo::Expected>> writeAnswers(const Paths& p) {
  ASSIGN_OR_RETURN(auto resources, platform::res::Bundle::fromFile(p.bin + "/NimboUtil1.dll"));
  ASSIGN_OR_RETURN(std::string newClient, resources.string(kStrNewClient));
  ASSIGN_OR_RETURN(std::string handheldNext, resources.string(kStrHandheldNext));
  RETURN_IF_ERROR(platform::makeFolders(p.platform + "/ui"));
  RETURN_IF_ERROR(writeText(p.platform + "/ui/answers",
                   "# Written by nimbo-demo: press Synchronize on the main form, accept every question.\n"
                   "program=NimboDesk dialog " + std::to_string(kFormTemplate) + " click " +
                       std::to_string(kSynchronizeButton) + "\n" +
                   "program=NimboDesk message " + platform::text::quoteC(newClient) + " answer Yes repeat\n"
                   "program=NimboDesk message \"*\" answer OK repeat\n"));
  return std::vector<demo::Expected>{{newClient, "Yes"}, {handheldNext, "OK"}};
}

// ---- What moved ---------------------------------------------------------------------------------------------

// The engine's run logs (one per engine user: NimboDesk's, HotSync's) and how far each was read.
using LogMarks = std::map<std::string, uint64_t>;
LogMarks markRunLogs(const Paths& p) {
  LogMarks marks;
  std::error_code ec;
  for (const auto& user : fsys::directory_iterator(p.platform + "/cvengine/users", ec)) {
    const std::string log = user.path().string() + "/run.log";
    std::error_code size;
    const auto n = fsys::file_size(log, size);
    marks[log] = size ? 0 : n;
  }
  return marks;
}

// The lines every run log gained since the marks.
std::vector<std::string> runLogLines(const Paths& p, const LogMarks& since) {
  std::vector<std::string> lines;
  for (const auto& [log, size] : markRunLogs(p)) {
    const auto mark = since.find(log);
    for (std::string& line : demo::logLinesFrom(log, mark == since.end() ? 0 : mark->second))
      lines.push_back(std::move(line));
  }
  return lines;
}

// What each section pair wrote to side A and side B: the engine logs
// `pair N "A ↔ B" wrote X to side A, Y to side B` after each run of a pair.
using Written = std::map<int64_t, std::pair<size_t, size_t>>;
Written writesOf(const std::vector<std::string>& lines) {
  Written written;
  for (const std::string& line : lines) {
    const size_t at = line.rfind("\" wrote ");
    long long id = 0;
    size_t a = 0, b = 0;
    if (line.rfind("pair ", 0) != 0 || at == std::string::npos || std::sscanf(line.c_str(), "pair %lld", &id) != 1 ||
        std::sscanf(line.c_str() + at, "\" wrote %zu to side A, %zu to side B", &a, &b) != 2)
      continue;
    written[id].first += a;
    written[id].second += b;
  }
  return written;
}

const char* sectionName(int type) {
  switch (type) {
    case 0: return "calendar";
    case 3: return "contacts";
    case 4: return "to-do";
    case 6: return "notes";
    default: return "other";
  }
}

// One line per section pair: both sides by the engine's names and what moved each way. Returns whether anything
// moved.
bool printSummary(const std::vector<SectionPair>& pairs, const std::map<int, std::string>& names,
                  const Written& written) {
  bool moved = false;
  std::printf("\nWhat moved, per section pair:\n");
  auto name = [&](int system) {
    const auto it = names.find(system);
    return it == names.end() ? "system " + std::to_string(system) : it->second;
  };
  for (const SectionPair& s : pairs) {
    if (!s.enabled) continue;
    const std::string a = name(s.systemA), b = name(s.systemB);
    std::string what;
    const auto it = written.find(s.id);
    if (it == written.end()) {
      what = "did not run";
    } else if (it->second.first == 0 && it->second.second == 0) {
      what = "nothing moved";
    } else {
      moved = true;
      what = std::to_string(it->second.second) + " to " + b + ", " + std::to_string(it->second.first) + " to " + a;
    }
    std::printf("  %s <-> %s, %s%s: %s\n", a.c_str(), b.c_str(), sectionName(s.type), s.hotSync ? " (HotSync)" : "",
                what.c_str());
  }
  return moved;
}
// The engine's run log of this run (the lines appended since offset): every section pair must say "done".
struct RunLog {
  std::vector<std::string> lines;
  int pairsDone = 0;
  int pairsFailed = 0;
  bool ended = false;
};

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fsys::file_size(path, ec);
  return ec ? 0 : n;
}

// The engine's run log from the run's start as it grows: each look reads only what was appended since the last
// (the demo looks twice a second while NimboDesk runs, and a first run at 5,000 records writes megabytes).
class RunLogTail {
 public:
  RunLogTail(std::string file, uint64_t offset) : file_(std::move(file)), pos_(offset) {}

  // The complete lines so far.
  const RunLog& read() {
    if (fileSize(file_) < pos_) {  // a log made anew: all of it is this run's
      log_ = RunLog{};
      partial_.clear();
      pos_ = 0;
    }
    const std::string text = readText(file_, 16u << 20, pos_).valueOr("");
    pos_ += text.size();
    partial_ += text;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      add(partial_.substr(start, end - start));
    }
    partial_.erase(0, start);
    return log_;
  }
  // Every line, the last one also when no line end follows it yet.
  RunLog finish() {
    read();
    if (!partial_.empty()) add(std::move(partial_));
    partial_.clear();
    return log_;
  }

 private:
  void add(std::string line) {
    if (line.rfind("pair ", 0) == 0 && line.find("\": ") != std::string::npos) {
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, "done") == 0)
        ++log_.pairsDone;
      else
        ++log_.pairsFailed;
    }
    if (line == "run begins") log_.ended = false;
    if (line == "run ends") log_.ended = true;
    log_.lines.push_back(std::move(line));
  }

  std::string file_;
  uint64_t pos_;
  std::string partial_;  // the text after the last line end read
  RunLog log_;
};

// Whether the engine ran every section pair to its end. With a handheld pair NimboDesk runs the other pairs one
// engine run each, so one run's end is not the synchronisation's.
bool engineDone(const RunLog& log, int pairs) { return log.ended && log.pairsDone + log.pairsFailed >= pairs; }

struct DeskOutcome {
  bool finished = false;
  std::optional<int> exitCode;
  std::vector<demo::Box> boxes;
  std::vector<std::string> unanswered;
  std::string failure;
};

void drawBar(const demo::RunProgress& progress, bool tty) {
  if (tty) {
    std::printf("\r%-78s", progress.bar(kBarWidth).c_str());
    std::fflush(stdout);
  }
}

// Runs NimboDesk (its answers file presses Synchronize), follows the record until the run is over, then closes
// the program and waits for its end. The engine's run log (runLog, from the run's start) tells the run's end too:
// a record that could not be written (a full disk) does not leave the demo waiting out its time-out for a run
// the engine already ended.
// interactive: the person at the screen drives NimboDesk and closes it; no deadline, nothing pressed or closed here.
DeskOutcome runDesk(const Paths& p, int pairs, int timeoutSeconds, bool interactive, RunLogTail& runLog) {
  DeskOutcome outcome;
  demo::RecordFollower follower(p.platform + "/ui/record");
  follower.skipExisting();
  demo::RunProgress progress(pairs);
  const bool tty = ::isatty(1) != 0;
  std::string lastShown;
  auto show = [&] {
    const std::string bar = progress.bar(kBarWidth);
    if (tty) {
      drawBar(progress, tty);
    } else if (bar.substr(bar.find(']')) != lastShown) {
      // Not a terminal (CI logs): one line per change.
      lastShown = bar.substr(bar.find(']'));
      std::printf("%s\n", bar.c_str());
      std::fflush(stdout);
    }
  };
  auto desk = startLogged(p, "NimboDesk", {}, p.logs + "/NimboDesk.log");
  if (!desk) {
    outcome.failure = desk.error().text();
    return outcome;
  }
  demo::Deadlines deadlines(platform::clock::tickMs(), static_cast<uint64_t>(timeoutSeconds) * 1000);
  bool pressed = false, closing = false;
  bool engineEnded = false;
  uint64_t nextLogLook = 0;
  ui::HWND window = 0;
  while (true) {
    for (const auto& line : follower.poll()) progress.feed(line);
    show();
    if (const uint64_t now = platform::clock::tickMs(); !engineEnded && now >= nextLogLook) {
      engineEnded = engineDone(runLog.read(), pairs);
      nextLogLook = now + 500;
    }
    const bool finished = progress.finished() || engineEnded;
    if (desk->wait(0) == platform::sync::WaitResult::Object) break;
    if (gInterrupted) {
      outcome.failure = "interrupted";
      break;
    }
    if (interactive) {
      (void)desk->wait(20);
      continue;
    }
    // The run's deadline holds until the run finished; a finished run only waits for the program to close.
    if (std::string late = deadlines.check(platform::clock::tickMs(), finished, timeoutSeconds);
        !late.empty()) {
      outcome.failure = late;
      break;
    }
    if (!pressed && (progress.started() || engineEnded)) {
      // The answers file presses Synchronize on the main form; the window is kept to close the program.
      window = ui::findWindow(std::string_view(kWindowClass), std::nullopt);
      pressed = window != 0;
    }
    if (pressed && !closing && finished) {
      // Queued behind the rest of the run (its closing boxes and the end of the sessions).
      closing = ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0).ok();
    }
    if (pressed && !closing && !progress.dialogOpened() && !progress.boxes().empty()) {
      // The command was refused before any run (no login, no pair…): the box says why.
      closing = ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0).ok();
    }
    // Until the next look at the record, or at once when the program ends.
    (void)desk->wait(20);
  }
  if (desk->wait(0) != platform::sync::WaitResult::Object) {
    if (window != 0) (void)ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0);
    if (desk->wait(5000) != platform::sync::WaitResult::Object) (void)desk->terminate(1);
  }
  for (const auto& line : follower.poll()) progress.feed(line);
  show();
  if (tty) std::printf("\n");
  outcome.finished = progress.finished() || engineEnded || engineDone(runLog.read(), pairs);
  auto code = desk->exitCode();
  if (code) outcome.exitCode = static_cast<int>(*code);
  outcome.boxes = progress.shown();
  outcome.unanswered = progress.unanswered();
  return outcome;
}

Result<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> Result<std::string> {
      if (i + 1 >= argc) return Error(errc::kBadParameter, a + " needs " + what);
      return std::string(argv[++i]);
    };
    auto number = [&](int low, int high) -> Result<int> {
      ASSIGN_OR_RETURN(std::string v, value("a number"));
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return Error(errc::kBadParameter, a + ": '" + v + "' is not a number");
      const int n = std::atoi(v.c_str());
      if (n < low || n > high)
        return Error(errc::kBadParameter, a + " must lie between " + std::to_string(low) + " and " + std::to_string(high));
      return n;
    };
    if (a == "--home") {
      ASSIGN_OR_RETURN(o.home, value("a folder"));
    } else if (a == "--fresh") {
      o.fresh = true;
    } else if (a == "--records") {
      ASSIGN_OR_RETURN(o.records, number(1, 5000));
    } else if (a == "--timeout") {
      ASSIGN_OR_RETURN(o.timeoutSeconds, number(1, 86400));
    } else if (a == "--visible") {
      o.visible = true;
    } else if (a == "--interactive") {
      o.visible = o.interactive = true;
    } else {
      return Error(errc::kBadParameter, "unknown argument '" + a + "'");
    }
  }
  return o;
}

// Makes (or, with --fresh, remakes) the demo home. A folder that exists without the marker is never removed.
Result<Paths> prepareHome(const Options& o) {
  std::error_code ec;
  Paths p;
  p.root = fsys::absolute(o.home, ec).lexically_normal().string();
  while (p.root.size() > 1 && p.root.back() == '/') p.root.pop_back();
  p.source = fsys::read_symlink("/proc/self/exe", ec).parent_path().string();
  if (ec || p.source.empty()) return fail("cannot find the program folder of nimbo-demo");
  p.bin = p.root + "/bin";
  p.platform = p.root + "/platform";
  p.logs = p.root + "/logs";
  p.local = p.root + "/local";
  const bool exists = fsys::exists(p.root, ec);
  const bool marked = fsys::exists(p.root + "/" + kMarker, ec);
  if (exists && !marked && !fsys::is_empty(p.root, ec))
    return fail("'" + p.root + "' exists and is not a demo home; choose another --home");
  // A home whose first set-up never completed (seeding or engine set-up failed) is started over too: seeding it
  // again would double its records.
  if (marked && (o.fresh || !fsys::exists(p.root + "/" + kConfigured, ec))) {
    fsys::remove_all(p.root, ec);
    if (ec) return fail("cannot remove the demo home '" + p.root + "': " + ec.message());
  }
  // The demo home holds an account's records and its password: its folders are the user's alone.
  for (const std::string& d : {p.root, p.bin, p.platform, p.logs, p.local}) RETURN_IF_ERROR(platform::makeFolders(d));
  RETURN_IF_ERROR(writeText(p.root + "/" + kMarker, "A home of nimbo-demo; 'nimbo-demo --fresh' removes it.\n"));
  return p;
}

// One NimboDesk session pressing Synchronize; the problems of the run, empty when it succeeded.
std::vector<std::string> deskPass(const Paths& p, const Options& o, int enabled,
                                  const std::vector<demo::Expected>& expected) {
  const std::string runLogFile = p.platform + "/cvengine/users/default/run.log";
  RunLogTail runLog(runLogFile, fileSize(runLogFile));
  if (o.interactive)
    std::printf("Running NimboDesk on display %s: it is yours; close it to see what moved\n",
                std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)");
  else
    std::printf("Running NimboDesk %s (%d section pairs); answers in %s/ui/answers\n",
                o.visible ? "visible" : "headless", enabled, p.platform.c_str());
  const DeskOutcome desk = runDesk(p, enabled, o.timeoutSeconds, o.interactive, runLog);
  const RunLog log = runLog.finish();
  demo::RunFacts facts;
  facts.failure = desk.failure;
  facts.finished = desk.finished;
  facts.exitCode = desk.exitCode;
  facts.boxes = desk.boxes;
  facts.unanswered = desk.unanswered;
  facts.logEnded = log.ended;
  facts.pairsEnabled = enabled;
  if (o.interactive) {
    // The person chose the pairs and answered every box: the run is judged by what the engine did.
    facts.pairsEnabled = log.pairsDone + log.pairsFailed;
    facts.boxes.clear();
  }
  facts.pairsDone = log.pairsDone;
  facts.pairsFailed = log.pairsFailed;
  if (!log.lines.empty()) {
    std::printf("Engine run log (%s):\n", runLogFile.c_str());
    for (const auto& l : log.lines) std::printf("  %s\n", l.c_str());
  }
  return demo::problems(facts, expected);
}

// `outsidectl hotsync sync --user demo`: a HotSync of the demo user's handheld requested of the resident HotSync
// Manager; the problems of the run, empty when it succeeded.
std::vector<std::string> hotSyncPass(const Paths& p, int timeoutSeconds) {
  std::printf("HotSync of %s's handheld through the resident HotSync Manager\n", kUser);
  auto r = runTool(p, "outsidectl", {"hotsync", "sync", "--user", kUser, "--timeout-ms",
                                     std::to_string(std::min(timeoutSeconds, 110) * 1000)});
  if (!r) return {"the HotSync failed: " + r.error().text()};
  return {};
}

int run(const Options& o) {
  const char* display = std::getenv("DISPLAY");
  if (o.visible && (!display || !*display)) {
    std::fprintf(stderr, "nimbo-demo: --visible and --interactive need a display, and DISPLAY is not set\n");
    return 2;
  }
  auto prepared = prepareHome(o);
  if (!prepared) {
    std::fprintf(stderr, "nimbo-demo: %s\n", prepared.error().text().c_str());
    return 1;
  }
  const Paths p = *prepared;
  // Every platform call of this process and of its children works in the demo's platform home.
  ::setenv("NIMBO_HOME", p.platform.c_str(), 1);
  auto failed = [](const std::string& what, const Error& e) {
    std::fprintf(stderr, "nimbo-demo: %s: %s\n", what.c_str(), e.text().c_str());
    return 1;
  };
  const bool firstRun = !fsys::exists(p.root + "/" + kConfigured);
  const bool synchronisedBefore = fsys::exists(p.root + "/" + kSynchronised);
  std::printf("Demo home: %s (%s)\n", p.root.c_str(), firstRun ? "new" : "kept from an earlier run");
  if (auto r = linkPrograms(p); !r) return failed("program folder", r.error());

  ServerGuard server;
  auto port = server.start(p);
  if (!port) return failed("CAP server stand-in", port.error());
  std::printf("CAP server stand-in: 127.0.0.1:%u\n", *port);
  outside::nimbo::Fixture fx;
  if (auto s = fx.status(); !s) return failed("CAP server store", s.error());
  if (auto r = writeSettings(p, *port, fx); !r) return failed("settings", r.error());

  if (firstRun) {
    const std::string base = demo::today();
    std::printf("Seeding: %d records per section on the service (account \"%s\"); an Organizer file, a "
                "contact-manager database, the address book and %s's handheld with their own records\n",
                o.records, kUser, kUser);
    if (auto r = seedService(fx, o.records, base); !r) return failed("seeding the service", r.error());
    // An interactive first run leaves the account and the pair to the person, as a new user enters them.
    if (o.interactive)
      std::printf("The account is yours to enter under Account: user name \"%s\", password \"%s\"; the pair of the "
                  "address book with the service yours to add under Settings...\n", kUser, kPassword);
    else if (auto r = writeAccount(); !r)
      return failed("account", r.error());
    if (!o.interactive)
      std::printf("Pairing the service with the Organizer (every section), the contact manager (contacts, calendar, "
                  "to-do), the address book (contacts) and the handheld (HotSync)\n");
    if (auto r = configureEngine(p, o.interactive); !r) return failed("engine set-up", r.error());
    if (auto r = writeText(p.root + "/" + kConfigured, "yes\n"); !r) return failed("demo home", r.error());
  }
  Result<std::vector<demo::Expected>> expected = std::vector<demo::Expected>{};
  if (o.interactive) {
    // The person answers: an answers file of an earlier run must not act in their place.
    std::error_code ec;
    fsys::remove(p.platform + "/ui/answers", ec);
  } else {
    expected = writeAnswers(p);
  }
  if (!expected) return failed("answers file", expected.error());
  if (o.visible) ::setenv("NIMBO_UI", "visible", 1);  // NimboDesk inherits it
  auto pairs = listPairs();
  if (!pairs) return failed("engine pairs", pairs.error());
  int enabled = 0;
  bool handheld = false;
  for (const auto& s : *pairs) {
    enabled += s.enabled && !s.hotSync;
    handheld = handheld || (s.enabled && s.hotSync);
  }

  // A new world takes the passes every record needs to reach every store: a record of the handheld reaches the
  // service at the HotSync, the local stores at the Synchronize; a record of one local store reaches the service
  // in its pair's turn and the stores paired before it at the next Synchronize; the handheld gets them all at
  // the HotSync after. Later runs are one HotSync and one Synchronize.
  enum class Pass { kHotSync, kDesk };
  std::vector<Pass> passes;
  if (o.interactive)
    passes = {Pass::kDesk};
  else if (!synchronisedBefore)
    passes = {Pass::kHotSync, Pass::kDesk, Pass::kDesk, Pass::kHotSync};
  else
    passes = {Pass::kHotSync, Pass::kDesk};
  if (!handheld) passes.erase(std::remove(passes.begin(), passes.end(), Pass::kHotSync), passes.end());
  if (passes.size() > 2)
    std::printf("A new world: %zu passes (HotSync, Synchronize, Synchronize, HotSync), so that a record made in one "
                "store reaches every other through the service\n", passes.size());

  HotSyncGuard hotsync;
  if (handheld) {
    if (auto r = hotsync.start(p); !r) return failed("HotSync Manager", r.error());
  }
  const LogMarks marks = markRunLogs(p);
  std::vector<std::string> problems;
  for (const Pass pass : passes) {
    if (gInterrupted) {
      problems.push_back("interrupted");
      break;
    }
    auto found = pass == Pass::kHotSync ? hotSyncPass(p, o.timeoutSeconds)
                                        : deskPass(p, o, enabled, *expected);
    problems.insert(problems.end(), found.begin(), found.end());
    if (!problems.empty()) break;
  }
  hotsync.stop();
  server.stop();

  // Every engine's lines of this run: NimboDesk's and HotSync's.
  const std::vector<std::string> lines = runLogLines(p, marks);
  auto names = systemNames();
  if (!names) return failed("engine systems", names.error());
  auto after = listPairs();
  if (!after) return failed("engine pairs", after.error());
  const bool moved = printSummary(*after, *names, writesOf(lines));
  std::printf("Now: the service holds");
  for (size_t i = 0; i < std::size(demo::kSections); ++i) {
    auto look = demo::lookAtService(fx, kUser, demo::kSections[i].capClass);
    std::printf("%s %zu %s", i ? "," : "", look ? look->live : size_t{0}, demo::kSections[i].name);
  }
  std::printf(".\n");
  if (!problems.empty()) {
    std::printf("\nThe synchronisation FAILED:\n");
    for (const auto& pr : problems) std::printf("  - %s\n", pr.c_str());
    std::printf("Logs: %s (NimboDesk.log, nimbo-server.log, HotSync.log, tools.log); UI record: %s/ui/record\n",
                p.logs.c_str(), p.platform.c_str());
    return 1;
  }
  if (auto r = writeText(p.root + "/" + kSynchronised, "yes\n"); !r) return failed("demo home", r.error());
  if (!synchronisedBefore) {
    std::printf("\nFirst run: every store now holds every record. Run it again for an incremental one.\n");
  } else if (demo::readWhole(lines)) {
    std::printf("\nFull resynchronisation: the run log says which pairs were read whole and why. Run it again for "
                "an incremental one.\n");
  } else if (!moved) {
    std::printf("\nIncremental run: nothing moved either way; every pair was already in step.\n");
  } else {
    std::printf("\nIncremental run: only the changes since the last run moved.\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "nimbo-demo: %s\n%s", options.error().text().c_str(), kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  return run(*options);
}
