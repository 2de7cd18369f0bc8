// Expands 10,000 mixed repeating series over three years with the translator's next-occurrence rules and
// with libical's RRULE iterator, and reports occurrences per second of each and their ratio (ours over
// libical's; the target is 1.0 or more). Each series starts on its own day of 2024 and runs three years.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "translator/runtime/repeat.h"
#include "translator/runtime/testing_rrule.h"

namespace {

using translator::RepeatRecord;

constexpr int32_t kFirstDay = 45290;  // 2024-01-01
// Three years of 365 days plus one leap day (2024) gives 1096 days.
constexpr int32_t kSpan = 3 * 365 + 1;

// Each series holds the translator's record, its first and last allowed day, and the libical rule
// parsed from the same record.
struct Series {
  RepeatRecord record;
  int32_t first = 0;  // its first occurrence: DTSTART for libical
  int32_t last = 0;
  struct icalrecurrencetype rule;
};

// The static vector is built once; each benchmark calls this before its timed loop so that
// building and parsing stay untimed.
const std::vector<Series>& series() {
  static const std::vector<Series> all = [] {
    std::vector<Series> out;
    const int16_t kTypes[] = {1, 2, 12, 3, 4, 5, 6, 7, 8, 10, 11, 14, 15};
    // Rejected candidates still advance i, so i can pass 9999 before 10,000 series are accepted.
    for (int i = 0; out.size() < 10000; ++i) {
      RepeatRecord r;
      r.type = kTypes[i % 13];
      // Because 37 and 365 share no factor, the first 365 series start on distinct days; for
      // example, i=10 gives 370 % 365 = 5, so the series starts on kFirstDay+5.
      r.start = kFirstDay + (i * 37) % 365;
      r.frequency = static_cast<int16_t>(1 + i % 3);
      // Types 10 and 11 get dayOfMonth 1..5 and weekday 8..10; every other type gets 1..31 and
      // 1..7.
      r.dayOfMonth = static_cast<int16_t>(r.type == 10 || r.type == 11 ? 1 + i % 5 : 1 + i % 31);
      r.month = static_cast<int16_t>(1 + i % 12);
      r.weekday = static_cast<int16_t>(r.type == 10 || r.type == 11 ? 8 + i % 3 : 1 + i % 7);
      // For type 14, odd i gives week 14 and even i gives 1 or 3; other types get 1..5.
      r.week = static_cast<int16_t>(r.type == 14 ? (i % 2 ? 14 : 1 + i % 4) : 1 + i % 5);
      r.weekdays[i % 7] = 1;
      r.weekdays[(i + 3) % 7] = 1;
      r.weeks[i % 5] = 1;
      r.months[i % 12] = r.months[(i + 5) % 12] = 1;
      if (r.type == 7 || r.type == 8 || r.type == 14) r.frequency = 1;
      if (r.type == 15) {  // libical counts months from DTSTART's; start the series on the 1st of a month
        int32_t m = 0, d = 0, y = 0;
        cvutil::DayNumberToDate(r.start, m, d, y);
        // The start moves back d-1 days; for example, the 15th moves back 14 days to the 1st.
        r.start -= d - 1;
      }
      // Records that ToRRule cannot express are dropped, so both expanders see the same series.
      auto text = translator::testing::ToRRule(r);
      if (!text) continue;
      Series s;
      s.record = r;
      int32_t current = -1;
      if (translator::NextOccurrence(r, current, s.first) != 0) continue;
      // A series whose first occurrence falls after its last allowed day has nothing to count and
      // is dropped.
      s.last = r.start + kSpan;
      if (s.first > s.last) continue;
      s.rule = icalrecurrencetype_from_string(text->c_str());
      out.push_back(s);
    }
    return out;
  }();
  return all;
}

int64_t expandOurs() {
  int64_t n = 0;
  for (const Series& s : series()) {
    int32_t current = -1, next = 0;
    while (translator::NextOccurrence(s.record, current, next) == 0 && next <= s.last) ++n;
  }
  return n;
}

int64_t expandLibical() {
  int64_t n = 0;
  for (const Series& s : series()) {
    int32_t m = 0, d = 0, y = 0;
    cvutil::DayNumberToDate(s.first, m, d, y);
    struct icaltimetype start = icaltime_null_time();
    // libical's DTSTART is the translator's first occurrence, at 12:00 on that date.
    start.year = y, start.month = m, start.day = d, start.hour = 12;
    icalrecur_iterator* it = icalrecur_iterator_new(s.rule, start);
    int32_t lastSeen = -1;
    for (struct icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      int32_t day = 0;
      // Iteration stops on a failed date conversion, on a day past s.last, or on a day not after
      // the previous one, so no day is counted twice.
      if (cvutil::DateToDayNumber(t.month, t.day, t.year, day) != 0 || day > s.last || day <= lastSeen) break;
      lastSeen = day;
      ++n;
    }
    icalrecur_iterator_free(it);
  }
  return n;
}

void BM_NextOccurrence(benchmark::State& state) {
  series();
  int64_t total = 0;
  for (auto _ : state) total += expandOurs();
  // kIsRate divides the total by the elapsed time, which gives occurrences per second.
  state.counters["occurrences_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NextOccurrence)->Unit(benchmark::kMillisecond);

void BM_LibicalIterator(benchmark::State& state) {
  series();
  int64_t total = 0;
  for (auto _ : state) total += expandLibical();
  state.counters["occurrences_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibicalIterator)->Unit(benchmark::kMillisecond);

// Both in the same iteration: the ratio of the rates (ours over libical's).
void BM_Ratio(benchmark::State& state) {
  series();
  double ours = 0, theirs = 0;
  int64_t n1 = 0, n2 = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    n1 += expandOurs();
    auto t1 = std::chrono::steady_clock::now();
    n2 += expandLibical();
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  // The result is our rate over libical's; for example, with equal counts, 0.5 s for ours and 1 s
  // for libical's gives 2.0.
  state.counters["ours_over_libical"] = (static_cast<double>(n1) / ours) / (static_cast<double>(n2) / theirs);
  state.counters["series"] = static_cast<double>(series().size());
}
// Three fixed iterations, each timing both expanders back to back.
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
