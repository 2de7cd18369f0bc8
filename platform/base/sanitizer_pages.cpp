// Sanitized builds only (the test tree): the zero-filled data of the sanitizer runtimes on huge pages.
//
// The address and undefined-behaviour sanitizer runtimes carry some 6 MB of zero-filled data each (their stack
// depots and allocator state), most of it never touched by a short run. The leak checker reads every writable
// page of every module at the process's exit, and each untouched page it reads costs a page fault of its own:
// some 2,900 faults, two fifths of a short leak-checked run's. Advised as huge pages, a 2 MB stretch still
// untouched when the advice is given reads as the kernel's shared zero page for a single fault (the
// undefined-behaviour runtime's data stays untouched; the address sanitizer's own start touches much of its
// own). Nothing the sanitizers check changes: the same pages are read and hold the same zeros. The advice takes
// effect where the kernel gives huge pages on request ("madvise"); where it gives them always or never it
// changes nothing.
#if defined(__SANITIZE_ADDRESS__)

#include <link.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

bool isSanitizerRuntime(const char* path) {
  return path && (std::strstr(path, "/libasan.so") || std::strstr(path, "/libubsan.so"));
}

int adviseHugePages(dl_phdr_info* info, size_t, void*) {
  if (!isSanitizerRuntime(info->dlpi_name)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
    // Whole huge pages inside the segment only; the ends stay as they are.
    const uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(kHugePage - 1);
    if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return 0;
}

// Every program of the tree loads this library, so each sanitized process advises the runtimes once, at load.
__attribute__((constructor)) void adviseSanitizerRuntimes() { ::dl_iterate_phdr(adviseHugePages, nullptr); }

}  // namespace

#endif
