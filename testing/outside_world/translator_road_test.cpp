// File: testing/outside_world/translator_road_test.cpp
// The contact-manager road of the world alone: the service and a contact-manager database (CVXACT3, the
// translator plug-in, over the "ACTOLE.DATABASE" stand-in) paired by the engine's tool over contacts, calendar
// and to-do, each pass a `cvengine-tool sync` of each section pair. A first pass (a contact both hold matched,
// not doubled), scripted changes on both stores, a second, a third that writes nothing; the stores' texts
// against translator.<run>.expected. Then the database locked by another program: the translator's text, no
// store loses a record, and the next pass completes.
#include <gtest/gtest.h>

#include "outside/actole/act_db.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class TranslatorRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.contactManager();
    world_.pair(kOnlineSystem, kContactManagerSystem);
    ASSERT_FALSE(HasFailure());
    pairs_ = sectionPairs(kOnlineSystem, kContactManagerSystem);
    ASSERT_EQ(pairs_.count(kCalendar) + pairs_.count(kContacts) + pairs_.count(kToDo), 3u);
  }

  World world_;
  std::map<int, int64_t> pairs_;
};

TEST_F(TranslatorRoad, FirstPassChangesOnEveryStoreThenAQuietPass) {
  syncPass("translator", "first pass", pairs_);
  expectWorld("translator", "1", world_.stores());

  // The service, as another client: Ng's e-mail changed, Cho deleted, an appointment added.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "3", "S3-0002", "E-Mail-Work=lu@example.com"},
        std::vector<std::string>{"nimbo", "delete", kUser, "3", "S3-0003"},
        std::vector<std::string>{"nimbo", "seed", kUser, "1", "SUMMARY=Lunch", "DTSTART=20250313T120000",
                                 "DTEND=20250313T130000"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The contact manager, as its user: Vo's company changed, Roe deleted, Kay added.
  ASSERT_NO_FATAL_FAILURE(changeContactManagerAsItsUser(world_.contactManagerDb()));

  syncPass("translator", "second pass", pairs_);
  const std::string second = expectWorld("translator", "2", world_.stores());

  const Pass third = syncPass("translator", "third pass", pairs_);
  EXPECT_EQ(std::make_pair(third.writesA, third.writesB), std::make_pair(0, 0)) << third.out;
  EXPECT_EQ(worldText(world_.stores()), second);
}

// The contact manager stamps its records to the minute, so whether a record the last pass wrote is read again or
// handed over as unchanged depends on whether the next pass starts in the same minute. Every stamp moved back a
// day stands for a next pass in a later minute: the records are handed over unchanged, and the service's changes
// to them must still be written there, not wait for an edit in the contact manager that may never come.
TEST_F(TranslatorRoad, TheServicesChangesReachRecordsHandedOverAsUnchanged) {
  syncPass("translator", "first pass", pairs_);
  {
    namespace act = outside::actole;
    auto db = act::ActDb::open(world_.contactManagerDb());
    ASSERT_TRUE(db.ok()) << db.error().text();
    for (act::Kind kind : {act::Kind::kContact, act::Kind::kActivity, act::Kind::kNote, act::Kind::kEmail}) {
      for (const std::string& uid : db->all(kind).valueOr({})) {
        auto stamp = db->field(uid, act::field::kEditStamp);
        ASSERT_TRUE(stamp.ok() && stamp->date) << uid;
        ASSERT_TRUE(db->update(uid, {{act::field::kEditStamp, {"", *stamp->date - 1}}}).ok()) << uid;
      }
    }
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "3", "S3-0002", "Org-Name=Hooli"},
        std::vector<std::string>{"nimbo", "edit", kUser, "1", "S1-0001", "DTSTART=20250310T150000",
                                 "DTEND=20250310T160000"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  const Pass second = syncPass("translator", "pass after the service's changes", pairs_);
  EXPECT_EQ(std::make_pair(second.writesA, second.writesB), std::make_pair(0, 2)) << second.out;
  const std::string text = contactManagerText(world_.contactManagerDb());
  EXPECT_NE(text.find("  25 \"Hooli\""), std::string::npos) << text;
  EXPECT_NE(text.find("  27 \"Dentist\"\n  28 @2025-03-10 15:00:00\n  29 @2025-03-10 16:00:00"), std::string::npos)
      << text;
  const Pass third = syncPass("translator", "quiet pass", pairs_);
  EXPECT_EQ(std::make_pair(third.writesA, third.writesB), std::make_pair(0, 0)) << third.out;
}

TEST_F(TranslatorRoad, ALockedDatabaseFailsWithTheTranslatorsTextAndLosesNothing) {
  syncPass("translator", "first pass", pairs_);
  const std::string first = worldText(world_.stores());
  ASSERT_EQ(ctl({"act", "fault", "add", "fault", "act.Database.OpenDatabaseFile", "*", "callfailed=11"}).status, 0);

  const Pass refused = syncPass("translator", "pass on a locked database", pairs_, true);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("translator ACT3: the export failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("nothing was written"), std::string::npos) << refused.out;
  EXPECT_EQ(std::make_pair(refused.writesA, refused.writesB), std::make_pair(0, 0)) << refused.out;
  EXPECT_EQ(worldText(world_.stores()), first);

  ASSERT_EQ(ctl({"act", "fault", "clear"}).status, 0);
  const Pass next = syncPass("translator", "pass on the database free again", pairs_);
  EXPECT_EQ(std::make_pair(next.writesA, next.writesB), std::make_pair(0, 0)) << next.out;
  EXPECT_EQ(worldText(world_.stores()), first);
}

}  // namespace
}  // namespace testing::world
