// File: cvutil/memory_test.cpp
#include "cvutil/memory.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cvutil/counted_string.h"
#include "cvutil/options.h"
#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "testing/home.h"

namespace cvutil {
namespace {

// The program folder is redirected to the fixture's bin folder, where the tests expect the session
// log and the options file.
class TrackedMemory : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }
  // Reads the session log, up to 1 MiB. A missing file reads as empty, so the find checks simply
  // fail.
  std::string log() {
    auto text = platform::fs::readFile(LogGetFilePath(), 1 << 20);
    return text ? *text : std::string();
  }
};

// Each row runs init, an optional reserve, and a free on a fresh buffer. The final count of live
// blocks shows that every path gave its memory back.
TEST_F(TrackedMemory, GrowBufferTable) {
  struct Row {
    const char* name;
    uint32_t initial, increment, maximum;
    uint32_t reserve;
    int32_t initResult, reserveResult;
    uint32_t capacity;
  } rows[] = {
      {"increment above maximum", 0, 100, 50, 0, kIncrementAboveMaximum, 0, 0},
      {"initial size 0 allocates nothing", 0, 100, 4096, 0, 0, 0, 0},
      {"grows by the increment", 1000, 500, 4096, 1200, 0, 0, 1500},
      {"grows to the size when larger", 1000, 500, 4096, 2000, 0, 0, 2000},
      {"capped at the maximum", 1000, 500, 4096, 5000, 0, kRequestAboveMaximum, 4096},
      {"already large enough", 1000, 500, 4096, 800, 0, 0, 1000},
      {"first block takes the increment", 0, 300, 4096, 10, 0, 0, 300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    GrowBuffer b;
    EXPECT_EQ(GrowBufferInit(b, r.initial, r.increment, r.maximum), r.initResult);
    // A rejected init must leave the buffer as constructed, so maximum keeps its default 0.
    if (r.initResult != 0) {
      EXPECT_EQ(b.maximum, 0u) << "nothing changed";
      continue;
    }
    // The capacity equals initialSize exactly, because init reserves while increment is still 0.
    EXPECT_EQ(b.capacity, r.initial);
    EXPECT_EQ(b.pointer == nullptr, r.initial == 0);
    if (r.reserve != 0) {
      EXPECT_EQ(GrowBufferReserve(b, r.reserve), r.reserveResult);
      EXPECT_EQ(b.capacity, r.capacity);
      ASSERT_NE(b.pointer, nullptr);
      // Writing every byte of the reported capacity checks that the block really is that large.
      std::memset(b.pointer, 0xAB, b.capacity);  // the whole capacity is usable
    }
    GrowBufferFree(b);
    EXPECT_EQ(b.pointer, nullptr);
    EXPECT_EQ(b.handle, 0u);
    EXPECT_EQ(b.capacity, 0u);
  }
  EXPECT_EQ(platform::mem::testing::liveGlobalBlocks(), 0u);
}

TEST_F(TrackedMemory, FailedGrowthKeepsTheOldBlock) {
  GrowBuffer b;
  ASSERT_EQ(GrowBufferInit(b, 16, 16, 1024), 0);
  std::memcpy(b.pointer, "0123456789abcde", 16);
  void* before = b.pointer;
  // Makes the growth from 16 to 600 bytes fail. The buffer must then keep its pointer, its 16
  // bytes of text and its single lock. -1 ends the forced failures.
  platform::mem::testing::failAllocationsAfter(0);
  EXPECT_EQ(GrowBufferReserve(b, 600), kOutOfMemory);
  platform::mem::testing::failAllocationsAfter(-1);
  EXPECT_EQ(b.pointer, before);
  EXPECT_EQ(b.capacity, 16u);
  EXPECT_STREQ(static_cast<char*>(b.pointer), "0123456789abcde");
  EXPECT_EQ(platform::mem::globalLockCount(b.handle), 1u);
  ASSERT_EQ(GrowBufferReserve(b, 600), 0) << "a later reservation works on the kept block";
  EXPECT_STREQ(static_cast<char*>(b.pointer), "0123456789abcde");
  GrowBufferFree(b);
}

// ReAlloc unlocks fully and locks once, so the extra caller lock is gone and the count is 1. Free
// then removes the block, and freeing the same handle again returns that handle.
TEST_F(TrackedMemory, ReAllocAndFreeUnlockEveryLock) {
  HGLOBAL h = 0;
  EXPECT_EQ(TrackedGlobalAlloc(0, h), nullptr);
  EXPECT_EQ(h, 0u);
  void* p = TrackedGlobalAlloc(32, h);
  ASSERT_NE(p, nullptr);
  platform::mem::globalLock(h);  // a second lock that the caller forgot
  p = TrackedGlobalReAlloc(4096, h, p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(platform::mem::globalLockCount(h), 1u);
  EXPECT_EQ(TrackedGlobalFree(h, p), 0u);
  EXPECT_EQ(platform::mem::testing::liveGlobalBlocks(), 0u);
  EXPECT_EQ(TrackedGlobalFree(h), h) << "a freed handle is refused";
}

TEST_F(TrackedMemory, HeapLoggingWritesOneRowPerOperation) {
  // Written before the first tracked call, which reads the flag.
  ASSERT_TRUE(platform::fs::writeFile(bin() + "/cvoptcfg.cfg", "[cvwin]\r\nHeapLogging=1\r\n"));
  SetMemoryLogTag("[Export]");
  WriteMemoryLogHeader();
  HGLOBAL h = 0;
  void* p = TrackedGlobalAlloc(100, h);
  p = TrackedGlobalReAlloc(200, h, p);
  TrackedGlobalFree(h, p);
  const std::string text = log();
  EXPECT_NE(text.find("****** Logging memory for [Export]  "), std::string::npos) << text;
  EXPECT_NE(text.find("[Export]            NewHandle  NewPtr   OldHandle   OldPtr        Size"), std::string::npos);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%8x", static_cast<unsigned>(h));
  // A row starts with the tag padded to 11 columns and a space, then the 7-character operation and
  // a space: "[Export]" takes 8 columns, so four spaces follow it.
  EXPECT_NE(text.find(std::string("[Export]    Alloc   ") + handle), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("[Export]    ReAlloc ") + handle), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("[Export]    Free    ") + handle), std::string::npos) << text;
  EXPECT_NE(text.find("     100\r\n\r\n"), std::string::npos) << "size column, then the line end of Trace00";
}

// With no options file the flag reads as 0, and reading it writes HeapLogging=0 into the file.
TEST_F(TrackedMemory, NoRowsWithoutHeapLogging) {
  HGLOBAL h = 0;
  void* p = TrackedGlobalAlloc(100, h);
  TrackedGlobalFree(h, p);
  EXPECT_EQ(log().find("Alloc"), std::string::npos);
  auto options = platform::fs::readFile(GetOptionsFilePath(), 1 << 16);
  ASSERT_TRUE(options);
  EXPECT_NE(options->find("HeapLogging=0"), std::string::npos) << "the default is written back";
}

}  // namespace
}  // namespace cvutil
