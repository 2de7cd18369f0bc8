/*
 * Keeps a process-wide code page (1252 or 932) and user language, and offers byte-string helpers
 * that respect 932's two-byte characters: stepping, cutting, ASCII case mapping, case-insensitive
 * comparison, full-width forms, integer parsing and C-style quoting. Character boundaries come
 * from isLeadIn, shared by forEachChar, nextChar and compareNoCase; a lead byte at the end or
 * before a NUL counts as one byte. widen and narrow convert through iconvConvert with UTF-16LE,
 * passing the 1252 bytes iconv refuses straight through as the code unit of the same value.
 */
#include "platform/base/text.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/base/reset.h"

namespace platform::text {
namespace {

// Atomic so configure may run while other threads read the settings.
std::atomic<uint32_t> gCodePage{kCodePageWestern};
std::atomic<uint16_t> gLanguage{kLanguageEnglishUs};

void resetText() {
  gCodePage.store(kCodePageWestern);
  gLanguage.store(kLanguageEnglishUs);
}

const platform::testing::ResetHook kRegistered(&resetText);

// Only code page 932 has lead bytes, those in 0x81-0x9F and 0xE0-0xFC; in 1252 every byte is a
// character of its own.
bool isLeadIn(uint32_t cp, uint8_t b) {
  return cp == kCodePageJapanese && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
}

bool supported(uint32_t cp) { return cp == kCodePageWestern || cp == kCodePageJapanese; }

Error badCodePage(uint32_t cp, const char* operation) {
  return Error(errc::kBadParameter, std::string("cannot ") + operation + ": code page " + std::to_string(cp) +
                                        " is not supported (1252 or 932)");
}

// Walks text one character at a time in code page cp, calling fn(pos, length) for each.
template <typename Fn>
void forEachChar(uint32_t cp, std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    // A lead byte at the end or before a NUL is taken alone, so a damaged pair never swallows a
    // terminator or runs past the end.
    size_t len = (isLeadIn(cp, static_cast<uint8_t>(text[i])) && i + 1 < text.size() && text[i + 1] != '\0') ? 2 : 1;
    fn(i, len);
    i += len;
  }
}

// Only one-byte characters are mapped, so a 932 trail byte that falls in an ASCII letter range
// keeps its value.
template <char (*Map)(char)>
void mapInPlace(char* text, size_t length) {
  const uint32_t cp = gCodePage.load();
  forEachChar(cp, std::string_view(text, length), [&](size_t pos, size_t len) {
    if (len == 1) text[pos] = Map(text[pos]);
  });
}

// Forms of the printable ASCII bytes 0x20-0x7E in code page 932 (U+3000, U+FF01-U+FF5E).
constexpr uint16_t kFullWidth[95] = {
    0x8140, 0x8149, 0xFA57, 0x8194, 0x8190, 0x8193, 0x8195, 0xFA56,  //  !"#$%&'
    0x8169, 0x816A, 0x8196, 0x817B, 0x8143, 0x817C, 0x8144, 0x815E,  // ()*+,-./
    0x824F, 0x8250, 0x8251, 0x8252, 0x8253, 0x8254, 0x8255, 0x8256,  // 01234567
    0x8257, 0x8258, 0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148,  // 89:;<=>?
    0x8197, 0x8260, 0x8261, 0x8262, 0x8263, 0x8264, 0x8265, 0x8266,  // @ABCDEFG
    0x8267, 0x8268, 0x8269, 0x826A, 0x826B, 0x826C, 0x826D, 0x826E,  // HIJKLMNO
    0x826F, 0x8270, 0x8271, 0x8272, 0x8273, 0x8274, 0x8275, 0x8276,  // PQRSTUVW
    0x8277, 0x8278, 0x8279, 0x816D, 0x815F, 0x816E, 0x814F, 0x8151,  // XYZ[ \ ]^_
    0x814D, 0x8281, 0x8282, 0x8283, 0x8284, 0x8285, 0x8286, 0x8287,  // `abcdefg
    0x8288, 0x8289, 0x828A, 0x828B, 0x828C, 0x828D, 0x828E, 0x828F,  // hijklmno
    0x8290, 0x8291, 0x8292, 0x8293, 0x8294, 0x8295, 0x8296, 0x8297,  // pqrstuvw
    0x8298, 0x8299, 0x829A, 0x816F, 0x8162, 0x8170, 0x8160,          // xyz{|}~
};

// The bytes 1252 leaves undefined; glibc refuses them, the system passes them through as C1 controls.
bool isUndefined1252(uint32_t v) { return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D; }

const char* iconvName(uint32_t cp) { return cp == kCodePageJapanese ? "CP932" : "CP1252"; }

// Converts in with iconv. At a sequence iconv refuses (or an incomplete one at the end), onInvalid(offset, out)
// may append a replacement and return the input bytes to skip; 0 fails with the error it set in *err.
bool iconvConvert(const char* to, const char* from, std::string_view in, std::string& out,
                  const std::function<size_t(size_t, std::string&)>& onInvalid, Error* err) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *err = Error(errc::kInitFailed, std::string("cannot convert text from ") + from + " to " + to + ": " +
                                        Error::systemText(errno));
    return false;
  }
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buffer[1024];
  bool ok = true;
  // Each round converts into the 1024-byte buffer and appends whatever was produced, even when
  // iconv stopped with an error.
  while (srcLeft > 0) {
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    size_t r = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // errno is saved at once because out.append may change it.
    int e = errno;
    out.append(buffer, dst - buffer);
    if (r != static_cast<size_t>(-1)) break;
    // E2BIG only means the buffer filled; the next round continues where iconv stopped.
    if (e == E2BIG) continue;
    // For example, with 2 of 5 input bytes left, the refused sequence starts at offset 3.
    const size_t offset = in.size() - srcLeft;
    size_t skip = (e == EILSEQ || e == EINVAL) ? onInvalid(offset, out) : 0;
    // A skip beyond the remaining input also fails; only errors other than EILSEQ and EINVAL get a
    // message here, since onInvalid sets its own when it returns 0.
    if (skip == 0 || skip > srcLeft) {
      if (e != EILSEQ && e != EINVAL)
        *err = Error(errc::kBadFormat, std::string("cannot convert text from ") + from + " to " + to + ": " +
                                           Error::systemText(e));
      ok = false;
      break;
    }
    // The state reset after the skip keeps a half-read sequence from carrying into the next round.
    src += skip;
    srcLeft -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Calling iconv with null input writes any closing sequence the target needs.
  if (ok) {
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, dst - buffer);
  }
  ::iconv_close(cd);
  return ok;
}

}  // namespace

uint32_t codePage() { return gCodePage.load(); }
uint16_t userLanguage() { return gLanguage.load(); }

// Both values change only for a supported code page; the language is stored unchecked.
Result<void> configure(uint32_t cp, uint16_t language) {
  if (!supported(cp)) return badCodePage(cp, "set the code page");
  gCodePage.store(cp);
  gLanguage.store(language);
  return success();
}

bool isLeadByte(uint8_t b) { return isLeadIn(gCodePage.load(), b); }

size_t nextChar(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  // In 932, "\x82\xA0A" steps from 0 to 2 and from 2 to 3, while a lead byte at the end steps by
  // 1.
  if (isLeadByte(static_cast<uint8_t>(text[pos])) && pos + 1 < text.size() && text[pos + 1] != '\0') return pos + 2;
  return pos + 1;
}

// Stops before a character that would cross max: with max 2 over "a\x82\xA0" in 932, end goes 0,
// then 1, then next would be 3, so the result is 1.
size_t cutLength(std::string_view text, size_t max) {
  if (max >= text.size()) return text.size();
  size_t end = 0;
  while (end < max) {
    size_t next = nextChar(text, end);
    if (next > max) break;
    end = next;
  }
  return end;
}

char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void toUpperAsciiInPlace(char* text, size_t length) {
  // The cast picks the char(char) overload, since toUpperAscii also names a string overload.
  mapInPlace<static_cast<char (*)(char)>(&toUpperAscii)>(text, length);
}
void toLowerAsciiInPlace(char* text, size_t length) {
  mapInPlace<static_cast<char (*)(char)>(&toLowerAscii)>(text, length);
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  toUpperAsciiInPlace(out.data(), out.size());
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  toLowerAsciiInPlace(out.data(), out.size());
  return out;
}

int compareNoCase(std::string_view a, std::string_view b) {
  const uint32_t cp = gCodePage.load();
  // While the bytes so far are equal (up to ASCII case), both texts split into the same characters, so one
  // flag says whether the current byte is a trail byte in both.
  bool trail = false;
  // Only the shared length is compared byte by byte; if all of it matches, the shorter text sorts
  // first.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]);
    uint8_t y = static_cast<uint8_t>(b[i]);
    // Trail bytes are compared exactly, since lowering one could make two different 932 characters
    // equal.
    if (!trail) {
      x = static_cast<uint8_t>(toLowerAscii(static_cast<char>(x)));
      y = static_cast<uint8_t>(toLowerAscii(static_cast<char>(y)));
    }
    if (x != y) return x < y ? -1 : 1;
    // A byte counts as a lead only when both texts have a non-NUL byte after it, matching
    // nextChar's rule.
    trail = !trail && isLeadIn(cp, x) && i + 1 < a.size() && a[i + 1] != '\0' && i + 1 < b.size() && b[i + 1] != '\0';
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool equalNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && compareNoCase(a, b) == 0; }

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  // A text made only of chars, or empty, gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Accepts an optional '-', then decimal digits or "0x"/"0X" with hex digits; "0x" alone falls back
// to decimal and fails on 'x'. The magnitude is built unsigned so "-9223372036854775808"
// (INT64_MAX + 1) parses to INT64_MIN.
std::optional<int64_t> parseInteger(std::string_view s, int64_t min, int64_t max) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  uint64_t base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int digit = hexValue(c);
    // A negative hexValue means a non-digit; a hex letter in a decimal number fails the base
    // check.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return std::nullopt;
    const auto d = static_cast<uint64_t>(digit);
    // Refuses before v * base + d could pass UINT64_MAX.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX);
  int64_t value;
  if (negative) {
    if (v > kMaxMagnitude + 1) return std::nullopt;
    value = v == kMaxMagnitude + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    if (v > kMaxMagnitude) return std::nullopt;
    value = static_cast<int64_t>(v);
  }
  // min and max bound the signed value, checked after the sign is applied.
  if (value < min || value > max) return std::nullopt;
  return value;
}

bool isAlnumAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const uint8_t b = static_cast<uint8_t>(text[pos]);
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  const uint32_t cp = gCodePage.load();
  // In 1252 the bytes from 0xC0 up count, except 0xD7 and 0xF7; no other non-ASCII byte does.
  if (cp == kCodePageWestern) return b >= 0xC0 && b != 0xD7 && b != 0xF7;
  // In 932 only a complete two-byte character counts.
  return nextChar(text, pos) == pos + 2;
}

uint16_t fullWidthOf(char c) {
  const uint8_t b = static_cast<uint8_t>(c);
  // Indexed from the space byte: 0x20 gives entry 0, 0x7E entry 94; 0 means no full-width form.
  return (b >= 0x20 && b <= 0x7E) ? kFullWidth[b - 0x20] : 0;
}

std::string toFullWidth(std::string_view text) {
  const uint32_t cp = gCodePage.load();
  // Outside 932 the text comes back unchanged.
  if (cp != kCodePageJapanese) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  forEachChar(cp, text, [&](size_t pos, size_t len) {
    const uint16_t wide = len == 1 ? fullWidthOf(text[pos]) : 0;
    if (wide != 0) {
      // High byte first, so each two-byte form is in 932 byte order.
      out.push_back(static_cast<char>(wide >> 8));
      out.push_back(static_cast<char>(wide & 0xFF));
    } else {
      out.append(text.substr(pos, len));
    }
  });
  return out;
}

Result<std::u16string> widen(std::string_view text, uint32_t cp) {
  // 0 selects the current process code page.
  if (cp == 0) cp = gCodePage.load();
  if (!supported(cp)) return badCodePage(cp, "widen text");
  Error err;
  std::string bytes;
  auto onInvalid = [&](size_t offset, std::string& out) -> size_t {
    const uint8_t b = static_cast<uint8_t>(text[offset]);
    // iconv refuses these five bytes, so each becomes the UTF-16LE unit of the same value: byte
    // 0x81 appends 0x81, 0x00, that is U+0081.
    if (cp == kCodePageWestern && isUndefined1252(b)) {
      out.push_back(static_cast<char>(b));
      out.push_back('\0');
      return 1;
    }
    char what[160];
    std::snprintf(what, sizeof what, "cannot widen text: byte 0x%02X at offset %zu %s in code page %u", b, offset,
                  offset + 1 == text.size() ? "is an incomplete character" : "starts no valid character", cp);
    err = Error(errc::kBadFormat, what);
    return 0;
  };
  if (!iconvConvert("UTF-16LE", iconvName(cp), text, bytes, onInvalid, &err)) return err;
  // Pairs are read little-endian: bytes 0x41, 0x00 give u'A'.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return out;
}

Result<std::string> narrow(std::u16string_view text, uint32_t cp) {
  if (cp == 0) cp = gCodePage.load();
  if (!supported(cp)) return badCodePage(cp, "narrow text");
  std::string units;
  units.reserve(text.size() * 2);
  for (char16_t u : text) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>(u >> 8));
  }
  Error err;
  std::string out;
  auto onInvalid = [&](size_t offset, std::string& o) -> size_t {
    // Offsets count bytes of the unit buffer, so halving gives the index in text; U+0081 writes
    // byte 0x81 and skips its 2 bytes.
    const size_t unit = offset / 2;
    const uint32_t u = unit < text.size() ? text[unit] : 0;
    if (cp == kCodePageWestern && isUndefined1252(u)) {
      o.push_back(static_cast<char>(u));
      return 2;
    }
    char what[160];
    std::snprintf(what, sizeof what, "cannot narrow text: character U+%04X at unit %zu has no form in code page %u", u,
                  unit, cp);
    err = Error(errc::kBadFormat, what);
    return 0;
  };
  if (!iconvConvert(iconvName(cp), "UTF-16LE", units, out, onInvalid, &err)) return err;
  return out;
}

namespace testing {

// Unlike configure, leaves the language as it is.
Result<void> setCodePage(uint32_t cp) {
  if (!supported(cp)) return badCodePage(cp, "set the code page");
  gCodePage.store(cp);
  return success();
}

void setUserLanguage(uint16_t language) { gLanguage.store(language); }

}  // namespace testing

std::string quoteC(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and every byte from 0x7F up become \x with two uppercase hex digits,
        // e.g. 0xE9 as \xE9.
        if (u < 0x20 || u >= 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// On success pos ends just past the closing quote; on an error it stays where reading stopped. A
// raw newline inside the quotes is an error.
Result<std::string> unquoteC(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return Error(errc::kBadFormat, "a text must start with '\"'");
  ++pos;
  std::string out;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\n') return Error(errc::kBadFormat, "text not closed before the end of the line");
    ++pos;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last byte leaves the loop and reports the text as not closed.
    if (pos >= text.size()) break;
    char e = text[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        int value = 0, count = 0;
        // Takes one or two hex digits, so "\x4g" gives byte 0x04 and "\x414" gives 'A' then '4'.
        while (count < 2 && pos < text.size() && hexValue(text[pos]) >= 0) {
          value = value * 16 + hexValue(text[pos++]);
          ++count;
        }
        if (count == 0) return Error(errc::kBadFormat, "\\x without hex digits");
        out += static_cast<char>(value);
        break;
      }
      // Any other escape, including digits other than 0, is refused.
      default: return Error(errc::kBadFormat, "unknown escape '\\" + std::string(1, e) + "'");
    }
  }
  return Error(errc::kBadFormat, "text not closed");
}

}  // namespace platform::text
