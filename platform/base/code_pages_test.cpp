#include "platform/base/code_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

namespace platform::code_pages {
namespace {

constexpr uintptr_t kPage = 4096;

// A megabyte of this program's constants that nothing else reads: its pages stay out of the page tables until
// readAhead reads them (the kernel maps a file's pages around a fault only within 64 KB).
const unsigned char kUnread[1 << 20] = {1};

// Whether the page at `at` is in this process's page tables (bit 63 of its /proc/self/pagemap entry).
bool present(int pagemap, uintptr_t at) {
  uint64_t entry = 0;
  const auto offset = static_cast<off_t>(at / kPage * sizeof entry);
  return ::pread(pagemap, &entry, sizeof entry, offset) == static_cast<ssize_t>(sizeof entry) && (entry >> 63) != 0;
}

int presentPages(int pagemap, uintptr_t begin, uintptr_t end) {
  int count = 0;
  for (uintptr_t at = begin; at < end; at += kPage) count += present(pagemap, at) ? 1 : 0;
  return count;
}

// The program's read-only segments are read whole: every page of a megabyte of constants nothing read before is
// in the page tables afterwards. A name no loaded object has reads nothing.
TEST(CodePagesTest, ReadsEveryPageOfTheNamedObjectsReadOnlySegments) {
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0) << "cannot open /proc/self/pagemap";
  const auto at = reinterpret_cast<uintptr_t>(kUnread);
  const uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (at + sizeof kUnread) & ~(kPage - 1);
  const int pages = static_cast<int>((end - begin) / kPage);
  ASSERT_LT(presentPages(pagemap, begin, end), pages) << "the constants were read before the test";

  EXPECT_EQ(readAhead({"no-such-object.so"}), 0u);
  EXPECT_LT(presentPages(pagemap, begin, end), pages) << "read for a name no object has";

  EXPECT_GE(readAhead({"no-such-object.so", ""}), static_cast<std::size_t>(pages));
  EXPECT_EQ(presentPages(pagemap, begin, end), pages);
  ::close(pagemap);
}

}  // namespace
}  // namespace platform::code_pages
