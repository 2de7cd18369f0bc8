// File: platform/base/text.h
// The process's ANSI code page and the byte-text helpers that depend on it.
//
// Text stays in 8-bit bytes of the code page; it is never transcoded to UTF-8. Code page 1252 (the default) has
// no lead bytes; in 932 (Shift-JIS) the bytes 0x81-0x9F and 0xE0-0xFC are lead bytes, and a lead byte together
// with the byte after it forms one double-byte character. As the system's own multi-byte routines do, any byte
// but NUL counts as the trail byte of a lead byte, so a trail byte that happens to be '@', '"' or '\\' is never
// read as that ASCII character; a lead byte at the very end (or before a NUL) is a character of its own.
// Case folding is ASCII-only and never touches a trail byte.
//
// The code page and the user language are process-wide settings: 1252 and 0x0409 at start-up, put back between
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::text {

inline constexpr uint32_t kCodePageWestern = 1252;
inline constexpr uint32_t kCodePageJapanese = 932;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;
inline constexpr uint16_t kLanguageJapanese = 0x0411;

// The process's code page: 1252 or 932.
NIMBO_EXPORT uint32_t codePage();
// The user's language id (primary language in the low 10 bits: 0x09 English, 0x11 Japanese).
NIMBO_EXPORT uint16_t userLanguage();

// Sets the code page and user language of this process, as read from the platform settings at start-up.
// Fails with errc::kBadParameter for a code page other than 1252 or 932 (nothing is changed then).
NIMBO_EXPORT Result<void> configure(uint32_t codePage, uint16_t language);

// True if b is a lead byte in the current code page (never in 1252).
NIMBO_EXPORT bool isLeadByte(uint8_t b);
inline bool isLeadByte(char b) { return isLeadByte(static_cast<uint8_t>(b)); }

// The offset of the character after the one starting at pos: pos + 2 for a lead byte followed by a byte other
// than NUL, pos + 1 otherwise. pos must start a character (callers walk from 0); pos >= text.size() gives
// text.size().
NIMBO_EXPORT size_t nextChar(std::string_view text, size_t pos);

// The longest prefix of text, at most max bytes, that does not split a double-byte character: when byte max-1
// is a lead byte whose trail byte would be cut off, the lead byte goes too.
NIMBO_EXPORT size_t cutLength(std::string_view text, size_t max);

// ASCII case mapping of one byte; every other byte (0x80-0xFF included) comes back unchanged.
NIMBO_EXPORT char toUpperAscii(char c);
NIMBO_EXPORT char toLowerAscii(char c);
// ASCII case mapping of a text; trail bytes of double-byte characters are left alone (in 932 they include the
// ASCII letters 0x61-0x7A).
NIMBO_EXPORT std::string toUpperAscii(std::string_view text);
NIMBO_EXPORT std::string toLowerAscii(std::string_view text);
// The same in place, on length bytes of a caller's buffer.
NIMBO_EXPORT void toUpperAsciiInPlace(char* text, size_t length);
NIMBO_EXPORT void toLowerAsciiInPlace(char* text, size_t length);

// Equality ignoring ASCII case; double-byte characters must match exactly.
NIMBO_EXPORT bool equalNoCase(std::string_view a, std::string_view b);
// Three-way comparison ignoring ASCII case (both sides folded to lower case, as the C run-time's case-blind
// comparison does), then by unsigned byte value; double-byte characters compare byte by byte, unfolded. A
// proper prefix sorts first. Returns < 0, 0 or > 0.
NIMBO_EXPORT int compareNoCase(std::string_view a, std::string_view b);

// s without the leading and trailing bytes that appear in chars (by default the blanks: space and tab).
NIMBO_EXPORT std::string_view trim(std::string_view s, std::string_view chars = " \t");

// The value of a hex digit, 0-15 ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer written as decimal digits, or "0x"/"0X" and hex digits (either case), after an optional '-'.
// nullopt for anything else (an empty text, a sign or prefix alone, any other character) and for a value
// outside [min, max]; a value past the 64-bit range is refused, never wrapped.
NIMBO_EXPORT std::optional<int64_t> parseInteger(std::string_view s, int64_t min, int64_t max);

// True if the character starting at pos is a letter or digit: ASCII letters and digits; in 1252 also
// 0xC0-0xFF except 0xD7 and 0xF7; in 932 every whole double-byte character (a lead byte with its trail byte).
// pos >= text.size() gives false.
NIMBO_EXPORT bool isAlnumAt(std::string_view text, size_t pos);

// The full-width double-byte form of a printable ASCII byte (0x20-0x7E) in code page 932, as lead byte << 8 |
// trail byte (' ' -> 0x8140, 'A' -> 0x8260); 0 for any other byte. The forms are the Shift-JIS (932) codes of
// U+3000 and U+FF01-U+FF5E; '"' and '\'' have no form in JIS X 0208 and take the 932 extension codes 0xFA57
// and 0xFA56.
NIMBO_EXPORT uint16_t fullWidthOf(char c);
// In code page 932, text with every printable ASCII byte replaced by its full-width form; double-byte
// characters, half-width kana and control bytes are copied unchanged. In 1252 the text comes back unchanged.
NIMBO_EXPORT std::string toFullWidth(std::string_view text);

// Code-page text to UTF-16 (host order), in the given code page (0 = the current one). In 1252 every byte
// converts (the five bytes the code page leaves undefined become U+0081, U+008D, U+008F, U+0090, U+009D); in
// 932 an invalid or incomplete double-byte sequence fails with errc::kBadFormat naming its offset. A code
// page other than 0, 1252 or 932 fails with errc::kBadParameter.
NIMBO_EXPORT Result<std::u16string> widen(std::string_view text, uint32_t codePage = 0);
// UTF-16 to code-page text, the reverse of widen. A character the code page cannot hold (or a lone
// surrogate) fails with errc::kBadFormat naming its offset in units.
NIMBO_EXPORT Result<std::string> narrow(std::u16string_view text, uint32_t codePage = 0);

// Writes bytes as a double-quoted text with C escapes: \" \\ \n \r \t, and \xNN for any other byte below 0x20
// or from 0x7F up, so the result is printable ASCII on one line. unquoteC reads it back.
NIMBO_EXPORT std::string quoteC(std::string_view bytes);

// Reads a double-quoted text with C escapes that starts at text[pos] (a '"') and leaves pos after its closing
// quote. Accepts \n \r \t \0 \a \\ \" \' and \x with one or two hex digits. A line end or the end of the text
// before the closing quote, an unknown escape, or \x without a digit is errc::kBadFormat with the reason; pos
// is then where the reading stopped.
NIMBO_EXPORT Result<std::string> unquoteC(std::string_view text, size_t& pos);

namespace testing {
// Switches the code page; errc::kBadParameter for anything but 1252 or 932.
NIMBO_EXPORT Result<void> setCodePage(uint32_t codePage);
// Sets the user language id.
NIMBO_EXPORT void setUserLanguage(uint16_t language);
}  // namespace testing

}  // namespace platform::text
