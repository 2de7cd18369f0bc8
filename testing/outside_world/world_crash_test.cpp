// File: testing/outside_world/world_crash_test.cpp
// The world's crash matrix, sampled: the service with the address book, an Organizer file and a
// contact-manager database, each paired with it over contacts. The uninterrupted world runs passes (every pair
// once, in a fixed order) until one writes nothing: a record made in one local store reaches the others
// through the service, so the first world takes a second pass; its stores are the reference. Each case starts
// from a copy of the prepared world, runs one pair killed before or after a write of its local store's
// library, or by the service before or after it applied one of the run's requests, then passes until one
// writes nothing: every store equals the reference (nothing lost, twice or undone) and the last pass wrote
// nothing. Then the histories emptied: from a world in step whose deletions have gone everywhere, every pair
// reset by its user, or its history lost behind the engine; the passes after it duplicate nothing and bring
// no deleted record back. NIMBO_CRASH_MATRIX=full runs every point instead of the sample: before and after each
// write of each local store's library, each request of each store's run, each write of the handheld.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "outside/nimbo/server.h"
#include "outside/wab32/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"
#include "testing/recovery.h"

namespace testing::world {
namespace {

using Stage = outside::nimbo::Server::Stage;

// The most passes a world may take to be quiet: two to carry every record everywhere, one that writes nothing.
constexpr int kMaxPasses = 4;
// The most writes of one store's run the full matrix tries (a run writes a few dozen at most).
constexpr int kMaxWritePoints = 200;

// Every point of the matrix rather than its sample (NIMBO_CRASH_MATRIX=full).
bool fullMatrix() {
  const char* matrix = std::getenv("NIMBO_CRASH_MATRIX");
  return matrix != nullptr && std::string_view(matrix) == "full";
}

class WorldCrashMatrix : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.addressBook();
    world_.organizer();
    world_.contactManager();
    world_.pairs({{kOnlineSystem, kAddressBookSystem},
                  {kOnlineSystem, kOrganizerSystem},
                  {kOnlineSystem, kContactManagerSystem}});
    for (int system : {kAddressBookSystem, kOrganizerSystem, kContactManagerSystem}) {
      const auto pairs = sectionPairs(kOnlineSystem, system);
      ASSERT_EQ(pairs.count(kContacts), 1u) << system;
      contacts_[system] = pairs.at(kContacts);
    }
    ASSERT_FALSE(HasFailure());
    prepared_ = root() + "/prepared";
    // Every case restores a copy of the world and restarts the service: served from this process from here on.
    world_.serveHere();
    recovery::copyHome(home(), prepared_);
  }

  // Passes until one writes nothing (at most kMaxPasses); false, after reporting, when a pass fails or the
  // world never gets quiet. A case's passes after its first (the rerun, leak-checked) go without the leak scan
  // (firstScanned): they take the paths the passes of the world the case is compared with have checked.
  bool passUntilQuiet(const std::string& what, bool firstScanned = false) {
    std::optional<recovery::LeakScanOff> unscanned;
    for (int n = 1; n <= kMaxPasses; ++n) {
      if (n == 2 && firstScanned) unscanned.emplace();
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
  // A copy of the world `from` (the prepared one unless given) as the home, the service serving it unless the
  // case serves it itself.
  void restore(const std::string& from = "", bool serve = true) {
    world_.stopServer();
    recovery::copyHome(from.empty() ? prepared_ : from, home());
    if (serve) world_.restartServer();
  }

  struct Case {
    const char* name;
    int system;
    const char* fault;  // NIMBO_FAULT of the killed run
  };
  // A case: what interrupts a run or disturbs the world the case starts from (the function reports a failure
  // when it did not happen).
  struct Interrupted {
    std::string name;
    std::function<void()> interrupt;
    bool servesItself = false;  // the interruption serves the world's store itself (servedHere)
  };
  // The contacts run of a system killed by its local store's library (NIMBO_FAULT of the run). With past, a run
  // that ends without meeting the write (the point lies past its last one) sets *past instead of failing.
  Interrupted killedAtWrite(const Case& c, bool* past = nullptr) {
    return {c.name, [this, c, past] {
              ::setenv("NIMBO_FAULT", c.fault, 1);
              const SyncRun killed = sync(contacts_.at(c.system));
              ::unsetenv("NIMBO_FAULT");
              if (past && killed.ran.status == 0) {
                *past = true;
                return;
              }
              EXPECT_EQ(killed.ran.status, 128 + 9) << "the run was not killed:\n" << killed.ran.out;
            }};
  }
  // The contacts run of a system with the CAP server stand-in in this process, on the world's port (nimbo-server
  // stopped meanwhile), its hook seeing each request's stages: what the test needs to kill a run at one of its
  // requests. The run's exit status.
  int servedHere(int system, const std::function<bool(Stage, int, recovery::KilledRun&)>& hook) {
    world_.stopServer();
    int status = -1;
    {
      outside::nimbo::Server server{platform::Home::current()};
      auto port = server.start("127.0.0.1:" + std::to_string(world_.port()));
      EXPECT_TRUE(port.ok()) << port.error().text();
      if (port.ok()) {
        recovery::KilledRun run("cvengine-tool sync " + std::to_string(contacts_.at(system)), root() + "/killed.out");
        server.setStageHook([&](Stage stage, int request) { return hook(stage, request, run); });
        status = run.run();
        server.setStageHook({});
        if (status != 0 && status != 128 + 9)
          ADD_FAILURE() << "the run ended with " << status << ":\n"
                        << platform::fs::readFile(root() + "/killed.out", 1 << 20).valueOr("");
      }
    }
    world_.restartServer();
    return status;
  }
  // The contacts run of a system killed when the service received its request `request` (before applying it)
  // or when it applied it (before the reply).
  Interrupted killedAtRequest(int system, Stage stage, int request) {
    const std::string name =
        storeName(system) + ", killed at request " + std::to_string(request) +
        (stage == Stage::kReceived ? " before the service applied it" : " after the service applied it");
    return {name,
            [this, system, stage, request] {
              const int status = servedHere(system, [stage, request](Stage s, int n, recovery::KilledRun& run) {
                if (s != stage || n != request) return true;
                run.kill();
                return false;
              });
              EXPECT_EQ(status, 128 + 9) << "the run was not killed at request " << request;
            },
            true};
  }
  static std::string storeName(int system) {
    return system == kAddressBookSystem ? "address book" : system == kOrganizerSystem ? "Organizer" : "contact manager";
  }

  // The uninterrupted world from the prepared one: its stores' text once quiet.
  std::string reference() {
    restore();
    EXPECT_TRUE(passUntilQuiet("uninterrupted"));
    return worldText(world_.stores());
  }
  // From the prepared world: one pair's run killed by its local store's library, then passes until quiet; the
  // stores must equal the uninterrupted world's.
  void expectCasesConverge(const std::vector<Case>& cases) {
    std::vector<Interrupted> interrupted;
    for (const Case& c : cases) interrupted.push_back(killedAtWrite(c));
    expectConverge(reference(), prepared_, interrupted);
  }
  // Every write point of each local store's run, before and after each write, until a run meets no such write.
  void expectEveryWriteConverges() {
    const std::string ref = reference();
    for (const auto& [system, library] : {std::pair<int, std::string>{kAddressBookSystem, "wab32"},
                                          {kOrganizerSystem, "orgapi32"},
                                          {kContactManagerSystem, "act"}}) {
      bool past = false;
      for (int n = 1; n <= kMaxWritePoints && !past; ++n) {
        for (const char* act : {"kill-before", "kill-after"}) {
          const std::string fault = library + ":write=" + std::to_string(n) + ":" + act;
          const std::string name = storeName(system) + ", " + act + " write " + std::to_string(n);
          expectConverge(ref, prepared_, {killedAtWrite({name.c_str(), system, fault.c_str()}, &past)});
          if (past) break;
        }
      }
      EXPECT_TRUE(past) << storeName(system) << ": still killed at write " << kMaxWritePoints;
    }
  }
  // Each case from a copy of the world `from`, then passes until quiet; the stores must equal `ref`.
  void expectConverge(const std::string& ref, const std::string& from, const std::vector<Interrupted>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Interrupted& c = cases[i];
      SCOPED_TRACE(c.name);
      restore(from, !c.servesItself);
      c.interrupt();
      std::string found;
      const bool converged =
          recovery::expectTextConverges([&] { return passUntilQuiet(c.name, true); },
                                        [&] { return found = worldText(world_.stores()); }, ref, [] { return true; });
      if (!converged) {
        // Both worlds' texts stay in the kept test root for a diff.
        (void)platform::fs::writeFile(root() + "/reference.txt", ref);
        (void)platform::fs::writeFile(root() + "/case-" + std::to_string(i) + ".txt", found);
      }
    }
  }

  World world_;
  std::map<int, int64_t> contacts_;
  std::string prepared_;
};

TEST_F(WorldCrashMatrix, ARunKilledAtAWriteOfEachLocalStoreConvergesOnTheUninterruptedWorld) {
  if (fullMatrix()) return expectEveryWriteConverges();
  expectCasesConverge({
      {"address book, killed after its second write", kAddressBookSystem, "wab32:write=2:kill-after"},
      {"contact manager, killed after its second write", kContactManagerSystem, "act:write=2:kill-after"},
      // The service holds the Organizer's new contacts already, and the Organizer's first new record is made
      // but not yet completed: the rerun is still a first synchronisation (a contact both held is matched by
      // name) and finds the service's copies through the journal, unchanged.
      {"Organizer, killed before its second write", kOrganizerSystem, "orgapi32:write=2:kill-before"},
  });
}

// Sampled: a store's first run makes a few requests, the last sending the store's changes. The address book's run
// is killed after the service applied that last one (its reply lost), the contact manager's before the service
// applied it and after the service answered the one before.
TEST_F(WorldCrashMatrix, ARunKilledAtARequestOfTheServiceConvergesOnTheUninterruptedWorld) {
  // How many requests each store's first run makes, counted from the prepared world.
  std::map<int, int> requests;
  const std::vector<int> counted = fullMatrix()
                                       ? std::vector<int>{kAddressBookSystem, kOrganizerSystem, kContactManagerSystem}
                                       : std::vector<int>{kAddressBookSystem, kContactManagerSystem};
  for (int system : counted) {
    restore(prepared_, false);
    const int status = servedHere(system, [&](Stage, int n, recovery::KilledRun&) {
      requests[system] = std::max(requests[system], n);
      return true;
    });
    EXPECT_EQ(status, 0);
    ASSERT_GE(requests[system], 2) << storeName(system);
  }
  if (fullMatrix()) {
    std::vector<Interrupted> every;
    for (int system : counted)
      for (int n = 1; n <= requests[system]; ++n)
        for (Stage stage : {Stage::kReceived, Stage::kApplied}) every.push_back(killedAtRequest(system, stage, n));
    return expectConverge(reference(), prepared_, every);
  }
  const int send = requests[kAddressBookSystem], sendHere = requests[kContactManagerSystem];
  expectConverge(reference(), prepared_,
                 {killedAtRequest(kAddressBookSystem, Stage::kApplied, send),
                  killedAtRequest(kContactManagerSystem, Stage::kReceived, sendHere),
                  killedAtRequest(kContactManagerSystem, Stage::kApplied, sendHere - 1)});
}

// The histories emptied: from the uninterrupted world, a contact deleted on the service (as another client) and
// one in the address book, then passes until quiet: the world in step, its deletions everywhere. From a copy of
// that settled world (made once, shared by every case), the pairs of a group reset by their user (each one's next
// run a slow sync), or their history lost behind the engine (their links and the online connector's own history
// gone): the passes after it must duplicate nothing, bring no deleted record back and leave every store as it
// was. The groups: the address book's and the contact manager's pairs together, and the Organizer's alone (a
// contact the Organizer holds without category is on the service as "Unfiled"; matched again, it keeps its empty
// category in the Organizer).
TEST_F(WorldCrashMatrix, TheHistoriesEmptiedThenPassesDuplicateNothingAndBringNoDeletionBack) {
  (void)reference();
  ASSERT_EQ(ctl({"nimbo", "delete", kUser, "3", "S3-0003"}).status, 0);  // Cho
  {
    auto book = outside::wab32::Fixture::open();
    ASSERT_TRUE(book.ok()) << book.error().text();
    bool removed = false;
    for (const auto& [id, type] : book->entries().valueOr({})) {
      const outside::wab32::Props p = book->props(id).valueOr({});
      const auto it = p.find(outside::wab32::PR_SURNAME);
      if (it == p.end() || std::get<std::string>(it->second) != "Lee") continue;
      ASSERT_TRUE(book->remove(id).ok());
      removed = true;
    }
    ASSERT_TRUE(removed) << addressBookText();
  }
  ASSERT_TRUE(passUntilQuiet("deletions"));
  const std::string settled = worldText(world_.stores());
  for (const char* gone : {"3A11001E Lee", "3A11001E Cho"})
    ASSERT_EQ(addressBookText().find(gone), std::string::npos) << gone << " is still in the address book";
  const std::string settledHome = root() + "/settled";
  world_.stopServer();
  recovery::copyHome(home(), settledHome);
  std::vector<Interrupted> cases;
  for (const auto& [group, systems] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"the address book's and the contact manager's pairs", {kAddressBookSystem, kContactManagerSystem}},
           {"the Organizer's pair", {kOrganizerSystem}}}) {
    cases.push_back({group + " reset by the user", [this, systems] {
                       // Each pair reset as by `cvengine-tool reset PAIR`, the group's in one process.
                       std::vector<std::string> args;
                       for (int system : systems)
                         args.insert(args.end(), {"reset", std::to_string(contacts_.at(system)), "+"});
                       args.pop_back();
                       const Ran reset = run("cvengine-tool", args);
                       EXPECT_EQ(reset.status, 0) << reset.out;
                     }});
    cases.push_back({group + ", history lost behind the engine", [this, systems] {
                       for (int system : systems) recovery::emptyEngineLinks(home(), contacts_.at(system));
                       recovery::emptyOnlineHistory(home(), false, kUser);
                     }});
  }
  expectConverge(settled, settledHome, cases);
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
    // Every case restores a copy of the world and restarts the service: served from this process from here on.
    world_.serveHere();
    prepared_ = root() + "/prepared";
    recovery::copyHome(home(), prepared_);
  }
  // A copy of the world `from` (the prepared one unless given) as the home, the service and HotSync Manager
  // serving it.
  void restore(const std::string& from = "") {
    world_.stopHotSyncManagers();
    world_.stopServer();
    recovery::copyHome(from.empty() ? prepared_ : from, home());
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
  // Sampled; the full matrix every write, before and after, until a HotSync meets no such write.
  std::vector<std::pair<int, std::string>> points = {{2, "kill-before"}, {5, "kill-after"}};
  if (fullMatrix()) {
    points.clear();
    for (int n = 1; n <= kMaxWritePoints; ++n)
      for (const char* act : {"kill-before", "kill-after"}) points.emplace_back(n, act);
  }
  for (const auto& [n, act] : points) {
    const std::string fault = std::to_string(n) + ":" + act;
    SCOPED_TRACE("handheld write " + fault);
    restore();
    ASSERT_EQ(ctl({"sync20", "fault", "add", "fault", "write", std::to_string(n), act}).status, 0);
    const Ran killed = world_.hotSync(15000);
    ASSERT_EQ(ctl({"sync20", "fault", "clear"}).status, 0);
    if (fullMatrix() && killed.status == 0) {
      // Past the last write: a HotSync that met none, then the ones until quiet, end where the reference did.
      EXPECT_EQ(hotSyncUntilQuiet(fault), reference);
      break;
    }
    EXPECT_NE(killed.status, 0) << "the HotSync was not cut:\n" << killed.out;
    world_.stopHotSyncManagers();
    world_.startHotSyncManager();
    EXPECT_EQ(hotSyncUntilQuiet(fault), reference);
  }
}

// The HotSync road's histories emptied: from the uninterrupted world, a contact deleted on the service and a
// HotSync carrying the deletion to the handheld; from a copy of it, the handheld's pairs reset by their user, or
// their history lost behind the engine (links and the online connector's own history gone): the HotSyncs after it
// duplicate nothing and bring no deleted record back.
TEST_F(HotSyncCrashMatrix, TheHandheldsHistoryEmptiedThenHotSyncsDuplicateNothingAndBringNoDeletionBack) {
  world_.restartServer();
  world_.startHotSyncManager();
  (void)hotSyncUntilQuiet("uninterrupted");
  ASSERT_EQ(ctl({"nimbo", "delete", kUser, "3", "S3-0003"}).status, 0);  // Cho
  const std::string settled = hotSyncUntilQuiet("deletion");
  ASSERT_EQ(handheldText().find("43686f00"), std::string::npos) << "Cho is still on the handheld";
  const std::map<int, int64_t> pairs = sectionPairs(kOnlineSystem, kHandheldSystem);
  ASSERT_FALSE(pairs.empty());
  const std::string settledHome = root() + "/settled";
  world_.stopHotSyncManagers();
  world_.stopServer();
  recovery::copyHome(home(), settledHome);
  for (const bool behindTheEngine : {false, true}) {
    SCOPED_TRACE(behindTheEngine ? "history lost behind the engine" : "pairs reset by their user");
    restore(settledHome);
    if (behindTheEngine) {
      for (const auto& [type, pair] : pairs) recovery::emptyEngineLinks(home(), pair);
      recovery::emptyOnlineHistory(home(), false, kUser);
    } else {
      // Each pair reset as by `cvengine-tool reset PAIR`, all in one process.
      std::vector<std::string> args;
      for (const auto& [type, pair] : pairs) args.insert(args.end(), {"reset", std::to_string(pair), "+"});
      args.pop_back();
      const Ran reset = run("cvengine-tool", args);
      EXPECT_EQ(reset.status, 0) << reset.out;
    }
    EXPECT_EQ(hotSyncUntilQuiet(behindTheEngine ? "lost" : "reset"), settled);
  }
}

}  // namespace
}  // namespace testing::world
