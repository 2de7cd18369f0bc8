#include "platform/base/heap.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace platform::heap {
namespace {

constexpr uintptr_t kRoom = 64 * 1024 * 1024;
constexpr uintptr_t kHuge = 2 * 1024 * 1024;
constexpr uintptr_t kSmallPage = 4096;
constexpr size_t kProbe = 1024 * 1024;  // more than the heap's first extent holds free: it makes the heap grow
constexpr size_t kDefaultTopPad = 128 * 1024;
constexpr uintptr_t kChunkHeader = 2 * sizeof(size_t);  // the allocator's header before each block
constexpr uintptr_t kMinFiller = 64 * 1024;
// How long a fault of the first huge page under way is waited for. This guest clears a fresh 2 MB page in
// 0.1-0.35 ms when its host backs the memory, and in 3-25 ms in one fault of four or five when it does not.
constexpr int64_t kQuickFaultNs = 350'000;

// The first huge page's fault: the thread of faultAhead takes it when it begins before main() asks, main() itself
// otherwise (main() must not wait for a thread the scheduler has not run yet). main() waits for a fault under way
// only as long as a quick one lasts; past that it writes to the page too. The kernel then clears a page for each
// of the two threads and maps the one cleared first, dropping the other: main() goes on after its own page's
// clearing, most often a quick one, instead of the rest of a slow one.
enum FaultState : int { kIdle, kFaulting, kFaulted, kTaken };

// What beginHugePages left for finishHugePages. Constant-initialised: beginHugePages runs before any of this
// library's constructors.
struct Start {
  uintptr_t begin = 0;    // the room's first 2 MB boundary, 0 when nothing was advised; set before faultAhead
  uintptr_t below = 0;    // the small page below it to fault in too, 0 when the probe's own page holds it
  int64_t since = 0;      // when faultAhead began the fault (monotonic ns), written before kFaulting is published
  int state = kIdle;      // a FaultState, read and changed atomically
  bool finished = false;  // finishHugePages ran
};
constinit Start gStart;
// The block below the boundary, held through a volatile pointer: a block whose address no code reads would be
// taken out by the compiler.
constinit void* volatile gFiller = nullptr;

// A write that adds nothing (an atomic or with 0): it faults the page in, and a byte the allocator already
// handed out (the heap may reach the boundary before main() when the filler is not needed) keeps its value.
void touch(uintptr_t at) { (void)__atomic_fetch_or(reinterpret_cast<unsigned char*>(at), 0, __ATOMIC_RELAXED); }

int64_t monotonicNs() {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A spin-wait's pause: it lets the core's other thread run and spares the memory bus the loop's loads.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Grows the heap's top by the whole room and advises it; returns the room's first 2 MB boundary (0 when nothing
// was advised) and the probe's address, where the top began.
uintptr_t adviseRoom(uintptr_t& first) {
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
  const uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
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

}  // namespace

void adviseHugePages() {
  uintptr_t first = 0;
  const uintptr_t begin = adviseRoom(first);
  if (begin != 0) placeFiller(first, begin);
}

void beginHugePages() {
  if (gStart.begin != 0 || gStart.finished) return;
  uintptr_t first = 0;
  const uintptr_t begin = adviseRoom(first);
  if (begin == 0) return;
  gStart.begin = begin;
  gStart.below = begin - first >= kSmallPage ? begin - kSmallPage : 0;
}

// The fault ahead: the room's first huge page, where the heap's first blocks past the boundary land, and the
// small page below the boundary, which takes the header of the heap's top once the filler is in place. Faulted
// by a write rather than by madvise(MADV_POPULATE_WRITE), which would hold the process's memory map for the
// whole clearing and make main()'s mappings (the modules, the databases) wait for it.
void faultAhead() {
  if (gStart.begin == 0) return;
  __atomic_store_n(&gStart.since, monotonicNs(), __ATOMIC_RELAXED);
  int expected = kIdle;
  // Unless main() came first and faults the page itself.
  if (__atomic_compare_exchange_n(&gStart.state, &expected, kFaulting, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    if (gStart.below != 0) touch(gStart.below);
    touch(gStart.begin);
    __atomic_store_n(&gStart.state, kFaulted, __ATOMIC_RELEASE);
  }
}

bool finishHugePages() {
  const uintptr_t begin = gStart.begin;
  if (begin == 0 || gStart.finished) return false;
  gStart.finished = true;
  // A thread that has not begun the fault yet is left nothing to do. One that is clearing the page is waited for
  // as long as a quick fault takes (spinning: asleep, main() would be woken 0.1-5.6 ms after the page is done on a
  // busy machine), yielding the processor now and then in case the faulting thread waits for this one. Past that
  // the page is a slow one, or the thread was preempted: main() writes to it too, which returns once a page is
  // mapped there (its own, or the thread's when that one was cleared first).
  int state = kIdle;
  bool raced = false;
  if (!__atomic_compare_exchange_n(&gStart.state, &state, kTaken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
      state == kFaulting) {
    const int64_t until = __atomic_load_n(&gStart.since, __ATOMIC_RELAXED) + kQuickFaultNs;
    for (unsigned spins = 1; state == kFaulting; ++spins) {
      relax();
      state = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE);
      if (spins % 64 != 0) continue;
      if (monotonicNs() > until) break;
      if (spins % 1024 == 0) (void)::sched_yield();
    }
    if (state == kFaulting) {
      if (gStart.below != 0) touch(gStart.below);
      touch(begin);
      raced = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE) == kFaulting;
    }
  }
  // Where the top begins now (the blocks the libraries' constructors took since sit below it): the heap's end
  // less the top's size, read without touching a page.
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  const size_t topSize = ::mallinfo2().keepcost;
  const uintptr_t top = topSize < brk ? brk - topSize + kChunkHeader : 0;
  placeFiller(top, begin);
  return raced;
}

}  // namespace platform::heap
