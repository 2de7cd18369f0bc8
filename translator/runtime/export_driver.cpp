// The export side of the entry contract: the pass initialisation, one record per call (the data source's
// ExportNext, the runtime's filters, progress, summary and record-store log), and the finish.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cvutil/session_log.h"
#include "platform/ui/window.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/internal/drivers.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/session_services.h"

namespace translator::internal {
namespace {

// The source name passed to every error report in this file.
constexpr const char* kSource = "core\\xlator_libs\\cvxrt\\CVEXPORT";

// The environment keeps window handles as void*; this turns one back into a handle.
platform::ui::HWND Hwnd(void* p) { return static_cast<platform::ui::HWND>(reinterpret_cast<uintptr_t>(p)); }

// Length of an interface-file image: the bytes before the filler of an empty image.
size_t EmptyImageLength(const std::vector<uint8_t>& image) {
  // ExportRecord fills the image with 0xFF before asking for an empty record, so the first 0xFF
  // marks where the written bytes end.
  for (size_t i = 0; i < image.size(); ++i) {
    if (image[i] == 0xFF) return i;
  }
  return image.size();
}

// The interface-file record set of an export: one row per field name of the side in use that has a mapped
// part (the parts' lengths summed), then "_appData", "_subType" and for appointments and to-dos the repeat.
int32_t DefineExportSet(TranslatorEnv& env, InterfaceFile& file) {
  // Record kinds 0 and 4 get the two repeat rows.
  const bool repeats = env.recordKind == 0 || env.recordKind == 4;
  // Field rows, plus _appData and _subType, plus the repeat rows when present: two fields of kind
  // 4 give 2+2+2 = 6.
  const int32_t rows = env.recordKindFieldCount + 2 + (repeats ? 2 : 0);
  RecordSet* set = file.AddRecordSet(std::to_string(env.recordKind), rows, kExportDelimiter, kExportTerminator);
  if (set == nullptr) return cvutil::ReportError(kSource, __LINE__, kIfCannotCreate, 4000);
  env.interfaceRecordSet = set;
  // Side 0 is A; fieldListFromSideA picks the side whose names the export uses.
  const int side = env.fieldListFromSideA ? 0 : 1;
  const FieldDescription* entries = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  auto define = [&](const std::string& name, uint32_t length, uint16_t type) {
    const int32_t r = file.DefineField(set, name, length, type);
    return r == 0 ? 0 : cvutil::ReportErrorSL(kSource, __LINE__, name.c_str(), r, 4000);
  };
  int16_t i = SideHead(env, side);
  int steps = 0;  // a chain that loops is cut after every entry was visited once
  // Each pass of the outer loop takes one run of consecutive chain entries with the same name.
  while (entries != nullptr && i >= 0 && i < count && steps <= count) {
    const std::string name = entries[i].name;
    uint32_t length = 0;
    bool mapped = false;
    // The parts of one name are summed: "Date" parts of lengths 8 and 6 give one 14-byte row, and
    // negative lengths add 0.
    while (i >= 0 && i < count && name == entries[i].name && steps++ <= count) {
      length += static_cast<uint32_t>(entries[i].length > 0 ? entries[i].length : 0);
      // A name with no part mapped to the other side gets no row.
      if (entries[i].partner != -1 && entries[i].partner != kNeverPresent) mapped = true;
      i = entries[i].next;
    }
    if (mapped) {
      if (int32_t r = define(name, length, kIfBlankedText); r != 0) return r;
    }
  }
  if (int32_t r = define("_appData", 0, kIfCounted); r != 0) return r;
  if (int32_t r = define("_subType", 0, kIfBlankedText); r != 0) return r;
  if (repeats) {
    if (int32_t r = define("_repBasic", 0, kIfCounted); r != 0) return r;
    if (int32_t r = define("_repExcl", 0, kIfCounted); r != 0) return r;
  }
  return 0;
}

// The store's log line after a record.
void LogFinished(TranslatorEnv& env, int32_t rc, int32_t callbackResult) {
  // The head is END OF FILE at the end of records, ABNORMAL ERROR on any rc, empty for a plain
  // read or loaded record, and otherwise the flag and action words.
  std::string head;
  if (callbackResult == kNoMoreRecordsCode) {
    head = "\r\n --------  END OF FILE";
  } else if (rc != 0) {
    head = "\r\n --------  ABNORMAL ERROR";
  } else if (callbackResult == 0 && (env.recordAction == kActionRead || env.recordAction == kActionLoaded)) {
    head.clear();
  } else {
    head = std::string("\r\n --------  ") + FlagWord(IsRecordFlags(callbackResult) ? callbackResult : 0) +
           ActionWord(env.recordAction);
  }
  char text[512];
  // A line longer than the buffer is cut to fit.
  std::snprintf(text, sizeof text,
                "%s\r\n --------  %s finished processing  a_record_for_export_to_TIF, rc=%d, nRc=%d, action=%d",
                head.c_str(), env.exportSideName, rc, callbackResult, env.recordAction);
  // The start line is logged with 1 and this finish line with 2.
  CVTIFLog(&env, 75, 2, text);
}

// The date test of an appointment on export.
int32_t ExportCheckDate(TranslatorEnv& env) {
  RawRecordIo io(env, 15);  // the record under assembly: the record-store puts, or the interface-file image
  RepeatRecord repeat;
  bool repeating = false;
  // A failed repeat field is tolerated and falls back to the date field.
  int32_t r = ReadRepeat(io, repeat, false, &repeating);
  if (r != 0 && r != kRepeatFieldFailed) return r;
  bool out = false;
  if (r == 0 && repeating) {
    r = DateTest(env, &repeat, nullptr, out);
  } else {
    std::string value;
    if (env.descriptions.dateFieldIndex != -1) {
      char name[32] = {};
      FieldNameByIndex(env, env.descriptions.dateFieldIndex, name, sizeof name);
      char buffer[21] = {};
      int32_t length = 20;
      // 20 bytes read into a 21-byte buffer leave room for the terminator.
      if (ReadRawField(env, name, 15, buffer, length) == 0) value.assign(buffer, size_t(length));
    }
    // Without a date field there is no test and the record is kept.
    r = env.descriptions.dateFieldIndex == -1 ? 0 : DateTest(env, nullptr, value.c_str(), out);
  }
  if (r != 0) return r;
  // A record left out by its dates is marked kActionRange; the 1 becomes flag bit 1 in
  // ExportFilters.
  if (out) env.recordAction = kActionRange;
  return out ? 1 : 0;
}

// The runtime's filters of an exported record: the sync state, the appointment dates and the user filter.
int32_t ExportFilters(TranslatorEnv& env, int32_t flags) {
  // Only read records not already left out go through the filters; all others keep the flags they
  // came with.
  if (env.recordAction != kActionRead || (flags & 1)) return flags;
  env.filterOutcome = 0;
  if (env.uniqueIdsOnly != 0) return flags;
  char delta[11] = {};
  int32_t length = 10;
  // A _Delta of exactly "D" marks a deleted record, which is returned before the sync, date and
  // user filters.
  if (ReadRawField(env, "_Delta", 15, delta, length) == 0 && length == 1 && delta[0] == 'D') return flags;  // deleted
  int32_t r = CVSST_Filter(env);
  // The sync filter must answer with record flags; anything else is reported and returned as the
  // error.
  if (!IsRecordFlags(r)) return cvutil::ReportErrorS(kSource, __LINE__, "CVSST_Filter", r);
  flags = r;
  // The date test runs only for record kind 0 and only while the record is still in.
  if (env.recordKind == 0 && env.recordAction == kActionRead && !(flags & 1)) {
    r = ExportCheckDate(env);
    if (r == 1) {
      flags |= 1;
    } else if (r != 0) {
      return r;  // reported where it was found
    }
  }
  if (env.recordAction == kActionRead && !(flags & 1) && env.userFilterId >= 0) {
    r = EvaluateRecordFilter(env);
    if (r != 0) return r;  // reported where it was found
    // The user filter leaves a record out only on the first pass of session kind 20.
    if (env.filterOutcome != 0 && env.secondPass == 0 && env.sessionKind == 20) {
      env.recordAction = kActionFilter;
      flags |= 1;
    }
  }
  return flags;
}

}  // namespace

int32_t ExportInit(TranslatorEnv& env) {
  // Fails with 4016 unless the data source supplies exportNext.
  if (env.callbacks.exportNext == nullptr) return cvutil::ReportError(kSource, __LINE__, 0, 4016);
  int32_t r = LoadDescriptions(env);
  if (r != 0) return r;
  if (env.sessionKind == 0) {
    auto file = std::make_unique<InterfaceFile>();
    int32_t count = 1;
    r = file->Open(0, env.interfaceFilePath, 2, count);
    if (r != 0) return cvutil::ReportErrorSL(kSource, __LINE__, env.interfaceFilePath, r, 4000);
    // Ownership passes to env; CloseInterfaceFile or the caller deletes it.
    env.interfaceFile = file.release();
  } else {
    r = CVTIFExportInit(&env);
    if (r != 0) return cvutil::ReportError(kSource, __LINE__, r, r);
    // The flag lets ExportUndoInit and ExportFinish end the store only when this init succeeded.
    env.recordStoreInitialised = 1;
  }
  // A zeroed 512-byte work buffer; the size is recorded only after allocation succeeds.
  env.workBuffer = std::calloc(512, 1);
  if (env.workBuffer == nullptr) return cvutil::ReportError(kSource, __LINE__, 512, 4003);
  env.workBufferSize = 512;
  if (env.userFilterId != -1) {
    r = FilterInitialize(env);
    if (r != 0) return r;
    env.filterState2 = 0;
  }
  if (env.sessionKind == 0) return DefineExportSet(env, *static_cast<InterfaceFile*>(env.interfaceFile));
  return 0;
}

void ExportUndoInit(TranslatorEnv& env) {
  // Undoes ExportInit step by step; steps that never ran are passed over through their own flags
  // or ids.
  CloseInterfaceFile(env);
  if (env.recordStoreInitialised) {
    CVTIFExportEnd(&env);
    env.recordStoreInitialised = 0;
  }
  FreeWorkBuffer(env);
  if (env.userFilterId != -1) FilterClose(env);
  ReleaseDescriptions(env);
}

int32_t ExportAfterOpen(TranslatorEnv& env, platform::module::Handle labelModule) {
  if (env.sessionKind == 20) {
    const int32_t r = CVTIFStartNextPhase(&env, 36);
    if (r != 0) return cvutil::ReportError(kSource, __LINE__, r, 4088);
  }
  // Both filter states set at once are refused.
  if (env.filterState1 != 0 && env.filterState2 != 0) return cvutil::ReportError(kSource, __LINE__, 0, kFilterStateRefused);
  SendProgress(env, 9, static_cast<int32_t>(reinterpret_cast<uintptr_t>(env.progressDialog)), env.sessionKind);
  SendProgress(env, 17, env.recordsHandled, env.expectedRecords, labelModule);
  if (env.writeSummary) {
    // The header depends on the pass and the kind: 4544 on a first pass of kind 10, 4508 for other
    // kinds, 4556/4557 on a second pass.
    const uint32_t header = env.secondPass ? (env.sessionKind == 10 ? 4556 : 4557) : (env.sessionKind == 10 ? 4544 : 4508);
    const int32_t r = WriteSummaryLine(env, header);
    if (r != 0) return r;
  }
  if (env.recordKind == 0 && env.descriptions.dateFieldIndex != -1) {
    char name[32] = {};
    FieldNameByIndex(env, env.descriptions.dateFieldIndex, name, sizeof name);
    const FieldDescription* d = FindFieldByName(env, name, env.fieldListFromSideA ? 0 : 1);
    // The date field's type on the side in use, or 0 if the name is not found; DateTest reads the
    // date as text or as a number by it.
    env.rangeDateType = d != nullptr ? d->type : 0;
  }
  return 0;
}

int32_t ExportRecord(TranslatorEnv& env) {
  // Per-record state is reset so nothing from the last record leaks into this one.
  env.recordAction = kActionRead;
  env.notedProblemCount = 0;
  env.problemsNoted = 0;
  env.recordTitle[0] = '\0';
  env.notedProblems = {};
  env.perRecordFlag = 0;

  if (env.sessionKind == 0) {
    auto* file = static_cast<InterfaceFile*>(env.interfaceFile);
    auto* set = static_cast<RecordSet*>(env.interfaceRecordSet);
    // The image is kept at least 512 bytes and starts as all 0xFF.
    if (env.interfaceImage.size() < 512) env.interfaceImage.assign(512, 0xFF);
    int32_t r = file->EmptyRecordImage(set, env.interfaceImage);
    if (r != 0) return cvutil::ReportError(kSource, __LINE__, r, 4000);
    env.interfaceImageLength = static_cast<uint32_t>(EmptyImageLength(env.interfaceImage));
    env.interfaceBuffer = env.interfaceImage.data();
    // _subType is stored only from context version 21, and only while settings bit 0x20 is clear.
    if (env.contextVersion >= 21 && !(env.settingsFlags & 0x20)) {
      const std::string sub = std::to_string(env.exportSubType);
      r = file->StoreField(set, env.interfaceImage, env.interfaceImageLength, "_subType",
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sub.data()), sub.size()));
      // A cut value (kIfCut) is accepted.
      if (r != 0 && r != kIfCut) return cvutil::ReportErrorSL(kSource, __LINE__, "_subType", r, 4094);
      // The image grew by the digits (a blanked-text value takes its own length).
      env.interfaceImageLength += static_cast<uint32_t>(sub.size());
    }
  } else {
    char text[160];
    std::snprintf(text, sizeof text, "\r\n --------  %s starting assembly of a_record_for_export_to_TIF", env.exportSideName);
    CVTIFLog(&env, 75, 1, text);
    const int32_t r = CVTIFInitRecord(&env);
    if (r != 0) return cvutil::ReportError(kSource, __LINE__, r, r);
  }

  // The data source fills the record through the environment and answers with record flags, an
  // error, or the end of records.
  const int32_t callbackResult = env.callbacks.exportNext(&env, &env.translatorObject);
  // The end of records is logged for store sessions and returned without being counted.
  if (callbackResult == kNoMoreRecordsCode) {
    if (env.sessionKind != 0) LogFinished(env, 0, callbackResult);
    return kNoMoreRecordsCode;
  }
  ++env.recordsCounted;
  ++env.recordsHandled;
  int32_t rc = 0;
  int32_t flags = callbackResult;
  // A non-flag answer is the data source's own error: no filters, no summary, no write.
  if (!IsRecordFlags(callbackResult)) {
    rc = callbackResult;  // the data source reported it
  } else {
    flags = ExportFilters(env, flags);
    if (!IsRecordFlags(flags)) rc = flags;
  }
  if (rc == 0) {
    if (env.recordTitle[0] == '\0' && env.descriptions.exportTitleIndex != -1) {
      char name[32] = {};
      FieldNameByIndex(env, env.descriptions.exportTitleIndex, name, sizeof name);
      char title[81] = {};
      int32_t length = 80;
      // A title found by the read is cut to 79 characters.
      if (ReadRawField(env, name, 15, title, length) == 0 || length > 0) {
        std::snprintf(env.recordTitle, sizeof env.recordTitle, "%.*s", int(std::min<int32_t>(length, 79)), title);
      }
    }
    // Flag bit 2 suppresses progress event 2, bit 4 suppresses the summary line, and bit 1
    // suppresses the write below.
    if (!(flags & 2)) SendProgress(env, 2, env.recordsCounted, env.expectedRecords);
    // A record the data source skipped is counted but not handled.
    if (env.recordAction == kActionSkip) --env.recordsHandled;
    if (env.writeSummary && !(flags & 4)) rc = WriteRecordSummary(env, false);
  }
  if (rc == 0 && !(flags & 1)) {
    if (env.sessionKind == 0) {
      auto* file = static_cast<InterfaceFile*>(env.interfaceFile);
      const int32_t r = file->WriteRecord(static_cast<RecordSet*>(env.interfaceRecordSet),
                                          std::span<const uint8_t>(env.interfaceImage.data(), env.interfaceImageLength));
      if (r != 0) rc = cvutil::ReportError(kSource, __LINE__, r, 4000);
    } else {
      const int32_t r = CVTIFPutRecord(&env);
      // kPutRecordOk counts as success, and kCancelled is passed on without a report.
      if (r != 0 && r != kPutRecordOk) rc = r == kCancelled ? r : cvutil::ReportError(kSource, __LINE__, r, r);
    }
  }
  // The finish line is logged even when the record failed.
  if (env.sessionKind != 0) LogFinished(env, rc, callbackResult);
  return rc;
}

int32_t ExportFinish(TranslatorEnv& env) {
  // Returns 0 at once unless the export actually started.
  if (!env.exportStarted) return 0;
  if (env.sessionKind == 0) {
    // The range narrows to the dates seen: a first day of 0 with 40000 the smallest seen becomes
    // 40000.
    if (env.rangeFirstDay == 0 || env.rangeFirstDay < env.smallestDateSeen) env.rangeFirstDay = env.smallestDateSeen;
    if (env.rangeLastDay == 0 || (env.largestDateSeen != 0 && env.largestDateSeen < env.rangeLastDay)) {
      env.rangeLastDay = env.largestDateSeen;
    }
  }
  int32_t kept = 0;
  if (env.callbacks.close != nullptr) {
    kept = env.callbacks.close(&env, &env.translatorObject);
    // A record-flags answer from Close counts as success.
    if (IsRecordFlags(kept)) kept = 0;
  }
  if (env.writeSummary) {
    const uint32_t message = env.secondPass ? (env.sessionKind == 10 ? 4558 : 4559) : (env.sessionKind == 10 ? 4507 : 4509);
    const std::string count = std::to_string(env.recordsHandled);
    const int32_t r = WriteSummaryLine(env, message, count.c_str());
    // The first error wins: Close's, then the summary's, then the store's end.
    if (kept == 0) kept = r;
  }
  if (env.sessionKind == 0) {
    CloseInterfaceFile(env);
  } else if (env.recordStoreInitialised) {
    const int32_t r = CVTIFExportEnd(&env);
    env.recordStoreInitialised = 0;
    if (r != 0 && kept == 0) kept = cvutil::ReportError(kSource, __LINE__, r, r);
  }
  env.exportStarted = 0;
  if (platform::ui::HWND owner = Hwnd(env.ownerWindow)) platform::ui::removeProp(owner, kEnvProperty);
  // Field usage is written only with an end result, and for store sessions not for
  // kNothingToImport.
  if (env.endResult != 0 && (env.sessionKind == 0 || env.endResult != kNothingToImport)) WriteFieldUsage(env);
  ReleaseDescriptions(env);
  FreeWorkBuffer(env);
  if (env.userFilterId != -1) FilterClose(env);
  // The last progress event, carrying the handled and expected counts.
  SendProgress(env, 18, env.recordsHandled, env.expectedRecords);
  return kept;
}

}  // namespace translator::internal
