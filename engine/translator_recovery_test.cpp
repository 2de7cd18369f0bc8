// Interrupted runs on the translator road: NimboXlator (CapGate, the CAP server stand-in on loopback) as side A,
// the test translator TestXlat.dll over its text store as side B (registered by register-translator, its store
// saving each record as it is written), contacts. Every run is a child process (cvengine-sync-run) that is
// killed at one point: around each CAP request (before the service applies it, after it applied it and before
// the reply), before and after saves of the translator's store and AcceptOutcome calls of the record store (the
// stand-ins' fault switch, NIMBO_FAULT), after either side's EndImport and before the commit. Each case starts
// from a copy of the same prepared home (before the first sync, or before a run with changes on both sides), is
// rerun, and must then equal the uninterrupted run on both sides: nothing lost, nothing duplicated, no deletion
// undone; a third run writes nothing. Where a kind has more points than a few, the first, a middle and the last
// are taken (see pointsOf), so the whole matrix stays within about a minute on an idle machine.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/nimbo/server.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"
#include "testing/translator/text_store.h"

namespace cvengine {
namespace {

namespace fs = std::filesystem;
using Child = ::testing::ToolRun;
using Stage = outside::nimbo::Server::Stage;
using ::testing::recovery::Contact;
using ::testing::recovery::Contacts;
using ::testing::recovery::writesOf;

constexpr const char* kUser = "Ann";
constexpr const char* kOnlineManager = "{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}";
constexpr int kTestXlat = 950;
constexpr const char* kHeader = "Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn";

std::string storeFile(const std::string& home) { return home + "/xlat.txt"; }

// The translator's contacts in a home: last name, first name, company, e-mail of each live row, sorted.
Contacts xlatContacts(const std::string& home) {
  testing_translator::TextStore t;
  EXPECT_TRUE(t.load(storeFile(home)));
  Contacts out;
  const int cols[] = {t.column("Last"), t.column("First"), t.column("Company"), t.column("Email")};
  for (const auto& row : t.rows) {
    if (std::all_of(row.begin(), row.end(), [](const std::string& v) { return v.empty(); })) continue;
    Contact c;
    for (int col : cols) c.push_back(col >= 0 ? row[size_t(col)] : "");
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Contacts serverContacts(const std::string& home) { return ::testing::recovery::serviceContacts(home, kUser); }

// One point of the matrix: where the run is killed.
struct Point {
  enum Kind { kRequest, kStoreSave, kAccept, kEngineAbort } kind;
  int n = 0;           // the request, save or AcceptOutcome
  bool after = false;  // killed after the service applied it / the save reached the file / the outcome was taken
  std::string args;    // the engine's abort
  std::string name() const {
    const std::string when = after ? "-after" : "-before";
    switch (kind) {
      case kRequest: return "request" + std::to_string(n) + when;
      case kStoreSave: return "save" + std::to_string(n) + when;
      case kAccept: return "accept" + std::to_string(n) + when;
      default: return "abort " + args;
    }
  }
};

// What an uninterrupted run left and did.
struct Reference {
  Contacts server, xlat;
  int requests = 0;  // CAP requests the run made
  int writes = 0;    // records the run wrote into the translator's store: each a save and an AcceptOutcome
};

class TranslatorRecovery : public ::testing::PlatformHomeTest {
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
    ASSERT_NO_FATAL_FAILURE(::testing::recovery::prepareOnlineHome(
        kUser, {std::string("comreg NimboXlator.dll"), std::string("cvengine-tool register ") + kOnlineManager,
                "cvengine-tool register-translator " + bin() + "/TestXlat.dll " + bin() + "/testxlat.itb"}));
    pair_ = ::testing::recovery::pairOnlineContacts(root(), kTestXlat, kUser);
    ASSERT_NE(pair_, 0);
    // Every record the translator writes is saved at once: the saves are the points of the matrix.
    ASSERT_TRUE(platform::fs::writeFile(template_ + "/cvengine/testxlat.ini", "saveEach=1\n").ok());

    // Before the first sync: five contacts on the service, four in the translator's store, one on both sides.
    ::testing::recovery::seedServiceContacts(kUser);
    ASSERT_TRUE(platform::fs::writeFile(storeFile(template_), std::string(kHeader) +
                                                                  "\nLee\tPat\t\tpat@example.com\t\t\t\n"
                                                                  "Ng\tLu\tInitech\t\t\t\t\nDee\tDi\t\t\t\t\t\n"
                                                                  "Pak\tYu\t\t\t\t\t\n").ok());
    pointAtStore(template_);
    firstTemplate_ = root() + "/first";
    ::testing::recovery::copyHome(template_, firstTemplate_);
    firstReference_ = reference(firstTemplate_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);

    // The first sync, then changes on both sides.
    {
      outside::nimbo::Server server{platform::Home(template_)};
      serve(server);
      Child first = ::testing::runTool(::testing::recovery::syncRun(pair_));
      ASSERT_EQ(first.status, 0) << first.out;
    }
    ASSERT_EQ(serverContacts(template_).size(), 8u);
    ASSERT_EQ(serverContacts(template_), xlatContacts(template_));
    ::testing::recovery::changeServiceContacts(kUser);
    {
      testing_translator::TextStore t;
      ASSERT_TRUE(t.load(storeFile(template_)));
      for (auto& row : t.rows) {
        if (row[0] == "Lee") row[3] = "lee@example.com";
        if (row[0] == "Roe") row[2] = "Umbrella";   // the service changed it too: a conflict
        if (row[0] == "Ng") row[2] = "Initech Ltd";
        if (row[0] == "Dee" || row[0] == "Cho" || row[0] == "Pak") {
          std::fill(row.begin(), row.end(), "");  // Dee changed on the service: restored; Cho deleted there too
        }
      }
      t.rows.push_back({"Fox", "Al", "", "", "", "", ""});
      t.rows.push_back({"Gus", "Ed", "Pied", "", "", "", ""});
      ASSERT_TRUE(t.save(storeFile(template_)));
    }
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  void TearDown() override { children_.reset(); }

  // The pair's translator side reads and writes the store file of `home` (a copied home keeps its own).
  void pointAtStore(const std::string& home) {
    auto store = Store::open(platform::Home(home));
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto pairs = store->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const SectionPairRow& p : *pairs) {
      if (p.id == pair_) {
        ASSERT_TRUE(sync::setDataFile(*store, p.systemPair, 1, storeFile(home)).ok());
      }
    }
  }

  void serve(outside::nimbo::Server& server) { ::testing::recovery::startServer(server, bin()); }

  std::string prepareCase(const std::string& from, const std::string& name) {
    std::string home = ::testing::recovery::prepareCase(root(), from, name);
    pointAtStore(home);
    return home;
  }

  // The uninterrupted run from `from`, in a copy of it.
  Reference reference(const std::string& from, const std::string& name) {
    Reference ref;
    const std::string home = prepareCase(from, name);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    ::testing::recovery::runReference(server, ::testing::recovery::syncRun(pair_), [&](const auto& r) {
      ref.requests = r.requests;
      ref.server = serverContacts(home);
      ref.xlat = xlatContacts(home);
      ref.writes = writesOf(r.run.out).second;
      ::testing::recovery::expectSameContacts(ref.server, ref.xlat, r.run.out);
      EXPECT_GE(ref.requests, 2) << r.run.out;
      EXPECT_GE(ref.writes, 3) << r.run.out;
    });
    return ref;
  }

  // Every request both ways; the saves of the first, a middle and the last record written, both ways; the
  // first outcome before it is accepted and the last right after (a record's save is followed by its
  // AcceptOutcome with nothing between, so the other outcome points reach the states of the save points); the
  // engine's own points.
  static std::vector<Point> pointsOf(const Reference& ref) {
    std::vector<Point> points;
    for (int request = 1; request <= ref.requests; ++request) {
      for (bool after : {false, true}) points.push_back({Point::kRequest, request, after, ""});
    }
    std::vector<int> sampled = {1, (ref.writes + 1) / 2, ref.writes};
    sampled.erase(std::unique(sampled.begin(), sampled.end()), sampled.end());
    for (int n : sampled) {
      for (bool after : {false, true}) points.push_back({Point::kStoreSave, n, after, ""});
    }
    points.push_back({Point::kAccept, 1, false, ""});
    points.push_back({Point::kAccept, ref.writes, true, ""});
    for (const char* args : {"--abort-after-import A", "--abort-after-import B", "--abort-before-commit"}) {
      points.push_back({Point::kEngineAbort, 0, false, args});
    }
    return points;
  }

  // Kills a run from `from` at each point, reruns it and checks that it converges; returns the points tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix) {
    int tried = 0;
    for (const Point& point : pointsOf(ref)) {
      SCOPED_TRACE(prefix + "-" + point.name());
      const std::string home = prepareCase(from, prefix + "-" + std::to_string(tried++));
      {
        outside::nimbo::Server server{platform::Home(home)};
        serve(server);
        namespace rec = ::testing::recovery;
        const rec::Cut cut = point.kind == Point::kRequest     ? rec::Cut::atRequest(point.n, point.after)
                             : point.kind == Point::kStoreSave ? rec::Cut::atWrite("testxlat", point.n, point.after)
                             : point.kind == Point::kAccept    ? rec::Cut::atWrite("cvtif32", point.n, point.after)
                                                               : rec::Cut{};
        const Child cutRun =
            rec::runCut(&server, rec::syncRun(pair_, point.kind == Point::kEngineAbort ? point.args : ""), home, cut);
        rec::expectEnded(cutRun, point.kind == Point::kEngineAbort ? rec::CutEnd::kAborted : rec::CutEnd::kKilled);
      }
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      (void)::testing::recovery::expectConverges(
          ::testing::recovery::syncRun(pair_), {"service", [&] { return serverContacts(home); }, ref.server},
          {"translator", [&] { return xlatContacts(home); }, ref.xlat});
      if (!HasFailure()) fs::remove_all(home);
    }
    return tried;
  }

  std::optional<::testing::recovery::ChildEnvironment> children_;
  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_, firstTemplate_;
  static inline int64_t pair_ = 0;
  static inline Reference reference_, firstReference_;
};

TEST_F(TranslatorRecovery, ARunCutAtAnyPointOfAFirstSyncConverges) {
  const int tried = crashMatrix(firstTemplate_, firstReference_, "first");
  std::printf("first sync: %d points tried (%d requests, %d translator writes)\n", tried, firstReference_.requests,
              firstReference_.writes);
}

TEST_F(TranslatorRecovery, ARunCutAtAnyPointOfAnIncrementalRunConverges) {
  const int tried = crashMatrix(template_, reference_, "incremental");
  std::printf("incremental run: %d points tried (%d requests, %d translator writes)\n", tried, reference_.requests,
              reference_.writes);
}

}  // namespace
}  // namespace cvengine
