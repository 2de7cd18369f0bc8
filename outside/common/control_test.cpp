/*
 * Exercises the control store through its public calls: rule text, fault choice by nth and match,
 * batched choices and their flushed counts, the rule watch across connections, action numbers, the
 * journal, typed settings and the quoting of words. Two Controls opened on the same name act as
 * two processes sharing one file.
 */
#include "outside/common/control.h"

#include <gtest/gtest.h>

#include "outside/common/text.h"

namespace outside {
namespace {

namespace errc = platform::errc;

// Each call opens a new connection to the store named demo under the current home.
Control openControl() {
  auto c = Control::open(platform::Home::current(), "demo");
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(c).value();
}

// Each row is parsed, compared field by field and written back with text(); the canonical column
// shows the keyword added, * for nth 0, and quotes wherever a word has a space or is empty.
TEST(FaultRule, ParsesTheTextFormAndWritesItBack) {
  struct Row {
    const char* name;
    const char* line;
    Rule want;
    const char* canonical;
  };
  // In the last row, match= sets an empty match, so match=c becomes the action named match; text()
  // writes match="" so that the line reads back the same.
  const Row rows[] = {
      {"every", "fault http * status=500", {"http", 0, "", {"status", "500"}}, "fault http * status=500"},
      {"nth and match", "fault cap.instance 2 match=Ann status=39", {"cap.instance", 2, "Ann", {"status", "39"}},
       "fault cap.instance 2 match=Ann status=39"},
      {"bare action, no keyword", "http 1 close", {"http", 1, "", {"close", ""}}, "fault http 1 close"},
      {"quoted match", "fault x * match=\"a b\" omit", {"x", 0, "a b", {"omit", ""}},
       "fault x * match=\"a b\" omit"},
      {"quoted action name", "fault x 1 \"a b\"=1", {"x", 1, "", {"a b", "1"}}, "fault x 1 \"a b\"=1"},
      {"action named match, any subject", "fault x 1 match= match=c", {"x", 1, "", {"match", "c"}},
       "fault x 1 match=\"\" match=c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rule = Rule::parse(row.line);
    ASSERT_TRUE(rule.ok()) << rule.error().text();
    EXPECT_EQ(rule->call, row.want.call);
    EXPECT_EQ(rule->nth, row.want.nth);
    EXPECT_EQ(rule->match, row.want.match);
    EXPECT_EQ(rule->action, row.want.action);
    EXPECT_EQ(rule->text(), row.canonical);
  }
}

// In order, the lines fail for an action where the nth should be, nth 0, a negative nth, no action
// after the match, a word after the action, and an action without a name. Each error must quote
// its line.
TEST(FaultRule, RefusesMalformedLinesNamingThem) {
  const char* bad[] = {"fault http status=500", "fault http 0 close", "fault http -1 close",
                       "fault http * match=a", "fault http * close extra", "fault http * =5"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    auto rule = Rule::parse(line);
    ASSERT_FALSE(rule.ok());
    EXPECT_EQ(rule.error().code, errc::kBadParameter);
    EXPECT_NE(rule.error().context.find(line), std::string::npos) << rule.error().context;
  }
}

// Ann's nth 2 rule counts only Ann's takes, so it fires on her second and never again, while Bob's
// * rule fires every time. The counter counts all six takes, matched or not.
TEST(Faults, NthCountsOnlyTheCallsTheRuleMatchesAndStarFiresEveryTime) {
  Control c = openControl();
  ASSERT_TRUE(c.faults().add("fault cap.instance 2 match=Ann status=39").ok());
  ASSERT_TRUE(c.faults().add("fault cap.instance * match=Bob status=1").ok());

  auto take = [&](const char* subject) {
    auto r = c.faults().take("cap.instance", subject);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? (*r)->text() : std::string("-");
  };
  EXPECT_EQ(take("Ann"), "-");
  EXPECT_EQ(take("Cid"), "-") << "another user does not count towards Ann's nth";
  EXPECT_EQ(take("Ann"), "status=39");
  EXPECT_EQ(take("Ann"), "-") << "an nth rule fires once";
  EXPECT_EQ(take("Bob"), "status=1");
  EXPECT_EQ(take("Bob"), "status=1");
  EXPECT_EQ(*c.faults().count("cap.instance"), 6);

  // Another connection on the same file (another process in real use) sees the same rules and counters.
  Control other = openControl();
  EXPECT_EQ(other.faults().rules()->size(), 2u);
  // Clearing from the other connection drops the rules and counters, so the next take finds no
  // rule and the count restarts at 1.
  ASSERT_TRUE(other.faults().clear().ok());
  EXPECT_EQ(take("Bob"), "-");
  EXPECT_EQ(*c.faults().count("cap.instance"), 1);
}

// In the batch, the nth 4 rule reaches seen 4 on the delete take, but the delete rule was added
// earlier and wins; addstatus reaches only seen 2 of its 3.
TEST(FaultBatch, AnswersAsTakeByTakeAndCarriesTheCountsOn) {
  Control c = openControl();
  ASSERT_TRUE(c.faults().add("fault cap.item.status 2 match=add status=5").ok());
  ASSERT_TRUE(c.faults().add("fault cap.item.status * match=delete drop").ok());
  ASSERT_TRUE(c.faults().add("fault cap.item.status 4 status=6").ok());
  ASSERT_TRUE(c.faults().add("fault cap.addstatus 3 unknown-id").ok());
  auto text = [](const platform::Result<std::optional<Action>>& r) {
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? (*r)->text() : std::string("-");
  };
  {
    // The batch runs inside the caller's transaction and flushes into it.
    auto tx = platform::Transaction::begin(c.db());
    ASSERT_TRUE(tx.ok());
    FaultBatch batch(c.faults());
    EXPECT_EQ(text(batch.take("cap.item.status", "add")), "-");
    EXPECT_EQ(text(batch.take("cap.addstatus", "u")), "-");
    EXPECT_EQ(text(batch.take("cap.item.status", "modify")), "-");
    EXPECT_EQ(text(batch.take("cap.item.status", "add")), "status=5") << "the second add";
    EXPECT_EQ(text(batch.take("cap.item.status", "delete")), "drop") << "the fourth item: the first rule wins";
    EXPECT_EQ(text(batch.take("cap.addstatus", "u")), "-");
    ASSERT_TRUE(batch.flush().ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // The counts written back go on as if each take had been made alone.
  EXPECT_EQ(*c.faults().count("cap.item.status"), 4);
  EXPECT_EQ(*c.faults().count("cap.addstatus"), 2);
  // Outside the batch, this third addstatus take is the nth 3 rule's turn, because the flush left
  // seen at 2.
  EXPECT_EQ(text(c.faults().take("cap.addstatus", "u")), "unknown-id");
  EXPECT_EQ(text(c.faults().take("cap.item.status", "modify")), "-") << "the fourth take was the 4-rule's turn";
  {
    // Without a flush, and rolled back with the caller's transaction, a batch leaves nothing behind.
    auto tx = platform::Transaction::begin(c.db());
    ASSERT_TRUE(tx.ok());
    FaultBatch batch(c.faults());
    EXPECT_EQ(text(batch.take("cap.item.status", "delete")), "drop");
    ASSERT_TRUE(batch.flush().ok());
  }
  // 5 is the batch's four plus the lone modify take, so the second block's flushed take is
  // expected to be gone once its transaction ends uncommitted.
  EXPECT_EQ(*c.faults().count("cap.item.status"), 5);
}

// The watch reads the rules and the journal setting again once another connection changed the store; the
// watching connection's own commits (its journal rows) leave what it read as it was.
TEST(RuleWatch, SeesAnotherConnectionsRulesAndSettingAtTheNextLook) {
  Control c = openControl();
  RuleWatch watch;
  watch.refresh(c);
  EXPECT_FALSE(watch.names("org.408"));
  EXPECT_FALSE(watch.journalCalls());

  Control other = openControl();
  ASSERT_TRUE(other.faults().add("fault org.408 2 error=5").ok());
  ASSERT_TRUE(other.settings().set("journal-calls", "on").ok());
  // The other connection's commits change data_version as c sees it, so this refresh reloads.
  watch.refresh(c);
  EXPECT_TRUE(watch.names("org.408"));
  EXPECT_FALSE(watch.names("org.402"));
  EXPECT_TRUE(watch.journalCalls());

  ASSERT_TRUE(c.journal().add("org.408", "Calendar", "8", "1").ok());
  watch.refresh(c);
  EXPECT_TRUE(watch.names("org.408"));

  ASSERT_TRUE(other.faults().clear().ok());
  watch.refresh(c);
  EXPECT_FALSE(watch.names("org.408"));
  // After reset the flag reads false until the next refresh.
  watch.reset();
  EXPECT_FALSE(watch.journalCalls());
}

// 0x80040FB2 is eight digits, four bytes, well within the limit; an empty value fails just as text
// does.
TEST(Faults, ActionNumbersAcceptDecimalAndHexAndRefuseText) {
  const Action decimal{"status", "500"}, hex{"status", "0x80040FB2"}, word{"status", "five"}, bare{"close", ""};
  EXPECT_EQ(*decimal.number(), 500);
  EXPECT_EQ(*hex.number(), 0x80040FB2);
  EXPECT_EQ(word.number().code(), errc::kBadParameter);
  EXPECT_EQ(bare.number().code(), errc::kBadParameter);
}

// seq keeps insertion order; entries("a") filters by call and entries() lists them all.
TEST(Journal, KeepsEntriesInOrderAndFiltersByCall) {
  Control c = openControl();
  ASSERT_TRUE(c.journal().add("a", "s1", "x", "0").ok());
  ASSERT_TRUE(c.journal().add("b", "s2", "y", "1").ok());
  ASSERT_TRUE(c.journal().add("a", "s3", "z", "2").ok());
  auto all = c.journal().entries();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].subject, "s2");
  auto onlyA = c.journal().entries("a");
  ASSERT_EQ(onlyA->size(), 2u);
  EXPECT_EQ((*onlyA)[1].args, "z");
  ASSERT_TRUE(c.journal().clear().ok());
  EXPECT_TRUE(c.journal().entries()->empty());
}

// An unset key gives the fallback, a stored value replaces it, and a non-number fails with its key
// quoted.
TEST(Settings, ReadBackTypedValuesAndNameTheKeyOfABadNumber) {
  Control c = openControl();
  EXPECT_EQ(*c.settings().getInt("counter.step", 10), 10);
  ASSERT_TRUE(c.settings().set("counter.step", "7").ok());
  ASSERT_TRUE(c.settings().set("flag", "on").ok());
  ASSERT_TRUE(c.settings().set("bad", "7x").ok());
  EXPECT_EQ(*c.settings().getInt("counter.step", 10), 7);
  EXPECT_TRUE(*c.settings().getFlag("flag", false));
  auto bad = c.settings().getInt("bad", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, errc::kBadParameter);
  EXPECT_NE(bad.error().context.find("'bad'"), std::string::npos);
}

// Every value, the empty word and a string of all 256 byte values included, must come back from
// splitWords exactly as word wrote it.
TEST(CanonicalText, WordsRoundTripEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string values[] = {"plain", "", "a b", "q\"uote", "back\\slash", "k=v", all};
  std::string line;
  for (const auto& v : values) line += text::word(v) + " ";
  auto words = text::splitWords(line);
  ASSERT_TRUE(words.ok()) << words.error().text();
  ASSERT_EQ(words->size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ((*words)[i], values[i]) << i;

  // An unclosed quote and an unknown escape are format errors; unhex takes space-separated byte
  // pairs and refuses a lone digit or a non-hex one.
  EXPECT_EQ(text::splitWords("a \"open").code(), errc::kBadFormat);
  EXPECT_EQ(text::splitWords("\"bad \\q\"").code(), errc::kBadFormat);
  EXPECT_EQ(*text::unhex("00 ff 41"), std::string("\0\xff" "A", 3));
  EXPECT_EQ(text::unhex("0").code(), errc::kBadFormat);
  EXPECT_EQ(text::unhex("zz").code(), errc::kBadFormat);
}

}  // namespace
}  // namespace outside
