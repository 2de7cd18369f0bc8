// File: cap/model/cap_fields.cpp
// The four section field tables.
#include "cap/model/cap_fields.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace cap::model {

namespace {
constexpr int32_t kText = 1;
constexpr int32_t kDateTime = 2;
constexpr int32_t kNumber = 3;
constexpr int32_t kFlag = 4;
constexpr CAPFieldRow kEnd{-1, 0, 0, 0, nullptr};
}  // namespace

const CAPFieldRow kContactFields[] = {
    {1, 0, 10, kText, "Given-Name"},
    {2, 0, 12, kText, "Additional-Names"},
    {3, 0, 11, kText, "Family-Name"},
    {4, 0, 13, kText, "NICKNAME"},
    {5, 0, 14, kText, "Org-Name"},
    {6, 0, 15, kText, "TITLE"},
    {7, 0, 16, kText, "E-Mail-Work"},
    {8, 0, 17, kText, "N-NIMBOID"},
    {9, 0, 18, kText, "CATEGORIES"},
    {10, 0, 19, kText, "Phone-Home-1"},
    {11, 0, 20, kText, "Phone-Work-1"},
    {12, 0, 21, kText, "Phone-Work-Pager"},
    {13, 0, 22, kText, "Phone-FAX-1"},
    {14, 0, 23, kText, "Phone-Cell"},
    {15, 0, 24, kText, "Phone-Other-1"},
    {16, 0, 25, kText, "N-PRIMARYLOCATION"},
    {17, 0, 26, kText, "Address-Work-1-Street-Address"},
    {18, 0, 27, kText, "Address-Work-1-City"},
    {19, 0, 28, kText, "Address-Work-1-State"},
    // Postal code and country carry crossed field numbers in both addresses; the connector relies on them.
    {20, 0, 30, kText, "Address-Work-1-Postal-Code"},
    {21, 0, 29, kText, "Address-Work-1-Country"},
    {22, 0, 31, kText, "Address-Home-1-Street-Address"},
    {23, 0, 32, kText, "Address-Home-1-City"},
    {24, 0, 33, kText, "Address-Home-1-State"},
    {25, 0, 35, kText, "Address-Home-1-Postal-Code"},
    {26, 0, 34, kText, "Address-Home-1-Country"},
    {27, 0, 36, kText, "E-Mail-Hone"},  // the home address, spelled so on the wire
    {28, 0, 37, kText, "E-Mail-Other-1"},
    {29, 0, 38, kText, "X_BUSINESS_WEB_PAGE"},
    {30, 0, 39, kText, "X-PERSONAL-WEB-PAGE"},
    {31, 0, 40, kText, "BDAY"},
    {32, 0, 41, kText, "X-ANNIVERSARY-DATE"},
    {33, 1, 42, kText, "N-CUSTOM1"},
    {34, 1, 43, kText, "N-CUSTOM2"},
    {35, 1, 44, kText, "N-CUSTOM3"},
    {36, 1, 45, kText, "N-CUSTOM4"},
    {37, 0, 46, kText, "NOTE"},
    kEnd,
};

// Each date-time name stands twice: one translator field for its date, one for its time. Ids 15 and 16 are
// not used.
const CAPFieldRow kAppointmentFields[] = {
    {1, 0, 47, kText, "SUMMARY"},
    {2, 0, 48, kText, "CATEGORIES"},
    {3, 1, 49, kDateTime, "DTSTART"},
    {4, 1, 50, kDateTime, "DTSTART"},
    {5, 1, 51, kDateTime, "DTEND"},
    {6, 1, 52, kDateTime, "DTEND"},
    {7, 0, 53, kFlag, "N-ALLDAY"},
    {8, 0, 54, kFlag, "CLASS"},
    {9, 0, 55, kText, "DESCRIPTION"},
    {10, 1, 56, kFlag, "Alarm-Flag"},
    {11, 1, 57, kDateTime, "Alarm-Date-Time"},
    {12, 1, 58, kDateTime, "Alarm-Date-Time"},
    {13, 1, 59, kDateTime, "N-ALARM2"},
    {14, 1, 60, kDateTime, "N-ALARM2"},
    {17, 0, 61, kText, "N-ALARM_EMAIL"},
    {18, 0, 62, kText, "N-ALARM-MOBILE"},
    kEnd,
};

const CAPFieldRow kTaskFields[] = {
    {1, 1, 0, kText, "SUMMARY"},
    {2, 0, 1, kText, "DESCRIPTION"},
    {3, 1, 2, kDateTime, "DUE"},
    {5, 0, 3, kFlag, "Completed-Flag"},
    {6, 0, 4, kNumber, "PRIORITY"},
    {7, 0, 5, kFlag, "CLASS"},
    kEnd,
};

const CAPFieldRow kNoteFields[] = {
    {1, 0, 6, kText, "CATEGORIES"},
    {2, 1, 7, kDateTime, "LAST-MODIFIED"},
    {3, 1, 8, kDateTime, "LAST-MODIFIED"},
    {4, 0, 9, kText, "BODY"},
    kEnd,
};

const CAPFieldRow* FieldTableFor(int32_t sectionType) {
  switch (sectionType) {
    case kSectionContacts: return kContactFields;
    case kSectionTasks: return kTaskFields;
    case kSectionAppointments: return kAppointmentFields;
    case kSectionNotes: return kNoteFields;
    default: return nullptr;
  }
}

namespace {

// The number of rows before a table's end row.
template <size_t N>
constexpr size_t rowCount(const CAPFieldRow (&)[N]) {
  return N - 1;
}

}  // namespace

std::span<const CAPFieldRow> FieldRows(const CAPFieldRow* table) {
  if (table == nullptr) return {};
  // The four tables are asked for on every field a connector reads or writes: their lengths are known.
  if (table == kContactFields) return {table, rowCount(kContactFields)};
  if (table == kAppointmentFields) return {table, rowCount(kAppointmentFields)};
  if (table == kTaskFields) return {table, rowCount(kTaskFields)};
  if (table == kNoteFields) return {table, rowCount(kNoteFields)};
  size_t n = 0;
  while (table[n].id != -1) ++n;
  return {table, n};
}

namespace {

// The rows of one of the four tables ordered by name, one entry per name (its first row), so a record's
// values find their rows by binary search rather than by comparing every name of the table.
struct NameIndex {
  const CAPFieldRow* table = nullptr;
  std::vector<std::pair<std::string_view, const CAPFieldRow*>> byName;
};

NameIndex indexOf(const CAPFieldRow* table) {
  NameIndex index;
  index.table = table;
  for (const CAPFieldRow& row : FieldRows(table)) {
    if (row.name != nullptr) index.byName.emplace_back(row.name, &row);
  }
  // Stable: of two rows with one name the first in the table stays first, and it is the one kept.
  std::stable_sort(index.byName.begin(), index.byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  index.byName.erase(std::unique(index.byName.begin(), index.byName.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     index.byName.end());
  return index;
}

const NameIndex* knownIndex(const CAPFieldRow* table) {
  static const std::array<NameIndex, 4> indexes = {indexOf(kContactFields), indexOf(kAppointmentFields),
                                                   indexOf(kTaskFields), indexOf(kNoteFields)};
  for (const NameIndex& index : indexes) {
    if (index.table == table) return &index;
  }
  return nullptr;
}

}  // namespace

const CAPFieldRow* FindFieldRow(const CAPFieldRow* table, std::string_view name) {
  if (table == nullptr) return nullptr;
  if (const NameIndex* index = knownIndex(table)) {
    auto it = std::lower_bound(index->byName.begin(), index->byName.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    return it != index->byName.end() && it->first == name ? it->second : nullptr;
  }
  for (const CAPFieldRow& row : FieldRows(table)) {
    if (row.name != nullptr && name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace cap::model
