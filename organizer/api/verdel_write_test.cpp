// File: organizer/api/verdel_write_test.cpp
// VerdelApi writing records against the orgapi32 stand-in: round trips per section (the fields written in the
// connector table's order, unmapped ones empty, then read back through GetField and checked in the file by
// field id), the To Do states around an injected today, alarms, lists, repeats, deletes and failures.
#include "organizer/api/cv_date_time.h"
#include "organizer/api/verdel_api_fixture.h"
#include "platform/base/clock.h"

namespace organizer {
namespace {

using testing_fixture::VerdelApiTest;
namespace orgfx = outside::orgapi32;
using platform::com::ComPtr;

// One PutField call: the label, the data type character handed to PutField ('D' and 'T' take the
// date and time paths), and the value.
struct Put {
  const char* label;
  char type;
  std::string value;
};

class VerdelWriteTest : public VerdelApiTest {
 protected:
  // The manual clock makes the To Do states and default dates depend only on the fixed day set
  // below.
  void SetUp() override {
    VerdelApiTest::SetUp();
    // Today is 2022-03-04, 10:00 local time.
    platform::clock::testing::useManualClock(*platform::clock::fromLocal({2022, 3, 4, 10, 0}));
    file();
  }
  ComPtr<IVerdelApi> open(int32_t type, int32_t sub) {
    // Clearing the section name makes start choose the section again from type and sub. The tests
    // open (0, 0) for the Calendar, (0, 1) Anniversary, (0, 2) Planner, (4, 0) To Do, (4, 9)
    // calls, (3, 0) addresses and (6, 0) Notepad.
    session_.szSection[0] = '\0';  // a new kind of section is chosen again
    ComPtr<IVerdelApi> a;
    EXPECT_EQ(start(a, type, sub), S_OK);
    return a;
  }
  // One record written: BeginWriteRecord, PutField for each row, EndWriteRecord. key: in the record to replace
  // or modify, out the new key.
  HRESULT write(ComPtr<IVerdelApi>& a, int32_t status, const std::vector<Put>& puts, std::string* key = nullptr,
                int32_t size = 64) {
    // keyText starts zeroed and gets the caller's key. After EndWriteRecord it is copied back even
    // on failure, so a key left as given shows nothing was written. size lets a test report a
    // short buffer while the real one holds 64.
    char keyText[64] = {};
    if (key) std::snprintf(keyText, sizeof keyText, "%s", key->c_str());
    char recordId[] = "0";
    HRESULT hr = a->BeginWriteRecord(status, keyText, recordId);
    if (hr != S_OK) return hr;
    for (const Put& p : puts) {
      std::string label = p.label, value = p.value;
      hr = a->PutField(label.data(), p.type, value.data());
      if (hr != S_OK) return hr;
    }
    hr = a->EndWriteRecord(status, size, keyText, recordId);
    if (key) *key = keyText;
    return hr;
  }
  std::optional<std::string> get(ComPtr<IVerdelApi>& a, const char* label, int32_t type = 'A') {
    char* out = nullptr;
    std::string l = label;
    // Returns nullopt when GetField fails; a null out pointer reads as "<null>".
    if (a->GetField(l.data(), type, &out) != S_OK) return std::nullopt;
    return std::string(out ? out : "<null>");
  }
  // Reads the records of the open section in order; calls check on each.
  template <typename Check>
  void readAll(ComPtr<IVerdelApi>& a, Check check) {
    char idBuffer[64], keyBuffer[64];
    // Records are read until GetNextRecord fails, and each is closed with EndReadRecord before the
    // next.
    for (size_t i = 0;; ++i) {
      char* idp = idBuffer;
      char* keyp = keyBuffer;
      int32_t status = 0;
      if (a->GetNextRecord(&status, &idp, &keyp) != S_OK) break;
      check(i, std::string(keyp));
      EXPECT_EQ(a->EndReadRecord(), S_OK);
    }
  }
  static orgfx::Key keyOf(const std::string& text) {
    orgfx::Key k;
    // Parses "first|second" into the file's key.
    std::sscanf(text.c_str(), "%u|%u", &k.first, &k.second);
    return k;
  }
  std::string stored(const std::string& key, uint32_t field) {
    auto v = file().valueText(keyOf(key), field);
    EXPECT_TRUE(v) << v.error().text();
    return v && *v ? **v : "<none>";
  }
};

// The Calendar's table order with the given values (unmapped fields empty).
std::vector<Put> calendar(const char* date, const char* start, const char* endDate, const char* end,
                          const char* subject, std::vector<Put> alarm = {}) {
  // Subject comes three times, the whole text and then its two parts. The last two start empty,
  // and SubjectAndItsPartsKeepTheWholeText fills them.
  std::vector<Put> p = {{"StartDateTime", 'D', date}, {"CalendarSTime", 'T', start}, {"CalendarEDate", 'D', endDate},
                        {"CalendarETime", 'T', end},  {"Subject", 'A', subject},     {"Subject", 'A', ""},
                        {"Subject", 'A', ""},         {"Categories", 'A', ""},       {"Confidential", 'B', "0"},
                        {"OrgCostRate", 'A', ""},     {"OrgCostCode", 'A', ""},      {"OrgPenciledIn", 'B', "0"},
                        {"OrgDontDoubleBo", 'B', "0"}};
  const char* alarms[] = {"AlarmDate", "AlarmTime", "AlarmTune", "AlarmMessage", "DisplayAlarm"};
  // Each alarm row is always put, empty unless alarm names it; with several values for one label,
  // the last one wins.
  for (const char* label : alarms) {
    std::string value;
    for (const Put& a : alarm)
      if (std::string(a.label) == label) value = a.value;
    p.push_back({label, label == std::string("AlarmDate") ? 'D' : label == std::string("AlarmTime") ? 'T' : 'A', value});
  }
  p.push_back({"SectionName", 'A', ""});
  return p;
}

// Each row is written as a new record (status 3). A start time of 0907 is expected back as 09:05,
// with 55 minutes to 10:00. With no times, the entry lies at 08:00 with no duration. An end before
// the start is expected to collapse onto the start.
TEST_F(VerdelWriteTest, CalendarRoundTrips) {
  const struct {
    std::vector<Put> puts;
    const char *start, *end, *sTime, *eTime, *duration;
  } rows[] = {
      {calendar("20220310", "0907", "20220310", "1000", "Dentist"), "2022-03-10 09:05:00", "2022-03-10 10:00:00",
       "0905", "1000", "55"},
      {calendar("20220310", "", "", "", "All day"), "2022-03-10 08:00:00", "2022-03-10 08:00:00", "", "0800", "0"},
      {calendar("20220310", "0930", "20220310", "0900", "Backwards"), "2022-03-10 09:30:00", "2022-03-10 09:30:00",
       "0930", "0930", "0"},
  };
  auto a = open(0, 0);
  std::vector<std::string> keys;
  for (const auto& r : rows) {
    std::string key;
    ASSERT_EQ(write(a, 3, r.puts, &key), S_OK);
    keys.push_back(key);
    EXPECT_EQ(stored(key, 6), r.start);
    EXPECT_EQ(stored(key, 7), r.end);
    EXPECT_EQ(stored(key, 16), "1") << "an entry written here is timed";
  }
  // Past midnight: the end stops at 23:55:00 of the day.
  std::vector<Put> late = calendar("20220310", "2300", "20220310", "", "Late");
  // ItemDuration is added after the table's rows, so it is the last value given: 23:00 plus 120
  // minutes would pass midnight.
  late.push_back({"ItemDuration", 'N', "120"});
  std::string key;
  ASSERT_EQ(write(a, 3, late, &key), S_OK);
  EXPECT_EQ(stored(key, 7), "2022-03-10 23:55:00");

  // A second object reads the section back; only the three rows are checked, not the late entry.
  auto b = open(0, 0);
  readAll(b, [&](size_t i, const std::string& k) {
    if (i >= std::size(rows)) return;
    EXPECT_EQ(k, keys[i]);
    EXPECT_EQ(get(b, "StartDateTime", 'D'), "20220310");
    EXPECT_EQ(get(b, "CalendarSTime"), rows[i].sTime);
    EXPECT_EQ(get(b, "CalendarETime"), rows[i].eTime);
    EXPECT_EQ(get(b, "ItemDuration"), rows[i].duration);
  });
  // Three rows and the late entry make four creates counted under org.500.
  EXPECT_EQ(calls("org.500"), 4u);
}

// "Subject" comes three times (the whole text and its two parts): the first value is the one kept.
TEST_F(VerdelWriteTest, SubjectAndItsPartsKeepTheWholeText) {
  // Rows 5 and 6 hold the two parts. Field 8 keeps the whole text with its newline, since the
  // create takes the oldest Subject value.
  auto a = open(0, 0);
  std::vector<Put> p = calendar("20220310", "1000", "20220310", "1100", "Line one\nLine two");
  p[5].value = "Line one";
  p[6].value = "Line two";
  std::string key;
  ASSERT_EQ(write(a, 3, p, &key), S_OK);
  EXPECT_EQ(stored(key, 8), "\"Line one\\x0aLine two\"");
  // Modified in place, the same holds.
  p[4].value = "New one\nNew two";
  p[5].value = "New one";
  ASSERT_EQ(write(a, 4, p, &key), S_OK);
  EXPECT_EQ(stored(key, 8), "\"New one\\x0aNew two\"");
}

TEST_F(VerdelWriteTest, ToDoStatesAroundToday) {
  // Today is 2022-03-04.
  // A completed task keeps its completion date at 08:00, today when none is given.
  const struct {
    const char *start, *due, *completed, *completedOn;
    const char *storedStart, *storedDue, *state, *storedCompletedOn;
  } rows[] = {
      {"", "20220301", "0", "", "2022-03-01 00:00:00", "2022-03-01 00:00:00", "0", "no-date"},
      {"20220310", "20220315", "0", "", "2022-03-10 00:00:00", "2022-03-15 00:00:00", "2", "no-date"},
      {"20220305", "20220303", "0", "", "2022-03-03 00:00:00", "2022-03-03 00:00:00", "0", "no-date"},
      {"20220301", "20220310", "0", "20220302", "2022-03-01 00:00:00", "2022-03-10 00:00:00", "1", "no-date"},
      {"20220301", "", "0", "", "2022-03-01 00:00:00", "2022-03-01 00:00:00", "0", "no-date"},
      {"", "", "0", "", "no-date", "no-date", "1", "no-date"},
      {"20220201", "20220202", "1", "", "2022-02-01 00:00:00", "2022-02-02 00:00:00", "4", "2022-03-04 08:00:00"},
      {"20220201", "20220202", "1", "20220203", "2022-02-01 00:00:00", "2022-02-02 00:00:00", "4",
       "2022-02-03 08:00:00"},
  };
  auto a = open(4, 0);
  for (const auto& r : rows) {
    const std::vector<Put> p = {
        {"Subject", 'A', "Task"}, {"Subject", 'A', ""},        {"Subject", 'A', ""},
        {"StartDateTime", 'D', r.start}, {"EndDateTime", 'D', r.due}, {"Categories", 'A', ""},
        {"OrgPriority", 'N', "1"}, {"Completed", 'B', r.completed}, {"ToDo_Completion", 'D', r.completedOn},
        {"Confidential", 'B', "0"}, {"AlarmDate", 'D', ""}, {"DisplayAlarm", 'B', "0"}, {"SectionName", 'A', ""}};
    std::string key;
    ASSERT_EQ(write(a, 3, p, &key), S_OK) << r.start << "/" << r.due;
    EXPECT_EQ(stored(key, 6), r.storedStart) << r.start << "/" << r.due;
    EXPECT_EQ(stored(key, 7), r.storedDue) << r.start << "/" << r.due;
    EXPECT_EQ(stored(key, 17), r.state) << r.start << "/" << r.due;
    EXPECT_EQ(stored(key, 16), r.storedCompletedOn) << r.start << "/" << r.due;
    // Priority 1 is in range, so field 15 stores it unchanged.
    EXPECT_EQ(stored(key, 15), "1");
  }
  auto b = open(4, 0);
  // Reading back turns the stored completion date into eight digits, and no date into an empty
  // text.
  readAll(b, [&](size_t i, const std::string&) {
    EXPECT_EQ(get(b, "Completed"), rows[i].completed[0] == '1' ? "1" : "0");
    const std::string on = rows[i].storedCompletedOn;
    const std::string digits = on == "no-date" ? "" : on.substr(0, 4) + on.substr(5, 2) + on.substr(8, 2);
    EXPECT_EQ(get(b, "ToDo_Completion", 'D'), digits);
    EXPECT_EQ(get(b, "OrgPriority"), "1");
  });

  // A modify with neither date given leaves the dates alone.
  std::string key;
  // Status 3 ignores any key given, so this creates a fresh record whose key the modifies below
  // use.
  ASSERT_EQ(write(a, 3, {{"StartDateTime", 'D', "20220310"}, {"EndDateTime", 'D', "20220311"}}, &key), S_OK);
  // An empty priority passes checkValue unchanged and is expected to store 3.
  ASSERT_EQ(write(a, 4, {{"Subject", 'A', "Renamed"}, {"OrgPriority", 'N', ""}}, &key), S_OK);
  EXPECT_EQ(stored(key, 6), "2022-03-10 00:00:00");
  EXPECT_EQ(stored(key, 7), "2022-03-11 00:00:00");
  EXPECT_EQ(stored(key, 15), "3") << "no priority";
  // A due date alone on a modify takes the stored start.
  ASSERT_EQ(write(a, 4, {{"EndDateTime", 'D', "20220320"}}, &key), S_OK);
  EXPECT_EQ(stored(key, 6), "2022-03-10 00:00:00");
  EXPECT_EQ(stored(key, 7), "2022-03-20 00:00:00");
  // The start taken from the stored record is 10 March, after today, hence state 2.
  EXPECT_EQ(stored(key, 17), "2");
}

TEST_F(VerdelWriteTest, PlannerCategoryInOtherLetterCase) {
  // Row 12 and an empty KeyID are both out of range, so checkValue makes them 1 and 2.
  auto a = open(0, 2);
  std::string key;
  ASSERT_EQ(write(a, 3, {{"KeyID", 'A', ""}, {"Row", 'N', "12"}, {"Subject", 'A', "tRAINING"},
                         {"StartDateTime", 'D', "20220310"}, {"PlanEDate", 'D', ""}},
                  &key),
            S_OK);
  EXPECT_EQ(stored(key, 16), "2") << "an empty KeyID is checked into category 2";
  // Without a KeyID, the subject is matched to a category ignoring letter case.
  ASSERT_EQ(write(a, 3, {{"Row", 'N', "3"}, {"Subject", 'A', "tRAINING"}, {"StartDateTime", 'D', "20220310"}}, &key),
            S_OK);
  EXPECT_EQ(stored(key, 16), "3");
  EXPECT_EQ(stored(key, 15), "3") << "the row given is kept";
  EXPECT_EQ(stored(key, 6), "2022-03-10 00:00:00");
  EXPECT_EQ(stored(key, 7), "2022-03-10 00:00:00") << "no end: the start";
  // A subject naming no category falls back to category 2.
  ASSERT_EQ(write(a, 3, {{"Subject", 'A', "Nothing like it"}, {"StartDateTime", 'D', "20220310"}}, &key), S_OK);
  EXPECT_EQ(stored(key, 16), "2");
}

TEST_F(VerdelWriteTest, AnniversaryZodiacAtEveryMonthLimit) {
  // For each month of 2021, the day below the month's limit and the limit itself are written.
  // below and at give the value expected in field 17 for each, and every anniversary's end must
  // equal its start.
  const int limits[12] = {21, 20, 21, 21, 22, 22, 24, 24, 24, 24, 23, 22};
  const int below[12] = {9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const int at[12] = {10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto a = open(0, 1);
  for (int m = 1; m <= 12; ++m) {
    for (int day : {limits[m - 1] - 1, limits[m - 1]}) {
      char date[32];
      std::snprintf(date, sizeof date, "2021%02d%02d", m % 100, day % 100);
      std::string key;
      ASSERT_EQ(write(a, 3, {{"Subject", 'A', "Birthday"}, {"StartDateTime", 'D', date}, {"OrgRepeat", 'B', "1"}}, &key),
                S_OK);
      const int expected = day < limits[m - 1] ? below[m - 1] : at[m - 1];
      EXPECT_EQ(stored(key, 17), std::to_string(expected)) << date;
      EXPECT_EQ(stored(key, 7), stored(key, 6)) << date;
    }
  }
}

TEST_F(VerdelWriteTest, NotepadReplaceMakesANewPageFromTheOld) {
  // The old page is added straight to the file with a title, a note, one list entry and field 2
  // set to 1.
  auto old = file().add("Notepad", {{6, orgfx::textValue("Old title")},
                                   {7, orgfx::textValue("{\\rtf1 old}")},
                                   {1, orgfx::listValue({"Work"})},
                                   {2, orgfx::u32Value(1)}});
  ASSERT_TRUE(old);
  auto a = open(6, 0);
  std::string key = old->text();
  // Status 0 replaces: a new page is built from the old values and the given note, and the old
  // page is deleted afterwards.
  ASSERT_EQ(write(a, 0, {{"Page Note", 'A', "New {text}\nline"}}, &key), S_OK);
  EXPECT_NE(key, old->text());
  auto pages = file().records("Notepad");
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u) << "the old page is gone";
  EXPECT_EQ(pages->front().text(), key);
  EXPECT_EQ(stored(key, 6), "\"Old title\"");
  EXPECT_EQ(stored(key, 1), "[Work]");
  EXPECT_EQ(stored(key, 2), "1");
  // The note is read as raw bytes. The RTF header comes first, and the body escapes braces and
  // ends each line with \par.
  auto note = file().value(keyOf(key), 7);
  ASSERT_TRUE(note && *note);
  const std::string rtf = (*note)->c_str();
  EXPECT_EQ(rtf.find("{\\rtf1\\ansi\\deff0\\deftab720{\\fonttbl"), 0u);
  EXPECT_EQ(rtf.substr(223), "New \\{text\\}\n\\par line\\par }");
  auto b = open(6, 0);
  // Reading back turns the RTF into text with CR LF line ends.
  readAll(b, [&](size_t, const std::string&) { EXPECT_EQ(get(b, "Page Note"), "New {text}\r\nline"); });
}

TEST_F(VerdelWriteTest, CallKeepsItsTime) {
  auto a = open(4, 9);
  std::string key;
  // The call's start is expected at the end time less the duration: 14:30 less 10 minutes is 14:20
  // on 1 March.
  ASSERT_EQ(write(a, 3, {{"CallSDate", 'D', "20220301"}, {"CallETime", 'T', "1430"}, {"ItemDuration", 'N', "10"},
                         {"Name1", 'A', "Ann"}, {"Subject", 'A', "About it"}, {"Completed", 'B', "1"}},
                  &key),
            S_OK);
  EXPECT_EQ(stored(key, 6), "2022-03-01 14:20:00");
  EXPECT_EQ(stored(key, 7), "2022-03-01 14:30:00");
  auto b = open(4, 9);
  readAll(b, [&](size_t, const std::string&) {
    EXPECT_EQ(get(b, "CallSDate"), "20220301");
    EXPECT_EQ(get(b, "CallETime"), "1430");
    EXPECT_EQ(get(b, "ItemDuration"), "10");
    EXPECT_EQ(get(b, "Name1"), "Ann");
    EXPECT_EQ(get(b, "Completed"), "1");
  });
}

TEST_F(VerdelWriteTest, AlarmsOfNewEntries) {
  auto a = open(0, 0);
  std::string shown, messageOnly, tuneLast, timed;
  // Four Calendar entries at 09:00: one with DisplayAlarm alone, one with only a message, one
  // where a tune follows DisplayAlarm, and one with date, time, display flag and message.
  ASSERT_EQ(write(a, 3, calendar("20220310", "0900", "20220310", "1000", "A", {{"DisplayAlarm", 'B', "1"}}), &shown),
            S_OK);
  ASSERT_EQ(write(a, 3, calendar("20220310", "0900", "20220310", "1000", "B", {{"AlarmMessage", 'A', "Hi"}}),
                  &messageOnly),
            S_OK);
  std::vector<Put> p = calendar("20220310", "0900", "20220310", "1000", "C", {{"DisplayAlarm", 'B', "1"}});
  p.push_back({"AlarmTune", 'A', "Bell"});
  ASSERT_EQ(write(a, 3, p, &tuneLast), S_OK);
  ASSERT_EQ(write(a, 3,
                  calendar("20220310", "0900", "20220310", "1000", "D",
                           {{"AlarmDate", 'D', "20220309"}, {"AlarmTime", 'T', "1800"}, {"DisplayAlarm", 'B', "1"},
                            {"AlarmMessage", 'A', "Tomorrow"}}),
                  &timed),
            S_OK);

  auto reminder = [&](const std::string& key) -> std::optional<orgfx::Key> {
    auto r = file().reminderOf(keyOf(key));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  // With DisplayAlarm alone, the alarm falls at the start with an offset of 5 and the before flag
  // set, the default tune and an empty message. Field 3 of the entry is set to 1.
  auto r = reminder(shown);
  ASSERT_TRUE(r);
  auto text = [&](uint32_t field) {
    auto v = file().valueText(*r, field);
    return v && *v ? **v : std::string("<none>");
  };
  EXPECT_EQ(text(orgfx::kAlarmTime), "2022-03-10 09:00:00");
  EXPECT_EQ(text(orgfx::kAlarmOffset), "5");
  EXPECT_EQ(text(orgfx::kAlarmBefore), "1");
  EXPECT_EQ(text(orgfx::kAlarmTune), "\"Alarm Clock\"");
  EXPECT_EQ(text(orgfx::kAlarmMessage), "\"\"");
  EXPECT_EQ(stored(shown, 3), "1");
  EXPECT_FALSE(reminder(messageOnly)) << "no DisplayAlarm: no alarm";
  EXPECT_FALSE(reminder(tuneLast)) << "a tune written last: no alarm";
  // A given date and time set the alarm time itself, with offset 0.
  r = reminder(timed);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(orgfx::kAlarmTime), "2022-03-09 18:00:00");
  EXPECT_EQ(text(orgfx::kAlarmOffset), "0");
  EXPECT_EQ(text(orgfx::kAlarmMessage), "Tomorrow");

  auto b = open(0, 0);
  // The first entry reads back with an alarm time of 08:55, five minutes before its 09:00 start.
  readAll(b, [&](size_t i, const std::string&) {
    if (i == 0) {
      EXPECT_EQ(get(b, "AlarmDate"), "20220310");
      EXPECT_EQ(get(b, "AlarmTime"), "0855");
      EXPECT_EQ(get(b, "DisplayAlarm"), "1");
    } else if (i == 3) {
      EXPECT_EQ(get(b, "AlarmDate"), "20220309");
      EXPECT_EQ(get(b, "AlarmTime"), "1800");
      EXPECT_EQ(get(b, "AlarmMessage"), "Tomorrow");
    }
  });

  // A modify changes the existing alarm in place.
  ASSERT_EQ(write(a, 4, {{"AlarmMessage", 'A', "Changed"}, {"DisplayAlarm", 'B', "0"}}, &shown), S_OK);
  // DisplayAlarm 0 on a modify keeps the reminder and sets its no-display flag.
  r = reminder(shown);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(orgfx::kAlarmMessage), "Changed");
  EXPECT_EQ(text(orgfx::kAlarmNoDisplay), "1");
}

TEST_F(VerdelWriteTest, ListsAndPhones) {
  auto a = open(3, 0);
  std::string key;
  // Categories are split on commas with the spaces dropped. An extension after x goes to its own
  // field (17 and 18), and a number without one leaves the extension field empty.
  ASSERT_EQ(write(a, 3, {{"Categories", 'A', "a, b,c"}, {"WorkTelExt1", 'P', "555 1234 x5"},
                         {"OtherTelExt1", 'A', "777"}, {"Car Phone", 'P', "car"}, {"Mobile Phone", 'P', "mob"},
                         {"LastName", 'A', "Smith"}},
                  &key),
            S_OK);
  EXPECT_EQ(stored(key, 1), "[a|b|c]");
  EXPECT_EQ(stored(key, 17), "\"555 1234\"");
  EXPECT_EQ(stored(key, 18), "5");
  EXPECT_EQ(stored(key, 111), "777");
  EXPECT_EQ(stored(key, 112), "\"\"");
  EXPECT_EQ(stored(key, 97), "car");
  EXPECT_EQ(stored(key, 99), "mob");
  EXPECT_EQ(stored(key, 9), "Smith");
  // Each modify puts one item. The expected lists show it taking the first place and any copy of
  // it elsewhere dropped, while an empty item or a lone comma empties the list, which is then set
  // back.
  const struct {
    const char* item;
    const char* list;
  } rows[] = {{"d", "[d|b|c]"}, {"c", "[c|b]"}, {"", "[]"}, {",", "[]"}};
  for (const auto& r : rows) {
    ASSERT_EQ(write(a, 4, {{"Categories", 'A', r.item}}, &key), S_OK);
    EXPECT_EQ(stored(key, 1), r.list) << r.item;
    if (std::string(r.list) == "[]") {
      ASSERT_EQ(write(a, 4, {{"Categories", 'A', "a, b, c"}}, &key), S_OK);
    }
  }
  auto b = open(3, 0);
  readAll(b, [&](size_t, const std::string&) {
    // Lists read back joined with ", ", and the phone reads back with its extension.
    EXPECT_EQ(get(b, "Categories"), "a, b, c");
    EXPECT_EQ(get(b, "WorkTelExt1"), "555 1234 x5");
  });
}

TEST_F(VerdelWriteTest, RepeatsOrganizerCanHold) {
  struct Row {
    int32_t type, sub;  // record type of the section
    int32_t repeatType, frequency, days, end;
    bool exclusion;
    bool can;
  };
  // Anniversaries accept only type 5 over one day. The Planner's type 0 takes any day count, and
  // type 1 needs one day and an end. Frequency 2 or an exclusion is refused, and the Calendar and
  // To Do refuse every repeat.
  const Row rows[] = {
      {0, 1, 5, 1, 1, -1, false, true},  {0, 1, 5, 1, 2, -1, false, false}, {0, 1, 0, 1, 1, -1, false, false},
      {0, 1, 5, 2, 1, -1, false, false}, {0, 1, 5, 1, 1, -1, true, false},  {0, 2, 0, 1, 5, -1, false, true},
      {0, 2, 1, 1, 1, 800, false, true}, {0, 2, 1, 1, 2, 800, false, false}, {0, 2, 1, 1, 1, -1, false, false},
      {0, 2, 2, 1, 1, 800, false, false}, {0, 0, 0, 1, 1, -1, false, false}, {0, 0, 1, 1, 1, 800, false, false},
      {4, 0, 0, 1, 1, -1, false, false},
  };
  for (const Row& r : rows) {
    auto a = open(r.type, r.sub);
    auto repeat = cvengine::makeRepeat();
    repeat->SetRepeatType(r.repeatType);
    repeat->SetFrequency(r.frequency);
    repeat->SetNumDaysToRepeat(r.days);
    repeat->SetStartDate(700);
    repeat->SetEndDate(r.end);
    const int32_t excluded[] = {701};
    if (r.exclusion) repeat->SetExclusionDates(1, excluded);
    // can is preset to 7 so the check sees CanPutRepeat write it.
    char can = 7;
    ASSERT_EQ(a->CanPutRepeat(repeat.get(), &can), S_OK);
    EXPECT_EQ(can, r.can ? 1 : 0) << r.type << "/" << r.sub << " repeat " << r.repeatType << " days " << r.days;
  }
}

TEST_F(VerdelWriteTest, PutRepeatInfo) {
  // Frequency 2 is refused.
  auto planner = open(0, 2);
  auto repeat = cvengine::makeRepeat();
  repeat->SetRepeatType(0);
  repeat->SetFrequency(2);
  repeat->SetNumDaysToRepeat(3);
  repeat->SetStartDate(CV_Date(2022, 3, 10).GetNumberOfDays());
  char s[] = "0";
  ASSERT_EQ(planner->BeginWriteRecord(3, s, s), S_OK);
  EXPECT_EQ(planner->PutRepeatInfo(repeat.get()), cvengine::logResult(1, 1));
  EXPECT_EQ(lastId(), 1);
  // A three-day planner span.
  repeat->SetFrequency(1);
  std::string key;
  ASSERT_EQ(planner->BeginWriteRecord(3, s, s), S_OK);
  ASSERT_EQ(planner->PutRepeatInfo(repeat.get()), S_OK);
  char keyText[64] = "", id[] = "0";
  ASSERT_EQ(planner->EndWriteRecord(3, 64, keyText, id), S_OK);
  EXPECT_EQ(stored(keyText, 6), "2022-03-10 00:00:00");
  EXPECT_EQ(stored(keyText, 7), "2022-03-12 00:00:00");

  // In a Calendar pass a one-day repeat is refused and the next record still goes to the Calendar.
  auto a = open(0, 0);
  repeat->SetNumDaysToRepeat(1);
  ASSERT_EQ(a->BeginWriteRecord(3, s, s), S_OK);
  EXPECT_EQ(a->PutRepeatInfo(repeat.get()), cvengine::logResult(1, 1));
  ASSERT_EQ(write(a, 3, calendar("20220311", "0900", "20220311", "1000", "After")), S_OK);
  EXPECT_EQ(calls("org.500"), 1u);
  EXPECT_EQ(calls("org.506"), 1u) << "only the planner's own record";
  char can = 9;
  ASSERT_EQ(a->CanPutRepeat(repeat.get(), &can), S_OK);
  EXPECT_EQ(can, 0);

  // A yearly anniversary.
  auto anniversary = open(0, 1);
  // A yearly repeat from 24 July 1990 sets the start and the yearly flag in field 16.
  auto yearly = cvengine::makeRepeat();
  yearly->SetRepeatType(5);
  yearly->SetNumDaysToRepeat(1);
  yearly->SetStartDate(CV_Date(1990, 7, 24).GetNumberOfDays());
  ASSERT_EQ(anniversary->BeginWriteRecord(3, s, s), S_OK);
  ASSERT_EQ(anniversary->PutRepeatInfo(yearly.get()), S_OK);
  char k2[64] = "";
  ASSERT_EQ(anniversary->EndWriteRecord(3, 64, k2, id), S_OK);
  EXPECT_EQ(stored(k2, 6), "1990-07-24 00:00:00");
  EXPECT_EQ(stored(k2, 16), "1");
  EXPECT_EQ(stored(k2, 17), "4");
}

TEST_F(VerdelWriteTest, DeletesAndFailures) {
  auto a = open(0, 0);
  std::string key;
  ASSERT_EQ(write(a, 3, calendar("20220310", "0900", "20220310", "1000", "Keep me")), S_OK);
  // This record's key is the one replaced below.
  ASSERT_EQ(write(a, 3, calendar("20220310", "0900", "20220310", "1000", "Old"), &key), S_OK);
  const std::string old = key;

  // A replace whose writing fails after the create keeps the old record.
  ASSERT_TRUE(control_->faults().add("fault org.408 2 fail"));
  EXPECT_EQ(write(a, 0, calendar("20220312", "0900", "20220312", "1000", "New"), &key), cvengine::logResult(4147, orgfx::kErrWriteFailed));
  EXPECT_TRUE(file().value(keyOf(old), 8).value().has_value()) << "the old record stays";
  EXPECT_EQ(stored(old, 8), "Old");

  // A refused delete is a failure; a record not found is already gone.
  ASSERT_TRUE(control_->faults().add("fault org.402 1 fail"));
  // One refused delete fails and leaves the record. The next delete succeeds, and a third finds
  // nothing and still succeeds, leaving the not-found report as the last logged id.
  std::string text = old;
  EXPECT_EQ(a->DeleteRecord(text.data()), cvengine::logResult(4148, 1));
  EXPECT_EQ(stored(old, 8), "Old");
  EXPECT_EQ(a->DeleteRecord(text.data()), S_OK);
  EXPECT_EQ(a->DeleteRecord(text.data()), S_OK) << "already gone";
  EXPECT_EQ(lastId(), 4149);

  // The new key must fit the caller's buffer.
  key.clear();
  // A buffer of 4 cannot hold the new key with its NUL. EndWriteRecord fails and leaves the zeroed
  // buffer, read back as an empty key.
  EXPECT_EQ(write(a, 3, calendar("20220313", "0900", "20220313", "1000", "Small"), &key, 4),
            static_cast<HRESULT>(0x80040FA3));
  EXPECT_EQ(key, "") << "nothing written past the buffer";

  // Refused statuses and labels.
  char s[] = "0";
  // Status 8 is refused by BeginWriteRecord, and an unknown label by PutField.
  EXPECT_EQ(a->BeginWriteRecord(8, s, s), reported(7));
  ASSERT_EQ(a->BeginWriteRecord(3, s, s), S_OK);
  char label[] = "Nonsense";
  EXPECT_EQ(a->PutField(label, 'A', s), reported(4094));

  // A create refused by the library.
  ASSERT_TRUE(control_->faults().add("fault org.500 1 fail"));
  EXPECT_EQ(write(a, 3, calendar("20220314", "0900", "20220314", "1000", "Refused")), reported(4019));
}

// A date given alone: with the single-date marks an emptied due date empties the start too; without them the
// other date is taken.
TEST_F(VerdelWriteTest, ToDoSingleDateMarks) {
  // Without the marks, an emptied due date takes the start's day.
  auto a = open(4, 0);
  std::string key;
  ASSERT_EQ(write(a, 3, {{"StartDateTime", 'D', "20220310"}, {"EndDateTime", 'D', ""}}, &key), S_OK);
  EXPECT_EQ(stored(key, 6), "2022-03-10 00:00:00");
  EXPECT_EQ(stored(key, 7), "2022-03-10 00:00:00");
  // The marks set between records stay in force for the next write on the same object, where the
  // emptied due date now empties the start as well.
  for (const char* label : {"StartDateTime", "EndDateTime"})
    ASSERT_EQ(a->ValidateSingleTodoDate(reinterpret_cast<unsigned char*>(const_cast<char*>(label))), S_OK);
  ASSERT_EQ(write(a, 3, {{"StartDateTime", 'D', "20220310"}, {"EndDateTime", 'D', ""}}, &key), S_OK);
  EXPECT_EQ(stored(key, 6), "no-date");
  EXPECT_EQ(stored(key, 7), "no-date");
}

// Status 4 on a Notepad page still creates a new page and deletes the old one. The given title
// replaces the old, and the old note is copied as text, so its backslashes show escaped.
TEST_F(VerdelWriteTest, NotepadModifyIsANewPage) {
  auto old = file().add("Notepad", {{6, orgfx::textValue("Title")}, {7, orgfx::textValue("{\\rtf1 body}")},
                                   {1, orgfx::listValue({})}, {2, orgfx::u32Value(0)}});
  ASSERT_TRUE(old);
  auto a = open(6, 0);
  std::string key = old->text();
  ASSERT_EQ(write(a, 4, {{"Page Title", 'A', "Renamed"}}, &key), S_OK);
  EXPECT_NE(key, old->text());
  auto pages = file().records("Notepad");
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(stored(key, 6), "Renamed");
  EXPECT_EQ(stored(key, 7), "\"{\\\\rtf1 body}\"");
}

TEST_F(VerdelWriteTest, AlarmInsertRefusedIsReportedWithItsBlock) {
  auto a = open(0, 0);
  // The alarm insert is made to fail once, and its failure report logs the call's name and its
  // block, one entry per value.
  ASSERT_TRUE(control_->faults().add("fault org.700 1 fail"));
  std::string key;
  EXPECT_EQ(write(a, 3, calendar("20220310", "0900", "20220310", "1000", "A", {{"DisplayAlarm", 'B', "1"}}), &key),
            cvengine::logResult(4031, orgfx::kErrWriteFailed));
  std::vector<std::string> texts;
  for (const auto& e : hub_->log())
    if (e.messageId == 4031) texts.push_back(e.text);
  // There are thirteen entries: the call's name first, the default tune at index 4 and the GMT
  // offset last. The year shows as the hr of the entry seven from the end of the log.
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[0], "OrgAPIAlarmInsert");
  EXPECT_EQ(texts[4], "Alarm Clock");
  EXPECT_EQ(texts[12], "lpTime->gmtOffset");
  EXPECT_EQ(hub_->log()[hub_->log().size() - 7].hr, 2022) << "lpTime->wYear";
}

}  // namespace
}  // namespace organizer
