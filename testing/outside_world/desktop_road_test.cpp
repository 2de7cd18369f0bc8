// File: testing/outside_world/desktop_road_test.cpp
// The desktop road of the world: NimboDesk run headless as its user runs it (its answers file pressing
// Synchronize on the main form) over every pair that is not the handheld's: the service with the Organizer file
// (every section both keep), with the contact-manager database through CVXACT3 (contacts, calendar, to-do) and
// with the address book (contacts), the pairs made by the engine's settings script. The pairs run in turn, so a
// record made in a store whose pair runs later reaches the stores of the earlier pairs at the next Synchronize:
// a first Synchronize and the one a new world needs, scripted changes on every store, a Synchronize and the one
// the changes need, then a quiet one writing nothing; the stores' texts after each against
// desktop.<run>.expected and the journals free of Organizer sessions or records left open. Then the service
// unreachable: NimboDesk says so, no store loses a record, and the next Synchronize completes.
#include <gtest/gtest.h>

#include "testing/home.h"
#include "testing/outside_world/desktop.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class DesktopRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.organizer();
    world_.contactManager();
    world_.addressBook();
    world_.pairs({{kOnlineSystem, kOrganizerSystem},
                  {kOnlineSystem, kContactManagerSystem},
                  {kOnlineSystem, kAddressBookSystem}});
    ASSERT_FALSE(HasFailure());
  }

  // The changes of every store between two Synchronizes, each made as the store's own user (or, for the
  // service, another client) makes it.
  void changeEveryStore();

  World world_;
};

void DesktopRoad::changeEveryStore() {
  // The service, as another client: the dentist moved to the afternoon, the milk bought, Ng's e-mail changed,
  // Cho deleted, Ito added.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "1", "S1-0001", "DTSTART=20250310T150000",
                                 "DTEND=20250310T160000"},
        std::vector<std::string>{"nimbo", "delete", kUser, "2", "S2-0001"},
        std::vector<std::string>{"nimbo", "edit", kUser, "3", "S3-0002", "E-Mail-Work=lu@example.com"},
        std::vector<std::string>{"nimbo", "delete", kUser, "3", "S3-0003"},
        std::vector<std::string>{"nimbo", "seed", kUser, "3", "Family-Name=Ito", "Given-Name=Mi"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Each local store, as its user: the Organizer's Wu, the contact manager's Vo and the address book's Dee
  // changed; the stand-up, Roe and Lee deleted; Kay added in all three (the same person entered in each), and a
  // to-do in the Organizer.
  ASSERT_NO_FATAL_FAILURE(changeOrganizerAsItsUser(world_.organizerFile()));
  ASSERT_NO_FATAL_FAILURE(changeContactManagerAsItsUser(world_.contactManagerDb()));
  ASSERT_NO_FATAL_FAILURE(changeAddressBookAsItsUser());
}

TEST_F(DesktopRoad, FirstRunChangesOnEveryStoreThenAQuietRun) {
  synchronize("first Synchronize");
  expectWorld("desktop", "1", world_.stores());
  synchronize("Synchronize bringing the later pairs' records to the earlier stores");
  expectWorld("desktop", "2", world_.stores());

  ASSERT_NO_FATAL_FAILURE(changeEveryStore());
  synchronize("Synchronize after the changes");
  expectWorld("desktop", "3", world_.stores());
  synchronize("Synchronize bringing the later stores' changes to the earlier stores");
  const std::string settled = expectWorld("desktop", "4", world_.stores());

  const DesktopRun quiet = synchronize("quiet Synchronize");
  EXPECT_EQ(quiet.writes.size(), 8u) << quiet.log;
  EXPECT_EQ(std::make_pair(quiet.writesA, quiet.writesB), std::make_pair(0, 0)) << quiet.log;
  EXPECT_EQ(worldText(world_.stores()), settled);
  EXPECT_EQ(lifecycleFaults(), "");
}

TEST_F(DesktopRoad, AServiceOutOfReachIsToldAndLosesNothing) {
  synchronize("first Synchronize");
  world_.server().stop();
  const std::string before = worldText(world_.stores());

  const DesktopRun refused = synchronize("Synchronize with the service out of reach", true);
  EXPECT_EQ(refused.status, 0) << refused.log;
  EXPECT_TRUE(refused.finished) << refused.log;
  // The connection's failure with the address tried, never a refused sign-in.
  ASSERT_EQ(refused.boxes.size(), 1u) << refused.log;
  EXPECT_EQ(refused.boxes[0].rfind("The connection to the Nimbo service failed.", 0), 0u) << refused.boxes[0];
  EXPECT_NE(refused.boxes[0].find("http://127.0.0.1:" + std::to_string(world_.port()) + "/cap"), std::string::npos)
      << refused.boxes[0];
  EXPECT_TRUE(refused.writes.empty()) << refused.log;
  EXPECT_EQ(worldText(world_.stores()), before);

  // With the service back the Synchronize the new world needed completes it, as if nothing had failed.
  world_.restartServer();
  synchronize("Synchronize with the service back");
  expectWorld("desktop", "2", world_.stores());
  EXPECT_EQ(lifecycleFaults(), "");
}

}  // namespace
}  // namespace testing::world
