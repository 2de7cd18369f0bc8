#include "platform/base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace platform::heap {
namespace {

struct Block {
  unsigned char* at;
  size_t size;
  unsigned char fill;
};

void fillBlock(Block& b) { std::memset(b.at, b.fill, b.size); }

bool intact(const Block& b) {
  for (size_t i = 0; i < b.size; ++i)
    if (b.at[i] != b.fill) return false;
  return true;
}

// The advice in two steps changes where blocks come from, never what they hold: small and large blocks taken
// and freed across both steps (megabytes, so the heap grows past the room's first boundary where the allocator
// lets the room be advised; under a sanitizer's allocator nothing is advised) keep their bytes, and the steps
// run again do nothing.
TEST(HeapTest, BlocksKeepTheirBytesAcrossTheAdvice) {
  // The thresholds a program sets before the advice: large blocks from the heap, its top kept.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::vector<Block> blocks;
  unsigned char fill = 1;
  auto take = [&](size_t size) {
    auto* at = static_cast<unsigned char*>(std::malloc(size));
    ASSERT_NE(at, nullptr) << size << " bytes";
    blocks.push_back({at, size, fill++});
    fillBlock(blocks.back());
  };
  auto freeEveryOther = [&] {
    std::vector<Block> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 2 == 0) {
        std::free(blocks[i].at);
      } else {
        kept.push_back(blocks[i]);
      }
    }
    blocks.swap(kept);
  };
  const size_t sizes[] = {24, 100, 1000, 5000, 70 * 1024, 300 * 1024};

  for (size_t size : sizes) take(size);
  beginHugePages();
  std::thread(faultAhead).join();  // the first huge page faulted in by another thread, as a program's start does
  for (int round = 0; round < 3; ++round)
    for (size_t size : sizes) take(size);
  freeEveryOther();
  EXPECT_FALSE(finishHugePages()) << "the thread that faulted the page in had ended";
  for (int round = 0; round < 4; ++round)
    for (size_t size : sizes) take(size);
  take(3 * 1024 * 1024);
  freeEveryOther();
  beginHugePages();
  EXPECT_FALSE(finishHugePages());
  for (size_t size : sizes) take(size);

  for (const Block& b : blocks) EXPECT_TRUE(intact(b)) << b.size << " bytes filled with " << int(b.fill);
  for (const Block& b : blocks) std::free(b.at);
}

}  // namespace
}  // namespace platform::heap
