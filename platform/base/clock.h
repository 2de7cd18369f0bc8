// File: platform/base/clock.h
// Wall clock, monotonic tick, sleeps and the process time zone, plus a manual clock for tests.
//
// Times are 64-bit seconds (or milliseconds) since 1970-01-01 00:00:00 UTC; every year from 1 to 9999 converts
// exactly, with no 2038 limit. The zone is the process's TZ variable (a POSIX rule such as
// "EST5EDT,M3.2.0,M11.1.0" or a zone name); child processes inherit it. Local <-> universal conversions apply
// daylight saving time by the zone's rules for the instant converted, not for today.
//
// The manual clock: a test calls testing::useManualClock(start); from then on now()/nowMs() report the manual
// wall time, tickMs() and tickUs() the manual tick, and sleep(ms) advances both at once without blocking. Timed
// waits elsewhere in the platform use waitUntil(), which under the manual clock checks once and, if the
// condition is unmet, advances by the whole time-out. The manual clock is switched off between tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::clock {

// A wait that never times out (as a time-out in milliseconds).
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A calendar date and time, broken into fields.
struct DateTime {
  int32_t year = 1970;     // 1 … 9999
  int32_t month = 1;       // 1 = January … 12
  int32_t day = 1;         // 1 … 31
  int32_t hour = 0;        // 0 … 23
  int32_t minute = 0;      // 0 … 59
  int32_t second = 0;      // 0 … 59
  int32_t millisecond = 0; // 0 … 999
  int32_t weekday = 4;     // 0 = Sunday … 6; output only (ignored by fromLocal/fromUtc)
  int32_t yearDay = 0;     // 0 = January 1 … 365; output only
  bool dst = false;        // local time with daylight saving in force; output only (always false for UTC)
  int32_t offsetWest = 0;  // seconds west of UTC in force (EST 18000, EDT 14400; 0 for UTC); output only

  bool operator==(const DateTime&) const = default;
};

// Wall time: seconds since 1970 UTC (the manual wall time when the manual clock is on).
NIMBO_EXPORT int64_t now();
// Wall time in milliseconds since 1970 UTC (the manual wall time when the manual clock is on).
NIMBO_EXPORT int64_t nowMs();

// Monotonic milliseconds from an arbitrary origin; never goes back while one clock runs. Under the manual clock
// it is the manual wall time in milliseconds since 1970 (which only moves forward); switching between the
// real and the manual clock jumps, so a deadline taken under one clock means nothing under the other.
NIMBO_EXPORT uint64_t tickMs();
// The same tick in microseconds (tickMs() == tickUs() / 1000 for readings taken together), for waits that must
// end at a moment finer than a millisecond. Under the manual clock: the manual tick times 1000.
NIMBO_EXPORT uint64_t tickUs();

// Blocks for ms milliseconds (0 yields the processor). Under the manual clock it advances the clock by ms at
// once and returns without blocking.
NIMBO_EXPORT void sleep(uint32_t ms);

// True while a test runs the manual clock.
NIMBO_EXPORT bool isManual();

// Waits until ready() returns true or timeoutMs passes; returns ready()'s last answer. ready() is called at
// once, then every pollMs (real clock). timeoutMs = 0 checks once; kInfinite never times out. Under the manual
// clock a finite wait checks once and, if unmet, advances the clock by the whole time-out and returns false
// (an infinite wait polls in real time, as nothing else would ever end it). ready() runs on the calling
// thread with no lock held.
NIMBO_EXPORT bool waitUntil(uint32_t timeoutMs, const std::function<bool()>& ready, uint32_t pollMs = 10);

// For waits that block on their own primitive (condition variable, poll, waitpid): under the manual clock
// advances the clock by timeoutMs and returns true, meaning "the time-out has passed, report it"; under the
// real clock returns false and does nothing. kInfinite never advances.
NIMBO_EXPORT bool manualTimeout(uint32_t timeoutMs);

// Breaks an instant (seconds since 1970 UTC, plus 0…999 ms; ms outside that range are carried into seconds)
// into local fields in the process zone, with the weekday, the DST flag and the offset in force. Instants
// outside the years 1…9999 are clamped to the nearest end of that range.
NIMBO_EXPORT DateTime toLocal(int64_t utcSeconds, int32_t ms = 0);
// The same as UTC fields (dst false, offsetWest 0).
NIMBO_EXPORT DateTime toUtc(int64_t utcSeconds, int32_t ms = 0);
// The current local and universal time with milliseconds (manual clock aware).
NIMBO_EXPORT DateTime localNow();
NIMBO_EXPORT DateTime utcNow();

// The instant of local fields, DST by the zone's rules at that date; weekday, yearDay, dst, offsetWest and
// millisecond are ignored (add the milliseconds yourself). A local time in the hour skipped when DST begins
// (02:30 on the spring day in US zones) counts with the offset in force before the change, so it lands after
// the jump (02:30 -> 03:30 daylight time). A local time in the hour repeated when DST ends is read as its
// first occurrence (daylight time). Fields out of range (month 13, February 30, hour 24, year 0 or 10000)
// fail with errc::kBadParameter.
NIMBO_EXPORT Result<int64_t> fromLocal(const DateTime& local);
// The instant of UTC fields; range checks as fromLocal.
NIMBO_EXPORT Result<int64_t> fromUtc(const DateTime& utc);

// The zone's offset west of UTC without daylight saving, in seconds (EST5EDT: 18000; CET: -3600).
NIMBO_EXPORT int32_t standardOffsetWest();

// The local time as C's ctime gives it, without the newline: exactly 24 characters,
// "Wed Jun 30 21:49:08 1993". Instants outside the years 1000…9999 are clamped to that range so the length
// holds.
NIMBO_EXPORT std::string ctime24(int64_t utcSeconds);

namespace testing {
// Switches to the manual clock, starting at the given wall time (seconds since 1970 UTC, 0 ms).
NIMBO_EXPORT void useManualClock(int64_t startUtcSeconds);
// Advances the manual clock by ms; does nothing under the real clock.
NIMBO_EXPORT void advance(uint64_t ms);
// Sets the process zone: TZ = tz and tzset(); nullptr or "" unsets TZ (the system zone). Children inherit it.
NIMBO_EXPORT void setTimeZone(const char* tz);
// Back to the real clock (also done between tests).
NIMBO_EXPORT void useRealClock();
}  // namespace testing

}  // namespace platform::clock
