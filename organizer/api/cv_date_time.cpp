// File: organizer/api/cv_date_time.cpp
// CV_Date and CV_Time (cv_date_time.h).
#include "organizer/api/cv_date_time.h"

#include <cstdio>
#include <cstring>

#include "platform/base/clock.h"

namespace {

// Century starts and their day numbers (1900-01-01 = 0).
constexpr int kCenturyYear[] = {1900, 2000, 2100, 2200, 2300, 2400, 2500};
// 2000-01-01 is 36524: a hundred years of 365 days plus the 24 leap years 1904 to 1996 (1900 is
// not one).
constexpr int32_t kCenturyDay[] = {0, 36524, 73049, 109573, 146097, 182621, 219146};
// The day before the last century start, 219146 (2500-01-01).
constexpr int32_t kLastConvertibleDay = 219145;  // 2499-12-31
constexpr int kFirstYear = 1900;
constexpr int kLastYear = 2500;
// 24 × 60 × 60 × 100 hundredths in a day.
constexpr int32_t kDayHundredths = 8640000;

// Gregorian rule: 1900 and 2100 are not leap years, 2000 is.
bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int yearLength(int year) { return isLeap(year) ? 366 : 365; }
// Takes months 1 to 12; CnvToLong asks only for months before the given one, and CnvFromLong stops
// by December because the remaining days are fewer than the year's.
int monthLength(int month, int year) {
  static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kLength[month - 1];
}

// The decimal number of text[from, from + count), or -1 when a character is not a digit.
int digits(const char* text, int from, int count) {
  // For "20250310", digits(text, 0, 4) gives 2025; callers test for a negative result.
  int v = 0;
  for (int i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Keeps int64 sums of an int and an unsigned count within int, e.g. AddYears(4000000000) on 2020
// becomes 1000000, which CnvToLong rejects.
int clampToInt(int64_t v) {
  // Far outside every convertible year; the conversion that follows fails.
  if (v > 1000000) return 1000000;
  if (v < -1000000) return -1000000;
  return static_cast<int>(v);
}

}  // namespace

// ---- CV_Date ----------------------------------------------------------------------------------------------

CV_Date::CV_Date() { InitializeDefaults(); }

// The day-number assignment does the conversion; an out-of-range number leaves the defaults with
// DATE_INVALID.
CV_Date::CV_Date(int32_t dayNumber) {
  InitializeDefaults();
  *this = dayNumber;
}

CV_Date::CV_Date(int year, int month, int day) {
  InitializeDefaults();
  // SetMDY takes month, day, year, unlike this constructor's year, month, day.
  SetMDY(month, day, year);
}

CV_Date::CV_Date(const char* text) {
  InitializeDefaults();
  CnvFromString(text);
}

// An invalid date is copied as the defaults, not as any parts it kept.
CV_Date::CV_Date(const CV_Date& other) {
  if (other.IsValid()) {
    year_ = other.year_;
    month_ = other.month_;
    day_ = other.day_;
    dayNumber_ = other.dayNumber_;
    separator_ = other.separator_;
    format_ = other.format_;
    error_ = other.error_;
  } else {
    InitializeDefaults();
  }
}

CV_Date::~CV_Date() = default;

// Day number -1 means none; a new date stays DATE_INVALID until something sets it.
void CV_Date::InitializeDefaults() {
  year_ = month_ = day_ = 0;
  dayNumber_ = -1;
  separator_ = '/';
  format_ = "mm/dd/yyyy";
  error_ = DATE_INVALID;
}

// Any failure wipes the parts back to the defaults and keeps the given error; DATE_OK leaves the
// parts alone.
CV_Date::DATE_ERR CV_Date::SetError(DATE_ERR error) {
  error_ = error;
  if (error != DATE_OK) {
    InitializeDefaults();
    error_ = error;
  }
  return error;
}

// Counts from the nearest century start below year, adding whole years, then the year's months,
// then day - 1. Example 2024-03-10: 36524 + 8766 (24 years, 6 leap) + 60 (Jan, leap Feb) + 9 =
// 45359. day is not checked against its month, so 2024-02-30 gives the same number as 2024-03-01.
CV_Date::DATE_ERR CV_Date::CnvToLong(int year, int month, int day, int32_t* dayNumber) {
  if (year < kFirstYear || year > kLastYear || month > 12) return DATE_INVALID;
  int c = 0;
  while (c + 1 < static_cast<int>(std::size(kCenturyYear)) && kCenturyYear[c + 1] <= year) ++c;
  // Summed in 64 bits so a large day cannot overflow before the range check.
  int64_t n = kCenturyDay[c];
  for (int y = kCenturyYear[c]; y < year; ++y) n += yearLength(y);
  for (int m = 1; m < month; ++m) n += monthLength(m, year);
  n += static_cast<int64_t>(day) - 1;
  // A day number before 1900-01-01 would read as "none" (-1) or worse.
  if (n < 0 || n > INT32_MAX) return DATE_INVALID;
  *dayNumber = static_cast<int32_t>(n);
  return DATE_OK;
}

// The inverse of CnvToLong: steps down century, year and month while the remaining days cover them
// whole.
CV_Date::DATE_ERR CV_Date::CnvFromLong(int* year, int* month, int* day, int32_t dayNumber) {
  if (dayNumber < 0 || dayNumber > kLastConvertibleDay) return DATE_INVALID;
  // The century walk stays inside the table because dayNumber is at most 219145, below its last
  // entry.
  int c = 0;
  while (kCenturyDay[c + 1] <= dayNumber) ++c;
  int y = kCenturyYear[c];
  int32_t rest = dayNumber - kCenturyDay[c];
  while (rest >= yearLength(y)) rest -= yearLength(y++);
  int m = 1;
  while (rest >= monthLength(m, y)) rest -= monthLength(m++, y);
  *year = y;
  *month = m;
  *day = rest + 1;
  return DATE_OK;
}

// Writes yyyymmdd and its terminator, so buffer needs 9 bytes; an invalid date gives an empty
// string.
CV_Date::DATE_ERR CV_Date::CnvToString(char* buffer) const {
  if (!IsValid()) {
    buffer[0] = '\0';
    return DATE_INVALID;
  }
  std::snprintf(buffer, 9, "%04d%02d%02d", year_, month_, day_);
  return DATE_OK;
}

CV_Date::DATE_ERR CV_Date::CnvFromString(const char* text) {
  // The text must hold the whole form: a shorter one would be read past its end.
  if (text == nullptr || ::strnlen(text, 8) < 8) return SetError(DATE_INVALID);
  // "20250310" reads as year 2025, month 3, day 10.
  const int year = digits(text, 0, 4), month = digits(text, 4, 2), day = digits(text, 6, 2);
  if (year < 0 || month < 0 || day < 0 || month > 12) return SetError(DATE_INVALID);
  year_ = year;
  month_ = month;
  day_ = day;
  int32_t n = 0;
  if (CnvToLong(year, month, day, &n) != DATE_OK) return DATE_INVALID;  // parts kept, day number as it was
  dayNumber_ = n;
  error_ = DATE_OK;
  return DATE_OK;
}

// Derives the day number from the current parts; a failure wipes the parts through SetError.
CV_Date::DATE_ERR CV_Date::convertParts() {
  int32_t n = 0;
  if (CnvToLong(year_, month_, day_, &n) != DATE_OK) return SetError(DATE_INVALID);
  dayNumber_ = n;
  return SetError(DATE_OK);
}

// Parts are set only from a number CnvFromLong accepts; anything else resets the date.
CV_Date& CV_Date::operator=(const int32_t& dayNumber) {
  int y = 0, m = 0, d = 0;
  if (CnvFromLong(&y, &m, &d, dayNumber) != DATE_OK) {
    SetError(DATE_INVALID);
    return *this;
  }
  year_ = y;
  month_ = m;
  day_ = d;
  dayNumber_ = dayNumber;
  SetError(DATE_OK);
  return *this;
}

// An invalid source leaves this date unchanged, unlike the copy constructor, which resets.
CV_Date& CV_Date::operator=(const CV_Date& other) {
  if (this != &other && other.IsValid()) {
    year_ = other.year_;
    month_ = other.month_;
    day_ = other.day_;
    dayNumber_ = other.dayNumber_;
    separator_ = other.separator_;
    format_ = other.format_;
    error_ = other.error_;
  }
  return *this;
}

CV_Date& CV_Date::operator=(const char* text) {
  CnvFromString(text);
  return *this;
}

// An invalid date equals nothing, not even another invalid date.
bool CV_Date::operator==(const int32_t& dayNumber) const { return IsValid() && dayNumber_ == dayNumber; }
bool CV_Date::operator==(const CV_Date& other) const {
  return IsValid() && other.IsValid() && dayNumber_ == other.dayNumber_;
}
// Compares in the yyyymmdd form; a null or empty text never matches.
bool CV_Date::operator==(const char* text) const {
  if (!IsValid() || text == nullptr || text[0] == '\0') return false;
  char own[9];
  CnvToString(own);
  return std::strcmp(own, text) == 0;
}

// Only month and year move; day_ is kept. Example: month 11 + 3 gives m = 14, k = 1, so the next
// year's month 2; month 12 + 12 gives m = 24, k = 1, month 12.
CV_Date::DATE_ERR CV_Date::AddMonths(unsigned months) {
  int64_t m = static_cast<int64_t>(month_) + months;
  int64_t y = year_;
  if (m > 12) {
    const int64_t k = (m - 1) / 12;
    y += k;
    m -= 12 * k;
  }
  year_ = clampToInt(y);
  month_ = static_cast<int>(m);
  return convertParts();
}

// Example: month 3 - 5 gives m = -2, k = 1, month 10 of the year before; month 12 - 24 gives m =
// -12, k = 2, month 12 two years back.
CV_Date::DATE_ERR CV_Date::SubMonths(unsigned months) {
  int64_t m = static_cast<int64_t>(month_) - months;
  int64_t y = year_;
  if (m <= 0) {
    const int64_t k = -m / 12 + 1;
    y -= k;
    m += 12 * k;
  }
  year_ = clampToInt(y);
  month_ = static_cast<int>(m);
  return convertParts();
}

CV_Date::DATE_ERR CV_Date::AddYears(unsigned years) {
  year_ = clampToInt(static_cast<int64_t>(year_) + years);
  return convertParts();
}

CV_Date::DATE_ERR CV_Date::SubYears(unsigned years) {
  year_ = clampToInt(static_cast<int64_t>(year_) - years);
  return convertParts();
}

CV_Date::DATE_ERR CV_Date::SetMDY(int month, int day, int year) {
  year_ = year;
  month_ = month;
  day_ = day;
  return convertParts();
}

CV_Date::DATE_ERR CV_Date::SetToCurrentDate() {
  const platform::clock::DateTime now = platform::clock::localNow();
  return SetMDY(now.month, now.day, now.year);
}

// Returns today's number without changing this date, but a failed conversion still resets it.
int32_t CV_Date::GetCurrentDate() {
  const platform::clock::DateTime now = platform::clock::localNow();
  int32_t n = -1;
  if (CnvToLong(now.year, now.month, now.day, &n) != DATE_OK) {
    SetError(DATE_INVALID);
    return -1;
  }
  return n;
}

// An invalid date reports zeros; null pointers are skipped.
void CV_Date::GetMDY(int* month, int* day, int* year) {
  const bool valid = IsValid();
  if (month) *month = valid ? month_ : 0;
  if (day) *day = valid ? day_ : 0;
  if (year) *year = valid ? year_ : 0;
}

// Returns buffer so the call can be used inside an expression; it needs 9 bytes.
char* CV_Date::ToString(char* buffer) {
  CnvToString(buffer);
  return buffer;
}

// ---- CV_Time ----------------------------------------------------------------------------------------------

CV_Time::CV_Time() { InitializeDefaults(); }

// Takes hundredths of a second since midnight, converted by the assignment below.
CV_Time::CV_Time(int32_t hundredths) {
  InitializeDefaults();
  *this = hundredths;
}

// The parts are stored before the check; a failure wipes them through SetError.
CV_Time::CV_Time(int hour, int minute, int second, int hundredths) {
  InitializeDefaults();
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  hundredths_ = hundredths;
  int32_t total = 0;
  if (CnvToHSeconds(hour, minute, second, hundredths, &total) != TIME_OK) {
    SetError(TIME_INVALID);
    return;
  }
  total_ = total;
  error_ = TIME_OK;
}

CV_Time::CV_Time(const char* text) {
  InitializeDefaults();
  CnvFromString(text);
}

CV_Time::CV_Time(const CV_Time& other) {
  if (other.IsValid()) {
    hour_ = other.hour_;
    minute_ = other.minute_;
    second_ = other.second_;
    hundredths_ = other.hundredths_;
    total_ = other.total_;
    separator_ = other.separator_;
    format_ = other.format_;
    error_ = other.error_;
  } else {
    InitializeDefaults();
  }
}

CV_Time::~CV_Time() = default;

// A total of -1 means none; a new time stays TIME_INVALID until set.
void CV_Time::InitializeDefaults() {
  hour_ = minute_ = second_ = hundredths_ = 0;
  total_ = -1;
  separator_ = ':';
  format_ = "hh:mm:ss tt";
  error_ = TIME_INVALID;
}

CV_Time::TIME_ERR CV_Time::SetError(TIME_ERR error) {
  error_ = error;
  if (error != TIME_OK) {
    InitializeDefaults();
    error_ = error;
  }
  return error;
}

// Minute and second may be 60. Example 13:45:30.25: 25 + 3000 + 270000 + 4680000 = 4953025.
CV_Time::TIME_ERR CV_Time::CnvToHSeconds(int hour, int minute, int second, int hundredths, int32_t* total) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 60 || second < 0 || second > 60 || hundredths < 0 ||
      hundredths > 99)
    return TIME_INVALID;
  *total = hundredths + second * 100 + minute * 6000 + hour * 360000;
  return TIME_OK;
}

// Example 4953025: hour 13, and 49530 % 3600 = 2730 seconds gives minute 45, second 30, hundredths
// 25; a total of exactly kDayHundredths gives hour 24.
CV_Time::TIME_ERR CV_Time::CnvFromHSeconds(int* hour, int* minute, int* second, int* hundredths, int32_t total) {
  if (total < 0 || total > kDayHundredths) return TIME_INVALID;
  *hundredths = total % 100;
  *hour = total / 360000;
  *minute = (total / 100 % 3600) / 60;
  *second = (total / 100 % 3600) % 60;
  return TIME_OK;
}

// Writes hours and minutes only ("1345"); buffer needs 5 bytes.
CV_Time::TIME_ERR CV_Time::CnvToString(char* buffer) const {
  if (!IsValid()) {
    buffer[0] = '\0';
    return TIME_INVALID;
  }
  std::snprintf(buffer, 5, "%02d%02d", hour_, minute_);
  return TIME_OK;
}

CV_Time::TIME_ERR CV_Time::CnvFromString(const char* text) {
  if (text == nullptr) return SetError(TIME_INVALID);
  const size_t length = std::strlen(text);
  // An odd length, or less than hours and minutes, is not a time text.
  if (length < 4 || length % 2 != 0) return SetError(TIME_INVALID);
  // "1345" is 13:45; six digits add seconds, eight add hundredths, and even lengths past eight are
  // read only to the eighth digit.
  const int hour = digits(text, 0, 2), minute = digits(text, 2, 2);
  const int second = length >= 6 ? digits(text, 4, 2) : 0;
  const int hundredths = length >= 8 ? digits(text, 6, 2) : 0;
  // A non-digit resets the time to the defaults with TIME_INVALID.
  if (hour < 0 || minute < 0 || second < 0 || hundredths < 0) return SetError(TIME_INVALID);
  int32_t total = 0;
  if (CnvToHSeconds(hour, minute, second, hundredths, &total) != TIME_OK) {
    // Out of range: the defaults, counted as valid.
    InitializeDefaults();
    error_ = TIME_OK;
    return TIME_OK;
  }
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  hundredths_ = hundredths;
  total_ = total;
  error_ = TIME_OK;
  return TIME_OK;
}

CV_Time& CV_Time::operator=(const int32_t& hundredths) {
  int h = 0, m = 0, s = 0, t = 0;
  if (CnvFromHSeconds(&h, &m, &s, &t, hundredths) != TIME_OK) {
    SetError(TIME_INVALID);
    return *this;
  }
  hour_ = h;
  minute_ = m;
  second_ = s;
  hundredths_ = t;
  total_ = hundredths;
  SetError(TIME_OK);
  return *this;
}

// An invalid source leaves this time unchanged.
CV_Time& CV_Time::operator=(const CV_Time& other) {
  if (this != &other && other.IsValid()) {
    hour_ = other.hour_;
    minute_ = other.minute_;
    second_ = other.second_;
    hundredths_ = other.hundredths_;
    total_ = other.total_;
    separator_ = other.separator_;
    format_ = other.format_;
    error_ = other.error_;
  }
  return *this;
}

CV_Time& CV_Time::operator=(const char* text) {
  CnvFromString(text);
  return *this;
}

bool CV_Time::operator==(const int32_t& hundredths) const { return IsValid() && total_ == hundredths; }
bool CV_Time::operator==(const CV_Time& other) const { return IsValid() && other.IsValid() && total_ == other.total_; }
// Only hours and minutes are compared, so "1345" matches 13:45:30.
bool CV_Time::operator==(const char* text) const {
  if (!IsValid() || text == nullptr || text[0] == '\0') return false;
  char own[5];
  CnvToString(own);
  return std::strcmp(own, text) == 0;
}

// Checked before any part is stored; hundredths become 0.
CV_Time::TIME_ERR CV_Time::SetHMS(int hour, int minute, int second) {
  int32_t total = 0;
  if (CnvToHSeconds(hour, minute, second, 0, &total) != TIME_OK) return SetError(TIME_INVALID);
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  hundredths_ = 0;
  total_ = total;
  return SetError(TIME_OK);
}

CV_Time::TIME_ERR CV_Time::SetFromSeconds(int32_t seconds) {
  // In 64 bits so a large second count cannot overflow; 3600 seconds gives 360000, 01:00:00.
  const int64_t total = static_cast<int64_t>(seconds) * 100;
  if (total < 0 || total > kDayHundredths) return SetError(TIME_INVALID);
  *this = static_cast<int32_t>(total);
  return error_;
}

// Returns the current time without changing this one; hundredths are 0.
int32_t CV_Time::GetTheCurrentTime() {
  const platform::clock::DateTime now = platform::clock::localNow();
  int32_t total = -1;
  if (CnvToHSeconds(now.hour, now.minute, now.second, 0, &total) != TIME_OK) {
    SetError(TIME_INVALID);
    return -1;
  }
  return total;
}

void CV_Time::GetHM(int* hour, int* minute) {
  const bool valid = IsValid();
  // 99 stands for a part of an invalid time.
  if (hour) *hour = valid ? hour_ : 99;
  if (minute) *minute = valid ? minute_ : 99;
}

void CV_Time::GetHMS(int* hour, int* minute, int* second) {
  GetHM(hour, minute);
  if (second) *second = IsValid() ? second_ : 99;
}

void CV_Time::GetHMST(int* hour, int* minute, int* second, int* hundredths) {
  GetHMS(hour, minute, second);
  if (hundredths) *hundredths = IsValid() ? hundredths_ : 99;
}

// The buffer needs 5 bytes.
char* CV_Time::ToString(char* buffer) {
  CnvToString(buffer);
  return buffer;
}
