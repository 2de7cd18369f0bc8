// File: translator/runtime/appointment_times.h
// The appointment time completer: collects the start, end and alarm values of a record as its fields are
// read, fills in the missing ones by fixed rules (an end one hour after the start, an alarm 15 minutes
// before it, 08:00 for untimed items...) and hands each completed value back as text when the record is
// written.
//
// The seven fields, by standard field id: 17020 Start Date, 17030 Start Time, 17040 End Date, 17050 End Time
// ('D'/'T' or 'A' text), 17080 Alarm Flag ('B'), 17090 Alarm Date, 17100 Alarm Time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "cvutil/day_numbers.h"

namespace translator {

inline constexpr int32_t kCompleterNotInUse = 55;
inline constexpr int32_t kMessageBadTime = 4202;
inline constexpr int32_t kMessageBadFlag = 4203;

struct CompleterField {
  int32_t mapCode = 0;
  char type = 'A';
  std::string displayName;
};

class AppointmentTimeCompleter {
 public:
  // A summary line: message id, the field's display name, the text that was refused.
  using NoteSink = std::function<void(int32_t messageId, const std::string& field, const std::string& text)>;

  // today: a day number; now: seconds since midnight; format: the session's date and time texts.
  AppointmentTimeCompleter(int32_t today, int32_t now, const cvutil::IntlFormat& format, NoteSink note = {});

  // Enabled only when each of the seven ids is among the fields with an accepted type letter; a field of
  // those ids with another letter disables it. Returns the enabled flag.
  bool Enable(std::span<const CompleterField> fields);
  bool enabled() const { return enabled_; }
  bool IsOneOfThem(const CompleterField& field) const;
  // Stores the field's value (null or "" = unknown). A put after a completion starts a new record.
  // 0, or 55 when disabled or not one of the seven.
  int32_t Put(const CompleterField& field, const char* value);
  // Completes once per record, then gives the field's value as text ("" when unknown). 0 or 55.
  int32_t Get(const CompleterField& field, std::string& out);

 private:
  enum Slot { kStartDate, kStartTime, kEndDate, kEndTime, kAlarmFlag, kAlarmDate, kAlarmTime, kSlots };
  static int32_t slotOf(int32_t mapCode);
  void reset();
  void complete();

  int32_t today_, now_;
  cvutil::IntlFormat format_;
  NoteSink note_;
  bool enabled_ = false;
  bool completed_ = false;
  int32_t values_[kSlots];
};

}  // namespace translator
