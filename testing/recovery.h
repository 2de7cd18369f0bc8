// File: testing/recovery.h
// Pieces of the crash matrices of the synchronisation roads (each run a child process, cvengine-sync-run or a
// road's own driver, that the test may kill at any point, then a rerun compared with the uninterrupted run).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account/password_cipher.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace testing::recovery {

// The environment a crash matrix's children run in: the template home as NIMBO_HOME, no fault switch, and
// the sanitizer's interception of dynamic TLS look-ups off. The runs load and unload many modules with
// thread-local data; the leak checker of the sanitizer runtime (GCC 13 and older) can take a dynamic TLS
// block for one with an old glibc header, by the chance of its address, and then crash at the run's exit
// ("Tracer caught signal 11"), which no change of the run avoids. Destroyed, it enters the template home
// again and gives the test its own ASAN_OPTIONS back.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(std::string templateHome) : home_(std::move(templateHome)) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan) asanOptions_ = asan;
    ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "intercept_tls_get_addr=0").c_str(), 1);
    enter();
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  ~ChildEnvironment() {
    enter();
    if (asanOptions_) {
      ::setenv("ASAN_OPTIONS", asanOptions_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  // The template home again, with no fault switch set (after a case ran in a copy of it).
  void enter() const {
    ::setenv("NIMBO_HOME", home_.c_str(), 1);
    ::unsetenv("NIMBO_FAULT");
  }

 private:
  std::string home_;
  std::optional<std::string> asanOptions_;
};

// What the tests of a crash matrix's suite start from (its prepared homes, the registrations, the uninterrupted
// runs), prepared once, by the suite's first test, in the root all its tests share (home::shareRootInSuite): the
// registrations there name the programs of that root's bin/. Each test then starts from the same homes as if it
// had prepared them itself, in a fraction of the time (a preparation is a dozen sanitized child processes).
// The fixture keeps one as a static member, its results in static members too, and resets it in
// TearDownTestSuite.
class SuitePreparation {
 public:
  // Runs prepare (in the running test's home) unless an earlier test of the suite ran it. False, after
  // reporting, when prepare failed, in this test or an earlier one.
  bool ready(const std::function<void()>& prepare) {
    ::testing::home::shareRootInSuite();
    if (state_ == State::kNone) {
      state_ = State::kFailed;
      prepare();
      if (!::testing::Test::HasFailure()) state_ = State::kDone;
      return state_ == State::kDone;
    }
    EXPECT_EQ(state_, State::kDone) << "the suite's first test could not prepare what its tests start from";
    return state_ == State::kDone;
  }

 private:
  enum class State { kNone, kDone, kFailed };
  State state_ = State::kNone;
};

// Exchange time-outs generous enough that a machine under load never fails a sound exchange; a refused or
// dropped exchange fails at once, and no case of a matrix stalls a reply.
inline void setGenerousTimeouts() {
  auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, platform::kSettingsKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setDword("ConnectTimeoutMs", 30000).ok());
  ASSERT_TRUE(key->setDword("ReceiveTimeoutMs", 30000).ok());
}

// The online side of a template home: the user's account on the CAP server stand-in, the time-outs above,
// then each set-up command (comreg, cvengine-tool register …), a failing one named.
inline void prepareOnlineHome(const std::string& user, const std::vector<std::string>& commands) {
  {
    outside::nimbo::Fixture fx;
    ASSERT_TRUE(fx.status().ok());
    ASSERT_TRUE(fx.addAccount(user, "pw").ok());
  }
  ASSERT_NO_FATAL_FAILURE(setGenerousTimeouts());
  for (const std::string& cmd : commands) {
    const ToolRun c = runTool(cmd);
    ASSERT_EQ(c.status, 0) << cmd << ": " << c.out;
  }
}

// A contact as a road's sides hold it: last name, first name, company, e-mail (a side may add columns of its
// own after these). Lists are sorted and keep duplicates, so a record written twice shows.
using Contact = std::vector<std::string>;
using Contacts = std::vector<Contact>;

// In the current home: pairs the online connector's contacts (system 235) with those of system `systemB` (a
// delete guard of at least 10 records or 50%) and gives the online side the account `user` with password "pw".
// The contacts pair's id; 0, after reporting, when any step fails.
inline int64_t pairOnlineContacts(const std::string& scriptFolder, int systemB, const std::string& user) {
  const std::string script = scriptFolder + "/pair.txt";
  EXPECT_TRUE(platform::fs::writeFile(script, "pair add 235 " + std::to_string(systemB) + "\nguard 1 10 50\n").ok());
  ToolRun paired = runTool("cvengine-sync-run --settings " + script);
  EXPECT_EQ(paired.status, 0) << paired.out;
  auto store = cvengine::Store::open(platform::Home::current());
  EXPECT_TRUE(store.ok()) << store.error().text();
  if (!store.ok()) return 0;
  auto q = store->db().prepare("SELECT id FROM section_pairs WHERE type = 3");
  EXPECT_TRUE(q.ok());
  if (!q.ok() || !q->step().valueOr(false)) {
    ADD_FAILURE() << "no contacts pair";
    return 0;
  }
  const int64_t pair = q->int64(0);
  for (const char* key : {"UserName", "Password"}) {
    const std::string plain = std::string(key) == "UserName" ? user : "pw";
    if (!store->storage()
             .set(cvengine::storageScope(1, 'A', "default"), "UserInfo", key,
                  cvengine::StoredValue::ofText(account::encipherText(plain)))
             .ok()) {
      ADD_FAILURE() << "cannot store the account's " << key;
      return 0;
    }
  }
  return pair;
}

// The five contacts each road's matrix starts with on the service (Ng, Initech, is the one both sides hold).
inline void seedServiceContacts(std::string_view user) {
  outside::nimbo::Fixture fx;
  for (const auto& [last, first, org] : std::vector<std::array<const char*, 3>>{
           {"Roe", "Sam", "Acme"}, {"Ng", "Lu", "Initech"}, {"Cho", "Bo", ""}, {"Kim", "Jo", ""},
           {"Ode", "Al", "Hooli"}}) {
    std::vector<outside::nimbo::Pair> pairs = {{"Family-Name", last}, {"Given-Name", first}};
    if (*org) pairs.push_back({"Org-Name", org});
    EXPECT_TRUE(fx.seed(user, outside::nimbo::kContacts, pairs).ok());
  }
}

// The service's half of the incremental case each road's matrix runs after a first sync, made as another client
// would: Roe's company (a conflict with a change on the other side), Ng's and Dee's e-mail changed, Cho (also
// deleted on the other side) and Kim deleted, Ito added.
inline void changeServiceContacts(std::string_view user) {
  using outside::nimbo::kContacts;
  outside::nimbo::Fixture fx;
  auto idOf = [&](const std::string& last) {
    for (const auto& item : fx.items(user, kContacts).valueOr({})) {
      for (const auto& p : item.pairs) {
        if (p.name == "Family-Name" && p.value == last) return item.serverId;
      }
    }
    return std::string();
  };
  EXPECT_TRUE(fx.editAsOtherClient(user, kContacts, idOf("Roe"), {{"Org-Name", "Globex"}}).ok());
  EXPECT_TRUE(fx.editAsOtherClient(user, kContacts, idOf("Ng"), {{"E-Mail-Work", "ng@example.com"}}).ok());
  EXPECT_TRUE(fx.editAsOtherClient(user, kContacts, idOf("Dee"), {{"E-Mail-Work", "dee@example.com"}}).ok());
  EXPECT_TRUE(fx.deleteAsOtherClient(user, kContacts, idOf("Cho")).ok());
  EXPECT_TRUE(fx.deleteAsOtherClient(user, kContacts, idOf("Kim")).ok());
  EXPECT_TRUE(fx.seed(user, kContacts, {{"Family-Name", "Ito"}, {"Given-Name", "Mi"}}).ok());
}

// Points NimboSettings.cfg in binFolder at the CAP server stand-in on 127.0.0.1:port, without saving CAP
// messages, with the window class NimboDesk needs to start; extra: more lines of its [Connection] section.
inline void writeServerSettings(const std::string& binFolder, uint16_t port, const std::string& extra = "") {
  const std::string cfg =
      "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\nWindow Class=NimboDeskWnd\n"
      "[Connection]\n"
      "Server URL=127.0.0.1\nPort=" +
      std::to_string(port) + "\nURI=/cap\nUse Secure Connection=0\nSave CAP Messages=0\n" + extra;
  EXPECT_TRUE(platform::fs::writeFile(binFolder + "/NimboSettings.cfg", cfg).ok());
}

// Starts the CAP server stand-in `server` and points NimboSettings.cfg in binFolder at it (as writeServerSettings).
inline void startServer(outside::nimbo::Server& server, const std::string& binFolder, const std::string& extra = "") {
  auto port = server.start();
  ASSERT_TRUE(port.ok()) << port.error().text();
  writeServerSettings(binFolder, *port, extra);
}

// The CAP server stand-in's contacts of `user` in the home `home`.
inline Contacts serviceContacts(const std::string& home, std::string_view user) {
  outside::nimbo::Fixture fx{platform::Home(home)};
  Contacts out;
  auto items = fx.items(user, outside::nimbo::kContacts);
  EXPECT_TRUE(items.ok()) << items.error().text();
  if (!items.ok()) return out;
  for (const auto& item : *items) {
    Contact c(4);
    for (const auto& p : item.pairs) {
      if (p.name == "Family-Name") c[0] = p.value;
      if (p.name == "Given-Name") c[1] = p.value;
      if (p.name == "Org-Name") c[2] = p.value;
      if (p.name == "E-Mail-Work") c[3] = p.value;
    }
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records of a sorted list that share a last name (every contact of the matrices has its own).
inline std::string duplicates(const Contacts& contacts) {
  std::string out;
  for (size_t i = 1; i < contacts.size(); ++i) {
    if (contacts[i][0] == contacts[i - 1][0]) out += "'" + contacts[i][0] + "' ";
  }
  return out;
}

// One line per contact, its values joined by '|'.
inline std::string describe(const Contacts& contacts) {
  std::string out;
  for (const Contact& c : contacts) {
    for (const std::string& v : c) out += v + "|";
    out += "\n";
  }
  return out;
}

// The writes a run's output reports ("… writes A/B"), {-1, -1} when it reports none.
inline std::pair<int, int> writesOf(const std::string& out) {
  int a = -1, b = -1;
  size_t at = out.rfind("writes ");
  if (at != std::string::npos) (void)std::sscanf(out.c_str() + at, "writes %d/%d", &a, &b);
  return {a, b};
}

// One side of a pair as a crash matrix compares it after a rerun: its name in messages, how to read its
// contacts now, and what the uninterrupted run left there.
struct ComparedSide {
  std::string name;
  std::function<Contacts()> read;
  const Contacts& reference;
};

// The command line of a run of the section pair, with more arguments of cvengine-sync-run, if any: what a
// crash matrix of an engine road runs as its child.
inline std::string syncRun(int64_t pair, const std::string& args = "") {
  return "cvengine-sync-run " + std::to_string(pair) + (args.empty() ? "" : " " + args);
}

// Runs a program of the test's bin folder as runTool does, without the leak checker's scan at its exit: for a run
// that takes a path a leak-checked run of the same test has taken already (a run after a completed one, which
// finds nothing to do). The scan reads every writable page of the process and is a good part of a short run's
// cost.
inline ToolRun runToolUnscanned(const std::string& command) {
  return runShell("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + PlatformHomeTest::bin() + "/" +
                  command);
}

// While it lives, the children the test starts (they inherit its environment) go without the leak checker's scan
// at their exit, as runToolUnscanned runs one: for runs that take paths a leak-checked run of the same test has
// taken already.
class LeakScanOff {
 public:
  LeakScanOff() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan) saved_ = asan;
    ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0").c_str(), 1);
  }
  LeakScanOff(const LeakScanOff&) = delete;
  LeakScanOff& operator=(const LeakScanOff&) = delete;
  ~LeakScanOff() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Reruns the child (a command line whose first word is a program of the test's bin folder: syncRun(pair), or a
// road's own driver) and checks that it converges: the rerun completes, nothing is there twice on either side,
// each side equals its reference, and a third run writes nothing. The rerun, the path after an interruption, is
// leak-checked; the third run takes the path the uninterrupted run's second run (runReference) checked already.
// Returns false (after reporting) when any of this fails.
inline bool expectConverges(const std::string& command, const ComparedSide& a, const ComparedSide& b) {
  const ToolRun rerun = runTool(command);
  EXPECT_EQ(rerun.status, 0) << command << "\n" << rerun.out;
  for (const ComparedSide* side : {&a, &b}) {
    const Contacts now = side->read();
    EXPECT_EQ(duplicates(now), "") << "duplicated on the " << side->name << "\n" << rerun.out;
    EXPECT_EQ(now, side->reference) << side->name << ":\n" << describe(now) << "reference:\n"
                                    << describe(side->reference) << rerun.out;
  }
  const ToolRun third = runToolUnscanned(command);
  EXPECT_EQ(writesOf(third.out), std::make_pair(0, 0)) << third.out;
  return !::testing::Test::HasFailure();
}
inline bool expectConverges(int64_t pair, const ComparedSide& a, const ComparedSide& b) {
  return expectConverges(syncRun(pair), a, b);
}

// The same check over whole stores read as canonical text (a world of several roads): after an interrupted
// run, rerun() completes, read() (every store's text) equals the uninterrupted run's, and quiet(), a run after
// it, writes nothing. rerun and quiet report their own failures and say whether they held. Returns false
// (after reporting) when any of this fails.
inline bool expectTextConverges(const std::function<bool()>& rerun, const std::function<std::string()>& read,
                                const std::string& reference, const std::function<bool()>& quiet) {
  const bool completed = rerun();
  EXPECT_TRUE(completed) << "the rerun did not complete";
  if (!completed) return false;
  EXPECT_EQ(read(), reference) << "the stores after the rerun differ from the uninterrupted run's";
  EXPECT_TRUE(quiet()) << "the run after the rerun wrote";
  return !::testing::Test::HasFailure();
}

// A copy of the home `from` at `to` (an earlier one there removed first). Symbolic links stay links.
inline void copyHome(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Points side `side` ("A" or "B") of the system pair `systemPair` in the engine store of `home` at the data file
// `file`: the "datafile" line of a settings script (engine/sync/settings_core.h), run in this process rather than
// by a cvengine-sync-run --settings child, which costs a sanitized process's start and end for one line.
inline void setDataFile(const std::string& home, int64_t systemPair, const std::string& side, const std::string& file) {
  auto store = cvengine::Store::open(platform::Home(home));
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto set = cvengine::sync::runSettingsScript(
      *store, "datafile " + std::to_string(systemPair) + " " + side + " " + file + "\n");
  ASSERT_TRUE(set.ok()) << set.error().text();
}

// A copy of the home `from` at <root>/case-<name>, made the current home.
inline std::string prepareCase(const std::string& root, const std::string& from, const std::string& name) {
  const std::string home = root + "/case-" + name;
  copyHome(from, home);
  ::setenv("NIMBO_HOME", home.c_str(), 1);
  return home;
}

// A run in a child process that a hook of another thread (a server's) may kill: pid() becomes known as soon as
// the child exists (a hook that fires earlier waits for it). The child is a command line whose first word is a
// program of the test's bin folder (syncRun(pair, args), or a road's own driver); its output goes to outFile.
class KilledRun {
 public:
  KilledRun(const std::string& command, const std::string& outFile)
      : command_("sh -c \"exec '" + PlatformHomeTest::bin() + "/" + command.substr(0, command.find(' ')) + "'" +
                 (command.find(' ') == std::string::npos ? "" : command.substr(command.find(' '))) + " > '" +
                 outFile + "' 2>&1\"") {}
  KilledRun(int64_t pair, const std::string& outFile, const std::string& args = "")
      : KilledRun(syncRun(pair, args), outFile) {}

  // The child's pid, waiting until it has one (-1 when it could not start).
  int pid() const {
    while (pid_.load() == 0) std::this_thread::yield();
    return pid_.load();
  }
  // Kills the child at once (from any thread); nothing when it could not start.
  void kill() const {
    if (const int p = pid(); p > 0) ::kill(p, SIGKILL);
  }

  // Starts the run and waits for its end (two minutes at most); its exit status, 128 + the signal when a signal
  // ended it, -1 when it could not start or is not known.
  int run() {
    auto started = platform::process::start("/bin/sh", command_, 0, false);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started.ok()) {
      pid_ = -1;
      return -1;
    }
    platform::process::Process child = *started;
    pid_ = child.pid();
    EXPECT_EQ(child.wait(120000), platform::sync::WaitResult::Object);
    auto code = child.exitCode();
    return code.ok() ? static_cast<int>(*code) : -1;
  }
  // Runs it; true when it ended by SIGKILL (a run that never reached the kill point completes instead).
  bool runUntilKilled() { return run() == 128 + SIGKILL; }

 private:
  std::string command_;
  std::atomic<int> pid_{0};
};

// Makes the CAP server stand-in kill `run` at its request number `request` (counted from 1): at kReceived once
// the service read it, before anything of it is applied; at kApplied once it is applied, before the reply (the
// reply lost). The connection closes there. The caller removes the hook (setStageHook({})) once the run ended.
inline void killAtRequest(outside::nimbo::Server& server, const KilledRun& run, outside::nimbo::Server::Stage stage,
                          int request) {
  server.setStageHook([&run, stage, request](outside::nimbo::Server::Stage s, int n) {
    if (s != stage || n != request) return true;
    run.kill();  // waits for the child's pid, known as soon as its start returns
    return false;
  });
}

// Where a crash matrix cuts a run: the server kills it at CAP request `request` (when not 0) at `stage` (as
// killAtRequest); or its children run with `fault` as NIMBO_FAULT (a stand-in's kill point or fault). Neither,
// for a run the engine aborts by its own arguments or one that meets a refusal set up beforehand.
struct Cut {
  int request = 0;
  outside::nimbo::Server::Stage stage = outside::nimbo::Server::Stage::kReceived;
  std::string fault;

  // Killed once the service read request n, before applying it; or, afterApply, once it applied it, before the
  // reply.
  static Cut atRequest(int n, bool afterApply) {
    return {n, afterApply ? outside::nimbo::Server::Stage::kApplied : outside::nimbo::Server::Stage::kReceived, ""};
  }
  // Killed by the stand-in `standIn` just before its write n (counted from 1) reaches its store, or just after.
  static Cut atWrite(const std::string& standIn, int n, bool after) {
    return {0, outside::nimbo::Server::Stage::kReceived,
            standIn + ":write=" + std::to_string(n) + (after ? ":kill-after" : ":kill-before")};
  }
};

// Runs `command` as a KilledRun, its output in <home>/killed.out, against `server` (started; null for a road
// without the service), cut as `cut` says; then removes the server's hook and the fault switch. Its exit status
// (128 + the signal that ended it) and output.
inline ToolRun runCut(outside::nimbo::Server* server, const std::string& command, const std::string& home,
                      const Cut& cut) {
  KilledRun run(command, home + "/killed.out");
  if (server && cut.request != 0) killAtRequest(*server, run, cut.stage, cut.request);
  if (!cut.fault.empty()) ::setenv("NIMBO_FAULT", cut.fault.c_str(), 1);
  ToolRun out;
  out.status = run.run();
  if (server) server->setStageHook({});
  ::unsetenv("NIMBO_FAULT");
  out.out = platform::fs::readFile(home + "/killed.out", 1 << 20).valueOr("");
  return out;
}

// How a cut run must have ended: killed (SIGKILL), aborted by the engine (SIGABRT), or failed by a refusal (it
// reports a result other than 0).
enum class CutEnd { kKilled, kAborted, kFailed };
inline void expectEnded(const ToolRun& run, CutEnd end) {
  switch (end) {
    case CutEnd::kKilled:
      EXPECT_EQ(run.status, 128 + SIGKILL) << "the run was not killed\n" << run.out;
      break;
    case CutEnd::kAborted:
      EXPECT_EQ(run.status, 128 + SIGABRT) << "the run did not abort\n" << run.out;
      break;
    case CutEnd::kFailed:
      EXPECT_EQ(run.out.find("result 0 "), std::string::npos) << "the run did not fail\n" << run.out;
      break;
  }
}

// What the uninterrupted run of a crash matrix printed, and the CAP requests it made.
struct ReferenceRun {
  ToolRun run;
  int requests = 0;
};

// The uninterrupted run of a crash matrix in the current home: `command` (syncRun(pair), or a road's own driver)
// against `server` (started; null for a road without the service, then no request is counted), counting the CAP
// requests the service receives. It must complete; then `take` takes the matrix's reference from what the run
// left and checks it, and a second run must write nothing.
inline void runReference(outside::nimbo::Server* server, const std::string& command,
                         const std::function<void(const ReferenceRun&)>& take) {
  ReferenceRun ref;
  if (server) {
    server->setStageHook([&ref](outside::nimbo::Server::Stage, int request) {
      ref.requests = std::max(ref.requests, request);
      return true;
    });
  }
  ref.run = runTool(command);
  EXPECT_EQ(ref.run.status, 0) << ref.run.out;
  if (server) server->setStageHook({});
  take(ref);
  const ToolRun again = runTool(command);
  EXPECT_EQ(writesOf(again.out), std::make_pair(0, 0)) << again.out;
}
inline void runReference(outside::nimbo::Server& server, const std::string& command,
                         const std::function<void(const ReferenceRun&)>& take) {
  runReference(&server, command, take);
}

// The two sides an uninterrupted run left: the same contacts, none of them twice. `out`, the run's output, for
// the message.
inline void expectSameContacts(const Contacts& service, const Contacts& other, const std::string& out) {
  EXPECT_EQ(service, other) << out;
  EXPECT_EQ(duplicates(service), "");
}

// Two runs of one pair at once. The points of a run (cvengine-sync-run --run-at) where a second run of the same
// pair is started and waited for: the pair's lock taken, both sides read, after side A's and side B's
// EndImport, before the commit.
inline const std::vector<std::string>& secondRunPoints() {
  static const std::vector<std::string> points = {"locked", "read", "import-A", "import-B", "commit"};
  return points;
}

// The two runs of runTwoAt: what the first printed and its exit status, and the same of the second.
struct TwoRuns {
  ToolRun first;
  ToolRun second;
};

// Runs the section pair, starting a second run of it at `point` of the first and waiting there for its end (no
// race: the first goes on only then). The second's output goes to <folder>/second.out.
inline TwoRuns runTwoAt(int64_t pair, const std::string& point, const std::string& folder) {
  const std::string out = folder + "/second.out";
  const std::string second = "'" + PlatformHomeTest::bin() + "/cvengine-sync-run' " + std::to_string(pair) + " > '" +
                             out + "' 2>&1; echo \"exit $?\" >> '" + out + "'";
  TwoRuns runs;
  std::string escaped;
  for (char c : second) {
    if (c == '"' || c == '$' || c == '\\') escaped += '\\';
    escaped += c;
  }
  runs.first = runTool("cvengine-sync-run " + std::to_string(pair) + " --run-at " + point + " \"" + escaped + "\"");
  runs.second.out = platform::fs::readFile(out, 1 << 20).valueOr("");
  const size_t at = runs.second.out.rfind("exit ");
  if (at != std::string::npos) runs.second.status = std::atoi(runs.second.out.c_str() + at + 5);
  return runs;
}

// A run that found another run of its pair holding it: it failed with 4257, named the pair and said that
// another run holds it, and read and wrote nothing.
inline void expectRefusedAsBusy(const ToolRun& run, int64_t pair) {
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("result 4257 reads 0 writes 0/0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pair " + std::to_string(pair) + " ("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("another run"), std::string::npos) << run.out;
}

// Two runs of the section pair started at the same moment, each in a process of its own (which one takes the
// pair is up to the machine): their outputs and exit statuses.
inline std::pair<ToolRun, ToolRun> runTwoAtOnce(int64_t pair) {
  ToolRun runs[2];
  std::thread other([&] { runs[1] = runTool("cvengine-sync-run " + std::to_string(pair)); });
  runs[0] = runTool("cvengine-sync-run " + std::to_string(pair));
  other.join();
  return {runs[0], runs[1]};
}

// Of two runs started at once, one synchronised the pair and the other either found it taken (4257, nothing
// read or written) or came after the first's commit and found nothing to write.
inline void expectOneWrote(const std::pair<ToolRun, ToolRun>& runs, int64_t pair) {
  int refused = 0;
  for (const ToolRun* r : {&runs.first, &runs.second}) {
    if (r->out.find("result 4257") != std::string::npos) {
      ++refused;
      expectRefusedAsBusy(*r, pair);
    } else {
      EXPECT_EQ(r->status, 0) << r->out;
    }
  }
  if (refused == 0) {
    const bool firstIdle = writesOf(runs.first.out) == std::make_pair(0, 0);
    const bool secondIdle = writesOf(runs.second.out) == std::make_pair(0, 0);
    EXPECT_TRUE(firstIdle || secondIdle) << "both runs wrote:\n" << runs.first.out << "\n" << runs.second.out;
  }
  EXPECT_LE(refused, 1) << runs.first.out << "\n" << runs.second.out;
}

// A side of a road as the two-runs check compares it: its name, how to read it in a case's home, and what the
// uninterrupted run left there.
struct SideInHome {
  std::string name;
  std::function<Contacts(const std::string& home)> read;
  const Contacts& reference;
};

// A case of a road's matrix: its home, made current, and what must live while the case runs (a server).
struct RoadCase {
  std::string home;
  std::shared_ptr<void> keep;
};

// The cases of expectOneRunAtATime for a road with the CAP server stand-in: a copy of the home `from` made
// current, with a server of its own that serve starts (pointing the settings at it) and the case keeps.
inline std::function<RoadCase(const std::string&)> servedCases(
    const std::string& from, const std::function<void(outside::nimbo::Server&)>& serve) {
  return [from, serve](const std::string& name) {
    RoadCase c{prepareCase(PlatformHomeTest::root(), from, name), nullptr};
    auto server = std::make_shared<outside::nimbo::Server>(platform::Home(c.home));
    serve(*server);
    c.keep = server;
    return c;
  };
}

// Two runs of the section pair at once, from a starting point whose uninterrupted run leaves a and b their
// references. At each of `points` a second run is started inside the first: it ends at once (4257, nothing
// read or written), the first equals the uninterrupted run and a third run writes nothing. Then `atOnce` times
// two runs started at the same moment, of which one writes. Every case runs in a home that start(case name)
// prepares; each record is once on each side and nothing is deleted.
inline void expectOneRunAtATime(int64_t pair, const std::function<RoadCase(const std::string&)>& start,
                                const SideInHome& a, const SideInHome& b, const std::vector<std::string>& points,
                                int atOnce) {
  auto expectReferences = [&](const std::string& home, const std::string& out) {
    for (const SideInHome* side : {&a, &b}) {
      const Contacts now = side->read(home);
      EXPECT_EQ(now, side->reference) << side->name << ":\n" << describe(now) << out;
    }
  };
  for (const std::string& point : points) {
    SCOPED_TRACE("second run at " + point);
    const RoadCase c = start("two-" + point);
    const TwoRuns runs = runTwoAt(pair, point, c.home);
    EXPECT_EQ(runs.first.status, 0) << runs.first.out;
    expectRefusedAsBusy(runs.second, pair);
    expectReferences(c.home, runs.first.out);
    // Finds nothing to do: the path runReference's second run has leak-checked.
    const ToolRun third = runToolUnscanned("cvengine-sync-run " + std::to_string(pair));
    EXPECT_EQ(writesOf(third.out), std::make_pair(0, 0)) << third.out;
  }
  for (int attempt = 0; attempt < atOnce; ++attempt) {
    SCOPED_TRACE("two runs started at once, attempt " + std::to_string(attempt));
    const RoadCase c = start("once-" + std::to_string(attempt));
    const auto runs = runTwoAtOnce(pair);
    expectOneWrote(runs, pair);
    expectReferences(c.home, runs.first.out + "\n" + runs.second.out);
  }
}

// A history lost behind the engine. Empties the section pair's links in the engine.db of `home` (the table
// kept, stamps and everything else as they are).
inline void emptyEngineLinks(const std::string& home, int64_t pair) {
  auto db = platform::Db::open(home + "/cvengine/engine.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto del = db->prepare("DELETE FROM sync_links WHERE pair = ?");
  ASSERT_TRUE(del.ok()) << del.error().text();
  del->bind(1, pair);
  ASSERT_TRUE(del->run().ok());
}

// Empties the online connector's stored history in the engine.db of `home` (its sections "Nimbo…", the account
// kept) while the engine's links remain; with dropTable the whole storage table goes, and the account is stored
// again as pairOnlineContacts stored it (user `user`, password "pw").
inline void emptyOnlineHistory(const std::string& home, bool dropTable, const std::string& user) {
  {
    auto db = platform::Db::open(home + "/cvengine/engine.db");
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(db->exec(dropTable ? "DROP TABLE storage" : "DELETE FROM storage WHERE section LIKE 'Nimbo%'").ok());
  }
  if (!dropTable) return;
  auto store = cvengine::Store::open(platform::Home(home));
  ASSERT_TRUE(store.ok()) << store.error().text();
  for (const char* key : {"UserName", "Password"}) {
    const std::string plain = std::string(key) == "UserName" ? user : "pw";
    ASSERT_TRUE(store->storage()
                    .set(cvengine::storageScope(1, 'A', "default"), "UserInfo", key,
                         cvengine::StoredValue::ofText(account::encipherText(plain)))
                    .ok());
  }
}

}  // namespace testing::recovery
