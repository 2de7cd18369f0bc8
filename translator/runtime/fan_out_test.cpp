// Fanning repeating items out, over a record held in a map.
#include "translator/runtime/fan_out.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "testing/home.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/test_fan_out.h"

namespace translator {
namespace {

using test_fan_out::MapIo;

// Builds one side-A description whose name is also its display name; the role flag (0x10000 start,
// 0x20000 end, 0x8000 alarm) and the letter are what FindRoleField matches on.
FieldDescription FanOutField(const char* name, char type, uint32_t flags) {
  FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, name);
  d.type = type;
  d.flags = flags;
  return d;
}

// Turns a day number into the eight-digit date text a 'D' field holds, so expectations compare
// text with text.
std::string Date(int32_t day) {
  char text[cvutil::kDateTextSize];
  return cvutil::DayNumberToText(day, text);
}

// Session kind 20 is neither 30 nor 0, so side 0 is searched and the repeat record's own start and
// end field names are ignored. Context version 30 turns on both the 0x8 flag and the count table.
// The weekly item runs from day_ to day_ + 14, which gives three occurrences.
class FanOutTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    a_ = {FanOutField("StartDate", 'D', 0x10000), FanOutField("StartTime", 'T', 0x10000),
          FanOutField("EndDate", 'D', 0x20000),   FanOutField("EndTime", 'T', 0x20000),
          FanOutField("AlarmDate", 'D', 0x8000),  FanOutField("AlarmTime", 'T', 0x8000)};
    env_.descriptions.entriesA = a_.data();
    env_.descriptions.fieldCountA = static_cast<int16_t>(a_.size());
    env_.sessionKind = 20;
    env_.contextVersion = 30;
    day_ = 40000;
    io_.fields = {{"StartDate", Date(day_)}, {"StartTime", "0800"}, {"EndDate", Date(day_)},
                  {"EndTime", "0930"},       {"AlarmDate", Date(day_ - 1)}, {"AlarmTime", "0900"}};
    weekly_.type = 1;
    weekly_.frequency = 7;
    weekly_.start = day_;
    weekly_.end = day_ + 14;
  }
  std::vector<FieldDescription> a_;
  TranslatorEnv env_;
  MapIo io_;
  RepeatRecord weekly_;
  int32_t day_ = 0;
};

// Alarm offset worked through: the reference is the start, day_ * 1440 + 480. The alarm is (day_ -
// 1) * 1440 + 540, 1380 minutes earlier. That divides to 0 whole days, but 540 > 480 adds one, so
// each alarm lands one day before its occurrence.
TEST_F(FanOutTest, EachOccurrenceKeepsItsAlarmTheDayBefore) {
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int32_t occurrence = day_ + 7 * int32_t(i);
    EXPECT_EQ(io_.emitted[i]["StartDate"], Date(occurrence));
    EXPECT_EQ(io_.emitted[i]["EndDate"], Date(occurrence));
    EXPECT_EQ(io_.emitted[i]["AlarmDate"], Date(occurrence - 1));
    EXPECT_EQ(io_.emitted[i]["StartTime"], "0800");
  }
  EXPECT_EQ(env_.recordAction, kActionFan);
  // The fixture leaves 0x8 clear, so FanOut sets it on entry and the Restore guard clears it on
  // exit.
  EXPECT_EQ(env_.settingsFlags & 0x8, 0u);  // set only while the fan-out runs
}

// End minus start is 2 days and 90 minutes, which divides to an end offset of 2. The third
// occurrence, day_ + 14, therefore ends on day_ + 16.
TEST_F(FanOutTest, AnEndOnALaterDayMovesWithEachOccurrence) {
  io_.fields["EndDate"] = Date(day_ + 2);
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  EXPECT_EQ(io_.emitted[2]["EndDate"], Date(day_ + 14 + 2));
}

// With all three days excluded the walk returns nothing, nothing is written, and the action falls
// to RANGE.
TEST_F(FanOutTest, EveryOccurrenceExcludedWritesNothingAndIsRange) {
  weekly_.exclusions = {day_, day_ + 7, day_ + 14};
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  EXPECT_TRUE(io_.emitted.empty());
  EXPECT_EQ(env_.recordAction, kActionRange);
}

// Flag 0x2000 turns off the count table and forces the limit to 1, and the action becomes ADD
// instead of FAN.
TEST_F(FanOutTest, WithoutUserInterfaceOnlyTheFirstIsWrittenAsAnAdd) {
  env_.settingsFlags = 0x2000;
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 1u);
  EXPECT_EQ(io_.emitted[0]["StartDate"], Date(day_));
  EXPECT_EQ(env_.recordAction, kActionAdd);
}

// The present value is longer than 8 characters, so WriteDate puts the new eight digits in front
// of the old tail.
TEST_F(FanOutTest, ADateFieldWithATimeOfDayKeepsItsTail) {
  io_.fields["StartDate"] = Date(day_) + "1200";
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  EXPECT_EQ(io_.emitted[1]["StartDate"], Date(day_ + 7) + "1200");
}

// Which occurrences a fan-out hands on: an endless item every seven days from day_, the caller's limit 10.
TEST_F(FanOutTest, TheContextsRangeAndCountTableChooseTheOccurrences) {
  const int32_t day1950 = cvutil::DateTextToDayNumber("19500101");
  const int32_t day2049 = cvutil::DateTextToDayNumber("20491231");
  struct Row {
    const char* name;
    int16_t version;
    int32_t first, last;            // 648/652
    int32_t repeatFirst, repeatLast;  // 2676/2680
    int16_t cut;                    // 642, appointments only
    int32_t earliest;               // 4
    int16_t dailyEntry;             // 2684, daily category
    int32_t start;                  // the item's first day
    size_t count;
    int32_t firstDay;
  };
  // Row checks: version 25 reads the repeat range day_ + 1 to day_ + 30, which gives day_ + 7, 14,
  // 21 and 28, and skips the table because the version is below 26. Version 24 reads 648/652, and
  // its first weekly day at or after day_ + 100 is day_ + 105.
  const Row rows[] = {
      {"a count table entry", 30, 0, 0, 0, 0, 0, 0, 2, day_, 2, day_},
      {"a negative entry counts days of occurrences", 30, 0, 0, 0, 0, 0, 0, -3, day_, 3, day_},
      {"a zero entry keeps the caller's limit", 30, 0, 0, 0, 0, 0, 0, 0, day_, 10, day_},
      {"version 25 takes the repeat range", 25, day_ + 100, day_ + 200, day_ + 1, day_ + 30, 0, 0, 2, day_, 4, day_ + 7},
      {"version 24 takes the range at 648", 24, day_ + 100, day_ + 200, day_ + 1, day_ + 30, 0, 0, 2, day_, 10, day_ + 105},
      {"the earliest day raises the start", 30, 0, 0, 0, 0, 1, day_ + 10, 0, day_, 10, day_ + 14},
      {"an open range starts in 1950", 30, 0, 0, 0, 0, 0, 0, 0, day1950 - 12, 10, day1950 + 2},
      {"an open range ends in 2049", 30, 0, 0, 0, 0, 0, 0, 0, day2049 - 14, 3, day2049 - 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    io_.emitted.clear();
    // Every field a row varies is set anew each pass, so no row inherits the previous row's range
    // or table.
    env_.contextVersion = row.version;
    env_.recordKind = 0;
    env_.rangeFirstDay = row.first;
    env_.rangeLastDay = row.last;
    env_.repeatRangeFirst = row.repeatFirst;
    env_.repeatRangeLast = row.repeatLast;
    env_.applyEarliestCut = row.cut;
    env_.earliestDay = row.earliest;
    env_.fanOutCounts = {row.dailyEntry, 0, 0, 0, 0, 0};
    // An end of -1 leaves the item open, so only the context's range and the limits bound it.
    RepeatRecord endless = weekly_;
    endless.end = -1;
    endless.start = row.start;
    ASSERT_EQ(FanOut(env_, io_, endless, 10), 0);
    ASSERT_EQ(io_.emitted.size(), row.count);
    EXPECT_EQ(io_.emitted[0]["StartDate"], Date(row.firstDay));
    // The last start must be the first plus seven days per later occurrence, which checks both the
    // count and the spacing.
    EXPECT_EQ(io_.emitted.back()["StartDate"], Date(row.firstDay + 7 * int32_t(row.count - 1)));
  }
}

// Dates and times held as the session's texts (text fields whose partners are the dates and times) are read and
// written as such.
TEST_F(FanOutTest, TextDateAndTimeFieldsUseTheSessionsFormat) {
  // Side A loses its flags and becomes text, while side B keeps the flagged 'D'/'T' entries, each
  // partnered to the same index. FindRoleField then falls to side B and returns each side-A
  // partner as a type 'A' field.
  std::vector<FieldDescription> b = a_;
  for (size_t i = 0; i < a_.size(); ++i) {
    a_[i].type = 'A';
    a_[i].flags = 0;
    b[i].partner = static_cast<int16_t>(i);
  }
  env_.descriptions.entriesB = b.data();
  env_.descriptions.fieldCountB = static_cast<int16_t>(b.size());
  const std::string start = DayNumberToIntlDate(env_.intlFormat, day_);
  io_.fields = {{"StartDate", start}, {"StartTime", FormatIntlTime(env_.intlFormat, 8, 0)},
                {"EndDate", start}, {"EndTime", FormatIntlTime(env_.intlFormat, 9, 30)},
                {"AlarmDate", DayNumberToIntlDate(env_.intlFormat, day_ - 1)},
                {"AlarmTime", FormatIntlTime(env_.intlFormat, 9, 0)}};
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  EXPECT_EQ(io_.emitted[1]["StartDate"], DayNumberToIntlDate(env_.intlFormat, day_ + 7));
  EXPECT_EQ(io_.emitted[1]["AlarmDate"], DayNumberToIntlDate(env_.intlFormat, day_ + 6));
}

// A date that cannot be written leaves that occurrence out (it would carry the previous one's date); the others
// are handed on.
TEST_F(FanOutTest, AnOccurrenceWhoseDateCannotBeWrittenIsLeftOutAndNoted) {
  // The alarm for day_ + 7 is written first, then its start date is refused. The occurrence is
  // skipped while day_ + 14 is still handed on.
  io_.refused = Date(day_ + 7);
  env_.writeSummary = 1;
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 2u);
  EXPECT_EQ(io_.emitted[0]["StartDate"], Date(day_));
  EXPECT_EQ(io_.emitted[1]["StartDate"], Date(day_ + 14));
  ASSERT_GE(env_.notedProblemCount, 1);
  EXPECT_EQ(env_.notedProblems[0].messageId, 4094);
}

}  // namespace
}  // namespace translator
