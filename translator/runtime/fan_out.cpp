// Fanning a repeating item out into single items (the session's own reads and hand-overs: fan_out_session.cpp).
#include "translator/runtime/fan_out.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/session_services.h"

namespace translator {
namespace {

constexpr const char* kSource = "core\\xlator_libs\\cvxrt\\CVFANOUT";

struct FieldRef {
  std::string name;
  char type = 0;
  bool found() const { return !name.empty(); }
};

// The last entry of a side with the flag and letter; else the first of the other side whose partner on this
// side has that letter or 'A' (then the partner is the field).
FieldRef FindRoleField(const TranslatorEnv& env, int side, uint32_t flag, char letter) {
  FieldRef ref;
  const FieldDescription* entries = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  for (int16_t i = 0; entries != nullptr && i < count; ++i) {
    if ((entries[i].flags & flag) && entries[i].type == letter) ref = FieldRef{entries[i].name, letter};
  }
  if (ref.found()) return ref;
  const FieldDescription* others = SideEntries(env, 1 - side);
  const int16_t otherCount = SideCount(env, 1 - side);
  for (int16_t i = 0; others != nullptr && i < otherCount; ++i) {
    const FieldDescription& o = others[i];
    if (!(o.flags & flag) || o.type != letter || o.partner < 0 || o.partner >= count || entries == nullptr) continue;
    const FieldDescription& mine = entries[o.partner];
    if (mine.type == letter || mine.type == 'A') return FieldRef{mine.name, mine.type};
  }
  return ref;
}

// Minutes since midnight of a time field's text: "HHMM" digits for 'T', the session's time text for 'A'; a
// missing or unreadable time is 00:00.
int32_t Minutes(const TranslatorEnv& env, const std::string& time, char type) {
  int32_t h = 0, m = 0;
  if (type == 'A') {
    if (time.empty() || ParseIntlTime(env.intlFormat, time.c_str(), h, m) != 0) return 0;
    return h * 60 + m;
  }
  if (time.size() < 4) return 0;
  cvutil::ParseTimeText(time.c_str(), h, m);
  return h * 60 + m;
}

// The day number of a date field's text: its first eight digits for 'D', the session's date text for 'A'; -1
// when there is no date.
int32_t DayOf(const TranslatorEnv& env, const std::string& date, char type) {
  if (type == 'A') {
    int32_t day = -1;
    if (date.empty() || IntlDateToDayNumber(env.intlFormat, date.c_str(), day) != 0) return -1;
    return day;
  }
  if (date.size() < 8) return -1;
  const std::string head = date.substr(0, 8);
  if (!cvutil::IsValidDateText(head.c_str())) return -1;
  return cvutil::DateTextToDayNumber(head.c_str());
}

std::string ReadText(FanOutIo& io, const FieldRef& f, size_t size) {
  std::string value;
  if (!f.found()) return value;
  if (io.Read(f.name.c_str(), value, size) != 0) value.clear();
  return value;
}

// Writes a date field's new day: 'D' fields as eight digits (a longer present value keeps its tail), other
// letters as the session's date text. 0, 4007, or the failure (reported and noted).
int32_t WriteDate(TranslatorEnv& env, FanOutIo& io, const FieldRef& f, int32_t day) {
  char digits[cvutil::kDateTextSize];
  cvutil::DayNumberToText(day, digits);
  std::string value = f.type == 'D' ? std::string(digits) : DayNumberToIntlDate(env.intlFormat, day);
  if (f.type == 'D') {
    std::string present;
    if (io.Read(f.name.c_str(), present, 200) == 0 && present.size() >= 9) value = digits + present.substr(8);
  }
  const int32_t r = io.Write(f.name.c_str(), value);
  if (r == 0 || r == kFieldUnknown) return r;
  NoteFieldError(env, f.name.c_str(), r);
  return cvutil::ReportErrorSL(kSource, __LINE__, f.name.c_str(), r, r);
}

}  // namespace

int32_t FanOut(TranslatorEnv& env, FanOutIo& io, const RepeatRecord& repeat, int32_t countLimit) {
  const bool flagSet = env.contextVersion >= 13 && !(env.settingsFlags & 0x8);
  if (env.contextVersion >= 13) env.settingsFlags |= 0x8;
  struct Restore {
    TranslatorEnv& env;
    bool clear;
    ~Restore() {
      if (clear) env.settingsFlags &= ~0x8u;
    }
  } restore{env, flagSet};

  // The title, for the summary.
  if (env.recordTitle[0] == '\0' && env.descriptions.importTitleIndex != -1) {
    char name[32] = {};
    FieldNameByIndex(env, env.descriptions.importTitleIndex, name, sizeof name);
    std::string title;
    if (name[0] != '\0' && io.Read(name, title, 80) == 0) {
      std::snprintf(env.recordTitle, sizeof env.recordTitle, "%.79s", title.c_str());
    }
  }

  const int side = env.sessionKind == 30 ? 1 : 0;
  FieldRef startDate = FindRoleField(env, side, 0x10000, 'D'), startTime = FindRoleField(env, side, 0x10000, 'T');
  FieldRef endDate = FindRoleField(env, side, 0x20000, 'D'), endTime = FindRoleField(env, side, 0x20000, 'T');
  FieldRef alarmDate = FindRoleField(env, side, 0x8000, 'D'), alarmTime = FindRoleField(env, side, 0x8000, 'T');
  if (env.sessionKind == 0) {
    const std::string s(repeat.startField.data(), strnlen(repeat.startField.data(), repeat.startField.size()));
    const std::string e(repeat.endField.data(), strnlen(repeat.endField.data(), repeat.endField.size()));
    if (!s.empty()) startDate = FieldRef{s, 'D'};
    if (!e.empty()) endDate = FieldRef{e, 'D'};
  }

  int32_t limit = countLimit > 0 ? countLimit : 1;
  bool useTable = env.contextVersion >= 26;
  if (!startDate.found() && !endDate.found()) {
    char title[32] = {};
    FieldNameByIndex(env, env.descriptions.importTitleIndex, title, sizeof title);
    NoteFieldError(env, title[0] ? title : "_repBasic", kNoFanOutFields);
    useTable = false;
    limit = 1;
  }
  if (env.settingsFlags & 0x2000) {
    useTable = false;
    limit = 1;
  }
  if (useTable) {
    const int32_t category = RepeatCategory(repeat.type);
    if (category >= 0 && category < 6 && env.fanOutCounts[size_t(category)] != 0) {
      limit = CountLimitOfEntry(repeat, env.fanOutCounts[size_t(category)]);
    }
  }

  // The occurrences inside the context's range (the repeat range from context version 25 on, the earliest day,
  // the 1950-2049 window of an open range), exclusions left out.
  RangeResult found;
  if (const int32_t r = OccursInRange(env, repeat, -1, 0, nullptr, found, limit); r != 0) return r;
  const std::vector<int32_t>& occurrences = found.starts;
  SendProgress(env, 7, static_cast<int32_t>(occurrences.size()), 0);

  // Offsets in minutes from the start: the end's in days, the alarm's in whole days before the start.
  const bool todo = env.recordKind == 4;
  std::string sDate = ReadText(io, startDate, 17), sTime = ReadText(io, startTime, 9);
  std::string eDate = ReadText(io, endDate, 17), eTime = ReadText(io, endTime, 9);
  const std::string aDate = ReadText(io, alarmDate, 17), aTime = ReadText(io, alarmTime, 9);
  int32_t sDay = DayOf(env, sDate, startDate.type), eDay = DayOf(env, eDate, endDate.type);
  int32_t sMinutes = Minutes(env, sTime, startTime.type), eMinutes = Minutes(env, eTime, endTime.type);
  const bool hasEnd = eDay >= 0;
  if (sDay < 0 && todo) {
    sDay = eDay;
    sMinutes = eMinutes;
  }
  if (!hasEnd) {
    eDay = sDay;
    eMinutes = sMinutes;
  }
  const int64_t start = int64_t(std::max(sDay, 0)) * 1440 + sMinutes;
  const int64_t end = int64_t(std::max(eDay, 0)) * 1440 + eMinutes;
  const int32_t endOffset = static_cast<int32_t>((end - start) / 1440);
  const int32_t aDay = DayOf(env, aDate, alarmDate.type);
  const bool hasAlarm = aDay >= 0;
  int32_t alarmOffset = 0;
  if (hasAlarm) {
    const int64_t reference = todo ? end : start;
    const int32_t aMinutes = Minutes(env, aTime, alarmTime.type);
    const int64_t alarm = int64_t(aDay) * 1440 + aMinutes;
    alarmOffset = static_cast<int32_t>((reference - alarm) / 1440);
    if (aMinutes > static_cast<int32_t>(reference % 1440)) ++alarmOffset;
  }

  int32_t written = 0;
  int32_t result = 0;
  for (int32_t day : occurrences) {
    // A date that cannot be written is reported and noted by WriteDate; that occurrence is not handed on (it
    // would carry the previous occurrence's date), the others are.
    bool unwritten = false;
    if (hasAlarm && alarmDate.found()) {
      const int32_t r = WriteDate(env, io, alarmDate, day - alarmOffset);
      unwritten |= r != 0 && r != kFieldUnknown;
    }
    const int32_t rs = startDate.found() ? WriteDate(env, io, startDate, day) : kFieldUnknown;
    unwritten |= rs != 0 && rs != kFieldUnknown;
    int32_t re = kFieldUnknown;
    if (hasEnd && endDate.found()) {
      re = WriteDate(env, io, endDate, day + endOffset);
      unwritten |= re != 0 && re != kFieldUnknown;
    }
    if (unwritten) continue;
    if (rs == kFieldUnknown && re == kFieldUnknown) NoteFieldError(env, startDate.found() ? startDate.name.c_str() : "_repBasic", kNoFanOutFields);
    if (const int32_t r = io.Emit(); r != 0) {
      return cvutil::ReportErrorSL(kSource, __LINE__, "fan-out put", r, 4094);
    }
    ++written;
    result = PumpMessages(env);
    if (result == kCancelled) break;
    result = 0;
  }
  SendProgress(env, 8, written, 0);
  env.recordAction = written > 0 ? ((env.settingsFlags & 0x2000) ? kActionAdd : kActionFan) : kActionRange;
  return result;
}

}  // namespace translator
