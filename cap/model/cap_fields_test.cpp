// The section field tables: row counts, the field numbers 0-62 each used once, the kinds and the odd wire
// spellings the server and the connector rely on.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cap/model/cap_fields.h"
#include "cap/model/cap_item.h"

namespace cap::model {
namespace {

// Each section's field numbers form one block: tasks 0-5, notes 6-9, contacts 10-46, appointments
// 47-62; 6+4+37+16 = 63 rows, exactly the numbers 0 to 62.
TEST(CapFields, EveryFieldNumberOnceAcrossTheFourTables) {
  std::multiset<int32_t> numbers;
  const struct { int32_t type; size_t rows; int32_t first, last; } tables[] = {
      {kSectionTasks, 6, 0, 5}, {kSectionNotes, 4, 6, 9}, {kSectionContacts, 37, 10, 46},
      {kSectionAppointments, 16, 47, 62}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.type);
    auto rows = FieldRows(FieldTableFor(t.type));
    // A wrong row count ends the test here, since the range checks below would then run over the
    // wrong rows.
    ASSERT_EQ(rows.size(), t.rows);
    for (const CAPFieldRow& r : rows) {
      EXPECT_GE(r.fieldNumber, t.first);
      EXPECT_LE(r.fieldNumber, t.last);
      // The kind must be one of the four property kinds, text (1) through flag (4).
      EXPECT_GE(r.type, CCAPProperty::kText);
      EXPECT_LE(r.type, CCAPProperty::kFlag);
      numbers.insert(r.fieldNumber);
    }
  }
  // With 63 rows and 63 numbers, a count of exactly one for each number fails on any repeat or
  // gap.
  for (int32_t n = 0; n <= kMaxFieldNumber; ++n) EXPECT_EQ(numbers.count(n), 1u) << "field " << n;
  // Section types 0 and 5 sit just outside 1-4, so they must give no table.
  EXPECT_EQ(FieldTableFor(0), nullptr);
  EXPECT_EQ(FieldTableFor(5), nullptr);
}

TEST(CapFields, LookupsByExactName) {
  const struct {
    const char* what;
    int32_t section;
    const char* name;
    // Real row ids start at 1, so 0 can mark names expected to have no row.
    int32_t id;  // 0: no row
    int32_t fieldNumber;
    int32_t type;
  } rows[] = {
      {"work postal code crossed", kSectionContacts, "Address-Work-1-Postal-Code", 20, 30, CCAPProperty::kText},
      {"work country crossed", kSectionContacts, "Address-Work-1-Country", 21, 29, CCAPProperty::kText},
      {"home postal code crossed", kSectionContacts, "Address-Home-1-Postal-Code", 25, 35, CCAPProperty::kText},
      {"home country crossed", kSectionContacts, "Address-Home-1-Country", 26, 34, CCAPProperty::kText},
      {"home mail spelling", kSectionContacts, "E-Mail-Hone", 27, 36, CCAPProperty::kText},
      {"home mail corrected is unknown", kSectionContacts, "E-Mail-Home", 0, 0, 0},
      {"business page underscores", kSectionContacts, "X_BUSINESS_WEB_PAGE", 29, 38, CCAPProperty::kText},
      {"business page hyphens unknown", kSectionContacts, "X-BUSINESS-WEB-PAGE", 0, 0, 0},
      {"start: first of two rows", kSectionAppointments, "DTSTART", 3, 49, CCAPProperty::kDateTime},
      {"all-day is a flag", kSectionAppointments, "N-ALLDAY", 7, 53, CCAPProperty::kFlag},
      {"lower case is unknown", kSectionAppointments, "summary", 0, 0, 0},
      {"base id is not a field", kSectionAppointments, "N-BASEID", 0, 0, 0},
      {"priority is a number", kSectionTasks, "PRIORITY", 6, 4, CCAPProperty::kNumber},
      {"note modified date-time", kSectionNotes, "LAST-MODIFIED", 2, 7, CCAPProperty::kDateTime},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Lookups are exact, so a lower-case name or a corrected spelling finds nothing.
    const CAPFieldRow* row = FindFieldRow(FieldTableFor(r.section), r.name);
    if (r.id == 0) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    // ASSERT stops before a null row is dereferenced below.
    ASSERT_NE(row, nullptr);
    // DTSTART stands at ids 3 and 4; expecting 3 checks that the first row is the one found.
    EXPECT_EQ(row->id, r.id);
    EXPECT_EQ(row->fieldNumber, r.fieldNumber);
    EXPECT_EQ(row->type, r.type);
  }
  // A null table must give null, not be read.
  EXPECT_EQ(FindFieldRow(nullptr, "SUMMARY"), nullptr);
}

}  // namespace
}  // namespace cap::model
