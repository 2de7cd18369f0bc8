// File: connectors/handheld/handheld_database_test.cpp
// HandheldDatabase against the emulated handheld (SYNC20) and the HotSync log (HSLOG20), one table per group
// of behaviour. Reports go through the session log to the FeSSLog stand-in, whose journal counts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "connectors/handheld/handheld_database.h"
#include "outside/fesslog/fixture.h"
#include "outside/hslog20/fixture.h"
#include "outside/sync20/fixture.h"
#include "platform/module/resources.h"

namespace handheld {
namespace {

using outside::sync20::fourCc;

// The explicit length of 13 keeps the two trailing zero bytes, which constructing from the literal
// alone would cut off at the first NUL.
const std::string kTodo("\xF5\x8C\x02" "Buy milk\0\0", 13);

class DatabaseTest : public ::testing::Test {
 protected:
  // A fatal ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    auto fesslog = platform::module::load(outside::fesslog::Fixture::builtFile(NIMBO_FESSLOG_DIR,
                                                                               outside::fesslog::Build::Full));
    ASSERT_TRUE(fesslog) << fesslog.error().text();
    fesslog_ = *fesslog;
    auto res = platform::module::load("HandLinkres.dll");
    ASSERT_TRUE(res) << res.error().text();
    res_ = *res;
    auto fx = outside::sync20::Fixture::open();
    auto log = outside::hslog20::Fixture::open();
    auto sessionLog = outside::fesslog::Fixture::open();
    // All three fixtures must open before any is emplaced, so a partial failure leaves every
    // optional empty.
    ASSERT_TRUE(fx && log && sessionLog);
    fx_.emplace(std::move(*fx));
    log_.emplace(std::move(*log));
    sessionLog_.emplace(std::move(*sessionLog));
    // props_ repeats this database's name, creator and type, so OpenDatabase finds it rather than
    // creating one; tests that rename props_ get a fresh database instead.
    ASSERT_TRUE(fx_->addDatabase({"ToDoDB", 0, fourCc("todo"), fourCc("DATA")}));
    ASSERT_TRUE(fx_->setCategories("ToDoDB", {"Unfiled", "Business"}));
    props_.databaseName = "ToDoDB";
    props_.creator = fourCc("todo");
    props_.databaseType = fourCc("DATA");
    db_.setResources(res_);
    db_.AttachSyncProperties(&props_);
    // Paired with StandInEndHotSync in TearDown; a nonzero result fails SetUp.
    ASSERT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
  }
  void TearDown() override {
    StandInEndHotSync();
    platform::module::free(res_);
    platform::module::free(fesslog_);
  }

  // An ASSERT inside this helper returns only from open(), so the calling test goes on after a
  // failed open; -1 is the category that the whole-database reads below use.
  void open(int32_t overwriteCheck = 1, int32_t section = 4) {
    ASSERT_EQ(db_.SetCategoryFilter(section, -1), 0);
    ASSERT_EQ(db_.OpenDatabase(overwriteCheck, info_), 0) << db_.LastLogText();
    ASSERT_NE(db_.handle(), 0);
  }
  // A log that cannot be read adds a non-fatal failure and returns no entries, so size checks on
  // the result fail too.
  std::vector<outside::hslog20::Entry> lines() {
    auto e = log_->entries();
    EXPECT_TRUE(e);
    return e ? *e : std::vector<outside::hslog20::Entry>{};
  }
  // Counts the FeSSLog_Error_L calls the session-log fixture recorded since it was last cleared.
  size_t reports() {
    auto calls = sessionLog_->calls("FeSSLog_Error_L");
    EXPECT_TRUE(calls);
    return calls ? calls->size() : 0;
  }
  // Counts the handheld journal's entries for one call name such as "sync.36"; an unreadable
  // journal counts as 0 without failing.
  size_t calls(const char* call) {
    auto e = fx_->journal().entries(call);
    return e ? e->size() : 0;
  }
  // Loads a resource string into 256 bytes; tests use the result as a printf format for the
  // expected log text.
  std::string text(uint32_t id) {
    char buffer[256];
    platform::res::loadString(res_, id, buffer);
    return buffer;
  }
  // Empties the HotSync log, the session log and the handheld journal, so counts in the following
  // row or step start from zero.
  void clearLogs() {
    ASSERT_TRUE(log_->clear());
    ASSERT_TRUE(sessionLog_->clear());
    ASSERT_TRUE(fx_->journal().clear());
  }

  platform::module::Handle fesslog_ = nullptr;
  platform::module::Handle res_ = nullptr;
  std::optional<outside::sync20::Fixture> fx_;
  std::optional<outside::hslog20::Fixture> log_;
  std::optional<outside::fesslog::Fixture> sessionLog_;
  // db_ keeps a pointer to props_, so fields changed after open, such as syncType and firstRead,
  // are seen by later calls like ChooseReadMode.
  HotSyncProperties props_;
  HandheldDatabase db_;
  uint8_t buffer_[12000] = {};
  // info_ points at buffer_, with its size, 12000, passed just before the pointer; records read or
  // added go through this buffer.
  SyncRecordInfo info_{0, 0, 0, 0, 0, 0, 0, sizeof buffer_, buffer_};
};

// ExpenseDB does not exist, so OpenDatabase creates it on card 0 with the creator from props_ and
// the type DATA, left over from SetUp.
TEST_F(DatabaseTest, MissingDatabaseIsCreatedFromThePropertiesAndReadsAsAnEmptyCategoryBlock) {
  props_.databaseName = "ExpenseDB";
  props_.creator = fourCc("exps");
  props_.card = 0;
  open(1, 9);
  auto created = fx_->database("ExpenseDB");
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(**created, (outside::sync20::Database{"ExpenseDB", 0, fourCc("exps"), fourCc("DATA")}));
  EXPECT_EQ(reports(), 0u) << "an absent database is no failure";

  // Filling with 0xEE first means every zero checked below was written by ReadCategoryBlock.
  uint8_t block[kCategoryBlockSize];
  std::memset(block, 0xEE, sizeof block);
  ASSERT_EQ(db_.ReadCategoryBlock(block), 0);
  // Names sit in 16-byte slots from offset 2, so "Unfiled" is slot 0 and slot 1 starts at offset
  // 18, where "Travel" is copied to become names[1].
  EXPECT_STREQ(reinterpret_cast<char*>(block) + 2, "Unfiled");
  for (int i = 2 + 16; i < kCategoryBlockSize; ++i) ASSERT_EQ(block[i], 0) << i;

  // Without MarkCategoriesChanged nothing is written; with it the whole block is.
  std::memcpy(block + 2 + 16, "Travel", 7);
  block[258 + 1] = 16;
  // Writing succeeds but makes no sync.39 call until MarkCategoriesChanged; the second write makes
  // exactly one.
  ASSERT_EQ(db_.WriteCategoryBlock(block), 0);
  EXPECT_EQ(calls("sync.39"), 0u);
  db_.MarkCategoriesChanged();
  ASSERT_EQ(db_.WriteCategoryBlock(block), 0);
  EXPECT_EQ(calls("sync.39"), 1u);
  ASSERT_EQ(db_.CloseDatabase(0, -1, "", "Expense", 0, 1), 0);
  auto names = fx_->categories("ExpenseDB");
  ASSERT_TRUE(names);
  EXPECT_EQ((*names)[0], "Unfiled");
  EXPECT_EQ((*names)[1], "Travel");
  auto stored = fx_->appInfo("ExpenseDB");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), size_t{kCategoryBlockSize});
}

// Each row opens its own HandheldDatabase over a freshly set application block, so no state
// carries between rows.
TEST_F(DatabaseTest, ShortAndLongAppBlocks) {
  struct Row {
    const char* name;
    size_t stored;        // bytes of the application block on the handheld
    size_t writtenBack;   // its size after the categories were written
  };
  const Row rows[] = {{"shorter than a category block", 100, kCategoryBlockSize},
                      {"longer, with data of its own after the categories", 300, 300}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string appInfo(row.stored, 'A');
    ASSERT_TRUE(fx_->setAppInfo("ToDoDB", appInfo));
    HandheldDatabase db;
    db.setResources(res_);
    db.AttachSyncProperties(&props_);
    ASSERT_EQ(db.SetCategoryFilter(4, -1), 0);
    ASSERT_EQ(db.OpenDatabase(1, info_), 0);
    uint8_t block[kCategoryBlockSize];
    std::memset(block, 0xEE, sizeof block);
    ASSERT_EQ(db.ReadCategoryBlock(block), 0);
    // Bytes 0 and 1 read as zero even though the stored block has 'A' there.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    // With 100 stored bytes, indexes 2 to 99 read 'A' and everything after reads zero; with 300
    // bytes, every index up to the block size reads 'A'.
    for (size_t i = 2; i < kCategoryBlockSize; ++i) ASSERT_EQ(block[i], i < row.stored ? 'A' : 0) << i;
    db.MarkCategoriesChanged();
    block[2] = 'B';
    ASSERT_EQ(db.WriteCategoryBlock(block), 0);
    // The block reaches the handheld only when the database is closed, so the stored size is
    // checked afterwards: 100 bytes come back padded to a full block, and 300 bytes keep their
    // tail.
    db.CloseDatabase(0, 0, "", "To Do", 0, 1);
    auto stored = fx_->appInfo("ToDoDB");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->size(), row.writtenBack);
    EXPECT_EQ((**stored)[2], 'B');
    if (row.stored > kCategoryBlockSize) {
      EXPECT_EQ((*stored)->substr(kCategoryBlockSize), std::string(row.stored - kCategoryBlockSize, 'A'));
    }
  }
}

// The fault rule makes the first sync.27 return 0x4005, which OpenDatabase returns as 4005 with
// one report and one log line.
TEST_F(DatabaseTest, FailedCreateIsReportedOnceAndLeavesNoHandle) {
  props_.databaseName = "ExpenseDB";
  ASSERT_TRUE(fx_->faults().add("fault sync.27 1 result=0x4005"));
  ASSERT_EQ(db_.SetCategoryFilter(9, -1), 0);
  EXPECT_EQ(db_.OpenDatabase(1, info_), 4005);
  EXPECT_EQ(db_.handle(), 0);
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(lines().size(), 1u);
  // Closing after the failed open still returns 0 and makes one sync.23 call.
  EXPECT_EQ(db_.CloseDatabase(0, 0, "", "Expense", 0, 0), 0);
  EXPECT_EQ(calls("sync.28"), 0u) << "no close of a handle the create never gave";
  EXPECT_EQ(calls("sync.23"), 1u);
}

TEST_F(DatabaseTest, MailNeedsOs2) {
  struct Row {
    const char* name;
    uint32_t rom;
    int32_t overwriteCheck;
    int32_t expected;
  };
  ASSERT_TRUE(fx_->addDatabase({"MailDB", 0, fourCc("mail"), fourCc("DATA")}));
  props_.databaseName = "MailDB";
  // The open is refused only for the OS 1.x ROM with overwriteCheck 0; the same ROM with
  // overwriteCheck 1 opens.
  const Row rows[] = {{"OS 1.x", 0x01003000, 0, kCodeMailNeedsOs2},
                      {"OS 2.0", 0x02003000, 0, 0},
                      {"OS 1.x, open flag set", 0x01003000, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearLogs();
    ASSERT_TRUE(fx_->setRom(row.rom));
    HandheldDatabase db;
    db.setResources(res_);
    db.AttachSyncProperties(&props_);
    ASSERT_EQ(db.SetCategoryFilter(7, -1), 0);
    EXPECT_EQ(db.OpenDatabase(row.overwriteCheck, info_), row.expected);
    if (row.expected != 0) {
      ASSERT_EQ(lines().size(), 1u);
      char want[256];
      // The expected line is resource 541 formatted with 541 as its argument, logged with activity
      // -1.
      std::snprintf(want, sizeof want, text(541).c_str(), 541ul);
      EXPECT_EQ(lines()[0].text, want);
      EXPECT_EQ(lines()[0].activity, -1);
      EXPECT_EQ(reports(), 1u);
      EXPECT_TRUE(db.HasError());
    }
    db.CloseDatabase(0, 0, "", "Mail", 0, 0);
  }
}

// Sync type 3 at open makes one sync.41 call and sets overwrite(); from then on any requested mode
// from 0 to 2 becomes 3, and the record added before the open no longer counts.
TEST_F(DatabaseTest, SyncType3ErasesOnceThenEveryReadModeIs3) {
  ASSERT_TRUE(fx_->addRecord("ToDoDB", kTodo));
  props_.syncType = 3;
  open(1);
  EXPECT_EQ(calls("sync.41"), 1u);
  EXPECT_TRUE(db_.overwrite());
  for (int32_t requested : {0, 1, 2}) {
    int32_t mode = requested;
    ASSERT_EQ(db_.ChooseReadMode(0, mode), 0);
    EXPECT_EQ(mode, 3);
  }
  int32_t count = -1;
  ASSERT_EQ(db_.GetRecordCount(count), 0);
  EXPECT_EQ(count, 0);
  db_.CloseDatabase(0, -1, "", "To Do", 0, 0);
}

TEST_F(DatabaseTest, ReadModeBySyncTypeAndFirstRead) {
  struct Row {
    int32_t syncType;
    uint32_t firstRead;
    int32_t requested;
    int32_t expected;
  };
  // Traced: with sync type 0 a request of 1 stays 1 unless first-read is 1, which turns it into 3;
  // with sync type 1 requests of 1 and 2 drop to 0; a request of 0 stays 0, and 3 stays 3.
  const Row rows[] = {{0, 0, 1, 1}, {1, 0, 1, 0}, {1, 0, 2, 0}, {0, 0, 0, 0}, {0, 1, 1, 3}, {1, 0, 3, 3}};
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "sync type " << row.syncType << " first-read " << row.firstRead
                                    << " requested " << row.requested);
    props_.syncType = row.syncType;
    props_.firstRead = row.firstRead;
    int32_t mode = row.requested;
    ASSERT_EQ(db_.ChooseReadMode(0, mode), 0);
    EXPECT_EQ(mode, row.expected);
    EXPECT_EQ(db_.readMode(), row.expected);
  }
  db_.CloseDatabase(0, 0, "", "To Do", 0, 0);
}

TEST_F(DatabaseTest, ReadsEndAt4006Or4241AndNeverPastTheCount) {
  // Record a and record c go into category 1 with the third argument, and b is added with zeros; c
  // is then archived, which gives the third read its status of 2.
  auto a = fx_->handheldAdd("ToDoDB", kTodo, 1);
  ASSERT_TRUE(a);
  auto b = fx_->addRecord("ToDoDB", kTodo, 0, 0);
  auto c = fx_->handheldAdd("ToDoDB", kTodo, 1);
  ASSERT_TRUE(b && c);
  ASSERT_TRUE(fx_->handheldArchive("ToDoDB", *c));
  open();
  int32_t mode = 0;
  ASSERT_EQ(db_.ChooseReadMode(0, mode), 0);
  int32_t count = 0;
  ASSERT_EQ(db_.GetRecordCount(count), 0);
  ASSERT_EQ(count, 3);
  int32_t status = -1;
  std::vector<int32_t> statuses;
  while (db_.ReadNextRecord(status, info_) == 0) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 2}));
  size_t reads = calls("sync.36");
  // Once the count of three is reached, the next read ends with kCodeNoMoreRecords and makes no
  // further sync.36 call.
  EXPECT_EQ(db_.ReadNextRecord(status, info_), kCodeNoMoreRecords);
  EXPECT_EQ(calls("sync.36"), reads) << "the count is reached without a call";

  // A second pass starts from the first record again.
  ASSERT_EQ(db_.GetRecordCount(count), 0);
  ASSERT_EQ(db_.ReadNextRecord(status, info_), 0);
  EXPECT_EQ(info_.recordId, *a);

  // Filtered: category 1 has two records; the third read ends with 4241.
  ASSERT_EQ(db_.GetRecordCount(count), 0);
  ASSERT_EQ(db_.SetCategoryFilter(4, 1), 0);
  EXPECT_EQ(db_.ReadNextRecord(status, info_), 0);
  EXPECT_EQ(db_.ReadNextRecord(status, info_), 0);
  EXPECT_EQ(status, kRecordDeleted);
  EXPECT_EQ(db_.ReadNextRecord(status, info_), kCodeNoMoreInCategory);
  // Reaching the end of the records or of a category is neither reported nor flagged as an error.
  EXPECT_EQ(reports(), 0u);
  EXPECT_FALSE(db_.HasError());
  db_.CloseDatabase(0, -1, "", "To Do", 0, 0);
}

TEST_F(DatabaseTest, LargestRecordIdIsTenDigits) {
  // The next id is 4294967295, the largest 32-bit value, so the new record's id text is ten digits
  // long.
  ASSERT_TRUE(fx_->setNextUid("ToDoDB", 4294967295u));
  open();
  std::memcpy(buffer_, kTodo.data(), kTodo.size());
  info_.recordSize = static_cast<uint32_t>(kTodo.size());
  const char* id = nullptr;
  ASSERT_EQ(db_.AddRecord(id, info_), 0);
  EXPECT_STREQ(id, "4294967295");
  EXPECT_EQ(db_.ReadRecordById("4294967295", info_), kRecordLive);
  // One more than fits in 32 bits matches no record, so the read gives kRecordDeleted.
  EXPECT_EQ(db_.ReadRecordById("4294967296", info_), kRecordDeleted) << "no record can have that id";
  db_.CloseDatabase(0, 0, "", "To Do", 0, 1);
}

TEST_F(DatabaseTest, ReadAndDeleteByIdResults) {
  struct Row {
    const char* name;
    const char* fault;  // a rule for the call, or none
    int32_t readResult;
    int32_t deleteResult;
    size_t reports;
  };
  // Absent id 77 reads as kRecordDeleted and deletes with 0 and no report; the link-failure fault
  // maps to 4116 on read but to kCodeWriteFailed on delete.
  const Row rows[] = {
      {"not there", nullptr, kRecordDeleted, 0, 0},
      {"cancel", "result=0x10004405", kCodeCancelled, kCodeCancelled, 2},
      {"link failure", "result=0x10002403", 4116, kCodeWriteFailed, 2},
  };
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearLogs();
    // The error flag, the logs and the faults are reset per row, so HasError and the counts
    // reflect that row alone.
    db_.ClearErrorFlag();
    ASSERT_TRUE(fx_->faults().clear());
    if (row.fault) {
      // The "*" applies the fault to every sync.35 and sync.33 call, so both the read and the
      // delete fail and each adds one report and one line.
      ASSERT_TRUE(fx_->faults().add(std::string("fault sync.35 * ") + row.fault));
      ASSERT_TRUE(fx_->faults().add(std::string("fault sync.33 * ") + row.fault));
    }
    EXPECT_EQ(db_.ReadRecordById("77", info_), row.readResult);
    EXPECT_EQ(db_.DeleteRecordById("77", info_), row.deleteResult);
    EXPECT_EQ(reports(), row.reports);
    EXPECT_EQ(lines().size(), row.reports);
    EXPECT_EQ(db_.HasError(), row.reports > 0);
    if (row.reports > 0) {
      EXPECT_EQ(lines()[1].activity, kActivityDelete);
    }
  }
  db_.CloseDatabase(0, 0, "", "To Do", 0, 1);
}

TEST_F(DatabaseTest, CloseOutcomes) {
  struct Row {
    const char* name;
    int32_t readMode;
    int32_t outcome;
    int16_t count;
    int32_t importFlag;
    size_t cleanups;  // calls of 40 and of 31 each
    std::vector<int32_t> activities;
  };
  // The sync.40 and sync.31 clean-ups happen only with outcome -1 and read mode 0; read mode -1
  // skips them, and an import flag adds an end line of ok or failed.
  const std::vector<Row> rows = {
      {"export completed", 0, -1, 0, 0, 1, {}},
      {"export ended at 4006", 0, 1, 0, 0, 0, {}},
      {"import completed", 0, -1, 0, 1, 1, {kActivityEndOk}},
      {"import failed", 0, 0, 0, 1, 0, {kActivityEndFailed}},
      {"read mode -1", -1, -1, 0, 0, 0, {kActivityEndOk}},
      {"with a count", 0, 2, 5, 0, 0, {kActivityOpen, kActivityWrite}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandheldDatabase db;
    db.setResources(res_);
    db.AttachSyncProperties(&props_);
    ASSERT_EQ(db.SetCategoryFilter(4, -1), 0);
    ASSERT_EQ(db.OpenDatabase(1, info_), 0);
    // Logs are cleared after the open, so the counts and lines cover CloseDatabase alone.
    clearLogs();
    db.SetReadMode(row.readMode);
    EXPECT_EQ(db.CloseDatabase(row.count, row.outcome, "", "To Do", 3, row.importFlag), 0);
    EXPECT_EQ(calls("sync.40"), row.cleanups);
    EXPECT_EQ(calls("sync.31"), row.cleanups);
    EXPECT_EQ(calls("sync.28"), 1u);
    EXPECT_EQ(calls("sync.23"), 1u);
    std::vector<int32_t> activities;
    for (const auto& line : lines()) activities.push_back(line.activity);
    EXPECT_EQ(activities, row.activities);
    EXPECT_EQ(db.handle(), 0);
    EXPECT_EQ(db.conduit(), 0u);
  }
  // A failed clean-up is reported and mapped; closing and unregistering still happen.
  clearLogs();
  HandheldDatabase db;
  db.setResources(res_);
  db.AttachSyncProperties(&props_);
  ASSERT_EQ(db.SetCategoryFilter(4, -1), 0);
  ASSERT_EQ(db.OpenDatabase(1, info_), 0);
  // 0x400B maps to 4005, as in the MapSyncError rows; closing (sync.28) and sync.23 still happen
  // once, and the log gets a purge line and then an ok end line.
  ASSERT_TRUE(fx_->faults().add("fault sync.40 1 result=0x400B"));
  db.SetReadMode(0);
  EXPECT_EQ(db.CloseDatabase(0, -1, "", "To Do", 0, 1), 4005);
  EXPECT_EQ(calls("sync.28"), 1u);
  EXPECT_EQ(calls("sync.23"), 1u);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].activity, kActivityPurge);
  EXPECT_EQ(lines()[1].activity, kActivityEndOk);
}

// MapSyncError over its rows, each driven by a fault rule on the record count (activity 8).
struct MapRow {
  int32_t result;
  int32_t stringId;
  int32_t code;
};

// Each parameter row runs in a fresh DatabaseTest set-up.
class MapSyncErrorTest : public DatabaseTest, public ::testing::WithParamInterface<MapRow> {};

TEST_P(MapSyncErrorTest, OneReportOneLineTheCodeAndTheFlag) {
  const MapRow& row = GetParam();
  open();
  const char* id = nullptr;
  std::memcpy(buffer_, kTodo.data(), kTodo.size());
  info_.recordSize = static_cast<uint32_t>(kTodo.size());
  // The added record takes id 1, the number the id-quoting rows format into their text.
  ASSERT_EQ(db_.AddRecord(id, info_), 0);  // the last record id the "id" rows quote
  clearLogs();
  char rule[64];
  std::snprintf(rule, sizeof rule, "fault sync.GetDBRecordCount 1 result=0x%x", static_cast<unsigned>(row.result));
  ASSERT_TRUE(fx_->faults().add(rule));
  int32_t count = 0;
  EXPECT_EQ(db_.GetRecordCount(count), row.code);
  EXPECT_TRUE(db_.HasError());
  auto reported = sessionLog_->calls("FeSSLog_Error_L");
  ASSERT_TRUE(reported);
  ASSERT_EQ(reported->size(), 1u);
  // The report ends with the decimal result and code=8, so 0x4006 is reported as value=16390.
  EXPECT_EQ(reported->front().args.substr(reported->front().args.find("value=")),
            "value=" + std::to_string(row.result) + " code=8");
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].activity, kActivityRead);
  char want[256];
  // Rows whose syncErrorRow entry quotes an id format the string with 1 and then the result; the
  // other rows format it with the result alone.
  if (syncErrorRow(row.result).quotesId)
    std::snprintf(want, sizeof want, text(static_cast<uint32_t>(row.stringId)).c_str(), 1ul,
                  static_cast<unsigned long>(static_cast<uint32_t>(row.result)));
  else
    std::snprintf(want, sizeof want, text(static_cast<uint32_t>(row.stringId)).c_str(),
                  static_cast<unsigned long>(static_cast<uint32_t>(row.result)));
  EXPECT_EQ(logged[0].text, want);
  EXPECT_STREQ(db_.LastLogText(), want);
  db_.CloseDatabase(0, 0, "", "To Do", 0, 0);
}

// Several results share one text, for example 0x400D, 0x4011 and 0x4015 all use 524 and map to
// 4116; 0x12345, absent from the table, gets the same 529 and 4031 as 0x4012.
INSTANTIATE_TEST_SUITE_P(
    Rows, MapSyncErrorTest,
    ::testing::Values(MapRow{0x4003, 514, 4005}, MapRow{0x4004, 515, 4101}, MapRow{0x4005, 516, 4005},
                      MapRow{0x4006, 517, 4039}, MapRow{0x4007, 518, 4022}, MapRow{0x4009, 520, 4038},
                      MapRow{0x400A, 521, 4073}, MapRow{0x400B, 522, 4005}, MapRow{0x400C, 523, 4005},
                      MapRow{0x400D, 524, 4116}, MapRow{0x4011, 524, 4116}, MapRow{0x4015, 524, 4116},
                      MapRow{0x4013, 525, 4003}, MapRow{0x4014, 526, 4045}, MapRow{0x10004403, 527, 4005},
                      MapRow{0x10004405, 528, 4017}, MapRow{0x10002402, 531, 4116}, MapRow{0x10002403, 532, 4116},
                      MapRow{0x10002404, 533, 4116}, MapRow{0x10002405, 535, 4116}, MapRow{0x1000240D, 535, 4116},
                      MapRow{0x10002406, 534, 4116}, MapRow{0x1000240A, 534, 4116}, MapRow{0x1000240C, 534, 4116},
                      MapRow{0x1000240B, 536, 4116}, MapRow{0x1000240E, 537, 4116}, MapRow{0x4012, 529, 4031},
                      MapRow{0x12345, 529, 4031}));

}  // namespace
}  // namespace handheld
