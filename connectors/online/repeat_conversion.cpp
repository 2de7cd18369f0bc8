// Repetitions between IRepeat and CCAPRecurrence.
#include "connectors/online/repeat_conversion.h"

#include <array>
#include <memory>

#include "connectors/common/codes.h"
#include "connectors/online/record_conversion.h"

namespace online {

namespace model = cap::model;

namespace {

using DayPattern = std::array<int16_t, 7>;  // Sunday first
// The engine's week pattern has six flags; the service keeps the first five (weeks 1-4 and the last).
constexpr size_t kEngineWeeks = 6;

// True when the days set in days are exactly the indices in set. Only zero against nonzero is
// compared, so a flag of 2 counts like 1. Indices are Sunday-first, so {2, 4} means Tuesday and
// Thursday, and every index in set must lie in 0-6.
bool patternIs(const DayPattern& days, std::initializer_list<int> set) {
  DayPattern want{};
  for (int d : set) want[d] = 1;
  for (size_t i = 0; i < 7; ++i) {
    if ((days[i] != 0) != (want[i] != 0)) return false;
  }
  return true;
}

}  // namespace

// Answers from the repeat's type after reading its day count, frequency and type, and only type 12
// also reads the day pattern. Any failing read answers false.
bool canPutRepeat(int32_t engineSectionType, IRepeat* repeat) {
  if (engineSectionType != 0 || !repeat) return false;
  int32_t days = 0, frequency = 0, type = 0;
  // Days not set (0 or less) count as one, as the shared repeat rules read them; the service has no longer runs.
  if (FAILED(repeat->GetNumDaysToRepeat(&days)) || days > 1) return false;
  if (FAILED(repeat->GetFrequency(&frequency)) || FAILED(repeat->GetRepeatType(&type))) return false;
  switch (type) {
    case 0: return true;
    case 1: case 2: case 3: case 5: return frequency >= 1 && frequency <= 4;
    case 4: return (frequency >= 1 && frequency <= 4) || frequency == 6 || frequency == 12;
    case 12: {
      DayPattern pattern{};
      if (FAILED(repeat->GetDayPattern(pattern.data()))) return false;
      int count = 0;
      for (int16_t d : pattern) count += d != 0;
      // Type 12 passes with exactly one day set, or with one of the four listed sets. For example,
      // flags at 1, 3 and 5 (Monday, Wednesday, Friday) match the third set, while Monday with
      // Tuesday matches none and answers false.
      return count == 1 || patternIs(pattern, {2, 4}) || patternIs(pattern, {0, 6}) ||
             patternIs(pattern, {1, 3, 5}) || patternIs(pattern, {1, 2, 3, 4, 5});
    }
    default: return false;
  }
}

// The do-while(0) wrapper lets the macro stand as one statement after an if. expr is evaluated
// once, into hr_, and a failing value is returned unchanged.
#define RETURN_IF_FAILED(expr)       \
  do {                               \
    HRESULT hr_ = (expr);            \
    if (FAILED(hr_)) return hr_;     \
  } while (0)

HRESULT getRepeat(const model::CCAPItem& item, IRepeat* repeat) {
  if (!repeat) return E_POINTER;
  const model::CCAPRecurrence* rule = item.GetRecurrence();
  // Without a recurrence, or with frequency kNone, repeat is left untouched and the call still
  // succeeds.
  if (!rule || rule->GetFrequency() == model::CCAPRecurrence::kNone) return S_OK;
  // The service interval becomes the engine frequency: every 2 weeks gives frequency 2.
  RETURN_IF_FAILED(repeat->SetFrequency(rule->GetInterval()));
  // Each occurrence of a service series is one day long: without it the series reads as repeating for no days,
  // which canPutRepeat (and any other side) refuses, so the series could never be written back.
  RETURN_IF_FAILED(repeat->SetNumDaysToRepeat(1));
  std::string start;
  if (const model::CCAPProperty* p = item.FindProperty("DTSTART")) {
    // Keeps the date part before any 'T', capped at 31 characters: "20020315T090000" gives
    // "20020315". A value without 'T' is kept whole.
    start = p->GetValue().substr(0, p->GetValue().find('T')).substr(0, 31);
  }
  auto startDay = dayNumberOf(start);
  RETURN_IF_FAILED(repeat->SetStartDate(startDay.value_or(-1)));
  // Day and month come from characters 6-7 and 4-5, so "20020315" gives day 15 and month 3. A
  // short or unreadable date gives 1 and 1, and the start date was then set to -1.
  int day = start.size() >= 8 && startDay ? std::stoi(start.substr(6, 2)) : 1;
  int month = start.size() >= 8 && startDay ? std::stoi(start.substr(4, 2)) : 1;
  // A missing or unreadable until date becomes -1, the engine's "no end".
  auto until = rule->GetUntil() ? dayNumberOf(rule->GetUntil()) : std::nullopt;
  RETURN_IF_FAILED(repeat->SetEndDate(until.value_or(-1)));

  DayPattern days{};
  for (size_t i = 0; i < 7; ++i) days[i] = rule->GetWeekdays()[i];
  int32_t type = 0;
  switch (rule->GetFrequency()) {
    case model::CCAPRecurrence::kDaily: type = 1; break;
    case model::CCAPRecurrence::kWeekly:
      type = 12;
      RETURN_IF_FAILED(repeat->SetDayPattern(days.data()));
      break;
    case model::CCAPRecurrence::kMonthlyByDate:
      type = 3;
      RETURN_IF_FAILED(repeat->SetDayOfMonth(day));
      break;
    case model::CCAPRecurrence::kMonthlyByWeekday: {
      type = 4;
      int lastDay = 0, lastWeek = 0;
      // lastDay is the 1-based position of the last weekday set, with Sunday = 1. Monday and
      // Wednesday (indices 1 and 3) give 4, and no day set gives 0.
      for (int i = 0; i < 7; ++i) {
        if (days[i]) lastDay = i + 1;
      }
      // Only the service's five week flags are copied into the engine's six, so the sixth stays 0.
      // lastWeek is the 1-based position of the last week set, or 0.
      std::array<int16_t, kEngineWeeks> weeks{};
      for (int i = 0; i < 5; ++i) {
        weeks[i] = rule->GetWeekNumbers()[i];
        if (weeks[i]) lastWeek = i + 1;
      }
      RETURN_IF_FAILED(repeat->SetDayPattern(days.data()));
      RETURN_IF_FAILED(repeat->SetDayOfWeek(lastDay));
      RETURN_IF_FAILED(repeat->SetWeekPattern(weeks.data()));
      RETURN_IF_FAILED(repeat->SetWeekOfMonth(lastWeek));
      break;
    }
    case model::CCAPRecurrence::kYearly:
      type = 5;
      RETURN_IF_FAILED(repeat->SetDayOfMonth(day));
      RETURN_IF_FAILED(repeat->SetMonth(month));
      break;
    // Any other frequency keeps type 0, the engine's run of days.
    default: break;
  }
  RETURN_IF_FAILED(repeat->SetRepeatType(type));
  // Exclusion dates that dayNumberOf cannot read are dropped, so the count passed covers only the
  // converted ones.
  if (rule->GetExDateCount() > 0) {
    std::vector<int32_t> excluded;
    for (const std::string& d : rule->ExDates()) {
      if (auto n = dayNumberOf(d)) excluded.push_back(*n);
    }
    RETURN_IF_FAILED(repeat->SetExclusionDates(static_cast<int32_t>(excluded.size()), excluded.data()));
  }
  return S_OK;
}

HRESULT putRepeat(IRepeat* repeat, model::CCAPItem& item) {
  if (!repeat) return E_POINTER;
  auto rule = std::make_unique<model::CCAPRecurrence>();
  // frequency starts at 1 and the dates at -1, but any failing read below returns before the rule
  // is attached.
  int32_t type = 0, frequency = 1, start = -1, end = -1;
  RETURN_IF_FAILED(repeat->GetRepeatType(&type));
  RETURN_IF_FAILED(repeat->GetFrequency(&frequency));
  RETURN_IF_FAILED(repeat->GetStartDate(&start));
  RETURN_IF_FAILED(repeat->GetEndDate(&end));

  // One flag set at a 1-based position (0 or out of range: none).
  auto single = [](int32_t position, auto& flags) {
    for (auto& f : flags) f = 0;
    if (position >= 1 && position <= static_cast<int32_t>(flags.size())) flags[position - 1] = 1;
  };
  std::array<uint16_t, 7> days{};
  std::array<uint16_t, 5> weeks{};
  int32_t code = 0;
  switch (type) {
    case 1: code = model::CCAPRecurrence::kDaily; break;
    case 2: {
      // Weekly from one weekday: weekly on that day (never monthly).
      code = model::CCAPRecurrence::kWeekly;
      int32_t weekday = 0;
      RETURN_IF_FAILED(repeat->GetDayOfWeek(&weekday));
      single(weekday, days);
      break;
    }
    case 4: {
      code = model::CCAPRecurrence::kMonthlyByWeekday;
      int32_t weekday = 0, week = 0;
      RETURN_IF_FAILED(repeat->GetDayOfWeek(&weekday));
      RETURN_IF_FAILED(repeat->GetWeekOfMonth(&week));
      single(weekday, days);
      single(week, weeks);
      break;
    }
    // Type 3 reads both patterns as type 12 does. Each flag becomes 0 or 1, and the engine's sixth
    // week flag is dropped.
    case 3:
    case 12: {
      code = type == 3 ? model::CCAPRecurrence::kMonthlyByDate : model::CCAPRecurrence::kWeekly;
      std::array<int16_t, 7> d{};
      std::array<int16_t, kEngineWeeks> w{};
      RETURN_IF_FAILED(repeat->GetDayPattern(d.data()));
      RETURN_IF_FAILED(repeat->GetWeekPattern(w.data()));
      for (size_t i = 0; i < 7; ++i) days[i] = d[i] != 0;
      for (size_t i = 0; i < 5; ++i) weeks[i] = w[i] != 0;
      break;
    }
    case 5: code = model::CCAPRecurrence::kYearly; break;
    default: code = 0; break;
  }
  rule->SetFrequency(code);
  // Code 0, from type 0 or an unknown type, forces the interval to 1 whatever the engine frequency
  // is.
  rule->SetInterval(code == 0 ? 1 : frequency);
  rule->SetWeekdays(std::span<const uint16_t, 7>(days));
  rule->SetWeekNumbers(std::span<const uint16_t, 5>(weeks));
  rule->SetStartDate(dateOfDayNumber(start));
  if (end != -1) rule->SetUntil(dateOfDayNumber(end));
  int32_t count = 0;
  int32_t* dates = nullptr;
  RETURN_IF_FAILED(repeat->GetExclusionDates(&count, &dates));
  for (int32_t i = 0; dates && i < count; ++i) {
    // When the rule takes no more exclusion dates, the call fails with kHrBufferTooSmall and the
    // unattached rule is freed with its unique_ptr.
    if (!rule->AddExDate(dateOfDayNumber(dates[i]))) return connectors::kHrBufferTooSmall;
  }
  // The rule reaches item only here, so every earlier failure leaves item's recurrence as it was.
  item.SetRecurrence(std::move(rule));
  return S_OK;
}

}  // namespace online
