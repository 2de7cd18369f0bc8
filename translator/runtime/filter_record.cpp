// The stored FilterRecord: parsing format 1027 and converting the older formats. Every copy is bounded by the
// counted text it reads; a conversion that would not fit the fixed layout fails instead of shifting it.
#include <cstdio>
#include <cstring>

#include "cvutil/session_log.h"
#include "translator/runtime/filter.h"
#include "translator/runtime/table_file.h"

namespace translator {

namespace {

constexpr const char* kSource = "core\\sync_libs\\cvtr\\filter";

// Reads exactly four ASCII digits at at, giving 0 to 9999. Too few bytes or any non-digit fails.
bool ReadCount(std::string_view text, size_t at, size_t& count) {
  if (at + 4 > text.size()) return false;
  count = 0;
  for (size_t i = at; i < at + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + static_cast<size_t>(text[i] - '0');
  }
  return true;
}

std::string Count4(size_t n) {
  char buf[8];
  // The count is zero-padded to four digits; callers keep n at or below 9999.
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(n));
  return buf;
}

// Copies one field: its first character, then up to and including the next ';', all within text. false
// when no ';' follows inside the text.
bool CopyField(std::string_view text, size_t& at, std::string& out) {
  if (at >= text.size()) return false;
  // The search starts one past at, so the first character is copied even when it is itself a ';'.
  // For "a;b;" with at 0, this appends "a;" and leaves at at 2.
  const size_t semi = text.find(';', at + 1);
  if (semi == std::string_view::npos) return false;
  out.append(text.substr(at, semi + 1 - at));
  at = semi + 1;
  return true;
}

// The counted text at the start of input: its text and the rest after it.
bool SplitCounted(std::string_view input, std::string_view& text, std::string_view& rest) {
  size_t count = 0;
  // For "0006a;b;c;rest", text is "a;b;c;" and rest is "rest". A count running past the input
  // fails.
  if (!ReadCount(input, 0, count) || 4 + count > input.size()) return false;
  text = input.substr(4, count);
  rest = input.substr(4 + count);
  return true;
}

std::optional<std::string> Convert(std::string_view input, size_t keepFirst, std::string_view insert) {
  std::string_view text, rest;
  if (!SplitCounted(input, text, rest)) return std::nullopt;
  std::string out;
  size_t at = 0;
  // The first keepFirst characters pass unchanged, and then each group of three fields gets insert
  // in front. The text "a;b;c;d;e;f;" becomes "0000a;b;c;0000d;e;f;" with four zeros per group. A
  // second step keeping four characters then puts twenty zeros before "a;b;c;" and before
  // "0000d;e;f;".
  if (keepFirst > 0) {
    const size_t n = keepFirst < text.size() ? keepFirst : text.size();
    out.append(text.substr(0, n));
    at = n;
  }
  while (at < text.size()) {
    out.append(insert);
    for (int f = 0; f < 3; ++f) {
      // A group cut short, such as a last field without its ';', fails the whole conversion.
      if (!CopyField(text, at, out)) return std::nullopt;
    }
  }
  // The result must still fit its four-digit count. rest, the counted token text that follows,
  // passes on unchanged.
  if (out.size() > 9999) return std::nullopt;
  return Count4(out.size()) + out + std::string(rest);
}

uint32_t Word(std::span<const uint8_t> b, size_t at) {
  // Returns the little-endian word at at, or 0 when the block is too short.
  if (b.size() < at + 4) return 0;
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

FilterLoad Failed(std::span<const uint8_t> block, const char* step) {
  // The message shows the block's first two words in hex and the step that failed.
  char text[96];
  std::snprintf(text, sizeof text, "Error in ConvertRecord [%lx] [%lx] (%s)", static_cast<unsigned long>(Word(block, 0)),
                static_cast<unsigned long>(Word(block, 4)), step);
  cvutil::ReportErrorS(kSource, __LINE__, text, 4094);
  return FilterLoad{};
}

// Parses a 1027 record's text (without its NUL).
bool Parse(std::string_view r, FilterRecord& out) {
  // The layout has six bytes of magic and format, a 64-character name at 6 (trailing blanks
  // trimmed) and a 10-character header at 70. From 80 come the counted first text and the counted
  // token text. countedForm keeps both texts with their counts.
  if (r.size() < kFilterHeaderSize + 8) return false;
  std::string name(r.substr(6, 64));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  out.name = name;
  out.header = std::string(r.substr(70, 10));
  size_t l1 = 0, l2 = 0;
  if (!ReadCount(r, 80, l1) || 84 + l1 + 4 > r.size()) return false;
  if (!ReadCount(r, 84 + l1, l2) || 88 + l1 + l2 > r.size()) return false;
  out.firstText = std::string(r.substr(84, l1));
  out.tokenText = std::string(r.substr(88 + l1, l2));
  out.countedForm = std::string(r.substr(80, 8 + l1 + l2));
  return true;
}

std::string MagicAndFormat() {
  std::string s(6, '\0');
  const uint32_t m = kFilterMagic;
  // Magic and format are written little-endian, as LoadFilterRecord reads them.
  for (int i = 0; i < 4; ++i) s[size_t(i)] = static_cast<char>((m >> (8 * i)) & 0xFF);
  s[4] = static_cast<char>(kFilterFormat & 0xFF);
  s[5] = static_cast<char>(kFilterFormat >> 8);
  return s;
}

}  // namespace

std::optional<std::string> ConvertExpr401To402(std::string_view input) { return Convert(input, 0, "0000"); }
std::optional<std::string> ConvertExpr402To403(std::string_view input) {
  return Convert(input, 4, "00000000000000000000");
}

FilterLoad LoadFilterRecord(std::span<const uint8_t> block) {
  FilterLoad load;
  std::string_view r(reinterpret_cast<const char*>(block.data()), block.size());
  // One trailing NUL is dropped; a block that is then empty loads as an empty filter.
  if (!r.empty() && r.back() == '\0') r.remove_suffix(1);
  if (r.empty()) {
    load.ok = true;
    load.empty = true;
    return load;
  }
  // Any other NUL inside the record fails the load.
  if (r.find('\0') != std::string_view::npos) return Failed(block, "a zero byte inside the record");
  std::string converted;
  const bool magic = Word(block, 0) == kFilterMagic;
  if (magic) {
    if (r.size() < kFilterHeaderSize) return Failed(block, "record shorter than its header");
    const int format = uint8_t(r[4]) | uint8_t(r[5]) << 8;
    if (format == kFilterFormat) {
      if (!Parse(r, load.record)) return Failed(block, "counted texts run past the record");
      load.ok = true;
      return load;
    }
    // 1025 needs both conversion steps and 1026 only the second. Both keep the name and header
    // (the 74 bytes from 6) and rebuild the part from 80.
    if (format != 1025 && format != 1026) return Failed(block, "unknown format");
    std::optional<std::string> tail;
    if (format == 1025) {
      auto step = ConvertExpr401To402(r.substr(80));
      if (!step) {
        cvutil::ReportErrorS(kSource, __LINE__, "Error in ConvertExpr401To402", 4094);
        return Failed(block, "format 1025");
      }
      tail = ConvertExpr402To403(*step);
    } else {
      tail = ConvertExpr402To403(r.substr(80));
    }
    if (!tail) {
      cvutil::ReportErrorS(kSource, __LINE__, "Error in ConvertExpr402To403", 4094);
      return Failed(block, "format 1026");
    }
    converted = MagicAndFormat() + std::string(r.substr(6, 74)) + *tail;
  } else {
    // The header-less layout: name, a three-digit and a two-digit decimal number, one byte, the expression.
    if (r.size() < 75) return Failed(block, "header-less record too short");
    // Bytes 64 to 66 and 67 to 68 are decimal numbers, each written into the new header as two hex
    // digits. Byte 69 is dropped, byte 70 is kept, and the expression starts at 71. "123" and "45"
    // with "Q" at 70 give the header "7b2dffff0Q".
    int n1 = 0, n2 = 0;
    for (size_t i = 64; i < 67; ++i) {
      if (r[i] < '0' || r[i] > '9') return Failed(block, "header-less number");
      n1 = n1 * 10 + (r[i] - '0');
    }
    for (size_t i = 67; i < 69; ++i) {
      if (r[i] < '0' || r[i] > '9') return Failed(block, "header-less number");
      n2 = n2 * 10 + (r[i] - '0');
    }
    if (n1 > 0xFF || n2 > 0xFF) return Failed(block, "header-less number above 0xff");
    auto step = ConvertExpr401To402(r.substr(71));
    if (!step) {
      cvutil::ReportErrorS(kSource, __LINE__, "Error in ConvertExpr401To402", 4094);
      return Failed(block, "header-less layout");
    }
    auto tail = ConvertExpr402To403(*step);
    if (!tail) {
      cvutil::ReportErrorS(kSource, __LINE__, "Error in ConvertExpr402To403", 4094);
      return Failed(block, "header-less layout");
    }
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%02x%02xffff0", n1, n2);
    converted = MagicAndFormat() + std::string(r.substr(0, 64)) + numbers + r[70] + *tail;
  }
  // The converted text is parsed like a stored 1027 record and handed back, so that
  // ReadStoredFilter can write it.
  if (!Parse(converted, load.record)) return Failed(block, "converted record");
  load.ok = true;
  load.converted = std::move(converted);
  return load;
}

bool ReadStoredFilter(TableFile& table, int32_t id, FilterRecord& out) {
  auto block = table.ReadFilterRecord(id);
  if (!block) return false;
  FilterLoad load = LoadFilterRecord(*block);
  if (!load.ok) return false;
  // A converted record is written back, with its NUL, only to a writable table. A failed write is
  // only reported: the record is still returned, and the next read converts it again.
  if (load.converted && table.writable()) {
    std::vector<uint8_t> bytes(load.converted->begin(), load.converted->end());
    bytes.push_back(0);
    if (table.WriteFilterRecord(id, bytes) != 0) {
      cvutil::ReportErrorS(kSource, __LINE__, table.lastErrorText().c_str(), 4094);
    }
  }
  out = std::move(load.record);
  return true;
}

}  // namespace translator
