// nimbo-demo: the main job, end to end. Builds (or reuses) a demo home, starts the CAP server stand-in with a
// demo account, configures the engine with the online pair and a local pair, runs NimboDesk headless, presses
// Synchronize, draws the run as a progress bar and prints what moved each way. See README.md beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "outside/memlink/memlink_store.h"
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

namespace {

namespace fsys = std::filesystem;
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
constexpr const char* kOnlineClsid = "{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}";
constexpr const char* kMemLinkA = "{6E1C2A60-8B3D-4F0A-9C51-2D7E30A41301}";
constexpr const char* kMemLinkB = "{6E1C2A60-8B3D-4F0A-9C51-2D7E30A41302}";
constexpr int kLocalRecords = 20;       // the organizer's own records per section on a first run
constexpr int kLocalPairRecords = 25;   // each side of the local pair
// The main form and its Synchronize button.
constexpr int kFormTemplate = 201;
constexpr int kSynchronizeButton = 1000;
constexpr int kAccountButton = 1001;
constexpr uint32_t kCmdExit = 57665;
constexpr uint32_t kCmdSynchronize = 32771;
constexpr uint32_t kStrNewClient = 61006;  // NimboUtil1: the service saw a new client instance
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
  std::string local;     // root/local: the local pair's stores
  std::string organizer(int sectionType) const {
    return platform + "/memlink/951-" + std::to_string(sectionType) + ".mls";
  }
  std::string contactManager() const { return local + "/contact-manager.mls"; }
  std::string addressBook() const { return local + "/address-book.mls"; }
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

Result<std::string> readText(const std::string& path, size_t limit = 16u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read '" + path + "'");
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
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
  auto started = process::start(p.bin + "/" + program, commandLine, process::kShowDefault, false);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(log);
  return started;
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
  {
    const std::string log = p.logs + "/tools.log";
    // Private (0600) whatever the umask, like every file the demo leaves.
    if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    std::ofstream all(log, std::ios::app);
    all << "$ " << what << "\n" << text;
  }
  if (!code || *code != 0)
    return fail(what + ": exit status " + (code ? std::to_string(*code) : std::string("unknown")) + "\n" + text);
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

Result<void> seedStore(const std::string& path, const demo::SectionInfo& section, int count, const std::string& base,
                       const std::string& prefix) {
  RETURN_IF_ERROR(platform::makeFolders(fsys::path(path).parent_path().string()));
  ASSIGN_OR_RETURN(auto store, memlink::Store::open(path));
  for (int i = 0; i < count; ++i) {
    auto uid = store.add(demo::localRecord(section, i, base, prefix));
    if (!uid) return fail("cannot seed '" + path + "': " + uid.error().text());
  }
  return {};
}

Result<void> seedLocal(const Paths& p, const std::string& base) {
  for (const auto& section : demo::kSections)
    RETURN_IF_ERROR(seedStore(p.organizer(section.memlinkType), section, kLocalRecords, base, "Organizer"));
  const demo::SectionInfo& contacts = demo::kSections[1];
  RETURN_IF_ERROR(seedStore(p.contactManager(), contacts, kLocalPairRecords, base, "Contact manager"));
  RETURN_IF_ERROR(seedStore(p.addressBook(), contacts, kLocalPairRecords, base + "x", "Address book"));
  return {};
}

// The account NimboDesk signs in with: the registry profile of the product key.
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

// "registered system 235 \"Nimbo!\" …" or "unchanged system 235 …" → 235 and its name.
struct RegisteredSystem {
  int id = 0;
  std::string name;
};
Result<RegisteredSystem> registerWithEngine(const Paths& p, const std::string& clsid) {
  ASSIGN_OR_RETURN(std::string out, runTool(p, "cvengine-tool", {"register", clsid}));
  std::istringstream in(out);
  std::string word, system;
  RegisteredSystem r;
  in >> word >> system >> r.id;
  const size_t open = out.find('"'), close = open == std::string::npos ? open : out.find('"', open + 1);
  if (system != "system" || r.id <= 0 || close == std::string::npos)
    return fail("cvengine-tool register " + clsid + ": unexpected answer '" + out + "'");
  r.name = out.substr(open + 1, close - open - 1);
  return r;
}

struct SectionPair {
  int64_t id = 0;
  int systemA = 0, systemB = 0, type = -1;
  bool enabled = false;
};

Result<std::vector<SectionPair>> listPairs(const Paths& p) {
  ASSIGN_OR_RETURN(std::string out, runTool(p, "cvengine-tool", {"pairs"}));
  std::vector<SectionPair> pairs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    SectionPair s;
    long long id = 0;
    if (std::sscanf(line.c_str(), "%lld\tsystems %d-%d\tsection type %d", &id, &s.systemA, &s.systemB, &s.type) != 4)
      continue;
    s.id = id;
    s.enabled = line.find("\tenabled\t") != std::string::npos;
    pairs.push_back(s);
  }
  return pairs;
}

// The online pair (the service with the organizer, every section) and the local pair (the contact manager with
// the address book, contacts only: MemLink keeps a pair side's sections in one data file, so the local pair
// has its own files and synchronises one section). The connectors are registered here; the pairs are set up as
// a user would: the returned answers open Account, then Settings, in NimboDesk and add and enable them in the
// engine's settings dialog.
constexpr int kSettingsSections = 5;  // the section pairs those answers enable
Result<std::string> configureEngine(const Paths& p) {
  RETURN_IF_ERROR(runTool(p, "comreg", {"NimboXlator.dll"}));
  RETURN_IF_ERROR(runTool(p, "comreg", {"MemLink.dll"}));
  ASSIGN_OR_RETURN(RegisteredSystem online, registerWithEngine(p, kOnlineClsid));
  ASSIGN_OR_RETURN(RegisteredSystem organizer, registerWithEngine(p, kMemLinkA));
  ASSIGN_OR_RETURN(RegisteredSystem addressBook, registerWithEngine(p, kMemLinkB));
  using platform::text::quoteC;
  std::string everySection;
  // The settings dialog names each section pair by its section type.
  auto sectionName = [](int type) {
    return type == 0 ? "Calendar" : type == 3 ? "Address Book" : type == 4 ? "To Do List" : "Notepad";
  };
  for (const auto& section : demo::kSections) everySection += std::string(" select 1201 ") + quoteC(sectionName(section.memlinkType)) + " click 1202";
  return "program=NimboDesk dialog " + std::to_string(kFormTemplate) + " click " + std::to_string(kAccountButton) +
         "\n"
         "program=NimboDesk dialog 203 click 1011 press Cancel\n"
         "program=NimboDesk dialog 300 module=cvengineres.dll click 1001 click 1003 click 1001 click 1003 press OK\n"
         "program=NimboDesk dialog 301 select 1101 " + quoteC(online.name) + " select 1102 " + quoteC(organizer.name) +
         " press OK\n"
         "program=NimboDesk dialog 302" + everySection + " press OK\n"
         "program=NimboDesk dialog 301 select 1101 " + quoteC(organizer.name) + " select 1102 " +
         quoteC(addressBook.name) + " press OK\n"
         "program=NimboDesk dialog 302 select 1201 \"Address Book\" click 1202 type 1207 " + quoteC(p.contactManager()) +
         " type 1209 " + quoteC(p.addressBook()) + " press OK\n";
}

// Every question the program may ask is accepted (settings: the first run's answers that open Account and set
// the pairs up; runDesk then gives the Synchronize command): the one Yes/No question (the service saw a new client
// instance: synchronise anyway?) with Yes, every other box with OK.
// Returns the questions so answered, which are no failure of the run.
Result<std::vector<demo::Expected>> writeAnswers(const Paths& p, const std::string& settings) {
  ASSIGN_OR_RETURN(auto resources, platform::res::Bundle::fromFile(p.bin + "/NimboUtil1.dll"));
  ASSIGN_OR_RETURN(std::string newClient, resources.string(kStrNewClient));
  RETURN_IF_ERROR(platform::makeFolders(p.platform + "/ui"));
  RETURN_IF_ERROR(writeText(p.platform + "/ui/answers",
                   "# Written by nimbo-demo: press Synchronize on the main form, accept every question.\n" +
                       (!settings.empty() ? settings
                                          : "program=NimboDesk dialog " + std::to_string(kFormTemplate) + " click " +
                                                std::to_string(kSynchronizeButton) + "\n") +
                   "program=NimboDesk message " + platform::text::quoteC(newClient) + " answer Yes repeat\n"
                   "program=NimboDesk message \"*\" answer OK repeat\n"));
  return std::vector<demo::Expected>{{newClient, "Yes"}};
}

// ---- The run ------------------------------------------------------------------------------------------------

// Looks at every store: before the run (marks and counts), and after it (what moved since the marks before).
struct Looks {
  std::vector<demo::Look> service, organizer;  // per section, kSections order
  demo::Look contactManager, addressBook;
};

Result<Looks> look(const Paths& p, outside::nimbo::Fixture& fx, const Looks* before = nullptr) {
  using Mark = std::optional<int64_t>;
  Looks s;
  for (size_t i = 0; i < std::size(demo::kSections); ++i) {
    const demo::SectionInfo& section = demo::kSections[i];
    ASSIGN_OR_RETURN(auto service, demo::lookAtService(fx, kUser, section.capClass,
                                                       before ? Mark(before->service[i].mark) : std::nullopt));
    ASSIGN_OR_RETURN(auto organizer, demo::lookAtLocal(p.organizer(section.memlinkType),
                                                       before ? Mark(before->organizer[i].mark) : std::nullopt));
    s.service.push_back(service);
    s.organizer.push_back(organizer);
  }
  ASSIGN_OR_RETURN(s.contactManager,
                   demo::lookAtLocal(p.contactManager(), before ? Mark(before->contactManager.mark) : std::nullopt));
  ASSIGN_OR_RETURN(s.addressBook,
                   demo::lookAtLocal(p.addressBook(), before ? Mark(before->addressBook.mark) : std::nullopt));
  return s;
}

std::string movesText(const demo::Moves& m) {
  if (m.none()) return "nothing";
  return std::to_string(m.added) + " added, " + std::to_string(m.changed) + " changed, " + std::to_string(m.deleted) +
         " deleted";
}

void printRow(const std::string& section, const std::string& a, const std::string& b) {
  std::printf("  %-10s %-36s %s\n", section.c_str(), a.c_str(), b.c_str());
}

// Prints what moved; returns whether anything did.
bool printSummary(const Looks& after) {
  bool moved = false;
  std::printf("\nWhat moved, online pair (Nimbo service <-> organizer):\n");
  printRow("section", "to the service", "to the organizer");
  for (size_t i = 0; i < std::size(demo::kSections); ++i) {
    const demo::Moves& up = after.service[i].moves;
    const demo::Moves& down = after.organizer[i].moves;
    moved = moved || !up.none() || !down.none();
    printRow(demo::kSections[i].name, movesText(up), movesText(down));
  }
  std::printf("What moved, local pair (contact manager <-> address book):\n");
  printRow("section", "to the contact manager", "to the address book");
  const demo::Moves& a = after.contactManager.moves;
  const demo::Moves& b = after.addressBook.moves;
  moved = moved || !a.none() || !b.none();
  printRow("contacts", movesText(a), movesText(b));
  std::printf("Now: the service holds");
  for (size_t i = 0; i < std::size(demo::kSections); ++i)
    std::printf("%s %zu %s", i ? "," : "", after.service[i].live, demo::kSections[i].name);
  std::printf("; the address book %zu contacts.\n", after.addressBook.live);
  return moved;
}

// The engine's run log of this run (the lines appended since offset): every section pair must say "done".
struct RunLog {
  std::vector<std::string> lines;
  int pairsDone = 0;
  int pairsFailed = 0;
  bool ended = false;
};

RunLog readRunLog(const std::string& file, uint64_t offset) {
  RunLog log;
  std::string text = readText(file).valueOr("");
  if (offset > text.size()) offset = 0;
  std::istringstream in(text.substr(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("pair ", 0) == 0 && line.find("\": ") != std::string::npos) {
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, "done") == 0) ++log.pairsDone;
      else ++log.pairsFailed;
    }
    if (line == "run ends") log.ended = true;
    log.lines.push_back(std::move(line));
  }
  return log;
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fsys::file_size(path, ec);
  return ec ? 0 : n;
}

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
// the program and waits for its end. The engine's run log (runLogFile, past runLogOffset) tells the run's end too:
// a record that could not be written (a full disk) does not leave the demo waiting out its time-out for a run
// the engine already ended.
// settingsFirst: the answers open Account → Settings first; Synchronize is given once the account dialog closed
// (a form's second click would reach the program while that dialog still runs).
// interactive: the person at the screen drives NimboDesk and closes it; no deadline, nothing pressed or closed here.
DeskOutcome runDesk(const Paths& p, int pairs, int timeoutSeconds, bool settingsFirst, bool interactive,
                    const std::string& runLogFile, uint64_t runLogOffset) {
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
  bool synchronizeGiven = false;
  while (true) {
    for (const auto& line : follower.poll()) {
      progress.feed(line);
      if (settingsFirst && !synchronizeGiven && line.event == "dialog-close" && line.field("template") == "203") {
        const ui::HWND main = ui::findWindow(std::string_view(kWindowClass), std::nullopt);
        synchronizeGiven = main != 0 && ui::postMessage(main, ui::WM_COMMAND, kCmdSynchronize, 0).ok();
      }
    }
    show();
    if (const uint64_t now = platform::clock::tickMs(); !engineEnded && now >= nextLogLook) {
      engineEnded = readRunLog(runLogFile, runLogOffset).ended;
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
  outcome.finished = progress.finished() || engineEnded || readRunLog(runLogFile, runLogOffset).ended;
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

  std::string settingsAnswers;
  if (firstRun) {
    const std::string base = demo::today();
    std::printf("Seeding: %d records per section on the service (account \"%s\"), %d per section in the organizer, "
                "%d contacts on each side of the local pair\n",
                o.records, kUser, kLocalRecords, kLocalPairRecords);
    if (auto r = seedService(fx, o.records, base); !r) return failed("seeding the service", r.error());
    if (auto r = seedLocal(p, base); !r) return failed("seeding the local stores", r.error());
    // An interactive first run leaves the account to the person, as a new user enters it.
    if (o.interactive)
      std::printf("The account is yours to enter under Account: user name \"%s\", password \"%s\"\n", kUser, kPassword);
    else if (auto r = writeAccount(); !r)
      return failed("account", r.error());
    std::printf("Configuring the engine: online pair (Nimbo service <-> organizer), local pair (contact manager "
                "<-> address book)\n");
    auto answers = configureEngine(p);
    if (!answers) return failed("engine set-up", answers.error());
    settingsAnswers = *answers;
    if (auto r = writeText(p.root + "/" + kConfigured, "yes\n"); !r) return failed("demo home", r.error());
  }
  Result<std::vector<demo::Expected>> expected = std::vector<demo::Expected>{};
  if (o.interactive) {
    // The person answers: an answers file of an earlier run must not act in their place.
    std::error_code ec;
    fsys::remove(p.platform + "/ui/answers", ec);
    settingsAnswers.clear();
  } else {
    expected = writeAnswers(p, settingsAnswers);
  }
  if (!expected) return failed("answers file", expected.error());
  if (o.visible) ::setenv("NIMBO_UI", "visible", 1);  // NimboDesk inherits it
  auto pairs = listPairs(p);
  if (!pairs) return failed("engine pairs", pairs.error());
  // A first run enables its pairs in NimboDesk's settings before it synchronises.
  int enabled = firstRun ? kSettingsSections : 0;
  for (const auto& s : *pairs) enabled += firstRun ? 0 : s.enabled;

  auto before = look(p, fx);
  if (!before) return failed("reading the stores", before.error());
  const std::string runLogFile = p.platform + "/cvengine/users/default/run.log";
  const uint64_t runLogOffset = fileSize(runLogFile);

  if (o.interactive)
    std::printf("Running NimboDesk on display %s: it is yours; close it to see what moved\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)");
  else
    std::printf("Running NimboDesk %s (%d section pairs); answers in %s/ui/answers\n", o.visible ? "visible" : "headless",
                enabled, p.platform.c_str());
  const DeskOutcome desk =
      runDesk(p, enabled, o.timeoutSeconds, !settingsAnswers.empty(), o.interactive, runLogFile, runLogOffset);
  server.stop();

  const RunLog log = readRunLog(runLogFile, runLogOffset);
  auto after = look(p, fx, &*before);
  if (!after) return failed("reading the stores", after.error());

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
  const std::vector<std::string> problems = demo::problems(facts, *expected);

  const bool moved = printSummary(*after);
  if (!log.lines.empty()) {
    std::printf("Engine run log (%s):\n", runLogFile.c_str());
    for (const auto& l : log.lines) std::printf("  %s\n", l.c_str());
  }
  if (!problems.empty()) {
    std::printf("\nThe synchronisation FAILED:\n");
    for (const auto& pr : problems) std::printf("  - %s\n", pr.c_str());
    std::printf("Logs: %s (NimboDesk.log, nimbo-server.log, tools.log); UI record: %s/ui/record\n", p.logs.c_str(),
                p.platform.c_str());
    return 1;
  }
  if (auto r = writeText(p.root + "/" + kSynchronised, "yes\n"); !r) return failed("demo home", r.error());
  if (!synchronisedBefore) {
    std::printf("\nFirst run: a full synchronisation of every pair. Run it again for an incremental one.\n");
  } else if (demo::readWhole(log.lines)) {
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
