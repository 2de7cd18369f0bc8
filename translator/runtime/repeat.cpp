// Repeat records, next occurrence and occurrence in a range.
#include "translator/runtime/repeat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cvutil/session_log.h"
#include "translator/runtime/internal/bytes.h"

namespace translator {

using internal::FieldReader;
using internal::FieldWriter;

namespace {

// The source name passed to every error report from this file.
constexpr const char* kSource = "core\\sync_libs\\cvtr\\REPEAT";
constexpr int32_t kLastDay = 219145;  // 2499-12-31

// ---- Calendar arithmetic (proleptic Gregorian; day 0 = Monday 1900-01-01) ----------------------------------

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of its counting year.
  y -= m <= 2;
  // Splits into 400-year eras of 146097 days each, which keeps the arithmetic correct for negative
  // years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// The raw count for 1900-01-01. Subtracting it makes that date day 0, and civil adds it back.
const int64_t kEpoch = daysFromCivil(1900, 1, 1);

struct Ymd {
  int32_t y, m, d;
};

// The inverse of daysFromCivil for this file's day numbers: the day goes back to the raw count, is
// split into era, year of era and day of year (counted from March), and is then turned into a
// month and day.
Ymd civil(int32_t day) {
  int64_t z = day + kEpoch + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // In the March-based count, January and February fall in the following calendar year, hence the
  // +1 for them.
  return {static_cast<int32_t>(y + (m <= 2)), static_cast<int32_t>(m), static_cast<int32_t>(d)};
}

bool leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m runs 1..12. February gets 29 in leap years.
int32_t monthDays(int32_t y, int32_t m) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && leap(y));
}

// A month counted from year 0: y * 12 + (m - 1).
int32_t monthIndex(const Ymd& v) { return v.y * 12 + v.m - 1; }

// The day of (month index, day of month), the day clamped to the month's length. False outside 1900..2499.
bool dayOf(int32_t index, int32_t dom, int32_t& out) {
  // Example: index 1900*12+1 = 22801 splits into year 1900, month 2.
  int32_t y = index / 12, m = index % 12 + 1;
  if (y < 1900 || y > 2499) return false;
  // A day of month past the month's end is clamped. For example, dom 31 in February 1901 gives the
  // 28th.
  out = static_cast<int32_t>(daysFromCivil(y, m, std::min(dom, monthDays(y, m))) - kEpoch);
  return true;
}
int32_t lastDom(int32_t index) { return monthDays(index / 12, index % 12 + 1); }

// 1 = Sunday .. 7 = Saturday.
int32_t weekdayOf(int32_t day) { return ((day + 1) % 7 + 7) % 7 + 1; }
// Days 1-7 are week 1 and days 29-31 are week 5.
int32_t weekOfMonth(int32_t dom) { return (dom - 1) / 7 + 1; }

// The k-th (5 = last) weekday w of a month.
bool kthWeekday(int32_t index, int32_t w, int32_t k, int32_t& out) {
  // Finds the month's last day through dayOf's clamp of 31, and the last day with weekday w on or
  // before it. It then steps back a week at a time while that day's week number exceeds k.
  // Example: if the last such day is the 30th (week 5), k=2 steps 30→23→16→9, and k=5 keeps the
  // 30th.
  int32_t last = 0;
  if (!dayOf(index, 31, last)) return false;
  int32_t d = last - (weekdayOf(last) - w + 7) % 7;
  int32_t dom = lastDom(index) - (last - d);
  while (weekOfMonth(dom) > k) d -= 7, dom -= 7;
  out = d;
  return true;
}

// Kind 9 is Monday..Friday (2..6) and kind 10 is Sunday or Saturday. Any other kind, 8 included,
// matches every day.
bool isKind(int32_t day, int32_t kind) {
  int32_t w = weekdayOf(day);
  if (kind == 9) return w >= 2 && w <= 6;
  if (kind == 10) return w == 1 || w == 7;
  return true;
}

// The n-th (5 = last) day of a kind (8 any, 9 weekday, 10 weekend day) of a month.
bool nthOfKind(int32_t index, int32_t n, int32_t kind, int32_t& out) {
  int32_t first = 0, last = 0;
  if (!dayOf(index, 1, first) || !dayOf(index, 31, last)) return false;
  if (n == 5) {
    int32_t d = last;
    while (!isKind(d, kind)) --d;
    out = d;
    return true;
  }
  int32_t seen = 0;
  for (int32_t d = first; d <= last; ++d) {
    if (isKind(d, kind) && ++seen == n) {
      out = d;
      return true;
    }
  }
  return false;
}

// year*12 is divisible by 3, so this lands on January, April, July or October. Example: June 1900
// is 22805, and 22805 - 2 = 22803, which is April 1900.
int32_t quarterOf(int32_t index) { return index - index % 3; }  // the quarter's first month

int32_t countFlags(std::span<const int16_t> flags) {
  return static_cast<int32_t>(std::count_if(flags.begin(), flags.end(), [](int16_t f) { return f != 0; }));
}

// longest caps days per occurrence relative to the frequency, in PutRepeat. The flags name the
// fields PutRepeat copies for a type and ValidateRepeat requires to be non-zero.
struct TypeInfo {
  int32_t longest;
  bool dayOfMonth, month, weekday, week, weekdayFlags, monthFlags, weekFlags;
};
// The fields each type uses (and needs non-zero) and its longest occurrence.
constexpr TypeInfo kTypes[16] = {
    {30, false, false, false, false, false, false, false},  // 0 not repeating
    {1, false, false, false, false, false, false, false},   // 1 every n days
    {7, false, false, true, false, false, false, false},    // 2 every n weeks on a weekday
    {30, true, false, false, false, false, false, false},   // 3 every n months on a day
    {30, false, false, true, true, false, false, false},    // 4 every n months on the k-th weekday
    {365, true, true, false, false, false, false, false},   // 5 every n years on a day and month
    {365, false, true, true, true, false, false, false},    // 6 every n years on the k-th weekday of a month
    {30, true, false, false, false, false, true, false},    // 7 a day of the flagged months
    {30, false, false, false, false, true, true, true},     // 8 flagged weekdays, weeks and months
    {0, false, false, false, false, false, false, false},   // 9 invalid
    {30, true, false, true, false, false, false, false},    // 10 every n months on the k-th day of a kind
    {365, true, true, true, false, false, false, false},    // 11 every n years on the k-th day of a kind
    {7, false, false, false, false, true, false, false},    // 12 every n weeks on flagged weekdays
    {90, true, false, false, false, false, false, false},   // 13 a day of every quarter
    {90, false, false, true, true, false, false, false},    // 14 the k-th or last weekday of every quarter
    {30, false, false, false, false, true, false, true},    // 15 every n months on flagged weekdays and weeks
};

}  // namespace

// ---- Image ---------------------------------------------------------------------------------------------------------

std::array<uint8_t, kRepeatImageSize> EncodeRepeatImage(const RepeatRecord& r) {
  // Writes into a zero-filled buffer at the fixed offsets, so the bytes from +134 on always stay
  // zero.
  std::vector<uint8_t> out(kRepeatImageSize, 0);
  FieldWriter w(out);
  w.s16(0, r.type);
  w.s32(2, r.start);
  w.s32(6, r.end);
  w.s16(10, r.frequency);
  w.s16(12, r.days);
  w.raw(14, r.startField.data(), 31);
  w.raw(45, r.endField.data(), 31);
  w.s16(76, r.dayOfMonth);
  w.s16(78, r.month);
  w.s16(80, r.weekday);
  w.s16(82, r.week);
  for (size_t i = 0; i < 7; ++i) w.s16(84 + 2 * i, r.weekdays[i]);
  for (size_t i = 0; i < 12; ++i) w.s16(98 + 2 * i, r.months[i]);
  for (size_t i = 0; i < 5; ++i) w.s16(122 + 2 * i, r.weeks[i]);
  // A longer list's count is clamped to 32767 in the image, while the list written beside it keeps
  // every entry.
  w.s16(132, static_cast<int16_t>(std::min<size_t>(r.exclusions.size(), INT16_MAX)));
  std::array<uint8_t, kRepeatImageSize> image{};
  std::copy(out.begin(), out.end(), image.begin());
  return image;
}

// A short image is copied into a zeroed full-size buffer first, so every field past its end reads
// as 0.
RepeatRecord DecodeRepeatImage(std::span<const uint8_t> image, int32_t* exclusionCount) {
  std::array<uint8_t, kRepeatImageSize> full{};
  std::copy_n(image.begin(), std::min(image.size(), kRepeatImageSize), full.begin());
  FieldReader r(full);
  RepeatRecord out;
  out.type = r.s16(0);
  out.start = r.s32(2);
  out.end = r.s32(6);
  out.frequency = r.s16(10);
  out.days = r.s16(12);
  r.raw(14, out.startField.data(), 31);
  r.raw(45, out.endField.data(), 31);
  // Forces a terminator whatever the stored bytes hold, so both names are at most 30 characters.
  out.startField[30] = out.endField[30] = '\0';
  out.dayOfMonth = r.s16(76);
  out.month = r.s16(78);
  out.weekday = r.s16(80);
  out.week = r.s16(82);
  for (size_t i = 0; i < 7; ++i) out.weekdays[i] = r.s16(84 + 2 * i);
  for (size_t i = 0; i < 12; ++i) out.months[i] = r.s16(98 + 2 * i);
  for (size_t i = 0; i < 5; ++i) out.weeks[i] = r.s16(122 + 2 * i);
  if (exclusionCount) *exclusionCount = r.s16(132);
  return out;
}

bool IsRepeating(const RepeatRecord& r) { return r.type != 0 || r.numDays() != 1; }

// Types outside 0..15 give 0 rather than indexing past the table.
int32_t LongestOccurrence(int32_t type) { return type >= 0 && type <= 15 ? kTypes[type].longest : 0; }

// Checks run in a fixed order and only the first missing field is named, e.g. "type=4: no week"
// for a type 4 record whose week is 0.
int32_t ValidateRepeat(const RepeatRecord& r, std::string* detail) {
  auto bad = [&](std::string text) {
    if (detail) *detail = std::move(text);
    return kBadRepeat;
  };
  if (r.start < 0) return bad("Bad Start Date");
  if (r.end < -1) return bad("Bad Stop Date");
  if (r.type < 0 || r.type > 15 || r.type == 9) return bad("Bad repeat type " + std::to_string(r.type));
  const TypeInfo& t = kTypes[r.type];
  std::string field;
  if (t.dayOfMonth && r.dayOfMonth == 0) field = "day of month";
  else if (t.month && r.month == 0) field = "month";
  else if (t.weekday && r.weekday == 0) field = "weekday";
  else if (t.week && r.week == 0) field = "week";
  else if (t.weekdayFlags && countFlags(r.weekdays) == 0) field = "weekday flags";
  else if (t.monthFlags && countFlags(r.months) == 0) field = "month flags";
  else if (t.weekFlags && countFlags(r.weeks) == 0) field = "week flags";
  if (!field.empty()) return bad("type=" + std::to_string(r.type) + ": no " + field);
  return 0;
}

// ---- Put and read ----------------------------------------------------------------------------------------------

int32_t PutRepeat(TranslatorEnv& env, const RepeatRecord& in, const char* startField, const char* endField,
                  RepeatFieldIo& io) {
  (void)env;
  if (in.type == 0 && in.numDays() == 1) return 0;
  // Builds a fresh record so that fields the type does not use stay zero in the image. Frequency
  // and days are normalised to at least 1.
  RepeatRecord t;
  t.type = in.type;
  t.start = in.start;
  t.end = in.end;
  t.frequency = in.freq();
  t.days = in.numDays();
  // Out-of-table types copy no type fields and are then rejected by ValidateRepeat.
  if (in.type >= 0 && in.type <= 15) {
    const TypeInfo& info = kTypes[in.type];
    if (info.dayOfMonth) t.dayOfMonth = in.dayOfMonth;
    if (info.month) t.month = in.month;
    if (info.weekday) t.weekday = in.weekday;
    if (info.week) t.week = in.week;
    if (info.weekdayFlags) t.weekdays = in.weekdays;
    if (info.monthFlags) t.months = in.months;
    if (info.weekFlags) t.weeks = in.weeks;
  }
  // Exclusions before the start, or after a set end (-1 means open), are dropped, along with them
  // the count stored in the image.
  for (int32_t d : in.exclusions) {
    if (d >= in.start && (in.end == -1 || d <= in.end)) t.exclusions.push_back(d);
  }
  std::string detail;
  if (ValidateRepeat(t, &detail) != 0) return cvutil::ReportErrorS(kSource, __LINE__, detail.c_str(), kBadRepeat);
  // Widened to 64 bits before multiplying. Example: type 2 (longest 7) with frequency 2 allows 14
  // days, so 20 days is reported and days becomes 1, but the write goes on.
  if (int64_t(LongestOccurrence(t.type)) * t.frequency < t.days) {
    char text[64];
    std::snprintf(text, sizeof text, "type=%d, freq=%d, numDays=%d", t.type, t.frequency, t.days);
    cvutil::ReportErrorS(kSource, __LINE__, text, kBadRepeat);  // noted, not a failure
    t.days = 1;
  }
  // snprintf truncates each name to 30 characters plus the terminator. A null name is stored
  // empty.
  std::snprintf(t.startField.data(), t.startField.size(), "%s", startField ? startField : "");
  std::snprintf(t.endField.data(), t.endField.size(), "%s", endField ? endField : "");
  auto image = EncodeRepeatImage(t);
  if (io.PutField("_repBasic", image) != 0) return cvutil::ReportErrorS(kSource, __LINE__, "_repBasic", kRepeatFieldFailed);
  if (!t.exclusions.empty()) {
    // Each exclusion is stored as 4 bytes, in list order.
    std::vector<uint8_t> list(4 * t.exclusions.size());
    for (size_t i = 0; i < t.exclusions.size(); ++i) internal::storeU32(list.data() + 4 * i, static_cast<uint32_t>(t.exclusions[i]));
    if (io.PutField("_repExcl", list) != 0) return cvutil::ReportErrorS(kSource, __LINE__, "_repExcl", kRepeatFieldFailed);
  }
  return 0;
}

int32_t ReadRepeat(RepeatFieldIo& io, RepeatRecord& out, bool driverForm, bool* repeating) {
  // Resets first, so every early return leaves a non-repeating record.
  out = RepeatRecord{};
  if (repeating) *repeating = false;
  std::vector<uint8_t> basic;
  int32_t rc = io.GetField("_repBasic", basic);
  // 4001 means the record has no such field, which counts as not repeating rather than as an
  // error.
  if (rc != 0 && rc != 4001) {
    // In driverForm a failing read is reported and answered with 4007. Otherwise the field layer's
    // own code is passed back unreported.
    return driverForm ? cvutil::ReportErrorS(kSource, __LINE__, "_repBasic", kRepeatFieldFailed) : rc;
  }
  if (rc == 4001 || basic.empty()) return 0;  // not repeating: type 0, one day, frequency 1
  if (repeating) *repeating = true;
  int32_t count = 0;
  // driverForm passes at most 142 bytes to the decoder, the other form the full 144. Anything not
  // passed reads as zero.
  out = DecodeRepeatImage(std::span(basic).first(std::min(basic.size(), driverForm ? size_t{142} : kRepeatImageSize)),
                          &count);
  if (count > 0) {
    std::vector<uint8_t> list;
    // A failing list read stops driverForm. The other form goes on with no exclusions.
    if (io.GetField("_repExcl", list) != 0) {
      if (driverForm) return cvutil::ReportErrorS(kSource, __LINE__, "_repExcl", kRepeatFieldFailed);
      list.clear();
    }
    // Takes the smaller of the stored count and the whole 4-byte entries present. Example: a count
    // of 5 with 12 bytes gives 3 exclusions.
    size_t n = std::min<size_t>(size_t(count), list.size() / 4);
    for (size_t i = 0; i < n; ++i) out.exclusions.push_back(static_cast<int32_t>(internal::loadU32(list.data() + 4 * i)));
  }
  return 0;
}

// ---- Next occurrence -------------------------------------------------------------------------------------------

int32_t NextOccurrence(const RepeatRecord& r, int32_t& current, int32_t& next) {
  const bool first = current == -1;
  const int32_t c = current;
  const int32_t f = r.freq();
  // Both the start and the current day must lie in the calendar. Current may also be -1.
  if (r.start < 0 || r.start > kLastDay || c < -1 || c > kLastDay) return kBadRepeat;
  const Ymd s = civil(r.start);
  const Ymd cv = first ? s : civil(c);
  int32_t out = -1;
  // For the month-based types. The search starts at the start's month for the first occurrence,
  // and otherwise f*stepMonths months after the current month. It then moves stepMonths at a time,
  // up to 2400 tries, until a candidate is on or after the start and after current. A month
  // outside 1900..2499 ends it with false.
  auto monthly = [&](auto&& inMonth, int32_t stepMonths) -> bool {
    int32_t index = first ? monthIndex(s) : monthIndex(cv) + f * stepMonths;
    // Yearly types pin the month within the year. Example: type 6 with month 3, current in
    // November 1950 and step 12 moves to November 1951, then resets to March 1951. That is not
    // after current, so the loop steps on to March 1952.
    if (r.type == 6 || r.type == 11) index = (index / 12) * 12 + r.month - 1;
    for (int guard = 0; guard < 2400; ++guard) {
      int32_t d = 0;
      if (!inMonth(index, d)) return false;
      if (d >= r.start && (first || d > c)) {
        out = d;
        return true;
      }
      index += stepMonths;
    }
    return false;
  };
  switch (r.type) {
    case 0:
      out = first ? r.start : c;
      break;
    case 1:
      out = first ? r.start : c + f;
      break;
    case 2:
      if (r.weekday < 1 || r.weekday > 7) return kBadRepeat;
      // The first occurrence is the first day on or after the start with the weekday. Example: a
      // start on a Wednesday (4) asking for Monday (2) adds (2-4+7)%7 = 5 days.
      out = first ? r.start + (r.weekday - weekdayOf(r.start) + 7) % 7 : c + 7 * f;
      break;
    case 12: {
      if (countFlags(r.weekdays) == 0) return kBadRepeat;
      // Starting from the day before the start lets the start itself be found. The week runs
      // Sunday..Saturday: a flagged later weekday in the same week is taken first, otherwise the
      // first flagged weekday one week on (first call) or f weeks on. Example: flags Monday and
      // Thursday, current a Thursday, f=2: no flag after 5, so the result is current - 3 + 14.
      int32_t base = first ? r.start - 1 : c;
      int32_t w = weekdayOf(base);
      int32_t found = 0;
      for (int32_t x = w + 1; x <= 7 && !found; ++x) found = r.weekdays[x - 1] ? x : 0;
      if (found) {
        out = base + (found - w);
      } else {
        for (int32_t x = 1; x <= 7 && !found; ++x) found = r.weekdays[x - 1] ? x : 0;
        out = base + (found - w) + (first ? 7 : 7 * f);
      }
      break;
    }
    case 3:
      if (r.dayOfMonth < 1 || r.dayOfMonth > 31) return kBadRepeat;
      if (!monthly([&](int32_t i, int32_t& d) { return dayOf(i, r.dayOfMonth, d); }, 1)) return kBadRepeat;
      break;
    case 4:
    case 6:
      if (r.weekday < 1 || r.weekday > 7 || r.week < 1 || r.week > 5) return kBadRepeat;
      if (r.type == 6 && (r.month < 1 || r.month > 12)) return kBadRepeat;
      if (!monthly([&](int32_t i, int32_t& d) { return kthWeekday(i, r.weekday, r.week, d); }, r.type == 4 ? 1 : 12)) {
        return kBadRepeat;
      }
      break;
    case 5: {
      if (r.dayOfMonth < 1 || r.dayOfMonth > 31 || r.month < 1 || r.month > 12) return kBadRepeat;
      // Starts from the start's year, or f years after the current year. It then advances one year
      // at a time until a day lands on or after the start and after current.
      int32_t year = first ? s.y : cv.y + f;
      for (;; ++year) {
        int32_t d = 0;
        if (!dayOf(year * 12 + r.month - 1, r.dayOfMonth, d)) return kBadRepeat;
        if (d >= r.start && (first || d > c)) {
          out = d;
          break;
        }
      }
      break;
    }
    case 7: {
      if (r.dayOfMonth < 1 || r.dayOfMonth > 31) return kBadRepeat;
      int32_t index = first ? monthIndex(s) : monthIndex(cv) + 1;
      for (;; ++index) {
        // Unflagged months are skipped only before year 2080. After that every month is tried, so
        // the loop ends even when no month is flagged.
        if (!r.months[index % 12] && index / 12 < 2080) continue;
        int32_t d = 0;
        if (!dayOf(index, r.dayOfMonth, d)) return kBadRepeat;
        if (d >= r.start && (first || d > c)) {
          out = d;
          break;
        }
      }
      break;
    }
    case 8:
    case 15: {
      int32_t d = first ? r.start : c + 1;
      int32_t active = monthIndex(first ? s : cv);
      for (;;) {
        if (d > kLastDay) return kBadRepeat;
        Ymd v = civil(d);
        if (v.y > 2080) break;  // the walk stops and gives the day reached
        int32_t index = monthIndex(v);
        // An unflagged month is skipped whole by jumping to the 1st of the next month.
        if (r.type == 8 && !r.months[v.m - 1]) {
          if (!dayOf(index + 1, 1, d)) return kBadRepeat;
          continue;
        }
        // active is the month index in force. Entering a later month advances it by f, and the
        // walk jumps to the new active month's 1st if that lies ahead. Example: f=3 with January
        // active; reaching February moves active to April and d to April 1.
        if (r.type == 15 && index > active) {
          active += f;
          int32_t firstOfActive = 0;
          if (!dayOf(active, 1, firstOfActive)) return kBadRepeat;
          if (firstOfActive > d) {
            d = firstOfActive;
            continue;
          }
        }
        // A day matches when its weekday is flagged and either its week is flagged, or it falls in
        // week 4 as the last of its weekday in the month and the week 5 "last" flag is set.
        // Example: in a 30-day month, day 24 is week 4 and 24+7 > 30, so it matches under the
        // last-week flag alone.
        int32_t wk = weekOfMonth(v.d);
        bool lastOfItsKind = v.d + 7 > monthDays(v.y, v.m);
        if (r.weekdays[weekdayOf(d) - 1] && (r.weeks[wk - 1] || (wk == 4 && lastOfItsKind && r.weeks[4]))) break;
        ++d;
      }
      out = d;
      break;
    }
    case 10:
    case 11:
      // For these types the day-of-month field is the ordinal 1..5, and the weekday field is the
      // day kind 8..10.
      if (r.dayOfMonth < 1 || r.dayOfMonth > 5 || r.weekday < 8 || r.weekday > 10) return kBadRepeat;
      if (r.type == 11 && (r.month < 1 || r.month > 12)) return kBadRepeat;
      if (!monthly([&](int32_t i, int32_t& d) { return nthOfKind(i, r.dayOfMonth, r.weekday, d); },
                   r.type == 10 ? 1 : 12)) {
        return kBadRepeat;
      }
      break;
    case 13: {
      if (r.dayOfMonth < 1) return kBadRepeat;
      // Starts from the start's quarter for the first occurrence, otherwise from the quarter after
      // the current one.
      int32_t q = quarterOf(monthIndex(first ? s : cv)) + (first ? 0 : 3);
      for (;; q += 3) {
        int32_t qFirst = 0, qLast = 0;
        if (!dayOf(q, 1, qFirst) || !dayOf(q + 2, 31, qLast)) return kBadRepeat;
        // The day of quarter is clamped to the quarter's last day, so a day of 100 gives that last
        // day.
        int32_t d = std::min(qFirst + r.dayOfMonth - 1, qLast);
        if (!first || d >= r.start) {
          out = d;
          break;
        }
      }
      if (!first && out <= c) return kBadRepeat;  // "Quarterly": the day must move on
      break;
    }
    case 14: {
      // Week 14 means the last given weekday of the quarter. Only two quarters are tried; if
      // neither qualifies, out stays -1 and is rejected below.
      if (r.weekday < 1 || r.weekday > 7 || !((r.week >= 1 && r.week <= 5) || r.week == 14)) return kBadRepeat;
      int32_t q = quarterOf(monthIndex(first ? s : cv)) + (first ? 0 : 3);
      for (int round = 0; round < 2; ++round, q += 3) {
        int32_t qFirst = 0, qLast = 0;
        if (!dayOf(q, 1, qFirst) || !dayOf(q + 2, 31, qLast)) return kBadRepeat;
        int32_t d = r.week == 14 ? qLast - (weekdayOf(qLast) - r.weekday + 7) % 7
                                 : qFirst + (r.weekday - weekdayOf(qFirst) + 7) % 7 + 7 * (r.week - 1);
        if (!first || d >= r.start) {
          out = d;
          break;
        }
      }
      break;
    }
    default:
      return kBadRepeat;
  }
  // Also rejects the unset value -1.
  if (out < 0 || out > kLastDay) return kBadRepeat;
  // Every type except 0 must move past current. Type 0 gives current back, and that is how
  // OccursInRange's loop sees it has ended.
  if (!first && r.type != 0 && out <= c) return kBadRepeat;
  next = out;
  current = out;
  return 0;
}

// The category indexes the six-entry count table in OccursInRange.
int32_t RepeatCategory(int32_t type) {
  switch (type) {
    case 1: return 0;
    case 2: case 12: return 1;
    case 3: case 4: case 10: return 2;
    case 13: case 14: return 3;
    case 5: case 6: case 11: return 4;
    case 7: case 8: case 15: return 5;
    default: return -1;
  }
}

// ---- Occurrence in range ----------------------------------------------------------------------------------------

int32_t CountLimitOfEntry(const RepeatRecord& r, int16_t entry) {
  // Example: entry -3 for a 2-day item gives 6. For type 12 with 2 flagged weekdays it is also 6.
  if (entry >= 0) return entry;
  return -int32_t(entry) * (r.type == 12 ? countFlags(r.weekdays) : r.numDays());
}

int32_t OccursInRange(TranslatorEnv& env, const RepeatRecord& r, int32_t rangeStart, int32_t rangeEnd,
                      const int16_t* countTable, RangeResult& result, int32_t countLimit) {
  result = {};
  if (rangeStart == -1) {
    // Contexts before version 25 keep the range in the older pair of fields.
    rangeStart = env.contextVersion < 25 ? env.rangeFirstDay : env.repeatRangeFirst;
    rangeEnd = env.contextVersion < 25 ? env.rangeLastDay : env.repeatRangeLast;
    if (env.recordKind == 0 && env.applyEarliestCut == 1) rangeStart = std::max(rangeStart, env.earliestDay);
  }
  const int32_t type = r.type;
  const int32_t f = r.freq(), days = r.numDays();
  int64_t limit = countLimit;
  // The table is used only from context version 26. Types without a category (0, 9) keep
  // countLimit.
  if (countTable && env.contextVersion >= 26) {
    int32_t category = RepeatCategory(type);
    if (category >= 0) limit = CountLimitOfEntry(r, countTable[category]);
  }
  // A limit below 1 is reported as 4129, with the limit as the value.
  if (limit < 1) return cvutil::ReportError(kSource, __LINE__, static_cast<int32_t>(limit), kBadCountLimit);
  std::vector<int32_t> excluded = r.exclusions;
  // Sorted so each day can be checked with a binary search.
  std::sort(excluded.begin(), excluded.end());
  // Caps how many days are recorded, excluded ones included.
  const int64_t maxRecorded = limit + 200 + int64_t(excluded.size());

  // The window, narrowed to the item; an open end of a repeating item is 1950-01-01 .. 2049-12-31.
  constexpr int32_t kDay1950 = 18262, kDay2049 = 54786;
  // A start or end of 0 or below is open. Only a repeating item gets the 1950..2049 bounds; type 0
  // falls back to day 0 and the last calendar day.
  int64_t ws = rangeStart > 0 ? rangeStart : (type != 0 ? kDay1950 : 0);
  int64_t we = rangeEnd > 0 ? rangeEnd : (type != 0 ? kDay2049 : kLastDay);
  ws = std::max<int64_t>(ws, r.start);
  if (r.end >= 0) we = std::min<int64_t>(we, r.end);
  // An empty window returns 0 with inRange left at 0.
  if (ws > we) return 0;

  // The days needed for the occurrences asked, the exclusions and ten more; a longer window is cut to them.
  int64_t perPeriod = 366, occurrences = days;
  bool flagged = false;
  switch (type) {
    case 0: case 1: perPeriod = 1; break;
    case 2: perPeriod = 7; break;
    case 12: perPeriod = 7, occurrences = countFlags(r.weekdays); break;
    case 3: case 4: case 10: perPeriod = 31; break;
    case 13: case 14: perPeriod = 92; break;
    case 5: case 6: case 11: perPeriod = 366; break;
    case 7: case 8: case 15: {
      flagged = true;
      // Weeks 4 and 5 (the last) count once together.
      int64_t wk = countFlags(std::span(r.weeks).first(3)) + ((r.weeks[3] || r.weeks[4]) ? 1 : 0);
      // Type 15 counts one active month per f months. A frequency above 12 gives 0 months, so 0
      // occurrences, which is reported below.
      int64_t months = type == 15 ? 12 / f : countFlags(r.months);
      // Type 7 has one occurrence per flagged month.
      occurrences = type == 7 ? months : months * countFlags(r.weekdays) * wk;
      break;
    }
    default: return cvutil::ReportError(kSource, __LINE__, type, kRepeatInconsistent);
  }
  if (occurrences <= 0) return cvutil::ReportErrorS(kSource, __LINE__, "no occurrences per period", kBadRepeat);
  int64_t wanted = limit + int64_t(excluded.size()) + 10;
  // Days needed = wanted periods' worth, spread over the occurrences per period and rounded up.
  // Flagged types never go below 366 days. Example: type 2 with f=2, limit 1 and no exclusions
  // gives wanted 11 and needed 11*7*2 + 1 = 155.
  int64_t needed = flagged ? std::max<int64_t>(366, (wanted * perPeriod + occurrences - 1) / occurrences)
                           : (wanted * perPeriod * f + occurrences - 1) / occurrences + days;
  // A window longer than needed is cut around the earliest day. It keeps the start when the start
  // is at or past the earliest day, and keeps the end when the earliest day is at or past it.
  // Otherwise it starts at the earliest day, or at we - needed if that is earlier.
  if (we - ws > needed) {
    int64_t earliest = env.earliestDay;
    if (ws >= earliest) {
      we = ws + needed;
    } else if (earliest >= we) {
      ws = we - needed;
    } else {
      ws = std::min<int64_t>(earliest, we - needed);
      we = std::min<int64_t>(we, ws + needed);
    }
  }

  int64_t kept = 0;
  int32_t current = -1, next = 0, previous = -1;
  for (;;) {
    if (NextOccurrence(r, current, next) != 0) {
      return cvutil::ReportErrorS(kSource, __LINE__, "next occurrence failed", kRepeatInconsistent);
    }
    // The loop ends past the window, or when an occurrence did not move on (type 0 gives the same
    // day again).
    if (next > we || (previous >= 0 && next <= previous)) break;
    previous = next;
    bool done = false;
    // An occurrence's days before the window are skipped at once: a span of millions of days must not be
    // walked day by day to reach it.
    int64_t first = std::clamp<int64_t>(ws - int64_t(next), 0, days);
    const size_t recordedBefore = result.days.size();
    for (int64_t k = first; k < days && !done; ++k) {
      int64_t d = int64_t(next) + k;
      if (d > we) break;
      bool out = std::binary_search(excluded.begin(), excluded.end(), static_cast<int32_t>(d));
      result.days.push_back(out ? -static_cast<int32_t>(d) : static_cast<int32_t>(d));
      if (!out) ++kept;
      // Stops once the limit of kept days is reached or the recording cap is hit. Excluded days
      // count only toward the cap.
      done = kept >= limit || int64_t(result.days.size()) >= maxRecorded;
    }
    // A start is recorded only for an occurrence that begins inside the window and whose first day
    // was recorded without being excluded.
    if (first == 0 && result.days.size() > recordedBefore && result.days[recordedBefore] > 0) {
      result.starts.push_back(next);
    }
    // Type 0 has a single occurrence, so one pass is enough.
    if (done || type == 0) break;
  }
  result.inRange = kept > 0 ? 1 : 0;
  return 0;
}

}  // namespace translator
