// The contact manager's road to the online service: NimboXlator (CapGate, then the CAP server stand-in on
// loopback) as side A, CVXACT3.dll over the "ACTOLE.DATABASE" stand-in as side B, both registered with the
// engine and run by its pair runner. Calendar and to-do both ways: duplicates matched; adds, changes and
// deletions on each side; a conflict (the service's version kept, as the unattended policy says); a monthly
// series the contact manager cannot hold, written there as its occurrences and rewritten when the series
// changes; a weekly series it holds, sent as a series; a third run that writes nothing. (The contacts of this
// road, with its interrupted and failed runs, are act_recovery_test's.)
//
// A process keeps NimboXlator.dll loaded from the folder of the first test that created it by class, and each
// test's folder goes when the test ends: the one test of this program runs every section.
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"
#include "translator/act/act_fields.h"

// A namespace of its own: the folder's tests are compiled together, several of them with helpers of the same names.
namespace translator::act::online_road {
namespace {

namespace nimbo = outside::nimbo;
using outside::actole::ActDb;
using outside::actole::Kind;
using Rows = std::multiset<std::string>;

constexpr const char* kUser = "Ann";
constexpr int32_t kOnline = 235;
constexpr int32_t kAct = 940;
constexpr int32_t kCalendar = 0;
constexpr int32_t kToDo = 4;
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// Next year, so that every date of the road lies inside the engine's fan-out window (a year back, two ahead).
int nextYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900 + 1;
}

class ActOnlineRoad : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    year_ = std::to_string(nextYear());
    ASSERT_TRUE(service_.status().ok());
    ASSERT_TRUE(service_.addAccount(kUser, "pw").ok());
    server_.emplace(platform::Home::current());
    auto port = server_->start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    ::testing::recovery::writeServerSettings(bin(), *port);
    platform::Settings s = platform::settings();
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 30000;
    platform::testing::setSettings(s);
    auto reg = ::testing::runTool("comreg NimboXlator.dll");
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto fixture = outside::actole::Fixture::open();
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(fixture->install(std::string(NIMBO_STANDIN_DIR) + "/actole.dll").ok());
    db_ = root() + "/contacts.dbf";
    ASSERT_TRUE(ActDb::create(db_).ok());

    auto st = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*st));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    auto online = cvengine::registerConnector(*store_, platform::com::toString(kOnlineManager), hub);
    ASSERT_TRUE(online.ok()) << online.error().text();
    const std::string buildBin = ::testing::home::buildBin();
    auto act = cvengine::registerTranslator(*store_, buildBin + "/CVXACT3.dll", buildBin + "/cvxact3.itb");
    ASSERT_TRUE(act.ok()) << act.error().text();
    auto pair = cvengine::sync::addPair(*store_, kOnline, kAct, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 1, db_).ok());
    for (const char* key : {"UserName", "Password"}) {
      const std::string plain = std::string(key) == "UserName" ? kUser : "pw";
      ASSERT_TRUE(store_->storage()
                      .set(cvengine::storageScope(*pair, 'A', "default"), "UserInfo", key,
                           cvengine::StoredValue::ofText(account::encipherText(plain)))
                      .ok());
    }
    auto pairs = store_->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const auto& p : *pairs) sections_[p.type] = p.id;
    for (int32_t type : {kCalendar, kToDo}) ASSERT_EQ(sections_.count(type), 1u) << type;
  }
  void TearDown() override { platform::testing::resetSettings(); }

  // Runs the pair of a section type; its result, the run log reported when it fails.
  int32_t run(int32_t type, cvengine::sync::RunReport* report) {
    const int32_t result = cvengine::sync::runPairStandalone(*store_, sections_.at(type), "default", {}, report);
    if (result != 0) ADD_FAILURE() << "section " << type << ": " << result << "\n" << Log(*report);
    return result;
  }
  static std::string Log(const cvengine::sync::RunReport& r) {
    std::string out;
    for (const std::string& line : r.log) out += line + "\n";
    return out;
  }
  // A date of the road's year: "<year>MMDD".
  std::string day(const char* monthDay) const { return year_ + monthDay; }
  DATE at(int month, int dayOfMonth, int hour = 0, int minute = 0) const {
    return outside::actole::makeDate(std::stoi(year_), month, dayOfMonth, hour, minute).value();
  }

  ActDb act() {
    auto d = ActDb::open(db_);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return std::move(*d);
  }
  // The activity of that regarding text (on that date "YYYYMMDD", when given).
  std::string actActivity(const std::string& regarding, const std::string& date = "") {
    ActDb d = act();
    for (const std::string& uid : d.all(Kind::kActivity).valueOr({})) {
      if (d.field(uid, 27).valueOr({}).text != regarding) continue;
      if (date.empty() || DateTextOf(d.field(uid, 28).valueOr({}).date.value_or(0)) == date) return uid;
    }
    return "";
  }
  void editActivity(const std::string& regarding, int16_t field, const std::string& value) {
    ActDb d = act();
    const std::string uid = actActivity(regarding);
    ASSERT_FALSE(uid.empty()) << regarding;
    ASSERT_TRUE(d.update(uid, {{field, {value, std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
  }
  void removeActivity(const std::string& regarding, const std::string& date = "") {
    ActDb d = act();
    const std::string uid = actActivity(regarding, date);
    ASSERT_FALSE(uid.empty()) << regarding;
    ASSERT_TRUE(d.remove(uid).ok());
  }

  // The contact manager's appointments: "regarding|date|time|minutes|details", with "|repeat <kind>/<frequency>/
  // <days>" for a series it holds.
  Rows actCalendar() {
    ActDb d = act();
    Rows rows;
    for (const std::string& uid : d.all(Kind::kActivity).valueOr({})) {
      auto f = [&](int16_t id) { return d.field(uid, id).valueOr({}); };
      if (f(25).text != "1") continue;
      const DATE start = f(28).date.value_or(0);
      std::string row = f(27).text + "|" + DateTextOf(start) + "|" + TimeTextOf(start) + "|" + f(30).text + "|" + f(45).text;
      if (auto r = d.recurrence(uid).valueOr(std::nullopt)) {
        row += "|repeat " + std::to_string(r->kind) + "/" + std::to_string(r->frequency) + "/" + std::to_string(r->days);
      }
      rows.insert(row);
    }
    return rows;
  }
  // The contact manager's to-dos: "regarding|date|details|priority|cleared" ("1" cleared, "" open).
  Rows actToDos() {
    ActDb d = act();
    Rows rows;
    for (const std::string& uid : d.all(Kind::kActivity).valueOr({})) {
      auto f = [&](int16_t id) { return d.field(uid, id).valueOr({}); };
      if (f(25).text != "2") continue;
      rows.insert(f(27).text + "|" + DateTextOf(f(28).date.value_or(0)) + "|" + f(45).text + "|" + f(26).text + "|" +
                  f(41).text);
    }
    return rows;
  }
  std::string value(const nimbo::Item& item, const char* name) {
    for (const auto& p : item.pairs) {
      if (p.name == name) return p.value;
    }
    return "";
  }
  // The service's live appointments: "summary|date|HHMM-HHMM|description", with "|<rule>" for a series and
  // " except <dates>" for its exclusions.
  Rows serviceCalendar() {
    Rows rows;
    for (const auto& item : service_.items(kUser, nimbo::kAppointments).valueOr({})) {
      const std::string start = value(item, "DTSTART"), end = value(item, "DTEND");
      std::string row = value(item, "SUMMARY") + "|" + start.substr(0, 8) + "|" + start.substr(9, 4) + "-" +
                        end.substr(9, 4) + "|" + value(item, "DESCRIPTION");
      if (!value(item, "RRULE").empty()) row += "|" + value(item, "RRULE");
      if (!value(item, "EXDATE").empty()) row += " except " + value(item, "EXDATE");
      rows.insert(row);
    }
    return rows;
  }
  // The service's live tasks: "summary|due date|description|priority|done or open".
  Rows serviceToDos() {
    Rows rows;
    for (const auto& item : service_.items(kUser, nimbo::kTasks).valueOr({})) {
      rows.insert(value(item, "SUMMARY") + "|" + value(item, "DUE").substr(0, 8) + "|" + value(item, "DESCRIPTION") +
                  "|" + value(item, "PRIORITY") + "|" + (value(item, "Completed-Flag") == "1" ? "done" : "open"));
    }
    return rows;
  }
  std::string serverId(int cls, const std::string& summary) {
    for (const auto& item : service_.items(kUser, cls).valueOr({})) {
      if (value(item, "SUMMARY") == summary) return item.serverId;
    }
    return "";
  }
  static std::string describe(const Rows& rows) {
    std::string out;
    for (const std::string& r : rows) out += "  " + r + "\n";
    return out;
  }

  std::string year_;
  nimbo::Fixture service_;
  std::optional<nimbo::Server> server_;
  std::string db_;
  std::unique_ptr<cvengine::Store> store_;
  std::map<int32_t, int64_t> sections_;
};

TEST_F(ActOnlineRoad, CalendarAndToDoBothWaysThenAThirdRunWritesNothing) {
  // ---- Calendar, first run: a duplicate on both sides, plain appointments, a monthly series by date on the
  // service (the contact manager holds monthly series by weekday only: it gets the four occurrences), a weekly
  // series in the contact manager.
  for (const std::vector<nimbo::Pair>& pairs : std::vector<std::vector<nimbo::Pair>>{
           {{"SUMMARY", "Standup"}, {"DTSTART", day("0111") + "T090000"}, {"DTEND", day("0111") + "T093000"}},
           {{"SUMMARY", "Dentist"}, {"DTSTART", day("0112") + "T090000"}, {"DTEND", day("0112") + "T100000"}},
           {{"SUMMARY", "Rent"}, {"DTSTART", day("0105") + "T080000"}, {"DTEND", day("0105") + "T083000"},
            {"RRULE", "FREQ=MONTHLY;UNTIL=" + day("0405")}}}) {
    ASSERT_TRUE(service_.seed(kUser, nimbo::kAppointments, pairs).ok());
  }
  {
    ActDb d = act();
    ASSERT_TRUE(d.addActivity("1", at(1, 11, 9, 0), at(1, 11, 9, 30), {{27, "Standup"}, {30, "30"}}).ok());
    ASSERT_TRUE(d.addActivity("1", at(1, 13, 12, 0), at(1, 13, 13, 0), {{27, "Lunch"}, {30, "60"}, {45, "with Jo"}}).ok());
    auto gym = d.addActivity("1", at(1, 4, 7, 0), at(1, 4, 8, 0), {{27, "Gym"}, {30, "60"}});
    ASSERT_TRUE(gym.ok());
    // Weekly on Mondays, without end.
    ASSERT_TRUE(d.setRecurrence(*gym, outside::actole::Recurrence{2, 1, 0x02, 0, outside::actole::makeDate(2009, 12, 30).value()}).ok());
  }
  cvengine::sync::RunReport first;
  ASSERT_EQ(run(kCalendar, &first), 0);
  // The contact manager refused the monthly series (4081) and wrote its occurrences instead.
  EXPECT_NE(Log(first).find("ACT3 split a series into 4 single occurrences"), std::string::npos) << Log(first);
  EXPECT_EQ(serviceCalendar(),
            (Rows{"Standup|" + day("0111") + "|0900-0930|", "Dentist|" + day("0112") + "|0900-1000|",
                  "Rent|" + day("0105") + "|0800-0830||FREQ=MONTHLY;UNTIL=" + day("0405"),
                  "Lunch|" + day("0113") + "|1200-1300|with Jo", "Gym|" + day("0104") + "|0700-0800||FREQ=WEEKLY;BYDAY=MO"}))
      << describe(serviceCalendar()) << Log(first);
  EXPECT_EQ(actCalendar(),
            (Rows{"Standup|" + day("0111") + "|0900|30|", "Dentist|" + day("0112") + "|0900|60|",
                  "Lunch|" + day("0113") + "|1200|60|with Jo", "Gym|" + day("0104") + "|0700|60||repeat 2/1/2",
                  "Rent|" + day("0105") + "|0800|30|", "Rent|" + day("0205") + "|0800|30|",
                  "Rent|" + day("0305") + "|0800|30|", "Rent|" + day("0405") + "|0800|30|"}))
      << describe(actCalendar()) << Log(first);

  // ---- Calendar, second run: on the service the dentist moved and renamed, the standup deleted, a review added
  // and the rent series renamed; in the contact manager the dentist renamed too (a conflict: the service's
  // version is kept), the lunch's details changed, the gym series deleted, the rent's March occurrence deleted
  // (left out of the series on the service, and never brought back) and a call added.
  ASSERT_TRUE(service_.editAsOtherClient(kUser, nimbo::kAppointments, serverId(nimbo::kAppointments, "Dentist"),
                                         {{"SUMMARY", "Dentist Dr Ray"}, {"DTSTART", day("0112") + "T100000"},
                                          {"DTEND", day("0112") + "T110000"}})
                  .ok());
  ASSERT_TRUE(service_.deleteAsOtherClient(kUser, nimbo::kAppointments, serverId(nimbo::kAppointments, "Standup")).ok());
  ASSERT_TRUE(service_.seed(kUser, nimbo::kAppointments,
                            {{"SUMMARY", "Review"}, {"DTSTART", day("0120") + "T140000"}, {"DTEND", day("0120") + "T150000"}})
                  .ok());
  ASSERT_TRUE(service_.editAsOtherClient(kUser, nimbo::kAppointments, serverId(nimbo::kAppointments, "Rent"),
                                         {{"SUMMARY", "Rent due"}})
                  .ok());
  editActivity("Dentist", 27, "Dentist (Ray)");
  editActivity("Lunch", 45, "with Jo and Al");
  removeActivity("Gym");
  removeActivity("Rent", day("0305"));
  {
    ActDb d = act();
    ASSERT_TRUE(d.addActivity("1", at(1, 14, 16, 0), at(1, 14, 16, 30), {{27, "Call Al"}, {30, "30"}}).ok());
  }
  cvengine::sync::RunReport second;
  ASSERT_EQ(run(kCalendar, &second), 0);
  EXPECT_EQ(second.conflicts, 1u) << Log(second);
  EXPECT_EQ(serviceCalendar(),
            (Rows{"Dentist Dr Ray|" + day("0112") + "|1000-1100|", "Review|" + day("0120") + "|1400-1500|",
                  "Rent due|" + day("0105") + "|0800-0830||FREQ=MONTHLY;UNTIL=" + day("0405") + " except " + day("0305"),
                  "Lunch|" + day("0113") + "|1200-1300|with Jo and Al", "Call Al|" + day("0114") + "|1600-1630|"}))
      << describe(serviceCalendar()) << Log(second);
  EXPECT_EQ(actCalendar(),
            (Rows{"Dentist Dr Ray|" + day("0112") + "|1000|60|", "Review|" + day("0120") + "|1400|60|",
                  "Lunch|" + day("0113") + "|1200|60|with Jo and Al", "Call Al|" + day("0114") + "|1600|30|",
                  "Rent due|" + day("0105") + "|0800|30|", "Rent due|" + day("0205") + "|0800|30|",
                  "Rent due|" + day("0405") + "|0800|30|"}))
      << describe(actCalendar()) << Log(second);

  cvengine::sync::RunReport quietCalendar;
  ASSERT_EQ(run(kCalendar, &quietCalendar), 0);
  EXPECT_EQ(quietCalendar.writes[0] + quietCalendar.writes[1], 0u) << Log(quietCalendar);

  // ---- To-do, first run: a duplicate on both sides, one task on the service, two in the contact manager.
  ASSERT_TRUE(service_.seed(kUser, nimbo::kTasks, {{"SUMMARY", "Pay rent"}, {"DUE", day("0110") + "T000000"}, {"PRIORITY", "2"}})
                  .ok());
  ASSERT_TRUE(service_.seed(kUser, nimbo::kTasks, {{"SUMMARY", "Buy milk"}, {"DUE", day("0106") + "T000000"}, {"PRIORITY", "1"}})
                  .ok());
  {
    ActDb d = act();
    ASSERT_TRUE(d.addActivity("2", at(1, 6), at(1, 6), {{27, "Buy milk"}, {26, "1"}}).ok());
    ASSERT_TRUE(d.addActivity("2", at(1, 5), at(1, 5), {{27, "Call bank"}, {26, "1"}, {45, "about the loan"}}).ok());
    ASSERT_TRUE(d.addActivity("2", at(1, 8), at(1, 8), {{27, "Sweep"}, {26, "3"}}).ok());
  }
  cvengine::sync::RunReport todo;
  ASSERT_EQ(run(kToDo, &todo), 0);
  EXPECT_EQ(serviceToDos(), (Rows{"Pay rent|" + day("0110") + "||2|open", "Buy milk|" + day("0106") + "||1|open",
                                  "Call bank|" + day("0105") + "|about the loan|1|open", "Sweep|" + day("0108") + "||3|open"}))
      << describe(serviceToDos()) << Log(todo);
  EXPECT_EQ(actToDos(), (Rows{"Pay rent|" + day("0110") + "||2|", "Buy milk|" + day("0106") + "||1|",
                              "Call bank|" + day("0105") + "|about the loan|1|", "Sweep|" + day("0108") + "||3|"}))
      << describe(actToDos()) << Log(todo);

  // ---- To-do, second run: on the service the rent paid, the milk deleted and a task added; in the contact
  // manager the sweep deleted, a letter added and the bank call's details changed, which the service changed
  // too (a conflict: the service's version is kept).
  ASSERT_TRUE(service_.editAsOtherClient(kUser, nimbo::kTasks, serverId(nimbo::kTasks, "Pay rent"), {{"Completed-Flag", "1"}}).ok());
  ASSERT_TRUE(service_.deleteAsOtherClient(kUser, nimbo::kTasks, serverId(nimbo::kTasks, "Buy milk")).ok());
  ASSERT_TRUE(service_.seed(kUser, nimbo::kTasks, {{"SUMMARY", "Water plants"}, {"DUE", day("0115") + "T000000"}, {"PRIORITY", "1"}})
                  .ok());
  ASSERT_TRUE(service_.editAsOtherClient(kUser, nimbo::kTasks, serverId(nimbo::kTasks, "Call bank"),
                                         {{"DESCRIPTION", "bring the papers"}})
                  .ok());
  removeActivity("Sweep");
  editActivity("Call bank", 45, "ask about fees");
  {
    ActDb d = act();
    ASSERT_TRUE(d.addActivity("2", at(1, 9), at(1, 9), {{27, "Post letter"}, {26, "1"}}).ok());
  }
  cvengine::sync::RunReport todoChanges;
  ASSERT_EQ(run(kToDo, &todoChanges), 0);
  EXPECT_EQ(todoChanges.conflicts, 1u) << Log(todoChanges);
  EXPECT_EQ(serviceToDos(), (Rows{"Pay rent|" + day("0110") + "||2|done", "Call bank|" + day("0105") + "|bring the papers|1|open",
                                  "Water plants|" + day("0115") + "||1|open", "Post letter|" + day("0109") + "||1|open"}))
      << describe(serviceToDos()) << Log(todoChanges);
  EXPECT_EQ(actToDos(), (Rows{"Pay rent|" + day("0110") + "||2|1", "Call bank|" + day("0105") + "|bring the papers|1|",
                              "Water plants|" + day("0115") + "||1|", "Post letter|" + day("0109") + "||1|"}))
      << describe(actToDos()) << Log(todoChanges);

  cvengine::sync::RunReport quietToDo;
  ASSERT_EQ(run(kToDo, &quietToDo), 0);
  EXPECT_EQ(quietToDo.writes[0] + quietToDo.writes[1], 0u) << Log(quietToDo);
  // The service holds each record once.
  EXPECT_EQ(service_.liveRecords(kUser, nimbo::kTasks).valueOr(0), 4u);
  EXPECT_EQ(service_.liveRecords(kUser, nimbo::kAppointments).valueOr(0), 5u);
}

}  // namespace
}  // namespace translator::act::online_road
