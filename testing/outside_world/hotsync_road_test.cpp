// File: testing/outside_world/hotsync_road_test.cpp
// The HotSync road of the world: the service paired with the handheld of the UserData user "Ann", the
// product's HotSync set-up applied through the engine as HandLink's options apply it, the resident HotSync
// Manager started by the test, and each HotSync requested with `outsidectl hotsync sync --user Ann` (the
// conduits, the link server, the engine, HandLink over SYNC20 and NimboXlator over the CAP server stand-in). A
// first HotSync, scripted changes on both stores, a second, a third that writes nothing; the stores' texts
// against hotsync.<run>.expected and the handheld's journal free of calls outside a HotSync and of handles or
// conduits left open. Then the service unreachable during a HotSync and the handheld cancelling one: the
// HotSync fails, no store loses a record, and the next one completes.
#include <gtest/gtest.h>

#include "outside/sync20/fixture.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class HotSyncRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.handheld();
    world_.pair(kOnlineSystem, kHandheldSystem);
    ASSERT_FALSE(HasFailure());
    world_.startHotSyncManager();
  }

  void expectHotSync(const std::string& what) {
    const Ran r = world_.hotSync();
    EXPECT_EQ(r.status, 0) << what << ":\n" << r.out;
  }

  World world_;
};

TEST_F(HotSyncRoad, FirstHotSyncChangesOnEveryStoreThenAQuietOne) {
  expectHotSync("first HotSync");
  expectWorld("hotsync", "1", world_.stores());

  // The service, as another client: the dentist moved, Cho deleted, Ito added.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "1", "S1-0001", "DTSTART=20250310T150000",
                                 "DTEND=20250310T160000"},
        std::vector<std::string>{"nimbo", "delete", kUser, "3", "S3-0003"},
        std::vector<std::string>{"nimbo", "seed", kUser, "3", "Family-Name=Ito", "Given-Name=Mi"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The handheld, as its user: the memo deleted, another written, the to-do's text changed.
  {
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok()) << handheld.error().text();
    auto memos = handheld->records("MemoDB");
    ASSERT_TRUE(memos.ok() && memos->size() == 1u);
    ASSERT_TRUE(handheld->handheldDelete("MemoDB", memos->front().uid).ok());
    ASSERT_TRUE(handheld->handheldAdd("MemoDB", std::string("Parking level 3\0", 16)).ok());
  }

  expectHotSync("second HotSync");
  const std::string second = expectWorld("hotsync", "2", world_.stores());

  expectHotSync("third HotSync");
  EXPECT_EQ(worldText(world_.stores()), second) << "the third HotSync wrote";
  EXPECT_EQ(lifecycleFaults(), "");
}

TEST_F(HotSyncRoad, TheServiceUnreachableAndTheHandheldCancellingLoseNothing) {
  expectHotSync("first HotSync");
  const std::string first = worldText(world_.stores());

  world_.server().stop();
  const Ran unreachable = world_.hotSync();
  EXPECT_NE(unreachable.status, 0) << unreachable.out;
  world_.restartServer();
  EXPECT_EQ(worldText(world_.stores()), first);

  {
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok());
    ASSERT_TRUE(handheld->faults().add("fault sync.26 * match=AddressDB fail").ok());
  }
  const Ran cancelled = world_.hotSync();
  EXPECT_NE(cancelled.status, 0) << cancelled.out;
  EXPECT_EQ(worldText(world_.stores()), first);
  {
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok() && handheld->faults().clear().ok());
  }

  expectHotSync("HotSync after the failures");
  EXPECT_EQ(worldText(world_.stores()), first);
  EXPECT_EQ(lifecycleFaults(), "");
}

}  // namespace
}  // namespace testing::world
