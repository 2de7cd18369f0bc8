// Interrupted runs of the contact manager's calendar on the road to the online service: NimboXlator (the CAP
// server stand-in on loopback) as side A, CVXACT3 over the "ACTOLE.DATABASE" stand-in as side B. The first sync
// writes a monthly series the contact manager cannot hold as its occurrences, two database changes each, and
// sends the contact manager's appointments and weekly series to the service. Each run is a child process
// (cvengine-sync-run) killed before the occurrences' changes, after the service applied the run's last request,
// or before the commit, or between the occurrences' changes; the rerun must equal the
// uninterrupted run on both sides: no occurrence twice, none sent back to the service as an appointment of its
// own, nothing lost; a third run writes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"
#include "translator/act/act_fields.h"
#include "translator/act/act_online_test.h"

// A namespace of its own: the folder's tests are compiled together, several of them with helpers of the same names.
namespace translator::act::calendar_recovery {
namespace {

using online_test::kUser;

namespace fs = std::filesystem;
namespace nimbo = outside::nimbo;
using Child = ::testing::ToolRun;
using Stage = nimbo::Server::Stage;
using ::testing::recovery::Contacts;
using outside::actole::ActDb;
using outside::actole::Kind;

std::string databaseOf(const std::string& home) { return home + "/contacts.dbf"; }

// Next year: every date of the case lies inside the engine's fan-out window (a year back, two ahead).
std::string nextYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900 + 1);
}

std::string valueOf(const nimbo::Item& item, const char* name) {
  for (const auto& p : item.pairs) {
    if (p.name == name) return p.value;
  }
  return "";
}

// The service's live appointments, one row each: "summary|start|end|rule|exclusions" (a row is one column, so
// that the same appointment twice shows as a duplicate).
Contacts serviceCalendar(const std::string& home) {
  nimbo::Fixture fx{platform::Home(home)};
  Contacts out;
  for (const auto& item : fx.items(kUser, nimbo::kAppointments).valueOr({})) {
    out.push_back({valueOf(item, "SUMMARY") + "|" + valueOf(item, "DTSTART") + "|" + valueOf(item, "DTEND") + "|" +
                   valueOf(item, "RRULE") + "|" + valueOf(item, "EXDATE")});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The contact manager's appointments: "regarding|start date|time|minutes|recurrence kind", and "|with" for one
// scheduled with a contact (an appointment whose write was cut before it got its contact has none).
Contacts actCalendar(const std::string& home) {
  Contacts out;
  auto db = ActDb::open(databaseOf(home));
  EXPECT_TRUE(db.ok()) << db.error().text();
  if (!db.ok()) return out;
  for (const std::string& uid : db->all(Kind::kActivity).valueOr({})) {
    auto f = [&](int16_t id) { return db->field(uid, id).valueOr({}); };
    if (f(25).text != "1") continue;
    const DATE start = f(28).date.value_or(0);
    auto r = db->recurrence(uid).valueOr(std::nullopt);
    out.push_back({f(27).text + "|" + DateTextOf(start) + "|" + TimeTextOf(start) + "|" + f(30).text + "|" +
                   (r ? std::to_string(r->kind) : "") + (f(40).text.empty() ? "" : "|with")});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where a run is killed.
struct Point {
  enum Kind { kActWrite, kRequest, kEngineAbort } kind;
  int n = 0;          // the database change or request
  bool after = false;  // killed after the change reached the file / the service applied the request
  std::string name() const {
    if (kind == kActWrite) return "act-write" + std::to_string(n) + (after ? "-after" : "-before");
    if (kind == kRequest) return "request" + std::to_string(n) + "-after-apply";
    return "abort-before-commit";
  }
};

// What an uninterrupted run left and did.
struct Reference {
  Contacts service, act;
  int requests = 0;
};

class ActCalendarRecovery : public ::testing::PlatformHomeTest {
 protected:
  // Every test starts from the same prepared home and uninterrupted first sync, prepared once
  // (testing/recovery.h); a test that starts elsewhere makes its own starting point from a copy (from_).
  void SetUp() override {
    children_.emplace(home());
    ASSERT_TRUE(suite_.ready([this] { prepare(); }));
    from_ = template_;
    reference_ = firstReference_;
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  static void TearDownTestSuite() { suite_ = {}; }

  void prepare() {
    template_ = home();
    from_ = template_;
    year_ = nextYear();
    int64_t contacts = 0;
    ASSERT_NO_FATAL_FAILURE(online_test::prepareHome(root(), bin(), NIMBO_STANDIN_DIR, &contacts));
    {
      auto store = cvengine::Store::open(platform::Home::current());
      ASSERT_TRUE(store.ok()) << store.error().text();
      auto q = store->db().prepare("SELECT id FROM section_pairs WHERE type = 0");
      ASSERT_TRUE(q.ok());
      ASSERT_TRUE(q->step().valueOr(false)) << "no calendar pair";
      pair_ = q->int64(0);
    }

    // The service: a monthly series by date (four occurrences) and an appointment; the contact manager: an
    // appointment and a weekly series.
    {
      nimbo::Fixture fx;
      ASSERT_TRUE(fx.seed(kUser, nimbo::kAppointments,
                          {{"SUMMARY", "Rent"}, {"DTSTART", year_ + "0105T080000"}, {"DTEND", year_ + "0105T083000"},
                           {"RRULE", "FREQ=MONTHLY;UNTIL=" + year_ + "0405"}})
                      .ok());
      ASSERT_TRUE(fx.seed(kUser, nimbo::kAppointments,
                          {{"SUMMARY", "Dentist"}, {"DTSTART", year_ + "0112T090000"}, {"DTEND", year_ + "0112T100000"}})
                      .ok());
      auto db = ActDb::create(databaseOf(template_));
      ASSERT_TRUE(db.ok());
      const int y = std::stoi(year_);
      auto at = [&](int d, int h, int m) { return outside::actole::makeDate(y, 1, d, h, m).value(); };
      ASSERT_TRUE(db->addActivity("1", at(13, 12, 0), at(13, 13, 0), {{27, "Lunch"}, {30, "60"}}).ok());
      auto gym = db->addActivity("1", at(4, 7, 0), at(4, 8, 0), {{27, "Gym"}, {30, "60"}});
      ASSERT_TRUE(gym.ok());
      ASSERT_TRUE(db->setRecurrence(*gym, outside::actole::Recurrence{2, 1, 0x02, 0,
                                                                      outside::actole::makeDate(2009, 12, 30).value()})
                      .ok());
    }
    firstReference_ = reference(7, 4);
  }

  void TearDown() override { children_.reset(); }

  void serve(nimbo::Server& server) { ::testing::recovery::startServer(server, bin()); }
  // A copy of the starting point (the prepared home unless the test made its own), made current, its pair pointed
  // at its own database.
  std::string prepareCase(const std::string& name) {
    std::string home = ::testing::recovery::prepareCase(root(), from_, name);
    ::testing::recovery::setDataFile(home, 1, "B", databaseOf(home));
    return home;
  }

  // The uninterrupted run, in a copy of the prepared home: the contact manager's and the service's appointments
  // it leaves.
  Reference reference(size_t actRows, size_t serviceRows) {
    Reference ref;
    std::string home = prepareCase("reference");
    nimbo::Server server{platform::Home(home)};
    serve(server);
    ::testing::recovery::runReference(server, ::testing::recovery::syncRun(pair_), [&](const auto& r) {
      ref.requests = r.requests;
      ref.service = serviceCalendar(home);
      ref.act = actCalendar(home);
      EXPECT_EQ(ref.act.size(), actRows) << ::testing::recovery::describe(ref.act) << r.run.out;
      EXPECT_EQ(ref.service.size(), serviceRows) << ::testing::recovery::describe(ref.service) << r.run.out;
    });
    ::setenv("NIMBO_HOME", from_.c_str(), 1);
    return ref;
  }

  void runPoint(const Point& point) {
    SCOPED_TRACE(point.name());
    std::string home = prepareCase(point.name());
    {
      nimbo::Server server{platform::Home(home)};
      serve(server);
      namespace rec = ::testing::recovery;
      const rec::Cut cut = point.kind == Point::kRequest    ? rec::Cut::atRequest(point.n, true)
                           : point.kind == Point::kActWrite ? rec::Cut::atWrite("act", point.n, point.after)
                                                            : rec::Cut{};
      const Child cutRun = rec::runCut(
          &server, rec::syncRun(pair_, point.kind == Point::kEngineAbort ? "--abort-before-commit" : ""), home, cut);
      rec::expectEnded(cutRun, point.kind == Point::kEngineAbort ? rec::CutEnd::kAborted : rec::CutEnd::kKilled);
    }
    nimbo::Server server{platform::Home(home)};
    serve(server);
    (void)::testing::recovery::expectConverges(
        ::testing::recovery::syncRun(pair_), {"service", [&] { return serviceCalendar(home); }, reference_.service},
        {"contact manager", [&] { return actCalendar(home); }, reference_.act});
    if (!HasFailure()) fs::remove_all(home);
  }

  std::optional<::testing::recovery::ChildEnvironment> children_;
  std::string from_;     // the home the test's cases start from
  Reference reference_;  // its uninterrupted run
  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_, year_;
  static inline int64_t pair_ = 0;
  static inline Reference firstReference_;
};

// Killed once the contact manager's appointment is written and before the series' first occurrence (each
// occurrence is two changes of the database, from the sixth on); after the service applied the run's last
// request (its reply lost); after both sides' writes, before the commit (the occurrences the contact manager
// wrote are recovered from the journal as the series' own, and the series is not split a second time).
TEST_F(ActCalendarRecovery, AFirstSyncKilledWhileASeriesIsSplitOrSentConverges) {
  for (const Point& point : {Point{Point::kActWrite, 4, true}, Point{Point::kRequest, reference_.requests, true},
                             Point{Point::kEngineAbort, 0, false}}) {
    runPoint(point);
  }
}

// Killed while the series is split, between the changes of one occurrence and between two occurrences: the
// occurrences written so far are neither sent to the service as appointments of their own nor written a second
// time (the first one's record, left half made, is completed in place).
TEST_F(ActCalendarRecovery, AFirstSyncKilledBetweenTheOccurrencesOfASplitSeriesConverges) {
  for (const Point& point :
       {Point{Point::kActWrite, 6, true}, Point{Point::kActWrite, 7, true}, Point{Point::kActWrite, 8, false}}) {
    runPoint(point);
  }
}

// From a synchronised pair, an appointment added on the service; killed after the contact manager's first change
// of it (the appointment is there, its contact not yet). The rerun completes that appointment in place: it is
// neither added a second time nor sent back to the service, and it gets its contact.
TEST_F(ActCalendarRecovery, AnIncrementalRunKilledBetweenTheChangesOfAnAppointmentConverges) {
  // The synchronised pair is made in a copy of the prepared home, which the other tests start from as it is.
  const std::string synced = prepareCase("incremental");
  {
    nimbo::Server server{platform::Home(synced)};
    serve(server);
    Child first = ::testing::runTool(::testing::recovery::syncRun(pair_));
    ASSERT_EQ(first.status, 0) << first.out;
  }
  {
    nimbo::Fixture fx;
    ASSERT_TRUE(fx.seed(kUser, nimbo::kAppointments,
                        {{"SUMMARY", "Dinner"}, {"DTSTART", year_ + "0120T190000"}, {"DTEND", year_ + "0120T210000"}})
                    .ok());
  }
  from_ = synced;
  reference_ = reference(8, 5);
  runPoint(Point{Point::kActWrite, 1, true});
}

}  // namespace
}  // namespace translator::act::calendar_recovery
