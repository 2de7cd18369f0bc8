// The contact manager's value forms: phones, priorities and the lookup query, each one table.
#include "translator/act/act_text.h"

#include <string>

#include <gtest/gtest.h>

namespace translator::act {
namespace {

// One row of the write-and-cleanse table: the same engine text and default code feed both
// WritePhone and CleansePhone.
struct PhoneRow {
  const char* name;
  const char* engine;       // what the engine hands over
  const char* country;      // the default country code
  const char* written;      // what reaches the contact manager
  const char* cleansed;     // what the engine keeps
};

// A worked row: "1-415-555-0100" with default "44" gives the digits 14155550100. They are 11
// digits with a leading 1 and no code given, so the code becomes +1 and the rest "(415) 5550100".
// Cleansing keeps "[1]" because 1 is not the default.
TEST(ActPhone, WritesAndCleansesEngineNumbers) {
  const PhoneRow rows[] = {
      {"country in brackets, extension", "[44](20)7946-0018 x12", "1", "+44 (207) 9460018 x12", "[44] (207) 9460018 x12"},
      {"keypad letters, 11 digits with a leading 1", "1-800-GETHELP", "1", "+1 (800) 4384357", "(800) 4384357"},
      {"ten digits take the default code", "(415)555-0100", "1", "+1 (415) 5550100", "(415) 5550100"},
      {"another default code keeps the 1 out", "(415)555-0100", "44", "+44 (415) 5550100", "(415) 5550100"},
      {"11 digits with a leading 1 are country 1", "1-415-555-0100", "44", "+1 (415) 5550100", "[1] (415) 5550100"},
      {"plus code and a blank", "+44 20 1234", "1", "+44 201234", "[44] 201234"},
      {"seven digits stay as they are", "555-0100", "1", "+1 5550100", "5550100"},
      {"EXT. with a digit", "555 0100 ext.7", "1", "+1 5550100 x7", "5550100 x7"},
      {"EXT with a blank before the digit", "555 0100 EXT 42", "1", "+1 5550100 x42", "5550100 x42"},
      {"X without a digit is a letter", "555 01 XY", "1", "+1 5550199", "5550199"},
      {"NEXT inside a word is no marker", "NEXT 5", "1", "+1 63985", "63985"},
      {"Q and Z are dropped", "QZ-1234", "1", "+1 1234", "1234"},
      {"cut at 24 before the extension", "+44 12345678901234567890 x9", "1", "+44 (123) 45678901234567 x9", "[44] (123) 45678901234567 x9"},
      {"a code runs to 15 characters", "+4412345678901234567", "1", "+44123456789012 34567", "[44123456789012] 34567"},
      {"blanks only", "   ", "1", "", ""},
      {"empty", "", "1", "", ""},
  };
  // SCOPED_TRACE names the failing row, since every row shares the two expectations below.
  for (const PhoneRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(WritePhone(r.engine, r.country), r.written);
    EXPECT_EQ(CleansePhone(r.engine, r.country), r.cleansed);
  }
}

// ReadPhone turns "+1 (555) 0100" into "[1](555) 0100" before parsing. Country 1 with a
// 3-character area and a 4-character number then joins them to "5550100", and the default code is
// dropped.
TEST(ActPhone, ReadsContactManagerNumbers) {
  const struct {
    const char* name;
    const char* stored;
    const char* country;
    const char* read;
  } rows[] = {
      {"default code dropped", "+1 (415) 5550100", "1", "(415) 5550100"},
      {"another code in brackets", "+1 (415) 5550100", "44", "[1] (415) 5550100"},
      {"extension after x", "+44 (207) 9460018 x12", "1", "[44] (207) 9460018 x12"},
      {"a local number of country 1 joins its exchange", "+1 (555) 0100", "1", "5550100"},
      {"leading blanks", "   +44 201234", "1", "[44] 201234"},
      {"no country code", "5550100", "1", "5550100"},
      {"empty", "", "1", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ReadPhone(r.stored, r.country), r.read);
  }
}

// The round trip must land on the cleansed form, or each run would see a changed phone and write
// it again. Both default codes are tried, so the bracketed and the dropped code paths are each
// covered.
TEST(ActPhone, ReadingWhatWasWrittenGivesTheCleansedForm) {
  for (const char* v : {"[44](20)7946-0018 x12", "1-800-GETHELP", "(415)555-0100", "555-0100", "+49 30 1234567",
                        "555 0100 ext. 7", "call 555 1234"}) {
    for (const char* country : {"1", "44"}) {
      SCOPED_TRACE(std::string(v) + " / " + country);
      // The server keeps the phone and its extension apart and gives them back joined by " x".
      EXPECT_EQ(ReadPhone(WritePhone(v, country), country), CleansePhone(v, country));
    }
  }
}

// Only a leading digit counts and the value is capped at 2. So "1x" gives 1, "12" gives 2, and
// "-1", "high" and the empty text fall to 2.
TEST(ActPriority, OneRuleForWritingAndCleansing) {
  const struct {
    const char* value;
    const char* normal;
  } rows[] = {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"5", "2"}, {"7", "2"}, {"12", "2"},
              {"high", "2"}, {"-1", "2"}, {"", "2"}, {"1x", "1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(NormalisePriority(r.value), r.normal);
  }
}

// Each row gives the expected query text and result (0 none, 1 some conditions left out, 2 all
// converted). A row whose expected text is empty must also come with result 0.
TEST(ActLookupQuery, NeverSelectsFewerContactsThanTheFilter) {
  // Two 240-character values push the query far past kMaxLookupQuery. So the "longer than the
  // server takes" row must give no query even though both conditions convert.
  const std::string longValue(240, 'a');
  const struct {
    std::string name;
    std::string filter;
    std::string query;
    int32_t result;
  } rows[] = {
      {"the example", "[CF_City] EQ 'Boston' AND [CF_Zip] STARTS_WITH '021'", R"(("City" = "Boston" AND "Zip" = "021"*))", 2},
      {"only an unknown field", "[CF_Unused1] EQ 'x'", "", 0},
      {"an unknown field under AND is left out", "[CF_City] EQ 'Boston' AND [CF_Unused1] EQ 'x'", R"(("City" = "Boston"))", 1},
      {"an unknown field under OR means no query", "[CF_City] EQ 'Boston' OR [CF_Unused1] EQ 'x'", "", 0},
      {"OR nested under AND", "[CF_City] EQ 'Boston' AND ([CF_Zip] EQ '1' OR [CF_Unused1] EQ 'x')", "", 0},
      {"AND nested under AND", "[CF_City] EQ 'Boston' AND ([CF_Zip] EQ '1' AND [CF_Unused1] EQ 'x')", R"(("City" = "Boston" AND ("Zip" = "1")))", 1},
      {"a whole group left out", "([CF_Unused1] EQ 'x') AND [CF_State] NE 'MA'", R"(("State" <> "MA"))", 1},
      {"OR of known fields", "[CF_City] EQ 'Boston' OR [CF_City] EQ 'Salem'", R"(("City" = "Boston" OR "City" = "Salem"))", 2},
      {"AND and OR on one level", "[CF_City] EQ 'a' AND [CF_Zip] EQ 'b' OR [CF_State] EQ 'c'", "", 0},
      {"private", "[CF_PublicPrivate] EQ 'TRUE'", R"(("Public/Private" = "Private"))", 2},
      {"public", "[CF_PublicPrivate] EQ FALSE", R"(("Public/Private" = "Public"))", 2},
      {"operators inside values stay", "[CF_Company] EQ 'THIS IS IT' AND [CF_City] NE 'A EQ B'", R"(("Company" = "THIS IS IT" AND "City" <> "A EQ B"))", 2},
      {"every operator", "[CF_Zip] LE '1' AND [CF_Zip] GE '0' AND [CF_Zip] LT '9' AND [CF_Zip] GT '2' AND [CF_Name] IS 'A' AND [CF_Fax] IS_EMPTY AND [CF_Pager] IS_NOT_EMPTY AND [CF_Title] CONTAINS 'x' AND [CF_Title] DOES_NOT_CONTAIN 'y'",
       R"(("Zip" <= "1" AND "Zip" >= "0" AND "Zip" < "9" AND "Zip" > "2" AND "Contact" = "A" AND "Fax" BLANK AND "Pager" !BLANK AND "Title" CONTAINS "x" AND "Title" !CONTAINS "y"))", 2},
      {"the alternate phone is never queried", "[CF_AltPhone] EQ '555' AND [CF_HomePhone] EQ '556'", R"(("Home Phone" = "556"))", 1},
      {"an operator the server lacks", "[CF_City] MATCHES 'B*'", "", 0},
      {"a double quote in a value", "[CF_City] EQ 'say \"hi\"' AND [CF_Zip] EQ '1'", R"(("Zip" = "1"))", 1},
      {"longer than the server takes", "[CF_City] EQ '" + longValue + "' AND [CF_Zip] EQ '" + longValue + "'", "", 0},
      {"an open quote", "[CF_City] EQ 'Boston", "", 0},
      {"an open bracket", "[CF_City EQ 'Boston'", "", 0},
      {"empty", "", "", 0},
  };
  // Under "OR nested under AND", the inner group has OR, so dropping is not allowed there. The
  // unknown field fails the whole query rather than being left out. Under "AND nested under AND",
  // the same field is dropped and only "Zip" stays, in parentheses.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // BuildLookupQuery first rejects control and non-ASCII bytes, then tokenises, parses and
    // emits. A failure at any stage gives the empty query with result 0.
    const LookupQuery q = BuildLookupQuery(r.filter);
    EXPECT_EQ(q.text, r.query);
    EXPECT_EQ(q.result, r.result);
    // This holds for every row, including those with no query, since the builder returns nothing
    // rather than a cut text.
    EXPECT_LE(q.text.size(), kMaxLookupQuery);
  }
}

}  // namespace
}  // namespace translator::act
