// File: desktop/settings_command_test.cpp
// The settings command over a scripted engine double, with the real registry, the UserData stand-in and the
// HotSync Manager stand-in in its own process.
#include <gtest/gtest.h>

#include "desktop/conduits.h"
#include "desktop/hotsync_manager.h"
#include "desktop/settings_command.h"
#include "outside/hotsync/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"
#include "testing/engine_double/engine_double.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace nimbodesk {
namespace {

using ::testing::FailsWith;

namespace reg = platform::reg;
namespace process = platform::process;
using ::testing::PlatformHomeTest;
using connectors::SyncPairEntry;

// Creator codes built by the UserData fixture: kTodo is written to the to-do list's conduit key
// and settings, and kAddr marks a setting of a conduit that is never changed here.
constexpr uint32_t kTodo = outside::userdata::creator("todo");
constexpr uint32_t kAddr = outside::userdata::creator("addr");

// The default name lets a test vary only the section type and the enabled flag.
SyncPairEntry handheldPair(uint16_t type, bool enabled, const char* name = "PalmPilot Organizer") {
  SyncPairEntry e;
  e.sectionType = type;
  e.name = name;
  e.enabled = enabled ? 1 : 0;
  return e;
}

// What the engine double answers and saw: pairs become visible only once the configuration is loaded.
struct Script {
  // saved is what GetPairCount exposes. When ShowSettings is called, afterDialog, if set, replaces
  // it, standing for the user's change in the dialog.
  std::vector<SyncPairEntry> saved;
  std::optional<std::vector<SyncPairEntry>> afterDialog;
  // The codes the double returns for those engine calls; 0 means success.
  int32_t beginRc = 0, loadRc = 0, productRc = 0, showRc = 0;
  uint64_t show = 0, hide = 0;
  // Every engine call except GetErrorText, in order. SetOptionFlags is kept without its arguments,
  // so the expected lists do not depend on the masks.
  std::vector<std::string> calls;
};
// Points at the running test's script from SetUp to TearDown.
Script* g = nullptr;

// An empty conduit or a nullopt creator leaves that value unwritten, which the conduit check
// counts as missing.
void writeConduit(const char* key, const std::string& conduit, std::optional<uint32_t> creator) {
  auto k = reg::Key::create(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\" + key);
  ASSERT_TRUE(k);
  if (!conduit.empty()) {
    ASSERT_TRUE(k->setString("Conduit", conduit));
  }
  if (creator) {
    ASSERT_TRUE(k->setDword("Creator", *creator));
  }
}

bool keyExists(const char* key) {
  return reg::Key::open(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\" + key).ok();
}

class SettingsTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    g = &script_;
    // The double lists pairs only after LoadConfiguration, so a listing made before the load would
    // find none.
    engine_.pairsAfterLoad = true;
    // Only code 77 has engine text; any other failing code takes engineFailure's "engine code"
    // fallback.
    engine_.texts = {{77, "The engine is busy."}};
    engine_.onCall = [this](const std::string& call) -> std::optional<int32_t> {
      const std::string entry = call.substr(0, call.find(' '));
      if (entry == "GetErrorText") return std::nullopt;
      g->calls.push_back(entry == "SetOptionFlags" ? entry : call);
      if (entry == "BeginSession") return g->beginRc;
      if (entry == "LoadConfiguration") return g->loadRc;
      // The pairs are reloaded from the script on each listing, so the second listing sees the
      // afterDialog swap.
      if (entry == "GetPairCount") engine_.pairs = g->saved;
      if (entry == "SetOptionFlags") {
        unsigned long long show = 0, hide = 0;
        (void)std::sscanf(call.c_str(), "SetOptionFlags %llx %llx", &show, &hide);
        g->show = show;
        g->hide = hide;
      }
      if (entry == "SetProductName") return g->productRc;
      if (entry == "ShowSettings") {
        if (g->afterDialog) g->saved = *g->afterDialog;
        return g->showRc;
      }
      // Calls not answered here are left to the double's own answer.
      return std::nullopt;
    };
    api_ = engine_.api();
    folder_ = PlatformHomeTest::root() + "/Nimbo";
    context_.engine = &api_;
    context_.productName = "NimboDesk";
    context_.programFolder = folder_;
    context_.accountSource = [this] { ++accountSourceCalls_; };
    auto users = outside::userdata::Store::open();
    ASSERT_TRUE(users);
    users_.emplace(std::move(*users));
  }
  void TearDown() override {
    // End every HotSync Manager this test or the code under test started.
    if (auto f = outside::hotsync::Fixture::open()) {
      if (auto starts = f->starts()) {
        for (const auto& s : *starts) {
          if (auto p = process::open(std::stoi(s.subject))) (void)p->terminate(1);
        }
      }
    }
    g = nullptr;
  }

  // Installs and starts the HotSync Manager stand-in; returns its window.
  platform::ui::HWND startHotSync() {
    auto f = outside::hotsync::Fixture::open();
    EXPECT_TRUE(f);
    if (!f) return 0;
    auto path = f->install({PlatformHomeTest::bin()});
    EXPECT_TRUE(path) << (path ? "" : path.error().text());
    if (!path) return 0;
    auto p = process::start(*path, "", process::kShowDefault, false);
    EXPECT_TRUE(p);
    EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return isHotSyncManagerRunning(); }));
    return outside::hotsync::Fixture::window();
  }

  Script script_;
  ::testing::EngineDouble engine_;
  connectors::EngineApi api_;
  std::string folder_;
  SettingsContext context_;
  int accountSourceCalls_ = 0;
  std::optional<outside::userdata::Store> users_;
};

TEST(OptionMasksTest, SwitchTable) {
  // The five show bits set when their switches are absent or on.
  constexpr uint64_t kAllShown = 0x200 | 0x8 | 0x40000 | 0x20000 | 0x10;
  struct Row {
    const char* name;
    std::map<std::string, std::string> options;
    OptionMasks masks;
  };
  // Rows trace the rule: 0x500 is always hidden, and a switch is off only for the text "0".
  // ShowFilters is inverted: "0" moves 0x8000 from hide to show, while any other switch set to "0"
  // moves its bit from show to hide.
  const Row rows[] = {
      {"every switch absent", {}, {kAllShown, 0x500 | 0x8000}},
      {"every switch 1", {{"ShowApplyToAll", "1"}, {"ShowFieldMapping", "1"}, {"ShowConfirmations", "1"},
                          {"ShowConflicts", "1"}, {"ShowSettings", "1"}, {"ShowFilters", "1"}},
       {kAllShown, 0x500 | 0x8000}},
      {"ShowFilters 0 shows the filter page", {{"ShowFilters", "0"}}, {kAllShown | 0x8000, 0x500}},
      {"ShowConflicts 0 hides", {{"ShowConflicts", "0"}}, {kAllShown & ~0x20000ull, 0x500 | 0x8000 | 0x20000}},
      {"any other text is on", {{"ShowSettings", "no"}}, {kAllShown, 0x500 | 0x8000}},
      {"all off", {{"ShowApplyToAll", "0"}, {"ShowFieldMapping", "0"}, {"ShowConfirmations", "0"},
                   {"ShowConflicts", "0"}, {"ShowSettings", "0"}, {"ShowFilters", "0"}},
       {0x8000, 0x500 | kAllShown}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto masks = optionMasks([&](std::string_view key) -> std::optional<std::string> {
      auto it = row.options.find(std::string(key));
      if (it == row.options.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(masks.show, row.masks.show);
    EXPECT_EQ(masks.hide, row.masks.hide);
  }
}

// The key goes and the app counts as changed when the pair was disabled, the conduit lies outside
// the program's folder, or the conduit or creator is missing or 0. A pair switched on with a
// correct key keeps its key but still reports a change.
TEST_F(SettingsTest, ConduitCheckTable) {
  const std::string inFolder = folder_ + "/Conduits/todocond.dll";
  struct Row {
    const char* name;
    bool before, after;
    std::string conduit;
    std::optional<uint32_t> creator;
    bool keyStays, changed;
  };
  const Row rows[] = {
      {"unchanged", true, true, inFolder, kTodo, true, false},
      {"pair disabled", true, false, inFolder, kTodo, false, true},
      {"conduit moved to another folder", true, true, "/opt/Other/todocond.dll", kTodo, false, true},
      {"folder that only starts like the program's", true, true, folder_ + "Old/todocond.dll", kTodo, false, true},
      {"conduit missing", true, true, "", kTodo, false, true},
      {"creator 0", true, true, inFolder, 0u, false, true},
      {"creator missing", true, true, inFolder, std::nullopt, false, true},
      {"pair switched on, key still right", false, true, inFolder, kTodo, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the whole Pilot Desktop tree so each row starts from just its own key.
    ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, kPilotDesktopKey)->deleteTree(""));
    writeConduit("ApplicationCorvaneTodoList", row.conduit, row.creator);
    HandheldApps apps = handheldApps();
    apps[0].enabledBefore = row.before;
    apps[0].enabledAfter = row.after;
    // The folder ends in "/", so "NimboOld/..." does not pass for a file inside "Nimbo/"; the row
    // above shows that a shared prefix is not enough.
    EXPECT_EQ(checkConduitRegistration(apps, folder_ + "/"), row.changed);
    EXPECT_TRUE(apps[0].keyPresent);
    EXPECT_EQ(apps[0].changed, !row.keyStays);
    EXPECT_EQ(keyExists("ApplicationCorvaneTodoList"), row.keyStays);
    EXPECT_FALSE(apps[1].changed || apps[1].keyPresent);
  }
  // Without the "Pilot Desktop" key there is nothing to check.
  ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, "Software\\U.S. Robotics")->deleteTree("Pilot Desktop"));
  HandheldApps apps = handheldApps();
  apps[0].enabledAfter = true;
  EXPECT_FALSE(checkConduitRegistration(apps, folder_));
}

TEST_F(SettingsTest, UserResetSkipsAUserAlreadySetAndStopsAtAFailingCall) {
  uint32_t ann = *users_->addUser("Ann", "AnnF");
  uint32_t bob = *users_->addUser("Bob", "BobF");
  uint32_t cid = *users_->addUser("Cid", "CidF");
  ASSERT_TRUE(users_->putSetting(ann, kTodo, {5, 0, true}));
  // Bob's kept value makes the walk skip him, so only Ann and Cid are counted (2). Cid's
  // address-book setting stays 7 because only the to-do conduit changed.
  ASSERT_TRUE(users_->putSetting(bob, kTodo, {kUserSettingKept, 0, true}));
  ASSERT_TRUE(users_->putSetting(cid, kTodo, {7, 0, true}));
  ASSERT_TRUE(users_->putSetting(cid, kAddr, {7, 0, true}));
  HandheldApps apps = handheldApps();
  apps[0].changed = true;  // to-do list only

  auto reset = resetUserConduitSettings(apps);
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(*reset, 2);
  EXPECT_EQ(users_->setting(ann, kTodo)->value(), (outside::userdata::Setting{0, 0, true}));
  EXPECT_EQ(users_->setting(bob, kTodo)->value(), (outside::userdata::Setting{kUserSettingKept, 0, true}));
  EXPECT_EQ(users_->setting(cid, kTodo)->value(), (outside::userdata::Setting{0, 0, true}));  // after the kept one
  EXPECT_EQ(users_->setting(cid, kAddr)->value().a, 7);  // not a changed conduit

  // A failing read ends the walk: the users after it keep their setting.
  ASSERT_TRUE(users_->putSetting(ann, kTodo, {5, 0, true}));
  ASSERT_TRUE(users_->putSetting(cid, kTodo, {7, 0, true}));
  // Bob's read fails with -9. Ann, walked before him, is reset to 0, while Cid after him keeps 7,
  // and the error names Bob and the code.
  ASSERT_TRUE(users_->faults().add("fault userdata.115 * match=" + std::to_string(bob) + " result=-9"));
  reset = resetUserConduitSettings(apps);
  ASSERT_FALSE(reset);
  EXPECT_THAT(reset, FailsWith(platform::errc::kReadFault, "UserGetConduitSetting for user Bob failed with -9"));
  EXPECT_EQ(users_->setting(ann, kTodo)->value().a, 0);
  EXPECT_EQ(users_->setting(cid, kTodo)->value().a, 7);

  ASSERT_TRUE(users_->faults().clear());
  // A refused write for Ann ends the walk with a write fault.
  ASSERT_TRUE(users_->faults().add("fault userdata.117 1 match=" + std::to_string(ann) + " refuse"));
  reset = resetUserConduitSettings(apps);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().code, platform::errc::kWriteFault);
}

TEST_F(SettingsTest, LoadsTheConfigurationBeforeListingAndLeavesHotSyncAloneWithoutChange) {
  platform::ui::HWND hsm = startHotSync();
  ASSERT_NE(hsm, 0u);
  // An enabled type-4 pair, a disabled type-3 one and an enabled type-0 one. The dialog changes
  // nothing, so the check finds no change.
  script_.saved = {handheldPair(4, true), handheldPair(3, false), handheldPair(0, true, "Nimbo Online")};
  writeConduit("ApplicationCorvaneTodoList", folder_ + "/todo.dll", kTodo);
  context_.option = [](std::string_view key) -> std::optional<std::string> {
    if (key == "ShowFilters") return std::string("0");
    return std::nullopt;
  };

  auto out = runSettingsCommand(context_);
  ASSERT_TRUE(out) << out.error().text();
  // LoadConfiguration comes before the first GetPairCount, and the second listing follows
  // ShowSettings; EndSession ends the list.
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{"BeginSession", "LoadConfiguration 3", "GetPairCount", "SetOptionFlags",
                                      "SetProductName NimboDesk", "ShowSettings NimboDesk NimboLinkServer.dll",
                                      "GetPairCount", "EndSession"}));
  // ShowFilters "0" moves 0x8000 into show, as in the switch table's row.
  EXPECT_EQ(script_.show, 0x200u | 0x8 | 0x40000 | 0x20000 | 0x10 | 0x8000);
  EXPECT_EQ(script_.hide, 0x500u);
  EXPECT_EQ(accountSourceCalls_, 2) << "before the dialog and after it";
  EXPECT_TRUE(out->apps[0].enabledBefore && out->apps[0].enabledAfter);
  EXPECT_FALSE(out->apps[2].enabledBefore);  // enabled, but not a handheld pair
  EXPECT_FALSE(out->conduitsChanged);
  EXPECT_FALSE(out->hotSyncRestarted);
  // Same window and no close recorded: the running manager was left alone.
  EXPECT_EQ(outside::hotsync::Fixture::window(), hsm);
  auto f = outside::hotsync::Fixture::open();
  EXPECT_EQ(f->closes()->size(), 0u);
  EXPECT_TRUE(keyExists("ApplicationCorvaneTodoList"));
}

// Each failure still ends with EndSession, and the error code is the engine's. A refused product
// name and a cancelled dialog return success with no second listing.
TEST_F(SettingsTest, EngineFailuresAndCancelTable) {
  struct Row {
    const char* name;
    int32_t beginRc, loadRc, productRc, showRc;
    uint32_t code;  // 0: success
    const char* text;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"BeginSession fails", 77, 0, 0, 0, 77, "BeginSession failed: The engine is busy.",
       {"BeginSession", "EndSession"}},
      {"LoadConfiguration fails without text", 0, 12, 0, 0, 12, "LoadConfiguration failed: engine code 12",
       {"BeginSession", "LoadConfiguration 3", "EndSession"}},
      {"product name refused: no dialog", 0, 0, 1, 0, 0, "",
       {"BeginSession", "LoadConfiguration 3", "GetPairCount", "SetOptionFlags", "SetProductName NimboDesk",
        "EndSession"}},
      {"dialog cancelled: no conduit check", 0, 0, 0, 2, 0, "",
       {"BeginSession", "LoadConfiguration 3", "GetPairCount", "SetOptionFlags", "SetProductName NimboDesk",
        "ShowSettings NimboDesk NimboLinkServer.dll", "EndSession"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // afterDialog would disable the pair, but no row gets past the dialog, so the conduit key
    // always stays.
    script_ = Script{};
    script_.saved = {handheldPair(4, true)};
    script_.afterDialog = std::vector<SyncPairEntry>{handheldPair(4, false)};
    script_.beginRc = row.beginRc;
    script_.loadRc = row.loadRc;
    script_.productRc = row.productRc;
    script_.showRc = row.showRc;
    writeConduit("ApplicationCorvaneTodoList", folder_ + "/todo.dll", kTodo);
    auto out = runSettingsCommand(context_);
    if (row.code == 0) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_FALSE(out->conduitsChanged);
    } else {
      EXPECT_THAT(out, FailsWith(row.code, row.text));
    }
    EXPECT_EQ(script_.calls, row.calls);
    EXPECT_TRUE(keyExists("ApplicationCorvaneTodoList"));
  }
}

// The dialog disables the to-do pair, so its key is removed, the manager is closed once and
// started again, and Ann's setting is reset.
TEST_F(SettingsTest, ChangedConduitRestartsAHotSyncManagerThatClosesOnce) {
  platform::ui::HWND first = startHotSync();
  ASSERT_NE(first, 0u);
  uint32_t ann = *users_->addUser("Ann", "AnnF");
  ASSERT_TRUE(users_->putSetting(ann, kTodo, {3, 0, false}));
  script_.saved = {handheldPair(4, true)};
  script_.afterDialog = std::vector<SyncPairEntry>{handheldPair(4, false)};
  writeConduit("ApplicationCorvaneTodoList", folder_ + "/todo.dll", kTodo);

  auto out = runSettingsCommand(context_);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->conduitsChanged);
  EXPECT_TRUE(out->hotSyncRestarted);
  EXPECT_EQ(out->usersReset, 1);
  EXPECT_FALSE(keyExists("ApplicationCorvaneTodoList"));
  EXPECT_EQ(users_->setting(ann, kTodo)->value(), (outside::userdata::Setting{0, 0, true}));

  auto f = outside::hotsync::Fixture::open();
  ASSERT_TRUE(f);
  // Waits up to 20 s for the second start to be recorded.
  EXPECT_TRUE(platform::clock::waitUntil(20000, [&] { return f->starts()->size() == 2; }));
  ASSERT_EQ(f->starts()->size(), 2u);
  EXPECT_EQ((*f->starts())[1].result, "show=10");
  EXPECT_EQ(f->closes()->size(), 1u);
  EXPECT_TRUE(platform::clock::waitUntil(20000, [&] { return isHotSyncManagerRunning(); }));
  EXPECT_NE(outside::hotsync::Fixture::window(), first);
}

TEST_F(SettingsTest, AHotSyncManagerThatDoesNotCloseIsNotRestartedAndTheFailureIsReturned) {
  ASSERT_NE(startHotSync(), 0u);
  auto f = outside::hotsync::Fixture::open();
  ASSERT_TRUE(f);
  // The manager ignores every close request, so the restart waits out its timeout.
  ASSERT_TRUE(f->faults().add("fault hsm.close * ignore"));
  uint32_t ann = *users_->addUser("Ann", "AnnF");
  ASSERT_TRUE(users_->putSetting(ann, kTodo, {3, 0, false}));
  script_.saved = {handheldPair(4, true)};
  script_.afterDialog = std::vector<SyncPairEntry>{handheldPair(4, false)};
  writeConduit("ApplicationCorvaneTodoList", folder_ + "/todo.dll", kTodo);

  // The wait is read off the manual clock, which must have moved by at least the 5 s timeout.
  platform::clock::testing::useManualClock(1'800'000'000);
  const uint64_t before = platform::clock::tickMs();
  auto out = runSettingsCommand(context_);
  const uint64_t waited = platform::clock::tickMs() - before;
  platform::clock::testing::useRealClock();
  EXPECT_THAT(out, FailsWith(platform::errc::kTimeout, "did not close within 5 s"));
  EXPECT_GE(waited, 5000u);
  // Only the first start is recorded: the manager that would not close was not restarted and still
  // runs.
  EXPECT_EQ(f->starts()->size(), 1u);
  EXPECT_TRUE(isHotSyncManagerRunning());
  // The users are reset all the same.
  EXPECT_EQ(users_->setting(ann, kTodo)->value(), (outside::userdata::Setting{0, 0, true}));
}

}  // namespace
}  // namespace nimbodesk
