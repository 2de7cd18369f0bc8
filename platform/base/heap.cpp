#include "platform/base/heap.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform::heap {
namespace {

constexpr uintptr_t kRoom = 64 * 1024 * 1024;
constexpr uintptr_t kHuge = 2 * 1024 * 1024;
constexpr uintptr_t kSmallPage = 4096;
constexpr size_t kProbe = 1024 * 1024;  // more than the heap's first extent holds free: it makes the heap grow
constexpr size_t kDefaultTopPad = 128 * 1024;
constexpr uintptr_t kChunkHeader = 2 * sizeof(size_t);  // the allocator's header before each block
constexpr uintptr_t kMinFiller = 64 * 1024;
// The block kept for a program's start below the room's first boundary, on small pages faulted in ahead: the
// start's blocks (the libraries' constructors and main() up to NimboDesk's start timer) take some 0.6 MB.
constexpr uintptr_t kStartReserve = 1024 * 1024;
// Pages faulted in per madvise call: each call holds the process's memory map for the whole of its range,
// and a mapping made meanwhile (a module, a database's shared memory) waits for it.
constexpr uintptr_t kPopulateStep = 128 * 1024;

// What main() faults in of the start block when the faulting thread has not begun yet: the libraries'
// constructors' blocks and main()'s next ones, for the few milliseconds until that thread runs.
constexpr uintptr_t kTakeOver = 384 * 1024;

// What beginHugePages left for finishHugePages and the faulting thread. Constant-initialised: beginHugePages
// runs before any of this library's constructors.
struct Start {
  uintptr_t begin = 0;        // the room's first 2 MB boundary, 0 when nothing was advised; set before the thread
  uintptr_t reserveFrom = 0;  // the start block's whole pages, [reserveFrom, reserveTo)
  uintptr_t reserveTo = 0;
  bool begun = false;     // the faulting thread began, read and written atomically
  bool finished = false;  // finishHugePages ran
};
constinit Start gStart;
// The block below the boundary, held through a volatile pointer: a block whose address no code reads would be
// taken out by the compiler.
constinit void* volatile gFiller = nullptr;

// A write that adds nothing (an atomic or with 0): it faults the page in, and a byte the allocator already
// handed out keeps its value.
void touch(uintptr_t at) { (void)__atomic_fetch_or(reinterpret_cast<unsigned char*>(at), 0, __ATOMIC_RELAXED); }

// Faults in [from, to) on small pages, in steps (see kPopulateStep). One madvise(MADV_POPULATE_WRITE) of
// 1 MB costs some 0.3 ms here, a write to each of its 256 pages in turn some 3 ms (a fault each). A kernel
// without MADV_POPULATE_WRITE (before 5.14) refuses it: the pages are then faulted in as they are written.
void populate(uintptr_t from, uintptr_t to) {
  for (uintptr_t at = from; at < to; at += kPopulateStep) {
    const uintptr_t step = to - at < kPopulateStep ? to - at : kPopulateStep;
    if (::madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) return;
  }
}

void* nothing(void*) { return nullptr; }

// Starts a thread of the default stack size that ends at once. A thread that ends leaves its stack, faulted in
// and with its page tables, in the C library's cache, and the next thread started with that stack size takes it
// over: a thread whose stack is mapped afresh costs its starter 0.3-0.5 ms here (the mapping, its page tables,
// the thread's block and the modules' thread-local data written into new pages), one that takes a cached stack a
// third of that. This thread and the one it starts end before main() is far along, so the program's first two
// threads (a start's helpers) find their stacks ready.
void leaveStack() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  (void)::pthread_create(&t, &attr, nothing, nullptr);
  (void)::pthread_attr_destroy(&attr);
}

// The faulting thread: the start block's pages, then the room's first huge page, where the heap grows once the
// start block is used up (in a program's first run, after its start). Nobody waits for it: the program's start
// writes in the start block only, so the huge page's fault (0.1 ms, or 3-12 ms when the kernel's huge page is
// slow to clear on this virtual machine) is off its path. The huge page is faulted by a write rather than by
// madvise(MADV_POPULATE_WRITE), which would hold the process's memory map for the whole clearing.
void* faultIn(void*) {
  __atomic_store_n(&gStart.begun, true, __ATOMIC_RELAXED);
  // Pages main() faulted in meanwhile are passed over (a page already there costs the walk only).
  populate(gStart.reserveFrom, gStart.reserveTo);
  touch(gStart.begin);
  leaveStack();
  return nullptr;
}

// Grows the heap's top by the whole room and advises it from the first 2 MB boundary at least `keep` bytes above
// where the top began; returns that boundary (0 when nothing was advised) and the probe's address, where the top
// began.
uintptr_t adviseRoom(uintptr_t& first, uintptr_t keep) {
  // One growth of the heap by the whole room (the allocator adds the top pad to what it asks the kernel for):
  // the only pages touched are the probe's header and the new top's, where blocks of the room's size would fault
  // in a page at each block's end.
  (void)::mallopt(M_TOP_PAD, static_cast<int>(kRoom));
  void* probe = std::malloc(kProbe);
  (void)::mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
  // Only when the probe lies at the heap's end, below the room.
  first = reinterpret_cast<uintptr_t>(probe);
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  const bool atEnd = first != 0 && brk > first && brk - first >= kRoom && brk - first <= kRoom + kProbe + kHuge;
  std::free(probe);
  const uintptr_t begin = (first + keep + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = brk & ~(kHuge - 1);
  if (!atEnd || begin >= end || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return 0;
  // The probe's growth wrote the top's header past it, maybe above the boundary: a 2 MB extent with a 4 KB page
  // in it takes 4 KB pages only. That header is stale now that the probe went back into the top (free memory,
  // whose contents the allocator keeps nothing in), so the room's pages are let go, the extents left empty.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return begin;
}

// The heap's top lies below the first advised boundary, in a 2 MB extent whose first pages are in use: the
// kernel gives that extent 4 KB pages only, and a program's start (SQLite's caches, the windows, the modules'
// tables) would fault in a hundred of them there. A block reaching from the top to the boundary, never freed and
// never touched past its header (address space only), makes the heap grow from the boundary on.
void placeFiller(uintptr_t top, uintptr_t begin) {
  // The top lies in the extent below the boundary, else it was not read right: nothing is placed then.
  if (top == 0 || top >= begin || begin - top <= kMinFiller || begin - top >= kHuge) return;
  gFiller = std::malloc(begin - top - kChunkHeader);
}

// Splits the heap's top, which begins at `first` (a block's address), into the start block and a filler
// reaching from it to the boundary, then frees the start block: the libraries' constructors and the program's
// start take their blocks from it, and the heap's top grows from the boundary once it is used up. The top's
// header then lies in the small page below the boundary, so nothing before the faulting thread writes in the
// huge page. Returns false, with nothing held, when the blocks do not land where the top began.
bool placeStartBlock(uintptr_t first, uintptr_t begin) {
  // Chunk sizes: the allocator's chunk of a block of n bytes takes n plus a size word, rounded to 16.
  const uintptr_t chunk = first - kChunkHeader;
  const uintptr_t fillerChunk = begin - kChunkHeader - (chunk + kStartReserve);
  void* reserve = std::malloc(kStartReserve - sizeof(size_t));
  void* filler = std::malloc(fillerChunk - sizeof(size_t));
  if (reinterpret_cast<uintptr_t>(reserve) != first || reinterpret_cast<uintptr_t>(filler) != first + kStartReserve) {
    std::free(filler);
    std::free(reserve);
    return false;
  }
  gFiller = filler;
  std::free(reserve);
  gStart.reserveFrom = (first + kSmallPage - 1) & ~(kSmallPage - 1);
  gStart.reserveTo = (first - kChunkHeader + kStartReserve) & ~(kSmallPage - 1);
  return true;
}

}  // namespace

void adviseHugePages() {
  uintptr_t first = 0;
  const uintptr_t begin = adviseRoom(first, 0);
  if (begin != 0) placeFiller(first, begin);
}

void beginHugePages() {
  if (gStart.begin != 0 || gStart.finished) return;
  uintptr_t first = 0;
  // The boundary leaves room for the start block and a page for the top's header below it.
  const uintptr_t begin = adviseRoom(first, kStartReserve + kSmallPage);
  if (begin == 0 || !placeStartBlock(first, begin)) return;
  gStart.begin = begin;
  // Nothing waits for the thread to end: it returns as soon as the pages are faulted in. It needs no more than a
  // few pages of stack, but has the default size: its stack, left in the C library's cache when it ends, is then
  // taken over by a thread the program starts (see leaveStack).
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t faulter;
  // Without it main() faults the start block in and the run's first write past the boundary the huge page.
  (void)::pthread_create(&faulter, &attr, faultIn, nullptr);
  (void)::pthread_attr_destroy(&attr);
}

void finishHugePages() {
  if (gStart.begin == 0 || gStart.finished) return;
  gStart.finished = true;
  // The faulting thread is never waited for. It begins at the start block's lowest pages, which the start's
  // next blocks take first; when it has not begun (a busy machine has not run it yet), main() faults in those
  // itself, in one call instead of a fault a page, and the thread does the rest when it runs. Both faulting the
  // same pages at once is harmless: each page is faulted in once, the other finds it there.
  if (!__atomic_load_n(&gStart.begun, __ATOMIC_RELAXED)) {
    const uintptr_t to = gStart.reserveFrom + kTakeOver;
    populate(gStart.reserveFrom, to < gStart.reserveTo ? to : gStart.reserveTo);
  }
}

}  // namespace platform::heap
