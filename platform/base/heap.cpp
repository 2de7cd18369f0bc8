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
  constexpr uintptr_t kChunkHeader = 2 * sizeof(size_t);  // the allocator's header before each block
  constexpr uintptr_t kMinFiller = 64 * 1024;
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
  const bool advised = atEnd && begin < end && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
  for (int i = 0; i < count; ++i) std::free(blocks[i]);
  // The heap's top now lies below the first advised boundary, in a 2 MB extent whose first pages are in use: the
  // kernel gives that extent 4 KB pages only, and a program's start (SQLite's caches, the windows, the modules'
  // tables) would fault in a hundred of them there. A block reaching from the top to the boundary, never freed
  // and never touched past its header (address space only), makes the heap grow from the boundary on.
  if (advised && begin - first > kMinFiller) {
    // Held through a volatile pointer: a block whose address no code reads would be taken out by the compiler.
    static void* volatile filler = nullptr;
    filler = std::malloc(begin - first - kChunkHeader);
  }
}

}  // namespace platform::heap
