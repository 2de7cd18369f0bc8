// The automation server against its call table: hand-written calls by DISPID, through IDispatch::Invoke.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/actole/act_db.h"
#include "outside/actole/ctl.h"
#include "outside/actole/fixture.h"
#include "outside/common/fault_switch.h"
#include "outside/actole/server.h"
#include "platform/base/clock.h"
#include "platform/com/automation.h"
#include "platform/ui/window.h"
#include "testing/home.h"

namespace outside::actole {
namespace {

using platform::automation::DispatchDriver;
using platform::automation::Variant;

// DISPIDs of the call table, written out here so a wrong number on the server's side shows.
enum : DISPID {
  // Grouped by object: 11xx the database, 2xx cursor calls used by each view, 3xx contacts, 4xx
  // activities, 7xx notes, 8xx e-mail, 9xx an activity's exceptions, 13xx users, and 1019 the
  // field-info flag.
  kDbCallFailed = 1101, kDbIsOpen = 1102, kDbErrorCode = 1103, kDbUsers = 1105, kDbContacts = 1106,
  kDbActivities = 1108, kDbEmail = 1109, kDbNotes = 1111, kDbCurrentUser = 1113, kDbPhoneFormatting = 1116,
  kDbOpen = 1117, kDbClose = 1118, kDbLogin = 1120, kDbMajor = 1123, kDbMinor = 1124,
  kCallFailed = 202, kErrorCode = 203, kFieldInfo = 205, kCount = 207, kAtEnd = 209, kQueryText = 211,
  kMoveFirst = 212, kMoveNext = 215, kGoTo = 217, kLookup = 218, kOrderBy = 219, kRunQuery = 220,
  kAddContact = 303, kDeleteContact = 304, kEditContact = 305, kCommitContact = 307, kContactField = 308,
  kScheduledWith = 403, kAddActivity = 404, kDeleteActivity = 405, kEditActivity = 406, kCommitActivity = 408,
  kActivityField = 409, kClear = 410, kUnclear = 411, kIsCleared = 412, kIsRecurring = 413, kIsTimeless = 415,
  kHasAlarm = 416, kSetTimeless = 417, kRecurrenceKind = 420, kHideType = 423, kShowAllTypes = 424,
  kCalendarView = 431, kDaily = 439, kWeekly = 440, kMonthly = 441, kRecWeeks = 443, kRecDays = 444,
  kRecFrequency = 445, kRecEnd = 446, kExceptions = 449,
  kAddEmail = 803, kEditEmail = 805, kCommitEmail = 807, kEmailField = 808,
  kAddNote = 703, kDeleteNote = 704, kCommitNote = 707, kNoteField = 708, kResetNotes = 711, kLoadNotes = 713,
  kSelectContact = 715, kEndSelection = 716,
  kUserCount = 1301, kUserErrorCode = 1303, kUserAt = 1306, kUserRecordId = 1309, kFieldFlag = 1019,
  kExCallFailed = 901, kExErrorCode = 902, kExRemoveAll = 903, kExAdd = 905, kExCount = 907, kExItem = 908,
};

// Builds a DATE for test data; every date the tests pass is expected to be valid.
DATE date(int y, int m, int d, int h = 0, int min = 0) { return makeDate(y, m, d, h, min).value(); }

// A failed dispatch records a test failure but still yields an empty Variant, so a test goes on
// and reports later mismatches too.
Variant ok(const platform::Result<Variant>& r) {
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
  return r ? *r : Variant();
}
// Each converter falls back to a marker ("<not text>", -12345, false), so a wrong type shows up as
// an unequal value in the assertion.
std::string text(const platform::Result<Variant>& r) { return ok(r).toString().valueOr("<not text>"); }
int32_t number(const platform::Result<Variant>& r) { return ok(r).toI4().valueOr(-12345); }
bool flag(const platform::Result<Variant>& r) { return ok(r).toBool().valueOr(false); }
// A result that is not an object records a failure, and the driver then wraps nullptr.
DispatchDriver object(const platform::Result<Variant>& r) {
  auto d = ok(r).toDispatch();
  EXPECT_TRUE(d.ok());
  return DispatchDriver(d ? *d : nullptr);
}

// Each test gets its own home, with a fresh database file and a new, unopened server object.
class ActServerTest : public ::testing::PlatformHomeTest {
 protected:
  // The file is created through ActDb directly, not through the server. Tests then seed it with
  // ActDb before or after open().
  void SetUp() override {
    path_ = home() + "/contacts.dbf";
    auto db = ActDb::create(path_);
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_.emplace(std::move(*db));
    server_ = DispatchDriver(createDatabaseObject());
  }
  // open() does not check the outcome; tests read it through failure() afterwards.
  void open() { ok(server_.call(kDbOpen, std::vector<Variant>{Variant(path_)})); }
  // Fetches one of the database's view objects (contacts, activities, notes, e-mail, users) by its
  // property DISPID.
  DispatchDriver view(DISPID id) { return object(server_.get(id)); }
  // CallFailed and ErrorCode of an object, as one value: 0 when the last call worked.
  static int32_t failure(const DispatchDriver& o, DISPID failed = kCallFailed, DISPID code = kErrorCode) {
    // ErrorCode is read only when CallFailed is set. A stale code after a call that worked reads
    // as 0. Example: MoveFirst on a closed view sets CallFailed with code 1, so this answers 1.
    if (!flag(o.get(failed))) return 0;
    return number(o.get(code));
  }
  // Adds the contact through ActDb, outside the server, and returns its new unique id; value()
  // expects the add to work.
  std::string addContact(const std::map<int16_t, std::string>& texts) { return db_->addContact(texts).value(); }

  std::string path_;
  // Optional because ActDb only comes as a Result from create in SetUp.
  std::optional<ActDb> db_;
  DispatchDriver server_;
};

TEST_F(ActServerTest, OpensLogsInAndReportsVersions) {
  // With no file open, the version reads 30.7. After open it comes from the file, and later from
  // the fixture's setting.
  EXPECT_EQ(number(server_.get(kDbMajor)), 30);
  EXPECT_EQ(number(server_.get(kDbMinor)), 7);
  EXPECT_FALSE(flag(server_.get(kDbIsOpen)));

  // Views of a closed database answer every call with code 1.
  DispatchDriver contacts = view(kDbContacts);
  ok(contacts.call(kMoveFirst));
  EXPECT_EQ(failure(contacts), 1);

  // A missing file fails Open with 3. A file that exists but is no database fails with 13 (next
  // steps).
  ok(server_.call(kDbOpen, std::vector<Variant>{Variant(home() + "/missing.dbf")}));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 3);
  {
    // The text only has to be long enough to be read, so the failure comes from its content rather
    // than its size.
    std::ofstream(home() + "/damaged.dbf") << "not a database at all, but long enough to be read as one....";
  }
  ok(server_.call(kDbOpen, std::vector<Variant>{Variant(home() + "/damaged.dbf")}));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 13);

  // No password anywhere: open without a login, the first user is the current one.
  ASSERT_TRUE(db_->addUser({"Ann", "", "C00000000009"}).ok());
  // A version written into the file, read back as Major 40 and Minor 2 once it is open.
  ASSERT_TRUE(db_->setVersion(40, 2).ok());
  open();
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 0);
  EXPECT_TRUE(flag(server_.get(kDbIsOpen)));
  EXPECT_EQ(text(server_.get(kDbCurrentUser)), "Ann");
  EXPECT_EQ(number(server_.get(kDbMajor)), 40);
  EXPECT_EQ(number(server_.get(kDbMinor)), 2);

  // A password makes a login needed; a wrong one is refused with 4.
  ASSERT_TRUE(db_->addUser({"Bob", "secret", "C00000000010"}).ok());
  // Once some user has a password, Open alone leaves the database closed until Login.
  open();
  EXPECT_FALSE(flag(server_.get(kDbIsOpen)));
  // The user name matches without case ("bob" finds Bob), but the password is compared exactly, so
  // "SECRET" fails with 4.
  ok(server_.call(kDbLogin, std::vector<Variant>{Variant("bob"), Variant("SECRET")}));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 4);
  ok(server_.call(kDbLogin, std::vector<Variant>{Variant("bob"), Variant("secret")}));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 0);
  EXPECT_TRUE(flag(server_.get(kDbIsOpen)));
  EXPECT_EQ(text(server_.get(kDbCurrentUser)), "Bob");

  // The version setting wins over the file's.
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture.ok());
  // The setting applies while the database is open: "50.1" gives Major 50 and Minor 1, over the
  // file's 40.2.
  ASSERT_TRUE(fixture->setVersion("50.1").ok());
  EXPECT_EQ(number(server_.get(kDbMajor)), 50);
  EXPECT_EQ(number(server_.get(kDbMinor)), 1);

  // The formatting put takes an int16; its outcome is not checked here.
  ok(server_.put(kDbPhoneFormatting, Variant(int16_t{3})));
  ok(server_.call(kDbClose));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 0);
  // Closing an already closed database fails with 3, the same code as a missing file.
  ok(server_.call(kDbClose));
  EXPECT_EQ(failure(server_, kDbCallFailed, kDbErrorCode), 3);
}

// Invoke by hand: arguments packed last first, a put's value as the named argument, exact types only.
TEST_F(ActServerTest, InvokeFollowsTheDispatchConvention) {
  // Two names, only one of which starts with "kim" regardless of case, so the lookup's count shows
  // it worked.
  addContact({{26, "Lee Park"}});
  addContact({{26, "Kim Lee"}});
  open();
  DispatchDriver contacts = view(kDbContacts);
  IDispatch* d = contacts.object();

  // Lookup(26, "kim", 1): rgvarg[0] is the mode, rgvarg[2] the field id.
  VARIANT args[3];
  // Every VARIANT starts initialized, so clearing the untouched ones stays valid.
  for (auto& a : args) VariantInit(&a);
  args[0].vt = VT_I2;
  args[0].iVal = 1;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString("kim");
  args[2].vt = VT_I2;
  args[2].iVal = 26;
  // Three positional arguments and no named ones. rgvarg runs last to first, so args[2] is the
  // first parameter, the field id.
  DISPPARAMS params{args, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  // Mode 1 starts a new prefix search ignoring case: "kim" matches Kim Lee only, giving Count 1.
  EXPECT_EQ(d->Invoke(kLookup, IID{}, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(number(contacts.get(kCount)), 1);

  // The same with the field id as a long: a type mismatch, nothing done.
  args[2].vt = VT_I4;
  args[2].lVal = 26;
  uint32_t argErr = 99;
  EXPECT_EQ(d->Invoke(kLookup, IID{}, 0, DISPATCH_METHOD, &params, &result, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  // Only args[1] owns memory (the BSTR); it is freed after both calls have used it.
  VariantClear(&args[1]);

  // Unknown DISPIDs and kinds.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // An unknown DISPID, a property called as a method, and a method given no arguments all answer
  // DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(d->Invoke(999, IID{}, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(kCount, IID{}, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(kDbOpen, IID{}, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

  // Field put: the value is the named argument DISPID_PROPERTYPUT, the field id the positional one.
  ok(contacts.call(kMoveFirst));
  // Field puts need a record being edited or added first; without one a put fails with 5 (shown in
  // the commit test).
  ok(contacts.call(kEditContact));
  VARIANT put[2];
  VariantInit(&put[0]);
  VariantInit(&put[1]);
  put[0].vt = VT_BSTR;
  put[0].bstrVal = SysAllocString("Boston");
  put[1].vt = VT_I2;
  put[1].iVal = 30;
  DISPID named = DISPID_PROPERTYPUT;
  // One named argument: put[0], the value, is bound to DISPID_PROPERTYPUT, and put[1] is field id
  // 30.
  DISPPARAMS putParams{put, &named, 2, 1};
  EXPECT_EQ(d->Invoke(kContactField, IID{}, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr), S_OK);
  // The same two arguments without the DISPID_PROPERTYPUT name are refused with
  // DISP_E_PARAMNOTFOUND.
  DISPPARAMS unnamed{put, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(kContactField, IID{}, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr), DISP_E_PARAMNOTFOUND);
  // put[1] is a VT_I2 holding no memory; only the BSTR needs clearing.
  VariantClear(&put[0]);
  ok(contacts.call(kCommitContact));
  EXPECT_EQ(text(contacts.get(kContactField, std::vector<Variant>{Variant(int16_t{30})})), "Boston");

  // A text where a date belongs is refused by type.
  DispatchDriver activities = view(kDbActivities);
  ok(activities.call(kAddActivity));
  // Field 28 of an activity takes a VT_DATE. A text that looks like a date is refused by type; the
  // HRESULT comes through code().
  EXPECT_EQ(activities.put(kActivityField, Variant("20240101"), std::vector<Variant>{Variant(int16_t{28})}).code(),
            static_cast<uint32_t>(DISP_E_TYPEMISMATCH));
}

TEST_F(ActServerTest, ContactCursorLookupAndGoTo) {
  const std::string lee = addContact({{26, "Lee Park"}, {25, "Acme"}});
  const std::string kim = addContact({{26, "Kim Lee"}, {25, "acme west"}});
  const std::string leeB = addContact({{26, "lee brown"}, {25, "Other"}});
  // The fourth name holds '_' and '%', and its company begins with bytes beyond ASCII. This lets
  // the rows below check that both are matched literally.
  const std::string marks = addContact({{26, "L_e 100%"},
                                        {25,
                                         "\xC3\x89"
                                         "crin"}});
  open();
  DispatchDriver c = view(kDbContacts);
  // Before any lookup the view holds every contact.
  EXPECT_EQ(number(c.get(kCount)), 4);
  std::vector<std::string> walked;
  // The walk follows insertion order. Field 1 is the unique id, equal to what addContact returned.
  for (ok(c.call(kMoveFirst)); !flag(c.get(kAtEnd)); ok(c.call(kMoveNext))) {
    walked.push_back(text(c.get(kContactField, std::vector<Variant>{Variant(int16_t{1})})));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{lee, kim, leeB, marks}));
  ok(c.call(kMoveNext));  // past the end: still no failure
  EXPECT_EQ(failure(c), 0);
  EXPECT_TRUE(flag(c.get(kAtEnd)));
  // Past the end a field read gives VT_EMPTY rather than a failure.
  EXPECT_EQ(ok(c.get(kContactField, std::vector<Variant>{Variant(int16_t{3})})).type(), VT_EMPTY);

  // Each lookup answers its failure code together with the resulting Count, so one row checks
  // both.
  auto lookup = [&](int16_t fieldId, const char* value, int16_t mode) {
    ok(c.call(kLookup, std::vector<Variant>{Variant(fieldId), Variant(value), Variant(mode)}));
    const int32_t failed = failure(c);
    return std::make_pair(failed, number(c.get(kCount)));
  };
  struct Row {
    const char* name;
    int16_t field;
    const char* value;
    int16_t mode;
    int32_t failure;
    int32_t count;
  } rows[] = {
      {"prefix ignoring case", 26, "LEE", 1, 0, 2},
      {"narrowed by company", 25, "acme", 3, 0, 1},
      {"new set again", 26, "", 1, 0, 4},
      {"no hit", 26, "Zed", 1, 3, 0},
      {"'_' and '%' are characters", 26, "l_E 100%", 1, 0, 1},
      {"'_' matches itself only", 26, "L_", 1, 0, 1},
      {"'%' matches itself only", 26, "%", 1, 3, 0},
      {"a prefix beyond ASCII", 25,
       "\xC3\x89"
       "cr",
       1, 0, 1},
      {"beyond ASCII, case kept", 25,
       "\xC3\xA9"
       "cr",
       1, 3, 0},
      {"narrowing an empty set", 26, "", 3, 3, 0},
      {"bad mode", 26, "", 2, 2, 0},
  };
  // Rows share the contact view, so each works on the set the previous left. Mode 3 narrows the
  // current set: the two names starting with LEE, narrowed to company "acme", leave 1. Mode 1
  // searches every contact, and an empty prefix matches all 4. A search with no hit fails with 3
  // and leaves 0, so the later narrowing fails with 3. An unknown mode gives 2.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lookup(r.field, r.value, r.mode), std::make_pair(r.failure, r.count));
  }

  // GoToUniqueId finds every contact, not only the current (empty) set.
  ok(c.call(kGoTo, std::vector<Variant>{Variant(kim)}));
  EXPECT_EQ(failure(c), 0);
  EXPECT_EQ(text(c.get(kContactField, std::vector<Variant>{Variant(int16_t{26})})), "Kim Lee");
  // An id that no contact has fails with 3.
  ok(c.call(kGoTo, std::vector<Variant>{Variant("C99999999999")}));
  EXPECT_EQ(failure(c), 3);
}

TEST_F(ActServerTest, ContactCommitStampsAndDerivesTheEmailField) {
  platform::clock::testing::useManualClock(1700000000);  // 2023-11-14 22:13:20 UTC, 17:13 in New York
  open();
  DispatchDriver c = view(kDbContacts);
  auto put = [&](int16_t id, Variant v) { ok(c.put(kContactField, v, std::vector<Variant>{Variant(id)})); };
  auto get = [&](int16_t id) { return ok(c.get(kContactField, std::vector<Variant>{Variant(id)})); };

  // A put before Add or Edit fails with 5, and nothing is written.
  put(26, Variant("x"));
  EXPECT_EQ(failure(c), 5);  // no record being added
  ok(c.call(kAddContact));
  put(26, Variant("Lee Park"));
  // A forged id in field 1 and an empty field 3 are both replaced at commit. Field 1 gets the
  // generated id and field 3 the clock's time. The text put into field 200 does not survive
  // either.
  put(1, Variant("forged"));
  put(3, Variant(""));
  put(200, Variant("x@y - z"));
  // CommitContact answers the new unique id as its result; it must be non-empty and at most 63
  // characters.
  const std::string uid = text(c.call(kCommitContact));
  EXPECT_EQ(failure(c), 0);
  EXPECT_LE(uid.size(), 63u);
  EXPECT_FALSE(uid.empty());
  EXPECT_EQ(text(get(1)), uid);
  Variant stamp = get(3);
  // Field 3 carries the commit time as a VT_DATE in local time, seconds kept, as the parts
  // compared below show.
  ASSERT_EQ(stamp.type(), VT_DATE);
  auto parts = platform::automation::partsFromDate(*stamp.toDate());
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, (platform::automation::DateParts{2023, 11, 14, 17, 13, 20}));
  // With no e-mail address yet, field 200 reads empty despite the text put into it.
  EXPECT_EQ(text(get(200)), "");

  // Field 200 follows the primary address.
  DispatchDriver e = view(kDbEmail);
  ok(e.call(kAddEmail));
  // Field 28 names the owning contact, 25 the address and 26 its type. 27 is "1", which makes it
  // the address field 200 follows.
  for (auto [id, value] : std::vector<std::pair<int16_t, std::string>>{{28, uid}, {25, "lee@park.example"}, {26, "Internet"}, {27, "1"}}) {
    ok(e.put(kEmailField, Variant(value), std::vector<Variant>{Variant(id)}));
  }
  ok(e.call(kCommitEmail));
  EXPECT_EQ(failure(e), 0);
  // Field 200 reads "<address> - <type>" of that address.
  EXPECT_EQ(text(get(200)), "lee@park.example - Internet");
  ok(e.call(kAddEmail));
  for (auto [id, value] : std::vector<std::pair<int16_t, std::string>>{{28, uid}, {25, "l@work.example"}, {26, "Work"}, {27, "1"}}) {
    ok(e.put(kEmailField, Variant(value), std::vector<Variant>{Variant(id)}));
  }
  ok(e.call(kCommitEmail));
  // A second address marked "1" takes over field 200. Both records remain, as the lookup by owner
  // finds 2.
  EXPECT_EQ(text(get(200)), "l@work.example - Work");
  ok(e.call(kLookup, std::vector<Variant>{Variant(int16_t{28}), Variant(uid), Variant(int16_t{1})}));
  EXPECT_EQ(number(e.get(kCount)), 2);
  ok(e.call(kAddEmail));
  ok(e.put(kEmailField, Variant("C99999999999"), std::vector<Variant>{Variant(int16_t{28})}));
  ok(e.call(kCommitEmail));
  EXPECT_EQ(failure(e), 2);  // an address belongs to an existing contact

  // Edit, then delete: the next contact becomes current; deleting with nothing current gives 3.
  const std::string other = addContact({{26, "Kim"}});
  // A new set with both contacts, Lee Park first. The Edit targets Lee Park, and the later delete
  // has a next record to move to.
  ok(c.call(kLookup, std::vector<Variant>{Variant(int16_t{26}), Variant(""), Variant(int16_t{1})}));
  ok(c.call(kEditContact));
  put(30, Variant("Boston"));
  ok(c.call(kCommitContact));
  // Checked in the file through ActDb, not through the server.
  EXPECT_EQ(db_->field(uid, 30).value().text, "Boston");
  ok(c.call(kMoveFirst));
  // Deleting the current contact makes the next one current and also removes its e-mail addresses.
  ok(c.call(kDeleteContact));
  EXPECT_EQ(failure(c), 0);
  EXPECT_EQ(text(get(1)), other);
  EXPECT_TRUE(db_->primaryEmail(uid).value().empty());
  // The second delete takes the last contact, leaving none current, so the third fails with 3.
  ok(c.call(kDeleteContact));
  ok(c.call(kDeleteContact));
  EXPECT_EQ(failure(c), 3);
}

TEST_F(ActServerTest, RunQueryUsesTheServersDisplayNames) {
  // Field 5 "2" reads as "Private" in queries. Field 37 is the home phone and field 71 another
  // phone with the same number, so only Boston matches "Home Phone".
  const std::string boston = addContact({{26, "Lee Park"}, {30, "Boston"}, {32, "02134"}, {5, "2"}, {37, "555-1000"}});
  const std::string paris = addContact({{26, "Kim Lee"}, {30, "Paris"}, {32, "75001"}, {5, "1"}, {71, "555-1000"}});
  open();
  DispatchDriver c = view(kDbContacts);
  auto run = [&](const char* query) {
    // The query text is a property, then RunQuery runs it; the result set replaces the view's
    // contents.
    ok(c.put(kQueryText, Variant(query)));
    ok(c.call(kRunQuery));
    std::vector<std::string> ids;
    // A failed query answers its code with an empty id list, so the rows expecting 2 compare
    // against {}.
    if (failure(c) != 0) return std::make_pair(failure(c), ids);
    for (ok(c.call(kMoveFirst)); !flag(c.get(kAtEnd)); ok(c.call(kMoveNext))) {
      ids.push_back(text(c.get(kContactField, std::vector<Variant>{Variant(int16_t{1})})));
    }
    return std::make_pair(0, ids);
  };
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    const char* query;
    int32_t failure;
    Ids ids;
  } rows[] = {
      {"equal", R"(("City" = "boston"))", 0, {boston}},
      {"prefix", R"(("Zip" = "750"*))", 0, {paris}},
      {"and above or", R"(("City" = "Rome" OR "Zip" = "02134" AND "Contact" CONTAINS "lee"))", 0, {boston}},
      {"or of both", R"(("City" = "Paris" OR "City" = "Boston"))", 0, {boston, paris}},
      {"not contains", R"(("Contact" !CONTAINS "park"))", 0, {paris}},
      {"blank", R"(("State" BLANK AND "City" !BLANK))", 0, {boston, paris}},
      {"public and private by word", R"(("Public/Private" = "Private"))", 0, {boston}},
      {"home phone is the home phone, not the alternate", R"(("Home Phone" = "555-1000"))", 0, {boston}},
      {"nothing matches", R"(("City" = "Oslo"))", 0, {}},
      {"unknown display name", R"(("Favourite Colour" = "red"))", 2, {}},
      {"syntax error", R"(("City" = ))", 2, {}},
  };
  // The rows show the query form. Names are display names in quotes, and values compare without
  // case ("boston" finds Boston). A trailing * makes a prefix, and AND binds tighter than OR, so
  // Rome OR (02134 AND lee) yields only Boston. No match is success with no ids; an unknown name
  // or a syntax error gives 2.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.query), std::make_pair(r.failure, r.ids));
  }
}

TEST_F(ActServerTest, ActivitiesByTypeWithSettersOnTheCurrentRecord) {
  // Types are stored as the texts "0", "1" and "2"; HideType takes the same numbers as int16.
  const std::string call = db_->addActivity("0", date(2024, 3, 1, 9, 0), date(2024, 3, 1, 9, 30)).value();
  const std::string meeting = db_->addActivity("1", date(2024, 3, 2, 10, 0), date(2024, 3, 2, 11, 0)).value();
  const std::string todo = db_->addActivity("2", date(2024, 2, 1), date(2024, 2, 1)).value();
  open();
  DispatchDriver a = view(kDbActivities);
  auto visible = [&] {
    std::vector<std::string> ids;
    for (ok(a.call(kMoveFirst)); !flag(a.get(kAtEnd)); ok(a.call(kMoveNext))) {
      ids.push_back(text(a.get(kActivityField, std::vector<Variant>{Variant(int16_t{1})})));
    }
    // Count matches the walk, so hidden types are left out of Count too.
    EXPECT_EQ(number(a.get(kCount)), static_cast<int32_t>(ids.size()));
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(visible(), (Ids{call, meeting, todo}));
  // Hiding types 2 and 0 leaves only the meeting (type 1).
  ok(a.call(kHideType, std::vector<Variant>{Variant(int16_t{2})}));
  ok(a.call(kHideType, std::vector<Variant>{Variant(int16_t{0})}));
  EXPECT_EQ(visible(), (Ids{meeting}));
  ok(a.call(kHideType, std::vector<Variant>{Variant(int16_t{0})}));
  EXPECT_EQ(failure(a), 3);  // already hidden: nothing to do
  ok(a.call(kShowAllTypes));
  ok(a.call(kCalendarView));
  EXPECT_EQ(visible(), (Ids{todo, call, meeting}));
  // GoToUniqueId reaches hidden types too.
  ok(a.call(kHideType, std::vector<Variant>{Variant(int16_t{1})}));
  ok(a.call(kGoTo, std::vector<Variant>{Variant(meeting)}));
  EXPECT_EQ(failure(a), 0);

  // Add, commit, then the setters act on the committed record.
  ok(a.call(kAddActivity));
  auto put = [&](int16_t id, Variant v) { ok(a.put(kActivityField, v, std::vector<Variant>{Variant(id)})); };
  // Field 25 is the type, 27 a text, 28 the start and 29 the end. 33 is "1", the only write
  // HasAlarm can report later.
  put(25, Variant("1"));
  put(27, Variant("Review"));
  put(28, Variant::fromDate(date(2024, 5, 6, 14, 0)));
  put(29, Variant::fromDate(date(2024, 5, 6, 15, 0)));
  put(33, Variant("1"));
  const std::string uid = text(a.call(kCommitActivity));
  ASSERT_EQ(failure(a), 0);
  // ScheduledWith acts on the committed record at once, with no Edit or Commit; the check below
  // reads field 40 from the file.
  ok(a.put(kScheduledWith, Variant("C00000000042")));
  ok(a.call(kSetTimeless, std::vector<Variant>{Variant(true)}));
  ok(a.call(kClear));
  // Daily(frequency 2, end date) gives RecurrenceKind 1 and RecFrequency 2.
  ok(a.call(kDaily, std::vector<Variant>{Variant(int32_t{2}), Variant::fromDate(date(2009, 12, 30))}));
  EXPECT_EQ(failure(a), 0);
  EXPECT_EQ(db_->field(uid, 40).value().text, "C00000000042");
  EXPECT_TRUE(flag(a.call(kIsTimeless)));
  EXPECT_TRUE(flag(a.call(kIsCleared)));
  EXPECT_TRUE(flag(a.call(kHasAlarm)));
  EXPECT_TRUE(flag(a.call(kIsRecurring)));
  EXPECT_EQ(number(a.get(kRecurrenceKind)), 1);
  EXPECT_EQ(number(a.call(kRecFrequency)), 2);
  EXPECT_EQ(*ok(a.call(kRecEnd)).toDate(), date(2009, 12, 30));  // the no-end date is kept as given
  ok(a.call(kUnclear));
  EXPECT_FALSE(flag(a.call(kIsCleared)));

  struct Row {
    const char* name;
    DISPID member;
    std::vector<Variant> args;
    int32_t failure;
    int16_t kind;
    int32_t days;
    int32_t weeks;
  } rows[] = {
      {"weekly", kWeekly, {Variant(int32_t{1}), Variant(int32_t{0x22}), Variant::fromDate(date(2024, 12, 31))}, 0, 2, 0x22, 0},
      {"monthly", kMonthly, {Variant(int32_t{3}), Variant(int32_t{0x02}), Variant(int32_t{0x10}), Variant::fromDate(date(2025, 1, 1))}, 0, 4, 0x02, 0x10},
      {"frequency 0", kDaily, {Variant(int32_t{0}), Variant::fromDate(date(2025, 1, 1))}, 2, 4, 0x02, 0x10},
      {"weekly without days", kWeekly, {Variant(int32_t{1}), Variant(int32_t{0}), Variant::fromDate(date(2025, 1, 1))}, 2, 4, 0x02, 0x10},
      {"day bits out of range", kMonthly, {Variant(int32_t{1}), Variant(int32_t{0x80}), Variant(int32_t{1}), Variant::fromDate(date(2025, 1, 1))}, 2, 4, 0x02, 0x10},
  };
  // Rows run in order on one activity. Weekly(1, days 0x22, end) gives kind 2 with days 0x22.
  // Monthly(3, days 0x02, weeks 0x10, end) gives kind 4. Each later refused call (frequency 0, no
  // days, day bits 0x80) fails with 2 and keeps the monthly values.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ok(a.call(r.member, r.args));
    EXPECT_EQ(failure(a), r.failure);
    EXPECT_EQ(number(a.get(kRecurrenceKind)), r.kind);
    EXPECT_EQ(number(a.call(kRecDays)), r.days);
    EXPECT_EQ(number(a.call(kRecWeeks)), r.weeks);
  }

  // The exception list is bound to the current activity and counts from 1.
  DispatchDriver ex = object(a.get(kExceptions));
  ok(ex.call(kExAdd, std::vector<Variant>{Variant::fromDate(date(2024, 5, 8))}));
  ok(ex.call(kExAdd, std::vector<Variant>{Variant::fromDate(date(2024, 5, 10))}));
  EXPECT_EQ(number(ex.get(kExCount)), 2);
  EXPECT_EQ(*ok(ex.call(kExItem, std::vector<Variant>{Variant(int16_t{2})})).toDate(), date(2024, 5, 10));
  // Items count from 1: with two dates, item 2 is the second added and item 3 fails with 2.
  ok(ex.call(kExItem, std::vector<Variant>{Variant(int16_t{3})}));
  EXPECT_EQ(failure(ex, kExCallFailed, kExErrorCode), 2);
  ok(ex.call(kExRemoveAll));
  EXPECT_EQ(number(ex.get(kExCount)), 0);

  // A new activity needs its type and start.
  ok(a.call(kAddActivity));
  put(27, Variant("no type"));
  // Only a text field was put: the commit fails with 2, since a type and a start are needed.
  ok(a.call(kCommitActivity));
  EXPECT_EQ(failure(a), 2);
  // Back to the committed activity by id to delete it. kindOf then has no kind, so the record is
  // gone from the file.
  ok(a.call(kGoTo, std::vector<Variant>{Variant(uid)}));
  ok(a.call(kDeleteActivity));
  EXPECT_EQ(failure(a), 0);
  EXPECT_FALSE(db_->kindOf(uid).value().has_value());
}

TEST_F(ActServerTest, NotesInOrderAndDeleteMovesOn) {
  const std::string lee = addContact({{26, "Lee"}});
  // The notes are added out of date order, and a plain selection returns them in that insertion
  // order.
  ASSERT_TRUE(db_->addNote(lee, "second", date(2024, 1, 2)).ok());
  ASSERT_TRUE(db_->addNote(lee, "first\r\n\r\nwith a blank line", date(2024, 1, 1)).ok());
  ASSERT_TRUE(db_->addNote(lee, "third", date(2024, 1, 3)).ok());
  open();
  DispatchDriver n = view(kDbNotes);
  // FieldInfo answers a flag per field id: set for 27, the note's date, and clear for 26, its
  // text.
  EXPECT_TRUE(flag(object(n.get(kFieldInfo)).get(kFieldFlag, std::vector<Variant>{Variant(int16_t{27})})));
  EXPECT_FALSE(flag(object(n.get(kFieldInfo)).get(kFieldFlag, std::vector<Variant>{Variant(int16_t{26})})));
  auto texts = [&] {
    std::vector<std::string> out;
    // Each pass reselects the contact, so the order set by OrderBy still holds after a new
    // selection.
    ok(n.call(kSelectContact, std::vector<Variant>{Variant(lee)}));
    for (ok(n.call(kMoveFirst)); !flag(n.get(kAtEnd)); ok(n.call(kMoveNext))) {
      out.push_back(text(n.get(kNoteField, std::vector<Variant>{Variant(int16_t{26})})));
    }
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(), (Texts{"second", "first\r\n\r\nwith a blank line", "third"}));
  ok(n.call(kResetNotes));
  ok(n.call(kLoadNotes));
  // OrderBy takes six field ids; only the first is set (27, the date), and the rest stay 0.
  std::vector<Variant> orderBy(6, Variant(int16_t{0}));
  orderBy[0] = Variant(int16_t{27});
  ok(n.call(kOrderBy, orderBy));
  EXPECT_EQ(texts(), (Texts{"first\r\n\r\nwith a blank line", "second", "third"}));

  ok(n.call(kAddNote));
  ok(n.put(kNoteField, Variant("fourth"), std::vector<Variant>{Variant(int16_t{26})}));
  // Field 29 ties the new note to its contact and 27 gives its date; all three are needed for it
  // to show in the selection.
  ok(n.put(kNoteField, Variant(lee), std::vector<Variant>{Variant(int16_t{29})}));
  ok(n.put(kNoteField, Variant::fromDate(date(2024, 1, 4)), std::vector<Variant>{Variant(int16_t{27})}));
  ok(n.call(kCommitNote));
  EXPECT_EQ(failure(n), 0);
  EXPECT_EQ(texts().size(), 4u);

  // DeleteNote without MoveNext walks the whole selection.
  ok(n.call(kMoveFirst));
  int deleted = 0;
  // DeleteNote makes the next note current, so AtEnd turns true after the fourth. The cap of 10
  // stops the loop if it never does.
  while (!flag(n.get(kAtEnd)) && deleted < 10) {
    ok(n.call(kDeleteNote));
    ASSERT_EQ(failure(n), 0);
    ++deleted;
  }
  EXPECT_EQ(deleted, 4);
  EXPECT_TRUE(db_->notesOf(lee).value().empty());
  // With nothing current a delete fails with 3.
  ok(n.call(kDeleteNote));
  EXPECT_EQ(failure(n), 3);
  // EndSelection ends the selection once; a second call has nothing to end and fails with 3.
  ok(n.call(kEndSelection));
  EXPECT_EQ(failure(n), 0);
  ok(n.call(kEndSelection));
  EXPECT_EQ(failure(n), 3);
  // Selecting an unknown contact's notes fails with 3.
  ok(n.call(kSelectContact, std::vector<Variant>{Variant("C99999999999")}));
  EXPECT_EQ(failure(n), 3);
}

// The server keeps what it read while the file is unchanged; a commit of another connection is seen at the
// next call: a field of the current contact and of the ones ahead of a walk, the primary address, the notes.
TEST_F(ActServerTest, AnotherConnectionsCommitIsSeenAtTheNextCall) {
  const std::string lee = addContact({{26, "Lee Park"}});
  const std::string kim = addContact({{26, "Kim Lee"}});
  open();
  DispatchDriver c = view(kDbContacts);
  DispatchDriver n = view(kDbNotes);
  auto field = [&](int16_t id) { return text(c.get(kContactField, std::vector<Variant>{Variant(id)})); };
  auto notes = [&] {
    size_t count = 0;
    ok(n.call(kSelectContact, std::vector<Variant>{Variant(lee)}));
    for (ok(n.call(kMoveFirst)); !flag(n.get(kAtEnd)) && count < 10; ok(n.call(kMoveNext))) ++count;
    return count;
  };
  ok(c.call(kMoveFirst));
  EXPECT_EQ(field(26), "Lee Park");
  EXPECT_EQ(field(200), "");
  // The first readings: no e-mail address and no notes yet.
  EXPECT_EQ(notes(), 0u);

  // These writes go through ActDb, a second connection to the same file. The server's next call
  // sees them because the file changed.
  ASSERT_TRUE(db_->update(lee, {{26, Value{"Lee Brown", std::nullopt}}}).ok());
  ASSERT_TRUE(db_->update(kim, {{26, Value{"Kim Park", std::nullopt}}}).ok());
  ASSERT_TRUE(db_->addEmail(lee, "lee@park.example", "Internet", true, date(2024, 1, 2)).ok());
  ASSERT_TRUE(db_->addNote(lee, "met at the fair", date(2024, 1, 3)).ok());
  EXPECT_EQ(field(26), "Lee Brown");
  EXPECT_EQ(field(200), "lee@park.example - Internet");
  EXPECT_EQ(notes(), 1u);
  // The contact ahead of the cursor shows its new name too, not one read before the change.
  ok(c.call(kMoveNext));
  EXPECT_EQ(field(26), "Kim Park");
}

// The activities view keeps the types and starts it sorts and filters by while the file is unchanged; a commit
// of another connection, or of this server, is seen at the next choice of what it shows.
TEST_F(ActServerTest, ActivityViewSeesTypesAndStartsChangedSince) {
  const std::string a = db_->addActivity("0", date(2024, 3, 2), date(2024, 3, 2)).value();
  const std::string b = db_->addActivity("1", date(2024, 3, 1), date(2024, 3, 1)).value();
  open();
  DispatchDriver v = view(kDbActivities);
  auto visible = [&] {
    std::vector<std::string> ids;
    for (ok(v.call(kMoveFirst)); !flag(v.get(kAtEnd)) && ids.size() < 10; ok(v.call(kMoveNext))) {
      ids.push_back(text(v.get(kActivityField, std::vector<Variant>{Variant(int16_t{1})})));
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  // CalendarView orders by start, so b, which starts earlier, comes first.
  ok(v.call(kCalendarView));
  EXPECT_EQ(visible(), (Ids{b, a}));

  // Another connection: a's type becomes the hidden one, b starts later, c is added before both.
  ASSERT_TRUE(db_->update(a, {{25, Value{"2", std::nullopt}}}).ok());
  ASSERT_TRUE(db_->update(b, {{28, Value{"", date(2024, 4, 1)}}}).ok());
  const std::string c = db_->addActivity("0", date(2024, 1, 1), date(2024, 1, 1)).value();
  // Hiding type 2 makes the view choose again, reading the new types and starts: a is hidden, and
  // c comes before b.
  ok(v.call(kHideType, std::vector<Variant>{Variant(int16_t{2})}));
  EXPECT_EQ(visible(), (Ids{c, b}));

  // This server's own change: b edited to the hidden type.
  ok(v.call(kGoTo, std::vector<Variant>{Variant(b)}));
  ok(v.call(kEditActivity));
  // The type is changed through this server. With type 2 still hidden and type 1 now hidden too,
  // only c stays visible.
  ok(v.put(kActivityField, Variant("2"), std::vector<Variant>{Variant(int16_t{25})}));
  ok(v.call(kCommitActivity));
  ASSERT_EQ(failure(v), 0);
  ok(v.call(kHideType, std::vector<Variant>{Variant(int16_t{1})}));
  EXPECT_EQ(visible(), (Ids{c}));
  ok(v.call(kShowAllTypes));
  // ShowAllTypes keeps CalendarView's order by start: c, a, then b, whose start moved latest.
  EXPECT_EQ(visible(), (Ids{c, a, b}));
}

TEST_F(ActServerTest, UsersByIndexFromOne) {
  ASSERT_TRUE(db_->addUser({"Ann", "", "C00000000001"}).ok());
  ASSERT_TRUE(db_->addUser({"Bob", "", "C00000000002"}).ok());
  open();
  DispatchDriver u = view(kDbUsers);
  EXPECT_EQ(number(u.get(kUserCount)), 2);
  // Users are indexed from 1: index 2 is the second user added.
  EXPECT_EQ(text(u.get(kUserAt, std::vector<Variant>{Variant(int16_t{2})})), "Bob");
  EXPECT_EQ(text(u.get(kUserRecordId, std::vector<Variant>{Variant(int16_t{1})})), "C00000000001");
  // The users object has no CallFailed; its ErrorCode alone reports, reset to 0 by a call that
  // works.
  EXPECT_EQ(number(u.get(kUserErrorCode)), 0);
  // Index 3 with two users answers empty text and sets ErrorCode 2.
  EXPECT_EQ(text(u.get(kUserAt, std::vector<Variant>{Variant(int16_t{3})})), "");
  EXPECT_EQ(number(u.get(kUserErrorCode)), 2);
}

// The stand-ins' one fault switch: the nth call fails as a call of this server fails (CallFailed), and a
// refused write leaves the file as it was and raises the error of the call that wanted it.
TEST_F(ActServerTest, FaultSwitchFailsACallOrAWrite) {
  const std::string lee = addContact({{26, "Lee"}});
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture.ok());
  open();
  DispatchDriver c = view(kDbContacts);
  // With this setting one MoveFirst fails with code 9 while the calls before and after it work.
  ASSERT_TRUE(outside::setFault(fixture->control(), "call=2:fail").ok());
  ok(c.call(kMoveFirst));
  EXPECT_EQ(failure(c), 0);
  ok(c.call(kMoveFirst));
  EXPECT_EQ(failure(c), 9);
  ok(c.call(kMoveFirst));
  EXPECT_EQ(failure(c), 0);

  // A failed write fails the Commit call itself rather than only setting CallFailed, and the file
  // keeps "Lee".
  ASSERT_TRUE(outside::setFault(fixture->control(), "write=1:fail").ok());
  ok(c.call(kEditContact));
  ok(c.put(kContactField, Variant("Ray"), std::vector<Variant>{Variant(int16_t{26})}));
  EXPECT_FALSE(c.call(kCommitContact).ok());
  EXPECT_EQ(db_->field(lee, 26).value().text, "Lee");
  ASSERT_TRUE(outside::clearFault(fixture->control()).ok());
  ok(c.call(kEditContact));
  ok(c.put(kContactField, Variant("Ray"), std::vector<Variant>{Variant(int16_t{26})}));
  ok(c.call(kCommitContact));
  EXPECT_EQ(db_->field(lee, 26).value().text, "Ray");
}

TEST_F(ActServerTest, FaultRulesDriveTheErrorPaths) {
  const std::string lee = addContact({{26, "Lee"}, {25, "Acme"}});
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture.ok());
  // The four rules, as used here: fail MoveNext's first call with code 7, refuse every field read
  // of 25 and every put of 30, and fail Count's first Invoke outright.
  for (const char* rule : {"fault act.Contacts.MoveNext 1 callfailed=7", "fault act.Contacts.Field.get * match=25 refuse",
                           "fault act.Contacts.Field.put * match=30 refuse", "fault act.Contacts.Count 1 invoke-error"}) {
    ASSERT_TRUE(fixture->faults().add(std::string_view(rule)).ok()) << rule;
  }
  open();
  DispatchDriver c = view(kDbContacts);
  // invoke-error makes Invoke itself return DISP_E_EXCEPTION instead of setting CallFailed.
  EXPECT_EQ(c.get(kCount).code(), static_cast<uint32_t>(DISP_E_EXCEPTION));
  EXPECT_EQ(number(c.get(kCount)), 1);  // the rule was for the first call only
  ok(c.call(kMoveFirst));
  ok(c.call(kMoveNext));
  EXPECT_EQ(failure(c), 7);
  ok(c.call(kMoveFirst));
  EXPECT_EQ(failure(c), 0);  // reset by the next call that works
  EXPECT_EQ(text(c.get(kContactField, std::vector<Variant>{Variant(int16_t{26})})), "Lee");
  EXPECT_EQ(failure(c), 0);
  // Only field 25 is refused: the read answers empty text with code -98, while field 26 reads
  // normally.
  EXPECT_EQ(text(c.get(kContactField, std::vector<Variant>{Variant(int16_t{25})})), "");
  EXPECT_EQ(failure(c), -98);
  ok(c.call(kEditContact));
  ok(c.put(kContactField, Variant("x"), std::vector<Variant>{Variant(int16_t{26})}));
  EXPECT_EQ(failure(c), 0);
  ok(c.put(kContactField, Variant("Boston"), std::vector<Variant>{Variant(int16_t{30})}));
  EXPECT_EQ(failure(c), -98);
  // The refused put wrote nothing: field 30 is still empty in the file after the commit.
  ok(c.call(kCommitContact));
  EXPECT_EQ(db_->field(lee, 30).value().text, "");

  // The journal keeps each call of a member with its outcome; MoveNext ran once and is logged as
  // "failed 7".
  auto journal = fixture->journal().entries("act.Contacts.MoveNext");
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].result, "failed 7");

  // The class factory refuses while an act.create rule holds.
  ASSERT_TRUE(fixture->installInProcess().ok());
  EXPECT_TRUE(DispatchDriver::create(kProgId).ok());
  ASSERT_TRUE(fixture->faults().add(std::string_view("fault act.create 1 refuse")).ok());
  EXPECT_FALSE(DispatchDriver::create(kProgId).ok());
  EXPECT_TRUE(DispatchDriver::create(kProgId).ok());
}

TEST_F(ActServerTest, DumpTextLoadsBackTheSame) {
  const std::string lee = addContact({{26, "Lee \"Q\" Park"}, {5, "2"}});
  ASSERT_TRUE(db_->addUser({"Ann", "pw", lee}).ok());
  ASSERT_TRUE(db_->addEmail(lee, "l@p.example", "Internet", true, date(2024, 1, 2, 3, 4)).ok());
  ASSERT_TRUE(db_->addNote(lee, "line\r\n\r\nafter", date(2024, 1, 1)).ok());
  const std::string act = db_->addActivity("1", date(2024, 3, 1, 9, 0), date(2024, 3, 1, 10, 0), {{27, "Call"}}).value();
  ASSERT_TRUE(db_->setRecurrence(act, Recurrence{4, 1, 0x06, 0x01, date(2009, 12, 30)}).ok());
  ASSERT_TRUE(db_->setExceptions(act, {date(2024, 4, 1)}).ok());
  ASSERT_TRUE(db_->setVersion(40, 1).ok());
  // The dump is text. Loading it into an empty file and dumping again must give the same text,
  // quotes and CRLF note included.
  const std::string text = db_->dump().value();

  auto copy = ActDb::create(home() + "/copy.dbf");
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy->load(text).ok());
  EXPECT_EQ(copy->dump().value(), text);
  // New records do not take a loaded id.
  EXPECT_NE(copy->addContact({{26, "New"}}).value(), lee);

  struct Row {
    const char* name;
    const char* text;
  } bad[] = {{"field before a record", "  26 \"x\"\n"}, {"unknown line", "contact C1\nsomething\n"},
             {"unquoted text", "contact C1\n  26 x\n"}, {"duplicate id", "contact C1\ncontact C1\n"},
             {"bad date", "contact C1\n  3 @2024-13-01 00:00:00\n"},
             {"a recurrence of kind 9",
              "contact C1\nactivity A1\n  recurrence kind=9 frequency=1 days=1 weeks=0 end=2009-12-30 00:00:00\n"},
             {"a recurrence of frequency -5",
              "contact C1\nactivity A1\n  recurrence kind=2 frequency=-5 days=2 weeks=0 end=2009-12-30 00:00:00\n"},
             {"a recurrence of a contact", "contact C1\n  recurrence kind=1 frequency=1 days=0 weeks=0 end=2009-12-30 00:00:00\n"},
             {"a note for no contact", "contact C1\nnote N1\n  29 \"C2\"\n"},
             {"an e-mail address for no contact", "contact C1\nemail E1\n  28 \"C2\"\n"}};
  // Each bad text must fail with kBadFormat and leave no contact, even when its first lines were
  // valid. The file is removed so the next row creates it anew.
  for (const Row& r : bad) {
    SCOPED_TRACE(r.name);
    auto other = ActDb::create(home() + "/bad.dbf");
    ASSERT_TRUE(other.ok());
    auto loaded = other->load(r.text);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, platform::errc::kBadFormat);
    EXPECT_TRUE(other->all(Kind::kContact).value().empty()) << "nothing of a failed load is kept";
    std::filesystem::remove(home() + "/bad.dbf");
  }
}

TEST_F(ActServerTest, ToolLoadsDumpsAndHoldsTheFrameWindow) {
  {
    // The text form is a version line, then "contact <id>" with indented "<field> \"text\"" lines.
    std::ofstream(home() + "/in.txt") << "version 40.2\ncontact C00000000007\n  26 \"Ann Lee\"\n";
  }
  std::ostringstream out;
  std::ostringstream err;
  const platform::Home h(home());
  // runCtl answers the exit status. load builds the file from the text, and dump prints it back
  // unchanged.
  EXPECT_EQ(runCtl(h, {"load", home() + "/loaded.dbf", home() + "/in.txt"}, out, err), 0) << err.str();
  EXPECT_EQ(runCtl(h, {"dump", home() + "/loaded.dbf"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "version 40.2\ncontact C00000000007\n  26 \"Ann Lee\"\n");
  // A missing file makes dump answer 1 and name the file on the error stream.
  EXPECT_EQ(runCtl(h, {"dump", home() + "/none.dbf"}, out, err), 1);
  EXPECT_NE(err.str().find("none.dbf"), std::string::npos) << err.str();

  // The frame verb runs until its thread is told to quit: told before, it returns once the window is up.
  platform::ui::postQuitMessage(0);
  std::ostringstream frame;
  EXPECT_EQ(runCtl(h, {"frame"}, frame, err), 0) << err.str();
  // frame prints the class of the window it opened, and the window can still be found after runCtl
  // returns.
  EXPECT_EQ(frame.str(), "frame ACT3.0FrameClass open\n");
  EXPECT_NE(platform::ui::findWindow(kFrameClass, std::nullopt), 0u);
}

TEST_F(ActServerTest, RegisteredModuleIsCreatedByProgId) {
  // comreg reads a leading '/' as an option: the module is copied into the test's folder and named from there.
  std::filesystem::copy_file(::testing::home::buildBin() + "/../outside/actole/actole.dll", root() + "/actole.dll");
  ::testing::ToolRun run = ::testing::runTool("comreg ./actole.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  // After comreg, creation by ProgId goes through the copied module. A user without a password
  // lets Open work with no login.
  auto created = DispatchDriver::create(kProgId);
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(db_->addUser({"Ann", "", "C00000000001"}).ok());
  ok(created->call(kDbOpen, std::vector<Variant>{Variant(path_)}));
  EXPECT_TRUE(flag(created->get(kDbIsOpen)));
}

}  // namespace
}  // namespace outside::actole
