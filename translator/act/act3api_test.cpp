// CAct3Api's reading half against the "ACTOLE.DATABASE" stand-in, registered in the test's home.
#include "translator/runtime/test_log.h"
#include "translator/act/act3api.h"

#include <filesystem>
#include <fstream>
#include <map>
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

// Builds a DATE through the fixture's helper and unwraps it, so a date the helper refuses stops
// the test instead of passing a wrong value on.
DATE Date(int y, int m, int d, int h = 0, int min = 0) { return outside::actole::makeDate(y, m, d, h, min).value(); }
// Gives the day number of a "YYYYMMDD" text, the form RepeatRecord's start, end and exclusions are
// compared in.
int32_t Day(const char* text) { return cvutil::DateTextToDayNumber(text); }

// Each test gets a fresh contact database in its own home and the automation server registered in
// process. CAct3Api is held in an optional so each Open can replace the object an earlier row left
// behind.
class Act3ApiTest : public ::testing::PlatformHomeTest {
 protected:
  // The default record's name is set to "Default", which later tests add as a contact to see it
  // passed over by counts and walks.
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
  // Closing here covers tests that end with the database still open. The count check then shows
  // that every start of OLE made by an open was matched by an end, failed opens included.
  void TearDown() override {
    if (api_) api_->ActOleDatabaseClose();
    EXPECT_EQ(platform::com::initializeCount(), 0) << "OLE starts and stops are balanced";
  }
  // Builds the object from settings_ as they are at the call, so a test may change settings_
  // first. Emplacing replaces any object a previous row left in api_.
  CAct3Api& Open(const char* user = nullptr, const char* password = nullptr) {
    api_.emplace(settings_);
    EXPECT_EQ(api_->ActOleDatabaseOpen(user, password, path_.c_str()), 0);
    return *api_;
  }
  // Turns a failed read into the text "error N", so an expected field text and an expected failure
  // code compare in one EXPECT_EQ.
  std::string Field(const char* name) {
    const char* out = nullptr;
    const int32_t r = api_->ReadField(name, out);
    return r == 0 ? std::string(out) : "error " + std::to_string(r);
  }
  static std::string Log() { return translator::test_log::Log(); }

  std::string path_;
  std::optional<ActDb> db_;
  std::optional<outside::actole::Fixture> fixture_;
  Act3Settings settings_;
  std::optional<CAct3Api> api_;
};

// Only the version texts answered 0 in the table open. Each nearby text (30.6, 4.1, 40.3, 50.1,
// 5.0) is refused with 4204, and a refused open still closes with 0 and leaves OLE balanced.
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
    // A file with the database's extension but not a database, for the "damaged file" row, which
    // must answer 4063 like the other open failures.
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
  // The rows share one database. The user added by the "login needed" row stays for the rows after
  // it, which is why those rows need a login. Registration, the OLE start fault and the fault list
  // are reset around each row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)fixture_->installInProcess();
    r.arrange();
    // A null path selects the test's database. An empty text stays empty, giving the 4005 row. Any
    // other name is looked for in the test's home.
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

// A database the server opens without a login (no user has a password) is not logged into again, whatever
// credentials the profile carries; one that needs a login is logged into once.
TEST_F(Act3ApiTest, OpenDatabaseIsNotLoggedIntoAgain) {
  // Counts the Login calls the server has journalled so far; the count is cumulative over both
  // opens below.
  auto logins = [this] { return fixture_->journal().entries("act.Database.Login").value().size(); };
  CAct3Api& api = Open("Ann", "pw");
  EXPECT_EQ(logins(), 0u);
  api.ActOleDatabaseClose();
  // Once a user with a password exists, the database needs a login, and the same credentials now
  // cause exactly one Login call.
  ASSERT_TRUE(db_->addUser({"Ann", "pw", "C1"}).ok());
  Open("Ann", "pw");
  EXPECT_EQ(logins(), 1u);
}

TEST_F(Act3ApiTest, ChangeStampsUnderEitherZoneAndPast2036) {
  struct Row {
    const char* zone;
    int64_t west;
  } zones[] = {{"UTC0", 0}, {::testing::kTestTimeZone, 18000}};
  // In UTC the stamp is plain seconds since 1970. In the test zone 18000 seconds (five hours west)
  // are added, whatever the season.
  for (const Row& z : zones) {
    SCOPED_TRACE(z.zone);
    platform::clock::testing::setTimeZone(z.zone);
    // Local wall time plus the standard offset: daylight saving is left out on purpose.
    EXPECT_EQ(CAct3Api::ChangeStampOf(Date(2024, 7, 1, 12, 30)), static_cast<uint32_t>(1719837000 + z.west));
    // 2040-01-01 00:00 is 2208988800, above the signed 32-bit limit of 2147483647 but below
    // 4294967295, so the unsigned stamp still holds it.
    EXPECT_EQ(CAct3Api::ChangeStampOf(Date(2040, 1, 1)), static_cast<uint32_t>(2208988800LL + z.west));
  }
}

TEST_F(Act3ApiTest, ChangeDetectionWithTheEmailStamp) {
  platform::clock::testing::setTimeZone("UTC0");
  // The contacts separate the things that decide a change: the record's own edit date, its primary
  // e-mail address's date, and a non-primary address, whose later date (2024-03-03) must be
  // ignored.
  const std::string old = db_->addContact({{26, "Old"}}, Date(2024, 1, 1)).value();
  const std::string edited = db_->addContact({{26, "Edited"}}, Date(2024, 3, 1)).value();
  const std::string mailed = db_->addContact({{26, "Mailed"}}, Date(2024, 1, 1)).value();
  ASSERT_TRUE(db_->addEmail(mailed, "m@x.example", "Internet", true, Date(2024, 3, 2)).ok());
  ASSERT_TRUE(db_->addEmail(old, "o@x.example", "Internet", false, Date(2024, 3, 3)).ok());  // not primary
  // Edited in the minute of the last run's highest stamp, after that run had read it: read again.
  ASSERT_TRUE(db_->addContact({{26, "Same minute"}}, Date(2024, 2, 1, 9, 30)).ok());
  // The since stamp lies in the very minute of the "Same minute" contact's edit, so that contact
  // reads as changed (0) rather than unchanged.
  const uint32_t since = CAct3Api::ChangeStampOf(Date(2024, 2, 1, 9, 30));
  struct Row {
    const char* name;
    int32_t mode;
    std::vector<int32_t> results;
  } rows[] = {{"since a stamp", 0, {4, 0, 0, 0}}, {"everything (mode 2)", 2, {0, 0, 0, 0}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CAct3Api& api = Open();
    int32_t mode = r.mode;
    api.SetChangeStamp(since, mode);
    ASSERT_EQ(api.SelectKind(3), 0);
    int32_t count = 0;
    ASSERT_EQ(api.CountRecords(count), 0);
    // Both modes count the same four contacts: the stamp decides only ReadNextRecord's answer,
    // never which records the walk visits.
    EXPECT_EQ(count, 4);
    std::vector<int32_t> results;
    int32_t out = 0;
    // Walks until 3109. Any other code, 3106 included, is collected and would fail the comparison
    // below.
    for (int32_t rc; (rc = api.ReadNextRecord(out)) != 3109;) results.push_back(rc);
    EXPECT_EQ(results, r.results);
    // The highest stamp is 2024-03-02, from Mailed's primary address, not 2024-03-03 from Old's
    // non-primary one, so only primary addresses feed HighestStamp.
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
    // Each row starts from an empty database, so contacts added by earlier rows do not count.
    std::filesystem::remove(path_);
    db_.emplace(ActDb::create(path_).value());
    for (const auto& c : r.contacts) ASSERT_TRUE(db_->addContact({{26, c}}).ok());
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(3), 0);
    EXPECT_EQ(api.DefaultRecordPresent(), r.present);
    int32_t count = 0;
    ASSERT_EQ(api.CountRecords(count), 0);
    // The count already leaves the default record out, so the count and the walk agree. "Default
    // 2" is walked, because only an exact name match is the default record.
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
  // Matches Ann and Default. With Default passed over, the count is 1.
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
  // A query on a field the database does not have. The count of 2 is Ann and Bob, with Default
  // still passed over. The failure must be logged exactly once.
  api_->SetQueryText(R"(("Shoe Size" = "9"))");
  ASSERT_EQ(api_->ActOleDatabaseOpen(nullptr, nullptr, path_.c_str()), 0);
  ASSERT_EQ(api_->SelectKind(3), 0);  // the selection goes on without the query
  EXPECT_FALSE(api_->QueryApplied());
  ASSERT_EQ(api_->CountRecords(count), 0);
  EXPECT_EQ(count, 2);
  const std::string log = Log();
  size_t lines = 0;
  // Counts the occurrences of the log text by searching again one character past each hit.
  for (size_t at = log.find("Invalid query specified"); at != std::string::npos; at = log.find("Invalid query specified", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
}

// The query cannot be put again after the default record's look-up: the walk goes on over all contacts
// without the query and nothing counts as the default record, so the count and the walk agree.
TEST_F(Act3ApiTest, QueryRefusedAfterTheDefaultLookupMeansNoDefaultRecord) {
  ASSERT_TRUE(db_->addContact({{26, "Ann"}, {30, "Boston"}}).ok());
  ASSERT_TRUE(db_->addContact({{26, "Bob"}, {30, "Paris"}}).ok());
  ASSERT_TRUE(db_->addContact({{26, "Default"}, {30, "Boston"}}).ok());
  // Each fault strikes the second QueryText or RunQuery call, putting the query again after the
  // default record's look-up. One raises an automation error, the other reports server failure 5.
  for (const char* fault : {"fault act.Contacts.QueryText 2 invoke-error", "fault act.Contacts.RunQuery 2 callfailed=5"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(fixture_->faults().clear().ok());
    ASSERT_TRUE(fixture_->faults().add(std::string_view(fault)).ok());
    api_.emplace(settings_);
    api_->SetQueryText(R"(("City" = "Boston"))");
    ASSERT_EQ(api_->ActOleDatabaseOpen(nullptr, nullptr, path_.c_str()), 0);
    ASSERT_EQ(api_->SelectKind(3), 0);
    EXPECT_FALSE(api_->QueryApplied());
    EXPECT_FALSE(api_->DefaultRecordPresent());
    int32_t count = 0;
    ASSERT_EQ(api_->CountRecords(count), 0);
    // All three contacts, Default included, are counted and walked, since without the query
    // nothing counts as the default record.
    EXPECT_EQ(count, 3);
    std::vector<std::string> walked;
    int32_t out = 0;
    while (api_->ReadNextRecord(out) != 3109) walked.push_back(Field("CF_Name"));
    EXPECT_EQ(walked.size(), 3u);
    api_->ActOleDatabaseClose();
  }
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Invalid query specified"); at != std::string::npos; at = log.find("Invalid query specified", at + 1)) ++lines;
  // One "Invalid query specified" line per row, so two in all.
  EXPECT_EQ(lines, 2u);
}

// The end of a walk is logged once, with the code as its detail, for contacts and activities alike.
TEST_F(Act3ApiTest, EndOfTheWalkIsLoggedOnce) {
  // One record of each kind, so each walk gives one 0 and then 3109.
  ASSERT_TRUE(db_->addContact({{26, "Ann"}}).ok());
  ASSERT_TRUE(db_->addActivity("1", Date(2024, 1, 2, 9, 0), Date(2024, 1, 2, 9, 0)).ok());
  CAct3Api& api = Open();
  for (int32_t kind : {3, 0}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(api.SelectKind(kind), 0);
    int32_t count = 0;
    ASSERT_EQ(api.CountRecords(count), 0);
    int32_t out = 0;
    EXPECT_EQ(api.ReadNextRecord(out), 0);
    EXPECT_EQ(api.ReadNextRecord(out), 3109);
  }
  const std::string log = Log();
  size_t lines = 0;
  // The end shows as "3109.3109" exactly once per kind. No 3106 may appear, so the end of a walk
  // is never logged as a failed read.
  for (size_t at = log.find("Error 3109.3109 at "); at != std::string::npos; at = log.find("Error 3109.3109 at ", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(log.find("Error 3106"), std::string::npos) << log;
}

TEST_F(Act3ApiTest, ContactPseudoFields) {
  // Set to the address's own carrier: the read below then gives the bare address even with carrier
  // export on. EmailCarrierKeptOrCut shows a different carrier being appended.
  settings_.defaultEmailCarrier = "Internet";
  // A phone "555-1234" with extension "12" reads as "555-1234 x12". The stored privacy value "2"
  // reads as "1". The edit time 2024-03-05 09:07 reads as "20240305 - 0907".
  const std::string lee = db_->addContact({{26, "Lee Park"}, {35, "555-1234"}, {80, "12"}, {36, "555-9999"}, {5, "2"}}, Date(2024, 3, 5, 9, 7)).value();
  ASSERT_TRUE(db_->addNote(lee, "one", Date(2024, 1, 1)).ok());
  // The notes are joined with "\r\n", since the delimiter setting is empty. The blank line inside
  // the second note survives in the joined text.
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
  // Refusing every read of the City field turns the empty read above into 4186. The fault stays
  // active for the rest of the test.
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Contacts.Field.get * match=30 refuse")).ok());
  EXPECT_EQ(Field("CF_City"), "error 4186");
  // Only the first read of the name field raises. It must come back as 3106, not as an exception
  // leaving ReadField.
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.Contacts.Field.get 1 match=26 invoke-error")).ok());
  EXPECT_EQ(Field("CF_Name"), "error 3106");  // a raised automation error is a failed read, not a crash
}

TEST_F(Act3ApiTest, EmailCarrierKeptOrCut) {
  const std::string lee = db_->addContact({{26, "Lee"}}).value();
  ASSERT_TRUE(db_->addEmail(lee, "lee@work.example", "Work", true).ok());
  // With 1 the carrier is appended as " - Work" after the address; with 0 the address is handed
  // out alone.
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

// Two 40000-character notes joined by "\r\n" make 80002 characters. The text is cut to 65535, so
// the delimiter sits at offset 40000 and the second note is cut short.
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
  // With this setting the related contact's name is put into the regarding text as "<<name>>", as
  // the AF_Regarding rows below show.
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
  // The first activity starts 2024-03-01 23:30, with the alarm set and a lead of 1485 minutes (24
  // h 45 min). The alarm is therefore 2024-02-29 22:45, across a day and the leap day, and the
  // end, 01:00 on 03-02, crosses midnight.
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
  // The second activity belongs to the default record and has no alarm. Its alarm time and lead
  // read as empty texts, not as errors.
  ASSERT_EQ(api.ReadNextRecord(out), 0);
  // Too short to keep "}" at the end: the marker is appended (the default record's name too, while
  // RelatedContact hands out nobody for it).
  EXPECT_EQ(Field("AF_Regarding"), "a} <<Default>>");
  EXPECT_EQ(Field("RelatedContact"), "");
  EXPECT_EQ(Field("AlarmTime"), "");
  EXPECT_EQ(Field("AF_LeadTime"), "");
  EXPECT_EQ(api.ReadNextRecord(out), 3109);
}

// Activity types "1", "2" and "0" belong to kinds 0, 4 and 7, so the two type "1" items give kind
// 0 a count of 2. Kind 3 counts contacts, of which there are none. Kinds 1 and 5 fail with 3106
// and the count keeps its -1.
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
  // Only the high and low values are stored; the medium one stays absent.
  auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, kPriorityColorKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setDword("High Priority Default Color", 255).ok());
  ASSERT_TRUE(key->setDword("Low Priority Default Color", 65280).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  // Index 0 is the high colour and index 2 the low one. They are checked after an activity kind is
  // selected.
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
  // The weekly mask 0x22 reads as weekdays 1 and 5 (type 12). The monthly pair 0x04/0x02 reads as
  // weekday 3 in week 2 (type 4). A stored end of 2009-12-30 reads as -1, no end.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path_);
    db_.emplace(ActDb::create(path_).value());
    // Each row gets a fresh database holding one one-hour activity on 2024-03-01 at 09:00, whose
    // start becomes the repeat's start.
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
    // A daily repeat's weekdays are not compared.
    if (r.type != 1) {
      EXPECT_EQ(rec.weekdays, r.weekdays);
    }
    std::vector<int32_t> excluded;
    // Exceptions are expected as day numbers of their date texts, in the order they were stored.
    for (DATE d : r.exceptions) excluded.push_back(Day(DateTextOf(d).c_str()));
    EXPECT_EQ(rec.exclusions, excluded);
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3ApiTest, UntimedMultiDayItemBecomesOneOccurrenceOfSeveralDays) {
  // Three days untimed, with a duration of 4320 minutes (3 × 1440). It reads as a single
  // occurrence: type 0, from 03-01 to 03-04, days 3, with an empty StartTime.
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

// The fault hits the first MoveNext. The first read succeeds without reaching it, and the second
// read meets the raised error and answers 3106 instead of 3109.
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

// ---- writing ------------------------------------------------------------------------------------------------

class Act3WriteTest : public Act3ApiTest {
 protected:
  // Writes the fields in order and stops at the first non-zero answer, returning it, so no field
  // is written after a failure.
  int32_t Write(std::initializer_list<std::pair<const char*, const char*>> fields) {
    for (const auto& [name, value] : fields) {
      if (const int32_t r = api_->WriteField(name, value); r != 0) return r;
    }
    return 0;
  }
  // Reads a stored field directly from the database file, not through CAct3Api, to see what a
  // commit really stored.
  std::string Text(const std::string& uid, int16_t id) { return db_->field(uid, id).value().text; }
};

TEST_F(Act3WriteTest, ContactNameRebuiltFromWrittenPartsOnly) {
  struct Row {
    const char* name;
    std::map<int16_t, std::string> stored;
    std::vector<std::pair<const char*, const char*>> writes;
    std::string expected;
  } rows[] = {
      {"new first name", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}}, {{"CF_FirstName", "Joanne"}}, "Joanne Smith"},
      {"new first name and the full name already carrying it", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}},
       {{"CF_FirstName", "Joanne"}, {"CF_Name", "Joanne Smith"}}, "Joanne Smith"},
      {"the full name written unchanged is rebuilt", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}},
       {{"CF_FirstName", "Joanne"}, {"CF_LastName", "Smith"}, {"CF_Name", "Jo Smith"}}, "Joanne Smith"},
      {"a full name written differently is kept as given", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}},
       {{"CF_FirstName", "Joanne"}, {"CF_Name", "J. Smith"}}, "J. Smith"},
      {"a part not written is not emptied", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}}, {{"CF_LastName", "Smythe"}}, "Jo Smythe"},
      {"first name removed", {{78, "Jo"}, {79, "Smith"}, {26, "Jo Smith"}}, {{"CF_FirstName", ""}}, "Smith"},
      {"a title stays in front", {{79, "Smith"}, {26, "Dr. Smith"}}, {{"CF_FirstName", "Ann"}}, "Dr. Ann Smith"},
      {"a word inside the title list is no title", {{79, "Smith"}, {26, "Mi Smith"}}, {{"CF_FirstName", "Ann"}}, "Ann Mi Smith"},
      {"no blank before an empty name", {}, {{"CF_FirstName", "Ann"}}, "Ann"},
      {"last name added", {{78, "Ann"}, {26, "Ann"}}, {{"CF_LastName", "Lee"}}, "Ann Lee"},
  };
  // Each row adds its own contact and updates it through GotoRecord, WriteField and CommitUpdate.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string uid = db_->addContact(r.stored).value();
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(3), 0);
    ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
    for (const auto& [name, value] : r.writes) ASSERT_EQ(api.WriteField(name, value), 0) << name;
    ASSERT_EQ(api.CommitUpdate(), 0);
    // Only written parts replace stored ones. A full name written equal to the stored one is
    // rebuilt from the parts, while one written differently ("J. Smith") is kept. "Dr." stays in
    // front but "Mi" is no title, and an empty first name leaves "Smith" with no leading blank.
    EXPECT_EQ(Text(uid, 26), r.expected);
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3WriteTest, ContactAddWithPhonesEmailAndNotes) {
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  ASSERT_EQ(api.BeginAdd(), 0);
  // Even CF_EditTimestamp "x" answers 0. The " ext. 12" part is split off the phone on commit.
  ASSERT_EQ(Write({{"CF_FirstName", "Ann"}, {"CF_LastName", "Lee"}, {"CF_Phone", "555-1234 ext. 12"}, {"CF_Fax", "555 9999"},
                   {"CF_PublicPrivate", "1"}, {"CVF_EmailAddress", "ann@lee.example"},
                   {"Notes", "first line\r\n\r\nafter a blank line"}, {"CF_EditTimestamp", "x"}}),
            0);
  const char* uid = nullptr;
  ASSERT_EQ(api.CommitNew(uid), 0);
  const std::string id = uid;
  // The full name is built from the first and last names, since CF_Name was not written.
  EXPECT_EQ(Text(id, 26), "Ann Lee");
  EXPECT_EQ(Text(id, 35), "555-1234");
  // The extension keeps the blank that followed "ext.". The fax "555 9999" has no extension part,
  // so its extension stays empty.
  EXPECT_EQ(Text(id, 80), " 12");
  EXPECT_EQ(Text(id, 36), "555 9999");
  EXPECT_EQ(Text(id, 81), "");
  // The privacy value "1" is stored as "2", the reverse of the read in ContactPseudoFields.
  EXPECT_EQ(Text(id, 5), "2");
  // No carrier was given, so the default "Other" is stored with the address.
  EXPECT_EQ(db_->primaryEmail(id).value(), "ann@lee.example - Other");
  // With the plain delimiter the notes are one note: the blank line survives the round trip.
  EXPECT_EQ(db_->notesOf(id).value(), std::vector<std::string>{"first line\r\n\r\nafter a blank line"});
  ASSERT_EQ(api.GotoRecord(id.c_str()), 0);
  EXPECT_EQ(Field("Notes"), "first line\r\n\r\nafter a blank line");
  // The stored extension " 12" keeps its blank after the "x", so the phone reads as "x 12" where
  // ContactPseudoFields read "x12".
  EXPECT_EQ(Field("CF_Phone"), "555-1234 x 12");
}

TEST_F(Act3WriteTest, EmailWithoutAPrimaryAddressGetsOne) {
  const std::string uid = db_->addContact({{26, "Ann"}}).value();
  ASSERT_TRUE(db_->addEmail(uid, "old@x.example", "Work", false).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  ASSERT_EQ(Write({{"CVF_EmailAddress", "new@x.example - Home"}}), 0);
  ASSERT_EQ(api.CommitUpdate(), 0);
  // The only address is not primary, so the write adds a new primary one carrying the given
  // carrier.
  EXPECT_EQ(db_->primaryEmail(uid).value(), "new@x.example - Home");
  // Then the primary one is edited in place.
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  ASSERT_EQ(Write({{"CVF_EmailAddress", "newer@x.example"}}), 0);
  ASSERT_EQ(api.CommitUpdate(), 0);
  // With no carrier given this time, "Other" is stored. Two addresses remain, the old non-primary
  // one and the primary one, which was edited in place rather than added again.
  EXPECT_EQ(db_->primaryEmail(uid).value(), "newer@x.example - Other");
  EXPECT_EQ(db_->withField(outside::actole::Kind::kEmail, 28, uid).value().size(), 2u);
}

TEST_F(Act3WriteTest, NotesReplacedSplitAtAnOwnDelimiterAndNeverLooping) {
  settings_.notesDelimiter = " -- ";
  const std::string uid = db_->addContact({{26, "Ann"}}).value();
  ASSERT_TRUE(db_->addNote(uid, "old one", Date(2024, 1, 1)).ok());
  ASSERT_TRUE(db_->addNote(uid, "old two", Date(2024, 1, 2)).ok());
  // A fixed clock gives the notes written below a known date.
  platform::clock::testing::useManualClock(1717243200);  // 2024-06-01 12:00 UTC
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  // The text is stored as three notes, "a", "" and "b", and the read joins them back into the same
  // text.
  ASSERT_EQ(Write({{"Notes", "a\r\n--\r\n\r\n--\r\nb"}}), 0);
  ASSERT_EQ(api.CommitUpdate(), 0);
  EXPECT_EQ(db_->notesOf(uid).value(), (std::vector<std::string>{"a", "", "b"}));
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  EXPECT_EQ(Field("Notes"), "a\r\n--\r\n\r\n--\r\nb");

  // A server that reports "nothing to do" without deleting: the loop stops and the failure is reported.
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault act.NotesHistory.DeleteNote * callfailed=3")).ok());
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  ASSERT_EQ(Write({{"Notes", ""}}), 0);
  // DeleteNote keeps answering 3 without removing anything. Replacing the notes must not loop
  // forever, and the commit answers 3107.
  EXPECT_EQ(api.CommitUpdate(), 3107);
  ASSERT_TRUE(fixture_->faults().clear().ok());
  // With the fault gone, an empty text removes every note.
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  ASSERT_EQ(Write({{"Notes", ""}}), 0);
  ASSERT_EQ(api.CommitUpdate(), 0);
  EXPECT_TRUE(db_->notesOf(uid).value().empty());
}

TEST_F(Act3WriteTest, OwnRecordIsNeverDeleted) {
  const std::string own = db_->addContact({{26, "Ann"}}).value();
  const std::string other = db_->addContact({{26, "Bob"}}).value();
  // The user's own contact is the first one. An empty password means the open needs no login.
  ASSERT_TRUE(db_->addUser({"Ann", "", own}).ok());
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  // The own contact answers 4156 and stays. Another contact is deleted, and deleting it again
  // answers 3106 because its look-up finds nothing.
  EXPECT_EQ(api.DeleteRecord(own.c_str()), 4156);
  EXPECT_TRUE(db_->kindOf(own).value().has_value());
  EXPECT_EQ(api.DeleteRecord(other.c_str()), 0);
  EXPECT_FALSE(db_->kindOf(other).value().has_value());
  EXPECT_EQ(api.DeleteRecord(other.c_str()), 3106);
}

// A database without users has nobody logged in and no own contact to keep: its contacts can all be deleted.
TEST_F(Act3WriteTest, ContactsOfADatabaseWithoutUsersAreDeleted) {
  const std::string ann = db_->addContact({{26, "Ann"}}).value();
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(3), 0);
  EXPECT_EQ(api.DeleteRecord(ann.c_str()), 0);
  EXPECT_FALSE(db_->kindOf(ann).value().has_value());
  bool present = true;
  // For a deleted id HasRecord answers 0 with present false; a record that is simply gone is not a
  // failure.
  EXPECT_EQ(api.HasRecord(ann.c_str(), present), 0);
  EXPECT_FALSE(present);
}

TEST_F(Act3WriteTest, ActivityTimesLeadTimeAndBannerColour) {
  auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, kPriorityColorKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setDword("High Priority Default Color", 11).ok());
  ASSERT_TRUE(key->setDword("Medium Priority Default Color", 22).ok());
  ASSERT_TRUE(key->setDword("Low Priority Default Color", 33).ok());
  platform::clock::testing::useManualClock(1717243200);  // 2024-06-01 08:00 in New York
  const std::string kim = db_->addContact({{26, "Kim"}}).value();
  using Fields = std::vector<std::pair<const char*, const char*>>;
  struct Row {
    const char* name;
    int32_t kind;
    Fields writes;
    std::string start;  // "YYYYMMDD HHMM"
    std::string end;
    std::string duration;
    std::string lead;
    std::string banner;
    bool timeless;
  } rows[] = {
      {"calendar item with times", 0,
       {{"StartDate", "20240310"}, {"StartTime", "0930"}, {"EndTime", "1045"}, {"AF_AlarmStatus", "1"},
        {"AlarmDate", "20240309"}, {"AlarmTime", "2330"}, {"AF_Priority", "1"}},
       "20240310 0930", "20240310 1045", "75", "600", "22", false},
      {"calendar item without dates is today, without a time timeless", 0, {}, "20240601 0000", "20240601 0000", "0", "", "", true},
      {"undated to-do", 4, {{"AF_Priority", "5"}}, "20150101 0000", "20150101 0000", "0", "", "33", true},
      {"to-do dated by its end", 7, {{"EndDate", "20240702"}, {"AF_Priority", "-1"}}, "20240702 0000", "20240702 0000", "0", "", "33", true},
      {"end before start", 0, {{"StartDate", "20240310"}, {"StartTime", "0930"}, {"EndTime", "0900"}}, "20240310 0930", "20240310 0900", "0", "", "", false},
      {"alarm after the start gives no lead", 0,
       {{"StartDate", "20240310"}, {"StartTime", "0930"}, {"AF_AlarmStatus", "1"}, {"AlarmTime", "1000"}},
       "20240310 0930", "20240310 0930", "0", "0", "", false},
  };
  // 09:30 to 10:45 gives a duration of 75, and an alarm at 23:30 the evening before is 10 hours
  // early, a lead of 600. Priority 1 gets the medium colour (22), while 5 and -1 get the low one
  // (33). An undated calendar item is dated today by the manual clock, an undated to-do
  // 2015-01-01, and an end before the start gives duration 0.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(r.kind), 0);
    ASSERT_EQ(api.BeginAdd(), 0);
    // The lower-case "kim" names the contact "Kim". The check below expects that contact's id.
    ASSERT_EQ(api.WriteField("RelatedContact", "kim"), 0);
    for (const auto& [name, value] : r.writes) ASSERT_EQ(api.WriteField(name, value), 0) << name;
    const char* out = nullptr;
    ASSERT_EQ(api.CommitNew(out), 0);
    const std::string uid = out;
    auto fields = db_->fields(uid).value();
    // Formats a stored date as "YYYYMMDD HHMM", or as "none" when the field holds no date.
    auto when = [](const outside::actole::Value& v) { return v.date ? DateTextOf(*v.date) + " " + TimeTextOf(*v.date) : "none"; };
    EXPECT_EQ(when(fields[28]), r.start);
    EXPECT_EQ(when(fields[29]), r.end);
    EXPECT_EQ(fields[30].text, r.duration);
    EXPECT_EQ(fields[32].text, r.lead);
    EXPECT_EQ(fields[34].text, r.banner);
    EXPECT_EQ(fields[26].text, r.banner.empty() ? "2" : fields[26].text);  // the default priority
    EXPECT_EQ(fields[31].text == "1", r.timeless);
    EXPECT_EQ(fields[40].text, kim);  // scheduled with the contact named (ignoring case)
    api.ActOleDatabaseClose();
  }
}

TEST_F(Act3WriteTest, ActivityWithoutContactGoesToOneDefaultRecord) {
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  // No "Default" contact exists yet. The first commit creates it and the second reuses it, so
  // exactly one contact has that name.
  EXPECT_FALSE(api.DefaultRecordPresent());
  std::vector<std::string> ids;
  for (const char* regarding : {"one", "two"}) {
    ASSERT_EQ(api.BeginAdd(), 0);
    ASSERT_EQ(Write({{"AF_Regarding", regarding}, {"StartDate", "20240310"}, {"StartTime", "0900"}}), 0);
    const char* out = nullptr;
    ASSERT_EQ(api.CommitNew(out), 0);
    ids.push_back(out);
  }
  auto defaults = db_->withField(outside::actole::Kind::kContact, 26, "Default").value();
  ASSERT_EQ(defaults.size(), 1u);
  for (const auto& id : ids) EXPECT_EQ(Text(id, 40), defaults[0]);
}

TEST_F(Act3WriteTest, ClearedActivityFieldIsClearedOnTheServer) {
  const std::string uid = db_->addActivity("1", Date(2024, 3, 1, 9, 0), Date(2024, 3, 1, 10, 0), {{45, "details"}, {30, "60"}}).value();
  CAct3Api& api = Open();
  ASSERT_EQ(api.SelectKind(0), 0);
  ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
  // An empty AF_Details must clear the stored text, not be skipped as a field never given.
  ASSERT_EQ(Write({{"AF_Details", ""}, {"StartDate", "20240301"}, {"StartTime", "0900"}, {"EndTime", "1000"}, {"Completed", "1"}}), 0);
  ASSERT_EQ(api.CommitUpdate(), 0);
  EXPECT_EQ(Text(uid, 45), "");
  EXPECT_EQ(Text(uid, 41), "1");  // completed: cleared on the server
}

TEST_F(Act3WriteTest, PutRepeatCapsRefusalsAndBits) {
  // Builds a repeat starting 2024-03-01 with the given type, frequency and end. The other members
  // keep RepeatRecord's defaults.
  auto record = [](int16_t type, int16_t frequency, int32_t end) {
    RepeatRecord r;
    r.type = type;
    r.start = Day("20240301");
    r.end = end;
    r.frequency = frequency;
    return r;
  };
  struct Row {
    const char* name;
    RepeatRecord repeat;
    int32_t result;
    outside::actole::Recurrence stored;  // kind 0: none stored
  } rows[] = {
      {"daily", record(1, 3, Day("20090101")), 0, {1, 3, 0, 0, Date(2009, 1, 1)}},
      {"daily, frequency capped", record(1, 40, -1), 4139, {1, 31, 0, 0, Date(2009, 12, 30)}},
      {"an end the server cannot hold", record(1, 1, Day("20110101")), 4081, {}},
      {"weekly across Saturday wraps to Sunday", [&] { auto r = record(2, 1, -1); r.weekday = 7; r.days = 2; return r; }(), 0,
       {2, 1, 0x41, 0, Date(2009, 12, 30)}},
      {"weekly, frequency capped", [&] { auto r = record(12, 60, -1); r.weekdays[1] = 1; return r; }(), 4139,
       {2, 52, 0x02, 0, Date(2009, 12, 30)}},
      {"monthly k-th weekday", [&] { auto r = record(4, 2, -1); r.weekday = 3; r.week = 2; return r; }(), 0,
       {4, 2, 0x04, 0x02, Date(2009, 12, 30)}},
      {"type 8 in some months only", [&] { auto r = record(8, 1, -1); r.weekdays[1] = 1; r.weeks[0] = 1; r.months[0] = 1; return r; }(), 4081, {}},
      {"type 8 every month", [&] { auto r = record(8, 1, -1); r.weekdays[1] = 1; r.weeks[0] = 1; r.months.fill(1); return r; }(), 0,
       {4, 1, 0x02, 0x01, Date(2009, 12, 30)}},
      {"yearly", record(5, 1, -1), 4081, {}},
  };
  // An end of 2009-01-01 is stored, 2011-01-01 answers 4081, and no end (-1) is stored as
  // 2009-12-30. Frequencies above 31 for daily and 52 for weekly are cut to those limits with
  // 4139. Weekday 7 over two days sets mask bits 6 and 0 (0x41). Type 8 in some months only, and
  // yearly type 5, are refused with 4081.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string uid = db_->addActivity("1", Date(2024, 3, 1, 9, 0), Date(2024, 3, 1, 10, 0)).value();
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(0), 0);
    ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
    ASSERT_EQ(Write({{"StartDate", "20240301"}, {"StartTime", "0900"}}), 0);
    RepeatRecord repeat = r.repeat;
    // Each row carries one exclusion. It is stored as an exception only where the recurrence
    // itself is stored.
    repeat.exclusions = {Day("20240303")};
    EXPECT_EQ(api.PutRepeat(repeat), r.result);
    // The commit answers 0 even after PutRepeat refused; the activity is then simply stored
    // without a recurrence.
    ASSERT_EQ(api.CommitUpdate(), 0);
    auto stored = db_->recurrence(uid).value();
    // An expected kind of 0 marks a row that must store no recurrence.
    if (r.stored.kind == 0) {
      EXPECT_FALSE(stored.has_value());
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*stored, r.stored);
      EXPECT_EQ(db_->exceptions(uid).value(), std::vector<DATE>{Date(2024, 3, 3)});
    }
    api.ActOleDatabaseClose();
  }
}

// What is written is not always what reads back: the contact manager keeps fewer repeat kinds and no undated
// to-dos. Each row is one such difference, kept as the server has it.
TEST_F(Act3WriteTest, RoundTripDifferencesOfTheServer) {
  // A weekly repeat, type 2, on weekday 6 only.
  auto weekly = [] {
    RepeatRecord r;
    r.type = 2;
    r.start = Day("20240301");
    r.end = -1;
    r.weekday = 6;
    return r;
  };
  // A monthly repeat, type 4, running two days from weekday 2 in week 1.
  auto monthlyRun = [] {
    RepeatRecord r;
    r.type = 4;
    r.start = Day("20240301");
    r.end = -1;
    r.weekday = 2;
    r.days = 2;
    r.week = 1;
    return r;
  };
  // A daily frequency of 45, above the daily limit of 31.
  auto capped = [] {
    RepeatRecord r;
    r.type = 1;
    r.start = Day("20240301");
    r.end = -1;
    r.frequency = 45;
    return r;
  };
  struct Row {
    const char* name;
    RepeatRecord written;
    int16_t readType;
    int16_t readFrequency;
  } rows[] = {
      {"weekly on a weekday reads back as weekly on flagged weekdays", weekly(), 12, 1},
      {"a k-th weekday run of two days reads back as several weekdays every month", monthlyRun(), 8, 1},
      {"a capped frequency reads back capped", capped(), 1, 31},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string uid = db_->addActivity("1", Date(2024, 3, 1, 9, 0), Date(2024, 3, 1, 10, 0), {{30, "60"}}).value();
    CAct3Api& api = Open();
    ASSERT_EQ(api.SelectKind(0), 0);
    ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
    ASSERT_EQ(Write({{"StartDate", "20240301"}, {"StartTime", "0900"}, {"EndTime", "1000"}}), 0);
    (void)api.PutRepeat(r.written);
    ASSERT_EQ(api.CommitUpdate(), 0);
    ASSERT_EQ(api.GotoRecord(uid.c_str()), 0);
    RepeatRecord read;
    ASSERT_EQ(api.GetRepeat(read), 0);
    EXPECT_EQ(read.type, r.readType);
    EXPECT_EQ(read.frequency, r.readFrequency);
    api.ActOleDatabaseClose();
  }

  // An undated to-do is stored on 1 January 2015 and read back with that date.
  CAct3Api& api = Open();
  // Kind 4 takes to-dos, the activity type "2" per KindsSeeTheirActivityTypesOnly.
  ASSERT_EQ(api.SelectKind(4), 0);
  ASSERT_EQ(api.BeginAdd(), 0);
  ASSERT_EQ(Write({{"AF_Regarding", "someday"}}), 0);
  const char* uid = nullptr;
  ASSERT_EQ(api.CommitNew(uid), 0);
  ASSERT_EQ(api.GotoRecord(uid), 0);
  EXPECT_EQ(Field("StartDate"), kUndatedToDoDate);
}

// The only SelectKind fails, so no kind is selected. Every write step answers 3107 and no contact
// is created.
TEST_F(Act3WriteTest, UnsupportedKindsAreRefused) {
  CAct3Api& api = Open();
  EXPECT_EQ(api.SelectKind(5), 3106);
  EXPECT_EQ(api.BeginAdd(), 3107);
  EXPECT_EQ(api.WriteField("CF_Name", "x"), 3107);
  const char* out = nullptr;
  EXPECT_EQ(api.CommitNew(out), 3107);
  EXPECT_EQ(api.CommitUpdate(), 3107);
  EXPECT_TRUE(db_->all(outside::actole::Kind::kContact).value().empty());
}

}  // namespace
}  // namespace translator::act
