/*
 * Tests MatchFieldLists by building FieldLists from map codes (with optional part numbers and
 * attribute bits), running the matcher and reading back the partners as "source>target" strings.
 * make and codes build the lists. pairs reports by row index and checks that every pairing is
 * recorded on both sides. codePairs reports by the last three digits of the map codes. The tests
 * cover the to-do date class table, a table of single rules, business-to-home addresses, lists
 * with equal names, and the cases the matcher refuses.
 */
#include "translator/runtime/field_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace translator {
namespace {

// One row's input: its map code, its part number (1 unless a case gives 2 or 3 for the pieces of a
// split field) and its attribute bits.
struct Field {
  int32_t code;
  int16_t part = 1;
  uint32_t attributes = 0;
};

// Every list gets system id 2 and the name "list" unless the caller gives others; the name
// matters, since EqualHeadsPairApplicationFieldsByIndex shows a different name changing the
// result.
FieldList make(int16_t type, std::vector<Field> fields, int16_t system = 2, const char* name = "list") {
  FieldList l;
  l.systemId = system;
  l.sectionType = type;
  l.setName(name);
  for (const Field& f : fields) {
    FieldRow r;
    r.mapCode = f.code;
    r.part = f.part;
    r.attributes = f.attributes;
    l.rows.push_back(r);
  }
  return l;
}
// The short form: every field is part 1 with no attribute bits.
FieldList codes(int16_t type, std::vector<int32_t> list, int16_t system = 2) {
  std::vector<Field> f;
  for (int32_t c : list) f.push_back({c});
  return make(type, f, system);
}

// "source index>target index" of every paired source row, checked both ways.
std::string pairs(const FieldList& s, const FieldList& t) {
  std::string out;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    int16_t p = s.rows[i].partner;
    // Rows left unpaired (-1) are not reported.
    if (p < 0) continue;
    // Pairing must be symmetric: if source i names target p, target p must name i back.
    EXPECT_EQ(t.rows[p].partner, static_cast<int16_t>(i)) << "partner of target " << p;
    // For example, source 0 paired with target 2 and source 2 with target 0 give "0>2 2>0".
    out += (out.empty() ? "" : " ") + std::to_string(i) + ">" + std::to_string(p);
  }
  return out;
}
// The same by map codes (last three digits).
std::string codePairs(const FieldList& s, const FieldList& t) {
  std::string out;
  // Reported in source row order by code; 19020 becomes "20" and 19000 becomes "0".
  for (const FieldRow& r : s.rows) {
    if (r.partner < 0) continue;
    out += (out.empty() ? "" : " ") + std::to_string(r.mapCode % 1000) + ">" +
           std::to_string(t.rows[r.partner].mapCode % 1000);
  }
  return out;
}

TEST(FieldMatcher, ToDoDateClassesPairAsTheTableSays) {
  // Classes by the dates a list has: 1 due, 2 start, 3 due+alarm, 4 start+alarm, 5 start+due, 6 all; each
  // date comes with its time.
  auto list = [](int cls) {
    std::vector<int32_t> c;
    bool start = cls == 2 || cls == 4 || cls == 5 || cls == 6;
    bool due = cls == 1 || cls == 3 || cls == 5 || cls == 6;
    bool alarm = cls == 3 || cls == 4 || cls == 6;
    // Each date is followed by its time code: 19000/19010 start, 19020/19030 due, 19050/19060
    // alarm.
    if (start) c.insert(c.end(), {19000, 19010});
    if (due) c.insert(c.end(), {19020, 19030});
    if (alarm) c.insert(c.end(), {19050, 19060});
    c.push_back(19200);  // a description, so the description rule has its full text
    // Section type 4 is the to-do kind in this test.
    return codes(4, c);
  };
  // Expected pairs, by map code (last three digits), description left out; typed from the class table.
  const std::map<std::pair<int, int>, std::string> kExpected = {
      {{1, 1}, "20>20 30>30"}, {{1, 2}, "20>0 30>10"}, {{1, 3}, "20>20 30>30"}, {{1, 4}, "20>0 30>10"},
      {{1, 5}, "20>20 30>30"}, {{1, 6}, "20>20 30>30"},
      {{2, 1}, "0>20 10>30"}, {{2, 2}, "0>0 10>10"}, {{2, 3}, "0>20 10>30"}, {{2, 4}, "0>0 10>10"},
      {{2, 5}, "0>0 10>10"}, {{2, 6}, "0>0 10>10"},
      {{3, 1}, "20>20 30>30"}, {{3, 2}, "20>0 30>10"}, {{3, 3}, "20>20 30>30 50>50 60>60"},
      {{3, 4}, "20>0 30>10 50>50 60>60"}, {{3, 5}, "20>20 30>30 50>0 60>10"}, {{3, 6}, "20>20 30>30 50>50 60>60"},
      {{4, 1}, "0>20 10>30"}, {{4, 2}, "0>0 10>10"}, {{4, 3}, "0>20 10>30 50>50 60>60"},
      {{4, 4}, "0>0 10>10 50>50 60>60"}, {{4, 5}, "0>20 10>30 50>0 60>10"}, {{4, 6}, "0>0 10>10 50>50 60>60"},
      {{5, 1}, "20>20 30>30"}, {{5, 2}, "0>0 10>10"}, {{5, 3}, "0>50 10>60 20>20 30>30"},
      {{5, 4}, "0>50 10>60 20>0 30>10"}, {{5, 5}, "0>0 10>10 20>20 30>30"}, {{5, 6}, "0>0 10>10 20>20 30>30"},
      {{6, 1}, "20>20 30>30"}, {{6, 2}, "0>0 10>10"}, {{6, 3}, "20>20 30>30 50>50 60>60"},
      {{6, 4}, "0>0 10>10 50>50 60>60"}, {{6, 5}, "0>0 10>10 20>20 30>30"},
      {{6, 6}, "0>0 10>10 20>20 30>30 50>50 60>60"},
  };
  // All 36 source/target class combinations are run against the table.
  for (int s = 1; s <= 6; ++s) {
    for (int d = 1; d <= 6; ++d) {
      SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
      FieldList a = list(s), b = list(d);
      ASSERT_EQ(MatchFieldLists(a, b), 0);
      std::string got = codePairs(a, b);
      // The description 19200 is always the last source row, so its pair "200>200" always ends the
      // string. For example, 5 -> 3 gives "0>50 10>60 20>20 30>30 200>200".
      EXPECT_EQ(got, kExpected.at({s, d}) + " 200>200");
    }
  }
  // An alarm date with no start or due date fits no class, so the matcher refuses the pair.
  FieldList odd = codes(4, {19050, 19200}), fine = codes(4, {19020, 19200});
  EXPECT_EQ(MatchFieldLists(odd, fine), -1);  // an alarm date alone has no class
}

TEST(FieldMatcher, Rules) {
  // Each case is a named pair of lists and the expected pairs by row index.
  const struct {
    const char* name;
    FieldList source;
    FieldList target;
    std::string expected;  // by index
  } kCases[] = {
      {"same code pairs once; a second field of that code stays unpaired",
       codes(6, {24100, 24100, 24030}), codes(6, {24030, 24100}), "0>1 2>0"},
      {"appointment: end date takes end-date-days-after", codes(0, {17020, 17040, 17230}),
       codes(0, {17230, 17060, 17020}), "0>2 1>1 2>0"},
      {"appointment: end time takes multi-day duration before duration", codes(0, {17050, 17230}),
       codes(0, {17070, 17072, 17230}), "0>1 1>2"},
      {"description: full text and notes to title and body", codes(0, {17230, 17260}),
       codes(0, {17230, 17240, 17250}), "0>1 1>2"},
      {"description: title and body to full text and notes (class 3 to 1)", codes(0, {17230, 17240, 17250}),
       codes(0, {17260, 17230}), "1>1 2>0"},
      {"description: all four to title and body (class 2 to 3)", codes(0, {17230, 17240, 17250, 17260}),
       codes(0, {17230, 17240, 17250}), "0>0 1>1 3>2"},
      {"address: first name to first-middle name", codes(3, {21035}), codes(3, {21030}), "0>0"},
      {"address: first-middle name to first name", codes(3, {21030}), codes(3, {21035}), "0>0"},
      {"keyed data: key fields by code, data fields in list order", codes(1, {27110, 26060, 27120}),
       codes(1, {26060, 27300, 27290}), "0>1 1>0 2>2"},
      {"a field that may take a free field takes the first one", codes(0, {17300, 17230}),
       codes(0, {17230, 17001, 17001}), "0>1 1>0"},
      {"free fields pair with free fields", codes(0, {17001, 17001, 17230}), codes(0, {17230, 17001}),
       "0>1 2>0"},
      {"system 104 event type pairs with system 108 billing info", codes(0, {17525, 17230}, 104),
       codes(0, {17230, 17490}, 108), "0>1 1>0"},
      {"the same event type from system 108's side", codes(0, {17490, 17230}, 108),
       codes(0, {17230, 17525}, 104), "0>1 1>0"},
      {"hidden fields are passed over, the matched hidden one is paired",
       make(7, {{28000, 1, 0x1200000}, {28030, 1, 0x1000800}}), make(7, {{28030, 1, 0x1000800}, {28000, 1, 0x1200000}}),
       "1>0"},
      {"a split field of three parts paired part by part keeps only its first part",
       make(3, {{21000}, {22010, 1, 0x80}, {22020, 2}, {22030, 3}}),
       make(3, {{22010, 1, 0x80}, {22020, 2}, {22030, 3}, {21000}}), "0>3 1>0"},
      {"a free field in the middle of a split group moves the group's pairing to its last part",
       make(0, {{17230}, {17001}, {17300}, {17440}}), make(0, {{17230}, {17001, 1}, {17001, 2}, {17001, 3}}),
       "0>0 1>3 2>2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Copies are made because the matcher writes the partners into the lists it is given.
    FieldList s = c.source, t = c.target;
    ASSERT_EQ(MatchFieldLists(s, t), 0);
    EXPECT_EQ(pairs(s, t), c.expected);
  }
}

TEST(FieldMatcher, BusinessAddressPairsWithHomeAddress) {
  std::vector<int32_t> business, home;
  // The k-th business code pairs with the k-th home code in both directions; for k = 3 these are
  // 22030 and 22230.
  for (int k = 0; k < 15; ++k) business.push_back(22000 + 10 * k), home.push_back(22200 + 10 * k);
  FieldList s = codes(3, business), t = codes(3, home);
  ASSERT_EQ(MatchFieldLists(s, t), 0);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(s.rows[k].partner, k);
  FieldList s2 = codes(3, home), t2 = codes(3, business);
  ASSERT_EQ(MatchFieldLists(s2, t2), 0);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(s2.rows[k].partner, k);
}

TEST(FieldMatcher, EqualHeadsPairApplicationFieldsByIndex) {
  // Both lists have the name "list", so the repeated 17000 rows pair by position.
  FieldList s = codes(6, {17000, 17000, 24030}), t = codes(6, {17000, 17000, 24030});
  ASSERT_EQ(MatchFieldLists(s, t), 0);
  EXPECT_EQ(pairs(s, t), "0>0 1>1 2>2");
  // Same rows under a different name: the 17000 rows stay unpaired and only 24030 pairs.
  FieldList u = codes(6, {17000, 17000, 24030});
  u.setName("other");
  ASSERT_EQ(MatchFieldLists(s, u), 0);
  EXPECT_EQ(pairs(s, u), "2>2");
}

TEST(FieldMatcher, RefusesListsOfDifferentOrUnknownTypes) {
  // a and b differ in section type; c and d agree, but the matcher refuses type 10 all the same.
  FieldList a = codes(0, {17020}), b = codes(3, {17020}), c = codes(10, {17020}), d = codes(10, {17020});
  EXPECT_EQ(MatchFieldLists(a, b), -1);
  EXPECT_EQ(MatchFieldLists(c, d), -1);
  // A type 0 list lacking 17230 is refused even though the other list has that field.
  FieldList noText = codes(0, {17020}), text = codes(0, {17230, 17020});
  EXPECT_EQ(MatchFieldLists(noText, text), -1);  // no full-text description field
}

}  // namespace
}  // namespace translator
