/*
 * Tests the bundle text module end to end. The sample with every kind is compiled, listed, and the
 * listing compiled again to the same text. Error texts for bad input, verifyUses against the
 * compiled sample, and the two format helpers are also checked. The fixture writes the files the
 * sample's FILE items name before each test.
 */
#include "platform/module/bundle_text.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::res {
namespace {

using ::testing::FailsWith;

// A sample holding every resource kind and every control kind. STRING 5 comes before LANGUAGE, so
// it is neutral. STRING 511 exists in 0x0409 and 0x0411, so verifyUses sees two variants of it.
const char* const kEveryKind = R"(; every kind once
STRING 5 "neutral"
LANGUAGE 0x0409
STRING 511 "Opened %s on %s\r\n"
STRING 512 "esc \"q\" \\ \t \x01\xff end"
MESSAGE 0xC3E80002 "Not installed (%1)."
RCDATA "_TABLE_" FILE "table.bin"
RCDATA "_MIXED_" U8 1, 2 U16 0x0304 U32 -1 "raw" HEX "00ff"
RCDATA 7
REGISTRY 101 FILE "x.rgs"
TYPELIB 1 HEX "4d534654"
ICON 100
BITMAP 200
DIALOG "PASSWORD" 10 20 180 60 "Password"
  EDIT 4101 8 8 100 12 PASSWORD LIMIT 25
  CHECK 4102 8 24 100 10 "Remember" DISABLED
  GROUPBOX 4103 4 4 170 40
  STATIC -1 0 0 10 10 "label"
  PROGRESS 4104 0 0 10 10
  RICHEDIT 4105 0 0 10 10
  BITMAPBUTTON 4106 0 0 10 10
  DEFBUTTON 1 120 8 50 14 "OK" GROUP
  BUTTON 2 120 26 50 14 "Cancel"
END
VERSION FILE 1,2,3,4 PRODUCT 5,6,7,8
  TRANSLATION 0x0409 0x04E4
  VALUE "040904E4" "ProductVersion" "5.6"
END
LANGUAGE 0x0411
STRING 511 "%s %s"
)";

class BundleTextTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // Three bytes with an embedded NUL, so the test can check that FILE keeps NULs.
    std::ofstream("table.bin", std::ios::binary) << std::string("a\0b", 3);
    std::ofstream("x.rgs") << "HKCR { }\n";
  }
};

TEST_F(BundleTextTest, ListingCompilesBackToTheSameResources) {
  auto first = compileBundle(kEveryKind, "every.res", root());
  ASSERT_TRUE(first) << first.error().text();
  // Fourteen entries: the neutral STRING 5, twelve under 0x0409, and STRING 511 under 0x0411. The
  // two inputs are table.bin and x.rgs.
  EXPECT_EQ(first->entries.size(), 14u);
  EXPECT_EQ(first->inputs.size(), 2u);
  std::string listing = listBundle(first->entries);
  auto second = compileBundle(listing, "listing", root());
  ASSERT_TRUE(second) << second.error().text() << "\n" << listing;
  // Listing the recompiled entries must reproduce the first listing exactly.
  EXPECT_EQ(listBundle(second->entries), listing);
  Bundle b = Bundle::fromEntries(second->entries, "listing");
  EXPECT_EQ(b.string(512, 0x0409).valueOr("?"), "esc \"q\" \\ \t \x01\xff end");
  // Thirteen bytes: U8 gives 01 02, U16 0x0304 gives 04 03, and U32 -1 gives four FF. Then come
  // "raw" and the HEX bytes 00 FF.
  EXPECT_EQ(b.data(Kind::kRcdata, "_MIXED_").valueOr("?"),
            std::string("\x01\x02\x04\x03\xff\xff\xff\xffraw\x00\xff", 13));
  EXPECT_EQ(b.data(Kind::kRcdata, "_TABLE_").valueOr("?"), std::string("a\0b", 3));
  // The lookup uses the lower-case name "password" for the dialog defined as "PASSWORD".
  EXPECT_EQ(b.dialog("password")->control(4101)->limit, 25);
  EXPECT_EQ(b.version()->query("\\StringFileInfo\\040904E4\\ProductVersion"), "5.6");
}

TEST_F(BundleTextTest, ErrorsNameTheLineAndTheProblem) {
  struct Row {
    const char* name;
    const char* text;
    uint32_t code;
    const char* error;
  };
  // A code of 0 marks input that must compile. The missing-file row expects the file's own code
  // rather than kBadFormat, and only the "t.res:1: " prefix of its text.
  const Row rows[] = {
      {"unknown keyword", "STRING 1 \"a\"\nSTRNG 2 \"b\"", errc::kBadFormat, "t.res:2: unknown resource keyword 'STRNG'"},
      {"defined twice", "LANGUAGE 0x0409\nSTRING 1 \"a\"\nSTRING 1 \"b\"", errc::kBadFormat,
       "t.res:3: STRING 1 is defined twice for language 0x0409"},
      {"same id in two languages is fine", "STRING 1 \"a\" LANGUAGE 9 STRING 1 \"b\"", 0, ""},
      {"bad escape", "STRING 1 \"a\\q\"", errc::kBadFormat, "t.res:1: unknown escape '\\q'"},
      {"unclosed string", "STRING 1 \"abc\nSTRING 2 \"x\"", errc::kBadFormat,
       "t.res:1: text not closed before the end of the line"},
      {"text missing", "STRING 1 2", errc::kBadFormat, "t.res:1: expected the text, found the number 2"},
      {"number too large", "STRING 0x100000000 \"x\"", errc::kBadFormat, "number too large"},
      {"missing file", "RCDATA \"X\" FILE \"nope.bin\"", errc::kNotFound, "t.res:1: "},
      {"odd hex", "RCDATA 1 HEX \"abc\"", errc::kBadFormat, "HEX needs an even number of digits"},
      {"byte out of range", "RCDATA 1 U8 256", errc::kBadFormat, "out of range"},
      {"dialog without END", "DIALOG 1 0 0 10 10 \"x\" BUTTON 1 0 0 1 1", errc::kBadFormat,
       "DIALOG 1: expected a control or END, found the end of the text"},
      {"control id twice", "DIALOG 1 0 0 10 10 BUTTON 1 0 0 1 1 BUTTON 1 0 0 1 1 END", errc::kBadFormat,
       "control id 1 is used twice"},
      {"bad version block", "VERSION VALUE \"0409\" \"a\" \"b\" END", errc::kBadFormat, "is not 8 hex digits"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = compileBundle(row.text, "t.res", root());
    if (row.code == 0) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    EXPECT_THAT(r, FailsWith(row.code, row.error));
  }
}

TEST_F(BundleTextTest, VerifiesWhatTheCodeUses) {
  auto compiled = compileBundle(kEveryKind, "every.res", root());
  ASSERT_TRUE(compiled);
  Bundle b = Bundle::fromEntries(compiled->entries, "every");
  struct Row {
    const char* name;
    const char* uses;
    std::vector<std::string> problems;
  };
  // Each row lists its problems in order. "_table_" matches RCDATA "_TABLE_" because names compare
  // ignoring case.
  const Row rows[] = {
      {"all present", "STRING 511 s s\nMESSAGE 0xC3E80002 1\nRCDATA \"_table_\"\nDIALOG \"PASSWORD\"\nVERSION 1", {}},
      {"missing string", "STRING 9", {"STRING 9: missing"}},
      {"missing dialog", "DIALOG 130", {"DIALOG 130: missing"}},
      {"too few conversions declared",
       "STRING 511 s",
       {"STRING 511 (language 0x0409): conversions %s %s do not match the declared %s",
        "STRING 511 (language 0x0411): conversions %s %s do not match the declared %s"}},
      {"message uses more inserts than passed",
       "MESSAGE 0xC3E80002 0",
       {"MESSAGE 0xC3E80002 (language 0x0409): uses %1 but the code passes 0 inserts"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto problems = verifyUses(b, row.uses, "uses");
    ASSERT_TRUE(problems) << problems.error().text();
    EXPECT_EQ(*problems, row.problems);
  }
  // An unknown kind is an error in the uses text, not a reported problem.
  auto bad = verifyUses(b, "STRNG 1", "uses");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, errc::kBadFormat);
  EXPECT_EQ(bad.error().text(), "uses:1: unknown resource kind 'STRNG'");
}

TEST(PrintfConversions, SkipsFlagsWidthsAndPercent) {
  // %-5.2f gives f, %% is skipped, %i is recorded as d, and %*d gives d.
  EXPECT_EQ(printfConversions("%-5.2f on %s, 100%% %ld %i %*d"),
            (std::vector<std::string>{"f", "s", "ld", "d", "d"}));
  EXPECT_EQ(highestInsert("%1 %12 %% %3"), 12);
}

}  // namespace
}  // namespace platform::res
