/*
 * Checks NextOccurrence for every repeat type against a brute-force walker. The walker tests each
 * calendar day on its own date, weekday and position in the month or quarter, then applies the
 * frequency by counting periods from the first match. `cases()` builds records that hit month
 * ends, leap days and the non-leap year 2100, and `iterate` drives NextOccurrence over the same
 * window. Further tests cover validation and normalisation in PutRepeat and ReadRepeat through an
 * in-memory field store, and OccursInRange with exclusions, count tables and context windows. A
 * last test checks the type-to-category mapping.
 */
#include "translator/runtime/repeat.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cvutil/day_numbers.h"

namespace translator {
namespace {

// ---- A brute-force day walker ------------------------------------------------------------------------------
// Independent of the rules under test: it looks at every day of the calendar (through cvutil's day numbers)
// and asks whether that day is an occurrence, from the day's own month, weekday and position.

struct Day {
  // n is the day number, and monthDays is the length of the day's month.
  int32_t n, y, m, d, weekday;  // weekday 1 Sunday .. 7 Saturday
  int32_t monthDays;
};
// Leap years follow the Gregorian rule, so 2000 is a leap year and 2100 is not.
Day dayInfo(int32_t n) {
  Day v{n, 0, 0, 0, cvutil::DayOfWeek(n), 0};
  cvutil::DayNumberToDate(n, v.m, v.d, v.y);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (v.y % 4 == 0 && v.y % 100 != 0) || v.y % 400 == 0;
  // The bool adds 1 only for February of a leap year, giving 29 for February 2000.
  v.monthDays = kDays[v.m - 1] + (v.m == 2 && leap);
  return v;
}
// A date that fails to convert fails the test, but n is still returned.
int32_t dayNumber(int y, int m, int d) {
  int32_t n = 0;
  EXPECT_EQ(cvutil::DateToDayNumber(m, d, y, n), 0);
  return n;
}
// Only differences between indices matter in walk, so the +1 offset decides just where each
// seven-day group begins.
int32_t weekIndex(int32_t n) { return (n + 1) / 7; }  // weeks run Sunday to Saturday
// A day is the last of its weekday when the same weekday a week later falls past the month's end.
// For example, April 24 gives 31, which is more than 30.
bool isLastOfItsWeekday(const Day& v) { return v.d + 7 > v.monthDays; }
// Week 5 means the last such weekday, not a literal fifth. Weeks 1 to 4 are days 1–7, 8–14 and so
// on, so day 15 gives 14 / 7 + 1 = 3.
bool inWeek(const Day& v, int32_t week) { return week == 5 ? isLastOfItsWeekday(v) : (v.d - 1) / 7 + 1 == week; }
// The rank of a day among the days of its month that match a kind (8 any, 9 Monday-Friday, 10 weekend), and
// whether it is the last such.
bool matchesKind(int weekday, int kind) {
  return kind == 8 || (kind == 9 ? weekday >= 2 && weekday <= 6 : weekday == 1 || weekday == 7);
}
// The rank counts matching days from the 1st through v. `later` records whether any match follows
// v, so n == 5 asks for the last match. If v's own weekday does not match the kind, the answer is
// false before any counting.
bool isNthOfKind(const Day& v, int n, int kind) {
  if (!matchesKind(v.weekday, kind)) return false;
  int rank = 0;
  bool later = false;
  for (int d = 1; d <= v.monthDays; ++d) {
    // v.n - v.d + d is the day number of day d of v's month.
    int w = dayInfo(v.n - v.d + d).weekday;
    if (!matchesKind(w, kind)) continue;
    if (d <= v.d) ++rank;
    else later = true;
  }
  return n == 5 ? !later : rank == n;
}
// (m - 1) / 3 * 3 + 1 gives the quarter's first month; for May, (5 - 1) / 3 * 3 + 1 = 4, which is
// April.
int32_t quarterFirst(const Day& v) { return dayNumber(v.y, (v.m - 1) / 3 * 3 + 1, 1); }
int32_t quarterLast(const Day& v) {
  // For May, m = 6, so this returns June 1 plus 30 minus 1, which is June 30.
  int m = (v.m - 1) / 3 * 3 + 3;
  return dayInfo(dayNumber(v.y, m, 1)).monthDays + dayNumber(v.y, m, 1) - 1;
}

// Whether day v matches the record's pattern, before the frequency is applied.
bool matches(const RepeatRecord& r, const Day& v) {
  // The requested day is clamped to the month's length, so day 31 matches February 29, 2000 and
  // April 30.
  auto dom = [&](int d) { return v.d == std::min(d, v.monthDays); };
  switch (r.type) {
    case 0: return v.n == r.start;
    case 1: return true;
    case 2: return v.weekday == r.weekday;
    // The flag arrays start at Sunday, so weekday w is index w - 1.
    case 12: return r.weekdays[v.weekday - 1] != 0;
    case 3: return dom(r.dayOfMonth);
    case 4: return v.weekday == r.weekday && inWeek(v, r.week);
    case 5: return v.m == r.month && dom(r.dayOfMonth);
    case 6: return v.m == r.month && v.weekday == r.weekday && inWeek(v, r.week);
    case 7: return r.months[v.m - 1] && dom(r.dayOfMonth);
    case 8:
    case 15: {
      // Type 8 uses the same weekday and week test as type 15, but the month must also be flagged.
      if (r.type == 8 && !r.months[v.m - 1]) return false;
      if (!r.weekdays[v.weekday - 1]) return false;
      // A last weekday that is also the fourth matches once, through whichever week flag is set.
      for (int w = 1; w <= 5; ++w) {
        if (r.weeks[w - 1] && inWeek(v, w)) return true;
      }
      return false;
    }
    // For types 10 and 11, dayOfMonth holds the ordinal and weekday holds the kind: 8, 9 or 10.
    case 10: return isNthOfKind(v, r.dayOfMonth, r.weekday);
    case 11: return v.m == r.month && isNthOfKind(v, r.dayOfMonth, r.weekday);
    // Counts days from the quarter's first day and clamps to its last. In Q1 1999, which has 90
    // days, both 90 and 92 give March 31.
    case 13: return v.n == std::min(quarterFirst(v) + r.dayOfMonth - 1, quarterLast(v));
    case 14: {
      if (v.weekday != r.weekday) return false;
      // Week 14 means the last such weekday of the quarter. Other weeks count seven-day blocks
      // from the quarter's first day, whatever weekday that is.
      if (r.week == 14) return v.n + 7 > quarterLast(v);
      return (v.n - quarterFirst(v)) / 7 + 1 == r.week;
    }
  }
  // Type 9 and types above 15 never match.
  return false;
}

// Every occurrence from the start day to `last`: pattern days on or after the start, in the periods the
// frequency selects, counted from the period of the first occurrence (type 15: from the start's month).
std::vector<int32_t> walk(const RepeatRecord& r, int32_t last) {
  std::vector<int32_t> out;
  int32_t anchor = -1;
  int f = r.freq();
  for (int32_t n = r.start; n <= last; ++n) {
    Day v = dayInfo(n);
    if (!matches(r, v)) continue;
    int32_t period = 0;
    switch (r.type) {
      // A period is the day number for type 1, the week index for 2 and 12, year * 12 + month for
      // the monthly types, and the year for 5, 6 and 11.
      case 1: period = n; break;
      case 2: case 12: period = weekIndex(n); break;
      case 3: case 4: case 10: case 15: period = v.y * 12 + v.m; break;
      case 5: case 6: case 11: period = v.y; break;
      // Types 0, 7, 8, 13 and 14 have no period, and f is forced to 1, so every matching day is
      // kept.
      default: period = 0; f = 1; break;
    }
    // The anchor is the first matching day's period. Type 15 anchors on the start's month even
    // when the first match falls in a later month.
    if (anchor < 0) anchor = r.type == 15 ? dayInfo(r.start).y * 12 + dayInfo(r.start).m : period;
    // Days only move forward, so period - anchor is never negative. With f = 2, periods 0, 2, 4
    // and so on after the anchor are kept.
    if ((period - anchor) % f != 0) continue;
    out.push_back(n);
    // Type 0 stops after its one day.
    if (r.type == 0) break;
  }
  return out;
}

// The 5000 cap bounds the loop. A day that does not move past the previous one ends it, which is
// how type 0's repeated answer stops.
std::vector<int32_t> iterate(const RepeatRecord& r, int32_t last) {
  std::vector<int32_t> out;
  int32_t current = -1, next = 0;
  while (out.size() < 5000) {
    int32_t rc = NextOccurrence(r, current, next);
    EXPECT_EQ(rc, 0);
    if (rc != 0 || next > last || (!out.empty() && next <= out.back())) break;
    out.push_back(next);
  }
  return out;
}

RepeatRecord rec(int16_t type, int32_t start, int16_t frequency = 1) {
  RepeatRecord r;
  r.type = type;
  r.start = start;
  r.frequency = frequency;
  return r;
}
// Positions are 1-based, so flags<7>({2, 4, 6}) sets Monday, Wednesday and Friday with Sunday
// first.
template <size_t N>
std::array<int16_t, N> flags(std::initializer_list<int> set) {
  std::array<int16_t, N> a{};
  for (int i : set) a[i - 1] = 1;
  return a;
}

std::vector<std::pair<std::string, RepeatRecord>> cases() {
  std::vector<std::pair<std::string, RepeatRecord>> out;
  auto add = [&](std::string name, RepeatRecord r) { out.push_back({std::move(name), std::move(r)}); };
  // The starts are month ends, a leap day, a year end and a Wednesday. `late` puts the six-year
  // window across 2100.
  const int32_t jan31 = dayNumber(1999, 1, 31), feb29 = dayNumber(2000, 2, 29), dec31 = dayNumber(1999, 12, 31);
  const int32_t wed = dayNumber(1999, 6, 2), late = dayNumber(2098, 11, 30);
  add("0 once", rec(0, wed));
  for (int f : {1, 3}) add("1 every " + std::to_string(f) + " days", rec(1, jan31, f));
  for (int w : {1, 4, 7}) {
    RepeatRecord r = rec(2, wed, 2);
    r.weekday = w;
    add("2 every other week on day " + std::to_string(w), r);
  }
  for (auto [f, days] : std::vector<std::pair<int, std::array<int16_t, 7>>>{
           {1, flags<7>({2, 4, 6})}, {2, flags<7>({1, 7})}, {3, flags<7>({4})}, {2, flags<7>({2, 3})}}) {
    RepeatRecord r = rec(12, wed, f);
    r.weekdays = days;
    add("12 every " + std::to_string(f) + " weeks on flagged days", r);
  }
  for (int d : {1, 29, 30, 31}) {
    for (int f : {1, 2}) {
      RepeatRecord r = rec(3, jan31, f);
      r.dayOfMonth = d;
      add("3 day " + std::to_string(d) + " every " + std::to_string(f) + " months", r);
    }
  }
  for (int k : {1, 2, 4, 5}) {
    // weekday is 2 + k % 5: k = 1, 2, 4 and 5 give 3, 4, 6 and 2, so week 5 tests the last Monday.
    // Weeks 1 to 4 use frequency 3.
    RepeatRecord r = rec(4, dec31, k == 5 ? 1 : 3);
    r.weekday = 2 + k % 5;
    r.week = k;
    add("4 week " + std::to_string(k), r);
  }
  for (auto [m, d] : std::vector<std::pair<int, int>>{{2, 29}, {12, 31}, {1, 1}, {4, 31}}) {
    // February 29 runs every year, so dom's clamp to the 28th is exercised in non-leap years.
    // April 31 becomes April 30.
    RepeatRecord r = rec(5, feb29, m == 2 ? 1 : 2);
    r.month = m;
    r.dayOfMonth = d;
    add("5 yearly " + std::to_string(m) + "/" + std::to_string(d), r);
  }
  for (int k : {1, 3, 5}) {
    // The month is 2 + k, which gives March, May and July, and the weekday and week both equal k.
    RepeatRecord r = rec(6, jan31, k == 3 ? 2 : 1);
    r.month = 2 + k;
    r.weekday = k;
    r.week = k;
    add("6 yearly week " + std::to_string(k), r);
  }
  {
    RepeatRecord r = rec(7, jan31);
    r.dayOfMonth = 31;
    r.months = flags<12>({2, 4, 12});
    add("7 day 31 of Feb, Apr, Dec", r);
  }
  {
    RepeatRecord r = rec(8, wed);
    r.weekdays = flags<7>({2, 6});
    r.weeks = flags<5>({1, 5});
    r.months = flags<12>({1, 2, 3, 7, 11});
    add("8 first and last Monday and Friday of some months", r);
    r.weeks = flags<5>({4});
    add("8 fourth week only", r);
  }
  for (int k : {1, 2, 3, 4, 5}) {
    for (int kind : {8, 9, 10}) {
      RepeatRecord r = rec(10, jan31, k == 2 ? 2 : 1);
      r.dayOfMonth = k;
      r.weekday = kind;
      add("10 ordinal " + std::to_string(k) + " kind " + std::to_string(kind), r);
    }
  }
  for (int k : {1, 5}) {
    RepeatRecord r = rec(11, feb29, 1);
    r.dayOfMonth = k;
    r.month = 2;
    // Gives the first weekend day and the last Monday–Friday day of February.
    r.weekday = k == 1 ? 10 : 9;
    add("11 yearly ordinal " + std::to_string(k), r);
  }
  // 92 is longer than any quarter, so it always clamps to the quarter's last day.
  for (int d : {1, 45, 90, 92}) {
    RepeatRecord r = rec(13, jan31);
    r.dayOfMonth = d;
    add("13 day " + std::to_string(d) + " of each quarter", r);
  }
  for (int k : {1, 3, 14}) {
    RepeatRecord r = rec(14, jan31);
    r.weekday = 3;
    r.week = k;
    add("14 week " + std::to_string(k) + " of each quarter", r);
  }
  for (int f : {1, 2}) {
    RepeatRecord r = rec(15, wed, f);
    r.weekdays = flags<7>({3, 5});
    r.weeks = flags<5>({2, 5});
    add("15 every " + std::to_string(f) + " months, second and last Tue/Thu", r);
  }
  // Around the year 2100, which is no leap year.
  for (int type : {1, 3, 4, 5, 10, 12, 13}) {
    RepeatRecord r = rec(static_cast<int16_t>(type), late);
    // Every field a type might check is set, so each type passes validation from the same
    // template.
    r.dayOfMonth = type == 10 ? 5 : 29;
    r.month = 2;
    r.weekday = type == 10 ? 9 : 2;
    r.week = 5;
    r.weekdays = flags<7>({1});
    add("around 2100, type " + std::to_string(type), r);
  }
  return out;
}

TEST(RepeatNextOccurrence, MatchesABruteForceDayWalkerForEveryType) {
  std::map<int, int> typesSeen;
  for (const auto& [name, r] : cases()) {
    SCOPED_TRACE(name);
    // Each case must validate before its occurrences are compared.
    ASSERT_EQ(ValidateRepeat(r), 0);
    int32_t last = r.start + 366 * 6;
    auto expected = walk(r, last);
    // An empty walker list would make the comparison meaningless.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(iterate(r, last), expected);
    ++typesSeen[r.type];
  }
  // Types 0–8 and 10–15 give 15 distinct keys.
  EXPECT_EQ(typesSeen.size(), 15u);  // every type but the invalid 9
}

TEST(RepeatNextOccurrence, EdgeCases) {
  // Type 3 on day 31 gives the last day of short months.
  RepeatRecord monthly = rec(3, dayNumber(2000, 1, 31));
  monthly.dayOfMonth = 31;
  auto got = iterate(monthly, dayNumber(2000, 4, 30));
  // January 31 and the clamped February 29, March 31 and April 30 make four occurrences.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], dayNumber(2000, 2, 29));
  EXPECT_EQ(got[3], dayNumber(2000, 4, 30));
  // Frequency 0 in a stored record is every day.
  RepeatRecord daily = rec(1, 100, 0);
  // Starting from current = 100 rather than -1 asks for the occurrence after day 100.
  int32_t current = 100, next = 0;
  ASSERT_EQ(NextOccurrence(daily, current, next), 0);
  EXPECT_EQ(next, 101);
  // Type 0 has one occurrence.
  RepeatRecord once = rec(0, 500);
  current = -1;
  ASSERT_EQ(NextOccurrence(once, current, next), 0);
  EXPECT_EQ(next, 500);
  // A second call with the updated current still answers 500.
  ASSERT_EQ(NextOccurrence(once, current, next), 0);
  EXPECT_EQ(next, 500);
  // Invalid records and dates past the calendar are 4008.
  const struct {
    const char* name;
    RepeatRecord r;
    int32_t current;
  } kBad[] = {{"type 9", rec(9, 10), -1},
              {"type 16", rec(16, 10), -1},
              {"negative start", rec(1, -5), -1},
              {"weekly without a weekday", rec(2, 10), -1},
              {"past 2499", rec(1, 219145), 219145},
              {"no weekday flag", rec(12, 10), -1}};
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.name);
    int32_t c = b.current, n = 0;
    // Every bad record gives kBadRepeat rather than a date.
    EXPECT_EQ(NextOccurrence(b.r, c, n), kBadRepeat);
  }
}

// ---- Put and read ------------------------------------------------------------------------------------------

class MemoryFields : public RepeatFieldIo {
 public:
  // Naming a field in failPut makes its write fail, and a missing field fails on read.
  int32_t PutField(const char* name, std::span<const uint8_t> value) override {
    if (failPut == name) return 4007;
    fields[name] = std::vector<uint8_t>(value.begin(), value.end());
    return 0;
  }
  int32_t GetField(const char* name, std::vector<uint8_t>& value) override {
    auto it = fields.find(name);
    if (it == fields.end()) return 4001;
    value = it->second;
    return 0;
  }
  std::map<std::string, std::vector<uint8_t>> fields;
  std::string failPut;
};

TEST(RepeatRecordPut, TrimsChecksAndWrites) {
  TranslatorEnv env;
  // Frequency 0 and days -2 are expected back as 1. weekday and months are not used by type 3, so
  // they are expected back as 0.
  RepeatRecord r = rec(3, 1000, 0);
  r.end = 2000;
  r.dayOfMonth = 15;
  r.weekday = 4;  // not used by type 3: trimmed
  r.months = flags<12>({1});
  r.days = -2;
  r.exclusions = {999, 1000, 1500, 2000, 2001};
  MemoryFields io;
  ASSERT_EQ(PutRepeat(env, r, "Start Date", "End Date", io), 0);
  ASSERT_EQ(io.fields["_repBasic"].size(), 144u);
  int32_t count = 0;
  RepeatRecord back = DecodeRepeatImage(io.fields["_repBasic"], &count);
  EXPECT_EQ(back.frequency, 1);
  EXPECT_EQ(back.days, 1);
  EXPECT_EQ(back.weekday, 0);
  EXPECT_EQ(back.months, (std::array<int16_t, 12>{}));
  EXPECT_EQ(back.dayOfMonth, 15);
  EXPECT_STREQ(back.startField.data(), "Start Date");
  // The exclusions 999 and 2001 fall outside start..end and are dropped, while 1000 and 2000 are
  // kept, so the bounds are inclusive.
  EXPECT_EQ(count, 3);
  RepeatRecord read;
  ASSERT_EQ(ReadRepeat(io, read, true), 0);
  EXPECT_EQ(read.exclusions, (std::vector<int32_t>{1000, 1500, 2000}));

  const struct {
    const char* name;
    RepeatRecord r;
    int32_t rc;
    int16_t days;  // days written (0: nothing written)
  } kCases[] = {
      {"type 0 of one day writes nothing", rec(0, 5), 0, 0},
      {"type 0 of two days is written", [] { auto x = rec(0, 5); x.days = 2; return x; }(), 0, 2},
      {"three days of a daily item become one", [] { auto x = rec(1, 5); x.days = 3; return x; }(), 0, 1},
      {"negative start", rec(1, -1), kBadRepeat, 0},
      {"end below -1", [] { auto x = rec(1, 5); x.end = -2; return x; }(), kBadRepeat, 0},
      {"type 9", rec(9, 5), kBadRepeat, 0},
      {"type 16", rec(16, 5), kBadRepeat, 0},
      {"monthly without a day", rec(3, 5), kBadRepeat, 0},
      {"yearly without a month", [] { auto x = rec(5, 5); x.dayOfMonth = 1; return x; }(), kBadRepeat, 0},
      {"weekly without a weekday", rec(2, 5), kBadRepeat, 0},
      {"k-th weekday without a week", [] { auto x = rec(4, 5); x.weekday = 1; return x; }(), kBadRepeat, 0},
      {"flagged weekdays none set", rec(12, 5), kBadRepeat, 0},
      {"flagged months none set", [] { auto x = rec(7, 5); x.dayOfMonth = 1; return x; }(), kBadRepeat, 0},
      {"flagged weeks none set", [] { auto x = rec(15, 5); x.weekdays = flags<7>({1}); return x; }(), kBadRepeat, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFields out;
    EXPECT_EQ(PutRepeat(env, c.r, "S", "E", out), c.rc);
    // days 0 marks the cases that must leave the store empty: a one-day type 0 record, and every
    // record that fails validation.
    if (c.days == 0) {
      EXPECT_TRUE(out.fields.empty());
    } else {
      ASSERT_EQ(out.fields.count("_repBasic"), 1u);
      EXPECT_EQ(DecodeRepeatImage(out.fields["_repBasic"]).days, c.days);
    }
  }
  MemoryFields failing;
  // A failed write of the exclusion field returns kRepeatFieldFailed, not the store's own code.
  failing.failPut = "_repExcl";
  EXPECT_EQ(PutRepeat(env, r, "S", "E", failing), kRepeatFieldFailed);
}

TEST(RepeatRecordRead, EmptyOrMissingFieldsAreNotRepeating) {
  MemoryFields io;
  RepeatRecord r;
  bool repeating = true;
  // With no fields at all, ReadRepeat returns 0 and reports the item as not repeating.
  ASSERT_EQ(ReadRepeat(io, r, false, &repeating), 0);
  EXPECT_FALSE(repeating);
  // An empty basic image reads as type 0 spanning one day.
  io.fields["_repBasic"] = {};
  ASSERT_EQ(ReadRepeat(io, r, true), 0);
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.days, 1);
  // A stored count larger than the list: only what the list holds is read.
  RepeatRecord stored = rec(1, 10);
  stored.exclusions = {11, 12, 13};
  auto image = EncodeRepeatImage(stored);
  io.fields["_repBasic"] = std::vector<uint8_t>(image.begin(), image.end());
  // Seven bytes hold one whole int32, 11, and part of a second, so only 11 is read although the
  // image stores a count of 3.
  io.fields["_repExcl"] = {11, 0, 0, 0, 12, 0, 0};
  ASSERT_EQ(ReadRepeat(io, r, false, &repeating), 0);
  EXPECT_TRUE(repeating);
  EXPECT_EQ(r.exclusions, (std::vector<int32_t>{11}));
  EXPECT_TRUE(IsRepeating(r));
  // A type 0 record counts as repeating only when it spans more than one day.
  RepeatRecord oneDay = rec(0, 5);
  oneDay.days = 0;
  EXPECT_FALSE(IsRepeating(oneDay));
  oneDay.days = 2;
  EXPECT_TRUE(IsRepeating(oneDay));
}

// ---- Occurrence in range -----------------------------------------------------------------------------------

TEST(RepeatOccursInRange, ExcludedOccurrencesAndCountTables) {
  TranslatorEnv env;
  env.contextVersion = 30;
  RepeatRecord weekly = rec(2, dayNumber(2024, 1, 1));  // Mondays
  weekly.weekday = 2;
  weekly.end = dayNumber(2024, 1, 29);
  RangeResult result;
  // The Mondays from January 1 to 29 put only January 15 inside January 10–20.
  ASSERT_EQ(OccursInRange(env, weekly, dayNumber(2024, 1, 10), dayNumber(2024, 1, 20), nullptr, result), 0);
  EXPECT_EQ(result.inRange, 1);
  EXPECT_EQ(result.days, (std::vector<int32_t>{dayNumber(2024, 1, 15)}));
  // Every occurrence in the range excluded: out of range.
  weekly.exclusions = {dayNumber(2024, 1, 15)};
  ASSERT_EQ(OccursInRange(env, weekly, dayNumber(2024, 1, 10), dayNumber(2024, 1, 20), nullptr, result), 0);
  EXPECT_EQ(result.inRange, 0);
  // An excluded occurrence is reported as its negated day number and does not count as in range.
  EXPECT_EQ(result.days, (std::vector<int32_t>{-dayNumber(2024, 1, 15)}));
  // After the end day nothing occurs.
  ASSERT_EQ(OccursInRange(env, weekly, dayNumber(2024, 2, 1), dayNumber(2024, 3, 1), nullptr, result), 0);
  EXPECT_EQ(result.inRange, 0);
  // The context's range, and a count table: weekly items ask for three occurrences; -2 means 2 x days.
  env.repeatRangeFirst = dayNumber(2024, 1, 1);
  env.repeatRangeLast = dayNumber(2024, 12, 31);
  weekly.exclusions.clear();
  const int16_t table[6] = {1, 3, 1, 1, 1, 1};
  // The table is indexed by category. Weekly is category 1, so table[1] = 3 gives three
  // occurrences.
  ASSERT_EQ(OccursInRange(env, weekly, -1, 0, table, result), 0);
  EXPECT_EQ(result.days.size(), 3u);
  RepeatRecord span = rec(1, dayNumber(2024, 1, 1), 7);
  span.days = 3;
  const int16_t negative[6] = {-2, 1, 1, 1, 1, 1};
  // A daily item is category 0, and -2 asks for 2 × 3 days, which is 6 days.
  ASSERT_EQ(OccursInRange(env, span, -1, 0, negative, result), 0);
  EXPECT_EQ(result.days.size(), 6u);
  const int16_t zero[6] = {0, 0, 0, 0, 0, 0};
  // An all-zero table is rejected.
  EXPECT_EQ(OccursInRange(env, span, -1, 0, zero, result), kBadCountLimit);
  // An item of several days is in range when any of its days is.
  RepeatRecord trip = rec(0, dayNumber(2024, 5, 1));
  trip.days = 5;
  // The trip covers May 1–5, and the range starts on May 4, so its first listed day is May 4.
  ASSERT_EQ(OccursInRange(env, trip, dayNumber(2024, 5, 4), dayNumber(2024, 6, 1), nullptr, result), 0);
  EXPECT_EQ(result.inRange, 1);
  EXPECT_EQ(result.days.front(), dayNumber(2024, 5, 4));
}

TEST(RepeatOccursInRange, ALongOpenWindowIsCutFromTheEarliestDay) {
  TranslatorEnv env;
  env.contextVersion = 30;
  env.earliestDay = dayNumber(2024, 6, 1);
  RepeatRecord daily = rec(1, dayNumber(1960, 1, 1));  // open range: 1950 .. 2049, cut to what is needed
  daily.exclusions = {dayNumber(2024, 6, 1)};
  RangeResult result;
  ASSERT_EQ(OccursInRange(env, daily, 0, 0, nullptr, result), 0);
  EXPECT_EQ(result.inRange, 1);
  // June 1 is excluded and listed negated, and the first day that is not excluded ends the list.
  EXPECT_EQ(result.days, (std::vector<int32_t>{-dayNumber(2024, 6, 1), dayNumber(2024, 6, 2)}));
  // An item that ended before the earliest day keeps the window's end.
  daily.end = dayNumber(2000, 1, 10);
  ASSERT_EQ(OccursInRange(env, daily, 0, 0, nullptr, result), 0);
  EXPECT_EQ(result.inRange, 1);
  // With the window kept, some listed day lies at or before the item's end.
  EXPECT_LE(result.days.front(), dayNumber(2000, 1, 10));
}

TEST(RepeatOccursInRange, CountsTheCategories) {
  const struct {
    int type, category;
  } kCategories[] = {{1, 0}, {2, 1}, {12, 1}, {3, 2}, {4, 2}, {10, 2}, {13, 3}, {14, 3},
                     {5, 4}, {6, 4}, {11, 4}, {7, 5}, {8, 5}, {15, 5}, {0, -1}, {9, -1}};
  // Types 0 and 9 have no category, -1. Every other type maps to 0 through 5 as the table lists.
  for (const auto& c : kCategories) EXPECT_EQ(RepeatCategory(c.type), c.category) << c.type;
}

}  // namespace
}  // namespace translator
