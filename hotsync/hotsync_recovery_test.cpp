// File: hotsync/hotsync_recovery_test.cpp
// Interrupted HotSyncs: HotSync Manager's process (here `outsidectl hotsync sync --in-process`, which runs the
// HotSync in its own process as HotSync Manager does) is killed around a CAP request (before the service
// applies it, or after it applied it and before the reply), before or after a write reaches the handheld, or
// between two conduits. Started again, the next HotSync must leave both stores as the uninterrupted HotSync
// does (nothing lost, duplicated or undone) and complete, and a third must move nothing.
//
// A HotSync runs six conduits and four section pairs; every point costs three HotSyncs, so the points are
// sampled: before the first request (nothing done yet), after the last one applied, before a middle handheld
// write and after the last, and the gap after the second conduit (two sections done, four to go). With
// NIMBO_CRASH_MATRIX=full every point runs.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "hotsync/road_fixture.h"

namespace hotsync::testing {
namespace {

namespace fs = std::filesystem;
using Stage = outside::nimbo::Server::Stage;
using ::testing::ToolRun;

const std::string kHotSync = std::string("outsidectl hotsync sync --user ") + kUser + " --in-process --timeout-ms 120000";

struct Point {
  enum Kind { kRequest, kHandheldWrite, kBetweenConduits } kind;
  int n = 0;
  bool after = false;
  std::string name() const {
    const std::string when = after ? "-after" : "-before";
    switch (kind) {
      case kRequest: return "request" + std::to_string(n) + when;
      case kHandheldWrite: return "handheld-write" + std::to_string(n) + when;
      default: return "after-conduit" + std::to_string(n);
    }
  }
};

struct Reference {
  std::string service, handheld;
  int requests = 0;
  int handheldWrites = 0;
};

// The handheld writes the Sync Manager journalled in home (the calls its fault switch counts as writes).
int handheldWrites(const std::string& home) {
  auto fx = outside::sync20::Fixture::open(platform::Home(home), kUser);
  if (!fx.ok()) return 0;
  int n = 0;
  for (const auto& e : fx->control().journal().entries().valueOr({})) {
    for (const char* call : {"sync.31", "sync.32", "sync.33", "sync.39", "sync.40", "sync.41"})
      if (e.call == call) ++n;
  }
  return n;
}

class HotSyncRecovery : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    template_ = home();
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
    ::unsetenv("NIMBO_FAULT");
    ASSERT_FALSE(setUpRoad(bin(), root()).empty());
    ASSERT_FALSE(HasFailure());
    reference_ = reference();
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
    ::unsetenv("NIMBO_FAULT");
  }

  // The uninterrupted HotSync from the template, in a copy of it.
  Reference reference() {
    Reference ref;
    const std::string home = ::testing::recovery::prepareCase(root(), template_, "reference");
    outside::nimbo::Server server{platform::Home(home)};
    serve(server, bin());
    server.setStageHook([&ref](Stage, int request) {
      ref.requests = std::max(ref.requests, request);
      return true;
    });
    const int writesBefore = handheldWrites(home);
    const ToolRun r = ::testing::runTool(kHotSync);
    EXPECT_EQ(r.status, 0) << r.out;
    server.setStageHook({});
    ref.handheldWrites = handheldWrites(home) - writesBefore;
    ref.service = serviceText();
    ref.handheld = handheldText();
    EXPECT_EQ(std::count(ref.handheld.begin(), ref.handheld.end(), '\n'), 8) << ref.handheld;
    EXPECT_GE(ref.requests, 4) << r.out;
    EXPECT_GE(ref.handheldWrites, 8) << r.out;
    return ref;
  }

  // The sample CI runs (see the head of the file); NIMBO_CRASH_MATRIX=full runs every point: before and after
  // each request and each handheld write, and each gap between two conduits (a few minutes).
  std::vector<Point> points() const {
    const int r = reference_.requests, w = reference_.handheldWrites;
    const char* matrix = std::getenv("NIMBO_CRASH_MATRIX");
    if (matrix == nullptr || std::string_view(matrix) != "full") {
      return {{Point::kRequest, 1, false},
              {Point::kRequest, r, true},
              {Point::kHandheldWrite, (w + 1) / 2, false},
              {Point::kHandheldWrite, w, true},
              {Point::kBetweenConduits, 2, true}};
    }
    std::vector<Point> all;
    for (int n = 1; n <= r; ++n)
      for (bool after : {false, true}) all.push_back({Point::kRequest, n, after});
    for (int n = 1; n <= w; ++n)
      for (bool after : {false, true}) all.push_back({Point::kHandheldWrite, n, after});
    for (int n = 1; n < static_cast<int>(std::size(kDatabases)); ++n) all.push_back({Point::kBetweenConduits, n, true});
    return all;
  }

  std::string template_;
  Reference reference_;
};

TEST_F(HotSyncRecovery, KilledHotSyncConvergesOnTheNext) {
  int tried = 0;
  for (const Point& point : points()) {
    SCOPED_TRACE(point.name());
    const std::string home = ::testing::recovery::prepareCase(root(), template_, std::to_string(tried++));
    {
      // The server ends with the killed HotSync: nothing of it is left to answer the next one.
      outside::nimbo::Server server{platform::Home(home)};
      serve(server, bin());
      namespace rec = ::testing::recovery;
      const std::string standIn = point.kind == Point::kHandheldWrite ? "sync20" : "hotsync";
      const rec::Cut cut = point.kind == Point::kRequest ? rec::Cut::atRequest(point.n, point.after)
                                                         : rec::Cut::atWrite(standIn, point.n, point.after);
      rec::expectEnded(rec::runCut(&server, kHotSync, home, cut), rec::CutEnd::kKilled);
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server, bin());
    const ToolRun rerun = ::testing::runTool(kHotSync);
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_EQ(serviceText(), reference_.service) << rerun.out;
    EXPECT_EQ(handheldText(), reference_.handheld) << rerun.out;
    const ToolRun third = ::testing::runTool(kHotSync);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(serviceText(), reference_.service) << "the third HotSync moved something\n" << third.out;
    EXPECT_EQ(handheldText(), reference_.handheld) << "the third HotSync moved something\n" << third.out;
    if (!HasFailure()) fs::remove_all(home);
  }
  std::printf("%d points tried (%d requests, %d handheld writes)\n", tried, reference_.requests,
              reference_.handheldWrites);
}

}  // namespace
}  // namespace hotsync::testing
