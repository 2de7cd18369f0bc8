// File: connectors/handheld/datebook_codec.cpp
// Date-book records: start and end time, date, flags, then the alarm, repeat, exception, description and note
// blocks the flags announce. The location travels in the description in parentheses, and four extra fields in
// the note.
#include <cstdio>

#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"
#include "cvutil/text_helpers.h"
#include "platform/module/resources.h"

namespace handheld {

namespace {
// Test helpers get fields in table order, so Description (1) is read before Location (2), which is
// listed last; the location text is only produced by the split() that reading Description runs.
constexpr FieldEntry kFields[] = {
    {"Description", 1},     {"Date", 3},          {"Start Time", 4},    {"End Date", 5},  {"End Time", 6},
    {"Duration", 7},        {"Alarm", 8},         {"Alarm Date", 9},    {"Alarm Time", 10}, {"Repeat", 11},
    {"Note", 12},           {"Contact Name", 13}, {"Contact Company", 14}, {"Free Field 1", 15},
    {"Free Field 2", 16},   {"Private", 17},      {"Location", 2},      {nullptr, 0}};

// Bits of the flags byte at offset 6, after the three 16-bit header words; each set bit announces
// one optional block, read and written in the order alarm, repeat, exceptions, description, note.
constexpr uint8_t kFlagAlarm = 0x40, kFlagRepeat = 0x20, kFlagNote = 0x10, kFlagExceptions = 0x08,
                  kFlagDescription = 0x04;
// 23:59:59, the last second of a day (86400 - 1).
constexpr int32_t kLastSecond = 86399;

// Day number 0 stands for no date and gives an empty text.
std::string dateText(int32_t day) {
  char b[cvutil::kDateTextSize];
  return day != 0 ? cvutil::DayNumberToText(day, b) : "";
}
std::string timeText(int32_t seconds) {
  char b[cvutil::kTimeTextSize + 8];
  return cvutil::SecondsToTimeText(seconds, b);
}
}  // namespace

DateBookCodec::DateBookCodec(CodecShared& shared) : RecordCodec(shared, kFields, "date-book") {
  extraNumbers_ = {13, 14, 15, 16};
}

void DateBookCodec::reset() {
  resetCommon();
  date_ = endDate_ = duration_ = 0;
  // -1 marks "no time", which differs from 0 (midnight).
  start_ = end_ = -1;
  alarm_ = false;
  advance_ = unit_ = 0;
  repeat_ = RepeatFields{};
  description_.clear();
  location_.clear();
  alarmDate_ = alarmTime_ = 0;
  alarmDateText_.clear();
  alarmTimeText_.clear();
}

int32_t DateBookCodec::unpack(const SyncRecordInfo& info) {
  reset();
  if (!unpackCommon(info, false, true)) return 0;
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  uint16_t start = 0, end = 0, date = 0;
  uint8_t flags = 0, zero = 0;
  if (!in.u16(start) || !in.u16(end) || !in.u16(date) || !in.u8(flags) || !in.u8(zero))
    return damaged(info, "the times, date and flags");
  start_ = unpackTime(start);
  // An end time is only taken when there is a start time.
  end_ = start_ == -1 ? -1 : unpackTime(end);
  date_ = unpackDate(date);
  if (flags & kFlagAlarm) {
    if (!in.u8(advance_) || !in.u8(unit_)) return damaged(info, "the alarm");
    alarm_ = true;
  }
  if (flags & kFlagRepeat) {
    uint8_t pad = 0;
    uint16_t repeatEnd = 0;
    if (!in.u8(repeat_.type) || !in.u8(pad) || !in.u16(repeatEnd) || !in.u8(repeat_.frequency) ||
        !in.u8(repeat_.on) || !in.u8(repeat_.startOfWeek) || !in.u8(pad))
      return damaged(info, "the repeat block");
    repeat_.endDate = unpackDate(repeatEnd);
  }
  if (flags & kFlagExceptions) {
    uint16_t count = 0;
    // The remaining bytes are checked against count * 2 up front, so the loop below reads each
    // date without testing it.
    if (!in.u16(count) || in.remaining() < size_t{count} * 2) return damaged(info, "the exception dates");
    repeat_.exceptions.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t d = 0;
      in.u16(d);
      repeat_.exceptions.push_back(unpackDate(d));
    }
  }
  if (flags & kFlagDescription) description_ = in.text(254);
  if (flags & kFlagNote) note_ = in.text(kNoteLimit);

  // The alarm's moment: advance units before the start.
  if (alarm_) {
    // The alarm lies advance units before the start: unit 0 is minutes, 1 hours, 2 days, and any
    // other unit means no offset. Example: start 00:10 (600 s), 30 minutes (s = 1800); 600 - 1800
    // < 0, so the time becomes 86400 - (1800 - 600) = 85200 (23:40) on the previous day.
    alarmDate_ = date_ - (unit_ == 2 ? advance_ : 0);
    alarmTime_ = start_ < 0 ? 0 : start_;
    int32_t s = unit_ == 0 ? advance_ * 60 : unit_ == 1 ? advance_ * 3600 : 0;
    if (alarmTime_ - s >= 0) {
      alarmTime_ -= s;
    } else {
      // Whole days of a long advance are taken off the date first; only the rest can push the time
      // past midnight.
      alarmDate_ -= s / 86400;
      int32_t r = s % 86400;
      if (alarmTime_ - r < 0) {
        alarmTime_ = 86400 - (r - alarmTime_);
        alarmDate_ -= 1;
      } else {
        alarmTime_ -= r;
      }
    }
  }
  return 0;
}

// Splits the description at the last balanced "(...)" that ends it: the part before the "(" is the
// description, the part inside is the location. Every other character is kept as it stands.
void DateBookCodec::split() {
  location_.clear();
  // Only a description ending in ')' can carry a location.
  if (description_.empty() || description_.back() != ')') return;
  int depth = 0;
  // Scans backwards, counting depth, until the "(" that balances the final ")". Example: "Lunch
  // (Room (B))" stops at index 6, giving location "Room (B)" and description "Lunch ". Index 0 is
  // never examined, so a text made only of "(...)" stays whole.
  for (size_t i = description_.size() - 1; i >= 1; --i) {
    if (description_[i] == ')') ++depth;
    else if (description_[i] == '(') --depth;
    if (depth < 1) {
      location_ = description_.substr(i + 1, description_.size() - i - 2);
      description_.resize(i);
      return;
    }
  }
}

int32_t DateBookCodec::getField(int32_t number, IField* field, std::string& out) {
  char buffer[256];
  switch (number) {
    case 1:
      // When the location field is unmapped the parentheses stay in the description.
      if (mapped(locationField_.get())) split();
      out = description_;
      break;
    // The location is cleared once read, so it is handed out only once per split.
    case 2: out = location_; location_.clear(); break;
    case 3: out = dateText(date_); break;
    case 4: if (start_ != -1) out = timeText(start_); break;
    case 5: if (date_ != 0 && mapped(field) && end_ != 0) out = dateText(date_); break;
    case 6: if (end_ != -1 && mapped(field)) out = timeText(end_); break;
    case 7:
      // Duration in minutes, e.g. 9:00 to 10:30 gives (37800 - 32400) / 60 = 90; 0 without both
      // times.
      std::snprintf(buffer, sizeof buffer, "%ld",
                    start_ != -1 && end_ != -1 && mapped(field) ? static_cast<long>((end_ - start_) / 60) : 0L);
      out = buffer;
      break;
    case 8: out = alarm_ ? "1" : "0"; break;
    case 9: if (alarm_) out = dateText(alarmDate_); break;
    case 10: if (alarm_) out = timeText(alarmTime_); break;
    case 11:
      // The repeat text is the resource string 501 + repeat type; out stays empty if there is no
      // resource module or string.
      if (shared_.resources && platform::res::loadString(shared_.resources, 501u + repeat_.type, buffer) > 0) out = buffer;
      break;
    case 12: out = takeExtras(note_); break;
    case 13: case 14: case 15: case 16: out = extras_[static_cast<size_t>(number - 13)]; break;
    case 17: out = isPrivate_ ? "1" : "0"; break;
  }
  return 0;
}

int32_t DateBookCodec::setField(int32_t number, IField*, std::string_view text) {
  int32_t result = 0;
  std::string value = cut(text, number == 12 ? kNoteLimit : 255, result);
  switch (number) {
    case 1: description_ = value; break;
    case 2:
      location_ = value;
      if (!value.empty()) {
        // The description with its location never exceeds the 255 characters of the field.
        description_ = cut(description_ + "(" + value + ")", 255, result);
      }
      break;
    case 3: date_ = cvutil::DateTextToDayNumber(value.c_str()); break;
    case 5: endDate_ = cvutil::DateTextToDayNumber(value.c_str()); break;
    case 4: start_ = value.empty() ? -1 : cvutil::TimeTextToSeconds(value.c_str()); break;
    case 6: end_ = value.empty() ? -1 : cvutil::TimeTextToSeconds(value.c_str()); break;
    case 7: duration_ = cvutil::ParseDecimal(value.c_str()); break;
    case 8: if (value == "1") alarm_ = true; break;
    case 9: alarmDateText_ = value; break;
    case 10: alarmTimeText_ = value; break;
    case 11: break;
    case 12: {
      if (int32_t r = setFoldedNote(value); r != 0) result = r;
      break;
    }
    // Extra fields are passed on with the uncut text.
    case 13: case 14: case 15: case 16: return putExtra(number - 13, text);
    case 17: isPrivate_ = value == "1"; break;
  }
  return result;
}

int32_t DateBookCodec::pack(SyncRecordInfo& info) {
  // Times in seconds of the day.
  bool noTime = start_ == -1;
  if (noTime) start_ = 0;
  if (end_ == -1) {
    end_ = 0;
    // No start, no end and no duration: the record is written with no time.
    if (start_ == 0 && duration_ == 0) noTime = true;
    else if (duration_ < 1) end_ = start_;
  }
  // An end before the start, when a duration or end date is given, is taken to run to the last
  // second of the day.
  if ((duration_ != 0 || endDate_ != 0) && end_ != 0 && end_ < start_) end_ = kLastSecond;
  // The end is derived from the duration, e.g. 9:00 (32400) plus 90 minutes gives 37800; a
  // midnight start with whole days of duration leaves the end at 0.
  if (end_ == 0 && duration_ != 0) {
    if (!(start_ == 0 && duration_ % 1440 == 0))
      end_ = static_cast<int32_t>(std::min<int64_t>(int64_t{start_} + int64_t{duration_} * 60, kLastSecond));
  }
  // Example: 22:00 (79200) plus 180 minutes gives o = 3600, so the end date is the next day and
  // the end time the last second; plus 120 minutes gives o = 0, the same day.
  if (endDate_ == 0 && duration_ != 0 && date_ != 0) {
    // How far the end lies past midnight; an end exactly at midnight stays on the same day.
    int64_t o = int64_t{start_} + int64_t{duration_} * 60 - 86400;
    if (o < 1) {
      endDate_ = date_;
    } else {
      endDate_ = date_ + static_cast<int32_t>(o / 86400) + (o % 86400 != 0 ? 1 : 0);
      if (start_ != 0) end_ = kLastSecond;
    }
  }
  // An event spanning days without a repeat is written as repeat type 1, frequency 1, ending on
  // the end date.
  if (endDate_ > date_ && repeat_.type == 0) {
    if (start_ != 0 && start_ <= end_) end_ = kLastSecond;
    repeat_.type = 1;
    repeat_.frequency = 1;
    repeat_.endDate = endDate_;
  }
  if (end_ == 0) end_ = start_;

  // Packing always clears the category and sets attributes only from the private flag.
  info.category = 0;
  info.attributes = isPrivate_ ? kSyncAttrPrivate : 0;
  RecordWriter out(info);
  out.u16(packTime(start_, noTime));
  out.u16(packTime(end_, noTime));
  // A record without a date gets today's date.
  if (date_ < 1) date_ = today();
  out.u16(packDate(date_));
  // Placeholders for the flags byte and its zero byte; the flags are put in at offset 6 once all
  // blocks are written.
  out.u8(0);
  out.u8(0);
  uint8_t flags = 0;
  if (alarm_) {
    char dateBuf[cvutil::kDateTextSize], timeBuf[cvutil::kTimeTextSize + 8];
    std::string startDate = cvutil::DayNumberToText(date_, dateBuf);
    std::string startTime = cvutil::SecondsToTimeText(start_ < 0 ? 0 : start_, timeBuf);
    std::string alarmDate = alarmDateText_.empty() ? startDate : alarmDateText_;
    int32_t m = 0;
    // Minutes from the alarm moment to the start pick the coarsest unit that divides them: 1440
    // gives 1 day, 120 gives 2 hours, 90 gives 90 minutes; under one minute leaves advance 0, unit
    // 0.
    cvutil::MinutesBetween(alarmDate.c_str(), alarmTimeText_.c_str(), startDate.c_str(), startTime.c_str(), m);
    int32_t advance = 0, unit = 0;
    if (m >= 1) {
      if (m % 1440 == 0) unit = 2, advance = m / 1440;
      else if (m % 60 == 0) unit = 1, advance = m / 60;
      else advance = m;
    }
    flags |= kFlagAlarm;
    out.u8(static_cast<uint8_t>(std::min(advance, 255)));  // one byte: a larger advance is held at 255
    out.u8(static_cast<uint8_t>(unit));
  }
  if (repeat_.type != 0) {
    flags |= kFlagRepeat;
    out.u8(repeat_.type);
    out.u8(0);
    // 0xFFFF stands for a repeat without end date.
    out.u16(repeat_.endDate == 0 ? 0xFFFF : packDate(repeat_.endDate));
    out.u8(repeat_.frequency);
    out.u8(repeat_.on);
    out.u8(repeat_.startOfWeek);
    out.u8(0);
    if (!repeat_.exceptions.empty()) {
      flags |= kFlagExceptions;
      // The count field is 16 bits, so at most 65535 exception dates are written.
      size_t count = std::min<size_t>(repeat_.exceptions.size(), 0xFFFF);
      out.u16(static_cast<uint16_t>(count));
      for (size_t i = 0; i < count; ++i) out.u16(packDate(repeat_.exceptions[i]));
    }
  }
  // The description block is written in every record, even when the text is empty.
  flags |= kFlagDescription;
  out.text(description_);
  if (!note_.empty()) {
    flags |= kFlagNote;
    out.text(note_);
  }
  out.put(6, flags);
  // Overflow of the buffer is the only failure reported here; cuts made in setField are not
  // carried into this result.
  return out.overflowed() ? kCodeOutOfMemory : 0;
}

}  // namespace handheld
