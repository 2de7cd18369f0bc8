// File: desktop/main.cpp
// NimboDesk's entry point.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "account/password_cipher.h"
#include "connectors/common/engine_binding.h"
#include "desktop/desk_app.h"
#include "platform/http/http.h"
#include "platform/module/prefetch.h"

namespace {

// Advises the heap's next 64 MB as huge pages, where the kernel gives them on request ("madvise"; where it gives
// them always or never this changes nothing). A first synchronisation fills megabytes of fresh heap (SQLite's page
// cache, the plan's links, the journal's rows, the stores' records), and on a virtual machine each 4 KB page
// touched for the first time costs tens of microseconds of the process's own time, where a 2 MB page costs one
// fault: a first sync of 10,000 contacts takes some 1,000 page faults instead of 2,300, and a quarter less
// processor time. The room is taken from the heap's top and given back at once (the heap keeps its top, main()'s
// trim threshold): address space only, its pages faulted in as the heap grows into them.
void adviseHeapTop() {
  constexpr size_t kBlock = 16 * 1024 * 1024;  // below the mapping threshold: each block comes from the heap
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  void* blocks[4] = {};
  for (void*& b : blocks) b = std::malloc(kBlock);
  // Only when the blocks lie at the heap's end, one after the other (another allocator, a sanitizer's say,
  // gives them elsewhere: then nothing is advised).
  const auto first = reinterpret_cast<uintptr_t>(blocks[0]);
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  bool atEnd = first != 0 && brk - first >= 4 * kBlock && brk - first <= 4 * kBlock + kHuge;
  for (int i = 1; i < 4 && atEnd; ++i) {
    const uintptr_t gap = reinterpret_cast<uintptr_t>(blocks[i]) - reinterpret_cast<uintptr_t>(blocks[i - 1]);
    atEnd = blocks[i] != nullptr && gap >= kBlock && gap < kBlock + 4096;
  }
  const uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = brk & ~(kHuge - 1);
  if (atEnd && begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  for (void* b : blocks) std::free(b);
}

}  // namespace

int main() {
  // A synchronisation works in phases (the fetched section decoded, the plan made, the writes, the history
  // saved), each freeing much of what the one before it took. Large blocks come from the heap rather than from
  // mappings of their own, and the heap's free top is not handed back: the next phase reuses pages already
  // faulted in, instead of fresh ones, which cost tens of microseconds each on a virtual machine. The memory
  // left to the heap is what the run's peak took already.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  adviseHeapTop();
  // The engine's module is mapped on a thread of its own while the settings are read and the main window is
  // made; the main frame's load of it then only runs its attach hook.
  const auto mapped = platform::module::prefetch(connectors::kModuleName);
  int code = 0;
  {
    nimbodesk::DeskApp app;
    code = app.run();
  }
  // A start that ended early (another instance already runs) does not leave the mapping running into exit.
  mapped.wait();
  // Likewise the HTTP client and cipher libraries a Synchronize starts loading: a window closed during the start
  // timer must not end the process while they load, or their own exit handlers run beside the loading.
  platform::http::finishPreload();
  account::finishCipherPreload();
  return code;
}
