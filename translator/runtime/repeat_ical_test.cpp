// Next occurrence against libical's RRULE iterator, for the types an RRULE can express.
#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/testing_rrule.h"

namespace translator {
namespace {

// Converts a calendar date to a day number; DateToDayNumber takes month, day, year in that order,
// and its return code is not checked here.
int32_t day(int y, int m, int d) {
  int32_t n = 0;
  cvutil::DateToDayNumber(m, d, y, n);
  return n;
}

// Starts from current = -1 and keeps asking NextOccurrence for the next day. It stops on a nonzero
// result, past `last`, or when the day fails to move forward, since a type 0 record keeps
// returning its one day.
std::vector<int32_t> ours(const RepeatRecord& r, int32_t last) {
  std::vector<int32_t> out;
  int32_t current = -1, next = 0;
  while (NextOccurrence(r, current, next) == 0 && next <= last && (out.empty() || next > out.back())) {
    out.push_back(next);
  }
  return out;
}

TEST(RepeatAgainstLibical, SameOccurrencesOverSixYears) {
  std::vector<RepeatRecord> records;
  auto add = [&](int16_t type, int32_t start, int16_t f, auto&& set) {
    RepeatRecord r;
    r.type = type, r.start = start, r.frequency = f;
    set(r);
    records.push_back(r);
  };
  // The start days are a month's first day, a 31st that has to roll into February of the leap year
  // 2000, and a December start.
  const int32_t a = day(1999, 3, 1), b = day(2000, 1, 31), c = day(2003, 12, 1);
  // Each pattern type below is checked at frequencies 1, 2 and 5.
  for (int16_t f : {1, 2, 5}) {
    add(1, b, f, [](RepeatRecord&) {});
    add(2, a, f, [](RepeatRecord& r) { r.weekday = 6; });
    add(12, c, f, [](RepeatRecord& r) { r.weekdays = {1, 0, 1, 0, 0, 1, 0}; });
    add(3, b, f, [](RepeatRecord& r) { r.dayOfMonth = 31; });
    add(3, a, f, [](RepeatRecord& r) { r.dayOfMonth = 30; });
    add(4, a, f, [](RepeatRecord& r) { r.weekday = 2, r.week = 5; });
    add(4, c, f, [](RepeatRecord& r) { r.weekday = 7, r.week = 2; });
    add(5, b, f, [](RepeatRecord& r) { r.month = 2, r.dayOfMonth = 29; });
    add(6, a, f, [](RepeatRecord& r) { r.month = 11, r.weekday = 5, r.week = 4; });
    add(10, a, f, [](RepeatRecord& r) { r.dayOfMonth = 5, r.weekday = 9; });
    add(10, c, f, [](RepeatRecord& r) { r.dayOfMonth = 2, r.weekday = 10; });
    add(11, b, f, [](RepeatRecord& r) { r.month = 8, r.dayOfMonth = 1, r.weekday = 9; });
    add(15, a, f, [](RepeatRecord& r) { r.weekdays = {0, 1, 0, 0, 0, 1, 0}, r.weeks = {1, 0, 1, 0, 1}; });
  }
  // Types 7, 8 and 14 are added only at frequency 1.
  add(7, b, 1, [](RepeatRecord& r) { r.dayOfMonth = 31, r.months = {0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1}; });
  add(8, a, 1, [](RepeatRecord& r) {
    r.weekdays = {0, 1, 0, 1, 0, 0, 0}, r.weeks = {0, 1, 0, 1, 1}, r.months = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
  });
  add(14, b, 1, [](RepeatRecord& r) { r.weekday = 4, r.week = 14; });
  add(14, a, 1, [](RepeatRecord& r) { r.weekday = 1, r.week = 3; });
  for (const RepeatRecord& r : records) {
    auto rule = testing::ToRRule(r);
    ASSERT_TRUE(rule);
    SCOPED_TRACE(*rule);
    // 6 * 366 = 2196 days, so every window covers at least six full years.
    int32_t last = r.start + 6 * 366;
    auto mine = ours(r, last);
    // mine.front() below needs at least one occurrence.
    ASSERT_FALSE(mine.empty());
    // libical is started from our first occurrence rather than from r.start, so a start day that
    // is not itself an occurrence cannot shift the two lists apart.
    EXPECT_EQ(testing::IcalOccurrences(*rule, mine.front(), last), mine);
  }
}

}  // namespace
}  // namespace translator
