// Interrupted and failed runs on the online road: NimboXlator (CapGate, the CAP server stand-in on loopback) as
// side A, MemLink as side B, contacts. Every run is a child process (cvengine-sync-run), so a run can be killed
// at any point: around each CAP request (before the service applies it, after it applied it and before the
// reply), after the reply and before the commit, at each local write; or made to fail by each fault rule of the
// server on each request. Each case starts from a copy of the same prepared home, is rerun, and must then equal
// the uninterrupted run on both sides: nothing lost, nothing duplicated, no deletion undone; a third run writes
// nothing.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/password_cipher.h"
#include "connectors/online/online_ids.h"
#include "engine/store.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace online_test {
namespace {

namespace fs = std::filesystem;
using Child = ::testing::ToolRun;
using Stage = outside::nimbo::Server::Stage;

constexpr const char* kUser = "Ann";
constexpr int kContacts = outside::nimbo::kContacts;
constexpr int32_t kContactSection = 3;

using ::testing::recovery::Contact;
using ::testing::recovery::Contacts;
using ::testing::recovery::describe;
using ::testing::recovery::duplicates;

Contacts serverContacts(const std::string& home) { return ::testing::recovery::serviceContacts(home, kUser); }

std::string localPath(const std::string& home) {
  return home + "/memlink/" + std::to_string(memlink::kSystemA) + "-" + std::to_string(kContactSection) + ".mls";
}

memlink::Store localStore(const std::string& home) {
  auto s = memlink::Store::open(localPath(home));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

Contacts localContacts(const std::string& home) {
  Contacts out;
  memlink::Store s = localStore(home);
  for (const memlink::Record& r : s.all()) {
    if (r.deleted) continue;
    Contact c;
    for (const char* label : {"Last", "First", "Company", "Email"}) {
      auto it = r.fields.find(label);
      c.push_back(it == r.fields.end() ? "" : it->second);
    }
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using ::testing::recovery::writesOf;

// What an uninterrupted run left and did.
struct Reference {
  Contacts server, local;
  int requests = 0;     // CAP requests the run made
  int localWrites = 0;  // writes on the local side
};

class OnlineRecovery : public ::testing::PlatformHomeTest {
 protected:
  static constexpr uint32_t kTimeoutMs = 30000;

  // The reply time-out of the current home's connector.
  static void setReceiveTimeout(uint32_t ms) {
    auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, platform::kSettingsKey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setDword("ReceiveTimeoutMs", ms).ok());
  }

  // Every test starts from the same homes and uninterrupted runs, prepared once (testing/recovery.h).
  void SetUp() override {
    ASSERT_TRUE(suite_.ready([this] { prepare(); }));
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  static void TearDownTestSuite() { suite_ = {}; }

  void prepare() {
    template_ = home();
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.status().ok());
      ASSERT_TRUE(fx.addAccount(kUser, "pw").ok());
    }
    {
      // A refused or dropped exchange fails at once. The time-outs are generous, so that a machine under load
      // never fails a sound exchange; the case of a stalled reply shortens its own (setReceiveTimeout).
      auto key = platform::reg::Key::create(platform::reg::Root::CurrentUser, platform::kSettingsKey);
      ASSERT_TRUE(key.ok());
      ASSERT_TRUE(key->setDword("ConnectTimeoutMs", kTimeoutMs).ok());
      ASSERT_TRUE(key->setDword("ReceiveTimeoutMs", kTimeoutMs).ok());
    }
    for (const std::string& cmd : {std::string("comreg NimboXlator.dll"), std::string("comreg MemLink.dll"),
                                   "cvengine-tool register " + platform::com::toString(online::kManagerClsid),
                                   "cvengine-tool register " + platform::com::toString(memlink::kClsidA)}) {
      Child c = ::testing::runTool(cmd);
      ASSERT_EQ(c.status, 0) << cmd << ": " << c.out;
    }
    pair_ = ::testing::recovery::pairOnlineContacts(root(), 951, kUser);
    ASSERT_NE(pair_, 0);

    // Before the first sync: five contacts on the service, four here, one of them on both sides.
    fs::create_directories(template_ + "/memlink");
    {
      ::testing::recovery::seedServiceContacts(kUser);
      memlink::Store s = localStore(template_);
      ASSERT_TRUE(s.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "pat@example.com"}}).ok());
      ASSERT_TRUE(s.add({{"Last", "Ng"}, {"First", "Lu"}, {"Company", "Initech"}}).ok());
      ASSERT_TRUE(s.add({{"Last", "Dee"}, {"First", "Di"}}).ok());
      ASSERT_TRUE(s.add({{"Last", "Pak"}, {"First", "Yu"}}).ok());
    }
    firstTemplate_ = root() + "/first";
    fs::copy(template_, firstTemplate_, fs::copy_options::recursive);
    firstReference_ = reference(firstTemplate_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);

    // The first sync, then changes on both sides.
    {
      outside::nimbo::Server server{platform::Home(template_)};
      serve(server);
      Child first = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      ASSERT_EQ(first.status, 0) << first.out;
    }
    ASSERT_EQ(serverContacts(template_).size(), 8u);
    ASSERT_EQ(serverContacts(template_), localContacts(template_));
    {
      ::testing::recovery::changeServiceContacts(kUser);
      memlink::Store s = localStore(template_);
      auto uidOf = [&](const std::string& last) {
        for (const memlink::Record& r : s.all()) {
          if (!r.deleted && r.fields.count("Last") && r.fields.at("Last") == last) return r.uid;
        }
        return std::string();
      };
      ASSERT_TRUE(s.put(uidOf("Lee"), {{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
      ASSERT_TRUE(s.put(uidOf("Roe"), {{"Last", "Roe"}, {"First", "Sam"}, {"Company", "Umbrella"}}).ok());
      ASSERT_TRUE(s.put(uidOf("Ng"), {{"Last", "Ng"}, {"First", "Lu"}, {"Company", "Initech Ltd"}}).ok());
      ASSERT_TRUE(s.remove(uidOf("Dee")).ok());  // changed on the service: restored here
      ASSERT_TRUE(s.remove(uidOf("Cho")).ok());
      ASSERT_TRUE(s.remove(uidOf("Pak")).ok());  // deleted here
      ASSERT_TRUE(s.add({{"Last", "Fox"}, {"First", "Al"}}).ok());
      ASSERT_TRUE(s.add({{"Last", "Gus"}, {"First", "Ed"}, {"Company", "Pied"}}).ok());
    }
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  void TearDown() override { ::setenv("NIMBO_HOME", template_.c_str(), 1); }

  // Starts the server of the current home's store and points the settings file at it.
  void serve(outside::nimbo::Server& server) { ::testing::recovery::startServer(server, bin(), connectionExtra_); }

  // A copy of `from`, made current.
  std::string prepareCase(const std::string& from, const std::string& name) {
    return ::testing::recovery::prepareCase(root(), from, name);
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
      ref.local = localContacts(home);
      ref.localWrites = writesOf(r.run.out).second;
      ::testing::recovery::expectSameContacts(ref.server, ref.local, r.run.out);
      EXPECT_GE(ref.requests, 2) << r.run.out;
    });
    return ref;
  }

  // Runs the pair in a child that the server's hook kills with SIGKILL at (stage, request); true when it was
  // killed (a run that never reaches that request completes instead).
  bool runKilledAt(outside::nimbo::Server& server, const std::string& home, Stage stage, int request) {
    ::testing::recovery::KilledRun run(pair_, home + "/killed.out");
    ::testing::recovery::killAtRequest(server, run, stage, request);
    const bool killed = run.runUntilKilled();
    server.setStageHook({});
    return killed;
  }

  // The rerun converges to the reference (testing/recovery.h); false (after reporting) when it does not.
  bool expectConverges(const std::string& home, const Reference& ref) {
    return ::testing::recovery::expectConverges(pair_, {"service", [&] { return serverContacts(home); }, ref.server},
                                                {"local side", [&] { return localContacts(home); }, ref.local});
  }

  // Kills a run from `from` before and after the service applies each of its requests, and checks each rerun
  // converges. Returns the number of points tried.
  int killAroundEveryRequest(const std::string& from, const Reference& ref, const std::string& prefix) {
    int tried = 0;
    for (int request = 1; request <= ref.requests; ++request) {
      for (Stage stage : {Stage::kReceived, Stage::kApplied}) {
        const std::string name = prefix + "-request" + std::to_string(request) +
                                 (stage == Stage::kReceived ? "-before-apply" : "-after-apply");
        SCOPED_TRACE(name);
        std::string home = prepareCase(from, name);
        outside::nimbo::Server server{platform::Home(home)};
        serve(server);
        EXPECT_TRUE(runKilledAt(server, home, stage, request)) << "the run was not killed at " << name;
        expectConverges(home, ref);
        ++tried;
        fs::remove_all(home);
      }
    }
    return tried;
  }

  // Every crash point of a run from `from`: killed around each CAP request, after the send and before the
  // commit, and at each write on the local side. Returns the number of points tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix) {
    int tried = killAroundEveryRequest(from, ref, prefix);
    for (const char* args : {"--abort-after-import A", "--abort-before-commit"}) {
      const std::string name = prefix + "-" + std::string(args).substr(2);
      SCOPED_TRACE(name);
      std::string home = prepareCase(from, std::string(args).substr(2, 12) + prefix);
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      Child died = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_) + " " + args);
      EXPECT_EQ(died.status, 128 + SIGABRT) << died.out;
      expectConverges(home, ref);
      ++tried;
      fs::remove_all(home);
    }
    for (int k = 1; k <= ref.localWrites; ++k) {
      const std::string name = prefix + "-local-write" + std::to_string(k);
      SCOPED_TRACE(name);
      std::string home = prepareCase(from, name);
      {
        memlink::Store s = localStore(home);
        memlink::Options o = s.options();
        o.abortAtWrite = k;
        EXPECT_TRUE(s.setOptions(o).ok());
      }
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      Child died = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      EXPECT_EQ(died.status, 128 + SIGABRT) << died.out;
      {
        memlink::Store s = localStore(home);
        memlink::Options o = s.options();
        o.abortAtWrite = 0;
        EXPECT_TRUE(s.setOptions(o).ok());
      }
      expectConverges(home, ref);
      ++tried;
      fs::remove_all(home);
    }
    return tried;
  }

  std::string connectionExtra_;  // more [Connection] lines of the settings file
  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_, firstTemplate_;
  static inline int64_t pair_ = 0;
  static inline Reference reference_, firstReference_;
};

TEST_F(OnlineRecovery, CrashAtEveryRequestAndWriteOfAnIncrementalRunConverges) {
  const int tried = crashMatrix(template_, reference_, "incremental");
  std::printf("incremental run: %d crash points tried\n", tried);
  EXPECT_GE(tried, 2 * reference_.requests + 2);
}

TEST_F(OnlineRecovery, CrashAtEveryRequestAndWriteOfAFirstSyncConverges) {
  const int tried = crashMatrix(firstTemplate_, firstReference_, "first");
  std::printf("first sync: %d crash points tried\n", tried);
  EXPECT_GE(tried, 2 * firstReference_.requests + 2);
}

// One change per request: the first sync sends its adds in several requests, each answered and recorded before
// the next. A crash before or after the service applies any of them, or a refused one, loses and duplicates
// nothing.
TEST_F(OnlineRecovery, CrashBetweenTheBatchesOfASendConverges) {
  connectionExtra_ = "Changes Per Request=1\n";
  const Reference ref = reference(firstTemplate_, "batched-reference");
  EXPECT_GT(ref.requests, firstReference_.requests) << "the adds went one per request";
  EXPECT_EQ(ref.server, firstReference_.server);
  EXPECT_EQ(ref.local, firstReference_.local);
  int tried = killAroundEveryRequest(firstTemplate_, ref, "batched");
  for (const char* rule : {"cap.item.status 2 match=add status=1", "http 4 close"}) {
    SCOPED_TRACE(rule);
    std::string home = prepareCase(firstTemplate_, "batched-fault-" + std::to_string(tried++));
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.faults().add(std::string("fault ") + rule).ok());
    }
    {
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      Child failed = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      EXPECT_NE(failed.status, 0) << failed.out;
    }
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.faults().clear().ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    expectConverges(home, ref);
    fs::remove_all(home);
  }
  std::printf("batched first sync: %d points tried\n", tried);
}

// Each fault rule of the server on each request of the run makes the run fail (or be refused in part); the
// next run, a resynchronisation after a failure, equals the uninterrupted run.
TEST_F(OnlineRecovery, EveryServerFaultOnEveryRequestThenARerunConverges) {
  const std::vector<std::string> rules = {"http {n} status=500", "http {n} status=401", "http {n} status=404",
                                          "http {n} truncate=12",  "http {n} empty",      "http {n} close",
                                          "http {n} delay=2500"};
  const std::vector<std::string> itemRules = {"cap.item.status 1 match=add status=1",
                                              "cap.item.status 1 match=modify status=1",
                                              "cap.item.status 1 match=delete status=1",
                                              "cap.addstatus 1 unknown-id", "cap.addstatus 1 empty-second-id"};
  std::vector<std::string> all;
  for (int request = 1; request <= reference_.requests; ++request) {
    for (std::string rule : rules) {
      rule.replace(rule.find("{n}"), 3, std::to_string(request));
      all.push_back(rule);
    }
  }
  all.insert(all.end(), itemRules.begin(), itemRules.end());
  int tried = 0;
  for (const std::string& rule : all) {
    SCOPED_TRACE("fault " + rule);
    std::string home = prepareCase(template_, "fault-" + std::to_string(tried));
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.faults().clear().ok());
      ASSERT_TRUE(fx.faults().add("fault " + rule).ok());
    }
    // A stalled reply (held 2.5 s) outlasts a time-out of one second.
    const bool stall = rule.find("delay=") != std::string::npos;
    if (stall) setReceiveTimeout(1000);
    {
      // The server stops with the failed run (a stalled request is not left to hold up the rerun).
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      Child failed = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    }
    if (stall) setReceiveTimeout(kTimeoutMs);
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.faults().clear().ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    expectConverges(home, reference_);
    ++tried;
    fs::remove_all(home);
  }
  std::printf("server fault rules tried: %d\n", tried);
}

// The service resets its state (status 28): the resynchronisation is a union, told in the run log; a record the
// service lost comes back to it. A resynchronisation asked for on our side keeps the history instead: a
// record deleted on the service since the last run stays deleted.
TEST_F(OnlineRecovery, ServiceResetIsAUnionAndOurResyncKeepsDeletions) {
  {
    SCOPED_TRACE("status 28");
    std::string home = prepareCase(template_, "status28");
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.faults().clear().ok());
      ASSERT_TRUE(fx.faults().add("fault cap.instance 1 status=28").ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child union_ = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    ASSERT_EQ(union_.status, 0) << union_.out;
    EXPECT_NE(union_.out.find("reset its own state: a union"), std::string::npos) << union_.out;
    const Contacts server28 = serverContacts(home);
    EXPECT_EQ(duplicates(server28), "") << union_.out;
    EXPECT_EQ(server28, localContacts(home));
    // Kim, deleted on the service since the last run, comes back to it.
    EXPECT_TRUE(std::any_of(server28.begin(), server28.end(), [](const Contact& c) { return c[0] == "Kim"; }))
        << describe(server28);
    Child third = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(writesOf(third.out), std::make_pair(0, 0)) << third.out;
  }
  {
    SCOPED_TRACE("a resynchronisation asked for on our side");
    std::string home = prepareCase(template_, "forced");
    {
      auto store = cvengine::Store::open(platform::Home::current());
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE(store->storage()
                      .set(cvengine::storageScope(1, 'A', "default"), "UserInfo", "ContactSyncComplete",
                           cvengine::StoredValue::ofNumber(0))
                      .ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child forced = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    ASSERT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(forced.out.find("the history is kept"), std::string::npos) << forced.out;
    EXPECT_EQ(serverContacts(home), reference_.server) << forced.out;
    EXPECT_EQ(localContacts(home), reference_.local) << forced.out;
  }
}

// An emptied local store: the deletions it would cause on the service are held (unattended), nothing is written
// on either side, run after run; a torn last line of the store is cut and the run completes; a store cut in the
// middle and a damaged history stop the run before anything is written.
TEST_F(OnlineRecovery, EmptiedStoreTornLineAndDamagedHistory) {
  {
    SCOPED_TRACE("emptied local store");
    std::string home = prepareCase(template_, "emptied");
    fs::remove(localPath(home));
    { memlink::Store created = localStore(home); }
    // A guard that trips on more than one deletion (the pair holds a handful of records).
    const std::string script = home + "/guard.txt";
    ASSERT_TRUE(platform::fs::writeFile(script, "guard 1 1 10\n").ok());
    Child guarded = ::testing::runTool("cvengine-sync-run --settings " + script);
    ASSERT_EQ(guarded.status, 0) << guarded.out;
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    // The service's changes since the last run come back here (a change wins over a deletion); the rest of the
    // deletions are held, run after run, and nothing is added twice.
    const Contacts before = serverContacts(home);
    for (int run = 0; run < 2; ++run) {
      Child held = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      EXPECT_EQ(held.status, 0) << held.out;
      EXPECT_NE(held.out.find("held"), std::string::npos) << held.out;
      EXPECT_EQ(serverContacts(home), before) << held.out;
      EXPECT_EQ(duplicates(localContacts(home)), "") << held.out;
      EXPECT_EQ(writesOf(held.out).first, 0) << held.out;
    }
  }
  {
    SCOPED_TRACE("torn last line");
    std::string home = prepareCase(template_, "torn");
    {
      // A write cut short: part of a line at the end of the store.
      std::FILE* f = std::fopen(localPath(home).c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fputs("rec 999 999 999 Last=Cu", f);
      std::fclose(f);
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child run = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("cut an unfinished last line"), std::string::npos) << run.out;
    EXPECT_EQ(serverContacts(home), localContacts(home)) << run.out;
    EXPECT_EQ(duplicates(serverContacts(home)), "") << run.out;
  }
  {
    SCOPED_TRACE("store cut in the middle");
    std::string home = prepareCase(template_, "cut");
    const Contacts serverBefore = serverContacts(home);
    fs::resize_file(localPath(home), fs::file_size(localPath(home)) / 2);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child stopped = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(stopped.status, 1) << stopped.out;
    EXPECT_NE(stopped.out.find(localPath(home) + " is cut short"), std::string::npos) << stopped.out;
    EXPECT_EQ(serverContacts(home), serverBefore) << stopped.out;
  }
  for (const char* damage : {"DROP TABLE sync_links", "UPDATE sync_links SET image_a = x'41'"}) {
    SCOPED_TRACE(damage);
    std::string home = prepareCase(template_, "damaged");
    {
      auto db = platform::Db::open(home + "/cvengine/engine.db");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec(damage).ok());
    }
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    const Contacts serverBefore = serverContacts(home), localBefore = localContacts(home);
    Child stopped = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_NE(stopped.status, 0) << stopped.out;
    EXPECT_NE(stopped.out.find("engine.db"), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("Reset the pair"), std::string::npos) << stopped.out;
    EXPECT_EQ(serverContacts(home), serverBefore);
    EXPECT_EQ(localContacts(home), localBefore);
  }
}

// Two runs of the pair at once (the tool twice, or the tool and NimboDesk): a second run started at each point of
// the first ends at once with 4257, reading and writing nothing, and the first equals the uninterrupted run; two
// started at the same moment leave each record once on each side. Nothing is deleted.
TEST_F(OnlineRecovery, TwoRunsOfOnePairAtOnceWriteEachRecordOnce) {
  auto from = [this](const std::string& start) {
    return ::testing::recovery::servedCases(start, [this](outside::nimbo::Server& server) { serve(server); });
  };
  ::testing::recovery::expectOneRunAtATime(pair_, from(template_), {"service", serverContacts, reference_.server},
                                           {"local side", localContacts, reference_.local},
                                           ::testing::recovery::secondRunPoints(), 2);
  ::testing::recovery::expectOneRunAtATime(pair_, from(firstTemplate_),
                                           {"service", serverContacts, firstReference_.server},
                                           {"local side", localContacts, firstReference_.local}, {}, 2);
}

// A history lost behind the engine: the engine's links emptied after a sync, or the online connector's stored
// history emptied or its table dropped while the engine's links remain (with changes pending on both sides).
// The run re-reads and matches by content, says so, and equals the uninterrupted run: nothing added twice,
// nothing blanked, no deletion lost.
TEST_F(OnlineRecovery, EmptiedHistoryIsRebuiltByContent) {
  {
    SCOPED_TRACE("engine links emptied");
    std::string home = prepareCase(template_, "links");
    {
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      Child synced = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      ASSERT_EQ(synced.status, 0) << synced.out;
    }
    ::testing::recovery::emptyEngineLinks(home, pair_);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child rebuilt = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("its history holds no links"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(writesOf(rebuilt.out), std::make_pair(0, 0)) << rebuilt.out;
    EXPECT_EQ(serverContacts(home), reference_.server);
    EXPECT_EQ(localContacts(home), reference_.local);
  }
  for (bool dropTable : {false, true}) {
    SCOPED_TRACE(dropTable ? "connector history's table dropped" : "connector history emptied");
    std::string home = prepareCase(template_, dropTable ? "dropped" : "emptied-history");
    ::testing::recovery::emptyOnlineHistory(home, dropTable, kUser);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child rebuilt = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("stored history of NimboContact is missing"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(serverContacts(home), reference_.server) << rebuilt.out;
    EXPECT_EQ(localContacts(home), reference_.local) << rebuilt.out;
    Child third = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(writesOf(third.out), std::make_pair(0, 0)) << third.out;
  }
}

}  // namespace
}  // namespace online_test
