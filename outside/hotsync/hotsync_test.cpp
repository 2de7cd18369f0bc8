// File: outside/hotsync/hotsync_test.cpp
// HotSync.exe in its own process: install, start with a show state, and the close requests with their rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "outside/hotsync/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"

namespace outside::hotsync {
namespace {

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

  // Starts the installed program and waits (bounded) for its window.
  ui::HWND start(int show = process::kShowDefault) {
    auto p = process::start(fixture_->programPath(), "HotSync.exe -resident", show, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return 0;
    guard_ = std::make_unique<::testing::helper::ChildGuard>(*p);
    EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return Fixture::isRunning(); }));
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
  EXPECT_TRUE(ui::isIconic(hwnd));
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

}  // namespace
}  // namespace outside::hotsync
