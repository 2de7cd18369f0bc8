// File: outside/sync20/contract_test.cpp
// SYNC20.dll against its call table, with calls and bytes written by hand (never by the handheld codec).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <sstream>
#include "platform/base/fs.h"
#include <thread>

#include "outside/common/ctl.h"
#include "outside/common/fault_switch.h"
#include "outside/sync20/api.h"
#include "outside/sync20/ctl.h"
#include "outside/sync20/fixture.h"
#include "platform/module/module.h"

namespace outside::sync20 {
namespace {

// A to-do record: due date 2026-12-12 ((122 << 9) | (12 << 5) | 12), priority 2, "Buy milk", empty note.
const std::string kTodo("\xF5\x8C\x02" "Buy milk\0\0", 13);
// The explicit length of 15 keeps the trailing zero byte, which a plain C-string constructor would
// drop: 8 bytes of "Shopping", the newline, 5 of "bread" and the zero.
const std::string kMemo("Shopping\nbread\0", 15);

class Sync20Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the store of the current home for kDefaultUser, the same user that begin() starts the
    // HotSync for.
    auto opened = Fixture::open();
    ASSERT_TRUE(opened) << opened.error().text();
    fx_.emplace(std::move(*opened));
    ASSERT_TRUE(fx_->addDatabase({"ToDoDB", 0, fourCc("todo"), fourCc("DATA")}));
    ASSERT_TRUE(fx_->setCategories("ToDoDB", {"Unfiled", "Business", "Personal"}));
  }
  void TearDown() override {
    // A test that stops while a HotSync is active would otherwise make the next
    // StandInBeginHotSync return kSyncErrNotNow.
    if (active_) StandInEndHotSync();
  }
  // Begins a HotSync and registers the conduit.
  void begin() {
    ASSERT_EQ(StandInBeginHotSync(kDefaultUser), 0);
    active_ = true;
    // Registration must follow the begin, because SyncRegister outside a HotSync gives
    // kSyncErrNotNow.
    ASSERT_EQ(SyncRegister(&conduit_), 0);
    ASSERT_NE(conduit_, 0u);
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void; on failure the handle stays 0.
  uint8_t open(const char* name) {
    uint8_t h = 0;
    EXPECT_EQ(SyncOpenDatabase(name, 0, &h, 0xF0), 0) << name;
    return h;
  }
  // addRecord stores the attributes as given, so records added here are not dirty unless attr says
  // so; 0 is returned on failure for the same ASSERT reason as open().
  uint32_t add(const std::string& bytes, uint8_t attr = 0, uint8_t cat = 0) {
    auto uid = fx_->addRecord("ToDoDB", bytes, attr, cat);
    EXPECT_TRUE(uid);
    return uid ? *uid : 0;
  }

  // Optional because Fixture has only a private constructor and comes from Fixture::open in SetUp.
  std::optional<Fixture> fx_;
  // True between a successful begin and an end; TearDown and the row loop use it to end exactly
  // the HotSyncs that were started.
  bool active_ = false;
  // The handle from SyncRegister, needed later for SyncUnregister.
  uint32_t conduit_ = 0;
};

// Each row is one call in one situation: what it returns.
TEST_F(Sync20Test, CallTable) {
  // setUp and call are split so that only call's return value is compared, while setUp may begin a
  // HotSync, open handles or fill info.
  struct Row {
    const char* name;
    std::function<void()> setUp;  // runs before the call, inside the fixture
    std::function<int32_t()> call;
    int32_t expected;
  };
  // Shared by every row; withBuffer points info at it.
  uint8_t buffer[64];
  // Rows communicate through this: setUp fills it and call passes it to the record functions.
  SyncRecordInfo info;
  // Resets info first so that a record id or size from an earlier row cannot leak into the next
  // row; the index stays 0.
  auto withBuffer = [&](uint8_t h, uint16_t size) {
    info = SyncRecordInfo{};
    info.dbHandle = h;
    info.buffer = buffer;
    info.bufferSize = size;
  };
  // The fixture's records persist from row to row, while HotSyncs do not. In "short buffer", kTodo
  // is 13 bytes and the buffer holds 12, so the call gives kSyncErrTooSmall. Id 777 lies well past
  // the few uids that start at 1 here.
  const std::vector<Row> rows = {
      {"open found", [&] { begin(); }, [&] { uint8_t h = 0; return SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); }, 0},
      {"open missing", [&] { begin(); }, [&] { uint8_t h = 0; return SyncOpenDatabase("MemoDB", 0, &h, 0xF0); },
       kSyncErrNotFound},
      {"open twice", [&] { begin(); open("ToDoDB"); },
       [&] { uint8_t h = 0; return SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); }, kSyncErrExists},
      {"create existing", [&] { begin(); },
       [&] {
         SyncDatabaseCreate c;
         std::strcpy(c.name, "ToDoDB");
         return SyncCreateDatabase(&c);
       },
       kSyncErrExists},
      {"no HotSync", [] {}, [&] { uint8_t h = 0; return SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); }, kSyncErrNotNow},
      {"register without HotSync", [] {}, [&] { uint32_t c = 0; return SyncRegister(&c); }, kSyncErrNotNow},
      {"no conduit",
       [&] {
         // Begins without SyncRegister, so the open fails on the missing conduit and not on the
         // missing HotSync.
         ASSERT_EQ(StandInBeginHotSync(kDefaultUser), 0);
         active_ = true;
       },
       [&] { uint8_t h = 0; return SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); }, kSyncErrNotNow},
      {"wrong thread", [&] { begin(); },
       [&] {
         // r is written on the other thread and read only after join, which orders the two
         // accesses.
         int32_t r = 0;
         // Not the thread that began the HotSync, so the open is refused even though a conduit is
         // registered.
         std::thread other([&] { uint8_t h = 0; r = SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); });
         other.join();
         return r;
       },
       kSyncErrNotNow},
      {"closed handle", [&] { begin(); SyncCloseDatabase(open("ToDoDB")); },
       [&] { uint16_t n = 0; return SyncGetDBRecordCount(1, &n); }, kSyncErrBadArgument},
      {"short buffer", [&] { begin(); add(kTodo); withBuffer(open("ToDoDB"), 12); },
       [&] { return SyncReadRecordByIndex(&info); }, kSyncErrTooSmall},
      {"write unknown id", [&] { begin(); withBuffer(open("ToDoDB"), 64); info.recordId = 777; },
       [&] { return SyncWriteRecord(&info); }, kSyncErrNotFound},
      {"delete unknown id", [&] { begin(); withBuffer(open("ToDoDB"), 64); info.recordId = 777; },
       [&] { return SyncDeleteRecord(&info); }, kSyncErrNotFound},
      {"read unknown id", [&] { begin(); withBuffer(open("ToDoDB"), 64); info.recordId = 777; },
       [&] { return SyncReadRecordById(&info); }, kSyncErrNotFound},
      {"app block of a new database",
       [&] {
         // SyncCreateDatabase also opens the new database; it has no application block, which is
         // why the read below gives kSyncErrNotFound.
         begin();
         SyncDatabaseCreate c;
         std::strcpy(c.name, "ExpenseDB");
         c.creator = fourCc("exps");
         ASSERT_EQ(SyncCreateDatabase(&c), 0);
         ASSERT_NE(c.dbHandle, 0);
         // Kept in info only so that the call lambda can reach the handle created in setUp.
         info.dbHandle = c.dbHandle;
       },
       [&] {
         // A 64-byte buffer would be large enough for a block, so the NotFound result comes from
         // the missing block and not from size.
         SyncBlockInfo b;
         b.buffer = buffer;
         b.bufferSize = sizeof buffer;
         return SyncReadAppInfo(info.dbHandle, &b);
       },
       kSyncErrNotFound},
      {"fault rule", [&] { begin(); ASSERT_TRUE(fx_->faults().add("fault sync.26 1 match=ToDoDB result=0x10004405")); },
       [&] { uint8_t h = 0; return SyncOpenDatabase("ToDoDB", 0, &h, 0xF0); }, 0x10004405},
  };
  // Rows run in order on one fixture; the rows without a HotSync depend on the loop ending the
  // previous row's HotSync.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp();
    EXPECT_EQ(row.call(), row.expected);
    // Ends the HotSync here rather than in TearDown, so that every row starts with none active.
    if (active_) {
      StandInEndHotSync();
      active_ = false;
    }
    // Removes the scripted rule so that it cannot answer calls of the rows or tests that follow.
    ASSERT_TRUE(fx_->faults().clear());
  }
}

TEST_F(Sync20Test, ByOrdinalTableAnswersTheSameEntries) {
  auto module = platform::module::load("SYNC20.dll");
  ASSERT_TRUE(module) << module.error().text();
  // The ordinals listed in api.h; each must resolve to an entry.
  for (uint16_t ordinal : {22, 23, 26, 27, 28, 31, 32, 33, 35, 36, 37, 38, 39, 40, 41}) {
    SCOPED_TRACE(ordinal);
    EXPECT_TRUE(platform::module::symbol(*module, ordinal));
  }
  // Ordinal 26 must be the very function exported as SyncOpenDatabase, not a separate copy.
  EXPECT_EQ(*platform::module::symbol(*module, uint16_t{26}), reinterpret_cast<void*>(&SyncOpenDatabase));
  // 24 sits in a gap of the numbering and must resolve to nothing.
  EXPECT_FALSE(platform::module::symbol(*module, uint16_t{24}));
  platform::module::free(*module);
}

TEST_F(Sync20Test, CountsAndReadsIncludeDeletedAndArchivedRecords) {
  // Not dirty with category 0. gone gets category 1 and kept category 2; both are dirty handheld
  // adds.
  uint32_t live = add(kTodo);
  auto gone = fx_->handheldAdd("ToDoDB", kTodo, 1);
  auto kept = fx_->handheldAdd("ToDoDB", kTodo, 2);
  ASSERT_TRUE(gone && kept);
  ASSERT_TRUE(fx_->handheldDelete("ToDoDB", *gone));
  ASSERT_TRUE(fx_->handheldArchive("ToDoDB", *kept));
  begin();
  uint8_t h = open("ToDoDB");
  uint16_t count = 0;
  ASSERT_EQ(SyncGetDBRecordCount(h, &count), 0);
  EXPECT_EQ(count, 3);

  uint8_t buffer[64];
  struct Expect {
    uint32_t uid;
    uint8_t attr;
    int16_t cat;
    uint32_t size;
  };
  // gone reads 0xC0 = deleted 0x80 | dirty 0x40, with size 0 because a handheld delete keeps the
  // id but empties the data. kept reads 0x48 = dirty 0x40 | archived 0x08, and keeps its 13 bytes.
  const Expect expected[] = {{live, 0, 0, 13}, {*gone, 0xC0, 1, 0}, {*kept, 0x48, 2, 13}};
  // Index order is the order in which the records were added: live, gone, kept.
  for (uint16_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SyncRecordInfo info;
    info.dbHandle = h;
    info.index = i;
    info.buffer = buffer;
    info.bufferSize = sizeof buffer;
    ASSERT_EQ(SyncReadRecordByIndex(&info), 0);
    EXPECT_EQ(info.recordId, expected[i].uid);
    EXPECT_EQ(info.attributes, expected[i].attr);
    EXPECT_EQ(info.category, expected[i].cat);
    EXPECT_EQ(info.recordSize, expected[i].size);
  }
  SyncRecordInfo past;
  past.dbHandle = h;
  past.index = 3;
  past.buffer = buffer;
  past.bufferSize = sizeof buffer;
  // Index 3 is one past the last of the three records, so it is not found.
  EXPECT_EQ(SyncReadRecordByIndex(&past), kSyncErrNotFound);

  // Read by id fills the index; the bytes are the record's own.
  SyncRecordInfo byId;
  byId.dbHandle = h;
  byId.recordId = *kept;
  byId.buffer = buffer;
  byId.bufferSize = sizeof buffer;
  ASSERT_EQ(SyncReadRecordById(&byId), 0);
  // kept is the third record, so the read by id reports index 2.
  EXPECT_EQ(byId.index, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), byId.recordSize), kTodo);

  // The purge drops deleted and archived records, the other clean-up the dirty flags.
  ASSERT_EQ(SyncPurgeDeleted(h), 0);
  ASSERT_EQ(SyncGetDBRecordCount(h, &count), 0);
  // Of the three records only live is neither deleted nor archived.
  EXPECT_EQ(count, 1);
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  // The HotSync itself is still ended by TearDown, since active_ stays true.
  ASSERT_EQ(SyncUnregister(conduit_), 0);
}

// Reads by index in any order answer the record at that position, also after a write moved the positions; with
// the setting "journal-reads" off a read that succeeds leaves no journal row, while writes and failures do.
TEST_F(Sync20Test, ReadsByIndexFollowThePositionsAndMayLeaveTheJournal) {
  // Set before begin, because the setting is read when SYNC20.dll opens the store.
  ASSERT_TRUE(fx_->settings().set("journal-reads", "off"));
  // Stored at indexes 0..3 in this order, so uids[i] is the record at index i.
  const uint32_t uids[] = {add(kTodo), add(kMemo), add(kTodo), add(kMemo)};
  begin();
  uint8_t h = open("ToDoDB");
  uint8_t buffer[64];
  // Returns 0 for any failed read; uids here start at 1, so 0 never matches a real record.
  auto uidAt = [&](uint16_t index) {
    SyncRecordInfo info;
    info.dbHandle = h;
    info.index = index;
    info.buffer = buffer;
    info.bufferSize = sizeof buffer;
    const int32_t r = SyncReadRecordByIndex(&info);
    return r == 0 ? info.recordId : 0u;
  };
  // Counts the rows already left by begin, register and open, so only what follows is measured.
  const size_t rowsBefore = fx_->journal().entries()->size();
  // Revisits indexes 1 and 0 after reaching 3, so the reads cannot rely on a forward cursor.
  for (uint16_t i : {0, 1, 2, 3, 1, 0}) EXPECT_EQ(uidAt(i), uids[i]) << i;
  EXPECT_EQ(fx_->journal().entries()->size(), rowsBefore) << "a read left a row";
  SyncRecordInfo gone;
  gone.dbHandle = h;
  gone.recordId = uids[1];
  ASSERT_EQ(SyncDeleteRecord(&gone), 0);
  // Deleting index 1 shifts the later records down: index 0 stays uids[0], index 1 becomes uids[2]
  // and index 2 becomes uids[3].
  for (uint16_t i : {0, 1, 2}) EXPECT_EQ(uidAt(i), uids[i == 0 ? 0 : i + 1]) << i;
  // Only three records remain, so index 3 now fails. That failure is the second new journal row.
  EXPECT_EQ(uidAt(3), 0u);
  auto rows = fx_->journal().entries();
  ASSERT_EQ(rows->size(), rowsBefore + 2) << "the delete and the read past the end";
  // Ordinal 33 is SyncDeleteRecord; the next row's 0x4003 is kSyncErrNotFound from the read past
  // the end.
  EXPECT_EQ((*rows)[rowsBefore].call, "sync.33");
  EXPECT_EQ((*rows)[rowsBefore + 1].result, "0x4003");
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  ASSERT_EQ(SyncUnregister(conduit_), 0);
}

TEST_F(Sync20Test, CursorsWalkModifiedAndCategoryRecordsInIndexOrder) {
  // Added from the desktop, so a starts clean; handheldModify below makes it dirty. c stays the
  // only clean record.
  uint32_t a = add(kTodo, 0, 1);
  auto b = fx_->handheldAdd("ToDoDB", kTodo, 2);
  uint32_t c = add(kTodo, 0, 1);
  auto d = fx_->handheldAdd("ToDoDB", kTodo, 1);
  ASSERT_TRUE(b && d);
  ASSERT_TRUE(fx_->handheldModify("ToDoDB", a, kMemo));
  begin();
  uint8_t h = open("ToDoDB");
  uint8_t buffer[64];
  // category is set on every step, so the category cursors see it on each call; the modified
  // cursor ignores it.
  auto walk = [&](const std::function<int32_t(SyncRecordInfo*)>& next, int16_t category) {
    std::vector<uint32_t> ids;
    while (true) {
      SyncRecordInfo info;
      info.dbHandle = h;
      info.category = category;
      info.buffer = buffer;
      info.bufferSize = sizeof buffer;
      int32_t r = next(&info);
      if (r == kSyncErrNotFound) break;
      EXPECT_EQ(r, 0);
      // Stops after 11 ids so that a cursor that never reports kSyncErrNotFound cannot loop
      // forever.
      if (r != 0 || ids.size() > 10) break;
      ids.push_back(info.recordId);
    }
    return ids;
  };
  // Dirty records in index order: a (modified), b and d (handheld adds); c is skipped as clean.
  EXPECT_EQ(walk(SyncReadNextModified, 0), (std::vector<uint32_t>{a, *b, *d}));
  EXPECT_EQ(walk(SyncReadNextModified, 0), std::vector<uint32_t>{}) << "the cursor stays at the end";
  EXPECT_EQ(walk(SyncReadNextRecInCategory, 1), (std::vector<uint32_t>{a, c, *d}));
  // The category walk above ended its cursor; without this reset the next category read would find
  // nothing.
  ASSERT_EQ(SyncResetRecordIndex(h), 0);
  // Category 1 holds a, c and d; c is not dirty, which leaves a and d.
  EXPECT_EQ(walk(SyncReadNextModifiedRecInCategory, 1), (std::vector<uint32_t>{a, *d}));
  ASSERT_EQ(SyncResetRecordIndex(h), 0);
  EXPECT_EQ(walk(SyncReadNextRecInCategory, 2), (std::vector<uint32_t>{*b}));

  // A new open starts the modified cursor again; clearing the flags leaves nothing modified.
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  h = open("ToDoDB");
  // The reopened handle starts the modified cursor again, so the same three dirty records come
  // back.
  EXPECT_EQ(walk(SyncReadNextModified, 0).size(), 3u);
  ASSERT_EQ(SyncClearDirtyFlags(h), 0);
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  h = open("ToDoDB");
  // SyncClearDirtyFlags acted on the stored records, so even a fresh handle finds none modified.
  EXPECT_EQ(walk(SyncReadNextModified, 0), std::vector<uint32_t>{});
  ASSERT_EQ(SyncCloseDatabase(h), 0);
}

TEST_F(Sync20Test, DesktopWritesAddReplaceAndKeepTheDirtyFlag) {
  auto dirty = fx_->handheldAdd("ToDoDB", kTodo, 0);
  ASSERT_TRUE(dirty);
  // The highest 32-bit value, so the next appended record gets exactly that uid.
  ASSERT_TRUE(fx_->setNextUid("ToDoDB", 4294967295u));
  begin();
  uint8_t h = open("ToDoDB");
  std::string bytes = kMemo;
  SyncRecordInfo info;
  info.dbHandle = h;
  // Stored as 0x10: the private bit survives and the dirty bit is dropped.
  info.attributes = 0x10 | kSyncAttrDirty;  // a desktop write never sets the dirty flag
  info.category = 3;
  info.buffer = reinterpret_cast<uint8_t*>(bytes.data());
  info.bufferSize = static_cast<uint16_t>(bytes.size());
  info.recordSize = static_cast<uint32_t>(bytes.size());
  // recordId is 0, so the record is appended and the new uid is written back into info.
  ASSERT_EQ(SyncWriteRecord(&info), 0);
  EXPECT_EQ(info.recordId, 4294967295u);
  // An existing id is replaced in place; the record keeps its dirty flag although attributes is 0.
  info.recordId = *dirty;
  info.attributes = 0;
  ASSERT_EQ(SyncWriteRecord(&info), 0);
  // A record size beyond the buffer is refused, never read.
  info.recordSize = info.bufferSize + 1u;
  EXPECT_EQ(SyncWriteRecord(&info), kSyncErrBadArgument);
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  ASSERT_EQ(SyncUnregister(conduit_), 0);
  // Expects 0 because the handle was closed and the conduit unregistered, so nothing was left
  // open.
  ASSERT_EQ(StandInEndHotSync(), 0);
  active_ = false;

  auto records = fx_->records("ToDoDB");
  ASSERT_TRUE(records);
  // The handheld record keeps index 0 and its dirty flag and takes the new category and bytes; the
  // appended one follows it.
  EXPECT_EQ(*records, (std::vector<Record>{{*dirty, kSyncAttrDirty, 3, kMemo}, {4294967295u, 0x10, 3, kMemo}}));
}

TEST_F(Sync20Test, AppBlockCopiesWhatFitsAndStoresTheSizeGiven) {
  begin();
  uint8_t h = open("ToDoDB");
  uint8_t small[100];
  SyncBlockInfo block;
  block.buffer = small;
  block.bufferSize = sizeof small;
  ASSERT_EQ(SyncReadAppInfo(h, &block), 0);
  // The category block is 274 bytes and the buffer 100, so min(274, 100) = 100 bytes are copied.
  EXPECT_EQ(block.bytesRead, 100);
  // Offset 18 = the 2-byte zero word plus slot 0's 16 bytes, so slot 1, the second name, starts
  // there.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small) + 2 + 16, 8), "Business");
  // Bytes past "Work" are zero-initialised; all 10 are written, because bufferSize is the size to
  // store.
  uint8_t bytes[10] = {0, 0, 'W', 'o', 'r', 'k'};
  block.buffer = bytes;
  block.bufferSize = sizeof bytes;
  ASSERT_EQ(SyncWriteAppInfo(h, &block), 0);
  ASSERT_EQ(SyncCloseDatabase(h), 0);
  auto stored = fx_->appInfo("ToDoDB");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

TEST_F(Sync20Test, EndReportsWhatWasLeftOpen) {
  begin();
  open("ToDoDB");
  EXPECT_EQ(StandInEndHotSync(), 2) << "one handle and the conduit";
  // The HotSync has already ended, so TearDown must not end it again.
  active_ = false;
  auto end = fx_->journal().entries("end");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->size(), 1u);
  EXPECT_EQ(end->front().args, "open=ToDoDB conduit=registered");
  EXPECT_EQ(end->front().result, "0x2");
  // Every call was journalled, refused ones too.
  uint8_t h = 0;
  // Refused after the end, but still journalled: the second sync.26 row, after the one from
  // open().
  EXPECT_EQ(SyncOpenDatabase("ToDoDB", 0, &h, 0xF0), kSyncErrNotNow);
  auto opens = fx_->journal().entries("sync.26");
  ASSERT_TRUE(opens);
  ASSERT_EQ(opens->size(), 2u);
  EXPECT_EQ(opens->back().result, "0x4008");
}

TEST_F(Sync20Test, SystemInfoAndTextFormRoundTrip) {
  // rom's top byte gives OS major version 1; the product is longer than the 5-byte buffer below.
  ASSERT_TRUE(fx_->setDevice({0x01003000, 0x0409, "palm-iii"}));
  auto id = fx_->handheldAdd("ToDoDB", kTodo, 1);
  ASSERT_TRUE(id);
  begin();
  char product[5];
  SyncSystemInfo info;
  info.productId = product;
  info.productIdSize = sizeof product;
  ASSERT_EQ(SyncReadSystemInfo(&info), 0);
  EXPECT_EQ(info.romVersion >> 24, 1u);
  EXPECT_EQ(info.locale, 0x0409u);
  // 5 bytes hold four characters and the terminator, so the product is cut to its first four
  // characters.
  EXPECT_STREQ(product, "palm") << "cut to the buffer";

  auto text = fx_->dump();
  ASSERT_TRUE(text);
  // A handheld add sets the dirty flag, hence attr=0x40; uid=1 is the database's first uid, and
  // data is kTodo in hex.
  EXPECT_NE(text->find("rec \"HotSync User\" ToDoDB uid=1 attr=0x40 cat=1 data=f58c02427579206d696c6b0000"),
            std::string::npos)
      << *text;
  // Loading replaces every handheld; dumping again must give the same text byte for byte.
  ASSERT_TRUE(fx_->load(*text));
  auto again = fx_->dump();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  // load refuses this line, and by the header's contract it changes nothing.
  EXPECT_FALSE(fx_->load("rec nobody X uid=1"));
}

TEST_F(Sync20Test, OutsidectlLoadsAndDumpsTheHandhelds) {
  // Written in the exact sorted dump form, so the dump below has to reproduce it unchanged.
  const std::string text =
      "device Ann rom=0x01003000 locale=0x00000409 product=palm\n"
      "db Ann MemoDB card=0 creator=memo type=DATA flags=0x0 version=0 next-uid=3\n"
      "rec Ann MemoDB uid=2 attr=0x40 cat=0 data=4869\n";
  std::string file = platform::Home::current().path() + "/handhelds.txt";
  ASSERT_TRUE(platform::fs::writeFile(file, text));
  std::ostringstream out, err;
  // load writes nothing to out, so after the dump out holds only the dump's text.
  EXPECT_EQ(runCtl(platform::Home::current(), {"load", file}, out, err), ctl::kOk) << err.str();
  EXPECT_EQ(runCtl(platform::Home::current(), {"dump"}, out, err), ctl::kOk) << err.str();
  EXPECT_EQ(out.str(), text);
  // "nonsense" does not parse as an integer, so the verb fails with the usage code.
  EXPECT_EQ(runCtl(platform::Home::current(), {"rom", "Ann", "nonsense"}, out, err), ctl::kUsage);
}

// The fault switch, set in the environment or in the control store: the Nth call fails as a bare fault rule
// makes it fail and writes nothing; a kill before the Nth write leaves the record as it was, a kill after it
// leaves the record written.
TEST_F(Sync20Test, TheFaultSwitchFailsOrKillsAtItsCount) {
  struct Case {
    const char* setting;
    bool killed;
    bool written;
  };
  // The fail case expects the write to return kSyncErrBadArgument. The kill cases differ only in
  // whether the record was stored before the process died.
  const Case cases[] = {{"call=1:fail", false, false}, {"write=1:kill-before", true, false},
                        {"write=1:kill-after", true, true}};
  for (bool inEnvironment : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.setting) + (inEnvironment ? " in NIMBO_FAULT" : " in the control store"));
      // Each case gets its own fresh record, so a record left written by an earlier case cannot
      // affect this check.
      const uint32_t uid = add(kTodo);
      auto write = [&] {
        begin();
        const uint8_t h = open("ToDoDB");
        // The environment value carries a hotsync section as well as the sync20 one; only sync20's
        // setting varies between cases.
        if (inEnvironment) {
          ::setenv("NIMBO_FAULT", ("hotsync:call=1:fail,sync20:" + std::string(c.setting)).c_str(), 1);
        } else {
          EXPECT_TRUE(setFault(fx_->control(), c.setting));
        }
        std::string bytes = kMemo;
        SyncRecordInfo info;
        info.dbHandle = h;
        info.recordId = uid;
        // Both sizes are 15, the length of kMemo, so the size check passes and only the fault
        // decides.
        info.recordSize = info.bufferSize = static_cast<uint16_t>(bytes.size());
        info.buffer = reinterpret_cast<uint8_t*>(bytes.data());
        return SyncWriteRecord(&info);
      };
      if (c.killed) {
        // EXPECT_EXIT runs write() in a child process, so its begin and active_ change stay in the
        // child and the parent has no HotSync to end.
        EXPECT_EXIT(write(), ::testing::KilledBySignal(SIGKILL), "");
      } else {
        EXPECT_EQ(write(), kSyncErrBadArgument);
        StandInEndHotSync();
        active_ = false;
      }
      ::unsetenv("NIMBO_FAULT");
      ASSERT_TRUE(clearFault(fx_->control()));
      // Read from the store after the child died, to see whether the kill came before or after the
      // write.
      auto records = fx_->records("ToDoDB");
      ASSERT_TRUE(records);
      auto it = std::find_if(records->begin(), records->end(), [&](const Record& r) { return r.uid == uid; });
      ASSERT_NE(it, records->end());
      EXPECT_EQ(it->data, c.written ? kMemo : kTodo);
    }
  }
}

}  // namespace
}  // namespace outside::sync20
