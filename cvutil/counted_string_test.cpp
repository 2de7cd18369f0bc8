// File: cvutil/counted_string_test.cpp
#include "cvutil/counted_string.h"

#include <string>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/base/mem.h"
#include "platform/module/module.h"
#include "testing/home.h"

namespace cvutil {
namespace {

// Each row runs one operation on a fresh target that starts as "old", so the checks show the
// result replaces the target's contents. Traced: Mid of "abcd" from 10 clamps the start to 3, so
// one character gives "d"; Remove from 9 also clamps to 3 and cuts the count of 5 to 1, giving
// "abc".
TEST(CountedString, ClippingOfMidRemoveAndInsert) {
  const CountedString abcd("abcd");
  const CountedString empty;
  const CountedString xy("xy");
  struct Row {
    const char* name;
    char op;  // 'M'id, 'R'emove, 'I'nsert
    const CountedString* source;
    int32_t start;
    int32_t count;  // Mid/Remove
    const CountedString* insertion;
    const char* expected;
  } rows[] = {
      {"mid inside", 'M', &abcd, 1, 2, nullptr, "bc"},
      {"mid start beyond the end gives the last character", 'M', &abcd, 10, 1, nullptr, "d"},
      {"mid negative start", 'M', &abcd, -3, 2, nullptr, "ab"},
      {"mid count cut at the end", 'M', &abcd, 2, 99, nullptr, "cd"},
      {"mid count 0", 'M', &abcd, 1, 0, nullptr, ""},
      {"mid of empty", 'M', &empty, 0, 3, nullptr, ""},
      {"remove inside", 'R', &abcd, 1, 2, nullptr, "ad"},
      {"remove start beyond the end takes the last character", 'R', &abcd, 9, 5, nullptr, "abc"},
      {"remove everything", 'R', &abcd, 0, 10, nullptr, ""},
      {"remove negative start", 'R', &abcd, -2, 1, nullptr, "bcd"},
      {"remove nothing", 'R', &abcd, 1, 0, nullptr, "abcd"},
      {"insert inside", 'I', &abcd, 2, 0, &xy, "abxycd"},
      {"insert beyond the end appends", 'I', &abcd, 40, 0, &xy, "abcdxy"},
      {"insert negative index prepends", 'I', &abcd, -1, 0, &xy, "xyabcd"},
      {"insert into empty", 'I', &empty, 3, 0, &xy, "xy"},
      {"insert nothing", 'I', &abcd, 1, 0, &empty, "abcd"},
  };
  // SCOPED_TRACE adds the row's name to every failure message from the checks below, so a failing
  // row can be found in the table.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CountedString out("old");
    if (r.op == 'M') out.Mid(*r.source, r.start, r.count);
    if (r.op == 'R') out.Remove(*r.source, r.start, r.count);
    if (r.op == 'I') out.Insert(*r.source, r.start, *r.insertion);
    EXPECT_STREQ(out.text(), r.expected);
    // The length is checked apart from the text, so a stored length that disagrees with the
    // terminator is caught too.
    EXPECT_EQ(out.length(), static_cast<int32_t>(std::string(r.expected).size()));
  }
}

// Each step passes s as both operands and reuses the previous result. Traced: "abc" doubled is
// "abcabc"; Mid from 2 for 3 gives "cab"; inserting "cab" at 1 gives "c" + "cab" + "ab" =
// "ccabab"; removing two from 0 gives "abab"; index 4 equals the length, so "!" is appended.
TEST(CountedString, OperandsMayBeTheTargetItself) {
  CountedString s("abc");
  s.Concat(s, s);
  EXPECT_STREQ(s.text(), "abcabc");
  s.Mid(s, 2, 3);
  EXPECT_STREQ(s.text(), "cab");
  s.Insert(s, 1, s);
  EXPECT_STREQ(s.text(), "ccabab");
  s.Remove(s, 0, 2);
  EXPECT_STREQ(s.text(), "abab");
  s.Insert(4, "!");
  EXPECT_STREQ(s.text(), "abab!");
  CountedString empty;
  s.Concat(empty, empty);
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.text(), "");
}

TEST(CountedString, AllocationFailureLeavesTheTargetEmpty) {
  CountedString s("keep");
  // The count of 0 makes the allocation inside Assign fail, as the checks below expect; -1 is set
  // again before the checks so nothing after this point is affected.
  platform::mem::testing::failAllocationsAfter(0);
  s.Assign("a longer text");
  platform::mem::testing::failAllocationsAfter(-1);
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.text(), "");
}

// Growing from 4 to 6 keeps "a".."d" and adds empty entries; removing two from index 1 drops "b"
// and "c", leaving "a", "d" and the two empty entries, so the size is 4.
TEST(CountedStringArray, SetSizeKeepsTheFirstEntriesAndRemoveRangeShiftsDown) {
  CountedStringArray a;
  ASSERT_EQ(a.SetSize(4), 0);
  for (int i = 0; i < 4; ++i) a[i].Assign(std::string(1, static_cast<char>('a' + i)).c_str());
  ASSERT_EQ(a.SetSize(6), 0);
  EXPECT_STREQ(a[3].text(), "d");
  EXPECT_TRUE(a[5].empty());
  a.RemoveRange(1, 2);
  ASSERT_EQ(a.size(), 4);
  EXPECT_STREQ(a[0].text(), "a");
  EXPECT_STREQ(a[1].text(), "d");
  a.RemoveRange(3, 2);  // beyond the size: ignored
  // A negative first index is ignored as well, so both calls leave the size at 4.
  a.RemoveRange(-1, 1);
  EXPECT_EQ(a.size(), 4);
  ASSERT_EQ(a.SetSize(1), 0);
  EXPECT_STREQ(a[0].text(), "a");
  ASSERT_EQ(a.SetSize(0), 0);
  EXPECT_EQ(a.size(), 0);
}

TEST(CountedStringArray, CreationFailureReports7004AndKeepsTheOldArray) {
  // The built-in log lies beside the program: the test's own program folder.
  platform::testing::redirectProgramFolder(::testing::PlatformHomeTest::bin());
  CountedStringArray a;
  ASSERT_EQ(a.SetSize(2), 0);
  a[0].Assign("x");
  platform::mem::testing::failAllocationsAfter(0);
  // The failing allocation makes SetSize return 7004; the checks after it show the two old entries
  // are kept.
  EXPECT_EQ(a.SetSize(5), kOutOfMemory);
  platform::mem::testing::failAllocationsAfter(-1);
  EXPECT_EQ(a.size(), 2);
  EXPECT_STREQ(a[0].text(), "x");
  // The log is read with a limit of 1 << 20 (1,048,576) bytes and searched for the error line of
  // the failed creation.
  auto log = platform::fs::readFile(LogGetFilePath(), 1 << 20);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_NE(log->find(": Error 7004.7004 at "), std::string::npos) << *log;
}

// The rows trace where separators go: a new entry gets a leading CR LF ("" becomes "\r\nType:
// Call"), a leading entry loses its trailing separator, a last or middle entry its leading one,
// and put-first places the separator after the entry ("Note" becomes "A: 1\r\nNote").
TEST(LabeledText, GetAndSetWithSeparator) {
  struct Row {
    const char* name;
    const char* start;
    char op;  // 'G'et or 'S'et
    const char* label;
    const char* value;  // Set
    bool putFirst;
    const char* returned;  // Get: the value; Set: "1" or "0"
    const char* text;      // afterwards
  } rows[] = {
      {"set into empty text", "", 'S', "Type", "Call", false, "1", "\r\nType: Call"},
      {"set replaces in place", "\r\nType: Call", 'S', "Type", "Meeting", false, "1", "\r\nType: Meeting"},
      {"get takes the entry out", "\r\nType: Meeting", 'G', "Type", nullptr, false, "Meeting", ""},
      {"leading entry takes its separator", "Type: Call\r\nDue Date: 1", 'G', "Type", nullptr, false, "Call",
       "Due Date: 1"},
      {"entry at the end", "Note\r\nType: Call", 'G', "Type", nullptr, false, "Call", "Note"},
      {"middle entry", "Note\r\nA: 1\r\nB: 2", 'G', "A", nullptr, false, "1", "Note\r\nB: 2"},
      {"set at the end of the text", "Note\r\nA: 1", 'S', "A", "22", false, "1", "Note\r\nA: 22"},
      {"empty value is kept", "Note\r\nA: \r\nB: 2", 'G', "A", nullptr, false, "", "Note\r\nA: \r\nB: 2"},
      {"missing label", "Note\r\nA: 1", 'G', "B", nullptr, false, "", "Note\r\nA: 1"},
      {"label is matched whole", "Note\r\nXA: 1", 'G', "A", nullptr, false, "", "Note\r\nXA: 1"},
      {"put first", "Note", 'S', "A", "1", true, "1", "A: 1\r\nNote"},
      {"empty value changes nothing", "Note", 'S', "A", "", false, "0", "Note"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LabeledText t;
    t.SetText(r.start);
    if (r.op == 'G') {
      EXPECT_STREQ(t.GetValue(r.label), r.returned);
    } else {
      // Set rows keep their expected return as "1" or "0" in the returned column, turned here into
      // the integer SetValue gives.
      EXPECT_EQ(t.SetValue(r.label, r.value, r.putFirst), std::string(r.returned) == "1" ? 1 : 0);
    }
    EXPECT_STREQ(t.GetText(), r.text);
  }
}

// With an empty separator each entry is wrapped in the markers: A is appended as "<A: 1>", B put
// first as "<B: 2>". Replacing A in place and then reading it takes "<A: 11>" out, leaving "<B:
// 2>body".
TEST(LabeledText, MarkerForm) {
  LabeledText t;
  t.SetSeparator("");
  t.SetMarkers("<", ">");
  t.SetText("body");
  EXPECT_EQ(t.SetValue("A", "1", false), 1);
  EXPECT_EQ(t.SetValue("B", "2", true), 1);
  EXPECT_STREQ(t.GetText(), "<B: 2>body<A: 1>");
  EXPECT_EQ(t.SetValue("A", "11", false), 1);
  EXPECT_STREQ(t.GetValue("A"), "11");
  EXPECT_STREQ(t.GetText(), "<B: 2>body");
  t.SetText("<C: open");
  EXPECT_STREQ(t.GetValue("C"), "") << "an entry without its end marker is not found";
}

}  // namespace
}  // namespace cvutil
