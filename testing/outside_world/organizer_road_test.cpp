// File: testing/outside_world/organizer_road_test.cpp
// The Organizer road of the world alone: the service and an Organizer file paired by the engine's tool over
// every section both keep, each pass a `cvengine-tool sync` of each section pair. A first pass, scripted
// changes on both stores, a second, a third that writes nothing; the stores' texts against
// organizer.<run>.expected and the Organizer library's journal free of sessions or records left open. Then the
// file refusing to open (the library's open call failing): the connector's text, no store loses a record, and
// the next pass with the file opening again completes.
#include <gtest/gtest.h>

#include "outside/orgapi32/fixture.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

namespace org = outside::orgapi32;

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

  // The id of the Organizer record of the key, for a change as the Organizer's own window makes it.
  int64_t recordId(org::OrgFile& file, uint32_t key1, uint32_t key2) {
    auto q = file.db().prepare("SELECT id FROM records WHERE key1 = ? AND key2 = ?");
    EXPECT_TRUE(q.ok());
    q->bind(1, int64_t{key1}).bind(2, int64_t{key2});
    EXPECT_TRUE(q->step().valueOr(false)) << key1 << "|" << key2;
    return q->int64(0);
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
    const Ran r = run("outsidectl", args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The Organizer, as its user: Wu's company changed, the stand-up deleted, Kay and a to-do added.
  {
    auto file = org::OrgFile::open(world_.organizerFile());
    ASSERT_TRUE(file.ok()) << file.error().text();
    const int64_t wu = recordId(*file, 100, 1), standup = recordId(*file, 100, 3);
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
  ASSERT_EQ(run("outsidectl", {"org", "fault", "add", "fault", "org.200", "*", "error=7"}).status, 0);

  const Pass refused = syncPass("organizer", "pass on a file that does not open", pairs_, true);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("Organizer"), std::string::npos) << refused.out;
  EXPECT_EQ(std::make_pair(refused.writesA, refused.writesB), std::make_pair(0, 0)) << refused.out;
  EXPECT_EQ(worldText(world_.stores()), first);

  ASSERT_EQ(run("outsidectl", {"org", "fault", "clear"}).status, 0);
  const Pass next = syncPass("organizer", "pass with the file open again", pairs_);
  EXPECT_EQ(std::make_pair(next.writesA, next.writesB), std::make_pair(0, 0)) << next.out;
  EXPECT_EQ(worldText(world_.stores()), first);
  EXPECT_EQ(lifecycleFaults(), "");
}

}  // namespace
}  // namespace testing::world
