// Fanning a repeating item out into single items.
#include "translator/runtime/fan_out.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"

namespace translator {
namespace {

constexpr const char* kSource = "core\\xlator_libs\\cvxrt\\CVFANOUT";
// The walk never looks at more occurrences than this, whatever the range (an endless daily item in an open
// range would otherwise never end).
constexpr int32_t kWalkCap = 100000;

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

int32_t Minutes(const std::string& time) {
  if (time.size() < 4) return 0;
  int32_t h = 0, m = 0;
  cvutil::ParseTimeText(time.c_str(), h, m);
  return h * 60 + m;
}

int32_t DayOf(const std::string& date) {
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
  std::string value = digits;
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

int32_t SessionFanOutIo::Read(const char* name, std::string& value, size_t size) {
  std::vector<char> buffer(size + 1, '\0');
  int32_t length = static_cast<int32_t>(size);
  const int32_t r = ReadRawField(env_, name, env_.direction == 1 ? 15 : 3, buffer.data(), length);
  if (r != 0 && r != kFieldCut) return r;
  value.assign(buffer.data(), size_t(std::max<int32_t>(length, 0)));
  return 0;
}

int32_t SessionFanOutIo::Write(const char* name, const std::string& value) {
  return FieldPut(env_, name, value.c_str(), static_cast<int32_t>(value.size()));
}

int32_t SessionFanOutIo::Emit() {
  if (env_.direction == 1) {
    if (env_.sessionKind == 0) {
      auto* file = static_cast<InterfaceFile*>(env_.interfaceFile);
      if (file == nullptr) return kFieldUnknown;
      return file->WriteRecord(static_cast<RecordSet*>(env_.interfaceRecordSet),
                               std::span<const uint8_t>(env_.interfaceImage.data(), env_.interfaceImageLength));
    }
    const int32_t r = CVTIFPutRecord(&env_);
    return r == kPutRecordOk ? 0 : r;
  }
  if (env_.callbacks.recordDone == nullptr) return 0;
  RepeatRecord single;  // type 0, one day: a single item
  const int32_t r = env_.callbacks.recordDone(&env_, &env_.translatorObject, &single);
  return r >= 0 && r <= 7 ? 0 : r;
}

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
    if (category >= 0 && category < 6 && env.fanOutCounts[size_t(category)] > 0) limit = env.fanOutCounts[size_t(category)];
  }

  // The occurrences inside the session's range, exclusions left out.
  std::vector<int32_t> occurrences;
  {
    int32_t current = -1, next = 0, previous = -1;
    for (int32_t walked = 0; walked < kWalkCap && int32_t(occurrences.size()) < limit; ++walked) {
      if (NextOccurrence(repeat, current, next) != 0) {
        return cvutil::ReportErrorS(kSource, __LINE__, "next occurrence failed", kRepeatInconsistent);
      }
      if (next == previous || (repeat.end != -1 && next > repeat.end) ||
          (env.rangeLastDay != 0 && next > env.rangeLastDay)) {
        break;
      }
      previous = next;
      if (env.rangeFirstDay != 0 && next < env.rangeFirstDay) continue;
      if (std::find(repeat.exclusions.begin(), repeat.exclusions.end(), next) != repeat.exclusions.end()) continue;
      occurrences.push_back(next);
    }
  }
  SendProgress(env, 7, static_cast<int32_t>(occurrences.size()), 0);

  // Offsets in minutes from the start: the end's in days, the alarm's in whole days before the start.
  const bool todo = env.recordKind == 4;
  std::string sDate = ReadText(io, startDate, 17), sTime = ReadText(io, startTime, 9);
  std::string eDate = ReadText(io, endDate, 17), eTime = ReadText(io, endTime, 9);
  const std::string aDate = ReadText(io, alarmDate, 17), aTime = ReadText(io, alarmTime, 9);
  const bool hasEnd = DayOf(eDate) >= 0;
  if (DayOf(sDate) < 0 && todo) {
    sDate = eDate;
    sTime = eTime;
  }
  if (!hasEnd) {
    eDate = sDate;
    eTime = sTime;
  }
  const int64_t start = int64_t(std::max(DayOf(sDate), 0)) * 1440 + Minutes(sTime);
  const int64_t end = int64_t(std::max(DayOf(eDate), 0)) * 1440 + Minutes(eTime);
  const int32_t endOffset = static_cast<int32_t>((end - start) / 1440);
  const bool hasAlarm = DayOf(aDate) >= 0;
  int32_t alarmOffset = 0;
  if (hasAlarm) {
    const int64_t reference = todo ? end : start;
    const int64_t alarm = int64_t(DayOf(aDate)) * 1440 + Minutes(aTime);
    alarmOffset = static_cast<int32_t>((reference - alarm) / 1440);
    if (Minutes(aTime) > static_cast<int32_t>(reference % 1440)) ++alarmOffset;
  }

  int32_t written = 0;
  int32_t result = 0;
  for (int32_t day : occurrences) {
    if (hasAlarm && alarmDate.found()) {
      if (int32_t r = WriteDate(env, io, alarmDate, day - alarmOffset); r != 0 && r != kFieldUnknown) return r;
    }
    const int32_t rs = startDate.found() ? WriteDate(env, io, startDate, day) : kFieldUnknown;
    if (rs != 0 && rs != kFieldUnknown) return rs;
    int32_t re = kFieldUnknown;
    if (hasEnd && endDate.found()) {
      re = WriteDate(env, io, endDate, day + endOffset);
      if (re != 0 && re != kFieldUnknown) return re;
    }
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
