// File: connectors/online/repeat_conversion.h
// Repetitions of calendar items between the engine (IRepeat) and the online service (CCAPRecurrence), and which
// engine repetitions the service can hold.
//
// Engine types: 0 a run of days, 1 daily, 2 weekly on one weekday, 3 monthly by date, 4 monthly by weekday,
// 5 yearly, 12 weekly on a day pattern. Service codes: 1 daily, 2 weekly, 3 monthly by date, 4 monthly by
// weekday, 5 yearly. Day numbers count from 1 January 1900 (= 0); -1 is "no end".
#pragma once

#include <cstdint>

#include "cap/model/cap_item.h"
#include "connectors/common/interfaces.h"

namespace online {

// Whether the service can hold repeat (only in the calendar, engine section type 0, and only repetitions of
// one day at a time): type 0 always; 1, 2, 3, 5 with a frequency of 1-4; 4 with 1-4, 6 or 12; 12 when the day
// pattern is one day, Tuesday and Thursday, Saturday and Sunday, Monday-Wednesday-Friday or Monday to Friday.
// A failing IRepeat call answers false.
bool canPutRepeat(int32_t engineSectionType, IRepeat* repeat);

// Sets repeat from item's recurrence (frequency code 1-5) and its "DTSTART". Returns S_OK, E_POINTER for a null
// repeat, or the first failing IRepeat result; an item without a recurrence changes nothing.
HRESULT getRepeat(const cap::model::CCAPItem& item, IRepeat* repeat);

// Attaches to item the recurrence of repeat: 1 → daily, 2 → weekly on GetDayOfWeek's weekday, 3 → monthly by
// date, 4 → monthly by weekday (GetDayOfWeek, GetWeekOfMonth), 5 → yearly, 12 → weekly on the day pattern,
// others → code 0 with interval 1. Returns S_OK, E_POINTER for null, or the first failing IRepeat result
// (nothing attached then).
HRESULT putRepeat(IRepeat* repeat, cap::model::CCAPItem& item);

}  // namespace online
