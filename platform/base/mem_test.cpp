/*
 * Exercises the handle-based global memory and the tracked local memory through their public
 * calls. The tests cover lock counting, refusal of bad or retired handles, zero fill, reallocation
 * that keeps the handle and contents, injected allocation failures, live-block counts and
 * concurrent allocation. Global-memory tests use a fixture that remembers each nonzero handle and
 * frees it in TearDown. Tests that free their own blocks call globalAlloc directly, and leak
 * checks compare the live-block counters before and after.
 */
#include "platform/base/mem.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/reset.h"

namespace platform::mem {
namespace {

// Frees every block a test allocated, so a failing check cannot leak into the next test.
class GlobalMemoryTest : public ::testing::Test {
 protected:
  // Records only nonzero handles, so a refused or injected-failure allocation leaves nothing for
  // TearDown to free.
  HGLOBAL alloc(uint32_t flags, size_t bytes) {
    HGLOBAL h = globalAlloc(flags, bytes);
    if (h != 0) handles_.push_back(h);
    return h;
  }
  void TearDown() override {
    // The result is ignored: for a block the test already freed, globalFree just hands the id back
    // and touches nothing.
    for (HGLOBAL h : handles_) (void)globalFree(h);
  }
  std::vector<HGLOBAL> handles_;
};

TEST_F(GlobalMemoryTest, LockCountFollowsLocksAndUnlocks) {
  HGLOBAL h = alloc(kGmemMoveable, 32);
  ASSERT_NE(h, 0u);
  void* first = nullptr;
  // Each row does one lock or unlock and then checks the count. The fifth row shows that an unlock
  // at count 0 reports false and leaves the count at 0.
  const struct {
    const char* step;
    bool lock;          // lock or unlock
    bool stillLocked;   // globalUnlock's answer
    uint32_t count;     // lock count afterwards
  } steps[] = {
      {"first lock", true, false, 1},     {"second lock", true, false, 2},
      {"unlock to 1", false, true, 1},    {"unlock to 0", false, false, 0},
      {"unlock when not locked", false, false, 0}, {"lock again", true, false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.lock) {
      void* p = globalLock(h);
      ASSERT_NE(p, nullptr);
      // The first successful lock fixes the expected address, and every later lock must return it,
      // including the one after the count went back to 0.
      if (first == nullptr) first = p;
      EXPECT_EQ(p, first);  // the block stays put
    } else {
      EXPECT_EQ(globalUnlock(h), s.stillLocked);
    }
    EXPECT_EQ(globalLockCount(h), s.count);
  }
}

TEST_F(GlobalMemoryTest, HandlesAreNonZeroAndBadOnesAreRefused) {
  HGLOBAL a = alloc(kGmemFixed, 8);
  HGLOBAL b = alloc(kGmemFixed, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(globalLock(b), nullptr);  // a 0-byte block still has an address
  EXPECT_EQ(globalSize(b), 0u);
  // Each value goes through every call: lock gives nullptr, realloc gives 0, size and count give
  // 0, unlock gives false, and free hands the value back.
  for (HGLOBAL bad : {HGLOBAL{0}, HGLOBAL{1}, a + 1, HGLOBAL{0xFFFFFFFF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(globalLock(bad), nullptr);
    EXPECT_FALSE(globalUnlock(bad));
    EXPECT_EQ(globalLockCount(bad), 0u);
    EXPECT_EQ(globalSize(bad), 0u);
    EXPECT_EQ(globalRealloc(bad, 16, 0), 0u);
    EXPECT_EQ(globalFree(bad), bad);
  }
  // Checked after the loop, so none of the refused calls disturbed the live block a.
  EXPECT_EQ(globalSize(a), 8u);
}

TEST_F(GlobalMemoryTest, ZeroInitFillsNewBytes) {
  HGLOBAL h = alloc(kGhnd, 64);
  ASSERT_NE(h, 0u);
  auto* p = static_cast<unsigned char*>(globalLock(h));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  // Filling with 0xAB lets the check after the growth tell kept bytes from zeroed ones.
  std::memset(p, 0xAB, 64);
  globalUnlock(h);
  // Growing from 64 to 4096 bytes with kGmemZeroInit keeps bytes 0..63 (p[63] is still 0xAB) and
  // zeroes bytes 64..4095. The block was unlocked first, so it was free to move.
  ASSERT_EQ(globalRealloc(h, 4096, kGmemMoveable | kGmemZeroInit), h);
  p = static_cast<unsigned char*>(globalLock(h));
  EXPECT_EQ(p[63], 0xAB);
  for (int i = 64; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  globalUnlock(h);
}

TEST_F(GlobalMemoryTest, ReallocKeepsHandleContentsAndLockCount) {
  HGLOBAL h = alloc(kGmemMoveable, 16);
  ASSERT_NE(h, 0u);
  // 16 bytes copies the 15 characters plus the terminating NUL, which EXPECT_STREQ relies on after
  // the growth.
  std::memcpy(globalLock(h), "0123456789abcde", 16);
  ASSERT_FALSE(globalUnlock(h));

  // Unlocked, the block may move as it grows to 100000 bytes, yet the handle stays the same and
  // the lock count stays 0.
  ASSERT_EQ(globalRealloc(h, 100'000, kGmemMoveable), h);
  EXPECT_EQ(globalSize(h), 100'000u);
  EXPECT_EQ(globalLockCount(h), 0u);
  char* grown = static_cast<char*>(globalLock(h));
  EXPECT_STREQ(grown, "0123456789abcde");

  // Locked: it may shrink in place, keeping address and lock count, but not grow (it would have to move).
  ASSERT_EQ(globalRealloc(h, 8, kGmemMoveable), h);
  // A second lock on the shrunk block returns the same address and raises the count to 2. The
  // failed growth below must leave exactly this state.
  EXPECT_EQ(globalLock(h), grown);
  EXPECT_EQ(globalLockCount(h), 2u);
  EXPECT_EQ(globalSize(h), 8u);
  // Growing a locked block would require moving it, so this returns 0 and size, contents and count
  // stay as they were.
  EXPECT_EQ(globalRealloc(h, 200'000, kGmemMoveable), 0u);
  EXPECT_EQ(globalSize(h), 8u);
  EXPECT_EQ(std::memcmp(grown, "01234567", 8), 0);
  EXPECT_EQ(globalLockCount(h), 2u);
  // Two unlocks match the two locks taken above, bringing the count back to 0.
  globalUnlock(h);
  globalUnlock(h);
}

TEST_F(GlobalMemoryTest, InjectedFailureKeepsTheOldBlock) {
  HGLOBAL h = alloc(kGmemMoveable, 4);
  ASSERT_NE(h, 0u);
  std::memcpy(globalLock(h), "abc", 4);
  globalUnlock(h);

  // With n = 0 every later allocation fails, so the million-byte growth returns 0 while the 4
  // bytes holding "abc" stay readable.
  testing::failAllocationsAfter(0);
  EXPECT_EQ(globalRealloc(h, 1'000'000, kGmemMoveable), 0u);
  EXPECT_EQ(globalSize(h), 4u);
  EXPECT_STREQ(static_cast<char*>(globalLock(h)), "abc");
  globalUnlock(h);
  EXPECT_EQ(globalRealloc(h, 2, 0), h);  // shrinking needs no new memory
  EXPECT_EQ(globalAlloc(kGhnd, 1), 0u);
  EXPECT_EQ(localAlloc(kLptr, 1), nullptr);
  // allocationAllowed is the same gate the allocators consult, so it also answers false while the
  // injection is on.
  EXPECT_FALSE(internal::allocationAllowed());

  // With n = 2 one global and one local allocation get through, counted together, so the next
  // global allocation is the third and fails.
  testing::failAllocationsAfter(2);
  EXPECT_NE(alloc(kGmemFixed, 1), 0u);
  void* local = localAlloc(kLmemFixed, 1);
  EXPECT_NE(local, nullptr);
  EXPECT_EQ(alloc(kGmemFixed, 1), 0u);  // the third fails
  // Freeing allocates nothing, so it succeeds while the injection is still on.
  EXPECT_EQ(localFree(local), nullptr);

  // The reset switches the injection off, so the growth refused earlier now succeeds and keeps the
  // 2 bytes left by the shrink.
  platform::testing::resetProcessState();  // as between tests: no more failures
  EXPECT_EQ(globalRealloc(h, 1'000'000, kGmemMoveable), h);
  EXPECT_EQ(std::memcmp(globalLock(h), "ab", 2), 0);
  globalUnlock(h);
}

TEST_F(GlobalMemoryTest, FreeRetiresTheHandleAndDoubleFreeIsHarmless) {
  const size_t live = testing::liveGlobalBlocks();
  // Not registered with the fixture, because the test frees this handle itself and then probes the
  // retired id.
  HGLOBAL h = globalAlloc(kGmemMoveable, 10);
  ASSERT_NE(h, 0u);
  globalLock(h);
  EXPECT_EQ(globalLockCount(h), 1u);  // read before freeing, as a leak report would
  EXPECT_EQ(globalFree(h), 0u);       // a locked block is freed too
  EXPECT_EQ(testing::liveGlobalBlocks(), live);
  // The retired id is refused: free returns it, lock gives nullptr and size gives 0.
  EXPECT_EQ(globalFree(h), h);
  EXPECT_EQ(globalLock(h), nullptr);
  EXPECT_EQ(globalSize(h), 0u);
  HGLOBAL next = globalAlloc(kGmemMoveable, 10);
  EXPECT_NE(next, h);  // a retired id is not handed out again
  EXPECT_EQ(globalFree(next), 0u);
}

TEST(LocalMemory, ZeroFillsWhenAskedAndDetectsBadFrees) {
  const size_t live = testing::liveLocalBlocks();
  auto* p = static_cast<unsigned char*>(localAlloc(kLptr, 256));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0) << i;
  // A 0-byte request still gives a distinct, nonnull pointer that counts as live, so the counter
  // rises by 2.
  void* empty = localAlloc(kLmemFixed, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, static_cast<void*>(p));
  EXPECT_EQ(testing::liveLocalBlocks(), live + 2);

  EXPECT_EQ(localFree(p), nullptr);
  EXPECT_EQ(localFree(empty), nullptr);
  int notFromLocalAlloc = 0;
  // A stack address never came from localAlloc, so it is returned unchanged and nothing is freed.
  EXPECT_EQ(localFree(&notFromLocalAlloc), &notFromLocalAlloc);
  EXPECT_EQ(localFree(nullptr), nullptr);
  EXPECT_EQ(testing::liveLocalBlocks(), live);
}

TEST(GlobalMemoryThreads, ConcurrentUseKeepsHandlesDistinct) {
  const size_t live = testing::liveGlobalBlocks();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  std::vector<std::vector<HGLOBAL>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own made[t], so the vectors need no lock. Each block stores t
      // * kBlocks + i, unique across threads; for example, thread 2's block 7 holds 1007.
      for (int i = 0; i < kBlocks; ++i) {
        HGLOBAL h = globalAlloc(kGhnd, 16);
        if (h == 0) continue;
        *static_cast<int*>(globalLock(h)) = t * kBlocks + i;
        globalUnlock(h);
        made[t].push_back(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<HGLOBAL> distinct;
  for (int t = 0; t < kThreads; ++t) {
    // A thread skips a failed allocation, so a vector shorter than 500 would mean some allocation
    // returned 0.
    ASSERT_EQ(made[t].size(), size_t{kBlocks});
    for (int i = 0; i < kBlocks; ++i) {
      HGLOBAL h = made[t][i];
      distinct.insert(h);
      EXPECT_EQ(*static_cast<int*>(globalLock(h)), t * kBlocks + i);
      globalUnlock(h);
      EXPECT_EQ(globalFree(h), 0u);
    }
  }
  // 4 threads times 500 blocks must give 2000 distinct handles, and freeing them restores the
  // baseline live count.
  EXPECT_EQ(distinct.size(), size_t{kThreads * kBlocks});
  EXPECT_EQ(testing::liveGlobalBlocks(), live);
}

}  // namespace
}  // namespace platform::mem
