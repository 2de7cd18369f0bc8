// File: translator/runtime/testing_rrule.h
// For tests and the benchmark only: the iCalendar RRULE that says what a repeat record says, for the types an
// RRULE can express (all but 0, 9 and 13, and type 14 with weeks 1..4 or the last), and the occurrences
// libical's iterator gives for it. The rule's DTSTART must be the record's first occurrence, which iCalendar
// counts as the first instance.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cvutil/day_numbers.h"
#include "translator/runtime/repeat.h"

namespace translator::testing {

inline std::optional<std::string> ToRRule(const RepeatRecord& r) {
  static const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string interval = ";INTERVAL=" + std::to_string(r.freq());
  auto dayRule = [](int d) {
    if (d <= 28) return ";BYMONTHDAY=" + std::to_string(d);
    std::string s = ";BYMONTHDAY=28";
    for (int x = 29; x <= d; ++x) s += "," + std::to_string(x);
    return s + ";BYSETPOS=-1";
  };
  auto nth = [&](int week, int weekday) { return (week == 5 ? std::string("-1") : std::to_string(week)) + kDays[weekday - 1]; };
  auto flagged = [](const auto& flags, auto&& text) {
    std::string s;
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i]) s += (s.empty() ? "" : ",") + text(static_cast<int>(i));
    }
    return s;
  };
  auto months = [&] { return ";BYMONTH=" + flagged(r.months, [](int i) { return std::to_string(i + 1); }); };
  auto weekdaysOfWeeks = [&] {
    std::string s;
    for (int w = 1; w <= 7; ++w) {
      if (!r.weekdays[w - 1]) continue;
      for (int k = 1; k <= 5; ++k) {
        if (r.weeks[k - 1]) s += (s.empty() ? "" : ",") + nth(k, w);
      }
    }
    return ";BYDAY=" + s;
  };
  auto kind = [&](int n, int k) {
    std::string days = k == 8 ? "SU,MO,TU,WE,TH,FR,SA" : k == 9 ? "MO,TU,WE,TH,FR" : "SA,SU";
    return ";BYDAY=" + days + ";BYSETPOS=" + (n == 5 ? std::string("-1") : std::to_string(n));
  };
  switch (r.type) {
    case 1: return "FREQ=DAILY" + interval;
    case 2: return "FREQ=WEEKLY" + interval + ";WKST=SU;BYDAY=" + kDays[r.weekday - 1];
    case 12: return "FREQ=WEEKLY" + interval + ";WKST=SU;BYDAY=" + flagged(r.weekdays, [](int i) { return std::string(kDays[i]); });
    case 3: return "FREQ=MONTHLY" + interval + dayRule(r.dayOfMonth);
    case 4: return "FREQ=MONTHLY" + interval + ";BYDAY=" + nth(r.week, r.weekday);
    case 5: return "FREQ=YEARLY" + interval + ";BYMONTH=" + std::to_string(r.month) + dayRule(r.dayOfMonth);
    case 6: return "FREQ=YEARLY" + interval + ";BYMONTH=" + std::to_string(r.month) + ";BYDAY=" + nth(r.week, r.weekday);
    case 7: return "FREQ=MONTHLY" + months() + dayRule(r.dayOfMonth);
    case 8: return "FREQ=MONTHLY" + months() + weekdaysOfWeeks();
    case 10: return "FREQ=MONTHLY" + interval + kind(r.dayOfMonth, r.weekday);
    case 11: return "FREQ=YEARLY" + interval + ";BYMONTH=" + std::to_string(r.month) + kind(r.dayOfMonth, r.weekday);
    case 14:
      if (r.week == 14) return std::string("FREQ=MONTHLY;BYMONTH=3,6,9,12;BYDAY=-1") + kDays[r.weekday - 1];
      if (r.week <= 4) return "FREQ=MONTHLY;BYMONTH=1,4,7,10;BYDAY=" + nth(r.week, r.weekday);
      return std::nullopt;
    case 15: return "FREQ=MONTHLY" + interval + weekdaysOfWeeks();
    default: return std::nullopt;
  }
}

// libical's occurrences of rule from day number `first` up to `last`, as day numbers.
inline std::vector<int32_t> IcalOccurrences(const std::string& rule, int32_t first, int32_t last, size_t max = 100000) {
  std::vector<int32_t> out;
  int32_t m = 0, d = 0, y = 0;
  cvutil::DayNumberToDate(first, m, d, y);
  struct icaltimetype start = icaltime_null_time();
  start.year = y, start.month = m, start.day = d, start.hour = 12;
  struct icalrecurrencetype recurrence = icalrecurrencetype_from_string(rule.c_str());
  icalrecur_iterator* it = icalrecur_iterator_new(recurrence, start);
  if (!it) return out;
  for (struct icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && out.size() < max;
       t = icalrecur_iterator_next(it)) {
    int32_t n = 0;
    if (cvutil::DateToDayNumber(t.month, t.day, t.year, n) != 0 || n > last) break;
    if (!out.empty() && n <= out.back()) break;  // an iterator that does not move on
    out.push_back(n);
  }
  icalrecur_iterator_free(it);
  return out;
}

}  // namespace translator::testing
