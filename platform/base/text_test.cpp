/*
 * Exercises the code-page byte-text helpers with gtest, mostly as tables of rows that each name
 * their case through SCOPED_TRACE. A test that needs code page 932 switches to it through
 * useCodePage and never switches back, relying on the process going back to 1252 and 0x0409
 * between tests, which the first test checks. Many literals are split into adjacent pieces or
 * carry the sv suffix, because a hex escape would otherwise swallow a following hex digit and a
 * plain C string would stop at an embedded NUL.
 */
#include "platform/base/text.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/base/reset.h"
#include "testing/matchers.h"

namespace platform::text {
namespace {

using ::testing::FailsWith;

void useCodePage(uint32_t cp) { ASSERT_TRUE(testing::setCodePage(cp).ok()); }

TEST(Text, StartsWesternEnglishAndResetsBetweenTests) {
  EXPECT_EQ(codePage(), 1252u);
  EXPECT_EQ(userLanguage(), 0x0409);
  useCodePage(932);
  testing::setUserLanguage(kLanguageJapanese);
  EXPECT_EQ(codePage(), 932u);
  EXPECT_EQ(userLanguage(), 0x0411);

  auto bad = testing::setCodePage(850);
  EXPECT_EQ(bad.code(), errc::kBadParameter);
  EXPECT_EQ(codePage(), 932u);  // a refused change leaves the code page alone
  // configure fails as a whole: once 65001 is refused, the language stays 0x0411 instead of taking
  // the 0x0409 passed with it.
  EXPECT_EQ(configure(65001, 0x0409).code(), errc::kBadParameter);
  EXPECT_EQ(userLanguage(), 0x0411);

  // resetProcessState puts back both start-up values, including the language changed through the
  // testing hook.
  platform::testing::resetProcessState();
  EXPECT_EQ(codePage(), 1252u);
  EXPECT_EQ(userLanguage(), 0x0409);
}

TEST(Text, LeadBytesAreTheShiftJisRangesOnlyIn932) {
  int leads1252 = 0, leads932 = 0;
  // Counted before the switch, while the test still runs in its start-up code page 1252.
  for (int b = 0; b < 256; ++b) leads1252 += isLeadByte(static_cast<uint8_t>(b));
  useCodePage(932);
  for (int b = 0; b < 256; ++b) {
    const bool expected = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    EXPECT_EQ(isLeadByte(static_cast<uint8_t>(b)), expected) << b;
    leads932 += expected;
  }
  EXPECT_EQ(leads1252, 0);
  // 0x81-0x9F is 31 bytes and 0xE0-0xFC is 29, so there are 60 lead bytes in all.
  EXPECT_EQ(leads932, 60);
}

// Splits text into characters with nextChar.
std::vector<size_t> boundaries(std::string_view text) {
  std::vector<size_t> out;
  // Each start offset is recorded, then the size as a closing entry, so n single-byte characters
  // give n + 1 entries; the loop ends only because nextChar always moves past i.
  for (size_t i = 0; i < text.size(); i = nextChar(text, i)) out.push_back(i);
  out.push_back(text.size());
  return out;
}

TEST(Text, NextCharKeepsTrailBytesInsideTheirCharacter) {
  using namespace std::string_view_literals;
  // In the '@' row 0x81 takes '@' as its trail, so the starts jump from 1 to 3; in the backslash
  // row 0x95 takes the first backslash and the second stands alone at offset 2.
  const struct {
    const char* name;
    uint32_t cp;
    std::string_view text;
    std::vector<size_t> starts;
  } rows[] = {
      {"1252 has no double-byte characters", 1252, "a\x81@\x95\\"sv, {0, 1, 2, 3, 4, 5}},
      {"trail byte '@'", 932, "a\x81@b"sv, {0, 1, 3, 4}},
      {"trail byte '\"'", 932, "\x83\"x"sv, {0, 2, 3}},
      {"trail byte '\\\\'", 932, "\x95\\\\"sv, {0, 2, 3}},
      {"lead bytes at both range ends", 932, "\x81\x40\x9F\xFC\xE0\x40\xFC\xFC"sv, {0, 2, 4, 6, 8}},
      {"bytes next to the lead ranges are single", 932, "\x80\xA0\xFD\xFE\xFF"sv, {0, 1, 2, 3, 4, 5}},
      {"half-width kana are single", 932, "\xB1\xDF"sv, {0, 1, 2}},
      {"lead byte at the end stands alone", 932, "a\x82"sv, {0, 1, 2}},
      {"lead byte before NUL stands alone", 932, "\x82\0a"sv, {0, 1, 2, 3}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    useCodePage(r.cp);
    EXPECT_EQ(boundaries(r.text), r.starts);
  }
  EXPECT_EQ(nextChar("ab", 2), 2u);
  EXPECT_EQ(nextChar("ab", 99), 2u);
}

TEST(Text, CutLengthNeverSplitsADoubleByteCharacter) {
  // The literal is split after \xA0 because "\xA0cd" would be read as a single hex escape.
  const std::string text = "ab\x82\xA0" "cd";  // a, b, HIRAGANA A, c, d
  // With max 3 the cut would fall between 0x82 and its trail, so both go and the length is 2; in
  // 1252 the same cut keeps 3 because 0x82 is no lead byte there.
  const struct {
    uint32_t cp;
    size_t max;
    size_t expected;
  } rows[] = {
      {932, 0, 0}, {932, 2, 2}, {932, 3, 2}, {932, 4, 4}, {932, 6, 6}, {932, 100, 6}, {1252, 3, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.cp) + " max " + std::to_string(r.max));
    useCodePage(r.cp);
    EXPECT_EQ(cutLength(text, r.max), r.expected);
  }
  useCodePage(932);
  // Byte 2 is a lead whose trail sits at byte 3, so a cut at 3 keeps only the first full-width
  // blank.
  EXPECT_EQ(cutLength("\x81\x40\x81\x40", 3), 2u);
  EXPECT_EQ(cutLength("a\x81", 2), 2u);  // a lone lead byte already at the end is a character of its own
}

TEST(Text, AsciiCaseMappingCoversAllBytesAndSkipsTrailBytes) {
  // All 256 byte values are checked: only a-z and A-Z move, by 32, and no byte from 0x80 up
  // changes.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(toUpperAscii(c), (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(toLowerAscii(c), (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c) << b;
  }
  // In 1252 both a's are raised; in 932 the second one is the trail of 0x82 and stays lower case.
  const std::string mixed = "a\x82" "a\xE9Z";  // 0x82 0x61 is one character in 932
  EXPECT_EQ(toUpperAscii(mixed), "A\x82" "A\xE9Z");
  useCodePage(932);
  EXPECT_EQ(toUpperAscii(mixed), "A\x82" "a\xE9Z");
  EXPECT_EQ(toLowerAscii("X\x82\x41Y"), "x\x82\x41y");
  // Still in 932 here: 0x95 is a lead byte, so its trail 0x61 stays 'a' while abc is raised in
  // place.
  std::string buffer = "abc\x95\x61";
  toUpperAsciiInPlace(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, "ABC\x95\x61");
}

TEST(Text, CaseBlindComparisonTreatsDoubleByteCharactersAsUnits) {
  // '_' against 'A' pins the folding direction: lowered, 'A' is 0x61 and '_' (0x5F) sorts first;
  // folding to upper would compare 0x5F with 0x41 and flip the sign.
  const struct {
    const char* name;
    uint32_t cp;
    std::string a, b;
    int sign;
  } rows[] = {
      {"ASCII case ignored", 1252, "Hello", "hELLO", 0},
      {"order by folded bytes", 1252, "abc", "ABD", -1},
      {"proper prefix first", 1252, "ab", "ABC", -1},
      {"folds to lower case", 1252, "_", "A", -1},
      {"accented letters are not folded", 1252, "\xE9", "\xC9", 1},
      {"1252 folds the byte after 0x82", 1252, "\x82" "a", "\x82" "A", 0},
      {"932 keeps a trail byte as it is", 932, "\x82" "a", "\x82" "A", 1},
      {"folding resumes after the unit", 932, "x\x82" "ab", "X\x82" "aB", 0},
      {"double-byte units by unsigned bytes", 932, "\x82\xA0", "\x82\x9F", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    useCodePage(r.cp);
    const int got = compareNoCase(r.a, r.b);
    // Only the sign is fixed, so the result is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((got > 0) - (got < 0), r.sign);
    // Swapping the sides must flip the sign, and equalNoCase must agree with a zero result.
    const int back = compareNoCase(r.b, r.a);
    EXPECT_EQ((back > 0) - (back < 0), -r.sign);
    EXPECT_EQ(equalNoCase(r.a, r.b), r.sign == 0);
  }
}

TEST(Text, LetterOrDigitDependsOnTheCodePage) {
  // The rows pin the 1252 exceptions 0xD7 and 0xF7 inside the accented range, 0xAA below it, and
  // in 932 that a whole double-byte character counts, even the full-width blank, while a lone lead
  // byte does not.
  const struct {
    const char* name;
    uint32_t cp;
    std::string text;
    bool expected;
  } rows[] = {
      {"ASCII letter", 1252, "q", true},
      {"ASCII digit", 932, "7", true},
      {"underscore", 1252, "_", false},
      {"1252 A grave", 1252, "\xC0", true},
      {"1252 multiplication sign", 1252, "\xD7", false},
      {"1252 division sign", 1252, "\xF7", false},
      {"1252 y diaeresis", 1252, "\xFF", true},
      {"1252 feminine ordinal", 1252, "\xAA", false},
      {"932 double-byte character", 932, "\x82\xA0", true},
      {"932 full-width blank is whole too", 932, "\x81\x40", true},
      {"932 half-width kana", 932, "\xB1", false},
      {"932 lone lead byte", 932, "\x82", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    useCodePage(r.cp);
    EXPECT_EQ(isAlnumAt(r.text, 0), r.expected);
  }
  EXPECT_FALSE(isAlnumAt("a", 1));
}

TEST(Text, FullWidthFormsAgreeWithTheCodePageConverter) {
  // widen is given 932 explicitly, so every full-width form is checked against the converter while
  // the process stays in 1252.
  for (int c = 0x20; c <= 0x7E; ++c) {
    SCOPED_TRACE(c);
    const uint16_t form = fullWidthOf(static_cast<char>(c));
    const std::string bytes{static_cast<char>(form >> 8), static_cast<char>(form & 0xFF)};
    auto wide = widen(bytes, 932);
    ASSERT_TRUE(wide.ok()) << wide.error().text();
    // The blank maps to U+3000 and the rest run in order from U+FF01: 'A' (0x41) gives 0xFF01 +
    // 0x20 = U+FF21.
    const char16_t expected = c == 0x20 ? u'\u3000' : static_cast<char16_t>(0xFF01 + (c - 0x21));
    EXPECT_EQ(*wide, std::u16string(1, expected));
  }
  EXPECT_EQ(fullWidthOf(' '), 0x8140);
  EXPECT_EQ(fullWidthOf('A'), 0x8260);
  EXPECT_EQ(fullWidthOf('0'), 0x824F);
  EXPECT_EQ(fullWidthOf('~'), 0x8160);
  EXPECT_EQ(fullWidthOf('\x1F'), 0);
  EXPECT_EQ(fullWidthOf('\x7F'), 0);
  EXPECT_EQ(fullWidthOf('\xB1'), 0);
}

TEST(Text, ToFullWidthConvertsOnlyPrintableAsciiIn932) {
  const std::string text = "A1 \x82\xA0\xB1\n";
  EXPECT_EQ(toFullWidth(text), text);  // 1252 has no full-width forms
  useCodePage(932);
  // A, 1 and the blank become 0x8260, 0x8250 and 0x8140; the hiragana 0x82A0, the kana 0xB1 and
  // the line feed pass through.
  EXPECT_EQ(toFullWidth(text), "\x82\x60\x82\x50\x81\x40\x82\xA0\xB1\n");
  EXPECT_EQ(toFullWidth("\x95\\"), "\x95\\");  // a trail '\\' is not a backslash
}

TEST(Text, WidenAndNarrowRoundTrip) {
  std::string all1252;
  for (int b = 0; b < 256; ++b) all1252.push_back(static_cast<char>(b));
  auto wide = widen(all1252);
  ASSERT_TRUE(wide.ok()) << wide.error().text();
  // In 1252 every byte converts to one unit, so index i of the result holds byte i.
  ASSERT_EQ(wide->size(), 256u);
  EXPECT_EQ((*wide)[0x41], u'A');
  EXPECT_EQ((*wide)[0x80], u'\u20AC');
  EXPECT_EQ((*wide)[0x81], u'\u0081');  // undefined in 1252, passed through
  EXPECT_EQ((*wide)[0xE9], u'\u00E9');
  auto back = narrow(*wide);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, all1252);

  useCodePage(932);
  const std::string japanese = "A\x82\xA0\x95\\\xB1";  // A, HIRAGANA A, a kanji with trail '\\', kana A
  auto jw = widen(japanese);
  ASSERT_TRUE(jw.ok()) << jw.error().text();
  EXPECT_EQ(*jw, u"A\u3042\u8868\uFF71");
  auto jn = narrow(*jw);
  ASSERT_TRUE(jn.ok()) << jn.error().text();
  EXPECT_EQ(*jn, japanese);
  // The length is given so the NUL is part of the input; it converts like any other byte.
  EXPECT_EQ(*widen(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Text, TextOutsideTheCodePageIsRefusedWithItsPosition) {
  useCodePage(932);
  const struct {
    const char* name;
    std::string text;
    const char* where;
  } bad[] = {
      {"lone lead byte at the end", "AB\x82", "offset 2"},
      {"lead byte with a byte no character has", "A\x81\x20", "offset 1"},
  };
  // The offset names the lead byte that starts the bad sequence: 2 for the lone lead at the end, 1
  // for 0x81 before a blank.
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    auto w = widen(r.text);
    EXPECT_THAT(w, FailsWith(errc::kBadFormat, r.where));
  }
  auto hiragana = narrow(u"ok\u3042", 1252);
  EXPECT_THAT(hiragana, FailsWith(errc::kBadFormat, "U+3042 at unit 2"));
  EXPECT_EQ(narrow(std::u16string(1, char16_t(0xD800))).code(), errc::kBadFormat);
  EXPECT_EQ(widen("a", 850).code(), errc::kBadParameter);
  EXPECT_EQ(narrow(u"a", 65001).code(), errc::kBadParameter);
}

TEST(Text, TrimDropsOnlyTheGivenBytesAtEitherEnd) {
  EXPECT_EQ(text::trim(" \t a b \t"), "a b");
  EXPECT_EQ(text::trim(" \t "), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim("\r\n x\r\n"), "\r\n x\r\n");  // blanks only by default
  EXPECT_EQ(text::trim("\r\n x\r\n", " \t\r\n"), "x");
}

TEST(Text, ParseIntegerTakesDecimalOrHexWithinItsRange) {
  struct Row {
    const char* text;
    int64_t min, max;
    std::optional<int64_t> want;
  };
  // INT64_MIN must parse even though its magnitude is one past INT64_MAX, while that same
  // magnitude without a sign is refused; 0x10000000000000000 is 2^64.
  const Row rows[] = {
      {"0", 0, 10, 0},
      {"42", 0, 100, 42},
      {"-42", -100, 100, -42},
      {"0x1F", 0, 100, 31},
      {"0Xff", 0, 1000, 255},
      {"-0x10", -100, 0, -16},
      {"0xFFFFFFFF", 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},    // past the 64-bit range
      {"18446744073709551616", INT64_MIN, INT64_MAX, std::nullopt},   // past even the unsigned range
      {"0x10000000000000000", INT64_MIN, INT64_MAX, std::nullopt},
      {"101", 0, 100, std::nullopt},                                  // outside the caller's range
      {"-1", 0, 100, std::nullopt},
      {"", 0, 100, std::nullopt},
      {"-", -10, 10, std::nullopt},
      {"0x", 0, 100, std::nullopt},                                   // a prefix alone
      {"12a", 0, 1000, std::nullopt},
      {"0x1G", 0, 1000, std::nullopt},
      {" 1", 0, 10, std::nullopt},                                    // no blanks
      {"+1", 0, 10, std::nullopt},                                    // no plus sign
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(text::parseInteger(r.text, r.min, r.max), r.want);
  }
}

TEST(Text, HexValueKnowsTheTwentyTwoDigitsAndNothingElse) {
  // The probes include the bytes just outside each digit range: '/' and ':' around 0-9, '@' and
  // 'G' around A-F, '`' and 'g' around a-f.
  const std::pair<char, int> rows[] = {
      {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},    {'c', 12},
      {'D', 13}, {'/', -1}, {':', -1},  {'@', -1},    {'G', -1},    {'`', -1},    {'g', -1},
      {' ', -1}, {'x', -1}, {'\0', -1}, {'\xB0', -1}, {'\xC6', -1}, {'\xFF', -1},  // bytes from 0x80 up are negative
                                                                                   // chars
  };
  for (const auto& [c, want] : rows) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_EQ(text::hexValue(c), want);
  }
  int digits = 0;
  for (int b = 0; b < 256; ++b) digits += text::hexValue(static_cast<char>(b)) >= 0 ? 1 : 0;
  // 10 decimal digits plus 6 lower-case and 6 upper-case letters make 22.
  EXPECT_EQ(digits, 22);
  static_assert(text::hexValue('e') == 14, "usable in constant expressions");
}

TEST(QuoteC, RoundTripsEveryByteAndNamesWhatIsWrong) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string quoted = quoteC(all);
  for (char c : quoted) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "quoted text stays printable ASCII";
  size_t pos = 0;
  // The trailing text checks that reading stops at the closing quote, so pos lands on
  // quoted.size() and not on the end of the input.
  auto back = unquoteC(quoted + " tail", pos);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, all);
  EXPECT_EQ(pos, quoted.size());

  struct Row {
    const char* name;
    std::string text;
    const char* reason;
    size_t stop;
  };
  // Stops are where reading ended: at the end of an unclosed text, on the line feed at 3, just
  // past the unknown letter at 4, and on the non-digit after \x at 3.
  const Row bad[] = {
      {"not a text", "abc", "must start", 0},
      {"unclosed", "\"abc", "not closed", 4},
      {"line end inside", "\"ab\ncd\"", "end of the line", 3},
      {"unknown escape", "\"a\\q\"", "unknown escape '\\q'", 4},
      {"\\x without digits", "\"\\xg\"", "without hex digits", 3},
      {"backslash at the end", "\"a\\", "not closed", 3},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    size_t at = 0;
    auto got = unquoteC(r.text, at);
    EXPECT_THAT(got, FailsWith(errc::kBadFormat, r.reason));
    EXPECT_EQ(at, r.stop);
  }
}

}  // namespace
}  // namespace platform::text
