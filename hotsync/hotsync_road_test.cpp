// File: hotsync/hotsync_road_test.cpp
// The HotSync road end to end: HotSync Manager (HotSync.exe, resident, started by the test) runs a HotSync of
// a UserData user on request; its notifier CondNotify and the six conduits, the link server created by its
// class identifier, the engine, HandLink over the Sync Manager's handheld and NimboXlator over the CAP server
// stand-in on loopback synchronise four sections; mail and expense have no pair.
#include "hotsync/road_fixture.h"
#include "platform/base/clock.h"
#include "platform/base/process.h"

#include <map>

namespace hotsync::testing {
namespace {

using outside::hotsync::RunResult;

class HotSyncRoad : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    serve(server_, bin());
    program_ = setUpRoad(bin(), root());
    ASSERT_FALSE(HasFailure());
    auto hotsync = outside::hotsync::Fixture::open();
    ASSERT_TRUE(hotsync);
    hotsync_.emplace(std::move(*hotsync));
    auto started = platform::process::start(program_, "", platform::process::kShowDefault, false);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(platform::clock::waitUntil(30000, [] { return outside::hotsync::Fixture::isRunning(); }));
  }
  void TearDown() override {
    if (hotsync_) {
      for (const auto& s : hotsync_->starts().valueOr({}))
        if (auto p = platform::process::open(std::stoi(s.subject))) (void)p->terminate(1);
    }
  }

  RunResult hotSync(int type = 0) {
    auto r = hotsync_->requestSync({kUser, type, false, true}, 120000);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RunResult{};
  }

  outside::nimbo::Server server_;
  std::string program_;
  std::optional<outside::hotsync::Fixture> hotsync_;
};

TEST_F(HotSyncRoad, FourSectionsTravelAndASecondHotSyncMovesNothing) {
  RunResult first = hotSync();
  EXPECT_EQ(first.status, 0) << first.note << "\n" << first.text();
  ASSERT_EQ(first.conduits.size(), 6u) << first.text();
  for (const auto& c : first.conduits) {
    EXPECT_EQ(c.result, "0") << c.key;
    EXPECT_EQ(c.version, 512) << c.key;
  }
  for (const char* db : {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"}) EXPECT_EQ(handheldRecords(db), 2u) << db;
  for (const char* db : {"MailDB", "ExpenseDB"}) EXPECT_EQ(handheldRecords(db), 0u) << db;

  // A memo deleted on the handheld is deleted on the service, and nothing else changes there; then a HotSync
  // changes nothing on either side.
  std::string expected = serviceText();
  {
    auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(fx.ok());
    auto memos = fx->records("MemoDB");
    ASSERT_TRUE(memos.ok() && !memos->empty());
    const std::string line = "4: BODY=" + std::string(memos->front().data.c_str()) + "\n";
    ASSERT_NE(expected.find(line), std::string::npos) << expected;
    expected.erase(expected.find(line), line.size());
    ASSERT_TRUE(fx->handheldDelete("MemoDB", memos->front().uid).ok());
  }
  RunResult second = hotSync();
  EXPECT_EQ(second.status, 0) << second.text();
  EXPECT_EQ(serviceText(), expected);
  const std::string service = serviceText(), handheld = handheldText();
  RunResult third = hotSync();
  EXPECT_EQ(third.status, 0) << third.text();
  EXPECT_EQ(serviceText(), service);
  EXPECT_EQ(handheldText(), handheld);
}

// The date book fails in the engine (the handheld refuses to open its database): the failure is HotSync
// Manager's result, the later conduits stay quiet (a memo deleted on the handheld is not synchronised), and
// the next HotSync runs every section again.
TEST_F(HotSyncRoad, EngineFailureInTheDateBookQuietsTheRestUntilTheNextHotSync) {
  ASSERT_EQ(hotSync().status, 0);
  auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
  ASSERT_TRUE(fx.ok());
  auto memos = fx->records("MemoDB");
  ASSERT_TRUE(memos.ok() && !memos->empty());
  ASSERT_TRUE(fx->handheldDelete("MemoDB", memos->front().uid).ok());
  ASSERT_TRUE(fx->faults().add("fault sync.26 * match=DatebookDB fail").ok());

  RunResult failed = hotSync();
  EXPECT_NE(failed.status, 0) << failed.text();
  EXPECT_NE(failed.note.find("ApplicationCorvaneDateBook"), std::string::npos) << failed.note;
  for (const auto& c : failed.conduits) {
    if (c.key != "ApplicationCorvaneDateBook") {
      EXPECT_EQ(c.result, "0") << c.key;
    }
  }
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 2u)
      << "the memo pad ran after the failure";

  ASSERT_TRUE(fx->faults().clear().ok());
  RunResult next = hotSync();
  EXPECT_EQ(next.status, 0) << next.text();
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 1u);
}

// The results `outsidectl hotsync sync` printed, by conduit key.
std::map<std::string, std::string> conduitResults(const RunResult& r) {
  std::map<std::string, std::string> out;
  for (const auto& c : r.conduits) out[c.key] = c.result;
  return out;
}

// How the notifier heard that the HotSync ended: the HS_Notify answers of HotSync Manager's journal since seq.
std::vector<std::string> endNotices(outside::hotsync::Fixture& fx, int64_t since) {
  std::vector<std::string> out;
  for (const auto& e : fx.journal().entries("notifier").valueOr({}))
    if (e.seq > since && (e.result.starts_with("HS_Notify(2)") || e.result.starts_with("HS_Notify(3)")))
      out.push_back(e.result.substr(0, 12));
  return out;
}

int64_t lastSeq(outside::hotsync::Fixture& fx) {
  auto all = fx.journal().entries().valueOr({});
  return all.empty() ? 0 : all.back().seq;
}

// Cancels through `outsidectl hotsync sync`: the handheld ending the HotSync in the middle of the date book's
// writes, then the user pressing Cancel before the memo pad. Each time the conduits after the cancel are not
// run, the notifier hears HS_Notify(3), and nothing is lost, duplicated or deleted: the next HotSync completes
// every section; a handheld deletion made before a cancel in its section's read still travels afterwards.
TEST_F(HotSyncRoad, ACancelledHotSyncStopsThereAndTheNextCompletesIt) {
  const std::string kSync = std::string("outsidectl hotsync sync --user ") + kUser + " --timeout-ms 120000";
  auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
  ASSERT_TRUE(handheld.ok());
  const std::string service = serviceText();
  const std::vector<std::string> order = {"ApplicationCorvaneAddressBook", "ApplicationCorvaneDateBook",
                                          "ApplicationCorvaneEmail",       "ApplicationCorvaneExpense",
                                          "ApplicationCorvaneMemoPad",     "ApplicationCorvaneTodoList"};
  struct Case {
    const char* name;
    const char* handheldRule;  // SYNC20's (the handheld cancels)
    const char* hotSyncRule;   // HotSync Manager's (the user cancels)
    const char* cancelledIn;   // the conduit whose run the cancel ended, or none
    const char* firstNotRun;
  };
  const Case cases[] = {
      {"the handheld cancels in the date book", "fault sync.32 2 match=DatebookDB result=0x10004405", nullptr,
       "ApplicationCorvaneDateBook", "ApplicationCorvaneEmail"},
      {"the user cancels before the memo pad", nullptr, "fault hsm.cancel 1 match=ApplicationCorvaneMemoPad before",
       nullptr, "ApplicationCorvaneMemoPad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(handheld->faults().clear().ok());
    ASSERT_TRUE(hotsync_->faults().clear().ok());
    if (c.handheldRule) {
      ASSERT_TRUE(handheld->faults().add(c.handheldRule).ok());
    }
    if (c.hotSyncRule) {
      ASSERT_TRUE(hotsync_->faults().add(c.hotSyncRule).ok());
    }
    const int64_t since = lastSeq(*hotsync_);
    const auto run = ::testing::runTool(kSync);
    EXPECT_NE(run.status, 0) << run.out;
    auto parsed = RunResult::parse(run.out.substr(0, run.out.find("outsidectl hotsync sync:")));
    ASSERT_TRUE(parsed) << run.out;
    EXPECT_EQ(parsed->status, outside::hotsync::kStatusCancelled) << run.out;
    auto results = conduitResults(*parsed);
    bool after = false;
    for (const std::string& key : order) {
      after = after || key == c.firstNotRun;
      if (after) {
        EXPECT_EQ(results[key], "not run") << key;
      } else if (c.cancelledIn != nullptr && key == c.cancelledIn) {
        EXPECT_EQ(results[key], "4017") << "the engine sees the cancel as a cancel";
      } else {
        EXPECT_EQ(results[key], "0") << key;
      }
    }
    EXPECT_EQ(endNotices(*hotsync_, since), std::vector<std::string>{"HS_Notify(3)"});
    EXPECT_EQ(serviceText(), service) << "the cancelled HotSync changed the service";
  }
  EXPECT_EQ(handheldRecords("AddressDB"), 2u);
  EXPECT_EQ(handheldRecords("DatebookDB"), 2u) << "the date book, cancelled once, is complete after the second";
  EXPECT_EQ(handheldRecords("MemoDB"), 0u) << "the memo pad never ran";

  // A memo deleted on the handheld, and the handheld cancelling while the memo pad reads it (the HotSync after a
  // completed one reads the changed records only): the deletion waits for the next HotSync, and nothing else is
  // deleted on either side.
  ASSERT_TRUE(handheld->faults().clear().ok());
  ASSERT_TRUE(hotsync_->faults().clear().ok());
  RunResult full = hotSync();
  ASSERT_EQ(full.status, 0) << full.text();
  ASSERT_EQ(serviceText(), service);
  for (const char* db : {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"}) EXPECT_EQ(handheldRecords(db), 2u) << db;
  auto memos = handheld->records("MemoDB");
  ASSERT_TRUE(memos.ok() && !memos->empty());
  ASSERT_TRUE(handheld->handheldDelete("MemoDB", memos->front().uid).ok());
  const std::string handheldBefore = handheldText();
  ASSERT_TRUE(handheld->faults().add("fault sync.37 1 match=MemoDB result=0x10004405").ok());
  const int64_t since = lastSeq(*hotsync_);
  const auto cancelled = ::testing::runTool(kSync);
  EXPECT_NE(cancelled.status, 0) << cancelled.out;
  EXPECT_NE(cancelled.out.find("ApplicationCorvaneMemoPad"), std::string::npos) << cancelled.out;
  EXPECT_EQ(endNotices(*hotsync_, since), std::vector<std::string>{"HS_Notify(3)"});
  EXPECT_EQ(serviceText(), service) << cancelled.out;
  EXPECT_EQ(handheldText(), handheldBefore) << cancelled.out;
  ASSERT_TRUE(handheld->faults().clear().ok());
  RunResult next = hotSync();
  EXPECT_EQ(next.status, 0) << next.text();
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 1u);
  for (const char* db : {"DatebookDB", "AddressDB", "ToDoDB"}) EXPECT_EQ(handheldRecords(db), 2u) << db;
  EXPECT_EQ(handheldRecords("MemoDB"), 1u);
}

}  // namespace
}  // namespace hotsync::testing
