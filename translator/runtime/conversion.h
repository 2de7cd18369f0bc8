// File: translator/runtime/conversion.h
// Field type conversion between the runtime's canonical value texts (dates "YYYYMMDD", times "HHMM", numbers
// in decimal, flags "1"/"0") and free text in the user's regional date and time format; the character-map
// translation of text values; and the mapping of interface-file codes to engine codes.
//
// Type letters: 'A' text, 'D' date, 'T' time, 'N' number, 'B' flag, 'P' phone, 'Y' converted only to itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvutil/day_numbers.h"
#include "cvutil/memory.h"

namespace translator {

using cvutil::IntlFormat;

// Engine codes of the conversions.
inline constexpr int32_t kSourceEmpty = 4001;
inline constexpr int32_t kValueCut = 4010;
inline constexpr int32_t kNoConversion = 4095;
inline constexpr int32_t kInvalidValue = 4096;
inline constexpr int32_t kBadTimeText = 6007;
inline constexpr int32_t kBadDateText = 6008;

// One conversion. The result is appended to the text already in target (at most targetSize - 1 characters in
// all); sourceBase/sourceNegate relate a number source to the date or time it counts from, targetBase/
// targetNegate a number target to its date or time (a negative base, or the negate flag, means "before").
struct ConversionRequest {
  const IntlFormat* format = nullptr;
  char sourceType = 'A';
  uint32_t sourceAttributes = 0;  // not read
  const char* source = nullptr;
  int32_t sourceLength = 0;
  int32_t sourceBase = 0;
  bool sourceNegate = false;
  char targetType = 'A';
  uint32_t targetAttributes = 0;  // 0x00400000: an inverted flag
  char* target = nullptr;
  int32_t targetSize = 0;
  int32_t targetBase = 0;
  bool targetNegate = false;
  bool emptyWhenZero = false;  // number -> time: a zero value gives the empty text
};

// 0, 4001 (source empty), 4010 (result cut to fit, or source length 0), 4095 (no conversion between these
// types), 4096 (the source is not a valid value of its type). Nothing is appended on failure.
int32_t ConvertFieldValue(const ConversionRequest& request);

bool IsNumberText(std::string_view text);
bool IsFlagText(std::string_view text);
int32_t DaysInMonth(int32_t month, int32_t year);

int32_t ParseIntlTime(const IntlFormat& format, const char* text, int32_t& hour, int32_t& minute);
int32_t IntlTimeToSeconds(const IntlFormat& format, const char* text, int32_t& seconds);
int32_t ParseIntlDate(const IntlFormat& format, const char* text, int32_t& month, int32_t& day, int32_t& year);
int32_t IntlDateToDayNumber(const IntlFormat& format, const char* text, int32_t& dayNumber);
std::string FormatIntlTime(const IntlFormat& format, int32_t hour, int32_t minute);
std::string SecondsToIntlTime(const IntlFormat& format, int32_t seconds);
std::string FormatIntlDate(const IntlFormat& format, int32_t month, int32_t day, int32_t year);
std::string DayNumberToIntlDate(const IntlFormat& format, int32_t dayNumber);

// Copies source through a 256-byte character table into out, replacing each occurrence of `from` (1 or 2
// characters) by `to` (1 or 2; 3 at most together). The output holds at most `limit` characters and a NUL.
// 0; 4010 when the limit or the buffer's own cap cut the text; 4003 out of memory; 4094 a bad substitution.
int32_t ApplyCharacterMap(const char* source, int32_t length, std::string_view from, std::string_view to,
                          const std::array<uint8_t, 256>& table, int32_t limit, cvutil::GrowBuffer& out);

// An interface-file code as an engine code: 0 -> 0, 3106 -> 4010, 3107 -> 4006, 3109/3110 -> 4007,
// 3118 -> 4003, anything else -> 4097 (logged).
int32_t MapInterfaceFileError(int32_t code);

// Seconds since local midnight now.
int32_t CurrentTimeOfDay();

}  // namespace translator
