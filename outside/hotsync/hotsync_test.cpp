// File: outside/hotsync/hotsync_test.cpp
// HotSync.exe in its own process: install of each version build, start with a show state, the close requests
// with their rules, and HotSync requests carried out on "OutsideHotSyncNow"; `outsidectl hotsync`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cvutil/hotsync_registry.h"
#include "outside/common/ctl.h"
#include "outside/hotsync/ctl.h"
#include "outside/hotsync/fixture.h"
#include "outside/hslog20/fixture.h"
#include "outside/sync20/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace outside::hotsync {
namespace {

using ::testing::FailsWith;

namespace ui = platform::ui;
namespace process = platform::process;
using ::testing::PlatformHomeTest;

class HotSyncTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    auto opened = Fixture::open();
    ASSERT_TRUE(opened) << opened.error().text();
    fixture_.emplace(std::move(*opened));
    auto path = fixture_->install({PlatformHomeTest::bin()});
    ASSERT_TRUE(path) << path.error().text();
  }

  // Ann on the desktop, and the program installed again with the vendor's conduits (and a mail system, if named).
  void installForAnnWithVendorConduits(const std::string& mailSystem = "") {
    auto users = userdata::Store::open();
    ASSERT_TRUE(users && users->addUser("Ann", "AnnF"));
    InstallOptions options;
    options.programSource = bin();
    options.vendorEntries = true;
    if (!mailSystem.empty()) options.mailSystem = mailSystem;
    ASSERT_TRUE(fixture_->install(options));
  }

  // Starts the installed program and waits (bounded) for its window.
  ui::HWND start(int show = process::kShowDefault) {
    auto p = process::start(fixture_->programPath(), "HotSync.exe -resident", show, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return 0;
    guard_ = std::make_unique<::testing::helper::ChildGuard>(*p);
    // The window of this very process: a window of the class left by the program of an earlier row (still
    // going away) is not it.
    const uint32_t pid = static_cast<uint32_t>(p->pid());
    EXPECT_TRUE(platform::clock::waitUntil(20000, [pid] {
      const ui::HWND hwnd = Fixture::window();
      return hwnd != 0 && ui::windowProcessId(hwnd) == pid;
    }));
    return Fixture::window();
  }

  bool waitForExit() {
    return (**guard_).wait(20000) == platform::sync::WaitResult::Object;
  }

  std::optional<Fixture> fixture_;
  std::unique_ptr<::testing::helper::ChildGuard> guard_;
};

TEST_F(HotSyncTest, InstallNamesTheProgramInTheRegistry) {
  auto core = platform::reg::Key::open(platform::reg::Root::CurrentUser, kCoreKey);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->getString("HotSyncPath").valueOr(""), fixture_->programPath());
  struct stat st {};
  EXPECT_EQ(::stat(fixture_->programPath().c_str(), &st), 0);

  ASSERT_TRUE(fixture_->install({PlatformHomeTest::bin(), false}));
  EXPECT_NE(::stat(fixture_->programPath().c_str(), &st), 0);
  EXPECT_EQ(core->getString("HotSyncPath").valueOr(""), fixture_->programPath());

  auto missing = fixture_->install({PlatformHomeTest::root() + "/nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::errc::kNotFound);
}

TEST_F(HotSyncTest, StartIsJournalledWithShowStateAndWindow) {
  ui::HWND hwnd = start(process::kShowMinimized);
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(ui::getWindowText(hwnd), kWindowTitle);
  // The program shows its window minimised just after creating it: the window can be found a moment before.
  EXPECT_TRUE(platform::clock::waitUntil(20000, [hwnd] { return ui::isIconic(hwnd); }));
  auto starts = fixture_->starts();
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->size(), 1u);
  EXPECT_EQ((*starts)[0].subject, std::to_string((**guard_).pid()));
  EXPECT_EQ((*starts)[0].args, "-resident");
  EXPECT_EQ((*starts)[0].result, "show=2");
}

TEST_F(HotSyncTest, CloseRequestTable) {
  struct Row {
    const char* name;
    const char* rule;  // nullptr: none
    const char* delaySetting;
    const char* journalled;
    bool closes;
  };
  const Row rows[] = {
      {"closes at once", nullptr, nullptr, "closing delay=0", true},
      {"closes after the set delay", nullptr, "300", "closing delay=300", true},
      {"rule delays the close", "fault hsm.close 1 delay=200", nullptr, "closing delay=200", true},
      {"rule drops the request", "fault hsm.close 1 ignore", nullptr, "ignored", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fixture_->faults().clear());
    ASSERT_TRUE(fixture_->journal().clear());
    ASSERT_TRUE(fixture_->settings().set("close.delay-ms", row.delaySetting ? row.delaySetting : "0"));
    if (row.rule) {
      ASSERT_TRUE(fixture_->faults().add(std::string_view(row.rule)));
    }
    ui::HWND hwnd = start();
    ASSERT_NE(hwnd, 0u);
    // A request with another wParam is not a close request.
    ui::sendMessage(hwnd, kCloseMessage, 0, 0);
    ASSERT_EQ(ui::sendMessage(hwnd, kCloseMessage, 1, 0), 0);
    EXPECT_EQ(ui::lastError(), 0u);
    auto closes = fixture_->closes();
    ASSERT_TRUE(closes);
    ASSERT_EQ(closes->size(), 1u);
    EXPECT_EQ((*closes)[0].result, row.journalled);
    if (row.closes) {
      EXPECT_TRUE(waitForExit());
      EXPECT_FALSE(Fixture::isRunning());
      EXPECT_EQ((**guard_).exitCode().valueOr(99), 0u);
    } else {
      EXPECT_TRUE(Fixture::isRunning());
      ASSERT_TRUE((**guard_).terminate(1));
      EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return !Fixture::isRunning(); }));
    }
  }
}

TEST_F(HotSyncTest, WindowCloseAsksUnlessToldNotTo) {
  ASSERT_TRUE(fixture_->faults().add("fault hsm.ask 1 No"));
  ui::HWND hwnd = start();
  ASSERT_NE(hwnd, 0u);
  ui::sendMessage(hwnd, ui::WM_CLOSE, 0, 0);
  EXPECT_TRUE(Fixture::isRunning());
  // With "DontAskExit" = 1 it closes without asking, the rule notwithstanding.
  ASSERT_TRUE(fixture_->faults().add("fault hsm.ask * No"));
  auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser,
                                             "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager");
  ASSERT_TRUE(key && key->setDword("DontAskExit", 1));
  ui::sendMessage(hwnd, ui::WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitForExit());
  auto closes = fixture_->closes();
  ASSERT_TRUE(closes);
  ASSERT_EQ(closes->size(), 2u);
  EXPECT_EQ((*closes)[0].result, "refused");
  EXPECT_EQ((*closes)[1].result, "closing delay=0");
}

TEST_F(HotSyncTest, EachBuildCarriesItsVersionForTheVersionReader) {
  struct Row {
    int version;
    int32_t major;
  };
  for (const Row& row : {Row{1, 1}, Row{3, 3}, Row{4, 4}}) {
    SCOPED_TRACE(row.version);
    InstallOptions options{PlatformHomeTest::bin()};
    options.version = row.version;
    auto path = fixture_->install(options);
    ASSERT_TRUE(path) << path.error().text();
    int32_t major = -1, minor = -1;
    EXPECT_EQ(cvutil::GetHotSyncVersion(major, minor), 0);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, 0);
  }
  // Each build still runs as HotSync Manager.
  ui::HWND hwnd = start();
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(ui::getWindowText(hwnd), kWindowTitle);

  InstallOptions none{PlatformHomeTest::bin()};
  none.version = 2;
  auto refused = fixture_->install(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::errc::kBadParameter);
}

// The conduit keys of a HotSync: one per creator, in name order, relative modules from the HotSync folder.
void seedConduits() {
  auto key = [](const std::string& name, std::optional<uint32_t> creator, const char* conduit) {
    auto k = platform::reg::Key::create(platform::reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\" + name);
    ASSERT_TRUE(k);
    if (creator) {
      ASSERT_TRUE(k->setDword("Creator", *creator));
    }
    if (conduit) {
      ASSERT_TRUE(k->setString("Conduit", conduit));
    }
  };
  key("Application1", userdata::creator("date"), "datcn20.dll");           // loses to Application0
  key("Application0", userdata::creator("date"), "datcn20.dll");
  key("ApplicationCorvaneTodoList", userdata::creator("todo"), "/opt/nimbo/todo.dll");
  key("Component2", 0, "addcn20.dll");                                     // disabled
  key("Component3", userdata::creator("memo"), nullptr);                   // no conduit
  key("Core", userdata::creator("mail"), "core.dll");                      // not a conduit key
}

TEST_F(HotSyncTest, RequestedHotSyncRunsInTheResidentProgram) {
  auto users = userdata::Store::open();
  ASSERT_TRUE(users);
  ASSERT_TRUE(users->addUser("Ann", "AnnF"));
  seedConduits();
  ASSERT_NE(start(), 0u);
  const std::string program = fixture_->programPath();
  const std::string folder = program.substr(0, program.rfind('/') + 1);

  auto ran = fixture_->requestSync(SyncRequest{"Ann", 1}, 20000);
  ASSERT_TRUE(ran) << ran.error().text();
  // Neither conduit module exists: each is reported, the first in the status.
  EXPECT_EQ(ran->status, static_cast<int32_t>(platform::errc::kModuleNotFound));
  EXPECT_NE(ran->note.find("conduit Application0 not loaded"), std::string::npos) << ran->note;
  const std::vector<ConduitRun> expected = {
      {"Application0", userdata::creator("date"), folder + "datcn20.dll", "not loaded"},
      {"ApplicationCorvaneTodoList", userdata::creator("todo"), "/opt/nimbo/todo.dll", "not loaded"}};
  EXPECT_EQ(ran->conduits, expected);
  EXPECT_EQ(RunResult::parse(ran->text()).valueOr(RunResult{}), *ran);

  // A user UserData does not know: the program stores the failure as the result.
  auto unknown = fixture_->requestSync(SyncRequest{"Zed", 0}, 20000);
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->status, static_cast<int32_t>(platform::errc::kNotFound));
  EXPECT_NE(unknown->note.find("no user 'Zed'"), std::string::npos) << unknown->note;

  auto syncs = fixture_->journal().entries("sync");
  ASSERT_TRUE(syncs);
  ASSERT_EQ(syncs->size(), 2u);
  EXPECT_EQ((*syncs)[0].subject, "Ann");
  EXPECT_EQ((*syncs)[0].args, "type=1");
}

TEST_F(HotSyncTest, RequestWithoutAnAnsweringProgramFailsInsteadOfWaitingForever) {
  auto notRunning = fixture_->requestSync(SyncRequest{"Ann", 0}, 1000);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().code, platform::errc::kNotFound);

  // A "KittyHawk" window whose owner never serves its queue (this test's own).
  ASSERT_TRUE(ui::registerClass(kWindowClass, ui::defWindowProc));
  auto silent = ui::createWindow(ui::CreateParams{kWindowClass, kWindowTitle});
  ASSERT_TRUE(silent);
  auto late = fixture_->requestSync(SyncRequest{"Ann", 0}, 200);
  EXPECT_THAT(late, FailsWith(platform::errc::kTimeout, "within 200 ms"));
  auto pending = fixture_->takePending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());  // the request was withdrawn
}

// A HotSync in this process over the vendor's own conduits: a notifier naming no module and a key of creator 0
// are skipped and journalled; each conduit gets the record filled from its key and is named in the result; the
// Sync Manager's HotSync is begun and ended around each one.
TEST_F(HotSyncTest, RunnerRunsTheVendorConduitsWithTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(installForAnnWithVendorConduits("Exchange"));
  EXPECT_EQ(platform::fs::readFile(fixture_->folder() + "AnnF/sync.ini", 4096).valueOr(""), "[Mail]\r\nSystem=Exchange\r\n");
  auto manager = platform::reg::Key::create(platform::reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\HotSync Manager");
  ASSERT_TRUE(manager && manager->setString("Notifier1", "/nowhere/NOTIFY.DLL"));
  auto expense = platform::reg::Key::open(platform::reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\ApplicationExpense");
  ASSERT_TRUE(expense && expense->setDword("Creator", 0));

  auto ran = runHotSync(SyncRequest{"Ann", 1});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->status, 0) << ran->text();
  std::vector<std::string> names;
  for (const ConduitRun& c : ran->conduits) {
    names.push_back(c.key);
    EXPECT_EQ(c.result, "0");
    EXPECT_EQ(c.name, "Vendor Conduit");
    EXPECT_EQ(c.version, 512);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ApplicationMail", "Component0", "Component1", "Component2", "Component3"}));
  std::vector<std::string> seen;
  for (const auto& e : fixture_->journal().entries("vendor").valueOr({})) seen.push_back(e.subject + " " + e.args);
  EXPECT_EQ(seen, (std::vector<std::string>{"6d61696c file=Mail.dat database=MailDB", "64617465 file=datebook.dat database=DatebookDB",
                                            "61646472 file=address.dat database=AddressDB", "746f646f file=todo.dat database=ToDoDB",
                                            "6d656d6f file=memopad.dat database=MemoDB"}));
  auto skips = fixture_->journal().entries("skip").valueOr({});
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].subject, "ApplicationExpense: creator 0");
  auto notifiers = fixture_->journal().entries("notifier").valueOr({});
  ASSERT_EQ(notifiers.size(), 1u);
  EXPECT_EQ(notifiers[0].result.rfind("skipped: ", 0), 0u) << notifiers[0].result;
}

// Fast or slow: a HotSync that may read changed records only stays one only while the handheld's last completed
// HotSync was with this desktop; a failed conduit, another desktop or a reset handheld make the next one slow,
// and a requested slow or overwriting HotSync stays what it is.
TEST_F(HotSyncTest, SyncTypeFollowsTheDesktopTheHandheldLastCompletedAHotSyncWith) {
  ASSERT_NO_FATAL_FAILURE(installForAnnWithVendorConduits());
  auto handheld = sync20::Fixture::open(platform::Home::current(), "Ann");
  ASSERT_TRUE(handheld.ok());
  struct Row {
    const char* what;
    int requested;
    int32_t conduitResult;  // what the vendor's conduits return
    uint32_t lastBefore;    // set on the handheld first: 1 this desktop, 2 another, 0 left as it is
    int decided;
    const char* lastSeen;
    bool keptAfter;  // the handheld keeps this desktop afterwards
  };
  const Row rows[] = {
      {"a new handheld", 0, 0, 0, 1, "none", true},
      {"the same desktop again", 0, 0, 0, 0, "this", true},
      {"a conduit fails", 0, 7, 0, 0, "this", false},
      {"after the failure", 0, 0, 0, 1, "none", true},
      {"last synchronised with another desktop", 0, 0, 2, 1, "another", true},
      {"a slow HotSync asked for", 1, 0, 0, 1, "this", true},
      {"the desktop overwrites the handheld", 3, 0, 0, 3, "this", true},
  };
  uint32_t desktop = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fixture_->settings().set("vendor.OpenConduit", std::to_string(row.conduitResult)));
    if (row.lastBefore == 2) {
      ASSERT_TRUE(handheld->setLastDesktop(desktop ^ 0x5A5A5A5Au).ok());
    }
    ASSERT_TRUE(fixture_->journal().clear());
    auto ran = runHotSync(SyncRequest{"Ann", row.requested});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->status == 0, row.conduitResult == 0) << ran->text();
    auto decided = fixture_->journal().entries("sync type").valueOr({});
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].args, "requested=" + std::to_string(row.requested) + " last-desktop=" + row.lastSeen);
    EXPECT_EQ(decided[0].result, std::to_string(row.decided));
    const uint32_t last = handheld->lastDesktop().valueOr(12345);
    if (desktop == 0) desktop = last;
    EXPECT_NE(desktop, 0u);
    EXPECT_EQ(last, row.keptAfter ? desktop : 0u);
  }
  // A handheld restored from its text is a reset one: it remembers no desktop.
  auto text = handheld->dump();
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(handheld->load(*text).ok());
  EXPECT_EQ(handheld->lastDesktop().valueOr(1), 0u);
}

// A resident HotSync Manager keeps its Sync Manager, log library and stores from one HotSync to the next: the
// HotSyncs it runs decide and journal as separate ones do, the log follows the user's folder when something
// else named another, and a Core key naming another folder is followed.
TEST_F(HotSyncTest, AResidentServesOneHotSyncAfterAnother) {
  ASSERT_NO_FATAL_FAILURE(installForAnnWithVendorConduits());
  auto log = hslog20::Fixture::open();
  ASSERT_TRUE(log.ok());
  auto core = platform::reg::Key::open(platform::reg::Root::CurrentUser, kCoreKey);
  ASSERT_TRUE(core.ok());
  const std::string program = core->getString("HotSyncPath").valueOr("");
  // Another folder with a Sync Manager of its own.
  const std::string moved = platform::Home::current().file("moved") + "/";
  std::error_code made;
  std::filesystem::create_directories(moved, made);
  ASSERT_FALSE(made) << made.message();
  ASSERT_EQ(::symlink((bin() + "/SYNC20.dll").c_str(), (moved + "SYNC20.dll").c_str()), 0);

  Resident resident;
  resident.load();
  struct Row {
    const char* what;
    const char* logFolderBefore;  // set first; nullptr: left as it is
    bool moved;                   // the Core key names the other folder
    const char* lastSeen;
    int decided;
  };
  const Row rows[] = {
      {"the first HotSync", nullptr, false, "none", 1},
      {"the next one reads changed records only", nullptr, false, "this", 0},
      {"the log was pointed elsewhere", "/elsewhere", false, "this", 0},
      {"HotSync Manager's folder moved", nullptr, true, "this", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.logFolderBefore) {
      ASSERT_TRUE(log->setFolder(row.logFolderBefore).ok());
    }
    ASSERT_TRUE(core->setString("HotSyncPath", row.moved ? moved + "HotSync.exe" : program).ok());
    ASSERT_TRUE(fixture_->journal().clear());
    auto ran = runHotSync(SyncRequest{"Ann", 0}, resident);
    ASSERT_TRUE(ran) << ran.error().text();
    auto decided = fixture_->journal().entries("sync type").valueOr({});
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].args, std::string("requested=0 last-desktop=") + row.lastSeen);
    EXPECT_EQ(decided[0].result, std::to_string(row.decided));
    EXPECT_EQ(log->settings().get("folder", "").valueOr(""), (row.moved ? moved : fixture_->folder()) + "AnnF");
    if (!row.moved) {
      EXPECT_EQ(ran->status, 0) << ran->text();
      EXPECT_EQ(fixture_->journal().entries("vendor").valueOr({}).size(), 6u);
    }
  }
}

struct Ran {
  int code;
  std::string out, err;
};

Ran ctlRun(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = runCtl(platform::Home::current(), args, out, err);
  return {code, out.str(), err.str()};
}

TEST_F(HotSyncTest, CtlInstallsInspectsAndSyncs) {
  Ran installed = ctlRun({"install", "--version", "3", "--source", bin()});
  ASSERT_EQ(installed.code, ctl::kOk) << installed.err;
  EXPECT_EQ(installed.out, fixture_->programPath() + "\n");
  int32_t major = 0, minor = 0;
  EXPECT_EQ(cvutil::GetHotSyncVersion(major, minor), 0);
  EXPECT_EQ(major, 3);

  EXPECT_EQ(ctlRun({"running"}).code, ctl::kFailed);
  ASSERT_NE(start(), 0u);
  Ran running = ctlRun({"running"});
  EXPECT_EQ(running.code, ctl::kOk);
  EXPECT_EQ(running.out, "running window=" + std::to_string(Fixture::window()) + "\n");
  Ran starts = ctlRun({"starts"});
  EXPECT_NE(starts.out.find(" -resident \"show=10\""), std::string::npos) << starts.out;

  auto users = userdata::Store::open();
  ASSERT_TRUE(users && users->addUser("Ann", "AnnF"));
  seedConduits();
  // Through the running program and in this process: the same result, reported as not complete.
  for (bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in process" : "through HotSync Manager");
    std::vector<std::string> args = {"sync", "--user", "Ann", "--type", "1", "--timeout-ms", "20000"};
    if (inProcess) args.push_back("--in-process");
    Ran synced = ctlRun(args);
    EXPECT_EQ(synced.code, ctl::kFailed);
    EXPECT_EQ(synced.out.rfind("status 126 ", 0), 0u) << synced.out;
    EXPECT_NE(synced.out.find("conduit ApplicationCorvaneTodoList 746f646f /opt/nimbo/todo.dll \"\" 0 \"not loaded\""),
              std::string::npos)
        << synced.out;
    EXPECT_NE(synced.err.find("the HotSync for Ann did not complete"), std::string::npos) << synced.err;
  }

  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {"sync without a user", {"sync"}, "sync needs --user NAME"},
      {"bad sync type", {"sync", "--user", "Ann", "--type", "2"}, "--type takes 0, 1 or 3"},
      {"bad time-out", {"sync", "--user", "Ann", "--timeout-ms", "0"}, "--timeout-ms takes"},
      {"version without a build", {"install", "--version", "2"}, "--version takes 1, 3 or 4"},
      {"unknown option", {"install", "--fast"}, "unknown option '--fast'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ran r = ctlRun(row.args);
    EXPECT_EQ(r.code, ctl::kUsage);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace outside::hotsync
