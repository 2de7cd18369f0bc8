// User filters: stored records and their conversion, compilation to postfix, evaluation.
#include "translator/runtime/test_log.h"
#include "translator/runtime/filter.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "platform/base/clock.h"
#include "testing/home.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/table_file.h"

namespace translator {
namespace {

std::string Cond(int left, int op, int right, const std::string& text) {
  // A condition token is a kind byte, the three kind bytes ReadFilterTokens takes from the body,
  // the condition text and the closing ';'.
  return std::string{'\x05', char(left), char(op), char(right)} + text + ";";
}
// Parenthesis, OR and AND tokens take the same form: kind byte, text, ';'.
const std::string kOr = "\x03OR;", kAnd = "\x04" "AND;", kOpen = "\x01(;", kClose = "\x02);";
// Each of these is 13 bytes long: four kind bytes, eight characters and ';'. That gives the byte
// offsets in the error rows: a second token starts at 13, and after a four-byte OR a third starts
// at 17.
const std::string A = Cond(13, 17, 13, "[A] EQ 1"), B = Cond(13, 17, 13, "[B] EQ 1"), C = Cond(13, 17, 13, "[C] EQ 1");

// A four-digit count followed by the text, as Parse and Convert read it.
std::string Counted(const std::string& text) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04zu", text.size());
  return buf + text;
}
// Magic, format little-endian, a blank-padded 64-character name and a 10-character header make up
// the 80 bytes before the counted texts.
std::string Head(int format) {
  std::string s = "\x99\xAA\x0B\xF0";
  s += char(format & 0xFF);
  s += char(format >> 8);
  std::string name = "Boston people";
  name.resize(64, ' ');
  return s + name + "0a0bffff01";
}
std::string Record(int format, const std::string& first, const std::string& tokens) {
  return Head(format) + Counted(first) + Counted(tokens);
}
// The span views s without copying, so s must outlive it. A temporary passed within the same call
// lives until that call returns.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using test_log::Log;

// These are the twenty zeros ConvertExpr402To403 puts before each group.
const std::string kZeros(20, '0');

TEST(FilterRecordTest, OlderFormatsAreConvertedToTheCurrentOne) {
  const std::string tokens = A;
  struct Row {
    const char* name;
    std::string stored;
    std::string first;  // the converted first text
  } rows[] = {
      {"1027 as it is", Record(1027, "x;y;z;", tokens), "x;y;z;"},
      {"1026, one group", Record(1026, "0000a;b;c;", tokens), "0000" + kZeros + "a;b;c;"},
      {"1026, three groups", Record(1026, "0000a;b;c;d;e;f;g;h;i;", tokens),
       "0000" + kZeros + "a;b;c;" + kZeros + "d;e;f;" + kZeros + "g;h;i;"},
      {"1025, two groups", Record(1025, "a;b;c;d;e;f;", tokens), "0000" + kZeros + "a;b;c;" + kZeros + "0000d;e;f;"},
      {"header-less", [&] {
         // A header-less record holds a 64-character name, "123", "45", a byte the conversion
         // drops, a byte it keeps, then the counted texts.
         std::string r(64, 'N');
         return r + "123" + "45" + "-" + "Q" + Counted("a;b;c;") + Counted(tokens);
       }(), "0000" + kZeros + "a;b;c;"},
  };
  // Each stored row gets the trailing NUL that written records carry. Only the 1027 row loads
  // without conversion.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string block = r.stored + '\0';
    FilterLoad load = LoadFilterRecord(Bytes(block));
    ASSERT_TRUE(load.ok);
    EXPECT_EQ(load.record.firstText, r.first);
    EXPECT_EQ(load.record.tokenText, tokens);
    EXPECT_EQ(load.record.countedForm, Counted(r.first) + Counted(tokens));
    EXPECT_EQ(load.converted.has_value(), std::string(r.name) != "1027 as it is");
    if (load.converted) {
      EXPECT_EQ(load.converted->substr(0, 6), Head(1027).substr(0, 6));
      // Loading a converted record again needs no further conversion.
      EXPECT_EQ(LoadFilterRecord(Bytes(*load.converted)).converted, std::nullopt);
    }
  }
  // In the header-less layout 123 and 45 become 7b and 2d. The name is all 'N's, so there are no
  // blanks to trim.
  std::string r(64, 'N');
  FilterLoad headerLess = LoadFilterRecord(Bytes(r + "123" + "45" + "-" + "Q" + Counted("a;b;c;") + Counted(tokens)));
  EXPECT_EQ(headerLess.record.header, "7b2dffff0Q");
  EXPECT_EQ(headerLess.record.name, std::string(64, 'N'));
  // The 1027 name loses the blanks Head padded it with.
  EXPECT_EQ(LoadFilterRecord(Bytes(Record(1027, "", tokens))).record.name, "Boston people");
}

TEST(FilterRecordTest, RecordsThatCannotBeConvertedAreNotLoaded) {
  std::string many = "0000";
  // After conversion this makes 4 + 400 × 26 = 10404 characters, which a four-digit count cannot
  // hold.
  for (int i = 0; i < 400; ++i) many += "a;b;c;";  // 400 groups of 20 more characters: past 9999
  std::string r(64, 'N');
  struct Row {
    const char* name;
    std::string stored;
  } rows[] = {
      {"a field without its ;", Record(1026, "0000a;b;c", A)},
      {"a count running past the record", Head(1026) + "0500a;b;c;"},
      {"a length over 9999", Record(1026, many, A)},
      {"a number over 0xFF", r + "999" + "45" + "-" + "Q" + Counted("a;b;c;") + Counted(A)},
      {"a count that is not a number", Head(1027) + "00x1a" + Counted(A)},
      {"an unknown format", Record(1028, "", A)},
      {"too short", "\x99\xAA\x0B\xF0\x03\x04" "abc"},
  };
  // None of these rows carries a trailing NUL, so each record is read as it stands.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(LoadFilterRecord(Bytes(row.stored)).ok);
  }
  // The log line for the format 1026 row shows the first two words of the block in hex.
  EXPECT_NE(Log().find("Error in ConvertRecord [f00baa99] [6f420402] (format 1026)"), std::string::npos) << Log();
  // A block of a single NUL is an empty filter, not a failure.
  EXPECT_TRUE(LoadFilterRecord(Bytes(std::string(1, '\0'))).empty);
}

class FilterTableTest : public ::testing::PlatformHomeTest {};

TEST_F(FilterTableTest, ConvertedRecordIsWrittenBackOnce) {
  const std::string path = home() + "/tables.itb";
  // A new table file gets one record in format 1026. Compiling loads it and writes the converted
  // form back.
  ASSERT_EQ(WriteNewTableFile(path, NewTableContents{}), 0);
  {
    TableFile t;
    ASSERT_EQ(t.OpenTableFile(path, 1), 0) << t.lastErrorText();
    std::string block = Record(1026, "0000a;b;c;", A) + '\0';
    ASSERT_EQ(t.WriteFilterRecord(1, Bytes(block)), 0);
    ASSERT_EQ(t.CloseTableFile(), 0);
  }
  std::vector<uint8_t> afterFirst;
  // On the second pass the record is already in format 1027, so loading neither converts nor
  // rewrites it, and the stored bytes stay those of the first pass.
  for (int pass = 0; pass < 2; ++pass) {
    CompiledFilter f;
    f.tablePath = path;
    f.AddFilterId(1);
    ASSERT_TRUE(CompileFilter(f));
    EXPECT_EQ(f.description, "( [A] EQ 1 )");
    TableFile t;
    ASSERT_EQ(t.OpenTableFile(path, 0), 0);
    auto stored = t.ReadFilterRecord(1);
    ASSERT_TRUE(stored);
    // The stored record is now the 1027 form of the same texts, with twenty zeros before the first
    // group.
    EXPECT_EQ(std::string(stored->begin(), stored->end()), Record(1027, "0000" + kZeros + "a;b;c;", A) + '\0');
    if (pass == 0) afterFirst = *stored;
    EXPECT_EQ(*stored, afterFirst);
  }
  // A missing filter fails the compilation.
  CompiledFilter missing;
  missing.tablePath = path;
  missing.AddFilterId(7);
  // Id 7 was never written, so its load fails.
  EXPECT_FALSE(CompileFilter(missing));
  CompiledFilter noPath;
  // Without a table path, the compilation fails before any load.
  EXPECT_FALSE(CompileFilter(noPath));
}

// The postfix is shown as the node texts joined by single blanks.
std::string Postfix(const std::vector<FilterNodePtr>& list) {
  std::string s;
  for (const auto& n : list) s += (s.empty() ? "" : " ") + n->text;
  return s;
}

TEST(FilterCompileTest, InfixBecomesPostfix) {
  struct Row {
    const char* name;
    std::string tokens;
    std::string postfix;
  } rows[] = {
      {"A OR B AND C", A + kOr + B + kAnd + C, "[A] 1 EQ [B] 1 EQ [C] 1 EQ AND OR"},
      {"A AND B OR C", A + kAnd + B + kOr + C, "[A] 1 EQ [B] 1 EQ AND [C] 1 EQ OR"},
      {"A OR B OR C, left to right", A + kOr + B + kOr + C, "[A] 1 EQ [B] 1 EQ OR [C] 1 EQ OR"},
      {"(A OR B) AND C", kOpen + A + kOr + B + kClose + kAnd + C, "[A] 1 EQ [B] 1 EQ OR [C] 1 EQ AND"},
      {"TODAY - 7", Cond(7, 18, 8, "[Due] GE TODAY - 7"), "[Due] TODAY 7 - GE"},
      {"NOW + 30", Cond(10, 19, 11, "[At] LT NOW + 30"), "[At] NOW 30 + LT"},
      {"quoted text with blanks", Cond(13, 20, 13, "[Title] CONTAINS 'THIS IS IT'"), "[Title] THIS IS IT CONTAINS"},
      {"the last token may end at the end", A + kOr + B.substr(0, B.size() - 1), "[A] 1 EQ [B] 1 EQ OR"},
      {"empty", "", ""},
      {"empty parentheses only", kOpen + kClose, ""},
  };
  // Each row compiles without an error pointer. A quoted value loses its quotes and keeps its
  // blanks, and an empty text or lone parentheses give an empty postfix.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<FilterNodePtr> out;
    std::string description;
    ASSERT_TRUE(CompileFilterTokens(r.tokens, out, description));
    EXPECT_EQ(Postfix(out), r.postfix);
  }
  // A word that makes no node fails the compilation.
  std::vector<FilterNodePtr> out;
  std::string description;
  // % is no arithmetic sign, so the TODAY expression cannot be built.
  EXPECT_FALSE(CompileFilterTokens(Cond(7, 18, 8, "[Due] GE TODAY % 7"), out, description));
  // ABOUT is not among the comparison words.
  EXPECT_FALSE(CompileFilterTokens(Cond(13, 17, 13, "[A] ABOUT 1"), out, description));
}

// A text that is not a whole filter fails its compilation with what is wrong and where: it never compiles to a
// part of itself (which would let records through that the user meant to leave out).
TEST(FilterCompileTest, AMalformedFilterNeverCompiles) {
  struct Row {
    const char* name;
    std::string tokens;
    std::string error;
  } rows[] = {
      {"a field without its ]", Cond(13, 17, 13, "[Name EQ x"), "token 1 at byte 0: \"[Name EQ x\" is no"},
      {"an unknown kind after a condition", A + "\x09zz;" + kOr + B, "token 2 at byte 13: kind 9 is no token"},
      {"a condition without a field", A + kOr + Cond(13, 17, 13, "A EQ 1"), "token 3 at byte 17: \"A EQ 1\" is no"},
      {"an empty field name", Cond(13, 17, 13, "[] EQ 1"), "token 1 at byte 0: \"[] EQ 1\" names no field"},
      {"a ( never closed", kOpen + A + kOr + B, "1 \"(\" never closed"},
      {"a stray )", A + kClose + kOr + B, "token 2 at byte 13: \")\" without its \"(\""},
      {"two conditions without AND or OR", A + B, "token 2 at byte 13: a condition where AND or OR must come"},
      {"an OR first", kOr + A, "token 1 at byte 0: AND or OR where a condition must come"},
      {"an AND last", A + kAnd, "the filter ends where a condition must come"},
      {"empty parentheses among conditions", A + kOr + kOpen + kClose, "empty parentheses"},
      {"an unknown operator word", Cond(13, 17, 13, "[A] ABOUT 1"), "\"ABOUT\" is no operator"},
  };
  // Each message must name what is wrong and, for token errors, the token's number and byte
  // offset.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<FilterNodePtr> out;
    std::string description, error;
    EXPECT_FALSE(CompileFilterTokens(r.tokens, out, description, &error));
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
  // Joined with others, a malformed filter fails the whole compilation and leaves no postfix behind.
  CompiledFilter f;
  f.tablePath = "tables.itb";
  f.AddFilterId(1);
  auto load = [](int32_t, std::string& tokens) {
    tokens = Cond(13, 17, 13, "[Name EQ x");
    return true;
  };
  // A single filter whose condition lacks its ] fails CompileFilterWith. The postfix is cleared,
  // and the reader's message is kept in error.
  EXPECT_FALSE(CompileFilterWith(f, load));
  EXPECT_TRUE(f.postfix.empty());
  EXPECT_NE(f.error.find("[Name EQ x"), std::string::npos) << f.error;
}

TEST(FilterCompileTest, FiltersAreJoinedWithOr) {
  // Filter 2 ends without its ';' and filter 3 is empty. CompileFilterWith supplies the ';' when
  // joining.
  std::map<int32_t, std::string> stored = {{1, A}, {2, B.substr(0, B.size() - 1)}, {3, ""}};
  CompiledFilter f;
  f.tablePath = "tables.itb";
  f.AddFilterId(1);
  f.AddFilterId(2);
  auto load = [&](int32_t id, std::string& tokens) {
    auto it = stored.find(id);
    if (it == stored.end()) return false;
    tokens = it->second;
    return true;
  };
  ASSERT_TRUE(CompileFilterWith(f, load));
  EXPECT_EQ(Postfix(f.postfix), "[A] 1 EQ [B] 1 EQ OR");
  EXPECT_EQ(f.description, "( [A] EQ 1 ) OR ( [B] EQ 1 )");
  int32_t id = 0;
  // FilterIdAt counts from 0, so index 1 is the second id added and index 2 is past the end.
  EXPECT_TRUE(f.FilterIdAt(1, id));
  EXPECT_EQ(id, 2);
  EXPECT_FALSE(f.FilterIdAt(2, id));
  // Reset drops the ids but keeps tablePath, which CompileFilterWith still needs.
  f.Reset();
  f.AddFilterId(3);
  ASSERT_TRUE(CompileFilterWith(f, load));
  EXPECT_EQ(Postfix(f.postfix), "");  // an empty filter passes everything
  bool passes = false;
  EXPECT_EQ(EvaluateFilterStack(f.postfix, passes), 0);
  EXPECT_TRUE(passes);
}

// The repeat image is followed by each exclusion day as four little-endian bytes, the form
// RepeatsOn reads back.
std::string RepeatValue(const RepeatRecord& r) {
  auto image = EncodeRepeatImage(r);
  std::string v(image.begin(), image.end());
  for (int32_t d : r.exclusions) {
    for (int i = 0; i < 4; ++i) v += char((d >> (8 * i)) & 0xFF);
  }
  return v;
}
// A day number written as the date text that fields and literals use.
std::string DayText(int32_t day) {
  char buf[cvutil::kDateTextSize];
  return cvutil::DayNumberToText(day, buf);
}

class FilterEvaluateTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // The clock is set to a fixed instant before today_ is read, so the TODAY and NOW rows do not
    // depend on when they run.
    platform::clock::testing::useManualClock(1710000000);  // 2024-03-09 16:00 UTC
    today_ = cvutil::TodayDayNumber();
  }
  // -1, or 1/0 for passes.
  int Judge(const std::string& tokens, const std::map<std::string, std::string>& fields, const std::string& skip = {}) {
    // A compile failure gives -2 and an evaluation failure -1. Each field node gets the value
    // named by its text without brackets, or an empty value when fields lacks that name. The field
    // named by skip is marked to be skipped.
    std::vector<FilterNodePtr> out;
    std::string description;
    if (!CompileFilterTokens(tokens, out, description)) return -2;
    for (auto& n : out) {
      if (!n->IsField()) continue;
      auto it = fields.find(StripBrackets(n->text));
      n->value = it == fields.end() ? "" : it->second;
      n->skip = StripBrackets(n->text) == skip;
    }
    bool passes = false;
    if (EvaluateFilterStack(out, passes) != 0) return -1;
    return passes ? 1 : 0;
  }
  int32_t today_ = 0;
};

TEST_F(FilterEvaluateTest, ConditionsAsATable) {
  // weekly repeats from today_ for ten weeks, with the occurrence two weeks on excluded.
  // fromDayZero has a stop day before its start. once and onceUntil differ only in that onceUntil
  // has a stop day.
  RepeatRecord weekly;
  weekly.type = 2;  // weekly on the start's weekday
  weekly.start = today_;
  weekly.end = today_ + 70;
  weekly.weekday = static_cast<int16_t>(cvutil::DayOfWeek(today_));
  weekly.weekdays[size_t(weekly.weekday - 1)] = 1;
  weekly.exclusions = {today_ + 14};
  RepeatRecord once;
  once.start = today_;
  RepeatRecord onceUntil = once;
  onceUntil.end = today_ + 5;
  RepeatRecord fromDayZero = weekly;
  fromDayZero.end = 0;  // a stop day of 0 is a day, not "none"
  // With no date after REPEATS_ON the right operand is empty, which RepeatsOn refuses.
  const std::string repeats = Cond(13, 24, 8, "[_repBasic] REPEATS_ON ");
  // Needle sits at the end of a 4996-character value. The uppercased values are compared, so
  // NEEDLE is found and AAA is a prefix.
  std::string longNote(4990, 'a');
  longNote += "Needle";
  struct Row {
    const char* name;
    std::string tokens;
    std::map<std::string, std::string> fields;
    int expected;
    std::string skip = {};
  } rows[] = {
      {"text EQ ignores case", Cond(13, 17, 13, "[City] EQ boston"), {{"City", "Boston"}}, 1},
      {"text NE", Cond(13, 17, 13, "[City] NE boston"), {{"City", "Boston"}}, 0},
      {"text LT compares bytes", Cond(13, 17, 13, "[City] LT BOSTON"), {{"City", "Austin"}}, 1},
      {"float32: 2^24+1 equals 2^24", Cond(16, 17, 16, "[N] EQ 16777216"), {{"N", "16777217"}}, 1},
      {"numbers, not texts", Cond(16, 17, 16, "[N] GT 9"), {{"N", "10"}}, 1},
      {"flag field \"0\" is FALSE", Cond(14, 22, 15, "[Done] = TRUE"), {{"Done", "0"}}, 0},
      {"flag field \"x\" is TRUE", Cond(14, 22, 15, "[Done] = TRUE"), {{"Done", "x"}}, 1},
      {"flag field FALSE", Cond(14, 22, 15, "[Done] = FALSE"), {{"Done", "FALSE"}}, 1},
      {"CONTAINS on 5,000 characters", Cond(13, 20, 13, "[Note] CONTAINS NEEDLE"), {{"Note", longNote}}, 1},
      {"DOES_NOT_CONTAIN", Cond(13, 20, 13, "[Note] DOES_NOT_CONTAIN NEEDLE"), {{"Note", longNote}}, 0},
      {"STARTS_WITH", Cond(13, 20, 13, "[Note] STARTS_WITH AAA"), {{"Note", longNote}}, 1},
      {"IS_EMPTY pops its empty argument", Cond(13, 20, 6, "[Note] IS_EMPTY"), {}, 1},
      {"IS_NOT_EMPTY", Cond(13, 20, 6, "[Note] IS_NOT_EMPTY"), {{"Note", "x"}}, 1},
      {"date field GE TODAY - 7", Cond(7, 18, 8, "[Due] GE TODAY - 7"), {{"Due", DayText(today_ - 3)}}, 1},
      {"too old for TODAY - 7", Cond(7, 18, 8, "[Due] GE TODAY - 7"), {{"Due", DayText(today_ - 10)}}, 0},
      {"TODAY as a literal compares texts", Cond(7, 17, 9, "[Due] EQ TODAY"), {{"Due", DayText(today_)}}, 1},
      {"time field LT NOW + 30", Cond(10, 19, 11, "[At] LT NOW + 30"), {{"At", "1100"}}, 1},  // 11:00 in the home's zone
      {"AND of two", Cond(13, 17, 13, "[A] EQ 1") + kAnd + Cond(13, 17, 13, "[B] EQ 1"), {{"A", "1"}, {"B", "2"}}, 0},
      {"OR of two", Cond(13, 17, 13, "[A] EQ 1") + kOr + Cond(13, 17, 13, "[B] EQ 1"), {{"A", "1"}, {"B", "2"}}, 1},
      {"skipped operand answers TRUE", Cond(13, 17, 13, "[City] EQ Paris"), {{"City", "Boston"}}, 1, "City"},
      {"division by zero fails", Cond(7, 18, 8, "[Due] GE TODAY / 0"), {{"Due", DayText(today_)}}, -1},
      {"no common class fails", Cond(13, 17, 16, "[City] EQ 3"), {{"City", "x"}}, -1},
      {"both empty arguments fail", Cond(6, 17, 6, "[X] EQ "), {}, -1},
      {"REPEATS_ON without a date fails", repeats, {}, -1},
      {"REPEATS_ON: no repeat record", Cond(13, 24, 8, "[_repBasic] REPEATS_ON " + DayText(today_)), {}, 0},
      {"REPEATS_ON the start day", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_)), {{"R", RepeatValue(weekly)}}, 1},
      {"REPEATS_ON a week on", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 7)), {{"R", RepeatValue(weekly)}}, 1},
      {"REPEATS_ON an excluded week", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 14)), {{"R", RepeatValue(weekly)}}, 0},
      {"REPEATS_ON between weeks", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 8)), {{"R", RepeatValue(weekly)}}, 0},
      {"REPEATS_ON past the stop day", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 77)), {{"R", RepeatValue(weekly)}}, 0},
      {"REPEATS_ON before the start", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ - 7)), {{"R", RepeatValue(weekly)}}, 0},
      {"REPEATS_ON: stop day 0 is a day", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 7)), {{"R", RepeatValue(fromDayZero)}}, 0},
      {"REPEATS_ON: type 0 without a stop day", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 1)), {{"R", RepeatValue(once)}}, 0},
      {"REPEATS_ON: type 0 with a stop day", Cond(13, 24, 8, "[R] REPEATS_ON " + DayText(today_ + 1)), {{"R", RepeatValue(onceUntil)}}, 1},
  };
  // Among the rows, AUSTIN sorts before BOSTON bytewise. TODAY / 0, a text against a number, and
  // two empty arguments each fail the evaluation. A stop day of 0 lies before today_, so a week on
  // is past it. A single occurrence passes on the next day only with a stop day.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Judge(r.tokens, r.fields, r.skip), r.expected);
  }
}

TEST(FilterStackTest, MalformedListsAreRefused) {
  // Each list breaks a rule of EvaluateFilterStack: an operator with no values, two values with no
  // operator, and a "(" that is no value.
  auto node = [](int kind, const char* text) { return MakeFilterNode(kind, text); };
  std::vector<FilterNodePtr> lone;
  lone.push_back(node(kNodeCompare, "EQ"));
  std::vector<FilterNodePtr> two;
  two.push_back(node(kNodeText, "a"));
  two.push_back(node(kNodeText, "b"));
  std::vector<FilterNodePtr> leftOpen;
  leftOpen.push_back(node(kNodeOpen, "("));
  // Since passes starts true, the last check shows FALSE being written. The -1 returns leave
  // passes unchanged.
  bool passes = true;
  EXPECT_EQ(EvaluateFilterStack(lone, passes), -1);
  EXPECT_EQ(EvaluateFilterStack(two, passes), -1);
  EXPECT_EQ(EvaluateFilterStack(leftOpen, passes), -1);
  std::vector<FilterNodePtr> one;
  one.push_back(node(kNodeFlag, "FALSE"));
  // A list of one flag is a whole filter, and its value decides passes.
  EXPECT_EQ(EvaluateFilterStack(one, passes), 0);
  EXPECT_FALSE(passes);
}

}  // namespace
}  // namespace translator
