// File: organizer/connector/organizer_road_test.cpp
// The Organizer road: the engine runs the online connector (NimboXlator, CapGate, the CAP server stand-in on
// loopback) against an Organizer file (cvxverdel5, VerdelApi, the orgapi32.dll stand-in) over the calendar, the
// to-do list, the address book and the notepad (the online note is one text whose first line is its title; the
// Organizer's page has a title and an RTF note of its own), then once the online calendar against the Organizer's
// anniversaries. After each step both stores are read as text, one line per record, and compared with the
// expected text.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "account/xlator_util.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "organizer/api/internal/rtf.h"
#include "organizer/connector/ids.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace organizer::connector {
namespace {

namespace orgfx = outside::orgapi32;
using testing::PlatformHomeTest;
constexpr const char* kUser = "Ann";
constexpr int32_t kOnlineSystem = 235;
constexpr int32_t kOrganizerSystem = 222;
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// Engine section types and the CAP classes of the online side.
constexpr int32_t kCalendar = 0, kAddress = 3, kToDo = 4, kNotepad = 6;
constexpr int32_t kSections[] = {kCalendar, kToDo, kAddress, kNotepad};

// A page's note as VerdelApi writes it: plain text in its RTF document.
const organizer::internal::RtfPieces kRtf = {"{\\rtf1\\ansi\\deff0 ", "\\par ", "}", "\\tab "};
std::string noteValue(std::string_view text) { return organizer::internal::textToRtf(text, kRtf) + '\0'; }
// Line ends, tabs and backslashes made visible, so that a record stays one line of the stores' text.
std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// What each side's text shows per section: the CAP properties, and the Organizer section and field labels.
struct View {
  int cls;
  std::vector<const char*> properties;
  const char* section;
  std::vector<const char*> labels;
};
const std::map<int32_t, View>& views() {
  static const std::map<int32_t, View> v = {
      {kCalendar,
       {outside::nimbo::kAppointments, {"SUMMARY", "DTSTART", "DTEND", "Alarm-Flag", "Alarm-Date-Time", "RRULE"},
        "Calendar", {"Subject", "StartDateTime", "EndDateTime", "Alarm"}}},
      {kToDo,
       {outside::nimbo::kTasks, {"SUMMARY", "DUE", "Completed-Flag"}, "To Do",
        {"Subject", "EndDateTime", "Completed On"}}},
      {kAddress,
       {outside::nimbo::kContacts, {"Family-Name", "Given-Name", "Org-Name"}, "Address",
        {"LastName", "FirstName", "Company"}}},
      {kNotepad, {outside::nimbo::kNotes, {"BODY"}, "Notepad", {"Page Title", "Page Note"}}},
  };
  return v;
}

class OrganizerRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbo_.status().ok());
    ASSERT_TRUE(nimbo_.addAccount(kUser, "pw").ok());
    auto port = server_.start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    platform::Settings s = platform::settings();
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    platform::testing::setSettings(s);
    std::string cfg = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n"
                      "Server URL=127.0.0.1\nPort=" + std::to_string(*port) + "\nURI=/cap\nUse Secure Connection=0\n";
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg", cfg).ok());
    ASSERT_TRUE(orgfx::install(platform::Home::current(), NIMBO_STANDIN_DIR).ok());
    {
      // organizerWrites() counts the library's writes in its journal.
      auto control = outside::Control::open(platform::Home::current(), "orgapi32");
      ASSERT_TRUE(control.ok()) << control.error().text();
      ASSERT_TRUE(control->settings().set("journal-calls", "1").ok());
    }
    for (const char* module : {"NimboXlator.dll", "cvxverdel5.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      ASSERT_EQ(reg.status, 0) << reg.out;
    }
    path_ = home() + "/diary.or5";
    auto file = orgfx::OrgFile::create(path_);
    ASSERT_TRUE(file.ok()) << file.error().text();
    org_.emplace(std::move(*file));
    auto st = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*st));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    for (const CLSID& c : {kOnlineManager, kManagerClsid}) {
      auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, kOnlineSystem, kOrganizerSystem, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    auto rows = store_->sectionPairs();
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) sectionPairs_[r.type] = r.id;
    for (int32_t type : kSections) ASSERT_EQ(sectionPairs_.count(type), 1u) << type;
    ASSERT_TRUE(cvengine::sync::runSettingsScript(*store_, "datafile " + std::to_string(*pair) + " B " + path_).ok());
    XlatorUtil_SetInvokedByRVN(0);
    const std::string scope = cvengine::storageScope(*pair, 'A', "default");
    for (const char* key : {"UserName", "Password"}) {
      std::string plain = std::string(key) == "UserName" ? kUser : "pw";
      ASSERT_TRUE(store_->storage().set(scope, "UserInfo", key,
                                        cvengine::StoredValue::ofText(account::encipherText(plain))).ok());
    }
    systemPair_ = *pair;
  }

  // Runs one section pair; a failure fails the test with the run's log.
  void run(int32_t type) {
    cvengine::sync::RunReport report;
    const int32_t result = cvengine::sync::runPairStandalone(*store_, sectionPairs_[type], "default", {}, &report);
    std::string log;
    for (const std::string& l : report.log) log += l + "\n";
    ASSERT_EQ(result, 0) << "section type " << type << "\n" << log;
  }

  // An Organizer record as the library creates one: every field at its default, then the given values.
  orgfx::Key orgAdd(const char* section, const std::map<std::string, std::string>& values) {
    auto schema = org_->schema(section);
    EXPECT_TRUE(schema.ok());
    std::vector<std::pair<uint32_t, std::string>> all;
    for (const orgfx::FieldDef& f : schema.valueOr({})) {
      if (f.label == "UniqID") continue;
      std::string bytes;
      auto given = values.find(f.label);
      if (given != values.end()) {
        bytes = given->second;
      } else if (f.type == orgfx::kTypeDateTime) {
        bytes = orgfx::dateTimeValue(orgfx::kNoDate);
      } else if (f.type == orgfx::kTypeU32 || f.type == orgfx::kTypeI32 || f.type == orgfx::kTypeParts) {
        bytes = orgfx::u32Value(0);
      } else if (f.type == orgfx::kTypeU16) {
        bytes = orgfx::u16Value(0);
      } else if (f.type == orgfx::kTypeByte) {
        bytes = orgfx::byteValue(0);
      } else {
        bytes = std::string(1, '\0');
      }
      all.emplace_back(f.id, bytes);
    }
    auto key = org_->add(section, all);
    EXPECT_TRUE(key.ok()) << key.error().text();
    return key.valueOr({});
  }
  uint32_t fieldId(const char* section, const std::string& label) {
    for (const orgfx::FieldDef& f : org_->schema(section).valueOr({}))
      if (f.label == label) return f.id;
    ADD_FAILURE() << section << " has no field " << label;
    return 0;
  }
  // The key of the Organizer record whose first view field reads `first`.
  orgfx::Key orgKey(int32_t type, const std::string& first) {
    const View& v = views().at(type);
    for (const orgfx::Key& k : org_->records(v.section).valueOr({})) {
      auto text = org_->valueText(k, fieldId(v.section, v.labels[0]));
      if (text.ok() && *text && (**text == first || **text == "\"" + first + "\"")) return k;
    }
    ADD_FAILURE() << "no " << v.section << " record " << first;
    return {};
  }
  void orgSet(int32_t type, const orgfx::Key& key, const std::string& label, const std::string& bytes) {
    const View& v = views().at(type);
    auto rec = org_->db().prepare("SELECT id FROM records WHERE key1 = ? AND key2 = ?");
    ASSERT_TRUE(rec.ok());
    rec->bind(1, int64_t{key.first}).bind(2, int64_t{key.second});
    ASSERT_TRUE(rec->step().valueOr(false));
    const int64_t id = rec->int64(0);
    auto put = org_->db().prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)");
    ASSERT_TRUE(put.ok());
    put->bind(1, id).bind(2, int64_t{fieldId(v.section, label)});
    ASSERT_TRUE(put->bindBlob(3, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).run().ok());
  }
  void orgDelete(int32_t type, const orgfx::Key& key) {
    (void)type;
    for (const char* sql : {"DELETE FROM vals WHERE rec = (SELECT id FROM records WHERE key1 = ?1 AND key2 = ?2)",
                            "DELETE FROM records WHERE key1 = ?1 AND key2 = ?2"}) {
      auto d = org_->db().prepare(sql);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d->bind(1, int64_t{key.first}).bind(2, int64_t{key.second}).run().ok());
    }
  }

  // One line per live server item of the section: its view properties, "|" between.
  std::string serverText(int32_t type) {
    const View& v = views().at(type);
    std::multiset<std::string> lines;
    for (const auto& item : nimbo_.items(kUser, v.cls).valueOr({})) {
      std::string line;
      for (size_t i = 0; i < v.properties.size(); ++i) {
        std::string value;
        for (const auto& p : item.pairs)
          if (p.name == v.properties[i]) value = p.value;
        line += (i ? "|" : "") + visible(value);
      }
      lines.insert(line);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // One line per Organizer record of the section: its view fields as the stand-in describes them.
  std::string organizerText(int32_t type, const char* section = nullptr) {
    View v = views().at(type);
    if (section) v.section = section;
    std::multiset<std::string> lines;
    for (const orgfx::Key& k : org_->records(v.section).valueOr({})) {
      std::string line;
      for (size_t i = 0; i < v.labels.size(); ++i) {
        auto text = org_->valueText(k, fieldId(v.section, v.labels[i]));
        std::string value = text.ok() && *text ? **text : std::string("-");
        // A page's note: the text of its RTF document.
        if (std::string_view(v.labels[i]) == "Page Note") value = visible(noteText(k));
        // A completion's date is the day it was written: shown as done or open.
        if (std::string_view(v.labels[i]) == "Completed On") value = value == "no-date" ? "open" : "done";
        line += (i ? "|" : "") + value;
      }
      if (type == kCalendar) line += org_->reminderOf(k).valueOr(std::nullopt) ? "|alarm" : "";
      lines.insert(line);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string noteText(const orgfx::Key& key) {
    auto rtf = org_->value(key, fieldId("Notepad", "Page Note"));
    if (!rtf.ok() || !*rtf) return "-";
    std::vector<char> out(8192);
    organizer::internal::rtfToText(**rtf, out.data(), out.size(), [](int32_t, int32_t, HRESULT c) { return c; });
    return out.data();
  }
  // The data file's writes so far (creates, field writes, deletes, alarms), from the library's journal.
  size_t organizerWrites() {
    auto control = outside::Control::open(platform::Home::current(), "orgapi32");
    if (!control.ok()) return 0;
    size_t n = 0;
    for (const char* call : {"org.500", "org.501", "org.502", "org.503", "org.504", "org.505", "org.506", "org.408",
                             "org.402", "org.700"}) {
      auto e = control->journal().entries(call);
      n += e.ok() ? e->size() : 0;
    }
    return n;
  }
  size_t clientChanges() {
    auto changes = nimbo_.clientChanges();
    return changes.ok() ? changes->size() : 0;
  }

  outside::nimbo::Fixture nimbo_;
  outside::nimbo::Server server_;
  std::string path_;
  std::optional<orgfx::OrgFile> org_;
  std::unique_ptr<cvengine::Store> store_;
  std::map<int32_t, int64_t> sectionPairs_;
  int64_t systemPair_ = 0;
};

// First sync both ways (a weekly series fanned out into the Calendar, notes with braces, tabs and line breaks);
// then adds, changes and deletions on each side with a conflict, a completed to-do, an alarm and a page
// replaced; a third run that writes nothing; then the online calendar against the Organizer's anniversaries,
// where a yearly anniversary becomes a yearly series.
TEST_F(OrganizerRoad, SectionsBothWaysThenChangesThenAQuietRunThenAnniversaries) {
  using outside::nimbo::kAppointments;
  // The service's records.
  ASSERT_TRUE(nimbo_.seed(kUser, outside::nimbo::kContacts,
                          {{"Family-Name", "Lee"}, {"Given-Name", "Ann"}, {"Org-Name", "Acme"}}).ok());
  ASSERT_TRUE(nimbo_.seed(kUser, kAppointments, {{"SUMMARY", "Dentist"}, {"DTSTART", "20270310T090000"},
                                                 {"DTEND", "20270310T100000"}}).ok());
  // A weekly series of four Wednesdays: the Organizer's Calendar holds no repeats, so the series is fanned out
  // into its occurrences there (the window reaches back far enough for the fixed dates).
  ASSERT_TRUE(nimbo_.seed(kUser, kAppointments, {{"SUMMARY", "Yoga"}, {"DTSTART", "20270303T180000"},
                                                 {"DTEND", "20270303T190000"},
                                                 {"RRULE", "FREQ=WEEKLY;BYDAY=WE;UNTIL=20270324T235959Z"}}).ok());
  ASSERT_TRUE(cvengine::sync::runSettingsScript(*store_, "filter " + std::to_string(systemPair_) +
                                                             " calendar-back 36500").ok());
  ASSERT_TRUE(nimbo_.seed(kUser, outside::nimbo::kTasks,
                          {{"SUMMARY", "File taxes"}, {"DUE", "20270415T000000"}, {"Completed-Flag", "0"}}).ok());
  // The Organizer's records, one with an alarm 15 minutes before.
  orgAdd("Address", {{"LastName", orgfx::textValue("Baker")}, {"FirstName", orgfx::textValue("Bo")},
                     {"Company", orgfx::textValue("Bolt")}});
  const orgfx::Key review = orgAdd("Calendar", {{"Subject", orgfx::textValue("Review")},
                                                {"StartDateTime", orgfx::dateTimeValue(2027, 3, 12, 14, 0)},
                                                {"EndDateTime", orgfx::dateTimeValue(2027, 3, 12, 15, 0)}});
  orgfx::AlarmSpec alarm;
  alarm.time = *orgfx::readDateTime(orgfx::dateTimeValue(2027, 3, 12, 14, 0));
  alarm.offset = 15;
  alarm.unit = 0;
  ASSERT_TRUE(org_->addAlarm(review, alarm).ok());
  // A note on each side, with braces, tabs and line breaks (a blank line among them).
  ASSERT_TRUE(nimbo_.seed(kUser, outside::nimbo::kNotes, {{"BODY", "Groceries\r\n{milk}\teggs\r\n\r\nbread"}}).ok());
  orgAdd("Notepad", {{"Page Title", orgfx::textValue("Ideas")}, {"Page Note", noteValue("one {a\\b}\n\ttwo")}});
  orgAdd("To Do", {{"Subject", orgfx::textValue("Call plumber")},
                   {"StartDateTime", orgfx::dateTimeValue(2027, 3, 1)},
                   {"EndDateTime", orgfx::dateTimeValue(2027, 3, 20)}});

  for (int32_t type : kSections) ASSERT_NO_FATAL_FAILURE(run(type));
  // The series' occurrences in the Organizer.
  const std::string kYoga = "Yoga|2027-03-03 18:00:00|2027-03-03 19:00:00|0\n"
                            "Yoga|2027-03-10 18:00:00|2027-03-10 19:00:00|0\n"
                            "Yoga|2027-03-17 18:00:00|2027-03-17 19:00:00|0\n"
                            "Yoga|2027-03-24 18:00:00|2027-03-24 19:00:00|0\n";
  EXPECT_EQ(serverText(kAddress), "Baker|Bo|Bolt\nLee|Ann|Acme\n");
  EXPECT_EQ(organizerText(kAddress), "Baker|Bo|Bolt\nLee|Ann|Acme\n");
  EXPECT_EQ(serverText(kCalendar), "Dentist|20270310T090000|20270310T100000|||\n"
                                   "Review|20270312T140000|20270312T150000|1|20270312T134500|\n"
                                   "Yoga|20270303T180000|20270303T190000|||FREQ=WEEKLY;BYDAY=WE;UNTIL=20270324T235959Z\n");
  EXPECT_EQ(organizerText(kCalendar), "Dentist|2027-03-10 09:00:00|2027-03-10 10:00:00|0\n"
                                      "Review|2027-03-12 14:00:00|2027-03-12 15:00:00|1|alarm\n" + kYoga);
  EXPECT_EQ(serverText(kToDo), "Call plumber|20270320T000000|0\nFile taxes|20270415T000000|0\n");
  EXPECT_EQ(organizerText(kToDo), "\"Call plumber\"|2027-03-20 00:00:00|open\n"
                                  "\"File taxes\"|2027-04-15 00:00:00|open\n");
  // A note goes whole to the service, its title as its first line; the Organizer reads its line breaks as CR LF.
  EXPECT_EQ(serverText(kNotepad), "Groceries\\r\\n{milk}\\teggs\\r\\n\\r\\nbread\n"
                                  "Ideas\\none {a\\\\b}\\n\\ttwo\n");
  EXPECT_EQ(organizerText(kNotepad), "Groceries|{milk}\\teggs\\r\\n\\r\\nbread\n"
                                     "Ideas|one {a\\\\b}\\r\\n\\ttwo\n");
  const orgfx::Key groceries = orgKey(kNotepad, "Groceries");

  // Changes on both sides, deletions on both sides, and a conflict: the first name of Baker changed on each.
  auto id = [&](int cls, const char* property, const std::string& value) {
    for (const auto& item : nimbo_.items(kUser, cls).valueOr({}))
      for (const auto& p : item.pairs)
        if (p.name == property && p.value == value) return item.serverId;
    ADD_FAILURE() << "no item " << value;
    return std::string();
  };
  using outside::nimbo::kContacts;
  using outside::nimbo::kTasks;
  ASSERT_TRUE(nimbo_.editAsOtherClient(kUser, kContacts, id(kContacts, "Family-Name", "Lee"), {{"Org-Name", "Acme Ltd"}}).ok());
  ASSERT_TRUE(nimbo_.editAsOtherClient(kUser, kContacts, id(kContacts, "Family-Name", "Baker"), {{"Given-Name", "Bob"}}).ok());
  ASSERT_TRUE(nimbo_.deleteAsOtherClient(kUser, kAppointments, id(kAppointments, "SUMMARY", "Dentist")).ok());
  ASSERT_TRUE(nimbo_.editAsOtherClient(kUser, kTasks, id(kTasks, "SUMMARY", "File taxes"), {{"Completed-Flag", "1"}}).ok());
  ASSERT_NO_FATAL_FAILURE(orgSet(kAddress, orgKey(kAddress, "Baker"), "FirstName", orgfx::textValue("Robert")));
  orgAdd("Address", {{"LastName", orgfx::textValue("Cole")}, {"FirstName", orgfx::textValue("Cy")}});
  ASSERT_NO_FATAL_FAILURE(orgSet(kCalendar, orgKey(kCalendar, "Review"), "Subject", orgfx::textValue("Review Q1")));
  ASSERT_NO_FATAL_FAILURE(orgDelete(kToDo, orgKey(kToDo, "Call plumber")));
  // The notes: one changed on the service (the Organizer replaces its page: a new key, the old page gone), one
  // changed on the Organizer, one added on the service.
  using outside::nimbo::kNotes;
  ASSERT_TRUE(nimbo_.editAsOtherClient(kUser, kNotes, id(kNotes, "BODY", "Groceries\r\n{milk}\teggs\r\n\r\nbread"),
                                       {{"BODY", "Groceries\r\n{oat milk}\teggs"}}).ok());
  ASSERT_NO_FATAL_FAILURE(orgSet(kNotepad, orgKey(kNotepad, "Ideas"), "Page Note", noteValue("one {a}\n\n\tthree")));
  ASSERT_TRUE(nimbo_.seed(kUser, kNotes, {{"BODY", "Plan\r\n- a}\r\n- b"}}).ok());

  for (int32_t type : kSections) ASSERT_NO_FATAL_FAILURE(run(type));
  // The conflict ends with one version on both sides: the service's, by the default policy.
  EXPECT_EQ(serverText(kAddress), "Baker|Bob|Bolt\nCole|Cy|\nLee|Ann|Acme Ltd\n");
  EXPECT_EQ(organizerText(kAddress), "Baker|Bob|Bolt\nCole|Cy|\"\"\nLee|Ann|\"Acme Ltd\"\n");
  EXPECT_EQ(serverText(kCalendar), "Review Q1|20270312T140000|20270312T150000|1|20270312T134500|\n"
                                   "Yoga|20270303T180000|20270303T190000|||FREQ=WEEKLY;BYDAY=WE;UNTIL=20270324T235959Z\n");
  EXPECT_EQ(organizerText(kCalendar), "\"Review Q1\"|2027-03-12 14:00:00|2027-03-12 15:00:00|1|alarm\n" + kYoga);
  EXPECT_EQ(serverText(kToDo), "File taxes|20270415T000000|1\n");
  EXPECT_EQ(organizerText(kToDo), "\"File taxes\"|2027-04-15 00:00:00|done\n");
  EXPECT_EQ(serverText(kNotepad), "Groceries\\r\\n{oat milk}\\teggs\n"
                                  "Ideas\\none {a}\\n\\n\\tthree\n"
                                  "Plan\\r\\n- a}\\r\\n- b\n");
  EXPECT_EQ(organizerText(kNotepad), "Groceries|{oat milk}\\teggs\n"
                                     "Ideas|one {a}\\r\\n\\r\\n\\tthree\n"
                                     "Plan|- a}\\r\\n- b\n");
  EXPECT_NE(orgKey(kNotepad, "Groceries"), groceries) << "a changed page is written anew under a new key";

  // A third run finds nothing to carry: neither side is written.
  const size_t writes = organizerWrites(), changes = clientChanges();
  for (int32_t type : kSections) ASSERT_NO_FATAL_FAILURE(run(type));
  EXPECT_EQ(organizerWrites(), writes);
  EXPECT_EQ(clientChanges(), changes);

  // The online calendar against the Organizer's anniversaries: a yearly anniversary becomes a yearly series.
  orgAdd("Anniversary", {{"Subject", orgfx::textValue("Mum")}, {"StartDateTime", orgfx::dateTimeValue(2027, 7, 4)},
                         {"EndDateTime", orgfx::dateTimeValue(2027, 7, 4)}, {"OrgRepeat", orgfx::u32Value(1)}});
  auto picked = cvengine::sync::runSettingsScript(
      *store_, "sections " + std::to_string(sectionPairs_[kCalendar]) + " Calendar Anniversary");
  ASSERT_TRUE(picked.ok()) << picked.error().text();
  ASSERT_NO_FATAL_FAILURE(run(kCalendar));
  auto items = nimbo_.items(kUser, kAppointments);
  ASSERT_TRUE(items.ok());
  std::string rule;
  for (const auto& item : *items)
    for (const auto& p : item.pairs)
      if (p.name == "RRULE" && item.pairs.front().value == "Mum") rule = p.value;
  EXPECT_NE(rule.find("YEARLY"), std::string::npos) << serverText(kCalendar);
  // The pair's Organizer section changed, so the pair synchronises as for the first time: the service's
  // appointments reach the anniversaries too (dates only; the series fanned out), and Mum the service.
  EXPECT_EQ(serverText(kCalendar),
            "Mum|20270704T000000|20270704T235959|0|00000000|FREQ=YEARLY\n"
            "Review Q1|20270312T140000|20270312T150000|1|20270312T134500|\n"
            "Yoga|20270303T180000|20270303T190000|||FREQ=WEEKLY;BYDAY=WE;UNTIL=20270324T235959Z\n");
  EXPECT_EQ(organizerText(kCalendar, "Anniversary"),
            "\"Review Q1\"|2027-03-12 00:00:00|2027-03-12 00:00:00|1|alarm\n"
            "Mum|2027-07-04 00:00:00|2027-07-04 00:00:00|0\n"
            "Yoga|2027-03-03 00:00:00|2027-03-03 00:00:00|0\n"
            "Yoga|2027-03-10 00:00:00|2027-03-10 00:00:00|0\n"
            "Yoga|2027-03-17 00:00:00|2027-03-17 00:00:00|0\n"
            "Yoga|2027-03-24 00:00:00|2027-03-24 00:00:00|0\n");
  EXPECT_EQ(organizerText(kCalendar), "\"Review Q1\"|2027-03-12 14:00:00|2027-03-12 15:00:00|1|alarm\n" + kYoga)
      << "the Calendar keeps its entries";
}

}  // namespace
}  // namespace organizer::connector
