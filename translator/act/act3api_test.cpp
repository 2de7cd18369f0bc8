// CAct3Api's reading half against the "ACTOLE.DATABASE" stand-in, registered in the test's home.
#include "translator/act/act3api.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "platform/base/clock.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "translator/act/act_fields.h"
#include "testing/home.h"

namespace translator::act {
namespace {

using outside::actole::ActDb;

DATE Date(int y, int m, int d, int h = 0, int min = 0) { return outside::actole::makeDate(y, m, d, h, min).value(); }
int32_t Day(const char* text) { return cvutil::DateTextToDayNumber(text); }

class Act3ApiTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    path_ = home() + "/contacts.dbf";
    auto db = ActDb::create(path_);
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_.emplace(std::move(*db));
    auto fixture = outside::actole::Fixture::open();
    ASSERT_TRUE(fixture.ok());
    fixture_.emplace(std::move(*fixture));
    ASSERT_TRUE(fixture_->installInProcess().ok());
    settings_.defaultRecord = "Default";
  }
  void TearDown() override {
    if (api_) api_->ActOleDatabaseClose();
    EXPECT_EQ(platform::com::initializeCount(), 0) << "OLE starts and stops are balanced";
  }
  CAct3Api& Open(const char* user = nullptr, const char* password = nullptr) {
    api_.emplace(settings_);
    EXPECT_EQ(api_->ActOleDatabaseOpen(user, password, path_.c_str()), 0);
    return *api_;
  }
  std::string Field(const char* name) {
    const char* out = nullptr;
    const int32_t r = api_->ReadField(name, out);
    return r == 0 ? std::string(out) : "error " + std::to_string(r);
  }
  std::string Log() {
    std::ifstream in(cvutil::LogGetFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string path_;
  std::optional<ActDb> db_;
  std::optional<outside::actole::Fixture> fixture_;
  Act3Settings settings_;
  std::optional<CAct3Api> api_;
};

TEST_F(Act3ApiTest, AcceptsOnlyKnownServerVersions) {
  struct Row {
    const char* version;
    int32_t result;
  } rows[] = {{"30.6", 4204}, {"30.7", 0},  {"30.12", 0},   {"4.0", 0},    {"4.1", 4204},  {"40.0", 0},
              {"40.1", 0},    {"40.2", 0},  {"40.3", 4204}, {"50.0", 0},   {"50.1", 4204}, {"5.0", 4204}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    ASSERT_TRUE(fixture_->setVersion(r.version).ok());
    CAct3Api api(settings_);
    EXPECT_EQ(api.ActOleDatabaseOpen(nullptr, nullptr, path_.c_str()), r.result);
    EXPECT_EQ(api.ActOleDatabaseClose(), 0);
    EXPECT_EQ(platform::com::initializeCount(), 0);
  }
}

TEST_F(Act3ApiTest, OpenAndLoginFailuresCloseCleanly) {
  {
    std::ofstream(home() + "/damaged.dbf") << "this is not a database of the contact manager, whatever it says";
  }
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* path;  // nullptr: the test's database
    const char* user;
    const char* password;
    int32_t result;
  } rows[] = {
      {"empty path", [] {}, "", nullptr, nullptr, 4005},
      {"missing file", [] {}, "missing.dbf", nullptr, nullptr, 4005},
      {"no password anywhere: credentials ignored", [] {}, nullptr, "who", "ever", 0},
      {"server not registered", [this] { ASSERT_TRUE(fixture_->uninstallInProcess().ok()); }, nullptr, nullptr, nullptr, 4161},
      {"class refuses creation", [this] { ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.create 1 refuse")).ok()); }, nullptr, nullptr, nullptr, 4161},
      {"OLE cannot start", [] { platform::com::testing::failInitialize(E_OUTOFMEMORY); }, nullptr, nullptr, nullptr, 4063},
      {"server raises while checking", [this] { ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Database.VersionMajor 1 invoke-error")).ok()); }, nullptr, nullptr, nullptr, 4063},
      {"server raises while opening", [this] { ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Database.OpenDatabaseFile 1 invoke-error")).ok()); }, nullptr, nullptr, nullptr, 4063},
      {"damaged file", [] {}, "damaged.dbf", nullptr, nullptr, 4063},
      {"login needed, nothing given", [this] { ASSERT_TRUE(db_->addUser({"Ann", "pw", "C1"}).ok()); }, nullptr, nullptr, nullptr, 4103},
      {"login needed, empty texts still log in", [] {}, nullptr, "", "", 4197},
      {"login refused", [] {}, nullptr, "Ann", "wrong", 4197},
      {"login refused by the server", [this] { ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Database.Login 1 callfailed=9")).ok()); }, nullptr, "Ann", "pw", 4197},
      {"login accepted", [] {}, nullptr, "ann", "pw", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)fixture_->installInProcess();
    r.arrange();
    const std::string path = r.path == nullptr ? path_ : (*r.path ? home() + "/" + r.path : std::string());
    CAct3Api api(settings_);
    EXPECT_EQ(api.ActOleDatabaseOpen(r.user, r.password, path.c_str()), r.result);
    EXPECT_EQ(api.ActOleDatabaseClose(), 0);
    EXPECT_EQ(api.ActOleDatabaseClose(), 0);  // twice: nothing left to close
    EXPECT_EQ(platform::com::initializeCount(), 0);
    platform::com::testing::failInitialize(S_OK);
    ASSERT_TRUE(fixture_->faults().clear().ok());
  }
}

TEST_F(Act3ApiTest, ChangeStampsUnderEitherZoneAndPast2036) {
  struct Row {
    const char* zone;
    int64_t west;
  } zones[] = {{"UTC0", 0}, {::testing::kTestTimeZone, 18000}};
  for (const Row& z : zones) {
    SCOPED_TRACE(z.zone);
    platform::clock::testing::setTimeZone(z.zone);
    // Local wall time plus the standard offset: daylight saving is left out on purpose.
    EXPECT_EQ(CAct3Api::ChangeStampOf(Date(2024, 7, 1, 12, 30)), static_cast<uint32_t>(1719837000 + z.west));
    EXPECT_EQ(CAct3Api::ChangeStampOf(Date(2040, 1, 1)), static_cast<uint32_t>(2208988800LL + z.west));
  }
}

TEST_F(Act3ApiTest, ChangeDetectionWithTheEmailStamp) {
  platform::clock::testing::setTimeZone("UTC0");
  const std::string old = db_->addContact({{26, "Old"}}, Date(2024, 1, 1)).value();
  const std::string edited = db_->addContact({{26, "Edited"}}, Date(2024, 3, 1)).value();
  const std::string mailed = db_->addContact({{26, "Mailed"}}, Date(2024, 1, 1)).value();
  ASSERT_TRUE(db_->addEmail(mailed, "m@x.example", "Internet", true, Date(2024, 3, 2)).ok());
  ASSERT_TRUE(db_->addEmail(old, "o@x.example", "Internet", false, Date(2024, 3, 3)).ok());  // not primary
  const uint32_t since = CAct3Api::ChangeStampOf(Date(2024, 2, 1));
  struct Row {
    const char* name;
    int32_t mode;
    std::vector<int32_t> results;
  } rows[] = {{"since a stamp", 0, {4, 0, 0}}, {"everything (mode 2)", 2, {0, 0, 0}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CAct3Api& api = Open();
    int32_t mode = r.mode;
    api.SetChangeStamp(since, mode);
    ASSERT_EQ(api.SelectKind(3), 0);
    int32_t count = 0;
    ASSERT_EQ(api.CountRecords(count), 0);
    EXPECT_EQ(count, 3);
    std::vector<int32_t> results;
    int32_t out = 0;
    for (int32_t rc; (rc = api.ReadNextRecord(out)) != 3109;) results.push_back(rc);
    EXPECT_EQ(results, r.results);
    EXPECT_EQ(api.HighestStamp(), CAct3Api::ChangeStampOf(Date(2024, 3, 2)));
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3ApiTest, OnlyTheExactDefaultRecordIsPassedOver) {
  struct Row {
    const char* name;
    std::vector<std::string> contacts;
    bool present;
    std::vector<std::string> walked;
  } rows[] = {
      {"default present", {"Ann", "Default", "Bob"}, true, {"Ann", "Bob"}},
      {"a longer name is no default", {"Default 2", "Ann"}, false, {"Default 2", "Ann"}},
      {"both", {"Default 2", "Default", "Ann"}, true, {"Default 2", "Ann"}},
      {"none", {"Ann"}, false, {"Ann"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path_);
    db_.emplace(ActDb::create(path_).value());
    for (const auto& c : r.contacts) ASSERT_TRUE(db_->addContact({{26, c}}).ok());
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(3), 0);
    EXPECT_EQ(api.DefaultRecordPresent(), r.present);
    int32_t count = 0;
    ASSERT_EQ(api.CountRecords(count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(r.walked.size()));
    std::vector<std::string> walked;
    int32_t out = 0;
    while (api.ReadNextRecord(out) != 3109) walked.push_back(Field("CF_Name"));
    EXPECT_EQ(walked, r.walked);
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3ApiTest, QueryAppliedOrLoggedOnce) {
  ASSERT_TRUE(db_->addContact({{26, "Ann"}, {30, "Boston"}}).ok());
  ASSERT_TRUE(db_->addContact({{26, "Bob"}, {30, "Paris"}}).ok());
  ASSERT_TRUE(db_->addContact({{26, "Default"}, {30, "Boston"}}).ok());
  api_.emplace(settings_);
  api_->SetQueryText(R"(("City" = "Boston"))");
  ASSERT_EQ(api_->ActOleDatabaseOpen(nullptr, nullptr, path_.c_str()), 0);
  ASSERT_EQ(api_->SelectKind(3), 0);
  EXPECT_TRUE(api_->QueryApplied());
  EXPECT_TRUE(api_->DefaultRecordPresent());
  int32_t count = 0;
  ASSERT_EQ(api_->CountRecords(count), 0);
  EXPECT_EQ(count, 1);
  api_->ActOleDatabaseClose();

  api_.emplace(settings_);
  api_->SetQueryText(R"(("Shoe Size" = "9"))");
  ASSERT_EQ(api_->ActOleDatabaseOpen(nullptr, nullptr, path_.c_str()), 0);
  ASSERT_EQ(api_->SelectKind(3), 0);  // the selection goes on without the query
  EXPECT_FALSE(api_->QueryApplied());
  ASSERT_EQ(api_->CountRecords(count), 0);
  EXPECT_EQ(count, 2);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Invalid query specified"); at != std::string::npos; at = log.find("Invalid query specified", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST_F(Act3ApiTest, ContactPseudoFields) {
  settings_.defaultEmailCarrier = "Internet";
  const std::string lee = db_->addContact({{26, "Lee Park"}, {35, "555-1234"}, {80, "12"}, {36, "555-9999"}, {5, "2"}}, Date(2024, 3, 5, 9, 7)).value();
  ASSERT_TRUE(db_->addNote(lee, "one", Date(2024, 1, 1)).ok());
  ASSERT_TRUE(db_->addNote(lee, "two\r\n\r\nafter a blank line", Date(2024, 1, 2)).ok());
  ASSERT_TRUE(db_->addEmail(lee, "lee@park.example", "Internet", true).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  int32_t out = 0;
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  struct Row {
    const char* name;
    std::string value;
  } rows[] = {
      {"CF_Name", "Lee Park"},
      {"CF_Phone", "555-1234 x12"},
      {"CF_Fax", "555-9999"},
      {"CF_PublicPrivate", "1"},
      {"CF_EditTimestamp", "20240305 - 0907"},
      {"CVF_EmailAddress", "lee@park.example"},
      {"Notes", "one\r\ntwo\r\n\r\nafter a blank line"},
      {"CF_City", ""},
      {"cf_name", "error 3104"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Field(r.name), r.value);
  }
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Contacts.Field.get * match=30 refuse")).ok());
  EXPECT_EQ(Field("CF_City"), "error 4186");
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Contacts.Field.get 1 match=26 invoke-error")).ok());
  EXPECT_EQ(Field("CF_Name"), "error 3106");  // a raised automation error is a failed read, not a crash
}

TEST_F(Act3ApiTest, EmailCarrierKeptOrCut) {
  const std::string lee = db_->addContact({{26, "Lee"}}).value();
  ASSERT_TRUE(db_->addEmail(lee, "lee@work.example", "Work", true).ok());
  for (int32_t keep : {1, 0}) {
    SCOPED_TRACE(keep);
    settings_.exportEmailCarrier = keep;
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(3), 0);
    int32_t out = 0;
    ASSERT_EQ(api.ReadNextRecord(out), 0);
    EXPECT_EQ(Field("CVF_EmailAddress"), keep ? "lee@work.example - Work" : "lee@work.example");
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3ApiTest, NotesBeyondTheLimitAreCut) {
  const std::string lee = db_->addContact({{26, "Lee"}}).value();
  ASSERT_TRUE(db_->addNote(lee, std::string(40000, 'a'), Date(2024, 1, 1)).ok());
  ASSERT_TRUE(db_->addNote(lee, std::string(40000, 'b'), Date(2024, 1, 2)).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  int32_t out = 0;
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  const std::string notes = Field("Notes");
  EXPECT_EQ(notes.size(), kMaxNotesText);
  EXPECT_EQ(notes.substr(40000, 2), "\r\n");
}

TEST_F(Act3ApiTest, ActivityPseudoFields) {
  settings_.calendarWriteContact = 1;
  const std::string kim = db_->addContact({{26, "Kim"}, {25, "Acme"}}).value();
  const std::string def = db_->addContact({{26, "Default"}}).value();
  // 23:30 for 90 minutes, alarm 45 minutes before midnight plus a day: the end and the alarm cross days.
  const std::string late = db_->addActivity("1", Date(2024, 3, 1, 23, 30), Date(2024, 3, 2, 1, 0),
                                            {{30, "90"}, {32, "1485"}, {33, "1"}, {27, "Call {x}"}, {40, kim}, {5, "2"}}).value();
  const std::string shortText = db_->addActivity("1", Date(2024, 3, 3, 9, 0), Date(2024, 3, 3, 9, 0),
                                                 {{30, "0"}, {27, "a}"}, {40, def}}).value();
  (void)late;
  (void)shortText;
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  int32_t out = 0;
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  struct Row {
    const char* name;
    std::string value;
  } first[] = {
      {"EndDate", "20240302"},  // read before the start: worked out from the server's start
      {"EndTime", "0100"},
      {"StartDate", "20240301"},
      {"StartTime", "2330"},
      {"AlarmDate", "20240229"},
      {"AlarmTime", "2245"},
      {"AF_LeadTime", "1485"},
      {"Completed", "0"},
      {"AF_PublicPrivate", "1"},
      {"AF_Regarding", "Call <<Kim>> {x}"},
      {"RelatedContact", "Kim"},
      {"RelatedCompany", "Acme"},
  };
  for (const Row& r : first) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Field(r.name), r.value);
  }
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  // Too short to keep "}" at the end: the marker is appended (the default record's name too, while
  // RelatedContact hands out nobody for it).
  EXPECT_EQ(Field("AF_Regarding"), "a} <<Default>>");
  EXPECT_EQ(Field("RelatedContact"), "");
  EXPECT_EQ(Field("AlarmTime"), "");
  EXPECT_EQ(Field("AF_LeadTime"), "");
  EXPECT_EQ(api.ReadNextRecord(out), 3109);
}

TEST_F(Act3ApiTest, KindsSeeTheirActivityTypesOnly) {
  ASSERT_TRUE(db_->addActivity("0", Date(2024, 1, 1, 9, 0), Date(2024, 1, 1, 9, 0)).ok());
  ASSERT_TRUE(db_->addActivity("1", Date(2024, 1, 2, 9, 0), Date(2024, 1, 2, 9, 0)).ok());
  ASSERT_TRUE(db_->addActivity("1", Date(2024, 1, 3, 9, 0), Date(2024, 1, 3, 9, 0)).ok());
  ASSERT_TRUE(db_->addActivity("2", Date(2024, 1, 4), Date(2024, 1, 4)).ok());
  CAct3Api& api = Open();
  struct Row {
    int32_t kind;
    int32_t result;
    int32_t count;
  } rows[] = {{0, 0, 2}, {4, 0, 1}, {7, 0, 1}, {3, 0, 0}, {1, 3106, -1}, {5, 3106, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(api.SelectKind(r.kind), r.result);
    int32_t count = -1;
    if (r.result == 0) {
      EXPECT_EQ(api.CountRecords(count), 0);
    }
    EXPECT_EQ(count, r.count);
  }
}

TEST_F(Act3ApiTest, PriorityColoursFromTheRegistry) {
  auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, kPriorityColorKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setDword("High Priority Default Color", 255).ok());
  ASSERT_TRUE(key->setDword("Low Priority Default Color", 65280).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  EXPECT_EQ(api.PriorityColor(0), 255u);
  EXPECT_EQ(api.PriorityColor(1), 0u);  // absent: defined as 0
  EXPECT_EQ(api.PriorityColor(2), 65280u);
}

TEST_F(Act3ApiTest, GetRepeatFromTheServersRecurrence) {
  using outside::actole::Recurrence;
  struct Row {
    const char* name;
    Recurrence recurrence;
    std::vector<DATE> exceptions;
    int16_t type;
    int32_t end;
    int16_t weekday;
    int16_t week;
    std::array<int16_t, 7> weekdays;
  } rows[] = {
      {"daily", {1, 3, 0, 0, Date(2024, 6, 30)}, {}, 1, Day("20240630"), 0, 0, {}},
      {"weekly", {2, 2, 0x22, 0, Date(2024, 6, 30)}, {}, 12, Day("20240630"), 0, 0, {0, 1, 0, 0, 0, 1, 0}},
      {"monthly, one weekday in one week", {4, 1, 0x04, 0x02, Date(2009, 12, 30)}, {}, 4, -1, 3, 2, {0, 0, 1, 0, 0, 0, 0}},
      {"monthly, several, every month", {4, 1, 0x06, 0x01, Date(2024, 6, 30)}, {}, 8, Day("20240630"), 0, 0, {0, 1, 1, 0, 0, 0, 0}},
      {"monthly, several, every other month", {4, 2, 0x06, 0x01, Date(2024, 6, 30)}, {}, 15, Day("20240630"), 0, 0, {0, 1, 1, 0, 0, 0, 0}},
      {"exclusions", {1, 1, 0, 0, Date(2009, 12, 30)}, {Date(2024, 3, 2), Date(2024, 3, 4)}, 1, -1, 0, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path_);
    db_.emplace(ActDb::create(path_).value());
    const std::string uid = db_->addActivity("1", Date(2024, 3, 1, 9, 0), Date(2024, 3, 1, 10, 0), {{30, "60"}}).value();
    ASSERT_TRUE(db_->setRecurrence(uid, r.recurrence).ok());
    ASSERT_TRUE(db_->setExceptions(uid, r.exceptions).ok());
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(0), 0);
    int32_t out = 0;
    ASSERT_EQ(api.ReadNextRecord(out), 0);
    RepeatRecord rec;
    ASSERT_EQ(api.GetRepeat(rec), 0);  // start not read by a field: taken from the server
    EXPECT_EQ(rec.type, r.type);
    EXPECT_EQ(rec.start, Day("20240301"));
    EXPECT_EQ(rec.end, r.end);
    EXPECT_EQ(rec.frequency, r.recurrence.frequency);
    EXPECT_EQ(rec.weekday, r.weekday);
    EXPECT_EQ(rec.week, r.week);
    if (r.type != 1) {
      EXPECT_EQ(rec.weekdays, r.weekdays);
    }
    std::vector<int32_t> excluded;
    for (DATE d : r.exceptions) excluded.push_back(Day(DateTextOf(d).c_str()));
    EXPECT_EQ(rec.exclusions, excluded);
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3ApiTest, UntimedMultiDayItemBecomesOneOccurrenceOfSeveralDays) {
  const std::string uid = db_->addActivity("1", Date(2024, 3, 1), Date(2024, 3, 4), {{30, "4320"}, {31, "1"}}).value();
  (void)uid;
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  int32_t out = 0;
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  EXPECT_EQ(Field("StartTime"), "");
  RepeatRecord rec;
  ASSERT_EQ(api.GetRepeat(rec), 0);
  EXPECT_EQ(rec.type, 0);
  EXPECT_EQ(rec.start, Day("20240301"));
  EXPECT_EQ(rec.end, Day("20240304"));
  EXPECT_EQ(rec.days, 3);
}

TEST_F(Act3ApiTest, RaisedErrorsDuringTheWalkAreFailedReads) {
  ASSERT_TRUE(db_->addContact({{26, "Ann"}}).ok());
  ASSERT_TRUE(db_->addContact({{26, "Bob"}}).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Contacts.MoveNext 1 invoke-error")).ok());
  int32_t out = 0;
  EXPECT_EQ(api.ReadNextRecord(out), 0);
  EXPECT_EQ(api.ReadNextRecord(out), 3106);
}

}  // namespace
}  // namespace translator::act
