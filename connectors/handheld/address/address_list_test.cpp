/*
 * Tests ParseAddressList end to end. Each input is parsed with a trace sink that keeps only PARSE
 * ERROR lines, and the resulting recipients are reduced to name, address and type strings and
 * compared against a table. Further tests check the exact wording of an error line, that text the
 * scanner set aside is reported as well, and that without a sink the lines reach the session trace
 * file.
 */
#include "connectors/handheld/address/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/handheld/address/recip.h"
#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "testing/home.h"

namespace handheld::address::list_test {
namespace {

struct Recipient {
  std::string name;
  std::string address;
  std::string type;
  bool operator==(const Recipient&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Recipient& r) {
  return os << "{name '" << r.name << "', address '" << r.address << "', type '" << r.type << "'}";
}

// A missing property reads as empty, so an absent name and an empty one compare equal.
std::string textOf(const CRecip& r, uint32_t tag) {
  const char* t = r.Text(tag);
  return t ? t : "";
}

struct Parsed {
  HRESULT result;
  std::vector<Recipient> recipients;
  std::vector<std::string> parseErrors;
};

Parsed parse(const char* text) {
  Parsed out;
  std::vector<std::unique_ptr<CRecip>> list;
  // Lines about unplaced text are dropped, so parseErrors counts only tokens that fit no entry.
  out.result = ParseAddressList(text, list, [&](std::string_view line) {
    if (line.starts_with("PARSE ERROR")) out.parseErrors.emplace_back(line);
  });
  for (const auto& r : list) {
    out.recipients.push_back(
        {textOf(*r, PR_DISPLAY_NAME_A), textOf(*r, PR_EMAIL_ADDRESS_A), textOf(*r, PR_ADDRTYPE_A)});
  }
  return out;
}

struct Case {
  const char* row;
  const char* text;
  std::vector<Recipient> recipients;
  size_t parseErrors;
};

TEST(ParseAddressList, ReadsEntriesIntoRecipients) {
  // Every row expects S_OK, because a token that fits no entry becomes a remark and an error line,
  // not a failure. 'entry starting with a colon' yields three error lines and one recipient with
  // only the name '(: jo@mailhost)'. A bare route with no address shape keeps an empty type.
  const std::vector<Case> cases = {
      {"empty", "", {}, 0},
      {"one address", "jo@mailhost", {{"", "jo@mailhost", "SMTP"}}, 0},
      {"name and route, typed", "Jo Smith <jo@mailhost>, SMTP:ann@mailhost",
       {{"Jo Smith", "jo@mailhost", "SMTP"}, {"", "ann@mailhost", "SMTP"}}, 0},
      {"address and comment", "jo@mailhost (Jo Smith)", {{"Jo Smith", "jo@mailhost", "SMTP"}}, 0},
      {"quoted name with a comma", R"("Smith, Jo" <jo@mailhost>)", {{"Smith, Jo", "jo@mailhost", "SMTP"}}, 0},
      {"route text", "<Jo Smith>", {{"", "Jo Smith", ""}}, 0},
      {"empty entry", "a@b, , c@d", {{"", "a@b", "SMTP"}, {"", "c@d", "SMTP"}}, 0},
      {"blank entry makes no recipient", " \t", {}, 0},
      {"blank entry between separators", "a@b,\r\n, c@d", {{"", "a@b", "SMTP"}, {"", "c@d", "SMTP"}}, 0},
      {"lone type prefix makes no recipient", "SMTP:", {}, 1},
      {"address after a phrase", "jo@mailhost ann@mailhost", {{"(ann@mailhost)", "jo@mailhost", "SMTP"}}, 1},
      {"entry starting with a colon", ": jo@mailhost", {{"(: jo@mailhost)", "", ""}}, 3},
      {"typed route", "SMTP:<jo>", {{"", "jo", "SMTP"}}, 0},
      {"two comments", "jo@mailhost (a) (b)", {{"(a) (b)", "jo@mailhost", "SMTP"}}, 0},
      {"unmatched parentheses in quotes", R"x(jo@mailhost "((a)")x", {{"(a", "jo@mailhost", "SMTP"}}, 0},
      {"quoted pair in a quoted address", R"("jo\"x"@mailhost)", {{"", R"(jo"x@mailhost)", "SMTP"}}, 0},
      {"each type by its shape", "/O=O/CN=c, c=US;s=x;, #jo, a/b/c, a|b, dom.po.user",
       {{"", "/O=O/CN=c", "EX"}, {"", "c=US;s=x;", "X400"}, {"", "#jo", "CCMAIL"}, {"", "a/b/c", "MS"},
        {"", "a|b", "LNOTES"}, {"", "dom.po.user", "NGW"}},
       0},
      // A type without an address shape of its own keeps its type only with the address in angle brackets.
      {"prefix before a plain word", "FAX:12345", {{"(12345)", "", ""}}, 1},
      {"prefix before a route", "Jo [x] <FAX:12345>", {{"Jo [x]", "12345", "FAX"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.result, S_OK);
    EXPECT_EQ(p.recipients, c.recipients);
    EXPECT_EQ(p.parseErrors.size(), c.parseErrors);
  }
}

TEST(ParseAddressList, ReportsTheOffendingTokenToTheTrace) {
  const Parsed p = parse("jo@mailhost ann@mailhost");
  ASSERT_EQ(p.parseErrors.size(), 1u);
  EXPECT_EQ(p.parseErrors[0], R"(PARSE ERROR: "ann@mailhost")");

  std::vector<std::string> lines;
  std::vector<std::unique_ptr<CRecip>> list;
  EXPECT_EQ(ParseAddressList("a(b\\c)d", list, [&](std::string_view line) { lines.emplace_back(line); }), S_OK);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("(b\")"), std::string::npos) << lines[0];
}

TEST(ParseAddressList, WritesToTheSessionTraceWithoutASinkOfItsOwn) {
  // The log path is pointed at a file under the test home. The call passes no sink, so the error
  // line must appear in that file.
  const std::string log = ::testing::PlatformHomeTest::home() + "/trace.log";
  cvutil::LogSetFilePath(log.c_str());
  std::vector<std::unique_ptr<CRecip>> list;
  EXPECT_EQ(ParseAddressList("jo@mailhost ann@mailhost", list), S_OK);
  // Reads at most 1 << 20 bytes, that is 1 MiB, of the log.
  auto text = platform::fs::readFile(log, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(PARSE ERROR: "ann@mailhost")"), std::string::npos) << *text;
}

}  // namespace
}  // namespace handheld::address::list_test
