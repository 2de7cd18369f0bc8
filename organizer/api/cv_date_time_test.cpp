// File: organizer/api/cv_date_time_test.cpp
// CV_Date and CV_Time as exported by VerdelApi.DLL: conversions, edges and invalid objects as tables.
#include "organizer/api/cv_date_time.h"

#include <gtest/gtest.h>

#include "platform/base/clock.h"

namespace {

// One row of the parts table: the parts passed to the three-part constructor, whether the date
// must come out valid, and the day number expected, which is -1 for an invalid date.
struct DateRow {
  const char* name;
  int year, month, day;
  bool valid;
  int32_t dayNumber;
};

// Days are not checked against their month, so 2026-03-00 is 46079, one before 2026-03-01, and
// 2026-02-31 is 46082, three days past 28 February. A month of 0 gives 46021, the number of
// 2026-01-01.
TEST(CvDate, DayNumbersFromParts) {
  const DateRow rows[] = {
      {"first day", 1900, 1, 1, true, 0},
      {"1900 is no leap year", 1900, 2, 29, true, 59},  // the number of 1900-03-01
      {"century 2000", 2000, 1, 1, true, 36524},
      {"2000 is a leap year", 2000, 2, 29, true, 36524 + 59},
      {"century 2100", 2100, 1, 1, true, 73049},
      {"last convertible day", 2499, 12, 31, true, 219145},
      {"2500 converts one way", 2500, 1, 1, true, 219146},
      {"day 0 is the day before", 2026, 3, 0, true, 46079},
      {"31 February rolls on", 2026, 2, 31, true, 46082},
      {"month 0 adds no months", 2026, 0, 1, true, 46021},
      {"year before 1900", 1899, 12, 31, false, -1},
      {"year after 2500", 2501, 1, 1, false, -1},
      {"month 13", 2026, 13, 1, false, -1},
      {"before the first day", 1900, 1, 0, false, -1},
      {"huge day", 2026, 1, 2147483647, false, -1},
  };
  // SCOPED_TRACE makes every failure name its row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CV_Date d(r.year, r.month, r.day);
    EXPECT_EQ(d.IsValid(), r.valid);
    EXPECT_EQ(d.GetNumberOfDays(), r.dayNumber);
    // An invalid date must be back at its defaults. m, dd and y start at 1, so a sum of 0 shows
    // that GetMDY wrote 0 into all three.
    if (!r.valid) {
      int m = 1, dd = 1, y = 1;
      d.GetMDY(&m, &dd, &y);
      EXPECT_EQ(m + dd + y, 0) << "0, 0, 0 from an invalid date";
      EXPECT_EQ(d.GetYear(), 0) << "an invalid date holds the defaults";
    }
  }
}

// Day numbers 0 to 219145 turn back into dates, but 219146 (2500-01-01) does not, so a date in
// 2500 converts only one way.
TEST(CvDate, DayNumbersBackToDatesAndRoundTrip) {
  char text[9];
  EXPECT_STREQ(CV_Date(int32_t{0}).ToString(text), "19000101");
  EXPECT_STREQ(CV_Date(int32_t{59}).ToString(text), "19000301");
  EXPECT_STREQ(CV_Date(int32_t{219145}).ToString(text), "24991231");
  EXPECT_FALSE(CV_Date(int32_t{219146}).IsValid()) << "2500-01-01 cannot be turned back";
  EXPECT_FALSE(CV_Date(int32_t{-1}).IsValid());
  // Steps of 97 through the range. Each day number is split into parts and rebuilt, and the
  // rebuilt number must match. ASSERT stops at the first mismatch rather than flooding the log.
  for (int32_t n = 0; n <= 219145; n += 97) {
    CV_Date d(n);
    ASSERT_TRUE(d.IsValid()) << n;
    CV_Date back(d.GetYear(), d.GetMonth(), d.GetDay());
    ASSERT_EQ(back.GetNumberOfDays(), n);
  }
}

TEST(CvDate, Texts) {
  char text[9];
  CV_Date d("20261212");
  EXPECT_TRUE(d.IsValid());
  EXPECT_STREQ(d.ToString(text), "20261212");
  // A text whose year does not convert keeps the parts and the day number it had.
  d = "18991231";
  EXPECT_TRUE(d.IsValid());
  EXPECT_EQ(d.GetYear(), 1899);
  EXPECT_EQ(d.GetNumberOfDays(), CV_Date(2026, 12, 12).GetNumberOfDays());
  // Malformed texts make it invalid.
  for (const char* bad : {"", "2026121", "2026", "20261301", "2026-1-1", "abcdefgh"}) {
    CV_Date e("20261212");
    e = bad;
    EXPECT_FALSE(e.IsValid()) << bad;
    EXPECT_STREQ(e.ToString(text), "") << bad;
  }
  // A null text gives an invalid date.
  CV_Date none(static_cast<const char*>(nullptr));
  EXPECT_FALSE(none.IsValid());
}

TEST(CvDate, ArithmeticKeepsTheDay) {
  char text[9];
  // AddMonths keeps day 31 in February. The day number rolls on to that of 2026-03-03.
  CV_Date d(2026, 1, 31);
  EXPECT_EQ(d.AddMonths(1), CV_Date::DATE_OK);
  EXPECT_EQ(d.GetMonth(), 2);
  EXPECT_EQ(d.GetDay(), 31);
  EXPECT_EQ(d.GetNumberOfDays(), CV_Date(2026, 3, 3).GetNumberOfDays());
  CV_Date e(2026, 11, 15);
  // November 2026 plus 14 months is January 2028. Taking away 13 months, then 12, walks back to
  // December 2026 and December 2025.
  e.AddMonths(14);
  EXPECT_STREQ(e.ToString(text), "20280115");
  e.SubMonths(13);
  EXPECT_STREQ(e.ToString(text), "20261215");
  e.SubMonths(12);
  EXPECT_STREQ(e.ToString(text), "20251215");
  e.AddYears(3);
  e.SubYears(1);
  EXPECT_STREQ(e.ToString(text), "20271215");
  // A year count this large cannot convert, so the date becomes invalid.
  EXPECT_EQ(e.AddYears(4000000000u), CV_Date::DATE_INVALID);
  EXPECT_FALSE(e.IsValid());
  CV_Date f(1900, 1, 15);
  // One month before January 1900 would fall before day 0.
  EXPECT_EQ(f.SubMonths(1), CV_Date::DATE_INVALID);
}

TEST(CvDate, CopiesAssignmentsAndComparisons) {
  const CV_Date valid(2026, 12, 12);
  const CV_Date invalid;
  EXPECT_EQ(invalid.GetNumberOfDays(), -1);
  EXPECT_STREQ(invalid.GetDateFormatPtr(), "mm/dd/yyyy");
  EXPECT_EQ(invalid.DateFormatStringCharSize(), 10);
  EXPECT_EQ(invalid.GetDateSeparator(), '/');
  CV_Date copy(valid);
  EXPECT_TRUE(copy == valid);
  copy = invalid;
  // Assigning an invalid date leaves the target as it was. Copy-constructing one gives an invalid
  // default.
  EXPECT_TRUE(copy == valid) << "an invalid source leaves the date unchanged";
  EXPECT_FALSE(CV_Date(invalid).IsValid());
  EXPECT_TRUE(valid == "20261212");
  EXPECT_FALSE(valid == "");
  // Comparisons need this date to be valid, so an invalid date matches nothing, not even itself or
  // -1.
  EXPECT_FALSE(invalid == "") << "an empty text never matches, even an invalid date";
  EXPECT_FALSE(invalid == invalid);
  EXPECT_TRUE(valid == valid.GetNumberOfDays());
  EXPECT_FALSE(invalid == int32_t{-1});
}

TEST(CvDate, Today) {
  // The manual clock fixes "now". GetCurrentDate only returns today's number, and SetToCurrentDate
  // loads it.
  platform::clock::testing::useManualClock(1781269200);  // 2026-06-12 13:00 UTC
  CV_Date d;
  EXPECT_EQ(d.GetCurrentDate(), CV_Date(2026, 6, 12).GetNumberOfDays());
  EXPECT_FALSE(d.IsValid()) << "the held date is not changed";
  EXPECT_EQ(d.SetToCurrentDate(), CV_Date::DATE_OK);
  EXPECT_EQ(d.GetDay(), 12);
}

// One row of the time-text table: the text, whether it must be valid, the hour and minute GetHM
// must give (99 when invalid), and the total in hundredths.
struct TimeRow {
  const char* text;
  bool valid;
  int hour, minute;
  int32_t total;
};

TEST(CvTime, Texts) {
  // 12:30 is 12×360000 + 30×6000 = 4500000 hundredths. Minute 60 is accepted, so "2360" adds a
  // full hour. "2561" resets to the defaults yet counts as valid.
  const TimeRow rows[] = {
      {"1230", true, 12, 30, 4500000},
      {"123000", true, 12, 30, 4500000},
      {"12304599", true, 12, 30, 4500000 + 4599},
      {"2360", true, 23, 60, 23 * 360000 + 360000},
      {"2561", true, 0, 0, -1},      // out of range: the defaults, counted as valid
      {"123", false, 99, 99, -1},   // odd length
      {"12", false, 99, 99, -1},    // shorter than hours and minutes
      {"", false, 99, 99, -1},
      {"12a0", false, 99, 99, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    CV_Time t(r.text);
    EXPECT_EQ(t.IsValid(), r.valid);
    int h = 0, m = 0;
    t.GetHM(&h, &m);
    EXPECT_EQ(h, r.hour);
    EXPECT_EQ(m, r.minute);
    EXPECT_EQ(t.GetNumberOfHSeconds(), r.total);
  }
}

TEST(CvTime, TotalsAndParts) {
  char text[5];
  // 8640000 hundredths is exactly hour 24. One more is invalid.
  CV_Time day(int32_t{8640000});
  EXPECT_TRUE(day.IsValid());
  EXPECT_EQ(day.GetHour(), 24);
  EXPECT_STREQ(day.ToString(text), "2400");
  EXPECT_FALSE(CV_Time(int32_t{8640001}).IsValid());
  EXPECT_FALSE(CV_Time(int32_t{-100}).IsValid()) << "a negative total is no time";
  CV_Time t(int32_t{4500000 + 4599});
  int h, m, s, hs;
  t.GetHMST(&h, &m, &s, &hs);
  // The four parts are packed into one number so that a single check covers them all.
  EXPECT_EQ(h * 1000000 + m * 10000 + s * 100 + hs, 12304599);
  // 4504599 hundredths is 45045 whole seconds; the 99 hundredths are dropped.
  EXPECT_EQ(t.GetNumberOfSeconds(), 45045);
  // Hour 24 given as parts is invalid, even though the same total given as a number is accepted.
  CV_Time invalid(24, 0, 0, 0);
  EXPECT_FALSE(invalid.IsValid());
  invalid.GetHMST(&h, &m, &s, &hs);
  EXPECT_EQ(h + m + s + hs, 4 * 99);
  EXPECT_STREQ(invalid.ToString(text), "");
  EXPECT_STREQ(invalid.GetTimeFormatPtr(), "hh:mm:ss tt");
  EXPECT_EQ(invalid.TimeFormatStringCharSize(), 11);
  EXPECT_EQ(invalid.GetTimeSeparator(), ':');
  CV_Time set;
  EXPECT_EQ(set.SetHMS(8, 5, 60), CV_Time::TIME_OK);
  // Second 60 counts as a full minute: 6000 hundredths.
  EXPECT_EQ(set.GetNumberOfHSeconds(), 8 * 360000 + 5 * 6000 + 6000);
  EXPECT_EQ(set.SetFromSeconds(86400), CV_Time::TIME_OK);
  EXPECT_EQ(set.GetHour(), 24);
  EXPECT_EQ(set.SetFromSeconds(-1), CV_Time::TIME_INVALID);
  // This many seconds is far beyond one day.
  EXPECT_EQ(set.SetFromSeconds(2147483647), CV_Time::TIME_INVALID);
  EXPECT_EQ(set.SetHMS(-1, 0, 0), CV_Time::TIME_INVALID);
}

TEST(CvTime, CopiesAssignmentsAndComparisons) {
  const CV_Time noon("1200");
  const CV_Time invalid;
  CV_Time copy(noon);
  copy = invalid;
  EXPECT_TRUE(copy == noon);
  EXPECT_FALSE(CV_Time(invalid).IsValid());
  EXPECT_TRUE(noon == "1200");
  EXPECT_FALSE(noon == "");
  EXPECT_FALSE(invalid == "");
  // Noon is 12×360000 = 4320000 hundredths.
  EXPECT_TRUE(noon == int32_t{4320000});
  EXPECT_FALSE(invalid == invalid);
  platform::clock::testing::useManualClock(1781269200);  // 2026-06-12 09:00 EDT
  CV_Time now;
  // The current time comes back with the seconds of the fixed clock in local time. The held time
  // is unchanged and still invalid.
  EXPECT_EQ(now.GetTheCurrentTime(), 9 * 360000);
  EXPECT_FALSE(now.IsValid());
}

}  // namespace
