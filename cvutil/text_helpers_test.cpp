// File: cvutil/text_helpers_test.cpp
#include "cvutil/text_helpers.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace cvutil {
namespace {

// The rows cover blanks, a sign, stopping at a non-digit, null, and saturation at both ends of the
// 32-bit range.
TEST(ParseDecimal, StopsAtTheFirstNonDigitAndSaturates) {
  struct Row {
    const char* name;
    const char* text;
    int32_t value;
  } rows[] = {
      {"blanks and sign", "  -42", -42},      {"tab and plus", "\t+7", 7},
      {"stops at a letter", "1a", 1},         {"stops at an underscore", "3_old", 3},
      {"no digits", "abc", 0},                {"null", nullptr, 0},
      {"largest", "2147483647", INT32_MAX},   {"beyond", "99999999999999", INT32_MAX},
      {"smallest", "-2147483648", INT32_MIN}, {"below", "-99999999999999", INT32_MIN},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ParseDecimal(r.text), r.value);
  }
}

class Kana : public ::testing::Test {
 protected:
  // Sets code page 932, on which lead-byte detection and the ASCII conversion depend.
  void SetUp() override { ASSERT_TRUE(platform::text::configure(932, 0x0411)); }
};

TEST_F(Kana, HalfWidthBecomesFullWidth) {
  struct Row {
    const char* name;
    std::string in;
    int32_t table;
    bool others;
    std::string out;
  } rows[] = {
      {"ka with voiced mark is ga", "\xB6\xDE", 0, false, "\x83\x4B"},
      {"ha with semi-voiced mark is pa", "\xCA\xDF", 0, false, "\x83\x70"},
      {"u with voiced mark is vu", "\xB3\xDE", 0, false, "\x83\x94"},
      {"a voiced mark after a does not fold", "\xB1\xDE", 0, false, "\x83\x41\x81\x4A"},
      {"semi-voiced after ka does not fold", "\xB6\xDF", 0, false, "\x83\x4A\x81\x4B"},
      {"lone marks", "\xDE\xDF", 0, false, "\x81\x4A\x81\x4B"},
      {"punctuation", "\xA1\xA2\xA3\xA4\xA5\xB0", 0, false, "\x81\x42\x81\x75\x81\x76\x81\x41\x81\x45\x81\x5B"},
      {"hiragana table", "\xB6\xDE\xCA\xDF\xDD\xA6", 1, false, "\x82\xAA\x82\xCF\x82\xF1\x82\xF0"},
      {"hiragana has no vu", "\xB3\xDE", 1, false, "\x82\xA4\x81\x4A"},
      {"double-byte characters pass", "\x88\x9F\xB1", 0, false, "\x88\x9F\x83\x41"},
      {"ascii kept", "A1", 0, false, "A1"},
      {"ascii converted", "A1", 0, true, "\x82\x60\x82\x50"},
      {"last kana and small tsu", "\xDD\xAF", 0, false, "\x83\x93\x83\x62"},
  };
  // The rows cover folding the voiced marks, marks that do not fold, lone marks, the hiragana
  // table (which has no vu), double-byte characters copied whole, and ASCII kept or converted.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The result comes from malloc, so it is released with free below.
    char* out = HalfWidthToFullWidth(r.in.c_str(), r.table, r.others);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), r.out);
    std::free(out);
  }
  // A null text gives null, not an empty text.
  EXPECT_EQ(HalfWidthKanaToFullWidth(nullptr), nullptr);
}

}  // namespace
}  // namespace cvutil
