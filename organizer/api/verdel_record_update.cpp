// File: organizer/api/verdel_record_update.cpp
// VerdelApi's update of a record in place, the second half of EndWriteRecord: the pending values the create
// block did not take written field by field (a single list item put first, a date or a time merged into the
// stored date-time), then the start time and duration, the alarm record (modified, or inserted through the
// library) and an Anniversary's zodiac sign.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/verdel_api_object.h"

namespace organizer::internal {

namespace {

// Applies the values buffered in pending_ to a record already in the section. updateRecord finds
// the record by its two-word key and runs updateFields, startAndDuration and, for dated sections,
// alarmStep in that order, stopping at the first failure. For an Anniversary it then stores a
// zodiac sign worked out from the start date's month and day, and it releases the record on every
// path after the find. Fields with ids below 1000 are written by updateFields and marked consumed,
// while alarmStep uses only ids 1001 to 1006. zodiac returns 0 for a month outside 1 to 12;
// otherwise it picks one of its row's two values by comparing the day with the row's middle
// number.
uint16_t zodiac(int month, int day) {
  static constexpr int kTable[12][3] = {{9, 21, 10}, {10, 20, 11}, {11, 21, 0}, {0, 21, 1},  {1, 22, 2}, {2, 22, 3},
                                        {3, 24, 4},  {4, 24, 5},   {5, 24, 6},  {6, 24, 7}, {7, 23, 8}, {8, 22, 9}};
  if (month < 1 || month > 12) return 0;
  const int* row = kTable[month - 1];
  return static_cast<uint16_t>(day < row[1] ? row[0] : row[2]);
}

}  // namespace

// keyBytes turns the two words back into the record key; a record that is not found is reported
// with the library's last error.
HRESULT VerdelApi::updateRecord(int32_t status, const uint32_t key[2]) {
  const std::string k = keyBytes(key);
  const int32_t rec = api_->recordFind(section_, k.data());
  if (rec == 0) return report(__LINE__, kMsgNotFound, api_->lastError());
  HRESULT hr = updateFields(rec, status);
  if (hr == S_OK) hr = startAndDuration(rec, status);
  if (hr == S_OK && dated()) hr = alarmStep(rec, status);
  if (hr == S_OK && sectionCode_ == kAnniversary) {
    // The sign is written only when field 6 can be read; a missing start date leaves field 17 as
    // it was.
    if (const org::OrgDateTime* d = dateTimeField(6, rec)) {
      const uint16_t sign = zodiac(d->bMonth, d->bDay);
      if (api_->fieldWrite(rec, 17, 2, &sign) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
    }
  }
  api_->recordRelease(rec);
  return hr;
}

HRESULT VerdelApi::updateFields(int32_t rec, int32_t status) {
  // Pending values are walked from last to first. Each is marked consumed once written, so later
  // steps and calls skip it.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    Pending& p = *it;
    if (p.consumed || p.id >= 1000) continue;
    // With status 4 and a task state other than 4, the completion date (field 16) is dropped
    // unwritten, matching the reader's rule that only a completed task has one.
    if (sectionCode_ == kToDo && status == 4 && p.id == 16 && todoState_ != 4) {
      p.consumed = true;
      continue;
    }
    std::string bytes = p.bytes;
    int32_t size = static_cast<int32_t>(bytes.size());
    switch (p.type) {
      case org::kTypeText:
      case org::kTypeNote:
        size = -1;
        break;
      case org::kTypeList: {
        const std::string text = p.bytes.c_str();
        // A comma-separated or empty value replaces the whole list.
        if (text.find(',') != std::string::npos || text.empty()) {
          bytes = internal::listBytes(text);
        } else {
          // One item: it goes first, followed by the other items the record had (but the first).
          std::vector<std::string> items{text};
          // For example, with a, b, c stored and c given, the stored first item a is dropped and c
          // is not repeated, so the list becomes c, b.
          if (const void* v = api_->fieldRead(rec, p.id)) {
            const std::vector<std::string> old = internal::listItems(static_cast<const char*>(v), static_cast<size_t>(std::max(api_->listLength(v), 0)));
            for (size_t i = 1; i < old.size(); ++i)
              if (old[i] != text) items.push_back(old[i]);
          }
          bytes.clear();
          for (const std::string& item : items) bytes += item + '\0';
          // Each item ends with a NUL, and an extra NUL ends the list.
          bytes += '\0';
        }
        size = -1;
        break;
      }
      case kPendingDate:
      case kPendingTime: {
        const org::OrgDateTime* current = dateTimeField(p.id, rec);
        // A date or time cannot be merged without the stored date-time, so a missing field stops
        // the update.
        if (current == nullptr) return missing(__LINE__, p.id);
        org::OrgDateTime v = *current;
        // The no-date value has no time of day to keep.
        if (v.wYear == org::kNoDate.wYear) v = org::OrgDateTime{};
        const org::OrgDateTime given = dtOf(p.bytes);
        // A date replaces the year, month and day and keeps the time; a time replaces the hour,
        // minute and second and keeps the date.
        if (p.type == kPendingDate) {
          v.wYear = given.wYear;
          v.bMonth = given.bMonth;
          v.bDay = given.bDay;
        } else {
          v.bHour = given.bHour;
          v.bMinute = given.bMinute;
          v.bSecond = given.bSecond;
        }
        bytes = dtBytes(v);
        size = 8;
        break;
      }
      default: break;
    }
    // The first failed write stops the walk. Values already written stay written, and the rest
    // stay pending.
    if (api_->fieldWrite(rec, p.id, size, bytes.data()) != 1)
      return report(__LINE__, kMsgWriteFailed, api_->lastError());
    p.consumed = true;
  }
  return S_OK;
}

HRESULT VerdelApi::writeDateTime(int32_t rec, uint32_t id, const org::OrgDateTime& v) {
  if (api_->fieldWrite(rec, id, 8, &v) != 1) return report(__LINE__, kMsgWriteFailed, api_->lastError());
  return S_OK;
}

HRESULT VerdelApi::startAndDuration(int32_t rec, int32_t status) {
  // Planner and Anniversary records, and records of undated sections, keep their stored times.
  if (!dated() || sectionCode_ == kPlanner || sectionCode_ == kAnniversary) return S_OK;
  int32_t start = startTime_;
  int32_t duration = duration_;
  const org::OrgDateTime* stored = dateTimeField(6, rec);
  if (sectionCode_ == kCalls && callEndTime_ >= 0) {
    // A call's time is its end: it started the duration before.
    start = std::max(callEndTime_ - std::max(duration, 0) * 60, 0);
    if (duration < 0) duration = 0;
  }
  if (sectionCode_ == kCalendar && (status == 0 || status == 3) && start < 0) {
    start = 8 * 3600;  // an entry without a time starts at 08:00
    duration = 0;
  }
  // Calendar starts are cut to the five minutes below, so 10:17 (37020 s) becomes 10:15 (36900 s).
  if (sectionCode_ == kCalendar && start >= 0) start = start / 300 * 300;
  if (durationFromEnd_ && endTime_ >= 0) {
    // An end time is measured against the given start or else the record's own; never before it.
    const int32_t from = start >= 0 ? start : stored ? secondsOfDay(*stored) : 0;
    // Whole minutes, rounded down: an end at 09:00 against a start of 08:00 gives 60.
    duration = std::max(endTime_ - from, 0) / 60;
  }
  // With neither a start nor a duration there is nothing to write.
  if (start < 0 && duration < 0) return S_OK;
  if (stored == nullptr) return missing(__LINE__, 6);
  org::OrgDateTime first = *stored;
  if (start >= 0) {
    first.bHour = static_cast<uint8_t>(start / 3600);
    first.bMinute = static_cast<uint8_t>(start / 60 % 60);
    first.bSecond = static_cast<uint8_t>(start % 60);
    const HRESULT hr = writeDateTime(rec, 6, first);
    if (hr != S_OK) return hr;
    // A new start without a duration makes the end equal to the start.
    if (duration < 0) return writeDateTime(rec, 7, first);
  }
  // When only a duration is given, it is measured from the stored start.
  if (duration >= 0) {
    // The end keeps the start's date, so a duration past midnight is held at 23:55:00 on the same
    // day. For example, 22:30 plus 120 minutes reaches 88200 s.
    org::OrgDateTime end = first;
    const int64_t seconds = secondsOfDay(first) + static_cast<int64_t>(duration) * 60;
    if (seconds > 86399) {
      end.bHour = 23;
      end.bMinute = 55;
      end.bSecond = 0;
    } else {
      end.bHour = static_cast<uint8_t>(seconds / 3600);
      end.bMinute = static_cast<uint8_t>(seconds / 60 % 60);
      end.bSecond = static_cast<uint8_t>(seconds % 60);
    }
    return writeDateTime(rec, 7, end);
  }
  return S_OK;
}

// Finds the record's alarm record the same way GetNextRecord does. With status 4 and an alarm
// present, that alarm is modified field by field; otherwise a new alarm may be inserted through
// the library.
HRESULT VerdelApi::alarmStep(int32_t rec, int32_t status) {
  int32_t alarmRec = 0;
  uint8_t alarmKey[8] = {};
  const void* flag = api_->fieldRead(rec, org::kAlarmFlagField);
  if (flag != nullptr && readU32(flag) != 0 && api_->alarmKey(rec, alarmKey) == 1 && alarmSection_ != 0)
    alarmRec = api_->recordFind(alarmSection_, alarmKey);
  const bool hadAlarm = alarmRec != 0;
  const bool modify = status == 4 && hadAlarm;
  HRESULT hr = S_OK;
  // Every return goes through done, so a found alarm record is released.
  auto done = [&](HRESULT result) {
    if (alarmRec != 0) api_->recordRelease(alarmRec);
    return result;
  };
  // There is nothing to do when no alarm exists to modify and no alarm value was given.
  if (!modify && !alarmChanged_) return done(S_OK);

  const org::OrgDateTime* base = dateTimeField(6, rec);
  if (base == nullptr) return done(missing(__LINE__, 6));
  org::OrgDateTime time = *base;
  org::OrgAlarmBlock block{};
  std::string tune = alarmTune_, message;
  // Starting values for a new alarm before any pending value applies: offset 5, uiBeforeAfter 1,
  // not displayed.
  block.uiOffset = 5;
  block.uiBeforeAfter = 1;
  block.fDisplay = 0;
  if (modify) {
    const org::OrgDateTime* t = dateTimeField(org::kAlarmTime, alarmRec);
    const void* offset = api_->fieldRead(alarmRec, org::kAlarmOffset);
    const void* before = api_->fieldRead(alarmRec, org::kAlarmBefore);
    auto tuneText = textField(org::kAlarmTune, alarmRec);
    auto messageText = textField(org::kAlarmMessage, alarmRec);
    const void* noDisplay = api_->fieldRead(alarmRec, org::kAlarmNoDisplay);
    if (!t || !offset || !before || !tuneText || !messageText || !noDisplay) return done(missing(__LINE__, org::kAlarmTime));
    time = *t;
    block.uiOffset = readU16(offset);
    block.uiBeforeAfter = readU16(before);
    tune = *tuneText;
    message = *messageText;
    // The stored field is a no-display flag, so the display flag is its inverse.
    block.fDisplay = readU32(noDisplay) == 0 ? 1 : 0;
  }
  auto store = [&](uint32_t id, int32_t size, const void* v) {
    // Writes happen only when modifying, and stop after the first failure. For an insert, the
    // pending values only shape block, time, tune and message.
    if (!modify || hr != S_OK) return;
    if (api_->fieldWrite(alarmRec, id, size, v) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
  };
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    const Pending& p = *it;
    if (p.id < 1001 || p.id > 1006) continue;
    switch (p.id) {
      case 1001: {
        const org::OrgDateTime d = dtOf(p.bytes);
        time.wYear = d.wYear;
        time.bMonth = d.bMonth;
        time.bDay = d.bDay;
        store(org::kAlarmTime, 8, &time);
        break;
      }
      case 1002: {
        block.fDisplay = static_cast<int32_t>(readU32(p.bytes.data()));
        const uint32_t notShown = block.fDisplay == 0 ? 1 : 0;
        store(org::kAlarmNoDisplay, 4, &notShown);
        break;
      }
      // The launch text is stored only when modifying; an inserted alarm does not get it.
      case 1003: store(org::kAlarmLaunch, -1, p.bytes.c_str()); break;
      case 1004:
        message = p.bytes.c_str();
        store(org::kAlarmMessage, -1, message.c_str());
        break;
      case 1005: {
        const org::OrgDateTime t = dtOf(p.bytes);
        time.bHour = t.bHour;
        time.bMinute = t.bMinute;
        time.bSecond = t.bSecond;
        // A given alarm time sets the offset to 0, both in block and in the stored alarm.
        block.uiOffset = 0;
        store(org::kAlarmTime, 8, &time);
        const uint16_t none = 0;
        store(org::kAlarmOffset, 2, &none);
        break;
      }
      case 1006:
        tune = p.bytes.c_str();
        store(org::kAlarmTune, -1, tune.c_str());
        break;
      default: break;
    }
  }
  if (hr != S_OK) return done(hr);
  const int32_t alarmDay = dayNumber(time), recordDay = dayNumber(*base);
  // Recomputed from the final times: 1 when the alarm falls on an earlier day, or on the same day
  // at or before the record's time. For example, with a record at 09:00, an alarm at 08:45 gives 1
  // and one at 09:30 gives 0.
  block.uiBeforeAfter =
      alarmDay < recordDay || (alarmDay == recordDay && secondsOfDay(*base) >= secondsOfDay(time)) ? 1 : 0;
  // An alarm is inserted for a non-update status only when it is displayed, and for status 4 only
  // when no alarm existed; a modified alarm has already been written through store.
  const bool insert = (status != 4 && block.fDisplay != 0) || (status == 4 && !hadAlarm);
  if (insert) {
    block.lpTime = &time;
    block.tune = tune.c_str();
    block.message = message.c_str();
    if (api_->alarmInsert(session_->hDataFile, rec, &block) != 1) {
      // On failure the call name is logged, then each value passed in block as its own entry, with
      // the value in place of the result code.
      hr = reportText(__LINE__, "OrgAPIAlarmInsert", kMsgCannotShow, static_cast<HRESULT>(api_->lastError()));
      const std::pair<const char*, int32_t> values[] = {
          {"uiOffset", static_cast<int32_t>(block.uiOffset)}, {"uiBeforeAfter", static_cast<int32_t>(block.uiBeforeAfter)},
          {"fDisplay", block.fDisplay}, {tune.c_str(), 0}, {message.c_str(), 0},
          {"lpTime->wYear", time.wYear}, {"lpTime->bMonth", time.bMonth}, {"lpTime->bDay", time.bDay},
          {"lpTime->bHour", time.bHour}, {"lpTime->bMinute", time.bMinute}, {"lpTime->bSecond", time.bSecond},
          {"lpTime->gmtOffset", time.gmtOffset}};
      for (const auto& [text, value] : values) reportText(__LINE__, text, kMsgCannotShow, static_cast<HRESULT>(value));
    }
  }
  return done(hr);
}

}  // namespace organizer::internal
