// File: organizer/api/values.cpp
// The value texts of VerdelApi (internal/values.h).
#include "organizer/api/internal/values.h"

#include <cstring>
#include <limits>

#include "organizer/api/cv_date_time.h"

namespace organizer::internal {

namespace {

// Reads digits up to the first other character; masking to 40 bits while accumulating keeps v * 10
// from overflowing, and the cast keeps the low 32 bits. "12a" gives 12, and an empty text gives 0.
uint32_t word(std::string_view text) {
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    v = (v * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFFFull;  // keeps the low bits: cut to 32 below
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Only the first "|" splits: "7|" gives {7, 0}, and "7|8|9" gives {7, 8}.
KeyWords parseKey(std::string_view text) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return {};
  return {word(text.substr(0, bar)), word(text.substr(bar + 1))};
}

// Leading blanks and tabs are skipped. A sign with no digits returns false and leaves value
// untouched. A digit run that overflows saturates at the maximum, so a huge negative number gives
// the negated maximum.
bool parseNumber(std::string_view text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  if (i == digits) return false;
  value = negative ? -v : v;
  return true;
}

// Leading zeros are allowed and each part stops being read once it passes 255; "256" fails. Any
// trailing text fails too. "1:2:3" gives 1 + 2 * 256 + 3 * 65536.
uint32_t partsValue(std::string_view text) {
  uint32_t parts[3];
  size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    const size_t start = at;
    uint32_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && v < 256) v = v * 10 + static_cast<uint32_t>(text[at++] - '0');
    if (at == start || v > 255) return 0x00FFFFFF;
    parts[n] = v;
    if (n < 2) {
      if (at >= text.size() || text[at] != ':') return 0x00FFFFFF;
      ++at;
    }
  }
  if (at != text.size()) return 0x00FFFFFF;
  return parts[0] | parts[1] << 8 | parts[2] << 16;
}

// "a, b,,c" gives "a", "b" and "c", each with its NUL, then the final NUL. Only one blank after a
// comma is dropped. An item holding a NUL is dropped, and an empty text gives a single NUL.
std::string listBytes(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(at, comma - at);
    if (!item.empty() && item.find('\0') == std::string_view::npos) {
      out.append(item);
      out += '\0';
    }
    at = comma + 1;
    if (at < text.size() && text[at] == ' ') ++at;
  }
  return out + '\0';
}

// A last item without a NUL is taken up to length; a null bytes pointer gives no items.
std::vector<std::string> listItems(const char* bytes, size_t length) {
  std::vector<std::string> items;
  for (size_t i = 0; bytes != nullptr && i < length;) {
    const size_t n = ::strnlen(bytes + i, length - i);
    if (n == 0) break;
    items.emplace_back(bytes + i, n);
    i += n + 1;
  }
  return items;
}

// The copy cuts the text to 16 characters and gives CV_Date a NUL-terminated text; a valid date
// with a negative day number also answers -3.
int32_t dayOfText(std::string_view text) {
  if (text.empty()) return -2;
  const std::string copy(text.substr(0, 16));
  CV_Date d(copy.c_str());
  return d.IsValid() && d.GetNumberOfDays() >= 0 ? d.GetNumberOfDays() : -3;
}

// The time is checked in hundredths but answered in whole seconds.
int32_t secondsOfText(std::string_view text) {
  if (text.empty()) return -1;
  const std::string copy(text.substr(0, 16));
  CV_Time t(copy.c_str());
  if (!t.IsValid() || t.GetNumberOfHSeconds() < 0) return -1;
  return t.GetNumberOfSeconds();
}

}  // namespace organizer::internal
