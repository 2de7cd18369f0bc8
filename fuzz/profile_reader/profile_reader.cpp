// Feeds arbitrary bytes to the profile-file reader and writer as file contents, and checks that a value set
// is the value read back.
//
// Input layout: byte 0 picks the code page (odd: 932), then section, key and value separated by NUL bytes,
// then the file text (which may itself hold NULs).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/registry/profile.h"

namespace {

std::string_view take(std::string_view& in) {
  size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return part;
}

// What the reader makes of a value as written: blanks and tabs trimmed, one pair of quotes removed.
std::string_view asRead(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)platform::text::testing::setCodePage((data[0] & 1) ? 932 : 1252);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view section = take(in);
  std::string_view key = take(in);
  std::string_view value = take(in);
  std::string_view text = in;

  (void)platform::profile::findValue(text, section, key);
  platform::Result<std::string> updated = platform::profile::setValue(text, section, key, value);
  if (updated) {
    std::optional<std::string_view> back = platform::profile::findValue(*updated, section, key);
    if (!back || *back != asRead(value)) {
      std::fprintf(stderr, "value set is not the value read back\n");
      std::abort();
    }
  }
  (void)platform::text::testing::setCodePage(1252);
  return 0;
}
