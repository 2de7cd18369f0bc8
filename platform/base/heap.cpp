#include "platform/base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform::heap {

void adviseHugePages() {
  constexpr uintptr_t kRoom = 64 * 1024 * 1024;
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  constexpr size_t kProbe = 1024 * 1024;  // more than the heap's first extent holds free: it makes the heap grow
  constexpr size_t kDefaultTopPad = 128 * 1024;
  constexpr uintptr_t kChunkHeader = 2 * sizeof(size_t);  // the allocator's header before each block
  constexpr uintptr_t kMinFiller = 64 * 1024;
  // One growth of the heap by the whole room (the allocator adds the top pad to what it asks the kernel for):
  // the only pages touched are the probe's header and the new top's, where blocks of the room's size would fault
  // in a page at each block's end.
  (void)::mallopt(M_TOP_PAD, static_cast<int>(kRoom));
  void* probe = std::malloc(kProbe);
  (void)::mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
  // Only when the probe lies at the heap's end, below the room.
  const auto first = reinterpret_cast<uintptr_t>(probe);
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  const bool atEnd = first != 0 && brk > first && brk - first >= kRoom && brk - first <= kRoom + kProbe + kHuge;
  std::free(probe);
  const uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = brk & ~(kHuge - 1);
  const bool advised =
      atEnd && begin < end && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
  // The probe's growth wrote the top's header past it, maybe above the boundary: a 2 MB extent with a 4 KB page
  // in it takes 4 KB pages only. That header is stale now that the probe went back into the top (free memory,
  // whose contents the allocator keeps nothing in), so the room's pages are let go, the extents left empty.
  if (advised) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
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
