// The appointment time completer.
#include "translator/runtime/appointment_times.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "translator/runtime/conversion.h"

namespace translator {

namespace {
// Marks a slot that has no value yet. `reset` puts every slot back to this.
constexpr int32_t kUnknown = -1;
// Seconds in a day, used to wrap an end time past midnight.
constexpr int32_t kDay = 86400;

// Type letters each slot takes: slots 0, 2 and 5 take 'D' or 'A', slots 1, 3 and 6 take 'T' or
// 'A', and slot 4 takes only 'B'.
bool acceptsLetter(int32_t slot, char type) {
  switch (slot) {
    case 0: case 2: case 5: return type == 'D' || type == 'A';
    case 1: case 3: case 6: return type == 'T' || type == 'A';
    case 4: return type == 'B';
    default: return false;
  }
}
}  // namespace

AppointmentTimeCompleter::AppointmentTimeCompleter(int32_t today, int32_t now, const cvutil::IntlFormat& format,
                                                   NoteSink note)
    : today_(today), now_(now), format_(format), note_(std::move(note)) {
  reset();
}

// Clearing `completed_` makes the next `Get` compute the missing values again.
void AppointmentTimeCompleter::reset() {
  std::fill(std::begin(values_), std::end(values_), kUnknown);
  completed_ = false;
}

// A slot is the code's position in `kCodes`: for example 17040 gives 2, and a code not listed
// gives -1.
int32_t AppointmentTimeCompleter::slotOf(int32_t code) {
  static constexpr int32_t kCodes[kSlots] = {17020, 17030, 17040, 17050, 17080, 17090, 17100};
  for (int32_t i = 0; i < kSlots; ++i) {
    if (kCodes[i] == code) return i;
  }
  return -1;
}

// The completer is on only when each of the seven codes appears among the fields and every field
// carrying one has an accepted letter. Fields with other codes are ignored.
bool AppointmentTimeCompleter::Enable(std::span<const CompleterField> fields) {
  bool seen[kSlots] = {};
  enabled_ = true;
  for (const CompleterField& f : fields) {
    int32_t slot = slotOf(f.mapCode);
    if (slot < 0) continue;
    if (!acceptsLetter(slot, f.type)) enabled_ = false;
    seen[slot] = true;
  }
  for (bool s : seen) enabled_ = enabled_ && s;
  reset();
  return enabled_;
}

bool AppointmentTimeCompleter::IsOneOfThem(const CompleterField& f) const { return enabled_ && slotOf(f.mapCode) >= 0; }

// A `Put` after a `Get` has completed starts a new record by resetting every slot. Null or empty
// text stores unknown. A bad date is stored as unknown without a note, while bad times and flags
// are noted.
int32_t AppointmentTimeCompleter::Put(const CompleterField& f, const char* value) {
  int32_t slot = slotOf(f.mapCode);
  if (!enabled_ || slot < 0) return kCompleterNotInUse;
  if (completed_) reset();
  int32_t v = kUnknown;
  std::string text = value ? value : "";
  if (!text.empty()) {
    switch (slot) {
      case kStartDate: case kEndDate: case kAlarmDate:
        if (f.type == 'D') {
          if (cvutil::IsValidDateText(text.c_str())) v = cvutil::DateTextToDayNumber(text.c_str());
        } else if (IntlDateToDayNumber(format_, text.c_str(), v) != 0) {
          v = kUnknown;
        }
        break;
      case kStartTime: case kEndTime: case kAlarmTime:
        // For 'T' the text is only validated here and converted below. For other types
        // `IntlTimeToSeconds` fills `v` directly.
        if (f.type == 'T' ? !cvutil::IsValidTimeText(text.c_str()) : IntlTimeToSeconds(format_, text.c_str(), v) != 0) {
          v = kUnknown;
          if (note_) note_(kMessageBadTime, f.displayName, text);
        } else if (f.type == 'T') {
          v = cvutil::TimeTextToSeconds(text.c_str());
        }
        break;
      case kAlarmFlag:
        if (text == "0" || text == "1") v = text[0] - '0';
        else if (note_) note_(kMessageBadFlag, f.displayName, text);
        break;
    }
  }
  values_[slot] = v;
  return 0;
}

void AppointmentTimeCompleter::complete() {
  int32_t* v = values_;
  // With no start date, every other value is discarded and the start becomes today.
  if (v[kStartDate] == kUnknown) {
    std::fill(std::begin(values_), std::end(values_), kUnknown);
    v[kStartDate] = today_;
  }
  if (v[kAlarmFlag] == kUnknown) v[kAlarmFlag] = 0;
  const int32_t start = v[kStartDate];
  if (v[kStartTime] == kUnknown) {  // an untimed appointment
    v[kEndDate] = v[kEndTime] = kUnknown;
    if (v[kAlarmDate] == kUnknown) {
      // If the flag is not 1 and an alarm time exists without a date, the alarm date stays
      // unknown.
      if (v[kAlarmFlag] != 1 && v[kAlarmTime] != kUnknown) return;
      v[kAlarmDate] = start;
    }
    // 28800 seconds is 08:00.
    if (v[kAlarmTime] == kUnknown) v[kAlarmTime] = 28800;
    return;
  }
  const int32_t at = v[kStartTime];
  // The end defaults to an hour after the start, wrapping past midnight: a start of 84600 gives an
  // end of 1800.
  if (v[kEndTime] == kUnknown) v[kEndTime] = (at + 3600) % kDay;
  if (v[kEndDate] == kUnknown || v[kEndDate] < start) {
    // An end time earlier on the clock than the start moves to the next day. For example, start
    // 84600 and end 1800 give start + 1.
    v[kEndDate] = v[kEndTime] < at ? start + 1 : start;
  } else if (v[kEndDate] == start && v[kEndTime] < at) {
    // A same-day end before the start becomes an hour after it, capped at 86340 (23:59).
    v[kEndTime] = std::min(at + 3600, 86340);
  }
  if (v[kAlarmDate] == kUnknown && (v[kAlarmFlag] == 1 || v[kAlarmTime] != kUnknown)) {
    if (v[kAlarmFlag] == 1 && v[kAlarmTime] == kUnknown) {
      // The alarm goes 900 seconds before the start. A start under 900 moves it to the previous
      // day: start 600 gives alarm time 600 + 85500 = 86100.
      if (at >= 900) {
        v[kAlarmDate] = start, v[kAlarmTime] = at - 900;
      } else {
        v[kAlarmDate] = start - 1, v[kAlarmTime] = at + 85500;
      }
    } else {
      // An alarm time given without a date falls on the previous day when it is later than the
      // start.
      v[kAlarmDate] = v[kAlarmTime] > at ? start - 1 : start;
    }
  }
  if (v[kAlarmTime] == kUnknown && (v[kAlarmFlag] == 1 || v[kAlarmDate] != kUnknown)) {
    if (v[kAlarmDate] == kUnknown || v[kAlarmDate] == start) {
      if (at >= 900) {
        v[kAlarmDate] = start, v[kAlarmTime] = at - 900;
      } else {
        v[kAlarmDate] = start - 1, v[kAlarmTime] = at + 85500;
      }
    } else {
      // An alarm on another day with no time takes the start time.
      v[kAlarmTime] = at;
    }
  }
}

// The first `Get` after the `Put` calls completes the record once. Later `Get` calls read the same
// values until the next `Put` resets them. An unknown slot gives empty text and still returns 0.
int32_t AppointmentTimeCompleter::Get(const CompleterField& f, std::string& out) {
  int32_t slot = slotOf(f.mapCode);
  out.clear();
  if (!enabled_ || slot < 0) return kCompleterNotInUse;
  if (!completed_) {
    complete();
    completed_ = true;
  }
  int32_t v = values_[slot];
  if (v == kUnknown) return 0;
  char buf[16];
  switch (slot) {
    case kStartDate: case kEndDate: case kAlarmDate:
      if (f.type == 'A') out = DayNumberToIntlDate(format_, v);
      else out = cvutil::DayNumberToText(v, buf);
      break;
    case kStartTime: case kEndTime: case kAlarmTime:
      if (f.type == 'A') out = SecondsToIntlTime(format_, v);
      else out = cvutil::SecondsToTimeText(v, buf);
      break;
    case kAlarmFlag:
      out = v ? "1" : "0";
      break;
  }
  return 0;
}

}  // namespace translator
