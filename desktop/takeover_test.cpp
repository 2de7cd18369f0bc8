// File: desktop/takeover_test.cpp
// The take-over check and restore against the registry and the HotSync Manager stand-in.
#include <gtest/gtest.h>

#include "desktop/conduits.h"
#include "desktop/hotsync_manager.h"
#include "desktop/takeover.h"
#include "outside/hotsync/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "testing/home.h"

namespace nimbodesk {
namespace {

namespace reg = platform::reg;
namespace process = platform::process;
using ::testing::PlatformHomeTest;

// An ASSERT here leaves only this helper on failure. The calling test carries on.
void setConduit(const std::string& key, const std::string& value) {
  auto k = reg::Key::create(reg::Root::CurrentUser, key);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->setString("Conduit", value));
}

bool exists(const std::string& key) { return reg::Key::open(reg::Root::CurrentUser, key).ok(); }

std::string conduitOf(const std::string& key) {
  auto k = reg::Key::open(reg::Root::CurrentUser, key);
  return k ? k->getString("Conduit").valueOr("<none>") : "<no key>";
}

const std::string kTrue = kTrueSyncKey;
const std::string kPilot = kPilotDesktopKey;

class TakeoverTest : public PlatformHomeTest {
 protected:
  // Every process the HotSync fixture saw start is ended, using the recorded subject as its
  // process id, so no manager outlives a test.
  void TearDown() override {
    if (auto f = outside::hotsync::Fixture::open())
      if (auto starts = f->starts())
        for (const auto& s : *starts)
          if (auto p = process::open(std::stoi(s.subject))) (void)p->terminate(1);
  }
};

// Each row sets at most Component1 in each tree and checks what checkTakeover makes of Component1.
TEST_F(TakeoverTest, CheckTable) {
  struct Row {
    const char* name;
    bool trueSync;
    const char* hotSyncConduit;  // of Component1; nullptr: no such key
    bool flagged;
  };
  const Row rows[] = {
      {"no TrueSync key", false, "", false},
      {"empty HotSync conduit", true, "", true},
      {"single blank counts as empty", true, " ", true},
      {"two blanks do not", true, "  ", false},
      {"HotSync conduit in place", true, "C:\\Palm\\todo.dll", false},
      {"no HotSync component key", true, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)reg::Key::create(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics");
    if (row.trueSync) setConduit(kTrue + "\\Component1", "C:\\TrueSync\\old.dll");
    if (row.hotSyncConduit) setConduit(kPilot + "\\Component1", row.hotSyncConduit);
    Takeover t = checkTakeover();
    EXPECT_EQ(t.found, row.flagged);
    EXPECT_EQ(t.entries[1].flagged, row.flagged);
    EXPECT_EQ(t.entries[1].key, "Component1");
    // The TrueSync path is kept whether or not the entry ends up flagged.
    EXPECT_EQ(t.entries[1].conduit, row.trueSync ? "C:\\TrueSync\\old.dll" : "");
    // Component0 is never written, so it must never be flagged.
    EXPECT_FALSE(t.entries[0].flagged);
  }
}

// Only Component0 is flagged, because Component2 still has a path. Deep\Deeper and
// ApplicationTrueSync\Sub show that whole trees are deleted. The fixture is installed but never
// started, so zero starts means the restart was skipped.
TEST_F(TakeoverTest, RestoreWritesBackDeletesBothTreesAndLeavesAStoppedHotSyncAlone) {
  auto f = outside::hotsync::Fixture::open();
  ASSERT_TRUE(f && f->install({PlatformHomeTest::bin()}));
  setConduit(kTrue + "\\Component0", "/palm/date.dll");
  setConduit(kTrue + "\\Component2", "/palm/memo.dll");
  setConduit(kTrue + "\\Deep\\Deeper", "x");
  setConduit(kPilot + "\\Component0", " ");
  setConduit(kPilot + "\\Component2", "/kept/memo.dll");
  setConduit(kPilot + "\\ApplicationTrueSync\\Sub", "y");
  Takeover t = checkTakeover();
  ASSERT_TRUE(t.found);
  auto restored = restoreTakeover(t);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(conduitOf(kPilot + "\\Component0"), "/palm/date.dll");
  EXPECT_EQ(conduitOf(kPilot + "\\Component2"), "/kept/memo.dll");  // not flagged: untouched
  EXPECT_FALSE(exists(kPilot + "\\ApplicationTrueSync"));
  EXPECT_FALSE(exists(kTrue));
  EXPECT_FALSE(checkTakeover().found);
  EXPECT_EQ(f->starts()->size(), 0u);
}

TEST_F(TakeoverTest, RestoreRestartsARunningHotSyncManager) {
  auto f = outside::hotsync::Fixture::open();
  ASSERT_TRUE(f);
  auto path = f->install({PlatformHomeTest::bin()});
  ASSERT_TRUE(path);
  ASSERT_TRUE(process::start(*path, "", process::kShowDefault, false));
  // The restore runs only once the manager is seen running, so the restart path is the one taken.
  ASSERT_TRUE(platform::clock::waitUntil(20000, [] { return isHotSyncManagerRunning(); }));
  setConduit(kTrue + "\\Component3", "/palm/todo.dll");
  setConduit(kPilot + "\\Component3", "");
  auto restored = restoreTakeover(checkTakeover());
  ASSERT_TRUE(restored) << restored.error().text();
  // Two starts (the test's own and the restart) and one close mean the restore stopped the manager
  // and started it again.
  EXPECT_TRUE(platform::clock::waitUntil(20000, [&] { return f->starts()->size() == 2; }));
  EXPECT_EQ(f->closes()->size(), 1u);
}

TEST_F(TakeoverTest, DeletingATreeNeedsAName) {
  auto k = reg::Key::create(reg::Root::CurrentUser, "Software\\U.S. Robotics");
  ASSERT_TRUE(k);
  // An empty name fails with kBadKeyName and a missing child with errc::kNotFound. Neither call
  // removes the parent.
  auto empty = deleteKeyTree(*k, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, kBadKeyName);
  auto missing = deleteKeyTree(*k, "Nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::errc::kNotFound);
  EXPECT_TRUE(exists("Software\\U.S. Robotics"));
}

}  // namespace
}  // namespace nimbodesk
