// Tests of the record text: serialising, parsing, quoting and the Add/Modify message object.
#include "cap/model/cap_record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cap::model {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies each name and value out of the writer into owned strings, in list order, so a whole pair
// list compares in one EXPECT_EQ; an empty writer gives an empty list.
Pairs pairsOf(const CCAPRecordWriter& w) {
  Pairs out;
  for (size_t i = 0; i < w.pairCount(); ++i) out.emplace_back(w.nameAt(i), w.valueAt(i));
  return out;
}

// Quote fields are on by default, so each name and value stands in double quotes and every pair,
// the last included, ends with ';'; setInteger writes 1 as the text "1".
TEST(CapRecord, SerialisesEachPairQuotedAndEndedBySeparator) {
  CCAPRecordWriter w;
  ASSERT_EQ(w.appendPair("SUMMARY", "Lunch"), kCapSuccess);
  ASSERT_EQ(w.setInteger("CLASS", 1), kCapSuccess);
  ASSERT_EQ(w.serialise(), kCapSuccess);
  EXPECT_EQ(w.recordText().view(), "\"SUMMARY\":\"Lunch\";\"CLASS\":\"1\";");
}

// Each row is written by serialise() and read back by parse() into a second writer; the names,
// values, order and count must all come back equal.
TEST(CapRecord, RoundTripsValuesWhole) {
  struct Row {
    const char* name;
    Pairs pairs;
  } rows[] = {
      {"two plain pairs", {{"SUMMARY", "Lunch"}, {"CLASS", "1"}}},
      {"semicolon and colon inside a value", {{"NOTE", "a;b:c"}, {"X", "y"}}},
      {"double quotes inside a value", {{"NOTE", "say \"hi\" and \"\"bye\"\""}}},
      {"a value that is one quote", {{"Q", "\""}}},
      {"empty value", {{"EMPTY", ""}, {"NEXT", "n"}}},
      {"injection attempt stays one field", {{"SUMMARY", "x\";\"PRIORITY\":\"9"}}},
      {"quote inside the name", {{"A\"B", "v"}}},
      {"long value past 65,000", {{"NOTE", std::string(70000, 'n')}}},
      {"a note that starts with a blank line and ends with a tab", {{"BODY", "\r\n\"Gate\" code\r\n\t"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPRecordWriter w;
    // appendPair keeps values as given, so the quotes, separators and line breaks of a row reach
    // serialise() unchanged; quoting happens only there.
    for (const auto& [n, v] : r.pairs) ASSERT_EQ(w.appendPair(n, v), kCapSuccess);
    ASSERT_EQ(w.serialise(), kCapSuccess);
    CCAPRecordWriter back;
    // parse() trims white space only outside the quotes, so the BODY row keeps its leading line
    // break and its trailing tab.
    ASSERT_EQ(back.parse(w.recordText().view()), kCapSuccess);
    EXPECT_EQ(pairsOf(back), r.pairs);
    // The row whose value holds quote, ';', quote text must stay one SUMMARY field; with its
    // quotes doubled no PRIORITY pair can appear, so find() answers null.
    EXPECT_EQ(back.find("PRIORITY"), nullptr);
  }
}

TEST(CapRecord, ParsesHandWrittenRecordTexts) {
  struct Row {
    const char* name;
    const char* text;
    Pairs pairs;
  } rows[] = {
      {"semicolon inside quotes", "\"NOTE\":\"a;b\";\"X\":\"1\";", {{"NOTE", "a;b"}, {"X", "1"}}},
      {"field without a name separator", "\"FLAG\";\"X\":\"1\";", {{"FLAG", ""}, {"X", "1"}}},
      {"white space trimmed around names and values, kept inside a quoted value",
       "  \" SUMMARY \" : \" Lunch \" ;B: 2 ;",
       {{"SUMMARY", " Lunch "}, {"B", "2"}}},
      {"unquoted fields", "A:1;B:2", {{"A", "1"}, {"B", "2"}}},
      {"empty name ends the parse", "\"A\":\"1\";\"\":\"2\";\"C\":\"3\";", {{"A", "1"}}},
      {"quotes inside an unquoted value are dropped", "A:b\"c\";", {{"A", "bc"}}},
      {"second name separator belongs to the value", "\"T\":\"12\":\"30\";", {{"T", "12:30"}}},
      {"unterminated quote keeps the rest as one field", "\"A\":\"x;B:2", {{"A", "x;B:2"}}},
      {"empty text", "", {}},
      {"a blank field ends the parse", "A:1; ;B:2", {{"A", "1"}}},
      {"white space before the first field", " \t\r\n\"A\":\"1\"", {{"A", "1"}}},
      {"quoted separator in the name", "\"A:B\":\"1\";", {{"A:B", "1"}}},
      {"quoted field separator in the name", "\"A;B\":\"1\";\"C\":\"2\"", {{"A;B", "1"}, {"C", "2"}}},
      {"doubled quotes inside a quoted value",
       "\"N\":\"say \"\"hi\"\";now\";\"X\":\"1\"",
       {{"N", "say \"hi\";now"}, {"X", "1"}}},
      {"two quoted runs in one value", "\"A\":\"x\" \"y\";", {{"A", "x y"}}},
      {"empty quoted value", "\"A\":\"\";\"B\":\"2\"", {{"A", ""}, {"B", "2"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPRecordWriter w;
    ASSERT_EQ(w.parse(r.text), kCapSuccess);
    EXPECT_EQ(pairsOf(w), r.pairs);
    // The session reads a server record's pairs in place: the same pairs.
    Pairs read;
    // CCAPRecordPairs holds views into r.text, which outlives the loop; each name and value is
    // copied into read before next() moves the views on.
    for (CCAPRecordPairs pairs(r.text); pairs.next();) read.emplace_back(pairs.name(), pairs.value());
    EXPECT_EQ(read, r.pairs);
  }
}

TEST(CapRecord, PairsReadByNameAloneLeaveTheOthersValuesIntact) {
  // A reader that looks at some values only (as a placing pass does) gets each of them as a full reading would,
  // and asking twice answers the same.
  const std::string text = "\"A\":\"say \"\"1\"\"\";\"B\":\"two\";\"C\":\"x\" \"y\";\"D\":4";
  Pairs read;
  size_t n = 0;
  // Only pairs 0 and 2 (A and C) have their value asked for; B and D are stepped over by next()
  // alone, so moving on must not need a value that was unquoted.
  for (CCAPRecordPairs pairs(text); pairs.next(); ++n) {
    if (n % 2 == 1) continue;
    // value() unquotes on its first call and keeps the result, so the second call must give the
    // same text.
    EXPECT_EQ(pairs.value(), pairs.value());
    read.emplace_back(pairs.name(), pairs.value());
  }
  // n counts every pair next() gave, the skipped ones too: four, the unquoted D:4 included.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(read, (Pairs{{"A", "say \"1\""}, {"C", "x y"}}));
}

TEST(CapRecord, SettersReplaceByExactNameAndTrimText) {
  CCAPRecordWriter w;
  // A name of blanks is empty once trimmed, so appendPair refuses it.
  EXPECT_EQ(w.appendPair("  ", "x"), kCapFailure);
  EXPECT_EQ(w.appendPair(" SUMMARY\t", "a"), kCapSuccess);
  // The name was trimmed to SUMMARY on append, so setText finds that pair and replaces its value,
  // which it trims to Dinner.
  EXPECT_EQ(w.setText("SUMMARY", "  Dinner \r\n"), kCapSuccess);
  EXPECT_EQ(w.setText("summary", "other"), kCapSuccess);  // names compare exactly: a new pair
  EXPECT_EQ(w.setFlag("N-ALLDAY", true, "1", "0"), kCapSuccess);
  // Year 99 is below 1000, so 1900 is added: 1999, with month and day padded to two digits, gives
  // 19990102.
  EXPECT_EQ(w.setDate("DUE", 99, 1, 2), kCapSuccess);
  EXPECT_EQ(w.setDateTime("DTSTART", 2001, 12, 31, 23, 59, 0), kCapSuccess);
  // Each part is padded to two digits: 7, 5 and 0 give 070500.
  EXPECT_EQ(w.setTime("AT", 7, 5, 0), kCapSuccess);
  EXPECT_EQ(pairsOf(w), (Pairs{{"SUMMARY", "Dinner"},
                               {"summary", "other"},
                               {"N-ALLDAY", "1"},
                               {"DUE", "19990102"},
                               {"DTSTART", "20011231T235900"},
                               {"AT", "070500"}}));
  w.reset();
  EXPECT_EQ(w.pairCount(), 0u);
  EXPECT_TRUE(w.recordText().isEmpty());
}

TEST(CapRecord, UnquotedWritingRefusesTextsThatWouldSplitAField) {
  CCAPRecordWriter w;
  w.setQuoteFields(false);
  ASSERT_EQ(w.appendPair("A", "1"), kCapSuccess);
  ASSERT_EQ(w.serialise(), kCapSuccess);
  EXPECT_EQ(w.recordText().view(), "A:1;");
  // Each bad value holds a field separator, a name separator or a double quote, any of which would
  // split or end the field when written without quotes.
  for (const char* bad : {"x;y", "x:y", "x\"y"}) {
    SCOPED_TRACE(bad);
    CCAPRecordWriter u;
    u.setQuoteFields(false);
    ASSERT_EQ(u.appendPair("A", "1"), kCapSuccess);
    ASSERT_EQ(u.appendPair("B", bad), kCapSuccess);
    // serialise() stops at pair B; the record text keeps only the pair written before it.
    EXPECT_EQ(u.serialise(), kCapFailure);
    EXPECT_EQ(u.recordText().view(), "A:1;");  // the pairs before the refused one
  }
}

TEST(CapRecordMessage, LoadsAddAndModifyOnly) {
  CCAPRecordMessage m;
  EXPECT_EQ(m.changeNumber(), -1);
  // A new message has change number -1 and no modify flag, so its code is the Add code.
  EXPECT_EQ(m.code(), CCAPRecordMessage::kAddCode);
  ASSERT_EQ(m.load(CCAPRecordMessage::kModifyCode, 42, "srv-1", "\"SUMMARY\":\"Lunch\";"), kCapSuccess);
  EXPECT_TRUE(m.isModify());
  EXPECT_EQ(m.code(), CCAPRecordMessage::kModifyCode);
  EXPECT_EQ(m.changeNumber(), 42);
  EXPECT_EQ(m.itemId().view(), "srv-1");
  EXPECT_EQ(pairsOf(m), (Pairs{{"SUMMARY", "Lunch"}}));

  // 20001 is neither the Add nor the Modify code, so load() refuses it and the change number,
  // identifier and pairs loaded before stay as they were.
  EXPECT_EQ(m.load(20001, 7, "other", "\"X\":\"1\";"), kCapFailure);
  EXPECT_EQ(m.changeNumber(), 42);
  EXPECT_EQ(m.itemId().view(), "srv-1");
  EXPECT_EQ(pairsOf(m), (Pairs{{"SUMMARY", "Lunch"}}));

  // serialise() writes the pairs parse() took from the loaded text back in quoted form, which
  // gives the same text here.
  ASSERT_EQ(m.serialise(), kCapSuccess);
  EXPECT_EQ(m.recordText().view(), "\"SUMMARY\":\"Lunch\";");
}

}  // namespace
}  // namespace cap::model
