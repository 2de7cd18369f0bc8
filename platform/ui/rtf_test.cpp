// File: platform/ui/rtf_test.cpp
#include "platform/ui/rtf.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(RtfText, KeepsTheCharactersAndDropsTheFormatting) {
  struct Row {
    const char* name;
    std::string rtf, text;
  };
  const Row rows[] = {
      {"words and groups", "{\\rtf1\\ansi Nimbo {\\b Desk}\\par}", "Nimbo Desk\r\n"},
      {"tables and ignorable destinations",
       "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}{\\*\\generator x;}\\f0 Hi\\tab there}",
       "Hi\tthere"},
      {"escapes", "{\\rtf1 a\\\\b\\{c\\}d\\~e}", "a\\b{c}d\xA0" "e"},
      {"hex bytes, a bad one shown as text", "{\\rtf1 caf\\'e9 \\'zz}", "caf\xE9 zz"},
      {"unicode with its fallback", "{\\rtf1 \\u8364?euro \\uc2\\u8212\\'97\\'97!}", "\x80" "euro \x97!"},
      {"no code-page character", "{\\rtf1 \\u1046?}", "?"},
      {"raw line ends are no text, an escaped one is a paragraph", "{\\rtf1 a\r\nb\\\nc}", "ab\r\nc"},
      {"typographic words", "{\\rtf1 \\ldblquote x\\rdblquote \\endash \\bullet}", "\x93x\x94\x96\x95"},
      {"not RTF", "plain text", "plain text"},
      {"cut short", "{\\rtf1 abc\\", "abc"},
      {"unbalanced closing groups", "{\\rtf1 a}}}b", "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rtfText(row.rtf), row.text);
  }
}

// The document opens kMaxRtfDepth + 10 nested "{x" groups. Since "{\rtf1" already uses depth 1,
// only 255 of them fit; the other 11 and their x are dropped.
TEST(RtfText, GroupsNestedBeyondTheBoundAreDropped) {
  std::string deep = "{\\rtf1 a";
  for (int i = 0; i < kMaxRtfDepth + 10; ++i) deep += "{x";
  for (int i = 0; i < kMaxRtfDepth + 10; ++i) deep += "}";
  deep += "b}";
  const std::string text = rtfText(deep);
  EXPECT_EQ(text.front(), 'a');
  EXPECT_EQ(text.back(), 'b');
  // The expected output is 'a', 255 x's and 'b', which is 257 bytes and so below kMaxRtfDepth + 3
  // = 259.
  EXPECT_LT(text.size(), static_cast<size_t>(kMaxRtfDepth + 3));
}

}  // namespace
}  // namespace platform::ui
