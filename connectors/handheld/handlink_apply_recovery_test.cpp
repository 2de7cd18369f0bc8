// Interrupted handheld set-ups: `handheld apply` runs in a child (cvengine-tool settings) that the registry's or
// the UserData stand-in's kill switch ends before or after one of its writes (UserData's writes all fall while
// HotSync Manager is closed). A rerun must leave the registry and UserData exactly as an uninterrupted apply
// does: one notifier, one live conduit entry per application, HotSync Manager running once.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "connectors/handheld/handheld_setup_fixture.h"
#include "cvutil/hotsync_registry.h"

namespace handheld {
namespace {

namespace reg = platform::reg;
using setup_test::pilot;
using setup_test::text;

class HandheldApplyRecovery : public setup_test::HandheldSetUpFixture {
 protected:
  void SetUp() override {
    HandheldSetUpFixture::SetUp();
    if (HasFatalFailure()) return;
    addUser("Ann", "AnnF");
    addUser("Bob", "BobF", "cc:Mail");
    auto users = users_->dump();
    ASSERT_TRUE(users);
    users_text_ = *users;
    pair_ = addHandheldPair({0, 3});
    storeUserName("Ann", cvengine::storageScope(pair_, 'B', "default"));
    script_ = root() + "/apply.txt";
    ASSERT_TRUE(platform::fs::writeFile(
        script_, "handheld apply " + std::to_string(pair_) + " \"" + setup_test::kModules + "/NimboLinkServer.dll\"\n"));
  }

  // The starting point of every case: HotSync Manager as installed, running, with another vendor's date-book
  // conduit and an earlier notifier; the users without settings; no note of an earlier close.
  void reset() {
    stopHotSync();
    (void)reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics");
    install(4);
    auto other = reg::Key::create(reg::Root::CurrentUser, pilot("Application7"));
    ASSERT_TRUE(other && other->setDword("Creator", outside::userdata::creator("date")) &&
                other->setString("Module", "other.dll") && other->setString("Conduit", "other.dll"));
    ASSERT_EQ(cvutil::RegisterSyncNotifier(bin().c_str()), 0);
    if (auto settings = reg::Key::open(reg::Root::ClassesRoot, setup_test::kSettingsKey)) {
      for (const char* v : {"RestartNeeded", "HotSyncClosed", "HotSyncAskOnExit"}) (void)settings->deleteValue(v);
    }
    ASSERT_TRUE(users_->load(users_text_));
    ASSERT_NE(startHotSync(), 0u);
  }

  // A run of the apply; fault: NIMBO_FAULT of the child ("" none). Its exit status (-1: killed).
  int run(const std::string& fault = "") {
    const std::string env = fault.empty() ? "" : "NIMBO_FAULT='" + fault + "' ";
    auto r = testing::runShell(env + bin() + "/cvengine-tool settings " + script_ + " >" + root() + "/run.out 2>&1");
    return r.status;
  }

  // What an apply leaves: the registry, the users' settings, and how many HotSync Managers run.
  std::string state() {
    EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return hotSyncWindows().size() == 1; }))
        << "HotSync Manager runs once";
    auto users = users_->dump();
    EXPECT_TRUE(users);
    return registryState() + (users ? *users : "");
  }

  // What an interrupted apply must never leave: two conduit entries live for one creator (a HotSync would pick
  // the wrong one), or a second notifier.
  static void expectOneOfEach() {
    auto root = reg::Key::open(reg::Root::CurrentUser, setup_test::kPilotDesktop, reg::Access::Read);
    ASSERT_TRUE(root);
    std::map<uint32_t, int> live;
    char name[256];
    uint32_t length = sizeof name;
    for (uint32_t i = 0; root->enumSubkey(i, std::span<char>(name), length) == 0; ++i, length = sizeof name) {
      if (auto c = setup_test::dword(reg::Root::CurrentUser, pilot(name), "Creator"); c && *c != 0) ++live[*c];
    }
    EXPECT_NE(live.count(outside::userdata::creator("date")), 0u);
    for (const auto& [creator, count] : live) EXPECT_EQ(count, 1) << "creator " << creator;
    auto notifiers = reg::Key::open(reg::Root::CurrentUser, cvutil::kHotSyncManagerKey, reg::Access::Read);
    ASSERT_TRUE(notifiers);
    int count = 0;
    reg::ValueRead read;
    for (uint32_t i = 0; notifiers->enumValue(i, std::span<char>(name), std::span<uint8_t>(), read) == 0; ++i) {
      count += std::string(name).rfind("Notifier", 0) == 0;
    }
    EXPECT_EQ(count, 1);
  }

  std::string users_text_;
  std::string script_;
  int64_t pair_ = 0;
};

TEST_F(HandheldApplyRecovery, RerunAfterAKillAtAnyWriteLeavesWhatAnUninterruptedApplyLeaves) {
  reset();
  ASSERT_EQ(run(), 0) << *platform::fs::readFile(root() + "/run.out", 1 << 20);
  const std::string reference = state();
  expectOneOfEach();

  // Kill points, sampled: every write is not needed to find a step that is not idempotent, and the full set
  // would take minutes. Each kind stops at the first point past its last write (the child then completes).
  struct Kind {
    const char* name;
    std::vector<int> points;
  };
  const Kind kinds[] = {
      {"registry", {1, 2, 4, 7, 11, 17, 26, 40, 61, 93, 140, 210}},
      {"userdata", {1, 2, 6, 15, 30}},
  };
  int cases = 0;
  for (const Kind& kind : kinds) {
    for (size_t i = 0; i < kind.points.size(); ++i) {
      const std::string fault = std::string(kind.name) + ":write=" + std::to_string(kind.points[i]) + ":" +
                                (i % 2 == 0 ? "kill-before" : "kill-after");
      SCOPED_TRACE(fault);
      reset();
      const int status = run(fault);
      if (status == 0) {
        // Past the last write of this kind. The apply started HotSync Manager again; it is let come up, so
        // no start is still on its way when the next case or the test's end stops it.
        EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return hotSyncWindows().size() == 1; }));
        break;
      }
      ++cases;
      ASSERT_EQ(run(), 0) << *platform::fs::readFile(root() + "/run.out", 1 << 20);
      EXPECT_EQ(state(), reference);
      expectOneOfEach();
    }
  }
  EXPECT_GE(cases, 8) << "the samples reach into the apply";
  std::printf("%d interrupted applies rerun\n", cases);
}

}  // namespace
}  // namespace handheld
