// Field reading and writing, cleansing, CanPutRepeat and the repeat round trip, driven through the engine
// stand-in's field and repeat objects over the connector's own field-definition table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cap/model/cap_item.h"
#include "connectors/common/field_table.h"
#include "connectors/online/record_conversion.h"
#include "connectors/online/repeat_conversion.h"
#include "engine/services.h"
#include "platform/base/fs.h"

namespace model = cap::model;
using platform::com::ComPtr;

namespace {

// Section numbers that the conversion functions take; engineTypeOf maps each one to the engine
// section type whose field list in the table file holds that section's labels.
constexpr int32_t kContacts = 1, kTasks = 2, kCalendar = 3, kNotes = 4;

// Contacts map to 3, tasks to 4 and calendar to 0. Anything else, notes included, maps to 6. These
// are the same four engine types that the manager gives connector slots to.
int32_t engineTypeOf(int32_t section) {
  switch (section) {
    case kContacts: return 3;
    case kTasks: return 4;
    case kCalendar: return 0;
    default: return 6;
  }
}

// The label the engine's field object of the table row named name reports.
std::string labelOf(int32_t section, std::string_view name) {
  // The table file is read, up to 1 << 20 bytes, and parsed once for the whole test binary, on the
  // first call. A read or parse failure is recorded through EXPECT, so it shows up in whichever
  // test came first.
  static const connectors::table::Table table = [] {
    auto text = platform::fs::readFile(ONLINE_ITB, 1 << 20);
    EXPECT_TRUE(text.ok());
    auto parsed = connectors::table::parse(*text);
    EXPECT_TRUE(parsed.ok()) << parsed.error().text();
    return *parsed;
  }();
  // An engine type with no list gives a marker text instead of a label, so any comparison that
  // depends on it fails with that text in its message.
  const connectors::table::FieldList* list = table.listOfType(engineTypeOf(section));
  if (!list) return "<no list>";
  // Rows are matched by exact name, and the first match wins. The label is taken from the engine's
  // own field object for that row, so the tests pass the connector the labels the engine would
  // pass.
  for (const auto& row : list->fields) {
    if (row.name != name) continue;
    ComPtr<IField> field = cvengine::makeField(row, -1);
    char* label = nullptr;
    EXPECT_EQ(field->GetLabel(&label), S_OK);
    // A null label comes back as an empty string, so callers always get a string.
    return label ? label : "";
  }
  // Marker for a field name that the section's list does not hold; it makes the failing row
  // obvious.
  return "<no field " + std::string(name) + ">";
}

// Slot 0 is named "Appointment" and slot 1 "Meeting"; every other slot i is named "Type" followed
// by 10 + i. The tests read CATEGORIES "11" as "Meeting" and write "mEETING" as "11", so they rely
// on a type's id being 10 + slot.
online::CalendarTypes types() {
  online::CalendarTypes t;
  for (size_t i = 0; i < t.names.size(); ++i) t.names[i] = "Type" + std::to_string(10 + i);
  t.names[0] = "Appointment";
  t.names[1] = "Meeting";
  return t;
}

// Builds an added item from name/value pairs. std::map hands them over sorted by name, so
// properties are added in name order, not in the order written.
std::unique_ptr<model::CCAPItem> itemWith(std::map<std::string, std::string> properties) {
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kAdded);
  for (auto& [name, value] : properties) {
    std::unique_ptr<model::CCAPProperty> p;
    // rfind with position 0 is a prefix test: "DTSTART" and "DTEND" become date-time properties,
    // as do the three names listed; everything else becomes a text property.
    if (name.rfind("DT", 0) == 0 || name == "DUE" || name == "LAST-MODIFIED" || name == "Alarm-Date-Time") {
      p = std::make_unique<model::CCAPDateTimeProperty>();
    } else {
      p = std::make_unique<model::CCAPTextProperty>();
    }
    p->SetName(name);
    p->SetValue(std::string_view(value));
    item->AddProperty(std::move(p));
  }
  return item;
}

std::string propertyOf(const model::CCAPItem& item, const std::string& name) {
  const model::CCAPProperty* p = item.FindProperty(name);
  return p ? p->GetValue() : "<none>";
}

}  // namespace

// Each row is read three ways and all three must agree: straight from the item, through an
// ItemProperties index, and through readFieldInto into a string that already holds text.
TEST(OnlineReadField, GivesTheEngineTheTextOfEachField) {
  struct Row {
    const char* name;
    int32_t section;
    std::map<std::string, std::string> item;
    const char* field;
    bool allDay;
    std::string expected;
    int32_t error = 0;
  };
  // Worked cases: DTSTART "20020315T093000" reads as Date "20020315" and Hour "0930". An all-day
  // item's end date and end time both read empty, while its start date still reads. A date of
  // zeros reads empty. CATEGORIES "99" matches no slot and reads empty.
  const std::vector<Row> rows = {
      {"start date", kCalendar, {{"DTSTART", "20020315T093000"}}, "Date", false, "20020315"},
      {"start time", kCalendar, {{"DTSTART", "20020315T093000"}}, "Hour", false, "0930"},
      {"end date of an all-day item", kCalendar, {{"DTEND", "20020315T235959"}}, "End Date", true, ""},
      {"end time of an all-day item", kCalendar, {{"DTEND", "20020315T235959"}}, "End Time", true, ""},
      {"start date of an all-day item", kCalendar, {{"DTSTART", "20020315T000000"}}, "Date", true, "20020315"},
      {"empty date", kCalendar, {{"DTSTART", "00000000T093000"}}, "Date", false, ""},
      {"type id to its name", kCalendar, {{"CATEGORIES", "11"}}, "Type", false, "Meeting"},
      {"unknown type id", kCalendar, {{"CATEGORIES", "99"}}, "Type", false, ""},
      {"missing property", kCalendar, {}, "Title", false, ""},
      {"title", kCalendar, {{"SUMMARY", "Lunch, with Ann"}}, "Title", false, "Lunch, with Ann"},
      {"flag", kCalendar, {{"N-ALLDAY", "1"}}, "All Day Event", false, "1"},
      {"contact text", kContacts, {{"Family-Name", "Smith"}}, "Last Name", false, "Smith"},
      {"crossed postal code", kContacts, {{"Address-Work-1-Postal-Code", "02139"}}, "Work Zip", false, "02139"},
      {"to-do due date", kTasks, {{"DUE", "20020401T000000"}}, "Due Date", false, "20020401"},
      {"to-do priority", kTasks, {{"PRIORITY", "2"}}, "Priority", false, "2"},
      {"note time", kNotes, {{"LAST-MODIFIED", "20020315T174500"}}, "Last Mod Time", false, "1745"},
  };
  auto t = types();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto item = itemWith(row.item);
    std::string label = labelOf(row.section, row.field);
    auto got = online::readField(row.section, *item, label, row.allDay, t);
    EXPECT_EQ(got.error, row.error);
    EXPECT_EQ(got.value, row.expected) << label;
    // reset binds the index to a section and an item; reading through it must give exactly what
    // reading the item directly gives.
    online::ItemProperties indexed;
    indexed.reset(row.section, item.get());
    got = online::readField(row.section, indexed, label, row.allDay, t);
    EXPECT_EQ(got.error, row.error);
    EXPECT_EQ(got.value, row.expected) << label << " (indexed)";
    // Into a string the field before left something in.
    std::string into = "what the field before left";
    EXPECT_EQ(online::readFieldInto(row.section, indexed, label, row.allDay, t, into), row.error);
    EXPECT_EQ(into, row.error ? "" : row.expected) << label << " (into)";
  }
  // A label the section's table does not know.
  auto item = itemWith({});
  // "99.Nothing" carries a number that no calendar row has, and "_UniqueID" carries no number at
  // all; both must give kErrUnknownField.
  EXPECT_EQ(online::readField(kCalendar, *item, "99.Nothing", false, t).error, online::kErrUnknownField);
  EXPECT_EQ(online::readField(kCalendar, *item, "_UniqueID", false, t).error, online::kErrUnknownField);
}

TEST(OnlineReadField, FieldNumberOfALabel) {
  // The number is the run of digits before the first dot. At least one digit is needed and at most
  // nine: 123456789 is accepted, 1234567890 gives -1. No dot, a letter among the digits, or a sign
  // gives -1. "7." gives 7 with nothing after the dot, and "0.x" gives 0.
  const std::pair<std::string_view, int32_t> rows[] = {{"12.Given-Name", 12},
                                                       {"1.x", 1},
                                                       {"123456789.x", 123456789},
                                                       {"1234567890.x", -1},
                                                       {"12", -1},
                                                       {".x", -1},
                                                       {"1a.x", -1},
                                                       {"_UniqueID", -1},
                                                       {"", -1},
                                                       {"7.", 7},
                                                       {"-1.x", -1},
                                                       {"0.x", 0}};
  for (const auto& [label, number] : rows) EXPECT_EQ(online::fieldNumberOf(label), number) << label;
}

// The index of an item's properties by table row gives every row of every table what FindProperty gives for
// the row's name: letter case aside, the first of two properties of one name, one property for the date and
// the time rows that share it, nothing for a name no row has or an empty one.
TEST(OnlineReadField, IndexedItemFindsWhatFindPropertyFinds) {
  // The names cover several cases: two that differ only in letter case, where the first added must
  // win; two spellings of DTSTART; a name with bytes outside ASCII; and an empty name.
  const std::vector<std::pair<std::string, std::string>> properties = {
      {"family-NAME", "first"}, {"Family-Name", "second"}, {"dtstart", "20020315T093000"},
      {"DTSTART", "20020316T093000"}, {"SUMMARY", "Lunch"}, {"due", "20020401T000000"},
      {"Body", "text"}, {"\xC4ngstr\xF6m", "x"}, {"", "unnamed"}, {"N-ALLDAY", "1"}};
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kAdded);
  for (const auto& [name, value] : properties) {
    auto p = std::make_unique<model::CCAPTextProperty>();
    p->SetName(name);
    p->SetValue(std::string_view(value));
    item->AddProperty(std::move(p));
  }
  // One index for every table, twice over: what it keeps of the names it met answers as a fresh index would.
  online::ItemProperties indexed;
  // Sections repeat in a changed order on one index, so anything the index keeps from an earlier
  // reset must not change a later answer.
  for (int32_t section : {kContacts, kTasks, kCalendar, kNotes, kContacts, kNotes, kCalendar, kTasks}) {
    SCOPED_TRACE(section);
    indexed.reset(section, item.get());
    size_t found = 0;
    for (const model::CAPFieldRow& row : model::FieldRows(model::FieldTableFor(section))) {
      // Compared by pointer, so the index must find the very property that FindProperty finds, not
      // just one with an equal value.
      EXPECT_EQ(indexed.of(row), item->FindProperty(row.name)) << row.name;
      found += indexed.of(row) ? 1 : 0;
    }
    // Each table must find at least one property, so the pointer comparisons are not all between
    // two nulls.
    EXPECT_GT(found, 0u);
    // After a reset to a null item every lookup must answer null; the first row of the table
    // stands for all of them.
    indexed.reset(section, nullptr);
    EXPECT_EQ(indexed.of(model::FieldRows(model::FieldTableFor(section)).front()), nullptr);
  }
}

// Each row writes its fields in order into a fresh item through one FieldWriter. It then checks
// the expected properties, that no property name occurs more than once, and the writer's all-day
// and rejected state.
TEST(OnlineWriteField, BuildsTheItemsProperties) {
  struct Write {
    const char* field;
    const char* value;
  };
  struct Row {
    const char* name;
    int32_t section;
    std::vector<Write> writes;
    std::map<std::string, std::string> expected;
    bool allDay = false;
    bool rejected = false;
  };
  // Worked cases: Date and Hour join into DTSTART "20020315T093000". An empty Hour sets N-ALLDAY
  // "1" with DTSTART at 000000 and DTEND at 235959 on the start date, even though End Date was
  // 20020316. End Time "2401" rejects the item and leaves no DTEND. An empty due date writes
  // "00000000T000000". A note with no modification date writes no LAST-MODIFIED, even with a time.
  const std::vector<Row> rows = {
      {"dates wait for their times",
       kCalendar,
       {{"Date", "20020315"}, {"Hour", "0930"}, {"End Date", "20020315"}, {"End Time", "1045"}},
       {{"DTSTART", "20020315T093000"}, {"DTEND", "20020315T104500"}}},
      {"an empty start time makes the record all-day; its end is the start date",
       kCalendar,
       {{"Date", "20020315"}, {"Hour", ""}, {"End Date", "20020316"}, {"End Time", ""}, {"All Day Event", ""}},
       {{"DTSTART", "20020315T000000"}, {"DTEND", "20020315T235959"}, {"N-ALLDAY", "1"}},
       true},
      {"a multi-day marker rejects the item",
       kCalendar,
       {{"Date", "20020315"}, {"Hour", "0900"}, {"End Date", "20020318"}, {"End Time", "2401"}},
       {{"DTSTART", "20020315T090000"}, {"DTEND", "<none>"}},
       false,
       true},
      {"type name in other letter case", kCalendar, {{"Type", "mEETING"}}, {{"CATEGORIES", "11"}}},
      {"unknown type name", kCalendar, {{"Type", "Picnic"}}, {{"CATEGORIES", ""}}},
      {"flags default to 0", kCalendar, {{"Sharing", ""}, {"Reminder", "1"}}, {{"CLASS", "0"}, {"Alarm-Flag", "1"}}},
      {"to-do due date", kTasks, {{"Due Date", "20020401"}}, {{"DUE", "20020401T000000"}}},
      {"to-do without due date", kTasks, {{"Due Date", ""}}, {{"DUE", "00000000T000000"}}},
      {"notes join date and time",
       kNotes,
       {{"Last Mod Date", "20020315"}, {"Last Mod Time", "1745"}},
       {{"LAST-MODIFIED", "20020315T174500"}}},
      {"a note without a modification date sends none",
       kNotes,
       {{"Last Mod Date", ""}, {"Last Mod Time", "1745"}},
       {{"LAST-MODIFIED", "<none>"}}},
      {"a split note: the whole note once, its parts add nothing",
       kNotes,
       {{"Note", "Packing\nsocks"}, {"Note - Title", "Packing"}, {"Note - Body", "socks"}},
       {{"BODY", "Packing\nsocks"}}},
      {"a split address: the whole street once",
       kContacts,
       {{"Work Address", "1 Main St\nSuite 4"}, {"Work Address Line 1", "1 Main St"}, {"Work Address Line 2", "Suite 4"}},
       {{"Address-Work-1-Street-Address", "1 Main St\nSuite 4"}}},
      {"contact text", kContacts, {{"Last Name", "Smith"}}, {{"Family-Name", "Smith"}}},
  };
  auto t = types();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model::CCAPItem item(model::CCAPItem::kAdded);
    online::FieldWriter writer;
    // reset clears the writer's per-record state before the first field of the record.
    writer.reset();
    for (const Write& w : row.writes) {
      EXPECT_EQ(writer.write(row.section, item, labelOf(row.section, w.field), w.value, t), 0) << w.field;
    }
    for (auto& [name, value] : row.expected) EXPECT_EQ(propertyOf(item, name), value) << name;
    std::map<std::string, int> perName;
    // A property with a null name is counted under the empty name; each name must occur exactly
    // once.
    for (const auto& p : item) ++perName[p->GetName() ? p->GetName() : ""];
    for (auto& [name, n] : perName) EXPECT_EQ(n, 1) << name << " is sent " << n << " times";
    EXPECT_EQ(writer.allDay(), row.allDay);
    EXPECT_EQ(writer.rejected(), row.rejected);
  }
  // A default-constructed item and a fresh writer: a label with a number the task table lacks must
  // give kErrUnknownField.
  model::CCAPItem item;
  online::FieldWriter writer;
  EXPECT_EQ(writer.write(kTasks, item, "4.Nothing", "x", t), online::kErrUnknownField);
}

// Each row uses one Cleanser, with types() and "Unfiled" as the default category, one beginRecord,
// and then its steps in order. Because the steps share one record, an End Time is judged against
// the Date and Hour given before it. nullopt means cleanse leaves the value as it is.
TEST(OnlineCleansing, FollowsEachSectionsRules) {
  struct Step {
    const char* field;
    std::string value;
    std::optional<std::string> expected;  // nullopt: left as it is
  };
  struct Row {
    const char* name;
    int32_t section;
    std::vector<Step> steps;
  };
  const std::string longText(9000, 'x');
  // Worked cases: the limits are 80 for a calendar title, 2048 for calendar notes, 8192 for a
  // contact note, 512 for contact text, 35 for a to-do title and 5120 for a note body. A start at
  // 08:00 ending at 21:00 becomes an end at 20:45; a start at 08:30 ending at 23:00 becomes 21:15,
  // thirty minutes later, matching the start's minutes past the hour. Ends more than a day apart,
  // or past midnight by too much, become "2401". A to-do priority of 7 or empty becomes 4.
  const std::vector<Row> rows = {
      {"title of 81 characters", kCalendar, {{"Title", std::string(81, 't'), std::string(80, 't')}}},
      {"title of 80 characters", kCalendar, {{"Title", std::string(80, 't'), std::nullopt}}},
      {"type matched without case, up to a comma", kCalendar, {{"Type", "meeting,Call", "Meeting"}}},
      {"unknown or empty type becomes the first", kCalendar, {{"Type", "Picnic", "Appointment"}, {"Type", "", "Appointment"}}},
      {"08:00 to 21:00 ends at 20:45",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "0800", std::nullopt},
        {"End Date", "20020315", std::nullopt},
        {"End Time", "2100", "2045"}}},
      {"08:30 to 23:00 ends at 21:15 (minutes past the hour)",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "0830", std::nullopt},
        {"End Date", "20020315", std::nullopt},
        {"End Time", "2300", "2115"}}},
      {"no start time empties the end",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "", std::nullopt},
        {"End Date", "20020316", ""},
        {"End Time", "1000", ""}}},
      {"more than a day apart is multi-day",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "0900", std::nullopt},
        {"End Date", "20020318", std::nullopt},
        {"End Time", "1000", "2401"}}},
      {"over midnight beyond 12:45 is multi-day",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "0900", std::nullopt},
        {"End Date", "20020316", std::nullopt},
        {"End Time", "0100", "2401"}}},
      {"over midnight within 12:45 stays",
       kCalendar,
       {{"Date", "20020315", std::nullopt},
        {"Hour", "2000", std::nullopt},
        {"End Date", "20020316", std::nullopt},
        {"End Time", "0200", std::nullopt}}},
      {"calendar notes", kCalendar, {{"Notes", longText, std::string(2048, 'x')}}},
      {"middle name kept", kContacts, {{"Middle Name", "a b", std::nullopt}}},
      {"contact category up to a comma", kContacts, {{"Category", "Work,Home", "Work"}}},
      {"contact empty category", kContacts, {{"Category", "", "Unfiled"}}},
      {"contact note", kContacts, {{"Comments", longText, std::string(8192, 'x')}}},
      {"contact text of 513 characters", kContacts, {{"Last Name", std::string(513, 'n'), std::string(512, 'n')}}},
      {"to-do title", kTasks, {{"Title", std::string(36, 'd'), std::string(35, 'd')}}},
      {"to-do priority 7", kTasks, {{"Priority", "7", "4"}}},
      {"to-do empty priority", kTasks, {{"Priority", "", "4"}}},
      {"to-do priority 2", kTasks, {{"Priority", "2", std::nullopt}}},
      {"note category", kNotes, {{"Category", "Ideas,Later", "Ideas"}, {"Category", "", std::nullopt}}},
      {"note body", kNotes, {{"Note", std::string(6000, 'b'), std::string(5120, 'b')}}},
  };
  auto t = types();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    online::Cleanser cleanser(&t, "Unfiled");
    cleanser.beginRecord();
    for (const Step& step : row.steps) {
      auto got = cleanser.cleanse(row.section, labelOf(row.section, step.field), step.value);
      EXPECT_EQ(got, step.expected) << step.field;
    }
  }
}

TEST(OnlineCleansing, NicknameSlotReplacesSeparators) {
  // The contact table's field 4 is the nickname slot.
  online::Cleanser cleanser(nullptr, "Unfiled");
  EXPECT_EQ(cleanser.cleanse(kContacts, "4.Nick", "a \"b\" 'c',d"), "a__b___c__d");
}

namespace {

// Defaults give a one-day, frequency-1 repeat of type 0 with no end (-1). The start, 37328, is the
// day number of 2002-03-15 counted from 1900-01-01 as day 0, as DayNumbersCountFrom1900 checks.
struct RepeatSetup {
  int32_t type = 0;
  int32_t frequency = 1;
  int32_t days = 1;
  std::array<int16_t, 7> dayPattern{};
  int32_t dayOfWeek = 0;
  int32_t weekOfMonth = 0;
  int32_t start = 37328;  // 2002-03-15
  int32_t end = -1;
  std::vector<int32_t> exclusions{};
};

// Sets every field of a new engine repeat, so each row fully decides what canPutRepeat and
// putRepeat see.
ComPtr<IRepeat> repeatOf(const RepeatSetup& s) {
  ComPtr<IRepeat> r = cvengine::makeRepeat();
  r->SetRepeatType(s.type);
  r->SetFrequency(s.frequency);
  r->SetNumDaysToRepeat(s.days);
  r->SetDayPattern(s.dayPattern.data());
  r->SetDayOfWeek(s.dayOfWeek);
  r->SetWeekOfMonth(s.weekOfMonth);
  r->SetStartDate(s.start);
  r->SetEndDate(s.end);
  r->SetExclusionDates(static_cast<int32_t>(s.exclusions.size()), s.exclusions.data());
  return r;
}

// Index 0 is Sunday and index 6 is Saturday, going by the row names ("weekend" is 0 and 6;
// "Monday, Wednesday, Friday" is 1, 3, 5).
std::array<int16_t, 7> days(std::initializer_list<int> set) {
  std::array<int16_t, 7> d{};
  for (int i : set) d[i] = 1;
  return d;
}

}  // namespace

TEST(OnlineCanPutRepeat, AnswersOnlyWhatTheServiceHolds) {
  struct Row {
    const char* name;
    RepeatSetup setup;
    bool expected;
    int32_t engineSection = 0;
  };
  // Daily works every 4 days but not every 5. Monthly by weekday works every 6 or 12 but not every
  // 5. A day pattern (type 12) is accepted for Tuesday with Thursday, the weekend,
  // Monday-Wednesday-Friday, working days or a single day, but not for Monday with Tuesday. Two
  // days at a time is refused, 0 days counts as one, and type 6 is refused. Engine section 4 is
  // always refused.
  const std::vector<Row> rows = {
      {"run of days", {.type = 0}, true},
      {"daily every 4 days", {.type = 1, .frequency = 4}, true},
      {"daily every 5 days", {.type = 1, .frequency = 5}, false},
      {"weekly from one weekday", {.type = 2, .frequency = 2}, true},
      {"monthly by date every 3", {.type = 3, .frequency = 3}, true},
      {"monthly by weekday every 6", {.type = 4, .frequency = 6}, true},
      {"monthly by weekday every 12", {.type = 4, .frequency = 12}, true},
      {"monthly by weekday every 5", {.type = 4, .frequency = 5}, false},
      {"yearly", {.type = 5, .frequency = 1}, true},
      {"Tuesday and Thursday", {.type = 12, .dayPattern = days({2, 4})}, true},
      {"Monday and Tuesday", {.type = 12, .dayPattern = days({1, 2})}, false},
      {"weekend", {.type = 12, .dayPattern = days({0, 6})}, true},
      {"Monday, Wednesday, Friday", {.type = 12, .dayPattern = days({1, 3, 5})}, true},
      {"working days", {.type = 12, .dayPattern = days({1, 2, 3, 4, 5})}, true},
      {"one day", {.type = 12, .dayPattern = days({3})}, true},
      {"two days at a time", {.type = 1, .days = 2}, false},
      {"days not set count as one", {.type = 2, .frequency = 1, .days = 0}, true},
      {"type 6", {.type = 6}, false},
      {"not the calendar", {.type = 1}, false, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(online::canPutRepeat(row.engineSection, repeatOf(row.setup).get()), row.expected);
  }
}

TEST(OnlineRepeat, RoundTripsThroughTheService) {
  struct Row {
    const char* name;
    RepeatSetup in;
    int32_t serviceCode;
    std::string rrule;
    RepeatSetup back;  // type, frequency, dayPattern, dayOfWeek, weekOfMonth, end, exclusions compared
  };
  // Worked: end 37344 is 16 days after 37328, so it becomes UNTIL=20020331. A weekly repeat with
  // dayOfWeek 6 comes back as type 12 with pattern index 5, Friday. dayOfWeek is one more than the
  // pattern index, as with 3 and the second Tuesday at index 2.
  const std::vector<Row> rows = {
      {"daily every 2 days until 31 March", {.type = 1, .frequency = 2, .end = 37344}, 1,
       "FREQ=DAILY;INTERVAL=2;UNTIL=20020331", {.type = 1, .frequency = 2, .end = 37344}},
      {"weekly from one weekday stays weekly", {.type = 2, .frequency = 1, .dayOfWeek = 6}, 2, "FREQ=WEEKLY;BYDAY=FR",
       {.type = 12, .frequency = 1, .dayPattern = days({5})}},
      {"weekly on Monday and Wednesday", {.type = 12, .frequency = 1, .dayPattern = days({1, 3})}, 2,
       "FREQ=WEEKLY;BYDAY=MO,WE", {.type = 12, .frequency = 1, .dayPattern = days({1, 3})}},
      {"monthly on the second Tuesday", {.type = 4, .frequency = 1, .dayOfWeek = 3, .weekOfMonth = 2}, 4,
       "FREQ=MONTHLY;BYDAY=2TU",
       {.type = 4, .frequency = 1, .dayPattern = days({2}), .dayOfWeek = 3, .weekOfMonth = 2}},
      {"monthly by date", {.type = 3, .frequency = 1}, 3, "FREQ=MONTHLY", {.type = 3, .frequency = 1}},
      {"yearly with two exclusions", {.type = 5, .frequency = 1, .exclusions = {37693, 38059}}, 5, "FREQ=YEARLY",
       {.type = 5, .frequency = 1, .exclusions = {37693, 38059}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row uses the same DTSTART, 20020315T090000, so the repeat read back must start on day
    // 37328 whatever the row asks for.
    model::CCAPItem item(model::CCAPItem::kAdded);
    auto start = std::make_unique<model::CCAPDateTimeProperty>();
    start->SetName("DTSTART");
    start->SetValue(std::string_view("20020315T090000"));
    item.AddProperty(std::move(start));
    ASSERT_EQ(online::putRepeat(repeatOf(row.in).get(), item), S_OK);
    ASSERT_NE(item.GetRecurrence(), nullptr);
    // serviceCode is the frequency the service's recurrence holds: 1 daily, 2 weekly, 3 monthly by
    // date, 4 monthly by weekday, 5 yearly, as the rows expect.
    EXPECT_EQ(item.GetRecurrence()->GetFrequency(), row.serviceCode);
    const char* rrule = item.GetRecurrence()->BuildRRule();
    EXPECT_EQ(rrule ? rrule : "", row.rrule);

    ComPtr<IRepeat> back = cvengine::makeRepeat();
    ASSERT_EQ(online::getRepeat(item, back.get()), S_OK);
    int32_t type = -1, frequency = -1, startDay = -1, end = 0, dow = 0, wom = 0;
    back->GetRepeatType(&type);
    back->GetFrequency(&frequency);
    back->GetStartDate(&startDay);
    back->GetEndDate(&end);
    EXPECT_EQ(type, row.back.type);
    EXPECT_EQ(frequency, row.back.frequency);
    EXPECT_EQ(startDay, 37328);
    EXPECT_EQ(end, row.back.end);
    std::array<int16_t, 7> pattern{};
    back->GetDayPattern(pattern.data());
    // The day pattern is compared only for types 12 and 4, and dayOfWeek and weekOfMonth only for
    // type 4, the cases where the rows set them.
    if (type == 12 || type == 4) {
      EXPECT_EQ(pattern, row.back.dayPattern);
    }
    if (type == 4) {
      back->GetDayOfWeek(&dow);
      back->GetWeekOfMonth(&wom);
      EXPECT_EQ(dow, row.back.dayOfWeek);
      EXPECT_EQ(wom, row.back.weekOfMonth);
    }
    int32_t n = 0;
    int32_t* dates = nullptr;
    // Exclusions come back as a count and a pointer; the two day numbers must return unchanged and
    // in order.
    back->GetExclusionDates(&n, &dates);
    EXPECT_EQ(std::vector<int32_t>(dates, dates + n), row.back.exclusions);
    // A series read from the service is one day per occurrence, and CanPutRepeat answers for it as for the
    // series it came from, so what the service gave can be written back to it.
    int32_t daysToRepeat = 0;
    back->GetNumDaysToRepeat(&daysToRepeat);
    EXPECT_EQ(daysToRepeat, 1);
    // Type 2 reads back as type 12, but canPutRepeat must answer the same for the original and the
    // read-back repeat, on the calendar section.
    EXPECT_EQ(online::canPutRepeat(0, back.get()), online::canPutRepeat(0, repeatOf(row.in).get()));
  }
}

TEST(OnlineRepeat, DayNumbersCountFrom1900) {
  // Day 0 is 1900-01-01, and a date-time string is read by its date part. An impossible date (30
  // February) or a seven-digit date gives nullopt, and day -1 gives an empty date.
  EXPECT_EQ(online::dayNumberOf("19000101"), 0);
  EXPECT_EQ(online::dayNumberOf("20020315T090000"), 37328);
  EXPECT_EQ(online::dateOfDayNumber(37328), "20020315");
  EXPECT_EQ(online::dayNumberOf("20020230"), std::nullopt);
  EXPECT_EQ(online::dayNumberOf("2002031"), std::nullopt);
  EXPECT_EQ(online::dateOfDayNumber(-1), "");
}
