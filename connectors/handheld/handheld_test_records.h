// File: connectors/handheld/handheld_test_records.h
// Handheld records as the handheld's own applications store them, typed from the layouts (never produced by the
// codec under test), for the road tests that seed the emulated handheld: address, to-do and date-book records,
// and the packed-date helpers that read them back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"

namespace handheld::test_records {

// The system number the engine knows the handheld by.
inline constexpr int32_t kHandheldSystem = 170;

inline std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string z(const std::string& s) { return s + '\0'; }
inline int32_t dayOf(int y, int m, int d) {
  int32_t n = 0;
  cvutil::DateToDayNumber(m, d, y, n);
  return n;
}
// A packed date as YYYYMMDD, "-" for none.
inline std::string dateText(uint16_t packed) {
  const int32_t n = unpackDate(packed);
  if (n == 0) return "-";
  int32_t m = 0, d = 0, y = 0;
  cvutil::DayNumberToDate(n, m, d, y);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

// An address record: phone labels (position 4 holds the e-mail), contents flags, company offset, then the last
// name, first name, company and e-mail that are not empty.
inline std::string addressRecord(const std::string& last, const std::string& first, const std::string& company = "",
                                 const std::string& email = "") {
  uint32_t flags = 0;
  std::string texts;
  uint8_t companyOffset = 0;
  const std::string names[] = {last, first, company};
  for (int bit = 0; bit < 3; ++bit) {
    if (names[bit].empty()) continue;
    if (bit == 2) companyOffset = static_cast<uint8_t>(1 + texts.size());
    flags |= 1u << bit;
    texts += z(names[bit]);
  }
  if (!email.empty()) {
    flags |= 1u << 7;  // phone position 4
    texts += z(email);
  }
  return u16(0x0004) + u16(0x3210) +                                                    // phone labels of positions 0-4
         u16(static_cast<uint16_t>(flags >> 16)) + u16(static_cast<uint16_t>(flags)) +  // contents flags
         std::string(1, static_cast<char>(companyOffset)) + texts;
}
// A to-do: due date (0xFFFF none), priority with the completed bit, description, note.
inline std::string todoRecord(const std::string& description, int32_t due, int priority, bool done = false) {
  return u16(due ? packDate(due) : 0xFFFF) + std::string(1, static_cast<char>(priority | (done ? 0x80 : 0))) +
         z(description) + z("");
}
// A timed appointment of one day, repeating weekly on the given weekday bits when weekly, with exclusions.
inline std::string dateRecord(const std::string& description, int32_t day, int startHour, int endHour,
                              uint8_t weekly = 0, const std::vector<int32_t>& excluded = {}) {
  std::string r = u16(packTime(startHour * 3600, false)) + u16(packTime(endHour * 3600, false)) + u16(packDate(day));
  uint8_t flags = 0x04;  // a description
  std::string repeat;
  if (weekly) {
    flags |= 0x20;
    repeat = std::string("\x02\x00", 2) +                                       // weekly
             u16(0xFFFF) +                                                      // no end date
             std::string(1, '\x01') +                                           // every week
             std::string(1, static_cast<char>(weekly)) + std::string(2, '\0');  // on these days, week starts Sunday
    if (!excluded.empty()) {
      flags |= 0x08;
      repeat += u16(static_cast<uint16_t>(excluded.size()));
      for (int32_t d : excluded) repeat += u16(packDate(d));
    }
  }
  return r + std::string{static_cast<char>(flags), 0} + repeat + z(description);
}

}  // namespace handheld::test_records
