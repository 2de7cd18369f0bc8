// The query language alone: precedence, operators, names, errors.
#include "outside/actole/query.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace outside::actole {
namespace {

// City 30, Zip 32, Contact 26, Home Phone 37, Public/Private 5.
bool run(const std::string& text, const std::map<int16_t, std::string>& record) {
  // A parse failure is recorded as a test failure and the row then reports no match, so the
  // expected value is not what catches it.
  auto q = parseQuery(text);
  EXPECT_TRUE(q.ok()) << text << ": " << (q ? "" : q.error().text());
  if (!q) return false;
  // A field absent from the map reads as empty text, as a blank field does in the server.
  return q->matches([&](int16_t id) {
    auto it = record.find(id);
    return it == record.end() ? std::string() : it->second;
  });
}

TEST(ActQueryTest, EvaluatesConditionsAndPrecedence) {
  // Every row runs against this one record; it holds no State (31), which is why "State" BLANK is
  // true and the other fields read as written here.
  const std::map<int16_t, std::string> boston{{30, "Boston"}, {32, "02134"}, {26, "Lee Park"}, {37, "555"}};
  struct Row {
    const char* name;
    const char* query;
    bool expected;
  } rows[] = {
      {"equal ignores case", R"(("City" = "BOSTON"))", true},
      {"not equal", R"(("City" <> "Boston"))", false},
      {"ordered", R"(("Zip" < "03000" AND "Zip" >= "02134" AND "Zip" <= "02134" AND "Zip" > "0"))", true},
      {"prefix", R"(("Zip" = "021"*))", true},
      {"prefix is not equality", R"(("Zip" = "021"))", false},
      {"contains", R"(("Contact" CONTAINS "park"))", true},
      {"not contains", R"(("Contact" !CONTAINS "park"))", false},
      {"blank", R"(("State" BLANK))", true},
      {"not blank", R"(("City" !blank))", true},
      // AND binds tighter: false OR (true AND true) is true; strict left-to-right would give false.
      {"and above or", R"(("City" = "Paris" OR "Zip" = "02134" AND "Contact" CONTAINS "Lee"))", true},
      // (true OR false) AND false would be false left to right; true OR (false AND false) is true.
      {"or below and", R"(("City" = "Boston" OR "Zip" = "x" AND "Contact" = "x"))", true},
      {"parentheses group", R"((("City" = "Boston" OR "Zip" = "x") AND "Contact" = "x"))", false},
      {"home phone is field 37", R"(("Home Phone" = "555"))", true},
      {"no outer parentheses", R"("City" = "Boston")", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The query is printed with any mismatch, and SCOPED_TRACE adds the row's name to the failure.
    EXPECT_EQ(run(r.query, boston), r.expected) << r.query;
  }
}

TEST(ActQueryTest, RefusesBadText) {
  struct Row {
    const char* name;
    std::string query;
    // The platform::errc value the failed parse must carry.
    uint32_t code;
  } rows[] = {
      {"unknown display name", R"(("Shoe Size" = "9"))", platform::errc::kNotFound},
      {"unknown name after a good one", R"(("City" = "x" OR "Nope" BLANK))", platform::errc::kNotFound},
      {"missing value", R"(("City" = ))", platform::errc::kBadFormat},
      {"unbalanced", R"((("City" = "x"))", platform::errc::kBadFormat},
      {"single quotes", "('City' = 'x')", platform::errc::kBadFormat},
      {"unterminated text", R"(("City" = "x)", platform::errc::kBadFormat},
      {"star after another operator", R"(("City" CONTAINS "x"*))", platform::errc::kBadFormat},
      {"empty", "", platform::errc::kBadParameter},
      {"empty parentheses", "()", platform::errc::kBadFormat},
      {"too long", "(" + std::string(kMaxQueryLength, ' ') + ")", platform::errc::kBadParameter},
      {"nul inside", std::string("(\"City\" = \"a\0b\")", 16), platform::errc::kBadFormat},
  };
  // The "too long" row is kMaxQueryLength spaces plus two parentheses, two characters past the
  // limit; the "nul inside" row passes 16 characters so its NUL byte reaches the scanner instead
  // of ending the text.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto q = parseQuery(r.query);
    // ASSERT ends the test at a row that parses instead of going on to read an error it does not
    // have.
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().code, r.code) << q.error().text();
  }
}

}  // namespace
}  // namespace outside::actole
