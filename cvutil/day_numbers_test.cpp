// File: cvutil/day_numbers_test.cpp
#include "cvutil/day_numbers.h"

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/registry/profile.h"

namespace cvutil {
namespace {

namespace chr = std::chrono;

// Walks every day number from kFirstDayNumber to kLastDayNumber and checks it against std::chrono
// counted from 1 January 1900 as day 0, in both directions and for the weekday. Since c_encoding
// counts Sunday as 0, DayOfWeek is expected to give 1 for Sunday through 7 for Saturday.
TEST(DayNumbers, EveryDayOfTheRangeMatchesTheCalendarBothWays) {
  const chr::sys_days day0 = chr::year{1900} / chr::January / 1;
  for (int32_t n = kFirstDayNumber; n <= kLastDayNumber; ++n) {
    const chr::year_month_day expected{day0 + chr::days{n}};
    int32_t month = 0, day = 0, year = 0;
    // ASSERT rather than EXPECT stops at the first wrong day, so a systematic error reports one
    // day number instead of some 219,000 failures.
    ASSERT_EQ(DayNumberToDate(n, month, day, year), 0) << n;
    ASSERT_EQ(year, static_cast<int>(expected.year())) << n;
    ASSERT_EQ(month, static_cast<int>(static_cast<unsigned>(expected.month()))) << n;
    ASSERT_EQ(day, static_cast<int>(static_cast<unsigned>(expected.day()))) << n;
    // back starts at -1 so that a call which returns 0 without writing its output still fails the
    // comparison.
    int32_t back = -1;
    ASSERT_EQ(DateToDayNumber(month, day, year, back), 0) << n;
    ASSERT_EQ(back, n);
    // Example: day 0 was a Monday, c_encoding 1, so DayOfWeek(0) must be 2, which the last test
    // below checks directly.
    ASSERT_EQ(DayOfWeek(n), static_cast<int32_t>(chr::weekday{day0 + chr::days{n}}.c_encoding()) + 1) << n;
  }
}

// A result of 0 means both the first day "19000101" and a refused text, so the two can't be told
// apart by the result alone. Worked values: 1900 through 1999 hold 100 × 365 + 24 leap days (1904
// to 1996), which gives 36524 for 20000101. The next century adds 36525 because 2000 is leap,
// which gives 73049 for 21000101.
TEST(DayNumbers, EdgesOfTheTable) {
  struct Row {
    const char* name;
    const char* text;
    int32_t dayNumber;  // DateTextToDayNumber
  } rows[] = {
      {"first day", "19000101", 0},        {"2000 starts its century", "20000101", 36524},
      {"2100", "21000101", 73049},         {"2200", "22000101", 109573},
      {"2300", "23000101", 146097},        {"2400", "24000101", 182621},
      {"last day", "24991231", 219145},    {"leap day of 2000", "20000229", 36583},
      {"1900 is not leap", "19000229", 0}, {"2100 is not leap", "21000229", 0},
      {"before 1900", "18991231", 0},      {"beyond 2499", "25000101", 0},
      {"not a date", "abc", 0},            {"blank inside", "2000 101", 0},
      {"too long", "200001011", 0},        {"month 13", "20001301", 0},
      {"day 0", "20000100", 0},            {"31 April", "20000431", 0},
  };
  // SCOPED_TRACE adds the row's name to any failure inside the loop, because the texts alone are
  // hard to tell apart in the output.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(DateTextToDayNumber(r.text), r.dayNumber);
  }
  // IsValidDateText applies the century leap rule (2000 leap, 1900 and 2100 not), but it keeps no
  // year range. The 1900 to 2499 bound is enforced only by DateTextToDayNumber, which refuses
  // "25000101".
  EXPECT_TRUE(IsValidDateText("20000229"));
  EXPECT_FALSE(IsValidDateText("19000229"));
  EXPECT_FALSE(IsValidDateText("21000229"));
  EXPECT_TRUE(IsValidDateText("25000101")) << "the text check has no upper year bound";
  EXPECT_FALSE(IsValidDateText(nullptr));
  EXPECT_EQ(DayOfWeek(0), 2) << "1 January 1900 was a Monday";
}

// Refusals must come back as kDateOutOfRange and leave the callers' outputs untouched, which the
// sentinel values 7 and 4711 reveal.
TEST(DayNumbers, OutOfRangeInputsAreRefusedAndLeaveOutputsAlone) {
  int32_t month = 7, day = 7, year = 7;
  // 219146 is one past the last day, 31 December 2499. There are 600 × 365 + 146 leap days in 1900
  // to 2499, which is 219146 days, so their numbers run from 0 to 219145.
  EXPECT_EQ(DayNumberToDate(219146, month, day, year), kDateOutOfRange);
  EXPECT_EQ(DayNumberToDate(-1, month, day, year), kDateOutOfRange);
  // A sum of 21 is what the three untouched starting values of 7 give.
  EXPECT_EQ(month + day + year, 21);
  struct Row {
    const char* name;
    int32_t month, day, year;
  } rows[] = {{"year 1899", 12, 31, 1899}, {"year 2500", 1, 1, 2500}, {"month 0", 0, 1, 2000},
              {"month 13", 13, 1, 2000},   {"30 February", 2, 30, 2000}, {"day 0", 5, 0, 2000},
              {"29 February 2100", 2, 29, 2100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int32_t n = 4711;
    EXPECT_EQ(DateToDayNumber(r.month, r.day, r.year, n), kDateOutOfRange);
    EXPECT_EQ(n, 4711);
  }
  // The buffer is pre-filled so the test can see that a refused day number clears it to an empty
  // string instead of leaving the old text.
  char text[kDateTextSize] = "xxxxxxxx";
  EXPECT_STREQ(DayNumberToText(219146, text), "");
  EXPECT_STREQ(DayNumberToText(219145, text), "24991231");
  // A negative day number gives week 0 rather than an error code.
  EXPECT_EQ(WeekOfMonth(-5), 0);
}

TEST(DayNumbers, TextsAreWrittenWithTheirFixedWidths) {
  char date[kDateTextSize];
  char time[kTimeTextSize];
  // The arguments run month, day, year, while the text runs year, month, day: (2, 9, 2001) gives
  // "20010209".
  EXPECT_STREQ(DateToText(2, 9, 2001, date), "20010209");
  // Fields that are out of range are written as all nines of their width (100 and -1 both become
  // "99", 10000 becomes "9999"), so the 8-character text never overflows its buffer.
  EXPECT_STREQ(DateToText(100, -1, 10000, date), "99999999");
  EXPECT_STREQ(TimeToText(7, 5, time), "0705");
  EXPECT_STREQ(TimeToText(100, -3, time), "9999");
  // 86399 seconds is 23:59:59; the text keeps only hours and minutes and drops the seconds.
  EXPECT_STREQ(SecondsToTimeText(23 * 3600 + 59 * 60 + 59, time), "2359");
  int32_t hour = 0, minute = 0, second = 0;
  // SecondsToTime does not wrap at midnight: 86461 seconds splits into 24 h, 1 min, 1 s.
  SecondsToTime(86400 + 61, hour, minute, second);
  EXPECT_EQ(hour, 24);
  EXPECT_EQ(minute, 1);
  EXPECT_EQ(second, 1);
  int32_t m = 1, d = 1, y = 1;
  // Empty text zeroes all three fields, and a bare "2001" fills the year while month stays 0.
  ParseDateText("", m, d, y);
  EXPECT_EQ(m + d + y, 0);
  ParseDateText("2001", m, d, y);
  EXPECT_EQ(y, 2001);
  EXPECT_EQ(m, 0);
  ParseTimeText(nullptr, hour, minute);
  EXPECT_EQ(hour + minute, 0);
  // TimeTextToSeconds returns 0 both for refused texts ("2400", minute 60) and for a real
  // midnight. "1230" gives 12 × 3600 + 30 × 60 = 45000.
  EXPECT_EQ(TimeTextToSeconds("2400"), 0);
  EXPECT_EQ(TimeTextToSeconds("0160"), 0);
  EXPECT_EQ(TimeTextToSeconds("1230"), 12 * 3600 + 30 * 60);
}

// Errors are reported in a fixed order: hour is checked first, then minute, then second, so a row
// with several bad fields reports the first one. seconds is written only on success, which is why
// it keeps -7 otherwise.
TEST(DayNumbers, TimeToSecondsChecksHourThenMinuteThenSecond) {
  struct Row {
    const char* name;
    int32_t h, m, s, code;
  } rows[] = {{"all bad", 24, 60, 60, kBadHour}, {"minute and second bad", 0, 60, 60, kBadMinute},
              {"second bad", 0, 0, 60, kBadSecond}, {"negative hour", -1, 0, 0, kBadHour},
              {"last second", 23, 59, 59, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int32_t seconds = -7;
    EXPECT_EQ(TimeToSeconds(r.h, r.m, r.s, seconds), r.code);
    EXPECT_EQ(seconds, r.code == 0 ? 86399 : -7);
  }
}

TEST(DayNumbers, MinuteArithmetic) {
  int32_t minutes = -1;
  // 23:30 on 1 January to 00:10 on 2 January is 30 + 10 = 40 minutes. The count is both returned
  // and stored in minutes.
  EXPECT_EQ(MinutesBetween("20020101", "2330", "20020102", "0010", minutes), 40);
  EXPECT_EQ(minutes, 40);
  // A later start gives 0, not a negative count.
  EXPECT_EQ(MinutesBetween("20020102", "0010", "20020101", "2330", minutes), 0);
  EXPECT_EQ(MinutesBetween("20020101", "1000", "20020101", "1000", minutes), 0);

  // SubtractMinutes steps back across month, year and leap-day boundaries. A negative count
  // empties both outputs. A result before 1900 empties only the date, while the time ("2359") is
  // still written.
  struct Row {
    const char* name;
    const char* date;
    const char* time;
    int32_t minutes;
    const char* outDate;
    const char* outTime;
  } rows[] = {
      {"across the year", "20020101", "0010", 30, "20011231", "2340"},
      {"one whole day", "20020301", "1215", 1440, "20020228", "1215"},
      {"nothing", "20020301", "1215", 0, "20020301", "1215"},
      {"negative", "20020301", "1215", -1, "", ""},
      {"leap day", "20000301", "0000", 1, "20000229", "2359"},
      {"before 1900", "19000101", "0000", 1, "", "2359"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both buffers are pre-filled so each row shows which outputs the call overwrote and which it
    // cleared.
    char date[kDateTextSize] = "xxxxxxxx";
    char time[kTimeTextSize] = "xxxx";
    SubtractMinutes(r.date, r.time, r.minutes, date, time);
    EXPECT_STREQ(date, r.outDate);
    EXPECT_STREQ(time, r.outTime);
  }
}

// Both week numbers match (day − 1) / 7 + 1: day 29 gives 5 and day 7 gives 1.
TEST(DayNumbers, WeekOfMonthAndToday) {
  int32_t n = 0;
  ASSERT_EQ(DateToDayNumber(3, 29, 2005, n), 0);
  EXPECT_EQ(WeekOfMonth(n), 5);
  ASSERT_EQ(DateToDayNumber(3, 7, 2005, n), 0);
  EXPECT_EQ(WeekOfMonth(n), 1);
  // 2005-03-01 04:30 UTC is still 28 February in New York.
  platform::clock::testing::useManualClock(1109651400);
  ASSERT_EQ(DateToDayNumber(2, 28, 2005, n), 0);
  // TodayDayNumber is expected to follow the local calendar date set up above, not the UTC date.
  EXPECT_EQ(TodayDayNumber(), n);
}

// Accepted patterns are stored in upper case with the given separator. Day and month may have one
// or two letters and the year two or four. Each field must appear once, joined by exactly two
// copies of the given separator. Any other pattern returns kBadFormatArgument.
TEST(IntlFormat, DatePatterns) {
  struct Row {
    const char* name;
    const char* format;
    char separator;
    int32_t code;
    const char* stored;
  } rows[] = {
      {"german", "dd.mm.yyyy", '.', 0, "DD.MM.YYYY"},
      {"short year", "m/d/yy", '/', 0, "M/D/YY"},
      {"year first", "YYYY-MM-DD", '-', 0, "YYYY-MM-DD"},
      {"three-letter year", "DD/MM/YYY", '/', kBadFormatArgument, nullptr},
      {"three-letter day", "DDD/MM/YYYY", '/', kBadFormatArgument, nullptr},
      {"double separator", "DD//MM/YYYY", '/', kBadFormatArgument, nullptr},
      {"no year", "DD/MM", '/', kBadFormatArgument, nullptr},
      {"day twice", "DD/MM/DD", '/', kBadFormatArgument, nullptr},
      {"other separator", "DD.MM/YYYY", '/', kBadFormatArgument, nullptr},
      {"third separator", "DD/MM/YYYY/", '/', kBadFormatArgument, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IntlFormat record;
    // The pattern is copied into writable storage, so any in-place change by GetIntlDateFormat,
    // such as upper-casing, would show in the check below.
    char callerText[32];
    std::strcpy(callerText, r.format);
    EXPECT_EQ(GetIntlDateFormat(record, callerText, r.separator), r.code);
    EXPECT_STREQ(callerText, r.format) << "the caller's text is never changed";
    if (r.code == 0) {
      EXPECT_STREQ(record.dateFormat, r.stored);
      EXPECT_EQ(record.dateSeparator, r.separator);
    } else {
      // A freshly built IntlFormat holds "MM/DD/YYYY", and a refused pattern must leave that in
      // place.
      EXPECT_STREQ(record.dateFormat, "MM/DD/YYYY") << "a refused pattern leaves the record alone";
    }
  }
  IntlFormat record;
  EXPECT_EQ(GetIntlDateFormat(record, "dd:mm:yyyy", ':'), 0) << "a constant text is accepted";
}

// hour24 accepts 0 and 1; leadingZero accepts 0 to 2 (3 is refused); "AM" is accepted and the
// four-letter "A.M." is refused. A refused call leaves the default "AM" in place. An empty or null
// designator is stored as "".
TEST(IntlFormat, TimeArguments) {
  IntlFormat record;
  EXPECT_EQ(GetIntlTimeFormat(record, 2, ':', 0, "AM", "PM"), kBadFormatArgument);
  EXPECT_EQ(GetIntlTimeFormat(record, 0, ':', 0, "A.M.", "PM"), kBadFormatArgument);
  EXPECT_EQ(GetIntlTimeFormat(record, 0, ':', 3, "AM", "PM"), kBadFormatArgument);
  EXPECT_STREQ(record.am, "AM");
  EXPECT_EQ(GetIntlTimeFormat(record, 1, '.', 2, "", nullptr), 0);
  EXPECT_EQ(record.hour24, 1);
  EXPECT_EQ(record.timeSeparator, '.');
  EXPECT_EQ(record.leadingZero, 2);
  EXPECT_STREQ(record.am, "");
  EXPECT_STREQ(record.pm, "");
}

// Two pinned international settings in win.ini, read as the user's format.
TEST(IntlFormat, ReadsTheUsersSettingsFromWinIni) {
  struct Row {
    const char* name;
    const char* winIni;
    IntlFormat expected;
  } rows[] = {
      {"United States",
       "[intl]\r\niTime=0\r\niTLZero=0\r\nsTime=:\r\ns1159=AM\r\ns2359=PM\r\nsShortDate=M/d/yyyy\r\nsDate=/\r\n",
       {0, 0, ':', '/', "AM", "PM", "M/D/YYYY"}},
      {"Germany",
       "[intl]\r\niTime=1\r\niTLZero=1\r\nsTime=.\r\ns1159=\r\ns2359=\r\nsShortDate=dd.MM.yyyy\r\nsDate=.\r\n",
       {1, 1, '.', '.', "", "", "DD.MM.YYYY"}},
      {"long designators fall back",
       "[intl]\r\niTime=0\r\ns1159=vorm.\r\ns2359=nachm.\r\nsShortDate=yy-MM-dd\r\nsDate=-\r\n",
       {0, 0, ':', '-', "AM", "PM", "YY-MM-DD"}},
      {"nothing set", "", {0, 0, ':', '/', "AM", "PM", "MM/DD/YYYY"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(platform::fs::writeFile(platform::profile::winIni(), r.winIni));
    IntlFormat record;
    // Filling the record with 0x55 first means each field checked below must have been written by
    // the two calls, not kept from construction.
    std::memset(static_cast<void*>(&record), 0x55, sizeof record);
    // hour24 -1, separator 0 and null designators, followed by an empty date pattern with
    // separator 0, make both calls read win.ini instead of taking arguments. Missing keys fall
    // back to the defaults seen in the "nothing set" row, and designators too long to store fall
    // back to AM/PM.
    ASSERT_EQ(GetIntlTimeFormat(record, -1, 0, 0, nullptr, nullptr), 0);
    ASSERT_EQ(GetIntlDateFormat(record, "", 0), 0);
    EXPECT_EQ(record.hour24, r.expected.hour24);
    EXPECT_EQ(record.leadingZero, r.expected.leadingZero);
    EXPECT_EQ(record.timeSeparator, r.expected.timeSeparator);
    EXPECT_EQ(record.dateSeparator, r.expected.dateSeparator);
    EXPECT_STREQ(record.am, r.expected.am);
    EXPECT_STREQ(record.pm, r.expected.pm);
    EXPECT_STREQ(record.dateFormat, r.expected.dateFormat);
  }
}

}  // namespace
}  // namespace cvutil
