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

#include "outside/actole/act_db.h"
#include "outside/orgapi32/fixture.h"
#include "outside/wab32/fixture.h"
#include "platform/base/clock.h"
#include "testing/home.h"
#include "testing/outside_world/desktop.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

namespace act = outside::actole;
namespace org = outside::orgapi32;
namespace wab = outside::wab32;

class DesktopRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.organizer();
    world_.contactManager();
    world_.addressBook();
    world_.pair(kOnlineSystem, kOrganizerSystem);
    world_.pair(kOnlineSystem, kContactManagerSystem);
    world_.pair(kOnlineSystem, kAddressBookSystem);
    ASSERT_FALSE(HasFailure());
  }

  // The changes of every store between two Synchronizes, each made as the store's own user (or, for the
  // service, another client) makes it.
  void changeEveryStore();

  World world_;
};

// The contact manager's stamp of an edit made now (it stamps to the minute, in local time).
DATE editStamp() {
  const platform::clock::DateTime now = platform::clock::localNow();
  auto stamp = act::makeDate(now.year, now.month, now.day, now.hour, now.minute);
  return stamp.ok() ? *stamp : DATE{};
}

// The address book's contact with this last name ({} when there is none).
wab::Id contactNamed(wab::Fixture& book, const std::string& surname) {
  for (const auto& [id, type] : book.entries().valueOr({})) {
    wab::Props p = book.props(id).valueOr({});
    auto it = p.find(wab::PR_SURNAME);
    if (it != p.end() && std::get<std::string>(it->second) == surname) return id;
  }
  return {};
}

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
    const Ran r = run("outsidectl", args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The Organizer, as its user: Wu's company changed, the stand-up deleted, Kay and a to-do added.
  {
    auto file = org::OrgFile::open(world_.organizerFile());
    ASSERT_TRUE(file.ok()) << file.error().text();
    auto id = [&](uint32_t key1, uint32_t key2) {
      auto q = file->db().prepare("SELECT id FROM records WHERE key1 = ? AND key2 = ?");
      EXPECT_TRUE(q.ok());
      q->bind(1, int64_t{key1}).bind(2, int64_t{key2});
      EXPECT_TRUE(q->step().valueOr(false)) << key1 << "|" << key2;
      return q->int64(0);
    };
    const int64_t wu = id(100, 1), standup = id(100, 3);
    const std::string company = org::textValue("Wayne");
    auto put = file->db().prepare("UPDATE vals SET value = ? WHERE rec = ? AND field = 10");
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(put->bindBlob(1, {reinterpret_cast<const uint8_t*>(company.data()), company.size()}).bind(2, wu).run().ok());
    for (const char* sql : {"DELETE FROM vals WHERE rec = ?", "DELETE FROM records WHERE id = ?"}) {
      auto d = file->db().prepare(sql);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d->bind(1, standup).run().ok());
    }
  }
  ASSERT_TRUE(seed({"org", "load", world_.organizerFile()}, "orgapi32/changes.txt").ok());
  // The contact manager, as its user: Vo's company changed, Roe deleted, Kay added (the user enters the person
  // the Organizer's user added too).
  {
    auto db = act::ActDb::open(world_.contactManagerDb());
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(db->update("C-0001", {{25, {"Soylent Corp", std::nullopt}}, {act::field::kEditStamp, {"", editStamp()}}}).ok());
    ASSERT_TRUE(db->remove("C-0002").ok());
  }
  ASSERT_TRUE(seed({"act", "load", world_.contactManagerDb()}, "actole/changes.txt").ok());
  {
    auto db = act::ActDb::open(world_.contactManagerDb());
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(db->update("C-0003", {{act::field::kEditStamp, {"", editStamp()}}}).ok());
  }
  // The address book, as its user: Dee's company changed, Lee deleted, Kay added.
  {
    auto book = wab::Fixture::open();
    ASSERT_TRUE(book.ok()) << book.error().text();
    const wab::Id dee = contactNamed(*book, "Dee"), lee = contactNamed(*book, "Lee");
    ASSERT_FALSE(dee.empty());
    ASSERT_FALSE(lee.empty());
    wab::Props p = book->props(dee).valueOr({});
    p[wab::PR_COMPANY_NAME] = std::string("Hooli");
    ASSERT_TRUE(book->save(dee, wab::MAPI_MAILUSER, p).ok());
    ASSERT_TRUE(book->remove(lee).ok());
  }
  ASSERT_TRUE(seed({"wab", "load"}, "wab32/changes.txt").ok());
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
