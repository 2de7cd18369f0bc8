// Interrupted and failed runs on the contact-manager road: NimboXlator (the CAP server stand-in on loopback) as
// side A, CVXACT3 over the "ACTOLE.DATABASE" stand-in as side B, contacts. Every run is a child process
// (cvengine-sync-run) that may be killed (the points sampled, see pointsOf): around CAP requests (before the
// service applies one, after it applied it), before and after changes of the contact manager's database (the
// stand-in's fault switch, NIMBO_FAULT), after either side's EndImport and before the commit; or made to fail by
// the service refusing a request or a new contact, the contact manager refusing a write, or its database in use
// by another program. Each case starts from a copy of the same prepared home (before the first sync, or before a
// run with changes on both sides), is rerun, and must then equal the uninterrupted run on both sides: nothing
// lost, nothing duplicated, no deletion undone; a third run writes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/common/fault_switch.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"
#include "translator/act/act_online_test.h"

namespace translator::act {
namespace {

using online_test::kUser;

namespace fs = std::filesystem;
using Child = ::testing::ToolRun;
using Stage = outside::nimbo::Server::Stage;
using outside::actole::ActDb;
using outside::actole::Kind;
using ::testing::recovery::Contact;
using ::testing::recovery::Contacts;
using ::testing::recovery::writesOf;

std::string DatabaseOf(const std::string& home) { return home + "/contacts.dbf"; }

Contacts serverContacts(const std::string& home) { return ::testing::recovery::serviceContacts(home, kUser); }

// The contact manager's contacts (the default record left out): last, first, company, e-mail.
Contacts actContacts(const std::string& home) {
  Contacts out;
  auto db = ActDb::open(DatabaseOf(home));
  EXPECT_TRUE(db.ok()) << db.error().text();
  if (!db.ok()) return out;
  const std::vector<std::string> ids = db->all(Kind::kContact).valueOr({});
  for (const std::string& uid : ids) {
    auto f = [&](int16_t id) { return db->field(uid, id).valueOr({}).text; };
    if (f(26) == "Default Contact") continue;
    std::string email = db->primaryEmail(uid).valueOr("");
    email = email.substr(0, email.find(" - "));
    out.push_back({f(79), f(78), f(25), email});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One point of the matrix: where the run is killed, or what makes it fail.
struct Point {
  enum Kind { kRequest, kActWrite, kEngineAbort, kServiceFault, kActRefusal, kActLocked } kind;
  int n = 0;           // the request or database change
  bool after = false;  // killed after the service applied the request / the change reached the file
  std::string rule;    // the service's fault rule, the engine's abort, the fault switch's setting
  std::string name() const {
    switch (kind) {
      case kRequest: return "request" + std::to_string(n) + (after ? "-after-apply" : "-before-apply");
      case kActWrite: return "act-write" + std::to_string(n) + (after ? "-after" : "-before");
      case kEngineAbort: return "abort " + rule;
      case kServiceFault: return "service-fault " + rule;
      case kActRefusal: return "act-refusal " + rule;
      default: return "act-locked";
    }
  }
};

// What an uninterrupted run left and did.
struct Reference {
  Contacts server, act;
  int requests = 0;  // CAP requests the run made
};

class ActRecovery : public ::testing::PlatformHomeTest {
 protected:
  // Every test starts from the same homes and uninterrupted runs, prepared once (testing/recovery.h).
  void SetUp() override {
    template_ = home();
    children_.emplace(template_);
    ASSERT_TRUE(suite_.ready([this] { prepare(); }));
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  static void TearDownTestSuite() { suite_ = {}; }

  void prepare() {
    ASSERT_NO_FATAL_FAILURE(online_test::prepareHome(root(), bin(), ACTOLE_DIR, &pair_));

    // Before the first sync: five contacts on the service, four in the contact manager, one on both sides.
    {
      ::testing::recovery::seedServiceContacts(kUser);
      auto db = ActDb::create(DatabaseOf(template_));
      ASSERT_TRUE(db.ok());
      for (const auto& [last, first, company, email] : std::vector<std::array<const char*, 4>>{
               {"Lee", "Pat", "", "pat@example.com"}, {"Ng", "Lu", "Initech", ""}, {"Dee", "Di", "", ""}, {"Pak", "Yu", "", ""}}) {
        auto uid = db->addContact({{79, last}, {78, first}, {26, std::string(first) + " " + last}, {25, company}});
        ASSERT_TRUE(uid.ok());
        if (*email) {
          ASSERT_TRUE(db->addEmail(*uid, email, "Other", true).ok());
        }
      }
    }
    firstTemplate_ = root() + "/first";
    ::testing::recovery::copyHome(template_, firstTemplate_);
    firstReference_ = reference(firstTemplate_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);

    // The first sync, then changes on both sides.
    {
      pointAtDatabase(template_);
      outside::nimbo::Server server{platform::Home(template_)};
      serve(server);
      Child first = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      ASSERT_EQ(first.status, 0) << first.out;
    }
    ASSERT_EQ(serverContacts(template_).size(), 8u);
    ASSERT_EQ(serverContacts(template_), actContacts(template_));
    {
      ::testing::recovery::changeServiceContacts(kUser);
      auto db = ActDb::open(DatabaseOf(template_));
      ASSERT_TRUE(db.ok());
      auto idOf = [&](const std::string& last) {
        for (const std::string& uid : db->withField(Kind::kContact, 79, last).valueOr({})) return uid;
        return std::string();
      };
      const DATE now = outside::actole::localNow();
      ASSERT_TRUE(db->update(idOf("Roe"), {{25, {"Umbrella", std::nullopt}}, {3, {"", now}}}).ok());
      ASSERT_TRUE(db->update(idOf("Ng"), {{25, {"Initech Ltd", std::nullopt}}, {3, {"", now}}}).ok());
      ASSERT_TRUE(db->remove(idOf("Dee")).ok());  // changed on the service: restored here
      ASSERT_TRUE(db->remove(idOf("Cho")).ok());
      ASSERT_TRUE(db->remove(idOf("Pak")).ok());  // deleted here
      ASSERT_TRUE(db->addContact({{79, "Fox"}, {78, "Al"}, {26, "Al Fox"}}).ok());
      ASSERT_TRUE(db->addContact({{79, "Gus"}, {78, "Ed"}, {26, "Ed Gus"}, {25, "Pied"}}).ok());
    }
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  void TearDown() override { children_.reset(); }

  void serve(outside::nimbo::Server& server) { ::testing::recovery::startServer(server, bin()); }
  // The pair's contact-manager side reads the database of `home`.
  void pointAtDatabase(const std::string& home) { ::testing::recovery::setDataFile(home, 1, "B", DatabaseOf(home)); }
  // A copy of `from`, made current, its pair pointed at its own database.
  std::string prepareCase(const std::string& from, const std::string& name) {
    std::string home = ::testing::recovery::prepareCase(root(), from, name);
    pointAtDatabase(home);
    return home;
  }

  // The uninterrupted run from `from`, in a copy of it.
  Reference reference(const std::string& from, const std::string& name) {
    Reference ref;
    std::string home = prepareCase(from, name);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    ::testing::recovery::runReference(server, ::testing::recovery::syncRun(pair_), [&](const auto& r) {
      ref.requests = r.requests;
      ref.server = serverContacts(home);
      ref.act = actContacts(home);
      ::testing::recovery::expectSameContacts(ref.server, ref.act, r.run.out);
      EXPECT_GE(ref.requests, 2) << r.run.out;
    });
    return ref;
  }

  void expectConverges(const std::string& home, const Reference& ref) {
    (void)::testing::recovery::expectConverges(
        ::testing::recovery::syncRun(pair_), {"service", [&] { return serverContacts(home); }, ref.server},
        {"contact manager", [&] { return actContacts(home); }, ref.act});
  }

  // The points of a run, sampled so that the matrix stays near a minute: before the service applies the first
  // request and after it applied the last (the reply lost); the engine's crash points after side B's (the
  // contact manager's) EndImport and before the commit in the first sync, after side A's in the incremental run;
  // a database change of the contact manager killed before it is made and one killed after it; in both runs a
  // request the service refuses and the contact manager's database in use; and, in the incremental run, a new
  // contact the service refuses and a change the contact manager refuses. A change past the run's last one is not
  // reached: the run completes and its rerun finds nothing to do.
  std::vector<Point> pointsOf(const Reference& ref, bool first) const {
    std::vector<Point> points = {{Point::kRequest, 1, false, ""}, {Point::kRequest, ref.requests, true, ""}};
    if (first) {
      points.push_back({Point::kEngineAbort, 0, false, "--abort-after-import B"});
      points.push_back({Point::kEngineAbort, 0, false, "--abort-before-commit"});
      points.push_back({Point::kActWrite, 1, false, ""});
      points.push_back({Point::kActWrite, 3, true, ""});
      points.push_back({Point::kServiceFault, 0, false, "http 2 status=500"});
      points.push_back({Point::kActLocked, 0, false, ""});
    } else {
      points.push_back({Point::kEngineAbort, 0, false, "--abort-after-import A"});
      points.push_back({Point::kActWrite, 2, false, ""});
      points.push_back({Point::kActWrite, 4, true, ""});
      points.push_back({Point::kServiceFault, 0, false, "http 2 status=500"});
      points.push_back({Point::kServiceFault, 0, false, "cap.item.status 1 match=add status=5"});
      points.push_back({Point::kActRefusal, 0, false, "write=2:fail"});
      points.push_back({Point::kActLocked, 0, false, ""});
    }
    return points;
  }

  // Runs one point from `from`. A database change past the run's last one is not reached: the run completes.
  void runPoint(const std::string& from, const Reference& ref, const Point& point, const std::string& caseName) {
    SCOPED_TRACE(caseName + " " + point.name());
    std::string home = prepareCase(from, caseName);
    if (point.kind == Point::kServiceFault) {
      outside::nimbo::Fixture fx;
      EXPECT_TRUE(fx.faults().add("fault " + point.rule).ok());
    } else if (point.kind == Point::kActRefusal) {
      auto fixture = outside::actole::Fixture::open();
      EXPECT_TRUE(fixture.ok() && outside::setFault(fixture->control(), point.rule).ok());
    } else if (point.kind == Point::kActLocked) {
      // The contact manager reports its database in use by another program.
      auto fixture = outside::actole::Fixture::open();
      EXPECT_TRUE(fixture.ok() && fixture->faults().add(std::string_view("fault act.Database.OpenDatabaseFile * callfailed=11")).ok());
    }
    {
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      namespace rec = ::testing::recovery;
      const rec::Cut cut = point.kind == Point::kRequest    ? rec::Cut::atRequest(point.n, point.after)
                           : point.kind == Point::kActWrite ? rec::Cut::atWrite("act", point.n, point.after)
                                                            : rec::Cut{};
      const Child cutRun =
          rec::runCut(&server, rec::syncRun(pair_, point.kind == Point::kEngineAbort ? point.rule : ""), home, cut);
      if (point.kind == Point::kActWrite) {
        // A change past the run's last one is not reached: the run completes.
        if (cutRun.status != 0) rec::expectEnded(cutRun, rec::CutEnd::kKilled);
      } else {
        rec::expectEnded(cutRun, point.kind == Point::kRequest       ? rec::CutEnd::kKilled
                                 : point.kind == Point::kEngineAbort ? rec::CutEnd::kAborted
                                                                     : rec::CutEnd::kFailed);
      }
    }
    if (point.kind == Point::kServiceFault) {
      outside::nimbo::Fixture fx;
      EXPECT_TRUE(fx.faults().clear().ok());
    } else if (point.kind == Point::kActRefusal) {
      auto fixture = outside::actole::Fixture::open();
      EXPECT_TRUE(fixture.ok() && outside::clearFault(fixture->control()).ok());
    } else if (point.kind == Point::kActLocked) {
      auto fixture = outside::actole::Fixture::open();
      EXPECT_TRUE(fixture.ok() && fixture->faults().clear().ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    expectConverges(home, ref);
    if (!HasFailure()) fs::remove_all(home);
  }

  // The matrix of a run from `from`; the number of points tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix, bool first) {
    int tried = 0;
    for (const Point& point : pointsOf(ref, first)) runPoint(from, ref, point, prefix + "-" + std::to_string(tried++));
    return tried;
  }

  std::optional<::testing::recovery::ChildEnvironment> children_;
  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_, firstTemplate_;
  static inline int64_t pair_ = 0;
  static inline Reference reference_, firstReference_;
};

// Both matrices in one test, so that the prepared homes are made once.
TEST_F(ActRecovery, EveryInterruptionOrRefusalOfAFirstSyncAndOfAnIncrementalRunConverges) {
  const int first = crashMatrix(firstTemplate_, firstReference_, "first", true);
  const int incremental = crashMatrix(template_, reference_, "incremental", false);
  std::printf("first sync: %d points tried (%d requests); incremental run: %d points (%d requests)\n", first,
              firstReference_.requests, incremental, reference_.requests);
}

// A contact the contact manager adds is several changes of its database (the contact, then its e-mail address),
// and the engine learns its id only once the add is done and its history committed. Killed between the two
// changes of the incremental run's restored Dee (its fifth and sixth), or after both, the rerun must neither
// keep the part-made contact beside a new one nor send it to the service as a contact of its own.
TEST_F(ActRecovery, AContactAddKilledBetweenItsChangesConverges) {
  for (int n : {5, 6}) {
    runPoint(template_, reference_, Point{Point::kActWrite, n, true, ""}, "incremental-add-" + std::to_string(n));
  }
}

}  // namespace
}  // namespace translator::act
