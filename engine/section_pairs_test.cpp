// Which sections of two systems synchronise together: by type, then sub-type, the generic section (sub-type 0)
// standing in for a side that has no section of the other's sub-type, each section in one pair at most.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/store.h"
#include "engine/sync/history.h"
#include "engine/sync/settings_core.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "testing/home.h"

namespace cvengine {
namespace {

using connectors::table::Section;
using connectors::table::Table;

// A section as (id, type, sub-type).
struct S {
  int32_t id, type, subType;
};

Table tableOf(int32_t id, const std::vector<S>& sections) {
  Table t;
  t.systemId = id;
  t.systemName = "System " + std::to_string(id);
  for (const S& s : sections) {
    Section& out = t.sections.emplace_back();
    out.id = s.id;
    out.type = s.type;
    out.subType = s.subType;
    out.name = "Section " + std::to_string(s.id);
  }
  return t;
}

// The online service's four generic sections: Calendar, Notepad, Address Book, To Do List.
const std::vector<S> kOnline = {{1, 0, 0}, {2, 6, 0}, {3, 3, 0}, {4, 4, 0}};
// The Organizer's seven in its table's order: Address, Anniversary (0/1), Calendar, Calls (4/9), Notepad,
// Planner (0/2), To Do. Anniversary and Calls come before Calendar and To Do.
const std::vector<S> kOrganizer = {{2, 3, 0}, {3, 0, 1}, {4, 0, 0}, {5, 4, 9}, {6, 6, 0}, {7, 0, 2}, {8, 4, 0}};

struct Case {
  const char* what;
  std::vector<S> a, b;
  std::vector<SectionMatch> want;  // (type, section of A, section of B)
};

TEST(SectionPairs, ByTypeThenSubType) {
  const Case cases[] = {
      {"the online sections meet the Organizer's generic ones only", kOnline, kOrganizer,
       {{0, 1, 4}, {6, 2, 6}, {3, 3, 2}, {4, 4, 8}}},
      {"the other way round: Anniversary, Calls and Planner find the generic sections taken", kOrganizer, kOnline,
       {{3, 2, 3}, {0, 4, 1}, {6, 6, 2}, {4, 8, 4}}},
      {"equal sub-types pair; a special section nobody shares stays unpaired",
       {{1, 0, 0}, {2, 0, 1}}, {{5, 0, 1}, {6, 0, 0}, {7, 0, 3}}, {{0, 1, 6}, {0, 2, 5}}},
      {"a special section without its match meets the other side's free generic section, the last one",
       {{1, 0, 1}, {2, 4, 9}, {3, 4, 4}}, {{5, 0, 0}, {6, 0, 0}, {7, 4, 4}}, {{0, 1, 6}, {4, 3, 7}}},
      {"a generic section meets a special one of the other side when that side has no generic one",
       {{1, 0, 0}, {2, 0, 2}}, {{5, 0, 1}, {6, 0, 2}, {7, 0, 3}}, {{0, 1, 5}, {0, 2, 6}}},
      {"types never mix", {{1, 3, 0}}, {{2, 6, 0}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchSections(tableOf(1, c.a), tableOf(2, c.b)), c.want) << c.what;
  }
}

class SectionPairsStored : public ::testing::PlatformHomeTest {};

// The stored pair list follows the same rule, read back from the registered table texts.
TEST_F(SectionPairsStored, AddSystemPairWritesEveryMatch) {
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  for (const Table& t : {tableOf(30, kOnline), tableOf(31, kOrganizer)}) {
    auto put = store->putSystem(t, connectors::table::format(t), "com", "");
    ASSERT_TRUE(put.ok()) << put.error().text();
  }
  auto pair = store->addSystemPair(30, 31, true);
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  auto rows = store->sectionPairs();
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  std::vector<SectionMatch> got;
  for (const SectionPairRow& r : *rows) {
    EXPECT_EQ(r.systemPair, *pair);
    EXPECT_TRUE(r.enabled);
    got.push_back({r.type, r.sectionA, r.sectionB});
  }
  EXPECT_EQ(got, (std::vector<SectionMatch>{{0, 1, 4}, {6, 2, 6}, {3, 3, 2}, {4, 4, 8}}));
}

// The user points a section pair at other sections of its systems: the online calendar at the Organizer's
// Anniversary. What the pair remembered of its old sections goes, so the next run matches afresh and deletes
// nothing; a pick of another kind of section, or of a section another pair holds, changes nothing.
TEST_F(SectionPairsStored, TheUserPicksOtherSectionsOfOneKind) {
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  for (const Table& t : {tableOf(30, kOnline), tableOf(31, kOrganizer)}) {
    ASSERT_TRUE(store->putSystem(t, connectors::table::format(t), "com", "").ok());
  }
  auto systemPair = store->addSystemPair(30, 31, true);
  ASSERT_TRUE(systemPair.ok()) << systemPair.error().text();
  ASSERT_TRUE(sync::resetPair(*store, 1).ok());  // makes the history tables
  ASSERT_TRUE(store->db().exec("INSERT INTO sync_links(pair, user, uid_a, rid_a, uid_b, rid_b, image_a, image_b, "
                               "hash_a, hash_b, extra_a, extra_b, flags) "
                               "VALUES(1, 'default', 'a', 'a', 'b', 'b', '', '', 0, 0, '', '', 0)")
                  .ok());
  const struct {
    const char* script;
    const char* error;  // "" = accepted
    SectionMatch after;  // the calendar pair (id 1) afterwards
  } rows[] = {
      {"sections 1 1 \"section 3\"", "", {0, 1, 3}},
      {"sections 1 Calendar 7", "has no section \"Calendar\"", {0, 1, 3}},
      {"sections 1 1 2", "hold different kinds of records", {0, 1, 3}},
      {"sections 1 1 9", "has no section \"9\"", {0, 1, 3}},
      {"sections 1 1 7", "", {0, 1, 7}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto ran = sync::runSettingsScript(*store, row.script);
    if (*row.error) {
      ASSERT_FALSE(ran.ok());
      EXPECT_NE(ran.error().text().find(row.error), std::string::npos) << ran.error().text();
    } else {
      EXPECT_TRUE(ran.ok()) << ran.error().text();
    }
    auto pairs = store->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    EXPECT_EQ((SectionMatch{(*pairs)[0].type, (*pairs)[0].sectionA, (*pairs)[0].sectionB}), row.after);
  }
  auto links = store->db().prepare("SELECT COUNT(*) FROM sync_links WHERE pair = 1");
  ASSERT_TRUE(links.ok());
  ASSERT_TRUE(links->step().valueOr(false));
  EXPECT_EQ(links->int64(0), 0) << "the old sections' links are forgotten";

  // One section in one pair at most.
  for (const Table& t : {tableOf(40, {{1, 0, 0}, {2, 0, 1}}), tableOf(41, {{5, 0, 1}, {6, 0, 0}})}) {
    ASSERT_TRUE(store->putSystem(t, connectors::table::format(t), "com", "").ok());
  }
  ASSERT_TRUE(store->addSystemPair(40, 41, true).ok());
  auto pairs = store->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  const int64_t first = (*pairs)[pairs->size() - 2].id;
  auto taken = sync::runSettingsScript(*store, "sections " + std::to_string(first) + " 1 5");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().text().find("is already in section pair"), std::string::npos) << taken.error().text();
}

TEST_F(SectionPairsStored, EachSideKeepsItsSystemText) {
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  for (const Table& t : {tableOf(30, kOnline), tableOf(31, kOrganizer)}) {
    ASSERT_TRUE(store->putSystem(t, connectors::table::format(t), "com", "").ok());
  }
  auto systemPair = store->addSystemPair(30, 31, true);
  ASSERT_TRUE(systemPair.ok());
  const std::string sp = std::to_string(*systemPair);
  ASSERT_TRUE(sync::runSettingsScript(*store, "system-text " + sp + " B 97GSNSF").ok());
  auto refused = sync::runSettingsScript(*store, "system-text " + sp + " A " + std::string(64, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("at most 63 bytes"), std::string::npos);
  auto options = sync::pairOptions(*store, *systemPair);
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->systemText[0], "");
  EXPECT_EQ(options->systemText[1], "97GSNSF");
  ASSERT_TRUE(sync::removePair(*store, *systemPair).ok());
}

// An open takes a store of its own layout as it stands and makes whatever else it finds: a table lost is made
// again (the rows of the others kept), an older layout's number is raised, a newer layout is refused.
TEST_F(SectionPairsStored, AnOpenMakesWhatTheLayoutLacksAndRefusesANewerOne) {
  struct Case {
    const char* name;
    const char* change;  // run on the closed store's file before it is opened again
    bool opens;
  };
  const Case cases[] = {
      {"as it was left", "", true},
      {"a table lost", "DROP TABLE stamps", true},
      {"an older layout", "PRAGMA user_version=0", true},
      {"a newer layout", "PRAGMA user_version=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Home home = platform::Home::current();
    {
      auto store = Store::open(home);
      ASSERT_TRUE(store.ok()) << store.error().text();
      ASSERT_TRUE(store->setSetting("kept", c.name).ok());
      if (*c.change) ASSERT_TRUE(store->db().exec(c.change).ok());
    }
    auto store = Store::open(home);
    if (!c.opens) {
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().text().find("newer than this engine's"), std::string::npos) << store.error().text();
      ASSERT_TRUE(platform::Db::open(home.file("cvengine/engine.db"))->exec("PRAGMA user_version=1").ok());
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto kept = store->setting("kept");
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ(**kept, c.name);
    auto layout = store->db().prepare(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'stamps'), user_version FROM pragma_user_version");
    ASSERT_TRUE(layout.ok());
    ASSERT_TRUE(*layout->step());
    EXPECT_EQ(layout->int64(0), 1);
    EXPECT_EQ(layout->int64(1), 1);
  }
}

}  // namespace
}  // namespace cvengine
