// File: dialogs/hand_ui_test.cpp
// HandUi.dll loaded by name as the handheld connector loads it, its entries called with the engine's own
// storage object, the dialogs played by answers-file rules: the HotSync-user dialog over users, choices, mail
// systems, product conduit keys and a running HotSync Manager (the stand-in's process: closed in time,
// ended after 5 s, found by its English title under a Japanese user interface), the login dialog, and the
// missing resource library.
#include "dialogs/hand_ui.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/interfaces.h"
#include "engine/services.h"
#include "engine/store.h"
#include "outside/hotsync/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"

namespace handui {
namespace {

namespace ui = platform::ui;
namespace reg = platform::reg;
namespace fs = platform::fs;
namespace module = platform::module;
namespace process = platform::process;
using ::testing::PlatformHomeTest;
using outside::hotsync::Fixture;
using outside::userdata::creator;

// The engine scope the storage object writes under; stored() reads back under the same scope, so
// the two must match.
constexpr const char* kScope = "1/H/kim";
// The path that HandLinkres string 106 plus the dialog's own suffix is expected to give;
// redirectorPath builds the same UseRedirector paths the dialog opens.
constexpr const char* kPalmDesktop = "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\\Enable PalmDesktop";
// Every redirector key exists but Expense's, which must never be created.
constexpr const char* kExistingRedirectors[] = {"AddressBook", "DateBook", "Mail", "MemoPad", "TodoList"};
// The manager's settings key, where DontAskExit is read before and after the dialog to see that
// the exit-question setting is left as it was found.
constexpr const char* kDontAskExitKey = "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager";

std::string redirectorPath(const std::string& name) {
  return std::string(kPalmDesktop) + "\\" + name + "\\UseRedirector";
}

// Each test gets a fresh engine store with a storage object over it, a user-data store, an
// installed manager and five redirector keys, of which only the address book starts at "1".
class HandUiTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), kScope);
    // This is the IEngineStorage that call() hands to each entry.
    storage_ = cvengine::makeStorage(hub_);

    auto users = outside::userdata::Store::open();
    ASSERT_TRUE(users) << users.error().text();
    users_.emplace(std::move(*users));
    auto hotSync = Fixture::open();
    ASSERT_TRUE(hotSync) << hotSync.error().text();
    hotSync_.emplace(std::move(*hotSync));
    auto installed = hotSync_->install({bin()});
    ASSERT_TRUE(installed) << installed.error().text();
    // addUser appends a user's folder to this path directly, so the trailing slash is needed.
    hotSyncFolder_ = platform::Home::current().path() + "/outside/hotsync/HS/";

    // Setting all five to "0" first and then the address book to "1" makes the dialog show the
    // vendor radio by default; the Expense key is never made here.
    for (const char* name : kExistingRedirectors) setRedirector(name, "0");
    setRedirector("AddressBook", "1");
  }

  void TearDown() override {
    // HotSync Manager as HandUi left it (restarted) is ended here; the test's own start has its guard.
    if (ui::HWND hwnd = Fixture::window()) {
      // Ends whichever process owns the manager window with exit code 1, so the restarted manager,
      // which no guard holds, does not outlive the test.
      if (auto p = process::open(static_cast<int>(ui::windowProcessId(hwnd)))) (void)p->terminate(1);
    }
  }

  static void setRedirector(const std::string& name, const std::string& value) {
    // Creates the key when missing, unlike the dialog, which only opens keys that exist.
    auto key = reg::Key::create(reg::Root::ClassesRoot, redirectorPath(name));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setString("", value));
  }
  // nullopt for a missing key or value, so a key that was never created can be told apart from one
  // holding a value.
  static std::optional<std::string> redirector(const std::string& name) {
    auto key = reg::Key::open(reg::Root::ClassesRoot, redirectorPath(name), reg::Access::Read);
    if (!key) return std::nullopt;
    auto value = key->getString("");
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  // A product conduit key under the current user; its presence makes action 3 leave that
  // application's settings alone.
  static void productKey(const char* key) {
    const std::string path = std::string("Software\\U.S. Robotics\\Pilot Desktop\\") + key;
    ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, path));
  }

  // Adds the user, makes its folder, removes any earlier sync.ini and writes a Mail System only
  // when one is given, so an empty mailSystem leaves no sync.ini at all; 0 comes back if the add
  // failed.
  uint32_t addUser(const std::string& name, const std::string& folder, const std::string& mailSystem = "") {
    auto id = users_->addUser(name, folder);
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(platform::makeFolders(hotSyncFolder_ + folder));
    (void)fs::deleteFile(hotSyncFolder_ + folder + "/sync.ini");
    if (!mailSystem.empty()) {
      EXPECT_TRUE(platform::profile::writeString(hotSyncFolder_ + folder + "/sync.ini", "Mail", "System", mailSystem));
    }
    return id ? *id : 0;
  }

  // Adds the rules of an answers-file text.
  static void answer(const std::string& text) {
    auto rules = ui::parseAnswers(text, "test");
    ASSERT_TRUE(rules) << rules.error().text();
    for (auto& rule : *rules) ui::script().add(std::move(rule));
  }

  // Loads HandUi (by name, or the file at path), calls entry with the engine's storage, frees it.
  int32_t call(const char* entry, const std::string& nameOrPath = "HandUi.dll") {
    // A bare name loads through the usual search; a path loads a copy elsewhere, whose folder then
    // decides where HandLinkres.dll is looked for.
    auto h = module::load(nameOrPath);
    EXPECT_TRUE(h) << h.error().text();
    // -99 marks a load or symbol failure, apart from the entries' own 0 and 1.
    if (!h) return -99;
    auto fn = module::symbol(*h, entry);
    EXPECT_TRUE(fn) << fn.error().text();
    int32_t result = fn ? reinterpret_cast<int32_t (*)(IEngineStorage*)>(*fn)(storage_.get()) : -99;
    // Freed after each call, so every call loads the module and its resources anew.
    module::free(*h);
    return result;
  }

  std::optional<std::string> stored(const std::string& key) {
    auto v = store_->storage().get(kScope, "", key);
    // nullopt both when the read fails and when no value is stored under the key.
    return v && *v ? std::optional<std::string>((*v)->asText()) : std::nullopt;
  }

  // The conduit settings written, as "<ordinal> <user> <creator hex> <value>", in order.
  std::vector<std::string> settingCalls() {
    std::vector<std::string> out;
    auto entries = users_->journal().entries();
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries) {
      // Only the two conduit-setting calls are kept; substr(9) drops the nine characters of
      // "userdata.", leaving "113" or "114".
      if (e.call != "userdata.113" && e.call != "userdata.114") continue;
      out.push_back(e.call.substr(9) + " " + e.subject + " " + e.args);
    }
    return out;
  }
  // For each creator the 113 line comes before the 114 line, matching setConduitActions making
  // both calls per application in kApplications order.
  static std::vector<std::string> expectedCalls(uint32_t user, std::vector<uint32_t> creators, int value) {
    std::vector<std::string> out;
    for (uint32_t c : creators) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", c);
      for (const char* ordinal : {"113", "114"})
        out.push_back(std::string(ordinal) + " " + std::to_string(user) + " creator=" + hex +
                      " value=" + std::to_string(value));
    }
    return out;
  }

  // Starts HotSync Manager as a user would and waits (bounded, real time) for its window.
  ui::HWND startHotSync() {
    // Started the way a user would start it, not by the dialog; the guard ends it if the test
    // fails, and its pid lets waitForRestart tell the restart apart.
    auto p = process::start(hotSync_->programPath(), "HotSync.exe", process::kShowDefault, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return 0;
    guard_ = std::make_unique<::testing::helper::ChildGuard>(*p);
    const uint32_t pid = static_cast<uint32_t>(p->pid());
    // The window must belong to this pid, so a window left from an earlier process does not count.
    EXPECT_TRUE(platform::clock::waitUntil(20000, [pid] {
      const ui::HWND hwnd = Fixture::window();
      return hwnd != 0 && ui::windowProcessId(hwnd) == pid;
    }));
    return Fixture::window();
  }
  // Waits (bounded, real time) for a HotSync Manager window of another process than the first one.
  bool waitForRestart() {
    // Needs guard_ set by startHotSync; a window of any other pid means the dialog's restart came
    // up.
    const uint32_t first = static_cast<uint32_t>((**guard_).pid());
    return platform::clock::waitUntil(20000, [first] {
      const ui::HWND hwnd = Fixture::window();
      return hwnd != 0 && ui::windowProcessId(hwnd) != first;
    });
  }
  // Each start of the program is journalled with its show state, which the tests check on the
  // dialog's restart.
  std::vector<outside::JournalEntry> starts() {
    auto s = hotSync_->starts();
    EXPECT_TRUE(s);
    return s ? *s : std::vector<outside::JournalEntry>{};
  }
  static std::optional<uint32_t> dontAskExit() {
    auto key = reg::Key::open(reg::Root::CurrentUser, kDontAskExitKey, reg::Access::Read);
    if (!key) return std::nullopt;
    auto v = key->getDword("DontAskExit");
    return v ? std::optional<uint32_t>(*v) : std::nullopt;
  }

  // Reads the UI record under the home and keeps the lines of one event kind, such as "box" for
  // message boxes or "dialog-close".
  static std::vector<ui::RecordLine> events(const std::string& name) {
    std::vector<ui::RecordLine> out;
    auto lines = ui::readRecord(home() + "/ui/record");
    if (!lines) return out;
    for (auto& line : *lines) {
      if (line.event == name) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  platform::com::ComPtr<IEngineStorage> storage_;
  std::optional<outside::userdata::Store> users_;
  std::optional<Fixture> hotSync_;
  std::string hotSyncFolder_;
  std::unique_ptr<::testing::helper::ChildGuard> guard_;
};

TEST_F(HandUiTest, HandLinkresHoldsTheStorageKeyAndHotSyncManagersTitle) {
  auto bundle = platform::res::Bundle::fromFile(bin() + "/HandLinkres.dll");
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->string(kStrUserNameKey).valueOr(""), "PilotUserName");
  EXPECT_EQ(bundle->string(kStrHotSyncTitle).valueOr(""), outside::hotsync::kWindowTitle);
  EXPECT_EQ(bundle->string(kStrHotSyncProgram).valueOr(""), outside::hotsync::kProgramFile);
}

// What the user chooses, against users, mail systems and product conduit keys; HotSync Manager not running.
TEST_F(HandUiTest, UserDialogTable) {
  // 120 characters, more than the 99 the dialog keeps, so the stored name shows the cut.
  const std::string longName(120, 'L');
  // The five non-mail creators in kApplications order; where mail is expected it is appended last,
  // as index 5 comes last in the dialog's loop.
  const std::vector<uint32_t> allButMail{creator("addr"), creator("date"), creator("memo"), creator("todo"),
                                         creator("exps")};
  auto plus = [](std::vector<uint32_t> v, uint32_t c) {
    v.push_back(c);
    return v;
  };
  struct Users {
    uint32_t ann = 0, bob = 0, third = 0;
  };
  using Calls = std::vector<std::string>;
  auto join = [](std::vector<Calls> parts) {
    Calls out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    int users;                 // 0: none; 1: Ann; 2: and Bob; 3: and a user with a 120-character name
    const char* bobMail;       // Bob's mail system ("": his sync.ini names none)
    std::vector<const char*> productKeys;
    bool annFolderFails;       // UserData cannot give Ann's folder
    std::string rule;          // the dialog's answers
    std::string chosen;        // PilotUserName afterwards
    const char* redirectorValue;
    std::function<Calls(const Users&)> calls;
  };
  const std::vector<Row> rows = {
      {"no users: nothing chosen, no settings, the redirectors still written", 0, "", {}, false,
       "dialog 130 click 202 press OK", "", "0", [](const Users&) { return Calls{}; }},
      {"vendor conduits: mail left out without a mail system", 1, "", {}, false,
       "dialog 130 select 1001 \"Ann\" click 201 press OK", "Ann", "1",
       [&](const Users& u) { return expectedCalls(u.ann, allButMail, 0); }},
      {"vendor conduits: mail only for the user whose sync.ini names one", 2, "cc:Mail", {}, false,
       "dialog 130 select 1001 \"Bob\" press OK", "Bob", "1",
       [&](const Users& u) {
         // Only the second user's sync.ini names a mail system, so only that user's list ends with
         // mail under action 0.
         return join({expectedCalls(u.ann, allButMail, 0), expectedCalls(u.bob, plus(allButMail, creator("mail")), 0)});
       }},
      {"product conduits: applications the product holds are left alone", 2, "cc:Mail",
       {"ApplicationCorvaneDateBook", "ApplicationCorvaneEmail"}, false, "dialog 130 click 202 press OK", "", "0",
       [&](const Users& u) {
         // The date book and mail are held by product keys, so action 3 skips both for each user;
         // mail is skipped for that reason, not for a missing mail system.
         const std::vector<uint32_t> notHeld{creator("addr"), creator("memo"), creator("todo"), creator("exps")};
         return join({expectedCalls(u.ann, notHeld, 3), expectedCalls(u.bob, notHeld, 3)});
       }},
      {"a double click chooses and applies; a user whose folder cannot be read is skipped", 2, "", {}, true,
       "dialog 130 dblclick 1001 \"Bob\"", "Bob", "1",
       [&](const Users& u) { return expectedCalls(u.bob, allButMail, 0); }},
      {"a long name is stored cut to 99 characters", 3, "", {"ApplicationCorvaneAddressBook"}, false,
       "dialog 130 select 1001 \"" + longName + "\" click 202 press OK", longName.substr(0, 99), "0",
       [&](const Users& u) {
         // Mail is included here with no mail system anywhere, because that check applies to
         // action 0 only; the address book is skipped for its product key.
         const std::vector<uint32_t> notHeld{creator("date"), creator("memo"), creator("todo"), creator("exps"),
                                             creator("mail")};
         return join({expectedCalls(u.ann, notHeld, 3), expectedCalls(u.bob, notHeld, 3),
                      expectedCalls(u.third, notHeld, 3)});
       }},
  };
  // Each row resets users, injected failures, the journal, redirector keys and the three product
  // keys a row may make, so no row sees another's state.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh set of users, keys and settings for each row.
    ASSERT_TRUE(users_->load(""));
    ASSERT_TRUE(users_->faults().clear());
    ASSERT_TRUE(users_->journal().clear());
    for (const char* name : kExistingRedirectors) setRedirector(name, "0");
    setRedirector("AddressBook", "1");
    auto pilotDesktop = reg::Key::open(reg::Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop");
    ASSERT_TRUE(pilotDesktop);
    for (const char* key : {"ApplicationCorvaneAddressBook", "ApplicationCorvaneDateBook", "ApplicationCorvaneEmail"})
      (void)pilotDesktop->deleteTree(key);
    for (const char* key : row.productKeys) productKey(key);

    Users u;
    if (row.users >= 1) u.ann = addUser("Ann", "AnnF");
    if (row.users >= 2) u.bob = addUser("Bob", "BobF", row.bobMail);
    if (row.users >= 3) u.third = addUser(longName, "LongF");
    if (row.annFolderFails) {
      // A failure rule for this user's id, which the row describes as the folder lookup failing;
      // setConduitActions then skips that user, so only the other user's calls are expected.
      ASSERT_TRUE(users_->faults().add("fault userdata.104 * match=" + std::to_string(u.ann) + " result=-1"));
    }
    answer(row.rule);

    // 1 only says the resources loaded and the dialog ran; what it did is checked below.
    EXPECT_EQ(call("UserDlg"), 1);

    EXPECT_EQ(stored("PilotUserName"), row.chosen);
    for (const char* name : kExistingRedirectors) EXPECT_EQ(redirector(name), row.redirectorValue) << name;
    EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, redirectorPath("Expense"), reg::Access::Read))
        << "a missing redirector key is never created";
    EXPECT_EQ(settingCalls(), row.calls(u));
    // With no manager running nothing is closed and, per the empty journal, nothing is started.
    EXPECT_FALSE(Fixture::isRunning()) << "HotSync Manager was not running and is not started";
    EXPECT_TRUE(starts().empty());
  }
}

TEST_F(HandUiTest, RadioShownFollowsTheAddressBookAlone) {
  struct Row {
    const char* name;
    const char* addressBook;  // nullptr: no key
    const char* others;
    int32_t shown;
  };
  // "10" does not succeed in the two-byte read, so the default "0" decides; "1 " fills both bytes
  // but the second is a space, not a NUL, so it is not the vendor value.
  const Row rows[] = {
      {"address book 1", "1", "0", kIdcVendorConduits},
      {"address book 0, the others 1", "0", "1", kIdcProductConduits},
      {"no address-book key", nullptr, "1", kIdcProductConduits},
      {"\"10\" does not fit the two-byte read", "10", "1", kIdcProductConduits},
      {"\"1 \" is not \"1\"", "1 ", "1", kIdcProductConduits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : kExistingRedirectors) setRedirector(name, row.others);
    (void)reg::Key::open(reg::Root::ClassesRoot, kPalmDesktop)->deleteTree("AddressBook");
    if (row.addressBook) setRedirector("AddressBook", row.addressBook);
    int32_t shown = 0;
    // The driver only reads which radio is checked on opening, then closes the dialog without OK.
    ui::script().add(ui::driveDialog("130", [&](ui::DialogDriver& d) {
      shown = d.checked(kIdcVendorConduits)    ? kIdcVendorConduits
              : d.checked(kIdcProductConduits) ? kIdcProductConduits
                                               : 0;
      ASSERT_TRUE(d.close());
    }));
    EXPECT_EQ(call("UserDlg"), 1);
    EXPECT_EQ(shown, row.shown);
    // Closing without OK skips applyUserChoice, so DateBook keeps the row's value.
    EXPECT_EQ(redirector("DateBook"), row.others) << "a closed dialog writes nothing";
  }
}

TEST_F(HandUiTest, HotSyncManagerThatClosesInTimeIsStartedAgainMinimised) {
  const uint32_t ann = addUser("Ann", "AnnF", "cc:Mail");
  // A process of the home that is not HotSync Manager, which must outlive the dialog.
  auto other = ::testing::helper::start("sleep 60000");
  ASSERT_TRUE(other) << other.error().text();
  ::testing::helper::ChildGuard otherGuard(*other);
  ASSERT_NE(startHotSync(), 0u);
  // No DontAskExit value before the dialog; afterwards it reads 0.
  ASSERT_EQ(dontAskExit(), std::nullopt);
  answer("dialog 130 select 1001 \"Ann\" click 201 press OK");

  EXPECT_EQ(call("UserDlg"), 1);

  // It closed by itself (asked without a question), before the wait ran out: not ended by force.
  EXPECT_EQ((**guard_).wait(20000), platform::sync::WaitResult::Object);
  EXPECT_EQ((**guard_).exitCode().valueOr(99), 0u);
  auto closes = hotSync_->closes();
  ASSERT_TRUE(closes);
  ASSERT_EQ(closes->size(), 1u);
  EXPECT_EQ((*closes)[0].subject, "WM_CLOSE");
  // The journalled close: a WM_CLOSE that the program answered by closing with no delay.
  EXPECT_EQ((*closes)[0].result, "closing delay=0");
  EXPECT_EQ(dontAskExit(), 0u) << "the exit question is asked again, as before";
  // Started once more, minimised.
  ASSERT_TRUE(waitForRestart());
  // Two starts: the test's own and the dialog's restart, which the test reads second.
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return starts().size() == 2; }));
  const auto s = starts();
  EXPECT_EQ(s[1].result, "show=2");
  // The window is shown minimised just after it is made: it can be found a moment before.
  EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return ui::isIconic(Fixture::window()); }));
  EXPECT_EQ((*other).wait(0), platform::sync::WaitResult::Timeout) << "no other process is ended";
  auto withMail = expectedCalls(ann, {creator("addr"), creator("date"), creator("memo"), creator("todo"),
                                      creator("exps"), creator("mail")}, 0);
  // The user's sync.ini names a mail system, so with vendor conduits mail is set as well.
  EXPECT_EQ(settingCalls(), withMail);
}

TEST_F(HandUiTest, HotSyncManagerThatIgnoresTheCloseIsEndedAfterFiveSeconds) {
  addUser("Ann", "AnnF");
  // Makes the manager ignore the close request, so only the timed end can stop it.
  ASSERT_TRUE(hotSync_->faults().add("fault hsm.close * ignore"));
  ASSERT_NE(startHotSync(), 0u);
  // The exit question was off already: it stays off, and nothing is put back.
  ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, kDontAskExitKey)->setDword("DontAskExit", 1));
  answer("dialog 130 click 202 press OK");

  // Under a manual clock the measured span is only the platform clock's advance, so exactly
  // kCloseWaitMs shows the dialog waits on that clock and no longer; the real clock is back before
  // the waits below.
  platform::clock::testing::useManualClock(1'800'000'000);
  const uint64_t before = platform::clock::tickMs();
  EXPECT_EQ(call("UserDlg"), 1);
  const uint64_t waited = platform::clock::tickMs() - before;
  platform::clock::testing::useRealClock();

  EXPECT_EQ(waited, kCloseWaitMs) << "the dialog waits 5 s on the platform clock, no longer";
  EXPECT_EQ((**guard_).wait(20000), platform::sync::WaitResult::Object);
  // Exit code 1 marks the end by force, as opposed to the 0 of a close.
  EXPECT_EQ((**guard_).exitCode().valueOr(99), 1u) << "ended by force";
  EXPECT_EQ(dontAskExit(), 1u);
  ASSERT_TRUE(waitForRestart());
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1].result, "show=2");
}

TEST_F(HandUiTest, HotSyncManagerThatHangsDoesNotHoldTheDialog) {
  addUser("Ann", "AnnF");
  // A "HotSync Manager" that serves no messages at all.
  const std::string ready = root() + "/hung.ready";
  // A helper process whose window carries the manager's title but serves no messages, so a close
  // that waited for an answer would block.
  auto hung = process::start(bin() + "/nimbo-ui-helper",
                             "nimbo-ui-helper hang KittyHawk \"HotSync Manager\" " + ready + " 60000",
                             process::kShowDefault, false);
  ASSERT_TRUE(hung) << hung.error().text();
  ::testing::helper::ChildGuard hungGuard(*hung);
  // The ready file is waited for so the window exists before the dialog looks for it.
  ASSERT_TRUE(::testing::helper::waitForFile(ready));
  answer("dialog 130 press OK");

  platform::clock::testing::useManualClock(1'800'000'000);
  const uint64_t before = platform::clock::tickMs();
  EXPECT_EQ(call("UserDlg"), 1);
  const uint64_t waited = platform::clock::tickMs() - before;
  platform::clock::testing::useRealClock();

  // Still exactly the close wait: the posted request returns at once and only the timed wait
  // remains.
  EXPECT_EQ(waited, kCloseWaitMs) << "the close request does not wait for an answer";
  EXPECT_EQ((*hung).wait(20000), platform::sync::WaitResult::Object);
  EXPECT_EQ((*hung).exitCode().valueOr(99), 1u);
  // Only one start is journalled: the hung process was not started through the journalled program,
  // so this one is the dialog's restart.
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return starts().size() == 1; }));
  EXPECT_EQ(starts()[0].result, "show=2");
}

TEST_F(HandUiTest, JapaneseUserInterfaceFindsHotSyncManagerByItsEnglishTitle) {
  // HandLinkres with a Japanese title for HotSync Manager, which the English stand-in does not carry.
  ASSERT_TRUE(fs::deleteFile(bin() + "/HandLinkres.dll"));
  ASSERT_TRUE(
      fs::copyFile(std::string(NIMBO_HANDLINKRES_JA_DIR) + "/HandLinkres.dll", bin() + "/HandLinkres.dll", true));
  platform::text::testing::setUserLanguage(0x0411);
  addUser("Ann", "AnnF");
  ASSERT_NE(startHotSync(), 0u);
  answer("dialog 130 press OK");

  EXPECT_EQ(call("UserDlg"), 1);

  EXPECT_EQ((**guard_).wait(20000), platform::sync::WaitResult::Object);
  ASSERT_TRUE(waitForRestart());
  auto closes = hotSync_->closes();
  ASSERT_TRUE(closes);
  EXPECT_EQ(closes->size(), 1u);
}

// A reference count is read by AddRef then Release, whose return is the count; during the dialog
// it is one higher and afterwards back, showing StorageReference holds and releases it.
TEST_F(HandUiTest, LoginStoresBothValuesAndHoldsTheStorageWhileItRuns) {
  int32_t referencesDuring = 0;
  ui::script().add(ui::driveDialog("129", [&](ui::DialogDriver& d) {
    storage_->AddRef();
    referencesDuring = static_cast<int32_t>(storage_->Release());
    ASSERT_TRUE(d.type(kIdcLoginFirst, "Kim Lee"));
    ASSERT_TRUE(d.type(kIdcLoginSecond, "secret"));
    ASSERT_TRUE(d.press(ui::IDOK));
  }));
  storage_->AddRef();
  const int32_t referencesBefore = static_cast<int32_t>(storage_->Release());

  EXPECT_EQ(call("LoginWnd"), 1);

  EXPECT_EQ(referencesDuring, referencesBefore + 1);
  storage_->AddRef();
  EXPECT_EQ(static_cast<int32_t>(storage_->Release()), referencesBefore);
  EXPECT_EQ(stored("PilotUserName"), "Kim Lee");
  // The second edit's value is expected under "PilotPassword", the key HandLinkres string 3 gives.
  EXPECT_EQ(stored("PilotPassword"), "secret");
  auto closed = events("dialog-close");
  ASSERT_EQ(closed.size(), 1u);
  // The closed dialog's record names HandLinkres.dll as the module its template came from.
  EXPECT_EQ(closed[0].field("module"), std::optional<std::string>("HandLinkres.dll"));
}

TEST_F(HandUiTest, WithoutHandLinkresEachEntryTellsWhyAndShowsNoDialog) {
  ASSERT_TRUE(fs::deleteFile(bin() + "/HandLinkres.dll"));
  // Answers any box whose text names HandLinkres.dll with OK.
  ui::script().add(ui::Rule::message("*HandLinkres.dll: *", ui::IDOK, true));
  EXPECT_EQ(call("UserDlg"), 0);
  EXPECT_EQ(call("LoginWnd"), 0);
  auto boxes = events("box");
  ASSERT_EQ(boxes.size(), 2u);
  // rfind with position 0 is a prefix test: the text starts with the library path, then the load
  // failure's reason.
  EXPECT_EQ(boxes[0].field("text").value_or("").rfind(bin() + "/HandLinkres.dll: cannot load module", 0), 0u)
      << boxes[0].field("text").value_or("");
  // No dialog opened, so nothing is stored for either entry.
  EXPECT_TRUE(events("dialog-open").empty());
  EXPECT_EQ(stored("PilotUserName"), std::nullopt);
}

TEST_F(HandUiTest, LoadFailureTextKeepsPercentSignsAndIsCutAt510Bytes) {
  // HandUi in a folder whose name holds format characters and makes the text long.
  const std::string folder = root() + "/odd %1 %2 %s %%" + std::string(200, 'x') + "/" + std::string(200, 'y');
  ASSERT_TRUE(platform::makeFolders(folder));
  ASSERT_TRUE(fs::copyFile(bin() + "/HandUi.dll", folder + "/HandUi.dll", true));
  ui::script().add(ui::Rule::message("*", ui::IDOK));

  // Loading the copy from this folder makes loadResources look for HandLinkres.dll there, where
  // there is none.
  EXPECT_EQ(call("UserDlg", folder + "/HandUi.dll"), 0);

  auto boxes = events("box");
  ASSERT_EQ(boxes.size(), 1u);
  const std::string text = boxes[0].field("text").value_or("");
  // Exactly 510 bytes: the text was longer and was cut to kLoadFailureTextMax.
  EXPECT_EQ(text.size(), kLoadFailureTextMax);
  EXPECT_EQ(text.rfind(folder + "/HandLinkres.dll: ", 0), 0u) << "the path is shown as it is: " << text;
}

}  // namespace
}  // namespace handui
