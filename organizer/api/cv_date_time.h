// File: organizer/api/cv_date_time.h
// CV_Date and CV_Time: the date and time value classes of VerdelApi.DLL, exported with every member, and the
// conversions between Organizer's date and time values, day numbers and the texts the engine exchanges.
//
// A date holds year, month and day and a day number counted from 1900-01-01 (day 0), Gregorian leap years.
// Years 1900 to 2500 convert to day numbers; day numbers 0 to 219145 (2499-12-31) convert back, so a date in
// 2500 has a day number that cannot be turned back into a date. The day is not checked against its month
// (day 0 is the last day of the month before, 31 February is early March); a month above 12 is invalid, and so
// is a date whose day number would fall before 1900-01-01.
// A time holds hour, minute, second and hundredths and a total in hundredths of a second; minute and second
// 60 are accepted, a total of 8,640,000 is hour 24, a negative total is invalid.
// Texts are "YYYYMMDD" and "HHMM" (a time text may go on with seconds and hundredths, "HHMMSSHH"). A text
// shorter than its form, of odd length (times) or with a character that is not a digit is invalid.
//
// Every failed conversion leaves the object in its default state with the error code (SetError). Each object
// is used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/export.h"

class NIMBO_EXPORT CV_Date {
 public:
  enum DATE_ERR { DATE_OK = 0, DATE_INVALID = 16 };

  CV_Date();                        // invalid default: parts 0, day number -1, '/', "mm/dd/yyyy"
  explicit CV_Date(int32_t dayNumber);
  CV_Date(int year, int month, int day);
  explicit CV_Date(const char* text);  // "YYYYMMDD"
  CV_Date(const CV_Date& other);    // a copy of an invalid date is a default date
  ~CV_Date();

  CV_Date& operator=(const int32_t& dayNumber);
  CV_Date& operator=(const CV_Date& other);  // an invalid source leaves this object unchanged
  // A text whose parts are read but whose year lies outside 1900-2500 keeps the parts and the previous day
  // number (and validity); a malformed text makes the object invalid.
  CV_Date& operator=(const char* text);

  // True only when this date is valid and: the day numbers are equal; the other date is valid with the same
  // day number; the text is not empty and equals ToString().
  bool operator==(const int32_t& dayNumber) const;
  bool operator==(const CV_Date& other) const;
  bool operator==(const char* text) const;

  DATE_ERR AddMonths(unsigned months);
  DATE_ERR SubMonths(unsigned months);
  DATE_ERR AddYears(unsigned years);
  DATE_ERR SubYears(unsigned years);
  DATE_ERR SetMDY(int month, int day, int year);
  DATE_ERR SetToCurrentDate();
  // Today's day number; the held date is kept, but a failed conversion makes the object invalid.
  int32_t GetCurrentDate();

  void GetMDY(int* month, int* day, int* year);  // 0, 0, 0 when invalid
  int GetDay() { return day_; }
  int GetMonth() { return month_; }
  int GetYear() { return year_; }
  int32_t GetNumberOfDays() const { return dayNumber_; }
  int32_t ToLong() { return dayNumber_; }
  // Writes "YYYYMMDD" ("" when invalid) into buffer (9 bytes) and returns it.
  char* ToString(char* buffer);
  bool IsValid() const { return error_ == DATE_OK; }
  const char* GetDateFormatPtr() const { return format_.c_str(); }
  int DateFormatStringCharSize() const { return static_cast<int>(format_.size()); }
  char GetDateSeparator() const { return separator_; }
  void InitializeDefaults();

 private:
  DATE_ERR CnvFromLong(int* year, int* month, int* day, int32_t dayNumber);
  DATE_ERR CnvToLong(int year, int month, int day, int32_t* dayNumber);
  DATE_ERR CnvToString(char* buffer) const;
  DATE_ERR CnvFromString(const char* text);
  DATE_ERR SetError(DATE_ERR error);
  DATE_ERR convertParts();

  int year_ = 0;
  int month_ = 0;
  int day_ = 0;
  int32_t dayNumber_ = -1;
  char separator_ = '/';
  std::string format_;
  DATE_ERR error_ = DATE_INVALID;
};

class NIMBO_EXPORT CV_Time {
 public:
  enum TIME_ERR { TIME_OK = 0, TIME_INVALID = 32 };

  CV_Time();                       // invalid default: parts 0, total -1, ':', "hh:mm:ss tt"
  explicit CV_Time(int32_t hundredths);
  CV_Time(int hour, int minute, int second, int hundredths);
  explicit CV_Time(const char* text);  // "HHMM", "HHMMSS" or "HHMMSSHH"
  CV_Time(const CV_Time& other);   // a copy of an invalid time is a default time
  ~CV_Time();

  CV_Time& operator=(const int32_t& hundredths);
  CV_Time& operator=(const CV_Time& other);  // an invalid source leaves this object unchanged
  // A well-formed text whose parts are out of range resets the object to its defaults and counts as valid
  // (parts 0, total -1).
  CV_Time& operator=(const char* text);

  bool operator==(const int32_t& hundredths) const;
  bool operator==(const CV_Time& other) const;
  bool operator==(const char* text) const;

  TIME_ERR SetHMS(int hour, int minute, int second);
  TIME_ERR SetFromSeconds(int32_t seconds);
  // The current local time in hundredths (hundredths 0); the held time is kept, but a failed conversion makes
  // the object invalid.
  int32_t GetTheCurrentTime();

  void GetHM(int* hour, int* minute);  // 99 in every part when invalid
  void GetHMS(int* hour, int* minute, int* second);
  void GetHMST(int* hour, int* minute, int* second, int* hundredths);
  int GetHour() { return hour_; }
  int GetMinute() { return minute_; }
  int GetSecond() { return second_; }
  int GetHSecond() { return hundredths_; }
  int32_t GetNumberOfSeconds() { return total_ / 100; }
  int32_t GetNumberOfHSeconds() const { return total_; }
  int32_t ToLong() { return total_; }
  // Writes "HHMM" ("" when invalid) into buffer (5 bytes) and returns it.
  char* ToString(char* buffer);
  bool IsValid() const { return error_ == TIME_OK; }
  const char* GetTimeFormatPtr() const { return format_.c_str(); }
  int TimeFormatStringCharSize() const { return static_cast<int>(format_.size()); }
  char GetTimeSeparator() const { return separator_; }
  void InitializeDefaults();

 private:
  TIME_ERR CnvFromHSeconds(int* hour, int* minute, int* second, int* hundredths, int32_t total);
  TIME_ERR CnvToHSeconds(int hour, int minute, int second, int hundredths, int32_t* total);
  TIME_ERR CnvToString(char* buffer) const;
  TIME_ERR CnvFromString(const char* text);
  TIME_ERR SetError(TIME_ERR error);

  int hour_ = 0;
  int minute_ = 0;
  int second_ = 0;
  int hundredths_ = 0;
  int32_t total_ = -1;
  char separator_ = ':';
  std::string format_;
  TIME_ERR error_ = TIME_INVALID;
};
