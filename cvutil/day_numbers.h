// File: cvutil/day_numbers.h
// Day numbers, "YYYYMMDD" date texts, "HHMM" time texts and seconds of the day, minute arithmetic on date and
// time texts, and the date-and-time format record filled from the international settings of win.ini.
//
// A day number counts days since Monday 1 January 1900 (day 0) in the Gregorian calendar; the valid range is
// 0 (1900-01-01) to 219145 (2499-12-31). Functions with a numeric result return 0 or one of the codes below and
// leave their outputs untouched on failure; functions that turn texts into numbers never fail (a bad text
// gives 0).
#pragma once

#include <cstdint>

namespace cvutil {

inline constexpr int32_t kBadFormatArgument = 6000;  // an IntlFormat argument is out of range
inline constexpr int32_t kBadMinute = 6001;          // minute outside 0..59
inline constexpr int32_t kBadHour = 6002;            // hour outside 0..23
inline constexpr int32_t kBadSecond = 6003;          // second outside 0..59
inline constexpr int32_t kDateOutOfRange = 6008;     // day number outside 0..219145, year outside 1900..2499

inline constexpr int32_t kFirstDayNumber = 0;        // 1900-01-01
inline constexpr int32_t kLastDayNumber = 219145;    // 2499-12-31

// Buffer sizes of the texts, terminator included.
inline constexpr int kDateTextSize = 9;  // "YYYYMMDD"
inline constexpr int kTimeTextSize = 5;  // "HHMM"

// The date-and-time format record (the user's international settings).
struct IntlFormat {
  uint8_t hour24 = 0;       // 0 = 12-hour clock, 1 = 24-hour clock
  uint8_t leadingZero = 0;  // hour leading-zero mode: 0, 1 ("0") or 2 (blank)
  char timeSeparator = ':';
  char dateSeparator = '/';
  char am[4] = "AM";        // at most 3 characters
  char pm[4] = "PM";
  char dateFormat[11] = "MM/DD/YYYY";  // upper case runs of D, M and Y joined by dateSeparator
};

// n -> month 1..12, day 1..31, year 1900..2499. 6008 outside 0..219145 (outputs untouched).
int32_t DayNumberToDate(int32_t dayNumber, int32_t& month, int32_t& day, int32_t& year);
// The day number of a calendar date. 6008 when the year is outside 1900..2499, the month outside 1..12 or
// the day not in that month (output untouched).
int32_t DateToDayNumber(int32_t month, int32_t day, int32_t year, int32_t& dayNumber);
// The day number of a date text; 0 when the text is not a valid date text or its year lies beyond 2499.
int32_t DateTextToDayNumber(const char* text);
// Writes the date text of dayNumber into out (kDateTextSize bytes) and returns out; a day number outside
// 0..219145 writes an empty text.
char* DayNumberToText(int32_t dayNumber, char* out);
// Writes "%04d%02d%02d" into out (kDateTextSize bytes); a year outside 0..9999 is written as 9999, a month or
// day outside 0..99 as 99. Returns out.
char* DateToText(int32_t month, int32_t day, int32_t year, char* out);
// Reads year (characters 1-4), month (5-6) and day (7-8), each from its leading digits; all 0 for a null or
// empty text. Never reads past the text's terminator.
void ParseDateText(const char* text, int32_t& month, int32_t& day, int32_t& year);
// True for exactly eight digits forming a year of 1900 or later, a month 1..12 and a day of that month.
bool IsValidDateText(const char* text);

// hour*3600 + minute*60 + second; 6002, 6001 or 6003 (checked in that order) leave seconds untouched.
int32_t TimeToSeconds(int32_t hour, int32_t minute, int32_t second, int32_t& seconds);
// Plain division: 86,400 seconds or more give an hour of 24 or more. Returns 0.
int32_t SecondsToTime(int32_t seconds, int32_t& hour, int32_t& minute, int32_t& second);
// Seconds of the day of a time text; 0 when the text is not a valid time text.
int32_t TimeTextToSeconds(const char* text);
// The "HHMM" text of seconds into out (kTimeTextSize bytes); returns out.
char* SecondsToTimeText(int32_t seconds, char* out);
// Writes "%02d%02d" into out (kTimeTextSize bytes); a value outside 0..99 is written as 99. Returns out.
char* TimeToText(int32_t hour, int32_t minute, char* out);
// Reads hour (characters 1-2) and minute (3-4) from their leading digits; both 0 for a null or empty text.
void ParseTimeText(const char* text, int32_t& hour, int32_t& minute);
// True for exactly four digits forming an hour 0..23 and a minute 0..59.
bool IsValidTimeText(const char* text);

// Today's local date (platform clock and time zone) as a day number; 0 outside the valid range.
int32_t TodayDayNumber();
// 1 = Sunday .. 7 = Saturday; day 0 is a Monday (2).
int32_t DayOfWeek(int32_t dayNumber);
// (day of month - 1) / 7 + 1, so 1..5; 0 for a day number outside the valid range.
int32_t WeekOfMonth(int32_t dayNumber);
// Whole minutes from the first moment to the second, stored in minutes and returned; 0 when the second is not
// later than the first.
int32_t MinutesBetween(const char* date1, const char* time1, const char* date2, const char* time2,
                       int32_t& minutes);
// The moment minutes before date/time, into outDate (kDateTextSize) and outTime (kTimeTextSize). minutes < 0
// gives two empty texts; 0 copies the inputs (cut to their sizes). A result before 1900 gives an empty date.
void SubtractMinutes(const char* date, const char* time, int32_t minutes, char* outDate, char* outTime);

// mode -1: the time format of win.ini [intl] (iTime, iTLZero, sTime, s1159, s2359); an AM text longer than 3
// characters makes both designators "AM" and "PM". Mode 0 or 1: the given 24-hour flag, separator, leading-
// zero mode (0..2) and designators (at most 3 characters each, null = empty). Any other mode, a leading-zero
// mode outside 0..2 or a longer designator gives 6000 and leaves the record unchanged.
int32_t GetIntlTimeFormat(IntlFormat& record, int32_t mode, char separator, int32_t leadingZero, const char* am,
                          const char* pm);
// An empty or null format: sShortDate (default "MM/DD/YYYY", at most 10 characters) and sDate of win.ini
// [intl], upper-cased. Otherwise format is checked on an upper-cased copy (the caller's text is never
// changed): runs of D (1-2 letters), M (1-2) and Y (2 or 4), each letter in exactly one run, joined by
// exactly two single separators equal to separator; stored upper-cased with separator. A bad pattern gives 6000
// and leaves the record unchanged.
int32_t GetIntlDateFormat(IntlFormat& record, const char* format, char separator);

}  // namespace cvutil
