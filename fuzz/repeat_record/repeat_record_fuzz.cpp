// Feeds arbitrary bytes to the repeat rules: the first 144 bytes are a "_repBasic" image, then two 4-byte
// range ends, a context-version byte, six 16-bit count limits, and the rest "_repExcl" dates. The record goes
// through validation, a run of next occurrences (which must move forward or fail), the range test, and a fan-out
// into single items over a record held in memory: it must hand on one record per occurrence, each with its own
// date, none of them an exclusion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "fuzz/common/scratch_folder.h"
#include "translator/runtime/fan_out.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/test_fan_out.h"

namespace {

using translator::test_fan_out::MapIo;

translator::FieldDescription Role(const char* name, uint32_t flags) {
  translator::FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, name);
  d.type = 'D';
  d.flags = flags;
  return d;
}

// Fans the item out and checks what was handed on against the item's own occurrences.
void FanOutKeepsEachOccurrence(translator::TranslatorEnv& env, const translator::RepeatRecord& r) {
  if (translator::ValidateRepeat(r) != 0 || r.start > 150000 || r.numDays() > 366) return;
  static std::vector<translator::FieldDescription> roles = {Role("StartDate", 0x10000), Role("EndDate", 0x20000)};
  env.descriptions.entriesA = roles.data();
  env.descriptions.fieldCountA = static_cast<int16_t>(roles.size());
  env.sessionKind = 20;
  env.settingsFlags = 0;
  MapIo io;
  char start[cvutil::kDateTextSize], end[cvutil::kDateTextSize];
  io.fields = {{"StartDate", cvutil::DayNumberToText(r.start, start)},
               {"EndDate", cvutil::DayNumberToText(r.start + r.numDays() - 1, end)}};
  if (translator::FanOut(env, io, r, 50) != 0) return;
  // The occurrences the rule gives, up to the last day handed on.
  int32_t lastDay = -1;
  std::vector<int32_t> days;
  for (const auto& record : io.emitted) {
    const int32_t day = cvutil::DateTextToDayNumber(record.at("StartDate").c_str());
    if (day <= lastDay) std::abort();  // two records for one occurrence, or out of order
    lastDay = day;
    days.push_back(day);
    const int32_t endDay = cvutil::DateTextToDayNumber(record.at("EndDate").c_str());
    if (endDay - day != r.numDays() - 1) std::abort();  // the end moves with its occurrence
  }
  std::set<int32_t> occurrences;
  int32_t current = -1, next = 0;
  for (int i = 0; i < 200000 && !days.empty(); ++i) {
    if (translator::NextOccurrence(r, current, next) != 0) std::abort();
    occurrences.insert(next);
    if (next >= lastDay || r.type == 0) break;
  }
  const std::set<int32_t> excluded(r.exclusions.begin(), r.exclusions.end());
  for (int32_t day : days) {
    if (!occurrences.count(day) || excluded.count(day)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    cvutil::LogSetFilePath((fuzzing::scratchFolder() + "/FeTrace.log").c_str());
    return true;
  }();
  (void)once;
  std::span<const uint8_t> in(data, size);
  translator::RepeatRecord r = translator::DecodeRepeatImage(in.first(std::min<size_t>(size, 144)));
  in = in.subspan(std::min<size_t>(size, 144));
  auto take32 = [&]() -> int32_t {
    uint8_t b[4] = {};
    if (!in.empty()) std::memcpy(b, in.data(), std::min<size_t>(4, in.size()));
    in = in.subspan(std::min<size_t>(4, in.size()));
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
  };
  int32_t rangeStart = take32(), rangeEnd = take32();
  translator::TranslatorEnv env;
  env.contextVersion = static_cast<int16_t>(in.empty() ? 0 : in[0]);
  if (!in.empty()) in = in.subspan(1);
  int16_t counts[6] = {};
  for (int16_t& c : counts) c = static_cast<int16_t>(take32() & 0xFF) - 16;
  while (in.size() >= 4 && r.exclusions.size() < 64) r.exclusions.push_back(take32());

  (void)translator::ValidateRepeat(r);
  int32_t current = -1, next = 0, previous = -1;
  for (int i = 0; i < 200; ++i) {
    if (translator::NextOccurrence(r, current, next) != 0) break;
    if (r.type == 0) break;
    if (next <= previous) std::abort();  // a rule that does not move on
    previous = next;
  }
  translator::RangeResult result;
  (void)translator::OccursInRange(env, r, rangeStart % 300000, rangeEnd % 300000, counts, result);
  (void)translator::OccursInRange(env, r, -1, 0, nullptr, result);
  // Ranges inside the calendar (the dates handed on must stay readable).
  env.repeatRangeFirst = env.rangeFirstDay = static_cast<int32_t>(uint32_t(rangeStart) % 150000);
  env.repeatRangeLast = env.rangeLastDay = static_cast<int32_t>(uint32_t(rangeEnd) % 150000);
  for (size_t i = 0; i < 6; ++i) env.fanOutCounts[i] = counts[i];
  FanOutKeepsEachOccurrence(env, r);
  return 0;
}
