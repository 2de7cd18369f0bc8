/*
 * Checks the standard field tables and the dictionary cursor against fixed expectations. The first
 * test pins each kind's row count, the two leading rows every table shares and the strictly
 * ascending ids the binary search depends on. The second finds every id of every table at its own
 * row, and the third covers misses, refused kinds and the shared placeholder table. The last
 * spot-checks attribute bits and types through LookupStandardField.
 */
#include "translator/runtime/dictionary.h"

#include <gtest/gtest.h>

namespace translator {
namespace {

TEST(StandardFieldDictionary, TablesHaveTheirRowCountsAndAscendingIds) {
  const struct {
    int32_t kind;
    size_t rows;
  } kTables[] = {{0, 58}, {1, 32}, {2, 3}, {3, 145}, {4, 55}, {5, 3}, {6, 22}, {7, 21}, {8, 3}, {9, 38}};
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.kind);
    auto table = StandardFieldTable(t.kind);
    ASSERT_EQ(table.size(), t.rows);
    EXPECT_EQ(table[0].id, 17000);
    EXPECT_STREQ(table[0].name, "<Application Specific>");
    EXPECT_EQ(table[1].id, 17001);
    EXPECT_EQ(table[1].classMask, 32u);
    // Strict ascent is what FindStandardField and LookupStandardField need; a duplicate or
    // out-of-order id fails here with the row's name.
    for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].id, table[i].id) << table[i].name;
  }
}

TEST(StandardFieldDictionary, FindsEveryIdAtItsOwnRow) {
  for (int32_t kind = 0; kind <= 9; ++kind) {
    SCOPED_TRACE(kind);
    StandardFieldDictionary d;
    ASSERT_EQ(d.SelectKind(kind), 0);
    for (size_t i = 0; i < d.table().size(); ++i) {
      EXPECT_EQ(d.FindStandardField(d.table()[i].id), static_cast<int32_t>(i));
      EXPECT_EQ(d.currentRow(), static_cast<int32_t>(i));
    }
  }
}

TEST(StandardFieldDictionary, MissesLeaveTheCursorAndUnknownKindsAreRefused) {
  StandardFieldDictionary d;
  // A fresh cursor has an empty table, so the range check fails before any search.
  EXPECT_EQ(d.FindStandardField(17000), -1);  // no table selected
  ASSERT_EQ(d.SelectKind(0), 0);
  ASSERT_EQ(d.FindStandardField(17030), 3);
  const struct {
    const char* name;
    int32_t id;
  } kMisses[] = {{"between two rows", 17025}, {"below the first", 16999}, {"above the last", 17601}};
  for (const auto& m : kMisses) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(d.FindStandardField(m.id), -1);
    // Each miss must leave the row of the earlier hit, 3.
    EXPECT_EQ(d.currentRow(), 3);
  }
  EXPECT_EQ(d.SelectKind(10), -1);
  EXPECT_EQ(d.kind(), 0);
  for (int32_t kind : {5, 8}) {
    ASSERT_EQ(d.SelectKind(kind), 0);
    ASSERT_EQ(d.table().size(), 3u);
    EXPECT_STREQ(d.table()[2].name, "Dummy Field");
  }
}

TEST(StandardFieldDictionary, HiddenRowsCarryTheirAttributes) {
  EXPECT_EQ(LookupStandardField(0, 17224)->attributes, 0x1000000u);  // _FolderGroup
  EXPECT_EQ(LookupStandardField(7, 28030)->attributes, 0x1000800u);  // mail's _FolderGroup is matched
  EXPECT_EQ(LookupStandardField(3, 21100)->attributes, 0x1200000u);  // _UniqueID
  EXPECT_EQ(LookupStandardField(4, 19240)->attributes, 0x400000u);   // to-do priority: inverted flag
  EXPECT_EQ(LookupStandardField(9, 25320)->type, 'T');
  EXPECT_EQ(LookupStandardField(9, 25321), nullptr);
}

}  // namespace
}  // namespace translator
