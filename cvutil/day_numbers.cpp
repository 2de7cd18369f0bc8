// File: cvutil/day_numbers.cpp
// Day numbers by a table of century starts, texts with fixed widths, and the international format record.
#include "cvutil/day_numbers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/text.h"
#include "platform/registry/profile.h"

namespace cvutil {
namespace {

// First day number of each century from 1900 to 2500.
constexpr int32_t kCenturyStart[] = {0, 36524, 73049, 109573, 146097, 182621, 219146};
// DateToDayNumber refuses years outside 1900..2499; IsValidDateText uses only the lower bound.
constexpr int32_t kFirstYear = 1900;
constexpr int32_t kLastYear = 2499;

// Gregorian rule: 1900 and 2100 are not leap years, 2000 and 2400 are, so the century lengths in
// kCenturyStart are 36524 days except 36525 for the centuries starting with 2000 and 2400.
bool isLeap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int32_t yearLength(int32_t year) { return isLeap(year) ? 366 : 365; }
int32_t monthLength(int32_t month, int32_t year) {
  // February is 28 here and raised to 29 below; month must be 1..12 because it indexes this table
  // directly.
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// The number made of the leading digits of text[0, width), stopping at the terminator.
int32_t leadingNumber(const char* text, int width) {
  int32_t value = 0;
  // Stops at the first non-digit, and the terminator is one, so "7" with width 2 gives 7 and "1a"
  // gives 1; a text with no leading digit gives 0.
  for (int i = 0; i < width && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool allDigits(const char* text, size_t length) {
  // The length must match exactly, so nine digits fail a check for eight.
  if (text == nullptr || std::strlen(text) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The length of text up to its terminator, at most max (so unterminated input is never overrun past max).
size_t boundedLength(const char* text, size_t max) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

void copyCut(char* out, size_t size, const char* text) {
  size_t n = boundedLength(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

int32_t DayNumberToDate(int32_t dayNumber, int32_t& month, int32_t& day, int32_t& year) {
  if (dayNumber < kFirstDayNumber || dayNumber > kLastDayNumber) return kDateOutOfRange;
  // Picks the last century whose start is at or below dayNumber; 219145 is below kCenturyStart[6],
  // so the search stops by index 5. Example: 36524 equals kCenturyStart[1], so the year starts at
  // 2000 with rest 0, giving month 1, day 1.
  int century = 0;
  while (kCenturyStart[century + 1] <= dayNumber) ++century;
  int32_t y = kFirstYear + 100 * century;
  int32_t rest = dayNumber - kCenturyStart[century];
  // Whole years, then whole months, are subtracted; what remains is the zero-based day of the
  // month.
  while (rest >= yearLength(y)) {
    rest -= yearLength(y);
    ++y;
  }
  int32_t m = 1;
  while (rest >= monthLength(m, y)) {
    rest -= monthLength(m, y);
    ++m;
  }
  month = m;
  day = rest + 1;
  year = y;
  return 0;
}

int32_t DateToDayNumber(int32_t month, int32_t day, int32_t year, int32_t& dayNumber) {
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) return kDateOutOfRange;
  if (day < 1 || day > monthLength(month, year)) return kDateOutOfRange;
  // Starts from the century's first day number and adds year and month lengths. Example: year
  // 2000, month 3, day 1 gives 36524 + 31 + 29 + 1 - 1 = 36584.
  int century = (year - kFirstYear) / 100;
  int32_t n = kCenturyStart[century];
  for (int32_t y = kFirstYear + 100 * century; y < year; ++y) n += yearLength(y);
  for (int32_t m = 1; m < month; ++m) n += monthLength(m, year);
  dayNumber = n + day - 1;
  return 0;
}

int32_t DateTextToDayNumber(const char* text) {
  // IsValidDateText has no upper year bound, so a year after 2499 passes it and is turned into 0
  // by the range check of DateToDayNumber.
  if (!IsValidDateText(text)) return 0;
  int32_t month = 0, day = 0, year = 0, n = 0;
  ParseDateText(text, month, day, year);
  return DateToDayNumber(month, day, year, n) == 0 ? n : 0;
}

char* DayNumberToText(int32_t dayNumber, char* out) {
  int32_t month = 0, day = 0, year = 0;
  if (DayNumberToDate(dayNumber, month, day, year) != 0) {
    out[0] = '\0';
    return out;
  }
  return DateToText(month, day, year, out);
}

char* DateToText(int32_t month, int32_t day, int32_t year, char* out) {
  if (year < 0 || year > 9999) year = 9999;
  if (month < 0 || month > 99) month = 99;
  if (day < 0 || day > 99) day = 99;
  std::snprintf(out, kDateTextSize, "%04d%02d%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day));
  return out;
}

void ParseDateText(const char* text, int32_t& month, int32_t& day, int32_t& year) {
  month = day = year = 0;
  // At most eight characters are read, each field only while digits follow, so short texts parse
  // partly: "2000" gives year 2000 with month and day 0; "20001" gives month 1.
  size_t length = boundedLength(text, 8);
  if (length == 0) return;
  year = leadingNumber(text, 4);
  if (length > 4) month = leadingNumber(text + 4, 2);
  if (length > 6) day = leadingNumber(text + 6, 2);
}

bool IsValidDateText(const char* text) {
  if (!allDigits(text, 8)) return false;
  int32_t month = 0, day = 0, year = 0;
  ParseDateText(text, month, day, year);
  return year >= kFirstYear && month >= 1 && month <= 12 && day >= 1 && day <= monthLength(month, year);
}

int32_t TimeToSeconds(int32_t hour, int32_t minute, int32_t second, int32_t& seconds) {
  if (hour < 0 || hour > 23) return kBadHour;
  if (minute < 0 || minute > 59) return kBadMinute;
  if (second < 0 || second > 59) return kBadSecond;
  seconds = hour * 3600 + minute * 60 + second;
  return 0;
}

int32_t SecondsToTime(int32_t seconds, int32_t& hour, int32_t& minute, int32_t& second) {
  // Negative seconds give negative parts, since integer division truncates toward zero: -60 gives
  // hour 0, minute -1, second 0.
  hour = seconds / 3600;
  minute = (seconds % 3600) / 60;
  second = seconds % 60;
  return 0;
}

int32_t TimeTextToSeconds(const char* text) {
  if (!IsValidTimeText(text)) return 0;
  int32_t hour = 0, minute = 0;
  ParseTimeText(text, hour, minute);
  // Time texts carry no seconds: "0930" gives 9*3600 + 30*60 = 34200.
  return hour * 3600 + minute * 60;
}

char* SecondsToTimeText(int32_t seconds, char* out) {
  int32_t hour = 0, minute = 0, second = 0;
  // Leftover seconds are dropped, and 86400 gives hour 24, written "2400".
  SecondsToTime(seconds, hour, minute, second);
  return TimeToText(hour, minute, out);
}

char* TimeToText(int32_t hour, int32_t minute, char* out) {
  if (hour < 0 || hour > 99) hour = 99;
  if (minute < 0 || minute > 99) minute = 99;
  std::snprintf(out, kTimeTextSize, "%02d%02d", static_cast<int>(hour), static_cast<int>(minute));
  return out;
}

void ParseTimeText(const char* text, int32_t& hour, int32_t& minute) {
  hour = minute = 0;
  size_t length = boundedLength(text, 4);
  if (length == 0) return;
  hour = leadingNumber(text, 2);
  if (length > 2) minute = leadingNumber(text + 2, 2);
}

bool IsValidTimeText(const char* text) {
  if (!allDigits(text, 4)) return false;
  int32_t hour = 0, minute = 0;
  ParseTimeText(text, hour, minute);
  return hour <= 23 && minute <= 59;
}

int32_t TodayDayNumber() {
  platform::clock::DateTime now = platform::clock::localNow();
  int32_t n = 0;
  return DateToDayNumber(now.month, now.day, now.year, n) == 0 ? n : 0;
}

// Adding 7 makes a negative remainder non-negative, and the + 1 inside aligns day 0 (a Monday)
// before the final + 1. Examples: 0 gives 2, 5 gives 7, 6 gives 1, -1 gives 1.
int32_t DayOfWeek(int32_t dayNumber) { return ((dayNumber % 7 + 7 + 1) % 7) + 1; }

int32_t WeekOfMonth(int32_t dayNumber) {
  int32_t month = 0, day = 0, year = 0;
  if (DayNumberToDate(dayNumber, month, day, year) != 0) return 0;
  return (day - 1) / 7 + 1;
}

int32_t MinutesBetween(const char* date1, const char* time1, const char* date2, const char* time2,
                       int32_t& minutes) {
  int32_t day1 = DateTextToDayNumber(date1), day2 = DateTextToDayNumber(date2);
  int32_t sec1 = TimeTextToSeconds(time1), sec2 = TimeTextToSeconds(time2);
  if (day2 < day1 || (day2 == day1 && sec2 <= sec1)) {
    minutes = 0;
  } else {
    // A later clock time on an earlier day gives a negative first term that the day term
    // outweighs: 2300 on day 10 to 0100 on day 11 is (3600 - 82800) / 60 + 1440 = 120. Both
    // seconds are whole minutes, so the division is exact.
    minutes = (sec2 - sec1) / 60 + (day2 - day1) * 1440;
  }
  return minutes;
}

void SubtractMinutes(const char* date, const char* time, int32_t minutes, char* outDate, char* outTime) {
  if (minutes < 0) {
    outDate[0] = outTime[0] = '\0';
    return;
  }
  if (minutes == 0) {
    copyCut(outDate, kDateTextSize, date);
    copyCut(outTime, kTimeTextSize, time);
    return;
  }
  // Whole days come off the day number and the rest off the seconds of the day; a negative result
  // borrows one day. Example: 0030 minus 90 minutes gives 1800 - 5400 = -3600, so 82800 (2300) on
  // the day before.
  int32_t day = DateTextToDayNumber(date) - minutes / 1440;
  int32_t seconds = TimeTextToSeconds(time) - (minutes % 1440) * 60;
  if (seconds < 0) {
    seconds += 86400;
    --day;
  }
  // A day before day 0 makes DayNumberToText write an empty date; seconds stay in 0..86399 because
  // minutes % 1440 is at most 1439.
  DayNumberToText(day, outDate);
  SecondsToTimeText(seconds, outTime);
}

int32_t GetIntlTimeFormat(IntlFormat& record, int32_t mode, char separator, int32_t leadingZero, const char* am,
                          const char* pm) {
  if (mode == -1) {
    const std::string ini = platform::profile::winIni();
    char number[4];
    char text[32];
    // Works on a copy of the current record, so fields not read here (dateSeparator, dateFormat)
    // keep their values, and record is written once at the end.
    IntlFormat r = record;
    platform::profile::getString(ini, "intl", "iTime", "0", number);
    // Any non-zero iTime selects the 24-hour clock; text atoi cannot read gives 0, the 12-hour
    // clock.
    r.hour24 = static_cast<uint8_t>(std::atoi(number) != 0 ? 1 : 0);
    platform::profile::getString(ini, "intl", "iTLZero", "0", number);
    int lz = std::atoi(number);
    r.leadingZero = static_cast<uint8_t>(lz >= 0 && lz <= 2 ? lz : 0);
    platform::profile::getString(ini, "intl", "sTime", ":", text);
    r.timeSeparator = text[0] != '\0' ? text[0] : ':';
    platform::profile::getString(ini, "intl", "s1159", "AM", text);
    // s1159 is first read into the 32-byte buffer so its length is checked before anything goes
    // into the 4-byte am field; the 3-byte memcpy copies the terminator too.
    if (std::strlen(text) > 3) {
      std::memcpy(r.am, "AM", 3);
      std::memcpy(r.pm, "PM", 3);
    } else {
      platform::profile::getString(ini, "intl", "s1159", "AM", r.am);
      platform::profile::getString(ini, "intl", "s2359", "PM", r.pm);
    }
    record = r;
    return 0;
  }
  // Every argument is checked before the record is touched, so a 6000 leaves all fields as they
  // were.
  if (mode != 0 && mode != 1) return kBadFormatArgument;
  if (leadingZero < 0 || leadingZero > 2) return kBadFormatArgument;
  if (boundedLength(am, 4) > 3 || boundedLength(pm, 4) > 3) return kBadFormatArgument;
  record.hour24 = static_cast<uint8_t>(mode);
  record.timeSeparator = separator;
  record.leadingZero = static_cast<uint8_t>(leadingZero);
  copyCut(record.am, sizeof record.am, am != nullptr ? am : "");
  copyCut(record.pm, sizeof record.pm, pm != nullptr ? pm : "");
  return 0;
}

int32_t GetIntlDateFormat(IntlFormat& record, const char* format, char separator) {
  if (format == nullptr || format[0] == '\0') {
    const std::string ini = platform::profile::winIni();
    char text[11];
    platform::profile::getString(ini, "intl", "sShortDate", "MM/DD/YYYY", text);
    platform::text::toUpperAsciiInPlace(text, std::strlen(text));
    // text has 11 bytes like dateFormat, so the whole buffer, terminator included, is copied.
    std::memcpy(record.dateFormat, text, sizeof text);
    platform::profile::getString(ini, "intl", "sDate", "/", text);
    record.dateSeparator = text[0] != '\0' ? text[0] : '/';
    return 0;
  }
  // Work on an upper-cased copy: callers pass constant texts.
  const std::string upper = platform::text::toUpperAscii(format);
  std::string result;
  bool seen[3] = {false, false, false};  // D, M, Y
  int separators = 0;
  for (size_t i = 0; i < upper.size();) {
    char c = upper[i];
    int which = c == 'D' ? 0 : c == 'M' ? 1 : c == 'Y' ? 2 : -1;
    if (which < 0) {
      // A non-letter is refused when it differs from separator, would be a third separator, comes
      // first, or follows another separator.
      if (c != separator || separators == 2 || result.empty() || result.back() == separator) {
        return kBadFormatArgument;
      }
      ++separators;
      result += c;
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < upper.size() && upper[i + run] == c) ++run;
    // Example: "YYY" (run 3) and "DDD" are refused here; a second run of a letter already seen, as
    // in "MM/DD/MM", fails on seen.
    bool fits = which == 2 ? (run == 2 || run == 4) : run <= 2;
    if (!fits || seen[which]) return kBadFormatArgument;
    seen[which] = true;
    result.append(run, c);
    i += run;
  }
  // A trailing separator or a missing field leaves a letter unseen, so "MM/DD/" is refused.
  // Example: "mm-dd-yy" with '-' is stored as "MM-DD-YY".
  if (separators != 2 || !seen[0] || !seen[1] || !seen[2] || result.size() >= sizeof record.dateFormat) {
    return kBadFormatArgument;
  }
  std::memcpy(record.dateFormat, result.c_str(), result.size() + 1);
  record.dateSeparator = separator;
  return 0;
}

}  // namespace cvutil
