// The contact-manager road: CVXACT3.dll (registered with its table by register-translator) over the
// "ACTOLE.DATABASE" stand-in, paired with MemLink and run by the pair runner as the engine runs it. Contacts,
// calendar and to-do both ways: duplicates matched; adds, changes and deletions on each side; a conflict; a
// quiet run that writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/sync/pair_run.h"
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "testing/engine/translator_pair.h"
#include "testing/home.h"
#include "translator/act/act_fields.h"

namespace translator::act {
namespace {

using outside::actole::ActDb;
using outside::actole::Kind;
constexpr int32_t kAct = 940;

// CVXACT3 paired with MemLink B; the contact manager keeps every kind in its one database, MemLink a file per
// section.
class ActRoad : public testing_engine::TranslatorPairTest {
 protected:
  ActRoad() { pairing_ = {"CVXACT3.dll", "cvxact3.itb", kAct, "contacts.dbf", ""}; }

  void SetUp() override {
    auto fixture = outside::actole::Fixture::open();
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(fixture->install(std::string(ACTOLE_DIR) + "/actole.dll").ok());
    ASSERT_TRUE(ActDb::create(root() + "/" + pairing_.fileA).ok());
    ASSERT_NO_FATAL_FAILURE(TranslatorPairTest::SetUp());
    db_ = text_;
  }

  ActDb act() {
    auto d = ActDb::open(db_);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return std::move(*d);
  }
  // MemLink's store of a section type.
  static std::string memPath(int32_t type) {
    auto folder = platform::Home::current().sub("memlink");
    EXPECT_TRUE(folder.ok());
    return *folder + "/" + std::to_string(memlink::kSystemB) + "-" + std::to_string(type) + ".mls";
  }
  memlink::Store mem(int32_t type = 3) {
    auto s = memlink::Store::open(memPath(type));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  // Runs the pair of a section type; the run's result.
  int32_t run(int32_t type, cvengine::sync::RunReport* report) {
    return cvengine::sync::runPairStandalone(*store_, sections_.at(type), "default", {}, report);
  }

  // The contacts of the contact manager as "Last/First/Company/E-mail" lines, sorted (the default record left
  // out).
  std::vector<std::string> actPeople() {
    ActDb d = act();
    std::vector<std::string> out;
    const std::vector<std::string> ids = d.all(Kind::kContact).value();
    for (const std::string& uid : ids) {
      auto f = [&](int16_t id) { return d.field(uid, id).value().text; };
      if (f(26) == "Default Contact") continue;
      std::string email = d.primaryEmail(uid).value();
      email = email.substr(0, email.find(" - "));
      out.push_back(f(79) + "/" + f(78) + "/" + f(25) + "/" + email);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> memPeople() { return memLines(memPath(3), {"Last", "First", "Company", "Email"}); }
  std::string actContact(const std::string& last) {
    ActDb d = act();
    const std::vector<std::string> ids = d.all(Kind::kContact).value();
    for (const std::string& uid : ids) {
      if (d.field(uid, 79).value().text == last) return uid;
    }
    return "";
  }
  std::string memUid(const std::string& last) {
    memlink::Store m = mem();
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (!r.deleted() && r.value("Last").value_or("") == last) return std::string(r.uid());
    }
    return "";
  }
  // The activities of a type ("1" calendar, "2" to-do) as "regarding/start date/start time/details/priority"
  // lines, sorted.
  std::vector<std::string> actActivities(const char* type) {
    ActDb d = act();
    std::vector<std::string> out;
    const std::vector<std::string> ids = d.all(Kind::kActivity).value();
    for (const std::string& uid : ids) {
      if (d.field(uid, 25).value().text != type) continue;
      const DATE start = d.field(uid, 28).value().date.value_or(0);
      out.push_back(d.field(uid, 27).value().text + "/" + DateTextOf(start) + "/" + TimeTextOf(start) + "/" +
                    d.field(uid, 45).value().text + "/" + d.field(uid, 26).value().text);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // MemLink's records of a section type as lines of the given labels' values.
  std::vector<std::string> memRows(int32_t type, std::initializer_list<const char*> labels) {
    return memLines(memPath(type), labels);
  }
  std::string memUidOf(int32_t type, const char* label, const std::string& value) {
    memlink::Store m = mem(type);
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (!r.deleted() && r.value(label).value_or("") == value) return std::string(r.uid());
    }
    return "";
  }
  std::string actActivity(const std::string& regarding) {
    ActDb d = act();
    const std::vector<std::string> ids = d.all(Kind::kActivity).value();
    for (const std::string& uid : ids) {
      if (d.field(uid, 27).value().text == regarding) return uid;
    }
    return "";
  }
  // Runs until a run writes nothing (at most three runs); the number of runs that wrote.
  int settle(int32_t type) {
    for (int i = 0; i < 3; ++i) {
      cvengine::sync::RunReport r;
      EXPECT_EQ(run(type, &r), 0) << Log(r);
      if (r.writes[0] + r.writes[1] == 0) return i;
    }
    return 3;
  }
  static std::string Log(const cvengine::sync::RunReport& r) { return ::testing::PrintToString(r.log); }

  std::string db_;
};

TEST_F(ActRoad, ContactsBothWaysThenNothingToWrite) {
  {
    ActDb d = act();
    auto lee = d.addContact({{79, "Lee"}, {78, "Pat"}, {26, "Pat Lee"}});
    ASSERT_TRUE(lee.ok());
    ASSERT_TRUE(d.addEmail(*lee, "lee@example.com", "Other", true).ok());
    auto kim = d.addContact({{79, "Kim"}, {78, "Sam"}, {26, "Sam Kim"}, {25, "Acme"}, {35, "+1 (415) 5550100"}});
    ASSERT_TRUE(kim.ok());
    ASSERT_TRUE(d.addEmail(*kim, "kim@example.com", "Other", true).ok());
  }
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(m.add({{"Last", "Ray"}, {"First", "Jo"}, {"Email", "ray@example.com"}, {"WorkPhone", "1-800-GETHELP"}}).ok());
  }
  cvengine::sync::RunReport first;
  ASSERT_EQ(run(3, &first), 0) << Log(first);
  const std::vector<std::string> all = {"Kim/Sam/Acme/kim@example.com", "Lee/Pat//lee@example.com",
                                        "Ray/Jo//ray@example.com"};
  EXPECT_EQ(actPeople(), all);  // the duplicate matched, not added twice
  EXPECT_EQ(memPeople(), all);
  EXPECT_EQ(act().field(actContact("Ray"), 35).value().text, "+1 (800) 4384357");

  // Each side keeps its own form of the phone (MemLink as typed, the contact manager as it holds phones), and
  // the second run writes nothing.
  EXPECT_EQ(mem().find(memUid("Ray"))->fields.at("WorkPhone"), "1-800-GETHELP");
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(run(3, &quiet), 0) << Log(quiet);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << Log(quiet);

  // A change and a delete in the contact manager; an add, a change and a delete on MemLink's side.
  {
    ActDb d = act();
    ASSERT_TRUE(d.update(actContact("Kim"), {{25, {"Acme Ltd", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
    ASSERT_TRUE(d.remove(actContact("Lee")).ok());
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Fox"}, {"First", "Al"}, {"Company", "Zeta"}}).ok());
    ASSERT_TRUE(m.put(memUid("Ray"), {{"Last", "Ray"}, {"First", "Joanne"}, {"Email", "ray@example.com"}}).ok());
  }
  cvengine::sync::RunReport changes;
  ASSERT_EQ(run(3, &changes), 0) << Log(changes);
  const std::vector<std::string> after = {"Fox/Al/Zeta/", "Kim/Sam/Acme Ltd/kim@example.com",
                                          "Ray/Joanne//ray@example.com"};
  EXPECT_EQ(actPeople(), after);
  EXPECT_EQ(memPeople(), after);
  // The contact manager's full name follows the first name.
  EXPECT_EQ(act().field(actContact("Ray"), 26).value().text, "Joanne Ray");

  // A conflict: both sides change Kim's company; afterwards both hold the same one, and nothing moves again.
  {
    ActDb d = act();
    ASSERT_TRUE(d.update(actContact("Kim"), {{25, {"Acme East", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
    memlink::Store m = mem();
    ASSERT_TRUE(m.put(memUid("Kim"), {{"Last", "Kim"}, {"First", "Sam"}, {"Company", "Acme West"}, {"Email", "kim@example.com"}}).ok());
  }
  cvengine::sync::RunReport conflict;
  ASSERT_EQ(run(3, &conflict), 0) << Log(conflict);
  EXPECT_EQ(conflict.conflicts, 1u) << Log(conflict);
  EXPECT_EQ(actPeople(), memPeople());
  cvengine::sync::RunReport third;
  ASSERT_EQ(run(3, &third), 0) << Log(third);
  EXPECT_EQ(third.writes[0] + third.writes[1], 0u) << Log(third);
}

// A contact not edited since the last run is handed over by its unique id alone: it stays on both sides, and a
// later edit of it is carried over.
TEST_F(ActRoad, AnUnchangedContactStaysAndALaterEditIsCarried) {
  {
    ActDb d = act();
    const DATE now = outside::actole::localNow();
    ASSERT_TRUE(d.addContact({{79, "Old"}, {78, "Ann"}, {26, "Ann Old"}}, now - 3.0).ok());
    ASSERT_TRUE(d.addContact({{79, "Newer"}, {78, "Bo"}, {26, "Bo Newer"}}, now - 2.0).ok());
  }
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    cvengine::sync::RunReport r;
    ASSERT_EQ(this->run(3, &r), 0) << Log(r);
    EXPECT_EQ(r.writes[0] + r.writes[1], run == 0 ? 2u : 0u) << Log(r);
    EXPECT_EQ(memPeople(), (std::vector<std::string>{"Newer/Bo//", "Old/Ann//"}));
  }
  {
    ActDb d = act();
    ASSERT_TRUE(d.update(actContact("Old"), {{25, {"Acme", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
  }
  cvengine::sync::RunReport edited;
  ASSERT_EQ(run(3, &edited), 0) << Log(edited);
  EXPECT_EQ(memPeople(), (std::vector<std::string>{"Newer/Bo//", "Old/Ann/Acme/"}));
}

TEST_F(ActRoad, CalendarAndToDoBothWays) {
  auto date = [](int d, int h, int m) { return outside::actole::makeDate(2026, 3, d, h, m).value(); };
  {
    ActDb d = act();
    ASSERT_TRUE(d.addActivity("1", date(2, 9, 0), date(2, 9, 30), {{27, "Standup"}, {45, "daily"}, {26, "1"}, {30, "30"}}).ok());
    ASSERT_TRUE(d.addActivity("2", date(5, 0, 0), date(5, 0, 0), {{27, "Call bank"}, {26, "1"}}).ok());
    memlink::Store m = mem(0);
    ASSERT_TRUE(m.add({{"Subject", "Lunch"}, {"StartDate", "20260303"}, {"StartTime", "1200"}, {"EndDate", "20260303"},
                       {"EndTime", "1300"}, {"Notes", "with Jo"}}).ok());
    memlink::Store t = mem(4);
    ASSERT_TRUE(t.add({{"Title", "Buy milk"}, {"DueDate", "20260306"}, {"Priority", "5"}}).ok());
  }
  cvengine::sync::RunReport calendar, todo;
  ASSERT_EQ(run(0, &calendar), 0) << Log(calendar);
  ASSERT_EQ(run(4, &todo), 0) << Log(todo);
  EXPECT_EQ(actActivities("1"), (std::vector<std::string>{"Lunch/20260303/1200/with Jo/2", "Standup/20260302/0900/daily/1"}));
  EXPECT_EQ(memRows(0, {"Subject", "StartDate", "StartTime", "EndTime", "Notes"}),
            (std::vector<std::string>{"Lunch/20260303/1200/1300/with Jo", "Standup/20260302/0900/0930/daily"}));
  // A priority the contact manager cannot hold is kept as its nearest; MemLink keeps its own.
  EXPECT_EQ(actActivities("2"), (std::vector<std::string>{"Buy milk/20260306/0000//2", "Call bank/20260305/0000//1"}));
  EXPECT_EQ(settle(0), 0);
  EXPECT_EQ(settle(4), 0);
  EXPECT_EQ(memRows(4, {"Title", "DueDate", "Priority"}), (std::vector<std::string>{"Buy milk/20260306/5", "Call bank/20260305/1"}));
  // Activities without a contact go to the default contact, made once.
  EXPECT_EQ(act().withField(Kind::kContact, 26, "Default Contact").value().size(), 1u);

  // A deletion on MemLink's side, a change in the contact manager.
  {
    memlink::Store m = mem(0);
    ASSERT_TRUE(m.remove(memUidOf(0, "Subject", "Standup")).ok());
    ActDb d = act();
    ASSERT_TRUE(d.update(actActivity("Lunch"), {{27, {"Lunch with Jo", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
  }
  cvengine::sync::RunReport changes;
  ASSERT_EQ(run(0, &changes), 0) << Log(changes);
  EXPECT_EQ(actActivities("1"), (std::vector<std::string>{"Lunch with Jo/20260303/1200/with Jo/2"}));
  EXPECT_EQ(memRows(0, {"Subject", "StartDate"}), (std::vector<std::string>{"Lunch with Jo/20260303"}));
  EXPECT_EQ(settle(0), 0);
}

// For every field and a table of values: what the contact manager gives back after writing a value is what the
// engine kept of it after cleansing (read(write(v)) = cleanse(v)). Each value rides on a record of its own from
// MemLink's side; a value whose round trip differs shows as a change of the contact manager's side in the next
// run, which writes it back to MemLink's record.
TEST_F(ActRoad, WhatIsReadBackIsWhatCleansingKept) {
  using Row = std::map<std::string, std::string>;
  const struct {
    int32_t type;
    std::vector<Row> rows;
  } sections[] = {
      {3,
       {{{"Last", "P1"}, {"WorkPhone", "[44](20)7946-0018 x12"}}, {{"Last", "P2"}, {"WorkPhone", "1-800-GETHELP"}},
        {{"Last", "P3"}, {"WorkPhone", "(415)555-0100"}}, {{"Last", "P4"}, {"WorkPhone", "555-0100"}},
        {{"Last", "P5"}, {"WorkPhone", "+49 30 1234567"}}, {{"Last", "P6"}, {"WorkPhone", "555 0100 ext. 7"}},
        {{"Last", "P7"}, {"Mobile", "call me"}}, {{"Last", "P8"}, {"WorkPhone", "+1 (555) 0100"}},
        {{"Last", "C1"}, {"Company", "Acme  "}, {"First", "Jo"}}, {{"Last", "C2"}, {"City", "Leeds"}},
        {{"Last", "C3"}, {"Private", "1"}}, {{"Last", "C4"}, {"Private", "0"}}, {{"Last", "C5"}, {"Notes", "one line"}},
        {{"Last", "C6"}, {"Email", "a@example.com"}}}},
      {0,
       {{{"Subject", "A1"}, {"StartDate", "20260310"}, {"StartTime", "0930"}, {"EndDate", "20260310"}, {"EndTime", "1000"}},
        {{"Subject", "A2"}, {"StartDate", "20260310"}, {"StartTime", "2300"}, {"EndDate", "20260311"}, {"EndTime", "0100"}},
        {{"Subject", "A3"}, {"StartDate", "20260312"}, {"EndDate", "20260312"}, {"Notes", "all day"}}}},
      {4,
       {{{"Title", "T1"}, {"DueDate", "20260320"}, {"Priority", "0"}}, {{"Title", "T2"}, {"DueDate", "20260320"}, {"Priority", "5"}},
        {{"Title", "T3"}, {"DueDate", "20260320"}, {"Priority", "high"}}, {{"Title", "T4"}, {"Completed", "1"}, {"DueDate", "20260321"}},
        {{"Title", "T5"}, {"Private", "1"}, {"DueDate", "20260322"}}, {{"Title", "T6"}}}},
  };
  for (const auto& section : sections) {
    SCOPED_TRACE(section.type);
    {
      memlink::Store m = mem(section.type);
      for (const Row& r : section.rows) {
        memlink::Fields f;
        for (const auto& [k, v] : r) f.emplace(k, v);
        ASSERT_TRUE(m.add(f).ok());
      }
    }
    cvengine::sync::RunReport first;
    ASSERT_EQ(run(section.type, &first), 0) << Log(first);
    EXPECT_EQ(first.writes[0], section.rows.size());
    std::map<std::string, Row> before;
    auto rowOf = [](const memlink::Fields& f) { return Row(f.begin(), f.end()); };
    {
      memlink::Store m = mem(section.type);
      for (const auto& r : m.all()) before[r.uid] = rowOf(r.fields);
    }
    cvengine::sync::RunReport second;
    ASSERT_EQ(run(section.type, &second), 0) << Log(second);
    EXPECT_EQ(second.writes[0] + second.writes[1], 0u);
    memlink::Store after = mem(section.type);
    for (const auto& r : after.all()) {
      if (r.deleted || before[r.uid] == rowOf(r.fields)) continue;
      std::string was, now;
      for (const auto& [k, v] : before[r.uid]) was += k + "=" + v + " ";
      for (const auto& [k, v] : r.fields) now += k + "=" + v + " ";
      ADD_FAILURE() << "read back differently: " << was << "-> " << now;
    }
  }
}

}  // namespace
}  // namespace translator::act
