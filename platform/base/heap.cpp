#include "platform/base/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform::heap {

void adviseHugePages() {
  constexpr size_t kBlock = 16 * 1024 * 1024;  // below the mapping threshold: each block comes from the heap
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  constexpr int count = 4;
  void* blocks[count] = {};
  for (int i = 0; i < count; ++i) blocks[i] = std::malloc(kBlock);
  // Only when the blocks lie at the heap's end, one after the other.
  const auto first = reinterpret_cast<uintptr_t>(blocks[0]);
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  const uintptr_t span = static_cast<uintptr_t>(count) * kBlock;
  bool atEnd = first != 0 && brk - first >= span && brk - first <= span + kHuge;
  for (int i = 1; i < count && atEnd; ++i) {
    const uintptr_t gap = reinterpret_cast<uintptr_t>(blocks[i]) - reinterpret_cast<uintptr_t>(blocks[i - 1]);
    atEnd = blocks[i] != nullptr && gap >= kBlock && gap < kBlock + 4096;
  }
  const uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = brk & ~(kHuge - 1);
  if (atEnd && begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  for (int i = 0; i < count; ++i) std::free(blocks[i]);
}

}  // namespace platform::heap
