// File: organizer/api/internal/field_bytes.h
// The forms VerdelApi moves the Organizer library's field values between: texts from fixed-size fields,
// little words read from a field's bytes, the byte forms of words, keys and date-times it writes back, and
// the date and time texts the engine exchanges (CV_Date and CV_Time). Used by VerdelApi's method files only.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "organizer/api/cv_date_time.h"
#include "organizer/api/internal/values.h"
#include "outside/orgapi32/api.h"

namespace organizer::internal {

// A NUL-terminated text of at most max bytes from a fixed-size field.
inline std::string fieldText(const char* text, size_t max) { return std::string(text, ::strnlen(text, max)); }

inline uint32_t readU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t readU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline std::string u32Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string u16Bytes(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
inline std::string dtBytes(const outside::orgapi32::OrgDateTime& dt) {
  return std::string(reinterpret_cast<const char*>(&dt), 8);
}
inline outside::orgapi32::OrgDateTime dtOf(const std::string& bytes) {
  outside::orgapi32::OrgDateTime dt{};
  std::memcpy(&dt, bytes.data(), std::min<size_t>(bytes.size(), 8));
  return dt;
}
// The date-time of a date (00:00:00).
inline outside::orgapi32::OrgDateTime dateValue(CV_Date& d) {
  outside::orgapi32::OrgDateTime dt{};
  dt.wYear = static_cast<uint16_t>(d.GetYear());
  dt.bMonth = static_cast<uint8_t>(d.GetMonth());
  dt.bDay = static_cast<uint8_t>(d.GetDay());
  return dt;
}

// The two words of a record key text "first|second" ({0, 0} without "|").
inline void readKey(const char* text, uint32_t key[2]) {
  const KeyWords k = parseKey(fieldText(text, 64));
  key[0] = k.first;
  key[1] = k.second;
}
// The eight bytes of a record key as the library looks it up.
inline std::string keyBytes(const uint32_t key[2]) { return u32Bytes(key[0]) + u32Bytes(key[1]); }

// A decimal number at the start of v, clamped to 32 bits; false when there is none.
inline bool isNumber(const std::string& v, long& n) {
  int64_t value = 0;
  if (!parseNumber(v, value)) return false;
  n = static_cast<long>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  return true;
}

// The day number of a date-time's date, or -1.
inline int32_t dayNumber(const outside::orgapi32::OrgDateTime& dt) {
  CV_Date d(dt.wYear, dt.bMonth, dt.bDay);
  return d.IsValid() ? d.GetNumberOfDays() : -1;
}
inline std::string dateText(const outside::orgapi32::OrgDateTime& dt) {
  CV_Date d(dt.wYear, dt.bMonth, dt.bDay);
  char buffer[9] = {};
  return d.ToString(buffer);
}
inline std::string dateTextOfDay(int32_t day) {
  CV_Date d(day);
  char buffer[9] = {};
  return d.ToString(buffer);
}
inline std::string timeText(int hour, int minute) {
  CV_Time t(hour, minute, 0, 0);
  char buffer[5] = {};
  return t.ToString(buffer);
}
inline int32_t secondsOfDay(const outside::orgapi32::OrgDateTime& dt) {
  return dt.bHour * 3600 + dt.bMinute * 60 + dt.bSecond;
}

}  // namespace organizer::internal
