// File: testing/outside_world/organizer_road_test.cpp
// The Organizer road of the world alone: the service and an Organizer file paired by the engine's tool over
// every section both keep, each pass a `cvengine-tool sync` of each section pair. A first pass, scripted
// changes on both stores, a second, a third that writes nothing; the stores' texts against
// organizer.<run>.expected and the Organizer library's journal free of sessions or records left open. Then the
// file refusing to open (the library's open call failing): the connector's text, no store loses a record, and
// the next pass with the file opening again completes.
#include <gtest/gtest.h>

#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class OrganizerRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.organizer();
    world_.pair(kOnlineSystem, kOrganizerSystem);
    ASSERT_FALSE(HasFailure());
    pairs_ = sectionPairs(kOnlineSystem, kOrganizerSystem);
    ASSERT_EQ(pairs_.count(kCalendar) + pairs_.count(kContacts) + pairs_.count(kToDo), 3u);
  }

  World world_;
  std::map<int, int64_t> pairs_;
};

TEST_F(OrganizerRoad, FirstPassChangesOnEveryStoreThenAQuietPass) {
  syncPass("organizer", "first pass", pairs_);
  expectWorld("organizer", "1", world_.stores());

  // The service, as another client: the dentist moved to the afternoon, the milk bought, Ito added.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "1", "S1-0001", "DTSTART=20250310T150000",
                                 "DTEND=20250310T160000"},
        std::vector<std::string>{"nimbo", "delete", kUser, "2", "S2-0001"},
        std::vector<std::string>{"nimbo", "seed", kUser, "3", "Family-Name=Ito", "Given-Name=Mi"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The Organizer, as its user: Wu's company changed, the stand-up deleted, Kay and a to-do added.
  ASSERT_NO_FATAL_FAILURE(changeOrganizerAsItsUser(world_.organizerFile()));

  syncPass("organizer", "second pass", pairs_);
  const std::string second = expectWorld("organizer", "2", world_.stores());

  const Pass third = syncPass("organizer", "third pass", pairs_);
  EXPECT_EQ(std::make_pair(third.writesA, third.writesB), std::make_pair(0, 0)) << third.out;
  EXPECT_EQ(worldText(world_.stores()), second);
  EXPECT_EQ(lifecycleFaults(), "");
}

TEST_F(OrganizerRoad, AFileThatRefusesToOpenFailsWithTheConnectorsTextAndLosesNothing) {
  syncPass("organizer", "first pass", pairs_);
  const std::string first = worldText(world_.stores());
  ASSERT_EQ(ctl({"org", "fault", "add", "fault", "org.200", "*", "error=7"}).status, 0);

  const Pass refused = syncPass("organizer", "pass on a file that does not open", pairs_, true);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("Organizer"), std::string::npos) << refused.out;
  EXPECT_EQ(std::make_pair(refused.writesA, refused.writesB), std::make_pair(0, 0)) << refused.out;
  EXPECT_EQ(worldText(world_.stores()), first);

  ASSERT_EQ(ctl({"org", "fault", "clear"}).status, 0);
  const Pass next = syncPass("organizer", "pass with the file open again", pairs_);
  EXPECT_EQ(std::make_pair(next.writesA, next.writesB), std::make_pair(0, 0)) << next.out;
  EXPECT_EQ(worldText(world_.stores()), first);
  EXPECT_EQ(lifecycleFaults(), "");
}

}  // namespace
}  // namespace testing::world
