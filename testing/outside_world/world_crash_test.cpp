// File: testing/outside_world/world_crash_test.cpp
// The world's crash matrix, sampled: the service with the address book, an Organizer file and a
// contact-manager database, each paired with it over contacts. The uninterrupted world runs passes (every pair
// once, in a fixed order) until one writes nothing: a record made in one local store reaches the others
// through the service, so the first world takes a second pass; its stores are the reference. Each case starts
// from a copy of the prepared world, runs one pair with its local store's library killing the run before or
// after a write, then passes until one writes nothing: every store equals the reference (nothing lost, twice or
// undone) and the last pass wrote nothing.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"
#include "testing/recovery.h"

namespace testing::world {
namespace {

// The most passes a world may take to be quiet: two to carry every record everywhere, one that writes nothing.
constexpr int kMaxPasses = 4;

class WorldCrashMatrix : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.addressBook();
    world_.organizer();
    world_.contactManager();
    for (int system : {kAddressBookSystem, kOrganizerSystem, kContactManagerSystem}) {
      world_.pair(kOnlineSystem, system);
      const auto pairs = sectionPairs(kOnlineSystem, system);
      ASSERT_EQ(pairs.count(kContacts), 1u) << system;
      contacts_[system] = pairs.at(kContacts);
    }
    ASSERT_FALSE(HasFailure());
    prepared_ = root() + "/prepared";
    world_.server().stop();
    recovery::copyHome(home(), prepared_);
  }

  // Passes until one writes nothing (at most kMaxPasses); false, after reporting, when a pass fails or the
  // world never gets quiet.
  bool passUntilQuiet(const std::string& what) {
    for (int n = 1; n <= kMaxPasses; ++n) {
      const Pass pass = syncPass("world", what + ", pass " + std::to_string(n), passPairs());
      if (pass.status != 0) return false;
      if (pass.writesA == 0 && pass.writesB == 0) return true;
    }
    ADD_FAILURE() << what << ": still writing after " << kMaxPasses << " passes";
    return false;
  }
  std::map<int, int64_t> passPairs() const {
    std::map<int, int64_t> out;
    int order = 0;
    for (int system : {kAddressBookSystem, kOrganizerSystem, kContactManagerSystem}) out[order++] = contacts_.at(system);
    return out;
  }
  // The prepared world again, the service serving it.
  void restore() {
    world_.server().stop();
    recovery::copyHome(prepared_, home());
    world_.restartServer();
  }

  struct Case {
    const char* name;
    int system;
    const char* fault;  // NIMBO_FAULT of the killed run
  };
  // From the prepared world: one pair's run killed by its local store's library, then passes until quiet; the
  // stores must equal the uninterrupted world's.
  void expectCasesConverge(const std::vector<Case>& cases) {
    world_.restartServer();
    ASSERT_TRUE(passUntilQuiet("uninterrupted"));
    const std::string reference = worldText(world_.stores());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      restore();
      ::setenv("NIMBO_FAULT", c.fault, 1);
      const SyncRun killed = sync(contacts_.at(c.system));
      ::unsetenv("NIMBO_FAULT");
      EXPECT_EQ(killed.ran.status, 128 + 9) << "the run was not killed:\n" << killed.ran.out;
      std::string found;
      const bool converged = recovery::expectTextConverges(
          [&] { return passUntilQuiet(c.name); }, [&] { return found = worldText(world_.stores()); }, reference,
          [] { return true; });
      if (!converged) {
        // Both worlds' texts stay in the kept test root for a diff.
        (void)platform::fs::writeFile(root() + "/reference.txt", reference);
        (void)platform::fs::writeFile(root() + "/case-" + std::to_string(i) + ".txt", found);
      }
    }
  }

  World world_;
  std::map<int, int64_t> contacts_;
  std::string prepared_;
};

TEST_F(WorldCrashMatrix, ARunKilledAtAWriteOfEachLocalStoreConvergesOnTheUninterruptedWorld) {
  expectCasesConverge({
      {"address book, killed after its second write", kAddressBookSystem, "wab32:write=2:kill-after"},
      {"contact manager, killed after its second write", kContactManagerSystem, "act:write=2:kill-after"},
      // The service holds the Organizer's new contacts already, and the Organizer's first new record is made
      // but not yet completed: the rerun is still a first synchronisation (a contact both held is matched by
      // name) and finds the service's copies through the journal, unchanged.
      {"Organizer, killed before its second write", kOrganizerSystem, "orgapi32:write=2:kill-before"},
  });
}

// The HotSync's half: the service and the handheld, the prepared world before the first HotSync. HotSyncs
// until the stores stop changing give the reference; each case kills HotSync Manager's process at a write of
// the handheld (the handheld's fault switch, set in its store, acts inside HotSync Manager), starts it again
// and HotSyncs until the stores stop changing: they equal the reference.
class HotSyncCrashMatrix : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.handheld();
    world_.pair(kOnlineSystem, kHandheldSystem);
    ASSERT_FALSE(HasFailure());
    world_.server().stop();
    prepared_ = root() + "/prepared";
    recovery::copyHome(home(), prepared_);
  }
  void restore() {
    world_.stopHotSyncManagers();
    world_.server().stop();
    recovery::copyHome(prepared_, home());
    world_.restartServer();
    world_.startHotSyncManager();
  }
  // HotSyncs until one leaves every store as it found it (at most kMaxPasses); the stores' text.
  std::string hotSyncUntilQuiet(const std::string& what) {
    std::string before = worldText(world_.stores());
    for (int n = 1; n <= kMaxPasses; ++n) {
      const Ran r = world_.hotSync();
      EXPECT_EQ(r.status, 0) << what << ", HotSync " << n << ":\n" << r.out;
      const std::string after = worldText(world_.stores());
      if (after == before) return after;
      before = after;
    }
    ADD_FAILURE() << what << ": the stores still change after " << kMaxPasses << " HotSyncs";
    return before;
  }

  World world_;
  std::string prepared_;
};

TEST_F(HotSyncCrashMatrix, AHotSyncKilledAtAHandheldWriteConvergesOnTheUninterruptedWorld) {
  world_.restartServer();
  world_.startHotSyncManager();
  const std::string reference = hotSyncUntilQuiet("uninterrupted");
  for (const char* fault : {"2:kill-before", "5:kill-after"}) {
    SCOPED_TRACE(std::string("handheld write ") + fault);
    restore();
    const std::string n = std::string(fault).substr(0, 1), act = std::string(fault).substr(2);
    ASSERT_EQ(run("outsidectl", {"sync20", "fault", "add", "fault", "write", n, act}).status, 0);
    const Ran killed = world_.hotSync(15000);
    EXPECT_NE(killed.status, 0) << "the HotSync was not cut:\n" << killed.out;
    ASSERT_EQ(run("outsidectl", {"sync20", "fault", "clear"}).status, 0);
    world_.stopHotSyncManagers();
    world_.startHotSyncManager();
    EXPECT_EQ(hotSyncUntilQuiet(fault), reference);
  }
}

}  // namespace
}  // namespace testing::world
