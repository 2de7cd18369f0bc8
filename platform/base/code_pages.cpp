#include "platform/base/code_pages.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform::code_pages {
namespace {

constexpr uintptr_t kPage = 4096;
// The span the kernel maps around a read fault on a file's pages that are in the page cache (its default).
constexpr uintptr_t kAround = 16 * kPage;

struct Segment {
  std::size_t rank;  // the position of the object's name in the list asked for
  uintptr_t begin, end;
};

// Fixed room: the walk runs inside the dynamic linker's lock, where the heap is best left alone. An object has
// two or three read-only segments.
constexpr std::size_t kMaxSegments = 64;

struct Walk {
  const char* const* names;
  std::size_t count;
  std::array<Segment, kMaxSegments> segments;
  std::size_t found = 0;
  std::size_t seen = 0;  // objects walked so far
};

// The object's file name after its last '/'.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int collect(dl_phdr_info* info, std::size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  // The program is the walk's first object (its name is empty, as is the vDSO's on some systems).
  const bool program = walk.seen++ == 0;
  const char* name = baseName(info->dlpi_name != nullptr ? info->dlpi_name : "");
  std::size_t rank = walk.count;
  for (std::size_t i = 0; i < walk.count && rank == walk.count; ++i) {
    const char* wanted = walk.names[i];
    if (*wanted == '\0' ? program : !program && std::strncmp(name, wanted, std::strlen(wanted)) == 0) rank = i;
  }
  if (rank == walk.count) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || (ph.p_flags & PF_R) == 0 || ph.p_memsz == 0) continue;
    if (walk.found == walk.segments.size()) return 1;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    walk.segments[walk.found++] = {rank, begin & ~(kPage - 1), (begin + ph.p_memsz + kPage - 1) & ~(kPage - 1)};
  }
  return 0;
}

// Reads a byte at `at` for its page's sake. The byte may lie in a sanitizer's poisoned room between two objects:
// it is read, never used.
__attribute__((no_sanitize_address)) void readByte(uintptr_t at) {
  (void)*reinterpret_cast<const volatile unsigned char*>(at);
}

}  // namespace

std::size_t readAhead(std::initializer_list<const char*> objects) {
  Walk walk{objects.begin(), objects.size(), {}};
  (void)::dl_iterate_phdr(collect, &walk);
  const auto found = walk.segments.begin() + static_cast<std::ptrdiff_t>(walk.found);
  std::stable_sort(walk.segments.begin(), found, [](const Segment& a, const Segment& b) { return a.rank < b.rank; });
  // First one page in each 64 KB of them all: each fault maps the 64 KB around it, so this quick pass spares the
  // main thread most of its faults early. Then every other page, for the hypervisor's shadowing of each.
  std::size_t pages = 0;
  for (const bool first : {true, false}) {
    for (auto segment = walk.segments.begin(); segment != found; ++segment) {
      for (uintptr_t at = segment->begin; at < segment->end; at += kPage) {
        if (((at - segment->begin) % kAround == 0) != first) continue;
        readByte(at);
        ++pages;
      }
    }
  }
  return pages;
}

}  // namespace platform::code_pages
