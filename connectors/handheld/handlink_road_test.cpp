// The handheld road end to end: the engine runs the address-book pair of MemLink A and HandLink inside
// HotSyncs of the emulated handheld, as the link server runs a handheld section: a first run both ways, changes
// and deletes on each side, and a run after that writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connectors/handheld/handheld_test_records.h"
#include "connectors/handheld/notify_double.h"
#include "cvutil/hotsync_registry.h"
#include "engine/engine.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace handheld {
namespace {

using test_records::kHandheldSystem;

class HandheldRoad : public testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    for (const char* module : {"MemLink.dll", "HandLink.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      ASSERT_EQ(reg.status, 0) << reg.out;
    }
    ASSERT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    for (const std::string& clsid : {platform::com::toString(memlink::kClsidA), std::string(cvengine::kHotSyncClsid)}) {
      auto r = cvengine::registerConnector(*store_, clsid, hub);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, memlink::kSystemA, kHandheldSystem, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    memPath_ = root() + "/a.mls";
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 0, memPath_).ok());
    auto pairs = store_->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const auto& p : *pairs) {
      if (p.type == 3) contacts_ = p.id;
    }
    ASSERT_GT(contacts_, 0);
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok());
    fx_.emplace(std::move(*fx));
    ASSERT_TRUE(fx_->addDatabase({"AddressDB", 0, notify_double::fourCc("addr"), notify_double::fourCc("DATA")}).ok());
    ASSERT_TRUE(fx_->setCategories("AddressDB", {"Unfiled", "Business"}).ok());
    notify_double::write({"AddressDB", "addr", "DATA", 1, 0, 0});
  }

  // One run of the contacts pair in a HotSync; every handle and conduit is closed at its end.
  cvengine::sync::RunReport run(int32_t expected = 0, std::function<bool()> cancelled = {}, int64_t pair = 0) {
    cvengine::sync::RunReport report;
    EXPECT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
    int32_t r = cvengine::sync::runPairStandalone(*store_, pair ? pair : contacts_, "default", {}, &report,
                                                  std::move(cancelled));
    EXPECT_EQ(StandInEndHotSync(), 0);
    std::string log;
    for (const std::string& line : report.log) log += line + "\n";
    EXPECT_EQ(r, expected) << log;
    return report;
  }
  void addPeople(int n) {
    memlink::Store m = mem();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(m.add({{"Last", "Person" + std::to_string(i)}, {"First", "Pat"}}).ok());
  }
  memlink::Store mem() {
    auto s = memlink::Store::open(memPath_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  size_t handheldRecords() {
    auto r = fx_->records("AddressDB");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->size() : 0;
  }

  std::unique_ptr<cvengine::Store> store_;
  std::optional<outside::sync20::Fixture> fx_;
  std::string memPath_;
  int64_t contacts_ = 0;
};

TEST_F(HandheldRoad, ContactsTravelBothWaysAndAThirdRunWritesNothing) {
  std::string lee, kim;
  {
    memlink::Store m = mem();
    auto a = m.add({{"Last", "Lee"}, {"First", "Pat"}, {"Company", "Acme"}, {"Email", "pat@example.com"}});
    auto b = m.add({{"Last", "Kim"}, {"First", "Jo"}, {"City", "Oslo"}});
    ASSERT_TRUE(a.ok() && b.ok());
    lee = *a;
    kim = *b;
  }
  auto first = run();
  EXPECT_EQ(first.writes[1], 2u);
  EXPECT_EQ(handheldRecords(), 2u);

  // A change and a delete on the desktop side reach the handheld.
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.put(lee, {{"Last", "Lee"}, {"First", "Pat"}, {"Company", "Acme Ltd"}, {"Email", "pat@example.com"}}).ok());
    ASSERT_TRUE(m.remove(kim).ok());
  }
  auto second = run();
  EXPECT_EQ(second.writes[1], 2u);
  EXPECT_EQ(second.writes[0], 0u);
  EXPECT_EQ(handheldRecords(), 1u);

  // A delete on the handheld reaches the desktop side.
  auto records = fx_->records("AddressDB");
  ASSERT_TRUE(records.ok() && records->size() == 1u);
  ASSERT_TRUE(fx_->handheldDelete("AddressDB", (*records)[0].uid).ok());
  auto third = run();
  EXPECT_EQ(third.writes[0], 1u);
  EXPECT_EQ(mem().liveCount(), 0u);

  auto quiet = run();
  EXPECT_EQ(quiet.writes[0], 0u);
  EXPECT_EQ(quiet.writes[1], 0u);
  EXPECT_EQ(quiet.failures, 0u);
}

TEST_F(HandheldRoad, AWriteFailingAtRecordKIsWrittenByTheRerun) {
  addPeople(3);
  ASSERT_TRUE(fx_->faults().add("fault sync.32 2 result=0x4005").ok());
  auto failed = run(cvengine::kCodeRecordsSkipped);
  EXPECT_EQ(failed.writes[1], 2u);
  EXPECT_EQ(failed.failures, 1u);
  EXPECT_EQ(handheldRecords(), 2u);
  ASSERT_TRUE(fx_->faults().clear().ok());
  auto rerun = run();
  EXPECT_EQ(rerun.writes[1], 1u);
  EXPECT_EQ(rerun.writes[0], 0u);
  EXPECT_EQ(handheldRecords(), 3u);
  auto quiet = run();
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
}

TEST_F(HandheldRoad, ACancelWhileReadingDeletesNothing) {
  addPeople(3);
  run();
  ASSERT_EQ(handheldRecords(), 3u);
  {
    memlink::Store m = mem();
    const std::string uid = m.all().front().uid;
    ASSERT_TRUE(m.remove(uid).ok());
  }
  int polls = 0;
  run(cvengine::kCodeCancelled, [&] { return ++polls >= 2; });
  EXPECT_EQ(handheldRecords(), 3u);  // nothing deleted on the handheld
  EXPECT_EQ(mem().liveCount(), 2u);
  auto rerun = run();
  EXPECT_EQ(rerun.writes[1], 1u);  // the deletion goes through once the run is not cancelled
  EXPECT_EQ(handheldRecords(), 2u);
}

// A fast HotSync (sync type 0, after a run of the pair) reads only what the handheld flagged changed or deleted,
// never a record by index; what it flagged still travels, and an export that met a record it could not read
// leaves the flags, so the next fast HotSync meets that record again rather than losing its change.
TEST_F(HandheldRoad, AFastHotSyncReadsTheHandheldsChangesOnly) {
  using test_records::addressRecord;
  addPeople(4);
  run();  // a slow HotSync (the double's sync type 1) links everything
  ASSERT_EQ(handheldRecords(), 4u);
  ASSERT_TRUE(notify_double::write({"AddressDB", "addr", "DATA", 0, 0, 0}));
  auto reads = [&] {
    std::map<std::string, size_t> n;
    for (const auto& e : fx_->journal().entries().valueOr({})) ++n[e.call];
    EXPECT_TRUE(fx_->journal().clear().ok());
    return n;
  };
  reads();
  auto quiet = run();
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  auto calls = reads();
  EXPECT_EQ(calls["sync.36"], 0u);
  EXPECT_EQ(calls["sync.37"], 1u);  // the end of the changed records, at once

  auto records = fx_->records("AddressDB");
  ASSERT_TRUE(records.ok() && records->size() == 4u);
  ASSERT_TRUE(fx_->handheldModify("AddressDB", (*records)[0].uid, addressRecord("Person0", "Sam")).ok());
  ASSERT_TRUE(fx_->handheldDelete("AddressDB", (*records)[1].uid).ok());
  ASSERT_TRUE(fx_->handheldAdd("AddressDB", addressRecord("Quinn", "Alex")).ok());
  auto changes = run();
  EXPECT_EQ(changes.writes[0], 3u);  // the change, the deletion and the new record reach MemLink
  EXPECT_EQ(changes.writes[1], 0u);
  EXPECT_EQ(reads()["sync.37"], 4u);
  std::vector<std::string> names;
  const memlink::Store desktop = mem();
  for (const auto& r : desktop.all()) {
    if (!r.deleted) names.push_back(r.fields.at("Last") + "/" + r.fields.at("First"));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Person0/Sam", "Person2/Pat", "Person3/Pat", "Quinn/Alex"}));

  // A changed record that does not decode: the run skips it and keeps the handheld's flags.
  records = fx_->records("AddressDB");
  ASSERT_TRUE(records.ok());
  ASSERT_TRUE(fx_->handheldModify("AddressDB", records->back().uid, std::string("\x01", 1)).ok());
  ASSERT_TRUE(fx_->handheldModify("AddressDB", records->front().uid, addressRecord("Person0", "Max")).ok());
  auto skipped = run(cvengine::kCodeRecordsSkipped);
  EXPECT_EQ(skipped.writes[0], 1u);
  for (const auto& r : fx_->records("AddressDB").valueOr({})) {
    if (r.uid != records->back().uid && r.uid != records->front().uid) continue;
    EXPECT_NE(r.attributes & kSyncAttrDirty, 0) << "record " << r.uid << " lost its change flag";
  }
  ASSERT_TRUE(fx_->handheldModify("AddressDB", records->back().uid, addressRecord("Quinn", "Lee")).ok());
  auto mended = run();
  EXPECT_EQ(mended.writes[0], 1u);
  EXPECT_EQ(mended.failures, 0u);
  auto after = run();
  EXPECT_EQ(after.writes[0] + after.writes[1], 0u);
  EXPECT_EQ(mem().liveCount(), 4u);
}

// Mail and expense between MemLink B and databases the handheld lacks at first (created by the connector): each
// mail goes into the folder it names, a mail deleted on the desktop stays on the handheld marked deleted and is
// never brought back, and a mileage expense travels.
TEST_F(HandheldRoad, MailKeepsItsFolderAndADeletedMailStaysDeleted) {
  // MemLink B has the mail and expense sections; without a data file it keeps one file per section.
  auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
  ASSERT_TRUE(cvengine::registerConnector(*store_, platform::com::toString(memlink::kClsidB), hub).ok());
  auto pair = cvengine::sync::addPair(*store_, memlink::kSystemB, kHandheldSystem, true);
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  int64_t mailPair = 0, expensePair = 0;
  auto pairs = store_->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  for (const auto& p : *pairs) {
    if (p.systemPair == *pair && p.type == 7) mailPair = p.id;
    if (p.systemPair == *pair && p.type == 9) expensePair = p.id;
  }
  ASSERT_GT(mailPair, 0);
  ASSERT_GT(expensePair, 0);
  auto sectionFile = [](int32_t section) {
    return platform::Home::current().path() + "/memlink/" + std::to_string(memlink::kSystemB) + "-" +
           std::to_string(section) + ".mls";
  };
  std::filesystem::create_directories(platform::Home::current().path() + "/memlink");
  std::string hi;
  notify_double::write({"MailDB", "mail", "DATA", 1, 0, 0});
  auto mailStore = [&] {
    auto st = memlink::Store::open(sectionFile(7));
    EXPECT_TRUE(st.ok()) << st.error().text();
    return std::move(*st);
  };
  {
    memlink::Store m = mailStore();
    auto a = m.add({{"Date", "20261210"}, {"Time", "0930"}, {"Subject", "Hi"}, {"Body", "hello"}, {"Folder", "Inbox"}});
    auto b = m.add({{"Date", "20261211"}, {"Time", "1000"}, {"Subject", "Minutes"}, {"Body", "notes"},
                    {"Folder", "Filed"}});
    ASSERT_TRUE(a.ok() && b.ok());
    hi = *a;
  }
  auto first = run(0, {}, mailPair);
  EXPECT_EQ(first.writes[1], 2u);
  auto mail = fx_->records("MailDB");
  ASSERT_TRUE(mail.ok());
  std::vector<int> folders;
  for (const auto& r : *mail) folders.push_back(r.category);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<int>{0, 3}));  // Inbox and Filed

  ASSERT_TRUE(mailStore().remove(hi).ok());
  auto second = run(0, {}, mailPair);
  EXPECT_EQ(second.writes[1], 1u);
  EXPECT_EQ(second.writes[0], 0u);
  mail = fx_->records("MailDB");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->size(), 2u);  // kept, marked deleted
  auto quiet = run(0, {}, mailPair);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  EXPECT_EQ(mailStore().liveCount(), 1u);

  notify_double::write({"ExpenseDB", "exps", "DATA", 1, 0, 0});
  {
    auto st = memlink::Store::open(sectionFile(9));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->add({{"Date", "20261201"}, {"Type", "Mileage"}, {"Mileage", "42"}, {"Vendor", "Trip"}}).ok());
  }
  auto expense = run(0, {}, expensePair);
  EXPECT_EQ(expense.writes[1], 1u);
  auto records = fx_->records("ExpenseDB");
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->size(), 1u);
  auto again = run(0, {}, expensePair);
  EXPECT_EQ(again.writes[0] + again.writes[1], 0u);
}

}  // namespace
}  // namespace handheld
