// The registration steps that work on data only: product categories of an enabled-products table and the
// help contents fix.
#include "connectors/online/registration.h"

#include "connectors/online/online_ids.h"

namespace online {

using platform::Result;

// Reads a little-endian 32-bit count, then that many 32-bit little-endian masks. Each set bit j of
// mask i names category 32*i+j, which becomes kHelpSystemId with that number added to Data1. Bytes
// after the masks are ignored.
Result<std::vector<CATID>> categoriesOf(std::string_view table) {
  auto u32At = [&](size_t offset) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(table[offset + b]);
    return v;
  };
  if (table.size() < 4) {
    return platform::Error(platform::errc::kBadFormat, "the enabled-products table has no count");
  }
  uint64_t count = u32At(0);
  // (size-4)/4 is the number of whole masks after the count. A 12-byte table holds two, so a count
  // of 3 is refused, and u32At never reads past the table.
  if (count > (table.size() - 4) / 4) {
    return platform::Error(platform::errc::kBadFormat,
                           "the enabled-products table names " + std::to_string(count) + " masks but holds " +
                               std::to_string((table.size() - 4) / 4));
  }
  std::vector<CATID> categories;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t mask = u32At(4 + 4 * size_t{i});
    for (uint32_t j = 0; j < 32; ++j) {
      if (!(mask & (1u << j))) continue;
      CATID id = kHelpSystemId;
      id.Data1 += 32 * i + j;
      categories.push_back(id);
    }
  }
  return categories;
}

// Splits contents into lines that keep their '\n'. A line starting with ":Base" at its first
// character is replaced whole by ":Base " and the path, keeping its own ending: CRLF, LF, or none
// for a final line without one. Other lines are copied unchanged.
std::string fixHelpContents(std::string_view contents, std::string_view helpFilePath) {
  std::string out;
  out.reserve(contents.size() + helpFilePath.size());
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    size_t next = end == std::string_view::npos ? contents.size() : end + 1;
    std::string_view line = contents.substr(pos, next - pos);
    if (line.starts_with(":Base")) {
      std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
      out += ":Base ";
      out += helpFilePath;
      out += ending;
    } else {
      out += line;
    }
    pos = next;
  }
  return out;
}

}  // namespace online
