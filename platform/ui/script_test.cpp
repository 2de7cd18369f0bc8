/*
 * Tests the answers-script parser and the pattern matcher its rules use. One test parses a script
 * holding every rule kind and checks each resulting Rule's fields, actions and origin. Another
 * feeds one malformed script per row and expects a kBadFormat error naming the source and line.
 * The third checks that matchesPattern matches whole texts, case-sensitively.
 */
#include "platform/ui/script.h"

#include <gtest/gtest.h>

#include "platform/ui/types.h"
#include "testing/matchers.h"

namespace platform::ui {
namespace {

using ::testing::FailsWith;

TEST(Answers, ParsesEveryRuleKind) {
  // Eight lines give six rules, because the comment line and the blank line make none but still
  // count toward the line numbers in each origin.
  auto rules = parseAnswers(
      "message \"Cannot get product registry key*\"  answer OK\n"
      "; a comment\n"
      "\n"
      "program=NimboDesk message text=\"*61006*\" caption=Nimbo answer no repeat\n"
      "dialog 130  select 1001 \"Alice\"  click 202  press OK\n"
      "dialog PASSWORD module=cvxact3res.dll  type 4101 \"secret\"  press OK  repeat\n"
      "dialog 202 check 5 uncheck 6 dblclick 7 \"Bob\" press 1234 close cannot-show\n"
      "help  fail\n",
      "answers");
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 6u);
  // A message rule without caption= gets the caption pattern "*", and one without repeat gets
  // repeat false.
  const Rule& m = (*rules)[0];
  EXPECT_EQ(m.kind, RuleKind::kMessage);
  EXPECT_EQ(m.text, "Cannot get product registry key*");
  EXPECT_EQ(m.caption, "*");
  EXPECT_EQ(m.answer, IDOK);
  EXPECT_FALSE(m.repeat);
  EXPECT_EQ(m.origin, "answers:1");
  const Rule& p = (*rules)[1];
  EXPECT_EQ(p.program, "NimboDesk");
  EXPECT_EQ(p.text, "*61006*");
  EXPECT_EQ(p.caption, "Nimbo");
  EXPECT_EQ(p.answer, IDNO);
  EXPECT_TRUE(p.repeat);
  EXPECT_EQ(p.origin, "answers:4");
  // A button name such as OK used as a press operand becomes its command id (IDOK), while click
  // 202 keeps the number.
  const Rule& d = (*rules)[2];
  EXPECT_EQ(d.kind, RuleKind::kDialog);
  EXPECT_EQ(d.dialog, "130");
  ASSERT_EQ(d.actions.size(), 3u);
  EXPECT_EQ(d.actions[0].type, Action::Type::kSelect);
  EXPECT_EQ(d.actions[0].control, 1001);
  EXPECT_EQ(d.actions[0].text, "Alice");
  EXPECT_EQ(d.actions[1].type, Action::Type::kClick);
  EXPECT_EQ(d.actions[2].type, Action::Type::kPress);
  EXPECT_EQ(d.actions[2].control, IDOK);
  const Rule& pw = (*rules)[3];
  EXPECT_EQ(pw.dialog, "PASSWORD");
  EXPECT_EQ(pw.module, "cvxact3res.dll");
  EXPECT_EQ(pw.actions[0].type, Action::Type::kType);
  EXPECT_EQ(pw.actions[0].text, "secret");
  EXPECT_TRUE(pw.repeat);
  // Press accepts a plain number (1234), and close and cannot-show take no operand, so this line
  // gives six actions.
  const Rule& all = (*rules)[4];
  ASSERT_EQ(all.actions.size(), 6u);
  EXPECT_EQ(all.actions[3].control, 1234);
  EXPECT_EQ(all.actions[4].type, Action::Type::kClose);
  EXPECT_EQ(all.actions[5].type, Action::Type::kCannotShow);
  EXPECT_EQ((*rules)[5].kind, RuleKind::kHelp);
  EXPECT_TRUE((*rules)[5].helpFails);
}

TEST(Answers, ErrorsNameTheLine) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"message \"x\"", "a:1: a message rule needs an answer"},
      {"message \"x\" answer Maybe", "a:1: unknown answer 'Maybe'"},
      {"\nmessage \"x\" answer", "a:2: answer needs a button name"},
      {"dialog 130 clik 1", "a:1: unknown action 'clik'"},
      {"dialog 130 type 4101", "a:1: type needs a text"},
      {"dialog 130 click OK", "a:1: click: 'OK' is not a control id"},
      {"dialog", "a:1: dialog needs a template id or name"},
      {"popup 1", "a:1: unknown rule 'popup' (message, dialog, help)"},
      {"message \"open answer OK", "a:1: column 9: text not closed"},
      {"message \"\\q\" answer OK", "a:1: column 11: unknown escape '\\q'"},
      {"help maybe", "a:1: unexpected 'maybe' in a help rule"},
      {"message colour=red answer OK", "a:1: unknown setting 'colour' of a message rule"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = parseAnswers(row.text, "a");
    EXPECT_THAT(r, FailsWith(errc::kBadFormat, row.error));
  }
}

TEST(Answers, PatternsMatchWholeTexts) {
  struct Row {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The patterns are anchored at both ends and ? consumes exactly one character, so "a?c" fails on
  // "ac". An empty pattern matches only empty text.
  const Row rows[] = {
      {"*", "", true},          {"*", "anything", true},  {"abc", "abc", true},     {"abc", "abcd", false},
      {"a*c", "abbbc", true},   {"a*c", "abcb", false},   {"*61006*", "x 61006 y", true},
      {"a?c", "abc", true},     {"a?c", "ac", false},     {"ABC", "abc", false},    {"*a*b*", "xaxxbx", true},
      {"", "", true},           {"", "x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.text);
    EXPECT_EQ(matchesPattern(row.pattern, row.text), row.matches);
  }
}

}  // namespace
}  // namespace platform::ui
