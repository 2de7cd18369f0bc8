// File: organizer/api/verdel_read_test.cpp
// VerdelApi reading records against the orgapi32 stand-in: record walk and keys, field values by type code, the
// synthetic labels (alarms, split dates and times, phones with extensions), repeats, the end of a record and
// cleansing.
#include "organizer/api/verdel_api_fixture.h"

#include "organizer/api/cv_date_time.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/registry/profile.h"

namespace organizer {
namespace {

using testing_fixture::VerdelApiTest;
namespace orgfx = outside::orgapi32;
using platform::com::ComPtr;

// Drives VerdelApi through the engine's read and cleanse calls on data files that each test fills
// first, checking the texts returned and the log entries left in hub_. The helpers wrap those
// calls: open clears the session's section name and starts a new object for a record type and
// subtype, next calls GetNextRecord with prefilled buffers and checks the status, get reads one
// field as text or nullopt, and dated adds a record with fields 3, 6 and 7 set. Records are added
// before the section is opened, and the tests expect them back in the order they were added.
class VerdelReadTest : public VerdelApiTest {
 protected:
  // Opens the section of the record type on a new object.
  ComPtr<IVerdelApi> open(int32_t type, int32_t sub) {
    session_.szSection[0] = '\0';  // a new kind of section is chosen again
    ComPtr<IVerdelApi> a;
    EXPECT_EQ(start(a, type, sub), S_OK);
    return a;
  }
  // The next record: its id and key texts, or the failure.
  HRESULT next(ComPtr<IVerdelApi>& a, std::string* id = nullptr, std::string* key = nullptr) {
    // The buffers start as "x", so if the call writes nothing the returned texts are "x".
    char idBuffer[64] = "x", keyBuffer[64] = "x";
    char* idp = idBuffer;
    char* keyp = keyBuffer;
    // status starts at 5, so the expectation below holds only if GetNextRecord wrote 0.
    int32_t status = 5;
    const HRESULT hr = a->GetNextRecord(&status, &idp, &keyp);
    if (hr == S_OK) {
      EXPECT_EQ(status, 0);
    }
    if (id) *id = idp;
    if (key) *key = keyp;
    return hr;
  }
  // A field's text, nullopt when the read failed.
  std::optional<std::string> get(ComPtr<IVerdelApi>& a, const char* label, int32_t type = 'A') {
    char* out = nullptr;
    std::string l = label;
    if (a->GetField(l.data(), type, &out) != S_OK) return std::nullopt;
    return std::string(out ? out : "<null>");
  }
  static std::string dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return orgfx::dateTimeValue(y, mo, d, h, mi, s);
  }
  // A dated record of the section with the fields every reader needs.
  orgfx::Key dated(const char* section, const std::string& start, const std::string& end,
                   std::vector<std::pair<uint32_t, std::string>> more = {}) {
    // Field 3 is set to zero and fields 6 and 7 to the given start and end, appended after any
    // extra fields passed in.
    more.emplace_back(3, orgfx::u32Value(0));
    more.emplace_back(6, start);
    more.emplace_back(7, end);
    auto k = file().add(section, more);
    // A failed add fails the test with the library's error text and returns an empty key.
    EXPECT_TRUE(k) << k.error().text();
    return k ? *k : orgfx::Key{};
  }
};

// Two calendar records are read back in order, each with the key its add returned. GetUniqueID and
// GetRecordID on the held record repeat the texts that GetNextRecord gave, and the call after the
// last record ends the walk with message 4006.
TEST_F(VerdelReadTest, WalksRecordsWithTheirKeysAndEndsWith4006) {
  const orgfx::Key k1 = dated("Calendar", dt(2021, 5, 1, 9), dt(2021, 5, 1, 10), {{8, orgfx::textValue("One")}});
  const orgfx::Key k2 = dated("Calendar", dt(2021, 5, 2, 9), dt(2021, 5, 2, 10), {{8, orgfx::textValue("Two")}});
  auto a = open(0, 0);
  std::string id, key;
  ASSERT_EQ(next(a, &id, &key), S_OK);
  EXPECT_EQ(key, k1.text());
  EXPECT_NE(id, "0");
  EXPECT_EQ(get(a, "Subject"), "One");
  // The buffer starts with other text, so the expectations show that both calls overwrote it.
  char buffer[64] = "junk";
  char* p = buffer;
  EXPECT_EQ(a->GetUniqueID(&p), S_OK);
  EXPECT_EQ(std::string(buffer), k1.text());
  EXPECT_EQ(a->GetRecordID(&p), S_OK);
  EXPECT_EQ(std::string(buffer), id);
  EXPECT_EQ(a->EndReadRecord(), S_OK);
  ASSERT_EQ(next(a, &id, &key), S_OK);
  EXPECT_EQ(key, k2.text());
  EXPECT_EQ(a->EndReadRecord(), S_OK);
  // With both records read, the next call reports 4006, and that id is the last one logged.
  EXPECT_EQ(next(a), reported(4006));
  EXPECT_EQ(lastId(), 4006);

  // Unknown labels on reading: 4003 and the buffer untouched.
  auto b = open(0, 0);
  ASSERT_EQ(next(b), S_OK);
  char* out = nullptr;
  char label[] = "NoSuchField";
  EXPECT_EQ(b->GetField(label, 'A', &out), reported(4003));
  // out is still null, because the failed GetField did not write it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(hub_->log().back().text, "NoSuchField");
}

// A section whose key field was renamed away has no key: 4094 with the label as text.
TEST_F(VerdelReadTest, NoKeyField) {
  // The configuration maps the label UniqID to Key, so the key lookup in GetNextRecord no longer
  // finds UniqID.
  ASSERT_TRUE(platform::fs::writeFile(root() + "/cvxorggs.cfg",
                                      "[VERSION]\nNOTESVER=\n[REMAPFLDS]\nFIXVERSIONS=5.0\n"
                                      "FLDINDEX=(UniqID)\nUniqID=Key\n"));
  dated("Calendar", dt(2021, 5, 1, 9), dt(2021, 5, 1, 10));
  auto a = open(0, 0);
  // GetNextRecord returns the key failure even though the record itself was read.
  EXPECT_EQ(next(a), cvengine::logResult(4094, E_FAIL));
  EXPECT_EQ(hub_->log().back().text, "UniqID");
  EXPECT_EQ(hub_->log().back().messageId, 4094);
}

TEST_F(VerdelReadTest, KeysOfANotesInstallHaveNoSecondWord) {
  const orgfx::Key k = dated("Calendar", dt(2021, 5, 1, 9), dt(2021, 5, 1, 10));
  // The install type is set before open, so the object starts as a Notes install and the key's
  // second word reads 0.
  std::strcpy(session_.szInstallType, "97GSNSF");
  auto a = open(0, 0);
  std::string key;
  ASSERT_EQ(next(a, nullptr, &key), S_OK);
  EXPECT_EQ(key, std::to_string(k.first) + "|0");
}

// Alarms in every unit, before and after, including the change of day; the alarm fields and a record without
// an alarm.
TEST_F(VerdelReadTest, AlarmLabels) {
  // Each row gives an alarm base time, an amount, a unit code and a direction, together with the
  // date and time the synthetic labels must give. The rows cross midnight, a month's end, a year's
  // end and a leap day in both directions, and the row with unit 9 expects the base unchanged.
  const struct {
    orgfx::OrgDateTime base;
    uint16_t amount, unit;
    bool before;
    const char* date;
    const char* time;
  } rows[] = {
      {{2021, 3, 10, 0, 10, 0, 0}, 30, 0, true, "20210309", "2340"},
      {{2021, 3, 10, 23, 50, 0, 0}, 20, 0, false, "20210311", "0010"},
      {{2021, 3, 10, 9, 0, 0, 0}, 15, 0, true, "20210310", "0845"},
      {{2021, 3, 10, 1, 0, 0, 0}, 2, 1, true, "20210309", "2300"},
      {{2021, 3, 10, 22, 0, 0, 0}, 50, 1, false, "20210313", "0000"},
      {{2021, 3, 1, 9, 0, 0, 0}, 1, 2, true, "20210228", "0900"},
      {{2021, 3, 10, 9, 0, 0, 0}, 3, 2, false, "20210313", "0900"},
      {{2021, 3, 10, 9, 0, 0, 0}, 2, 3, true, "20210110", "0900"},
      {{2021, 11, 10, 9, 0, 0, 0}, 3, 3, false, "20220210", "0900"},
      {{2021, 3, 10, 9, 0, 0, 0}, 1, 4, true, "20200310", "0900"},
      {{2020, 2, 29, 9, 0, 0, 0}, 1, 4, false, "20210301", "0900"},
      {{2021, 3, 10, 9, 30, 0, 0}, 7, 9, true, "20210310", "0930"},
  };
  // Each row becomes a calendar record that starts and ends at its base, with an alarm added to
  // it; the records are read back in this order.
  for (const auto& r : rows) {
    const orgfx::Key k = dated("Calendar", orgfx::dateTimeValue(r.base), orgfx::dateTimeValue(r.base));
    orgfx::AlarmSpec alarm;
    alarm.time = r.base;
    alarm.offset = r.amount;
    alarm.unit = r.unit;
    alarm.before = r.before;
    ASSERT_TRUE(file().addAlarm(k, alarm));
  }
  // One record whose alarm is not displayed and has its own tune, message and launch text, then
  // one record with no alarm at all.
  orgfx::AlarmSpec quiet;
  quiet.time = {2021, 4, 1, 12, 0, 0, 0};
  quiet.displayed = false;
  quiet.tune = "Bell";
  quiet.message = "Call Bob";
  quiet.launch = "run.exe";
  ASSERT_TRUE(file().addAlarm(dated("Calendar", dt(2021, 4, 1, 12), dt(2021, 4, 1, 13)), quiet));
  dated("Calendar", dt(2021, 4, 2, 12), dt(2021, 4, 2, 13));

  auto a = open(0, 0);
  for (const auto& r : rows) {
    ASSERT_EQ(next(a), S_OK);
    EXPECT_EQ(get(a, "AlarmTime"), "") << "before AlarmDate is read";
    EXPECT_EQ(get(a, "AlarmDate"), r.date) << r.amount << " unit " << r.unit << " before " << r.before;
    EXPECT_EQ(get(a, "AlarmTime"), r.time) << r.amount << " unit " << r.unit << " before " << r.before;
    // Alarms added with the defaults read as displayed, with the tune "Alarm Clock".
    EXPECT_EQ(get(a, "DisplayAlarm"), "1");
    EXPECT_EQ(get(a, "AlarmTune"), "Alarm Clock");
    EXPECT_EQ(a->EndReadRecord(), S_OK);
  }
  ASSERT_EQ(next(a), S_OK);
  EXPECT_EQ(get(a, "DisplayAlarm"), "0");
  EXPECT_EQ(get(a, "AlarmTune"), "Bell");
  EXPECT_EQ(get(a, "AlarmMessage"), "Call Bob");
  EXPECT_EQ(get(a, "AlarmLaunch"), "run.exe");
  ASSERT_EQ(next(a), S_OK);
  // The record without an alarm reads every alarm text as empty and DisplayAlarm as 0.
  for (const char* label : {"AlarmDate", "AlarmTime", "AlarmTune", "AlarmMessage", "AlarmLaunch"})
    EXPECT_EQ(get(a, label), "") << label;
  EXPECT_EQ(get(a, "DisplayAlarm"), "0");
}

TEST_F(VerdelReadTest, CalendarTimesAndDuration) {
  // Four records: a zero-length entry, one of an hour, one that crosses midnight and one whose end
  // is before its start.
  dated("Calendar", dt(2021, 6, 1, 8), dt(2021, 6, 1, 8));
  dated("Calendar", dt(2021, 6, 1, 8), dt(2021, 6, 1, 9));
  dated("Calendar", dt(2021, 6, 1, 22, 30), dt(2021, 6, 2, 1, 15));
  dated("Calendar", dt(2021, 6, 1, 10), dt(2021, 6, 1, 9));
  // The third row runs from 22:30 to 01:15 the next day, 2 h 45 min, so ItemDuration is 165. The
  // equal pair and the reversed pair both give 0, and the zero-length entry has an empty start
  // time.
  const char* rows[][5] = {
      // CalendarSTime, CalendarETime, CalendarEDate, ItemDuration, StartDateTime as a date
      {"", "0800", "20210601", "0", "20210601"},
      {"0800", "0900", "20210601", "60", "20210601"},
      {"2230", "0115", "20210602", "165", "20210601"},
      {"1000", "0900", "20210601", "0", "20210601"},
  };
  auto a = open(0, 0);
  for (const auto& r : rows) {
    ASSERT_EQ(next(a), S_OK);
    EXPECT_EQ(get(a, "CalendarSTime"), r[0]);
    EXPECT_EQ(get(a, "CalendarETime"), r[1]);
    EXPECT_EQ(get(a, "CalendarEDate"), r[2]);
    EXPECT_EQ(get(a, "ItemDuration"), r[3]);
    EXPECT_EQ(get(a, "StartDateTime", 'D'), r[4]);
    EXPECT_EQ(get(a, "SectionName"), "Calendar");
    // Calendar records give the anniversary and planner time labels as empty text.
    for (const char* empty : {"AnivSTime", "AnivETime", "AnivEDate", "PlanSTime", "PlanETime", "PlanEDate"})
      EXPECT_EQ(get(a, empty), "") << empty;
  }
  // A record without an end date-time: the times made from it fail with their own text; its unset subject
  // reads as empty.
  ASSERT_TRUE(file().add("Calendar", {{6, dt(2021, 6, 3, 8)}}));
  ASSERT_EQ(next(a), S_OK);
  // ItemDuration needs field 7, so the read fails and logs 4018 with its own text.
  EXPECT_EQ(get(a, "ItemDuration"), std::nullopt);
  EXPECT_EQ(hub_->log().back().text, "Error Reading EndDateTime");
  EXPECT_EQ(hub_->log().back().messageId, 4018);
  // The log size is taken after that failure, so the check below sees only what reading Subject
  // adds.
  const size_t logged = hub_->log().size();
  EXPECT_EQ(get(a, "Subject"), "");
  EXPECT_EQ(hub_->log().size(), logged) << "an unset field is no failure";
}

// A record made with few of its fields (by another program, or an older file): every field it holds no value
// in, plain or made from several, reads as empty, and nothing is logged as a failure.
TEST_F(VerdelReadTest, UnsetFieldsReadAsEmpty) {
  // Each record is added with a single field, so most of the labels read have no stored value.
  ASSERT_TRUE(file().add("Address", {{9, orgfx::textValue("Wu")}}));
  ASSERT_TRUE(file().add("To Do", {{8, orgfx::textValue("Call")}}));
  auto a = open(3, 0);
  ASSERT_EQ(next(a), S_OK);
  size_t logged = hub_->log().size();
  EXPECT_EQ(get(a, "LastName"), "Wu");
  for (const char* label : {"Categories", "FirstName", "Company", "WorkTelExt1", "OtherTelExt1", "Car Phone",
                            "Mobile Phone", "Confidential"}) {
    EXPECT_EQ(get(a, label), "") << label;
  }
  // Reading an unset field adds no log entry; if one is added anyway, the failure message shows
  // the last entry's text.
  EXPECT_EQ(hub_->log().size(), logged) << hub_->log().back().text;
  EXPECT_EQ(a->EndReadRecord(), S_OK);
  auto t = open(4, 0);
  ASSERT_EQ(next(t), S_OK);
  logged = hub_->log().size();
  EXPECT_EQ(get(t, "Subject"), "Call");
  EXPECT_EQ(get(t, "OrgPriority"), "");
  // With no state field the task reads as not completed, and no completion date is given.
  EXPECT_EQ(get(t, "Completed"), "0");
  EXPECT_EQ(get(t, "ToDo_Completion", 'D'), "");
  EXPECT_EQ(hub_->log().size(), logged) << hub_->log().back().text;
}

TEST_F(VerdelReadTest, ToDoPriorityCompletionAndTypes) {
  // Every task holds the same field values except priority and state: priority 3 with state 4
  // first, then priority 1 with state 1.
  auto todo = [&](uint32_t priority, uint32_t state) {
    dated("To Do", dt(2021, 7, 1), dt(2021, 7, 5),
          {{15, orgfx::u32Value(priority)}, {16, dt(2021, 7, 4, 8)}, {17, orgfx::u32Value(state)},
           {9, orgfx::u16Value(65535)}, {5, orgfx::u32Value(4000000000u)}, {10, std::string("\x01\x02\x03\x00", 4)},
           {1, orgfx::listValue({"a", "b"})}, {8, orgfx::textValue("Task")}});
  };
  todo(3, 4);
  todo(1, 1);
  auto a = open(4, 0);
  ASSERT_EQ(next(a), S_OK);
  // Priority 3 is expected to read as empty, and priority 1 on the second task as "1".
  EXPECT_EQ(get(a, "OrgPriority"), "");
  EXPECT_EQ(get(a, "Completed"), "1");
  EXPECT_EQ(get(a, "ToDo_Completion", 'D'), "20210704");
  // 65535 is the largest 16-bit value and 4000000000 is beyond the signed 32-bit range; both print
  // unsigned.
  EXPECT_EQ(get(a, "Lead Time"), "65535");
  EXPECT_EQ(get(a, "Depends"), "4000000000");
  EXPECT_EQ(get(a, "Parts"), "1:2:3");
  EXPECT_EQ(get(a, "Categories"), "a, b");
  // A start made by dt without a time reads "0000" as a time, and a data type other than 'D' or
  // 'T' reads as empty.
  EXPECT_EQ(get(a, "StartDateTime", 'T'), "0000");
  EXPECT_EQ(get(a, "StartDateTime", 'X'), "");
  EXPECT_EQ(get(a, "UniqID"), "");
  ASSERT_EQ(next(a), S_OK);
  EXPECT_EQ(get(a, "OrgPriority"), "1");
  EXPECT_EQ(get(a, "Completed"), "0");
  EXPECT_EQ(get(a, "ToDo_Completion", 'D'), "") << "only a completed task has a completion date";
}

TEST_F(VerdelReadTest, PhonesWithExtensions) {
  // Fields 17 and 18, and 111 and 112, each hold a phone and its extension, read back through
  // WorkTelExt1 and OtherTelExt1. Fields 97 and 99 read back as Car Phone and Mobile Phone.
  auto address = [&](const char* phone, const char* ext) {
    std::vector<std::pair<uint32_t, std::string>> v;
    v.emplace_back(17, orgfx::textValue(phone));
    v.emplace_back(18, orgfx::textValue(ext));
    v.emplace_back(111, orgfx::textValue(phone));
    v.emplace_back(112, orgfx::textValue(ext));
    v.emplace_back(97, orgfx::textValue("car"));
    v.emplace_back(99, orgfx::textValue("mobile"));
    ASSERT_TRUE(file().add("Address", v));
  };
  address("555 1234", "");
  address("555 1234", "5");
  address("555 1234", "55");
  auto a = open(3, 0);
  // An empty extension leaves the phone as it is; otherwise " x" and the extension are appended.
  for (const char* expected : {"555 1234", "555 1234 x5", "555 1234 x55"}) {
    ASSERT_EQ(next(a), S_OK);
    EXPECT_EQ(get(a, "WorkTelExt1"), expected);
    EXPECT_EQ(get(a, "OtherTelExt1"), expected);
    EXPECT_EQ(get(a, "Car Phone"), "car");
    EXPECT_EQ(get(a, "Mobile Phone"), "mobile");
    EXPECT_EQ(a->EndReadRecord(), S_OK);
  }
}

// Planner rows of 1900 or earlier are skipped; an empty row text reads as its category; 1801-1899 warns at the
// record's end; a multi-day row repeats daily.
TEST_F(VerdelReadTest, PlannerRowsAndOldDates) {
  // The 1899 and 1900 rows are skipped by GetNextRecord, so the first record read is the 2021 row.
  dated("Planner", dt(1899, 5, 1), dt(1899, 5, 1));
  dated("Planner", dt(1900, 12, 31), dt(1900, 12, 31));
  const orgfx::Key first = dated("Planner", dt(2021, 8, 2), dt(2021, 8, 6),
                                 {{8, orgfx::textValue("")}, {16, orgfx::u16Value(2)}});
  auto a = open(0, 2);
  std::string key;
  ASSERT_EQ(next(a, nullptr, &key), S_OK);
  EXPECT_EQ(key, first.text());
  // The row's empty text with category index 2 reads as the planner category name "Meeting".
  EXPECT_EQ(get(a, "Subject"), "Meeting");
  auto repeat = cvengine::makeRepeat();
  EXPECT_EQ(a->GetRepeatInfo(repeat.get()), S_OK);
  int32_t type = -1, days = 0, s = 0, e = 0;
  repeat->GetRepeatType(&type);
  repeat->GetNumDaysToRepeat(&days);
  repeat->GetStartDate(&s);
  repeat->GetEndDate(&e);
  EXPECT_EQ(type, 0);
  // 2 to 6 August inclusive is 5 days, with start and end 4 day numbers apart.
  EXPECT_EQ(days, 5);
  EXPECT_EQ(e - s, 4);
  EXPECT_EQ(s, CV_Date(2021, 8, 2).GetNumberOfDays());

  // A calendar record from 1850 is read, and its old date is reported when the record ends.
  dated("Calendar", dt(1850, 1, 1, 9), dt(1850, 1, 1, 10));
  auto c = open(0, 0);
  ASSERT_EQ(next(c), S_OK);
  EXPECT_EQ(get(c, "StartDateTime", 'D'), "") << "before 1900 a date has no text";
  // EndReadRecord returns the old-date result, with message id 1 logged.
  EXPECT_EQ(c->EndReadRecord(), cvengine::logResult(1, 4543));
  EXPECT_EQ(hub_->log().back().messageId, 1);
}

TEST_F(VerdelReadTest, AnniversaryRepeatsYearly) {
  // A yearly anniversary on 29 February 2000 and a non-yearly one on 1 March; field 16 holds the
  // yearly flag.
  dated("Anniversary", dt(2000, 2, 29), dt(2000, 2, 29), {{16, orgfx::u32Value(1)}});
  dated("Anniversary", dt(2000, 3, 1), dt(2000, 3, 1), {{16, orgfx::u32Value(0)}});
  auto a = open(0, 1);
  auto repeat = cvengine::makeRepeat();
  ASSERT_EQ(next(a), S_OK);
  EXPECT_EQ(a->GetRepeatInfo(repeat.get()), S_OK);
  int32_t type = -1, month = 0, day = 0, s = 0, e = 0;
  repeat->GetRepeatType(&type);
  repeat->GetMonth(&month);
  repeat->GetDayOfMonth(&day);
  repeat->GetStartDate(&s);
  repeat->GetEndDate(&e);
  // Type 5 carries the month and day, starts on the date's day number and ends at -1.
  EXPECT_EQ(type, 5);
  EXPECT_EQ(month, 2);
  EXPECT_EQ(day, 29);
  EXPECT_EQ(s, CV_Date(2000, 2, 29).GetNumberOfDays());
  EXPECT_EQ(e, -1);
  ASSERT_EQ(next(a), S_OK);
  auto plain = cvengine::makeRepeat();
  EXPECT_EQ(a->GetRepeatInfo(plain.get()), S_OK);
  plain->GetRepeatType(&type);
  // The non-yearly record keeps the default repeat type 0.
  EXPECT_EQ(type, 0);
}

TEST_F(VerdelReadTest, NotesReadAsPlainText) {
  // The first note is RTF behind two spaces, the second is plain text and the third is empty.
  ASSERT_TRUE(file().add("Notepad", {{6, orgfx::textValue("Page")},
                                     {7, orgfx::textValue("  {\\rtf1{\\fonttbl{\\f0 A;}}one\\par two}")}}));
  ASSERT_TRUE(file().add("Notepad", {{6, orgfx::textValue("Plain")}, {7, orgfx::textValue("just text")}}));
  ASSERT_TRUE(file().add("Notepad", {{6, orgfx::textValue("Empty")}, {7, orgfx::textValue("")}}));
  // At a verbosity above 50 each note read is written to the log.
  ASSERT_TRUE(platform::profile::writeString(platform::profile::winIni(), "CVWIN", "TranslatorLogVerbosity", "51"));
  auto a = open(6, 0);
  // The RTF note's paragraph break reads as CR LF.
  for (const char* text : {"one\r\ntwo", "just text", ""}) {
    ASSERT_EQ(next(a), S_OK);
    EXPECT_EQ(get(a, "Page Note"), text);
  }
  std::vector<std::string> logged;
  for (const auto& e : hub_->log())
    if (e.text.rfind("RTF from Lotus to Fero", 0) == 0) logged.push_back(e.text);
  // Only the two non-empty notes are logged, and the escaped text shows CR and LF as \0d and \0a.
  ASSERT_EQ(logged.size(), 2u) << "an empty note is not read";
  EXPECT_EQ(logged[0], "RTF from Lotus to Fero, strlen=8 \"one\\0d\\0atwo\"");
}

TEST_F(VerdelReadTest, CleansingTable) {
  // The clock is fixed at 4 March 2022, 10:00, which is the date the rows with an empty
  // StartDateTime expect.
  platform::clock::testing::useManualClock(*platform::clock::fromLocal({2022, 3, 4, 10, 0}));
  // Rows are cleansed in order on one object per section, so a row's expected output can depend on
  // the values cleansed before it in the same section.
  struct Row {
    int32_t type, sub;
    const char* label;
    int32_t dataType;
    const char* in;
    const char* out;  // nullptr: the value stands
  };
  // Identical CalendarETime inputs of 1017 expect 2355 and then 1015, showing that earlier rows
  // shape the result. ItemDuration 62 and CalendarETime 0959 come down to the five minutes below.
  const Row rows[] = {
      {0, 0, "Subject", 'P', "a\tb\x01~\x7f", "a b ~ "},
      {0, 2, "Row", 'A', "9", "1"},
      {0, 2, "Row", 'A', "8", nullptr},
      {0, 2, "KeyID", 'A', "", "2"},
      {0, 2, "KeyID", 'A', "15", "2"},
      {0, 2, "KeyID", 'A', "0", nullptr},
      {4, 0, "OrgPriority", 'A', "7", "2"},
      {4, 0, "OrgPriority", 'A', "", nullptr},
      {4, 0, "OrgPriority", 'A', "1", nullptr},
      {4, 0, "StartDateTime", 'D', "20220301", nullptr},
      {4, 0, "EndDateTime", 'D', "", "20220301"},
      {0, 0, "StartDateTime", 'D', "20220301", nullptr},
      {0, 0, "CalendarEDate", 'D', "20220302", "20220301"},
      {0, 0, "CalendarETime", 'T', "1017", "2355"},
      {0, 0, "CalendarETime", 'T', "1017", "1015"},
      {0, 0, "CalendarEDate", 'D', "20220301", nullptr},
      {0, 0, "CalendarETime", 'T', "0959", "0955"},
      {0, 0, "ItemDuration", 'A', "62", "60"},
      {6, 0, "Page Title", 'A', "", "untitled"},
      {6, 0, "Page Title", 'A', "Mine", nullptr},
      {4, 9, "StartDateTime", 'D', "", "20220304"},
      {4, 9, "StartDateTime", 'D', "20220101", nullptr},
  };
  ComPtr<IVerdelApi> a;
  int32_t type = -1, sub = -1;
  for (const Row& r : rows) {
    // A new object is opened and BeginCleanseRecord is called whenever the record type or subtype
    // changes.
    if (r.type != type || r.sub != sub) {
      a = open(r.type, r.sub);
      ASSERT_EQ(a->BeginCleanseRecord(), S_OK);
      type = r.type;
      sub = r.sub;
    }
    std::string label = r.label, in = r.in;
    // out starts on a sentinel, so a field the object leaves as it is reads back as "unchanged".
    char sentinel[] = "unchanged";
    char* out = sentinel;
    ASSERT_EQ(a->CleanseField(label.data(), r.dataType, in.data(), &out), S_OK);
    EXPECT_EQ(std::string(out), r.out ? r.out : "unchanged") << r.label << " " << r.in;
  }
}

TEST_F(VerdelReadTest, CleansingAlarmsOfANotesInstall) {
  std::strcpy(session_.szInstallType, "97GSNSF");
  file();  // such an install makes no data file of its own
  auto a = open(0, 0);
  // On this install every alarm text cleanses to empty and DisplayAlarm cleanses to 0, whatever
  // the input.
  for (const auto& [label, out] : {std::pair{"AlarmDate", ""}, {"AlarmTime", ""}, {"AlarmTune", ""},
                                   {"AlarmMessage", ""}, {"DisplayAlarm", "0"}}) {
    std::string l = label, in = "1";
    char* p = nullptr;
    ASSERT_EQ(a->CleanseField(l.data(), 'A', in.data(), &p), S_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), out) << label;
  }
}

}  // namespace
}  // namespace organizer
