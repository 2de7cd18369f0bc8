// File: hotsync/hotsync_road_test.cpp
// The HotSync road end to end: HotSync Manager (HotSync.exe, resident, started by the test) runs a HotSync of
// a UserData user on request; its notifier CondNotify and the six conduits, the link server created by its
// class identifier, the engine, HandLink over the Sync Manager's handheld and NimboXlator over the CAP server
// stand-in on loopback synchronise four sections; mail and expense have no pair.
#include "hotsync/road_fixture.h"
#include "platform/base/clock.h"
#include "platform/base/process.h"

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
  for (const auto& c : failed.conduits)
    if (c.key != "ApplicationCorvaneDateBook") EXPECT_EQ(c.result, "0") << c.key;
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 2u)
      << "the memo pad ran after the failure";

  ASSERT_TRUE(fx->faults().clear().ok());
  RunResult next = hotSync();
  EXPECT_EQ(next.status, 0) << next.text();
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 1u);
}

}  // namespace
}  // namespace hotsync::testing
