// File: connectors/online/record_conversion.h
// Conversion between the engine's fields and the online service's items, one field at a time: the reader
// hands the engine the text of one field of a server item; the writer adds one property to the item being
// queued. Also the cleansing of values before the engine writes them to this connector, and the section
// numbers and field rows both use.
//
// Fields are found by label: the field number is the number before the label's first point ("3.Last Name" →
// 3), looked up in the section's row table (cap/model/cap_fields.h), whose field id keys the rules below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cap/model/cap_fields.h"
#include "cap/model/cap_item.h"

namespace online {

// Inner errors of the conversion, turned into a message and an HRESULT by the data object.
enum ConversionError : int32_t {
  kErrServicesMissing = 901,
  kErrUnknownSection = 902,
  kErrOpenFailed = 903,
  kErrFetchFailed = 904,
  kErrNoMemory = 905,
  kErrSendFailed = 911,
  kErrUnknownKind = 912,
  kErrUnknownField = 913,
};

// The online section of an engine section type: 0 → 3 (appointments), 3 → 1 (contacts), 4 → 2 (tasks),
// 6 → 4 (notes), anything else 0.
int32_t onlineSectionOf(int32_t engineSectionType);
// The number before the label's first point; -1 when the label does not start with digits and a point.
int32_t fieldNumberOf(std::string_view label);
// The row of the label's field number in the table of an online section; nullptr when none.
const cap::model::CAPFieldRow* rowOf(int32_t onlineSection, std::string_view label);

// The calendar's 28 appointment types: id 10 + i is names[i].
struct CalendarTypes {
  std::array<std::string, 28> names;
  // The name of a decimal id text ("12"), or "" when it is no type id.
  std::string nameOf(std::string_view idText) const;
  // The id of a name (ignoring ASCII case), or -1.
  int32_t idOf(std::string_view name) const;
};

// The value of field label of item for the engine. allDay: the item is an all-day
// event. Errors: kErrUnknownField for a label without a row; kErrUnknownKind for a date-time row that is
// neither a date nor a time.
struct ReadResult {
  std::string value;
  int32_t error = 0;
};
ReadResult readField(int32_t onlineSection, const cap::model::CCAPItem& item, std::string_view label, bool allDay,
                     const CalendarTypes& types);

// The properties of one item by the rows of its section's field table, found once per item, so that reading
// each of the engine's fields is a look-up rather than a search of the item's properties. A row gets what
// CCAPItem::FindProperty gives for its name: the first property in list order whose name equals it, ASCII
// letter case aside.
class ItemProperties {
 public:
  // Indexes item (nullptr: none) for the table of onlineSection.
  void reset(int32_t onlineSection, const cap::model::CCAPItem* item);
  const cap::model::CCAPItem* item() const { return item_; }
  // The property of a row of that table; nullptr when the item has none (or the row is of another table).
  const cap::model::CCAPProperty* of(const cap::model::CAPFieldRow& row) const {
    if (rowSpan_.empty() || &row < rowSpan_.data() || &row >= rowSpan_.data() + rowSpan_.size()) return nullptr;
    return byRow_[static_cast<size_t>(&row - rowSpan_.data())];
  }
  // rowOf(onlineSection, label) for the section the item was indexed for (its table's rows held here).
  const cap::model::CAPFieldRow* rowOf(int32_t onlineSection, std::string_view label) const;

 private:
  const cap::model::CCAPItem* item_ = nullptr;
  const cap::model::CAPFieldRow* rows_ = nullptr;
  int32_t section_ = 0;
  std::span<const cap::model::CAPFieldRow> rowSpan_;  // FieldRows(rows_)
  std::vector<const cap::model::CCAPProperty*> byRow_;
  std::string folded_;  // reused for each property's case-folded name
  // The names met (by the address of their one stored copy) with their entries among the table's folded
  // names, in address order: an item's properties are placed without folding and comparing every name.
  struct SeenName {
    const char* name;
    uint32_t from, to;
  };
  static constexpr size_t kSeenNames = 512;
  std::vector<SeenName> seen_;
  const cap::model::CAPFieldRow* seenFor_ = nullptr;  // the table seen_ belongs to
};
// readField of the indexed item.
ReadResult readField(int32_t onlineSection, const ItemProperties& item, std::string_view label, bool allDay,
                     const CalendarTypes& types);
// readField into out (its room reused; empty on an error); the error, 0 for none.
int32_t readFieldInto(int32_t onlineSection, const ItemProperties& item, std::string_view label, bool allDay,
                      const CalendarTypes& types, std::string& out);

// Adds the engine's fields to an item being queued. One writer per item: the calendar's dates wait for their
// times, so the engine must write each date before its time.
class FieldWriter {
 public:
  // Clears the pending dates and the all-day and rejected flags (a new record).
  void reset();
  // Adds label's property to item (or remembers a date). A property whose name the item already holds is not
  // added again (the parts of a split field repeat its label); a note's modification time without a date adds
  // nothing. Returns 0 or a ConversionError.
  int32_t write(int32_t onlineSection, cap::model::CCAPItem& item, std::string_view label, std::string_view value,
                const CalendarTypes& types);
  bool allDay() const { return allDay_; }
  void setAllDay(bool on) { allDay_ = on; }
  // Set when a value cannot be held by the service (a multi-day event marked "2401" by cleansing).
  bool rejected() const { return rejected_; }
  void clearRejected() { rejected_ = false; }

 private:
  std::string pendingDate_;
  bool hasPendingDate_ = false;
  bool allDay_ = false;
  bool rejected_ = false;
};

// Cleansing state of one record: the engine cleanses its fields in field-list order, so the start date and
// time are known when the end date and time come.
class Cleanser {
 public:
  // defaultCategory: the category of a contact with none (string 61200).
  Cleanser(const CalendarTypes* types, std::string defaultCategory)
      : types_(types), defaultCategory_(std::move(defaultCategory)) {}
  // Forgets the remembered dates and time and the multi-day flag.
  void beginRecord();
  // The cleansed value of label, or nullopt when value is acceptable as it is (or the label has no row).
  std::optional<std::string> cleanse(int32_t onlineSection, std::string_view label, std::string_view value);

 private:
  std::optional<std::string> cleanseEndTime(std::string_view value);

  const CalendarTypes* types_;
  std::string defaultCategory_;
  std::string startDate_;
  std::string endDate_;
  std::string startTime_;
  bool multiDay_ = false;
};

// Days since 1 January 1900 (= 0) of a "YYYYMMDD…" text; nullopt when the first 8 characters are not a real
// date.
std::optional<int32_t> dayNumberOf(std::string_view yyyymmdd);
// "YYYYMMDD" of a day number (negative: "").
std::string dateOfDayNumber(int32_t day);

}  // namespace online
