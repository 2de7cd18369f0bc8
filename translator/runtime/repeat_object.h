// File: translator/runtime/repeat_object.h
// The one mapping between the engine's repeat object (the IRepeat methods) and the repeat record, both ways.
// It is a template over the object type, so the runtime does not depend on the engine's interfaces; any type
// with IRepeat's Get/Set methods (HRESULT results, negative = failed) fits.
//
//   IRepeat                          repeat record
//   RepeatType                       type (the same 16 numbers)
//   StartDate / EndDate              start / end (day numbers, -1 = no end)
//   Frequency / NumDaysToRepeat      frequency / days
//   DayOfMonth / Month               +76 / +78
//   DayOfWeek / WeekOfMonth          +80 / +82
//   DayPattern (7 flags)             weekday flags, Sunday first
//   MonthPattern (12 flags)          month flags
//   WeekPattern (6 flags)            week flags 1..5 (5 = last); the sixth is not stored (written as 0)
//   ExclusionDates                   "_repExcl"
//   StartDateField / EndDateField    +14 / +45
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "translator/runtime/repeat.h"

namespace translator {

// Reads the object into out. 0, or the first failing call's result.
template <class Repeat>
int32_t ReadRepeatObject(Repeat* object, RepeatRecord& out) {
  out = RepeatRecord{};
  int32_t v = 0;
  auto get = [&](auto method, auto& member) -> int32_t {
    int32_t rc = static_cast<int32_t>((object->*method)(&v));
    if (rc >= 0) member = static_cast<std::remove_reference_t<decltype(member)>>(v);
    return rc < 0 ? rc : 0;
  };
  int32_t rc = 0;
  if ((rc = get(&Repeat::GetRepeatType, out.type)) || (rc = get(&Repeat::GetStartDate, out.start)) ||
      (rc = get(&Repeat::GetEndDate, out.end)) || (rc = get(&Repeat::GetFrequency, out.frequency)) ||
      (rc = get(&Repeat::GetNumDaysToRepeat, out.days)) || (rc = get(&Repeat::GetDayOfMonth, out.dayOfMonth)) ||
      (rc = get(&Repeat::GetMonth, out.month)) || (rc = get(&Repeat::GetDayOfWeek, out.weekday)) ||
      (rc = get(&Repeat::GetWeekOfMonth, out.week))) {
    return rc;
  }
  std::array<int16_t, 6> weeks{};
  if ((rc = static_cast<int32_t>(object->GetDayPattern(out.weekdays.data()))) < 0) return rc;
  if ((rc = static_cast<int32_t>(object->GetMonthPattern(out.months.data()))) < 0) return rc;
  if ((rc = static_cast<int32_t>(object->GetWeekPattern(weeks.data()))) < 0) return rc;
  std::copy_n(weeks.begin(), 5, out.weeks.begin());
  int32_t n = 0;
  int32_t* dates = nullptr;
  if ((rc = static_cast<int32_t>(object->GetExclusionDates(&n, &dates))) < 0) return rc;
  if (n > 0 && dates) out.exclusions.assign(dates, dates + n);
  char* text = nullptr;
  if (static_cast<int32_t>(object->GetStartDateField(&text)) >= 0 && text) {
    std::snprintf(out.startField.data(), out.startField.size(), "%s", text);
  }
  if (static_cast<int32_t>(object->GetEndDateField(&text)) >= 0 && text) {
    std::snprintf(out.endField.data(), out.endField.size(), "%s", text);
  }
  return 0;
}

// Writes the record into the object. 0, or the first failing call's result.
template <class Repeat>
int32_t WriteRepeatObject(const RepeatRecord& in, Repeat* object) {
  std::array<int16_t, 7> weekdays = in.weekdays;
  std::array<int16_t, 12> months = in.months;
  std::array<int16_t, 6> weeks{};
  std::copy(in.weeks.begin(), in.weeks.end(), weeks.begin());
  const int32_t results[] = {
      static_cast<int32_t>(object->SetRepeatType(in.type)),
      static_cast<int32_t>(object->SetStartDate(in.start)),
      static_cast<int32_t>(object->SetEndDate(in.end)),
      static_cast<int32_t>(object->SetFrequency(in.frequency)),
      static_cast<int32_t>(object->SetNumDaysToRepeat(in.days)),
      static_cast<int32_t>(object->SetDayOfMonth(in.dayOfMonth)),
      static_cast<int32_t>(object->SetMonth(in.month)),
      static_cast<int32_t>(object->SetDayOfWeek(in.weekday)),
      static_cast<int32_t>(object->SetWeekOfMonth(in.week)),
      static_cast<int32_t>(object->SetDayPattern(weekdays.data())),
      static_cast<int32_t>(object->SetMonthPattern(months.data())),
      static_cast<int32_t>(object->SetWeekPattern(weeks.data())),
      static_cast<int32_t>(object->SetExclusionDates(static_cast<int32_t>(in.exclusions.size()), in.exclusions.data())),
      static_cast<int32_t>(object->SetStartDateField(in.startField.data())),
      static_cast<int32_t>(object->SetEndDateField(in.endField.data())),
  };
  for (int32_t rc : results) {
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace translator
