// Which sections of two systems synchronise together: by type, then sub-type, the generic section (sub-type 0)
// standing in for a side that has no section of the other's sub-type, each section in one pair at most.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store.h"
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

}  // namespace
}  // namespace cvengine
