// File: organizer/api/verdel_synthetic.cpp
// VerdelApi's synthetic labels: the values the connector's table names that Organizer does not hold as one
// field (the alarm's date, time, display, launch, message and tune from the record's alarm record, the duration
// and the Calendar's times and end date from the start and end date-times, a To Do's completion, the priority,
// the section name, phone numbers with their extension, a call's date and end time), read as the engine's
// texts and written as pending values or the record's work values.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/verdel_api_object.h"

namespace organizer::internal {

// Produces the text of a synthetic label from the current record or from its alarm record. Where
// no value applies, text is left as the caller passed it. A current record is required; without
// one, kMsgMissingValue is reported.
HRESULT VerdelApi::syntheticText(int32_t number, std::string& text) {
  if (record_ == 0) return report(__LINE__, kMsgMissingValue, 0);
  char buffer[64];
  // With no alarm record the text stays unchanged and success is returned. An unreadable field is
  // left to unsetOrMissing to judge.
  auto alarmText = [&](uint32_t id) -> HRESULT {
    if (alarmRecord_ == 0) return S_OK;
    auto t = textField(id, alarmRecord_);
    if (!t) return unsetOrMissing(__LINE__, id);
    text = *t;
    return S_OK;
  };
  switch (number) {
    case 1001: return alarmDate(text);
    case 1002: {
      if (alarmRecord_ == 0) {
        text = "0";
        return S_OK;
      }
      const void* v = api_->fieldRead(alarmRecord_, org::kAlarmNoDisplay);
      if (v == nullptr) return missing(__LINE__, org::kAlarmNoDisplay);
      // The stored flag is inverted: a nonzero stored value reads "0" and zero reads "1".
      text = readU32(v) != 0 ? "0" : "1";
      return S_OK;
    }
    case 1003: return alarmText(org::kAlarmLaunch);
    case 1004: return alarmText(org::kAlarmMessage);
    case 1005:
      // alarmTime_ is set only by alarmDate (label 1001) during this pass. For example, 30600
      // seconds gives hour 8, minute 30.
      if (alarmRecord_ != 0 && alarmTime_ >= 0) text = timeText(alarmTime_ / 3600, alarmTime_ / 60 % 60);
      return S_OK;
    case 1006: return alarmText(org::kAlarmTune);
    case 1007:
    case 1024:
    case 1025:
    case 1026: {
      // Ids 6 and 7 are used when the labels are absent from the field table.
      const org::OrgDateTime* start = dateTimeField(idOf("StartDateTime", 6));
      if (start == nullptr) return reportText(__LINE__, "Error Reading StartDateTime", kMsgMissingValue, 6);
      const org::OrgDateTime* end = dateTimeField(idOf("EndDateTime", 7));
      if (end == nullptr) return reportText(__LINE__, "Error Reading EndDateTime", kMsgMissingValue, 7);
      if (number == 1007) {
        // Measured between the full date-times, so an entry past midnight is not negative; an end before the
        // start counts as no duration.
        const int64_t minutes =
            (static_cast<int64_t>(dayNumber(*end)) - dayNumber(*start)) * 1440 +
            (secondsOfDay(*end) - secondsOfDay(*start)) / 60;
        // Example: a start at 23:30 with an end at 00:15 the next day gives 1440 + (900 - 84600) /
        // 60 = 45 minutes.
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(std::max<int64_t>(minutes, 0)));
        text = buffer;
      } else if (number == 1024) {
        // The start time reads empty when both start and end are exactly 08:00:00.
        const bool eight = [](const org::OrgDateTime& t) {
          return t.bHour == 8 && t.bMinute == 0 && t.bSecond == 0;
        }(*start);
        const bool endEight = end->bHour == 8 && end->bMinute == 0 && end->bSecond == 0;
        if (!(eight && endEight)) text = timeText(start->bHour, start->bMinute);
      } else if (number == 1025) {
        text = timeText(end->bHour, end->bMinute);
      } else {
        text = dateText(*end);
      }
      return S_OK;
    }
    case 1009:
    case 1010: {
      // Field 17 holds the To Do's state; value 4 means completed.
      const void* state = api_->fieldRead(record_, 17);
      if (state == nullptr) {
        if (const HRESULT hr = unsetOrMissing(__LINE__, 17); hr != S_OK) return hr;
      }
      const bool done = state != nullptr && readU32(state) == 4;  // no state: not completed
      if (number == 1009) {
        text = done ? "1" : "0";
      } else if (done) {
        // The completion date is read only for a completed To Do; otherwise the text stays as it
        // was.
        const org::OrgDateTime* d = dateTimeField(16);
        if (d == nullptr) return unsetOrMissing(__LINE__, 16);
        text = dateText(*d);
      }
      return S_OK;
    }
    case 1015: {
      const void* v = api_->fieldRead(record_, 15);
      if (v == nullptr) return unsetOrMissing(__LINE__, 15);
      const uint32_t priority = readU32(v);
      // Priority 3 reads empty; any other value reads as its decimal number.
      if (priority != 3) {
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(priority));
        text = buffer;
      }
      return S_OK;
    }
    case 1016: text = sectionName_; return S_OK;
    case 1017: return phoneText(17, 18, text);
    case 1029: return phoneText(111, 112, text);
    case 1027:
    case 1028: {
      // 1027 reads the call's end time from field 7, and 1028 reads the call's date from field 6.
      const uint32_t id = number == 1027 ? 7 : 6;
      const org::OrgDateTime* d = dateTimeField(id);
      if (d == nullptr) return missing(__LINE__, id);
      text = number == 1027 ? timeText(d->bHour, d->bMinute) : dateText(*d);
      return S_OK;
    }
    case 1030:
    case 1031: {
      const uint32_t id = number == 1030 ? 97 : 99;
      auto t = textField(id);
      if (!t) return unsetOrMissing(__LINE__, id);
      text = *t;
      return S_OK;
    }
    default: return S_OK;  // the anniversary and planner times and end date read empty
  }
}

// Computes the alarm's date from the alarm record's base date-time, shifted by its offset amount
// in its unit, before or after. It also stores the resulting second of the day in alarmTime_ for
// label 1005. Units 0 and 1 are minutes and hours, 2 is days, 3 months and 4 years; any other unit
// leaves the base unchanged.
HRESULT VerdelApi::alarmDate(std::string& text) {
  if (alarmRecord_ == 0) return S_OK;
  const org::OrgDateTime* base = dateTimeField(org::kAlarmTime, alarmRecord_);
  if (base == nullptr) return missing(__LINE__, org::kAlarmTime);
  const void* amountV = api_->fieldRead(alarmRecord_, org::kAlarmOffset);
  if (amountV == nullptr) return missing(__LINE__, org::kAlarmOffset);
  const void* unitV = api_->fieldRead(alarmRecord_, org::kAlarmUnit);
  if (unitV == nullptr) return missing(__LINE__, org::kAlarmUnit);
  const void* beforeV = api_->fieldRead(alarmRecord_, org::kAlarmBefore);
  if (beforeV == nullptr) return missing(__LINE__, org::kAlarmBefore);
  const int64_t amount = readU16(amountV);
  const uint16_t unit = readU16(unitV);
  const bool before = readU16(beforeV) != 0;
  int64_t t = secondsOfDay(*base);
  CV_Date d(base->wYear, base->bMonth, base->bDay);
  // An invalid base date starts the day count at -1.
  int32_t day = d.IsValid() ? d.GetNumberOfDays() : -1;
  auto shift = [&](int64_t seconds) {
    // Whole days first, then the rest: the same result as stepping a day at a time.
    int64_t total = t + (before ? -seconds : seconds);
    // Floor division, so a negative total borrows whole days. Example: base 00:30 (1800 s) with 1
    // hour before gives total -1800, days -1, and t 84600 (23:30) on the previous day.
    int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    t = total - days * 86400;
    day += static_cast<int32_t>(days);
  };
  switch (unit) {
    case 0: shift(amount * 60); break;
    case 1: shift(amount * 3600); break;
    // A day offset leaves the time of day as the base had it.
    case 2: day += static_cast<int32_t>(before ? -amount : amount); break;
    case 3:
    case 4: {
      const unsigned n = static_cast<unsigned>(amount);
      // Months and years use CV_Date's own arithmetic, and the day count is recomputed from the
      // result; the time stays the base's.
      if (unit == 3) before ? d.SubMonths(n) : d.AddMonths(n);
      else before ? d.SubYears(n) : d.AddYears(n);
      day = d.IsValid() ? d.GetNumberOfDays() : -1;
      break;
    }
    default: break;
  }
  alarmTime_ = static_cast<int32_t>(t);
  // A negative day count gives an empty date text.
  text = day >= 0 ? dateTextOfDay(day) : std::string();
  return S_OK;
}

// Example: phone "123" with extension "45" reads "123 x45". An empty extension adds nothing.
HRESULT VerdelApi::phoneText(uint32_t phone, uint32_t ext, std::string& text) {
  // An unset phone or extension reads as empty.
  auto p = textField(phone);
  if (!p) {
    if (const HRESULT hr = unsetOrMissing(__LINE__, phone); hr != S_OK) return hr;
  }
  auto e = textField(ext);
  if (!e) {
    if (const HRESULT hr = unsetOrMissing(__LINE__, ext); hr != S_OK) return hr;
  }
  text = p.value_or("");
  if (e && !e->empty()) text += " x" + *e;  // any extension comes back as it was written
  return S_OK;
}

// Turns the engine's text for a synthetic label into pending field writes or the record's work
// values. Most empty or unparsable values are skipped without error.
HRESULT VerdelApi::putSynthetic(int32_t number, const std::string& value) {
  long n = 0;
  switch (number) {
    case 1001: {
      const int32_t day = dayOfText(value);
      // An empty or unparsable date is ignored and does not mark the alarm as changed.
      if (value.empty() || day < 0) return S_OK;
      alarmChanged_ = 1;
      CV_Date d(day);
      addDate("AlarmDate", 1001, d);
      return S_OK;
    }
    case 1002:
      if (!value.empty()) {
        // The number is ORed into alarmChanged_ and written as a 32-bit value. A text that is not
        // a number leaves n at 0.
        isNumber(value, n);
        alarmChanged_ |= static_cast<int32_t>(n);
        addPending("DisplayAlarm", 1002, 3, u32Bytes(static_cast<uint32_t>(n)));
      }
      return S_OK;
    case 1003:
    case 1004:
      if (!value.empty()) {
        alarmChanged_ = 1;
        addPending(number == 1003 ? "AlarmLaunch" : "AlarmMessage", static_cast<uint32_t>(number), org::kTypeText,
                   value + '\0');
      }
      return S_OK;
    case 1005: {
      const int32_t seconds = secondsOfText(value);
      // A negative result means the text could not be read, so nothing is written.
      if (seconds < 0) return S_OK;
      alarmChanged_ = 1;
      org::OrgDateTime t{};
      t.bHour = static_cast<uint8_t>(seconds / 3600);
      t.bMinute = static_cast<uint8_t>(seconds / 60 % 60);
      addPending("AlarmTime", 1005, kPendingTime, dtBytes(t));
      return S_OK;
    }
    case 1006:
      if (!value.empty()) {
        // A tune alone resets alarmChanged_ to 0.
        alarmChanged_ = 0;
        addPending("AlarmTune", 1006, org::kTypeText, value + '\0');
      }
      return S_OK;
    case 1007:
      if (isNumber(value, n)) {
        // A negative duration is stored as 0. Since 1025 sets durationFromEnd_ again, whichever of
        // 1007 and 1025 comes later decides it.
        duration_ = static_cast<int32_t>(std::max(0L, n));
        durationFromEnd_ = false;
      }
      return S_OK;
    case 1009:
      if (isNumber(value, n) && n != 0) todoState_ = 4;
      return S_OK;
    case 1010: {
      // A To Do not completed is written with kNoDate. A completed one gets the given date, or
      // today when none can be read, at 08:00.
      org::OrgDateTime dt = org::kNoDate;
      if (todoState_ == 4) {
        CV_Date d;
        const int32_t day = dayOfText(value);
        if (day >= 0) d = day;
        else d.SetToCurrentDate();
        dt = dateValue(d);
        dt.bHour = 8;
      }
      addPending("ToDo_Completion", 16, org::kTypeDateTime, dtBytes(dt));
      return S_OK;
    }
    case 1015: {
      uint32_t priority = 3;
      if (!value.empty()) {
        // Values above 2 clamp to 2, so "-1", cast to unsigned, also becomes 2. An empty value
        // writes 3, which reads back empty in 1015.
        priority = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
        if (priority > 2) priority = 2;
      }
      addPending("OrgPriority", 15, org::kTypeU32, u32Bytes(priority));
      return S_OK;
    }
    case 1017:
    case 1029: {
      // Splits at the first " x": "123 x45" writes "123" to the phone id and "45" to the id after
      // it. Without " x" the extension is written empty.
      const size_t x = value.find(" x");
      const uint32_t phone = number == 1017 ? 17 : 111;
      addPending("", phone, org::kTypeText, value.substr(0, x) + '\0');
      addPending("Phone Ext", phone + 1, org::kTypeText,
                 (x == std::string::npos ? std::string() : value.substr(x + 2)) + '\0');
      return S_OK;
    }
    case 1024:
      // An unparsable time sets startTime_ to whatever negative value secondsOfText gives.
      if (!value.empty()) startTime_ = secondsOfText(value);
      return S_OK;
    case 1025:
      if (!value.empty()) {
        endTime_ = secondsOfText(value);
        durationFromEnd_ = endTime_ >= 0;
      }
      return S_OK;
    case 1027: {
      // An empty or unparsable end time becomes 0, which is written as 00:00.
      const int32_t seconds = value.empty() ? 0 : secondsOfText(value);
      callEndTime_ = std::max(seconds, 0);
      org::OrgDateTime t{};
      t.bHour = static_cast<uint8_t>(callEndTime_ / 3600);
      t.bMinute = static_cast<uint8_t>(callEndTime_ / 60 % 60);
      addPending("CallETime", 7, kPendingTime, dtBytes(t));
      return S_OK;
    }
    case 1028: {
      CV_Date d;
      const int32_t day = dayOfText(value);
      if (day >= 0) d = day;
      else d.SetToCurrentDate();
      // The call's start and end dates get the same day, which is today when the text cannot be
      // read.
      addDate("CallSDate", 6, d);
      addDate("ORGCALL_ENDDATE", 7, d);
      return S_OK;
    }
    case 1030:
    case 1031:
      // Written even when empty, so an empty value clears the stored number.
      addPending(number == 1030 ? "Car Phone" : "Mobile Phone", number == 1030 ? 97 : 99, org::kTypeText, value + '\0');
      return S_OK;
    default:
      return S_OK;  // section name, anniversary and planner times, the Calendar's end date
  }
}

}  // namespace organizer::internal
