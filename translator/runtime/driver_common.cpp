// What the export and import drivers share: the date test, the record summary lines and the log words.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvutil/day_numbers.h"
#include "platform/module/resources.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/internal/drivers.h"
#include "translator/runtime/repeat.h"

namespace translator::internal {
namespace {

// A date field's value as a day number; -1 when it does not convert. A text field ('A') holds a date text;
// other fields hold the day number in digits, or an eight-digit date text.
int32_t DayOfValue(char type, const char* value) {
  if (value == nullptr || *value == '\0') return -1;
  if (type == 'A' || cvutil::IsValidDateText(value)) {
    const int32_t day = cvutil::DateTextToDayNumber(value);
    // A non-positive conversion counts as failure, except that the exact text 19000101 is accepted
    // with whatever day it converts to.
    return day > 0 || std::strcmp(value, "19000101") == 0 ? day : -1;
  }
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
  }
  // At most nine digits keeps the strtol result within int32_t: the largest accepted value is
  // 999999999.
  if (std::strlen(value) > 9) return -1;
  return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}

void Feed(TranslatorEnv& env, int32_t day) {
  // Zero in smallestDateSeen means unset, so the first fed day always lands there and a later day
  // of 0 never lowers it; feeding 500, 0, 300 leaves 300.
  if (env.smallestDateSeen == 0 || (day != 0 && day < env.smallestDateSeen)) env.smallestDateSeen = day;
  if (day > env.largestDateSeen) env.largestDateSeen = day;
}

}  // namespace

int32_t RawRecordIo::GetField(const char* name, std::vector<uint8_t>& value) {
  std::vector<char> buffer(4096);
  int32_t length = static_cast<int32_t>(buffer.size());
  // length goes in as the buffer size and comes back from the read; the min below keeps the copy
  // within the 4096 bytes whatever comes back.
  const int32_t r = ReadRawField(env_, name, mode_, buffer.data(), length);
  // A field with no value is an empty result and success, while an unknown field, from either
  // source of that answer, becomes kFieldNoValue.
  if (r == kFieldNoValue) {
    value.clear();
    return 0;
  }
  if (r == kFieldUnknown || r == MapInterfaceFileError(kIfNoSuchField)) return kFieldNoValue;
  // kFieldCut counts as success, so the caller gets the truncated bytes.
  if (r != 0 && r != kFieldCut) return r;
  value.assign(buffer.begin(), buffer.begin() + std::min<int32_t>(length, int32_t(buffer.size())));
  return 0;
}

void CloseInterfaceFile(TranslatorEnv& env) {
  auto* file = static_cast<InterfaceFile*>(env.interfaceFile);
  if (file == nullptr) return;
  // The record set is closed before the file, and every interface field is cleared so a second
  // call returns at once.
  if (env.interfaceRecordSet != nullptr) file->CloseRecordSet(static_cast<RecordSet*>(env.interfaceRecordSet));
  file->Close();
  delete file;
  env.interfaceFile = nullptr;
  env.interfaceRecordSet = nullptr;
  env.interfaceBuffer = nullptr;
  env.interfaceImageLength = 0;
}

void FreeWorkBuffer(TranslatorEnv& env) {
  std::free(env.workBuffer);
  env.workBuffer = nullptr;
  env.workBufferSize = 0;
}

int32_t DateTest(TranslatorEnv& env, const RepeatRecord* repeat, const char* dayValue, bool& outOfRange) {
  outOfRange = false;
  const bool cut = env.applyEarliestCut == 1;
  if (repeat != nullptr) {
    const int32_t first = repeat->start;
    const int32_t last = repeat->end;
    // The earliest cut drops a repeat only when it has an end and both its start and end lie
    // before earliestDay; an open-ended repeat is never cut here.
    if (cut && last != -1 && first < env.earliestDay && last < env.earliestDay) outOfRange = true;
    // The range test needs both bounds set; an OccursInRange error is returned with outOfRange
    // still false.
    if (!outOfRange && env.rangeFirstDay != 0 && env.rangeLastDay != 0) {
      RangeResult found;
      const int32_t r = OccursInRange(env, *repeat, env.rangeFirstDay, env.rangeLastDay, nullptr, found);
      if (r != 0) return r;
      if (found.inRange == 0) outOfRange = true;
    }
    if (outOfRange) return 0;
    Feed(env, first);
    // Example of the open end: smallest 1000 and largest 1200 after feeding the start give largest
    // 4650.
    if (last != -1) {
      if (last > env.largestDateSeen) env.largestDateSeen = last;
    } else if (env.largestDateSeen < env.smallestDateSeen + 3650) {
      // No end: the seen range reaches ten years past its start.
      env.largestDateSeen = env.smallestDateSeen + 3650;
    }
    return 0;
  }
  const int32_t day = DayOfValue(env.rangeDateType, dayValue);
  if (day < 0) return 0;  // no value, or none that converts: the record passes
  // A zero bound is unset. Example: rangeFirstDay 100, rangeLastDay 0: day 90 is out of range,
  // while day 150 passes and is fed.
  if ((cut && day < env.earliestDay) || (env.rangeFirstDay != 0 && day < env.rangeFirstDay) ||
      (env.rangeLastDay != 0 && day > env.rangeLastDay)) {
    outOfRange = true;
    return 0;
  }
  Feed(env, day);
  return 0;
}

const char* ActionWord(int32_t action) {
  switch (action) {
    case kActionAdd: return "ADD";
    case kActionFan: return "FAN";
    case kActionIgnore: return "IGNORE";
    case kActionRead: return "READ";
    case kActionReplace: return "REPLACE";
    case kActionSkip: return "SKIP";
    case kActionUpdate: return "UPDATE";
    case kActionFilter: return "FILTER";
    case kActionRange: return "RANGE";
    case kActionDelete: return "DELETE";
    case kActionLoaded: return "LOADED";
    default: return "ACT_???";
  }
}

const char* FlagWord(int32_t flags) {
  switch (flags) {
    case 0: return "";
    case 1: return "SKIP_WRITE - ";
    case 2: return "SKIP_METER - ";
    case 4: return "  SKIP_LOG - ";
    case 6: return " SKIP_SHOW - ";
    case 7: return "  SKIP_ALL - ";
    default: return "  SKIP_??? - ";
  }
}

// 0 means no summary line; SKIP and LOADED produce one only on the import side, where LOADED
// shares READ's message.
uint32_t ActionMessage(int32_t action, bool importSide) {
  switch (action) {
    case kActionAdd: return 4502;
    case kActionFan: return 4503;
    case kActionIgnore: return 4504;
    case kActionRead: return 4505;
    case kActionReplace: return 4506;
    case kActionSkip: return importSide ? 4514 : 0;
    case kActionUpdate: return 4515;
    case kActionFilter: return 4518;
    case kActionRange: return 4525;
    case kActionDelete: return 4535;
    case kActionLoaded: return importSide ? 4505 : 0;
    default: return 0;
  }
}

// Cuts at the first line terminator when one is set, then at the first 0x1f, then with session
// flag 0x10 keeps two characters: "Meeting" followed by CR LF becomes "Meeting", then "Me...".
std::string SummaryTitle(const TranslatorEnv& env, const char* title) {
  std::string t(title != nullptr ? title : "");
  if (env.lineTerminator[0] != '\0') {
    if (size_t at = t.find(env.lineTerminator); at != std::string::npos) t.resize(at);
  }
  if (size_t at = t.find('\x1f'); at != std::string::npos) t.resize(at);
  if ((env.sessionFlags & 0x10) && t.size() > 2) t = t.substr(0, 2) + "...";
  return t;
}

int32_t WriteRecordSummary(TranslatorEnv& env, bool importSide) {
  const int32_t action = env.recordAction;
  // The counters move before the message check, so a record is counted even when no line is
  // written for it.
  if (action == kActionFilter) ++env.leftOutByFilter;
  if (action == kActionRange) ++env.leftOutByRange;
  if (importSide && (action == kActionAdd || action == kActionFan || action == kActionReplace ||
                     action == kActionUpdate || action == kActionDelete)) {
    ++env.recordsWritten;
  }
  const uint32_t message = ActionMessage(action, importSide);
  if (message == 0) return 0;
  // LOADED on import is written only for a record that noted problems.
  if (importSide && action == kActionLoaded && env.notedProblemCount == 0) return 0;

  // The title as the summary shows it: dates and times in the user's form.
  std::string title(env.recordTitle, strnlen(env.recordTitle, sizeof env.recordTitle));
  const int16_t titleIndex = importSide ? env.descriptions.importTitleIndex : env.descriptions.exportTitleIndex;
  if (!title.empty() && titleIndex != -1) {
    char name[32] = {};
    FieldNameByIndex(env, titleIndex, name, sizeof name);
    const FieldDescription* d = FindFieldByName(env, name, env.fieldListFromSideA ? 0 : 1);
    // A date title is rewritten as month/day/year without zero padding, a time title as hours and
    // two-digit minutes, such as 9:05.
    if (d != nullptr && d->type == 'D' && cvutil::IsValidDateText(title.c_str())) {
      int32_t m = 0, day = 0, y = 0;
      cvutil::ParseDateText(title.c_str(), m, day, y);
      title = std::to_string(m) + "/" + std::to_string(day) + "/" + std::to_string(y);
    } else if (d != nullptr && d->type == 'T' && cvutil::IsValidTimeText(title.c_str())) {
      int32_t h = 0, mi = 0;
      cvutil::ParseTimeText(title.c_str(), h, mi);
      char text[8];
      std::snprintf(text, sizeof text, "%d:%02d", h, mi);
      title = text;
    }
  }
  title = SummaryTitle(env, title.c_str());
  // An empty title takes message 5047 without its trailing CR and LF; it stays empty when the
  // module lacks that message.
  if (title.empty()) {
    auto bundle = platform::res::Bundle::of(static_cast<platform::module::Handle>(env.messageModule));
    if (bundle) {
      if (auto m = bundle->message(5047)) title = *m;
    }
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
  }
  // With either settings bit of 0x18000000 the export side writes the record line only for records
  // that noted problems; the import side always writes it.
  const bool problemsOnly = (env.settingsFlags & 0x18000000) != 0;
  if (importSide || !problemsOnly || env.notedProblemCount > 0) {
    const int32_t r = WriteSummaryLine(env, message, title.c_str());
    if (r != 0) return r;
  }
  // Bounded by both the count and the vector size, so a count larger than the stored problems
  // reads no further.
  for (int i = 0; i < env.notedProblemCount && i < static_cast<int>(env.notedProblems.size()); ++i) {
    const NotedFieldProblem& p = env.notedProblems[size_t(i)];
    const std::string field(p.fieldName, strnlen(p.fieldName, sizeof p.fieldName));
    char display[32] = {};
    if (DisplayNameOf(env, field.c_str(), display, sizeof display) != 0 || display[0] == '\0') {
      std::snprintf(display, sizeof display, "%s", field.c_str());
    }
    const int32_t r = WriteSummaryLine(env, static_cast<uint32_t>(p.messageId), display);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace translator::internal
