#include "platform/base/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/reset.h"

namespace platform::clock {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (exact for any year; H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The instants the conversions accept: 0001-01-01 00:00:00 … 9999-12-31 23:59:59 UTC.
constexpr int64_t kMinUtc = daysFromCivil(1, 1, 1) * kSecondsPerDay;
constexpr int64_t kMaxUtc = daysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct ManualClock {
  std::atomic<bool> on{false};
  std::atomic<int64_t> wallMs{0};
};
ManualClock& manual() {
  static ManualClock m;
  return m;
}

// TZ as it was before the first setTimeZone, put back between tests.
struct SavedZone {
  std::mutex lock;
  bool saved = false;
  std::optional<std::string> tz;
};
SavedZone& savedZone() {
  static SavedZone* z = new SavedZone;  // never destroyed: the reset hook may run during exit
  return *z;
}

void applyZone(const char* tz) {
  if (tz == nullptr || *tz == '\0')
    ::unsetenv("TZ");
  else
    ::setenv("TZ", tz, 1);
  ::tzset();
}

void resetClock() {
  testing::useRealClock();
  auto& z = savedZone();
  std::lock_guard g(z.lock);
  if (z.saved) {
    applyZone(z.tz ? z.tz->c_str() : nullptr);
    z.saved = false;
    z.tz.reset();
  }
}

const platform::testing::ResetHook kRegistered(&resetClock);

uint64_t realTickUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Local broken-down time of an instant; glibc applies the zone's rules (POSIX rule or zone file) for any year.
// tzset() first: localtime_r alone reads TZ only once per process.
tm localTm(int64_t utc) {
  ::tzset();
  time_t t = static_cast<time_t>(utc);
  tm out{};
  ::localtime_r(&t, &out);
  return out;
}

// Seconds east of UTC in force at an instant.
int64_t gmtOffsetAt(int64_t utc) { return localTm(utc).tm_gmtoff; }

DateTime fromTm(const tm& t, int32_t ms) {
  DateTime d;
  d.year = t.tm_year + 1900;
  d.month = t.tm_mon + 1;
  d.day = t.tm_mday;
  d.hour = t.tm_hour;
  d.minute = t.tm_min;
  d.second = t.tm_sec;
  d.millisecond = ms;
  d.weekday = t.tm_wday;
  d.yearDay = t.tm_yday;
  d.dst = t.tm_isdst > 0;
  d.offsetWest = static_cast<int32_t>(-t.tm_gmtoff);
  return d;
}

// Splits seconds + ms into whole seconds and 0…999 ms.
void normalise(int64_t& seconds, int32_t& ms) {
  seconds += floorDiv(ms, 1000);
  ms = static_cast<int32_t>(ms - floorDiv(ms, 1000) * 1000);
}

Result<int64_t> naiveSeconds(const DateTime& f, const char* what) {
  const bool ok = f.year >= 1 && f.year <= 9999 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
                  f.day <= daysInMonth(f.year, f.month) && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 &&
                  f.minute <= 59 && f.second >= 0 && f.second <= 59;
  if (!ok) {
    char text[160];
    std::snprintf(text, sizeof text, "cannot convert %s time %04d-%02d-%02d %02d:%02d:%02d: field out of range",
                  what, f.year, f.month, f.day, f.hour, f.minute, f.second);
    return Error(errc::kBadParameter, text);
  }
  return daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace

int64_t nowMs() {
  if (manual().on.load()) return manual().wallMs.load();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t now() { return floorDiv(nowMs(), 1000); }

uint64_t tickMs() {
  if (manual().on.load()) return static_cast<uint64_t>(manual().wallMs.load());
  return realTickUs() / 1000u;
}

uint64_t tickUs() {
  if (manual().on.load()) return static_cast<uint64_t>(manual().wallMs.load()) * 1000u;
  return realTickUs();
}

void sleep(uint32_t ms) {
  if (manual().on.load()) {
    manual().wallMs.fetch_add(ms);
    return;
  }
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool isManual() { return manual().on.load(); }

bool waitUntil(uint32_t timeoutMs, const std::function<bool()>& ready, uint32_t pollMs) {
  if (ready()) return true;
  if (timeoutMs == 0) return false;
  if (manual().on.load() && timeoutMs != kInfinite) {
    manual().wallMs.fetch_add(timeoutMs);
    return false;
  }
  pollMs = std::max<uint32_t>(pollMs, 1);
  // Counted in microseconds: whole milliseconds of the tick could call the time-out up to 1 ms early.
  const uint64_t start = realTickUs();
  const uint64_t limitUs = uint64_t{timeoutMs} * 1000u;
  for (;;) {
    const uint64_t waited = realTickUs() - start;
    if (timeoutMs != kInfinite && waited >= limitUs) return ready();
    uint64_t stepUs = uint64_t{pollMs} * 1000u;
    if (timeoutMs != kInfinite) stepUs = std::min<uint64_t>(stepUs, limitUs - waited);
    std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
    if (ready()) return true;
  }
}

bool manualTimeout(uint32_t timeoutMs) {
  if (!manual().on.load()) return false;
  if (timeoutMs != kInfinite) manual().wallMs.fetch_add(timeoutMs);
  return true;
}

DateTime toLocal(int64_t utcSeconds, int32_t ms) {
  normalise(utcSeconds, ms);
  // Stay a day inside the range so the local date cannot leave the years 1…9999 either.
  utcSeconds = std::clamp(utcSeconds, kMinUtc + kSecondsPerDay, kMaxUtc - kSecondsPerDay);
  return fromTm(localTm(utcSeconds), ms);
}

DateTime toUtc(int64_t utcSeconds, int32_t ms) {
  normalise(utcSeconds, ms);
  utcSeconds = std::clamp(utcSeconds, kMinUtc, kMaxUtc);
  time_t t = static_cast<time_t>(utcSeconds);
  tm out{};
  ::gmtime_r(&t, &out);
  return fromTm(out, ms);
}

DateTime localNow() {
  int64_t ms = nowMs();
  return toLocal(floorDiv(ms, 1000), static_cast<int32_t>(ms - floorDiv(ms, 1000) * 1000));
}

DateTime utcNow() {
  int64_t ms = nowMs();
  return toUtc(floorDiv(ms, 1000), static_cast<int32_t>(ms - floorDiv(ms, 1000) * 1000));
}

Result<int64_t> fromLocal(const DateTime& local) {
  ASSIGN_OR_RETURN(const int64_t wall, naiveSeconds(local, "local"));
  // The offsets in force within a day either side are the only ones this wall time can have. Each offset o
  // gives a candidate instant wall - o, which is a true reading of the wall time when o is in force there.
  int64_t offsets[3] = {gmtOffsetAt(wall - kSecondsPerDay), gmtOffsetAt(wall), gmtOffsetAt(wall + kSecondsPerDay)};
  std::optional<int64_t> best;
  int64_t earliestCandidate = wall - offsets[0];
  for (int64_t o : offsets) {
    const int64_t candidate = wall - o;
    earliestCandidate = std::min(earliestCandidate, candidate);
    // Several matches: the wall time is repeated (DST ended); the first occurrence is the earliest instant.
    if (gmtOffsetAt(candidate) == o && (!best || candidate < *best)) best = candidate;
  }
  if (best) return *best;
  // No match: the wall time was skipped (DST began). Read it with the offset in force before the jump, which
  // is the offset at the earliest candidate.
  return wall - gmtOffsetAt(earliestCandidate);
}

Result<int64_t> fromUtc(const DateTime& utc) { return naiveSeconds(utc, "universal"); }

int32_t standardOffsetWest() {
  ::tzset();
  return static_cast<int32_t>(::timezone);
}

std::string ctime24(int64_t utcSeconds) {
  static constexpr const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  utcSeconds = std::clamp(utcSeconds, daysFromCivil(1000, 1, 2) * kSecondsPerDay,
                          daysFromCivil(9999, 12, 30) * kSecondsPerDay);
  DateTime d = toLocal(utcSeconds);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[d.weekday], kMonths[d.month - 1], d.day,
                d.hour, d.minute, d.second, d.year);
  return std::string(text, 24);
}

namespace testing {

void useManualClock(int64_t startUtcSeconds) {
  manual().wallMs.store(startUtcSeconds * 1000);
  manual().on.store(true);
}

void advance(uint64_t ms) {
  if (manual().on.load()) manual().wallMs.fetch_add(static_cast<int64_t>(ms));
}

void useRealClock() { manual().on.store(false); }

void setTimeZone(const char* tz) {
  auto& z = savedZone();
  std::lock_guard g(z.lock);
  if (!z.saved) {
    const char* old = ::getenv("TZ");
    if (old) z.tz = std::string(old);
    z.saved = true;
  }
  applyZone(tz);
}

}  // namespace testing

}  // namespace platform::clock
