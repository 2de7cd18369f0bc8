/*
 * Tests the clock module in the pinned US Eastern zone. It covers conversions to and from local
 * and universal fields around both 2024 daylight changes, before 1970, past 2038 and at the ends
 * of the year range. It also checks ctime24 against the C library's ctime_r, zone switching, and
 * how the manual clock handles sleeps, advances and waits. Tests that change the zone or turn on
 * the manual clock depend on resetProcessState, called directly or between tests, to bring back
 * the real clock and the starting TZ.
 */
#include "platform/base/clock.h"

#include <time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/reset.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::clock {
namespace {

using ::testing::FailsWith;

// Every test runs in the pinned US Eastern zone: EST (UTC-5), EDT (UTC-4) from the second Sunday of March
// 02:00 to the first Sunday of November 02:00. In 2024 that is 2024-03-10 07:00 UTC and 2024-11-03 06:00 UTC.
constexpr int64_t kSpringChangeUtc = 1710054000;  // 2024-03-10 07:00:00 UTC
constexpr int64_t kFallChangeUtc = 1730613600;    // 2024-11-03 06:00:00 UTC

// Sets only the date and time. The output-only fields keep their defaults, which fromLocal and
// fromUtc ignore, and millisecond stays 0.
DateTime local(int y, int mo, int d, int h, int mi, int s) {
  DateTime f;
  f.year = y;
  f.month = mo;
  f.day = d;
  f.hour = h;
  f.minute = mi;
  f.second = s;
  return f;
}

// Every expected hour and offset below rests on this: TZ is the test zone, and its standard offset
// is 5 hours west (18000 s).
TEST(Clock, TestZoneIsPinned) {
  ASSERT_STREQ(::getenv("TZ"), ::testing::kTestTimeZone);
  EXPECT_EQ(standardOffsetWest(), 5 * 3600);
}

TEST(Clock, ToLocalFollowsBothDaylightChangesAndTheRangeEdges) {
  struct Row {
    const char* name;
    int64_t utc;
    int year, month, day, hour, minute, second, weekday, yearDay;
    bool dst;
    int32_t offsetWest;
  };
  // weekday counts from Sunday = 0 and yearDay from January 1 = 0. For example, 2024-03-10 is
  // yearDay 69, because 2024 is leap: 31 + 29 + 9. At kFallChangeUtc the wall clock reads 01:00
  // EST, the second pass of that hour, so dst is false.
  const Row rows[] = {
      {"last second of standard time in spring", kSpringChangeUtc - 1, 2024, 3, 10, 1, 59, 59, 0, 69, false, 18000},
      {"first second of daylight time", kSpringChangeUtc, 2024, 3, 10, 3, 0, 0, 0, 69, true, 14400},
      {"last second of daylight time", kFallChangeUtc - 1, 2024, 11, 3, 1, 59, 59, 0, 307, true, 14400},
      {"repeated hour, second pass", kFallChangeUtc, 2024, 11, 3, 1, 0, 0, 0, 307, false, 18000},
      {"start of 1970 UTC", 0, 1969, 12, 31, 19, 0, 0, 3, 364, false, 18000},
      {"one second before 1970", -1, 1969, 12, 31, 18, 59, 59, 3, 364, false, 18000},
      {"summer 2037", 2130321600, 2037, 7, 4, 8, 0, 0, 6, 184, true, 14400},
      {"past the 32-bit limit", 2147483648LL, 2038, 1, 18, 22, 14, 8, 1, 17, false, 18000},
      {"summer 2100", 4118126400LL, 2100, 7, 1, 8, 0, 0, 4, 181, true, 14400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Passing 250 ms checks that in-range milliseconds come back untouched next to every field.
    DateTime d = toLocal(r.utc, 250);
    EXPECT_EQ(d.year, r.year);
    EXPECT_EQ(d.month, r.month);
    EXPECT_EQ(d.day, r.day);
    EXPECT_EQ(d.hour, r.hour);
    EXPECT_EQ(d.minute, r.minute);
    EXPECT_EQ(d.second, r.second);
    EXPECT_EQ(d.millisecond, 250);
    EXPECT_EQ(d.weekday, r.weekday);
    EXPECT_EQ(d.yearDay, r.yearDay);
    EXPECT_EQ(d.dst, r.dst);
    EXPECT_EQ(d.offsetWest, r.offsetWest);
  }
}

TEST(Clock, ToUtcBreaksAnyYearWithMillisecondsCarried) {
  DateTime d = toUtc(2147483648LL, 1500);  // 1500 ms carries one second
  EXPECT_EQ(d, (DateTime{2038, 1, 19, 3, 14, 9, 500, 2, 18, false, 0}));
  // Here -1 ms borrows a second: normalise turns (0, -1) into (-1 s, 999 ms), which is 1969-12-31
  // 23:59:59.999.
  EXPECT_EQ(toUtc(0, -1), (DateTime{1969, 12, 31, 23, 59, 59, 999, 3, 364, false, 0}));
  EXPECT_EQ(toUtc(253402300799LL).year, 9999);       // 9999-12-31 23:59:59
  EXPECT_EQ(toUtc(INT64_MAX).year, 9999);             // clamped, not wrapped
  // Clamps to kMinUtc, the first second of year 1.
  EXPECT_EQ(toUtc(INT64_MIN / 2).year, 1);
}

TEST(Clock, FromLocalAppliesTheRuleOfTheDateIncludingSkippedAndRepeatedHours) {
  struct Row {
    const char* name;
    DateTime local;
    int64_t utc;
  };
  // 02:30 on the spring day matches no candidate offset, so fromLocal reads it with EST: 02:30 + 5
  // h = 07:30 UTC = kSpringChangeUtc + 1800. 01:30 on the fall day matches both offsets, and the
  // earlier instant wins: 01:30 + 4 h = 05:30 UTC = kFallChangeUtc - 1800.
  const Row rows[] = {
      {"before the spring change", local(2024, 3, 10, 1, 59, 59), kSpringChangeUtc - 1},
      {"skipped hour lands after the jump", local(2024, 3, 10, 2, 30, 0), kSpringChangeUtc + 1800},
      {"first daylight hour", local(2024, 3, 10, 3, 0, 0), kSpringChangeUtc},
      {"repeated hour reads as its first pass", local(2024, 11, 3, 1, 30, 0), kFallChangeUtc - 1800},
      {"after the fall change", local(2024, 11, 3, 2, 0, 0), kFallChangeUtc + 3600},
      {"start of 1970 UTC", local(1969, 12, 31, 19, 0, 0), 0},
      {"past the 32-bit limit", local(2038, 1, 18, 22, 14, 8), 2147483648LL},
      {"summer 2100", local(2100, 7, 1, 8, 0, 0), 4118126400LL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto utc = fromLocal(r.local);
    // ASSERT stops the row before a failed Result is dereferenced, and it shows the error text.
    ASSERT_TRUE(utc.ok()) << utc.error().text();
    EXPECT_EQ(*utc, r.utc);
  }
}

TEST(Clock, LocalRoundTripHoldsEveryQuarterHourAcrossBothChanges) {
  for (int64_t change : {kSpringChangeUtc, kFallChangeUtc}) {
    // Covers 15-minute steps over six hours around each change: 25 instants per change.
    for (int64_t t = change - 3 * 3600; t <= change + 3 * 3600; t += 900) {
      SCOPED_TRACE(t);
      auto back = fromLocal(toLocal(t));
      ASSERT_TRUE(back.ok());
      // Only the second pass of the repeated hour cannot come back: its wall time reads as the first pass.
      const bool secondPass = change == kFallChangeUtc && t >= change && t < change + 3600;
      // On the second pass, toLocal gives a wall time that fromLocal reads back with the EDT
      // offset, one hour earlier.
      EXPECT_EQ(*back, secondPass ? t - 3600 : t);
    }
  }
}

TEST(Clock, FromUtcIsTheExactInverseOfToUtc) {
  // 0001-01-01 is kMinUtc itself, so the lower clamp bound survives the round trip unchanged.
  for (int64_t t : {INT64_C(0), INT64_C(-1), INT64_C(951782400) /* 2000-02-29 */, INT64_C(2147483648),
                    INT64_C(4102444800), INT64_C(-62135596800) /* 0001-01-01 */}) {
    SCOPED_TRACE(t);
    auto back = fromUtc(toUtc(t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(Clock, FieldsOutOfRangeAreRefused) {
  const struct {
    const char* name;
    DateTime fields;
  } rows[] = {
      {"month 13", local(2024, 13, 1, 0, 0, 0)},
      {"February 29 of a common year", local(2023, 2, 29, 0, 0, 0)},
      {"day 0", local(2024, 1, 0, 0, 0, 0)},
      {"hour 24", local(2024, 1, 1, 24, 0, 0)},
      {"minute 60", local(2024, 1, 1, 0, 60, 0)},
      {"year 0", local(0, 1, 1, 0, 0, 0)},
      {"year 10000", local(10000, 1, 1, 0, 0, 0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = fromLocal(r.fields);
    EXPECT_THAT(l, FailsWith(errc::kBadParameter, "out of range"));
    // fromUtc runs the same field checks; only its error code is compared here.
    EXPECT_EQ(fromUtc(r.fields).code(), errc::kBadParameter);
  }
  // Leap 2024 accepts February 29 up to its last second. So the refusal above comes from 2023
  // being a common year, not from day 29 itself.
  EXPECT_TRUE(fromUtc(local(2024, 2, 29, 23, 59, 59)).ok());
}

TEST(Clock, Ctime24MatchesTheCLibraryWithoutTheNewline) {
  for (int64_t t : {INT64_C(0), INT64_C(-1), INT64_C(1709647509), kSpringChangeUtc, kFallChangeUtc,
                    INT64_C(2147483648), INT64_C(4118126400)}) {
    SCOPED_TRACE(t);
    char buffer[64];
    time_t tt = static_cast<time_t>(t);
    // ctime_r reads the same TZ. Its text ends in a newline, so only the first 24 characters are
    // compared.
    ASSERT_NE(::ctime_r(&tt, buffer), nullptr);
    EXPECT_EQ(ctime24(t), std::string(buffer, 24));
  }
  EXPECT_EQ(ctime24(1709647509), "Tue Mar  5 09:05:09 2024");
  // Extreme inputs clamp into the years 1000 to 9999, so the year stays four digits and the text
  // stays 24 characters.
  EXPECT_EQ(ctime24(INT64_MAX).size(), 24u);
  EXPECT_EQ(ctime24(INT64_MIN).size(), 24u);
}

TEST(Clock, SetTimeZoneChangesConversionsAndStandardOffset) {
  // A POSIX rule one hour east. Standard time is -3600 west, and in summer 12:00 UTC reads 14:00
  // CEST (UTC+2).
  testing::setTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(standardOffsetWest(), -3600);
  DateTime summer = toLocal(2130321600);  // 2037-07-04 12:00 UTC
  EXPECT_EQ(summer.hour, 14);
  EXPECT_TRUE(summer.dst);
  EXPECT_EQ(standardOffsetWest(), -3600);  // daylight time never leaks into the standard offset

  testing::setTimeZone("UTC0");
  EXPECT_EQ(standardOffsetWest(), 0);
  EXPECT_EQ(toLocal(0).hour, 0);

  platform::testing::resetProcessState();  // as between tests: the zone the test started with
  EXPECT_STREQ(::getenv("TZ"), ::testing::kTestTimeZone);
  EXPECT_EQ(standardOffsetWest(), 18000);
}

TEST(Clock, ManualClockMovesOnlyWhenToldAndSleepDoesNotBlock) {
  EXPECT_FALSE(isManual());
  // Starts 60 s before the spring change. The 59.5 s sleep plus the 0.5 s advance land exactly on
  // the first second of daylight time.
  testing::useManualClock(kSpringChangeUtc - 60);
  ASSERT_TRUE(isManual());
  EXPECT_EQ(now(), kSpringChangeUtc - 60);
  const uint64_t tick = tickMs();
  // The manual tick stands still between reads until something advances it.
  EXPECT_EQ(tickMs(), tick);
  EXPECT_EQ(tickUs(), tick * 1000);

  sleep(59'500);  // would take a minute on the real clock
  testing::advance(500);
  EXPECT_EQ(now(), kSpringChangeUtc);
  EXPECT_EQ(tickMs() - tick, 60'000u);
  EXPECT_EQ(tickUs(), (tick + 60'000) * 1000);
  DateTime l = localNow();
  EXPECT_EQ(l.hour, 3);  // the manual time crossed into daylight time
  EXPECT_TRUE(l.dst);
  EXPECT_EQ(utcNow().hour, 7);

  platform::testing::resetProcessState();
  EXPECT_FALSE(isManual());
  EXPECT_GT(now(), INT64_C(1700000000));
}

TEST(Clock, ManualWaitChecksOnceThenAdvancesByTheWholeTimeout) {
  // Sets the manual wall time to 1000 s, which is 1,000,000 ms. The failed 30 s wait then adds
  // 30,000 ms.
  testing::useManualClock(1000);
  int checks = 0;
  EXPECT_FALSE(waitUntil(30'000, [&] { return ++checks, false; }));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(nowMs(), 1000 * 1000 + 30'000);

  checks = 0;
  EXPECT_TRUE(waitUntil(30'000, [&] { return ++checks, true; }));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(nowMs(), 1000 * 1000 + 30'000);  // met at once: no time passes

  // Advances the clock by 5000 ms. With kInfinite it still returns true but leaves the time where
  // it is.
  EXPECT_TRUE(manualTimeout(5'000));
  EXPECT_EQ(nowMs(), 1000 * 1000 + 35'000);
  EXPECT_TRUE(manualTimeout(kInfinite));
  EXPECT_EQ(nowMs(), 1000 * 1000 + 35'000);
}

TEST(Clock, RealWaitSeesAConditionMetByAnotherThread) {
  // The real clock is back after the reset between tests, so manualTimeout returns false and
  // changes nothing.
  EXPECT_FALSE(manualTimeout(5'000));
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  // The setter may finish before the first check or during the 1 ms polls; either way the wait
  // ends true well inside 10 s.
  EXPECT_TRUE(waitUntil(10'000, [&] { return flag.load(); }, 1));
  setter.join();
  EXPECT_FALSE(waitUntil(0, [] { return false; }));
  const uint64_t before = tickUs();
  // waitUntil measures elapsed time in microseconds, so it cannot return before 20,000 µs have
  // passed.
  EXPECT_FALSE(waitUntil(20, [] { return false; }, 5));
  EXPECT_GE(tickUs() - before, 20'000u);
  const uint64_t ms = tickMs(), us = tickUs();
  // ms is read before us, so ms can never exceed us / 1000.
  EXPECT_LE(ms, us / 1000) << "the two readings of one clock";
}

}  // namespace
}  // namespace platform::clock
