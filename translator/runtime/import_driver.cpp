// The import side of the entry contract: the pass initialisation, one record per call handed to the data
// source's WriteRecord, and the finish.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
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

constexpr const char* kImportSource = "core\\xlator_libs\\cvxrt\\CVIMPORT";
constexpr size_t kImageStep = 8192;

platform::ui::HWND ownerHwnd(void* p) { return static_cast<platform::ui::HWND>(reinterpret_cast<uintptr_t>(p)); }

// Treats a missing target and a zero-length one alike, since attributes of an absent path report
// exists false. ImportInit sets session flag 0x80000 when this holds.
bool TargetIsEmpty(const TranslatorEnv& env) {
  const platform::fs::Attributes a = platform::fs::attributes(env.targetDataPath);
  return !a.exists || a.size == 0;
}

// The next record of the interface-file record set into the record buffer, growing it 8 KB at a time up to
// 36,864 bytes. A record larger than that is passed over (4078, reported), so the next read gets the one after.
int32_t ReadInterfaceRecord(TranslatorEnv& env) {
  auto* file = static_cast<InterfaceFile*>(env.interfaceFile);
  auto* set = static_cast<RecordSet*>(env.interfaceRecordSet);
  std::vector<uint8_t>& image = env.interfaceImage;
  // The first call sizes the image from interfaceBufferSize, or 512 bytes when that is zero or
  // negative. Later calls reuse the grown image, so the growth carries over to every later record.
  if (image.empty()) image.assign(env.interfaceBufferSize > 0 ? size_t(env.interfaceBufferSize) : 512, 0);
  for (;;) {
    size_t length = 0;
    // On kIfBufferTooSmall ReadRecord puts the file position back at the start of the record, so
    // the next pass of this loop reads the same record into the larger image.
    const int32_t r = file->ReadRecord(set, image, length);
    if (r == 0) {
      // interfaceBuffer points into the vector's storage, so it stays valid only until the image
      // is resized on a later call.
      env.interfaceBuffer = image.data();
      env.interfaceImageLength = static_cast<uint32_t>(length);
      return 0;
    }
    if (r == kIfNoMoreRecords) return kNoMoreRecordsCode;
    if (r != kIfBufferTooSmall) return cvutil::ReportError(kImportSource, __LINE__, r, 4000);
    // Once the image has reached the cap, the record is skipped so the position moves past it.
    // ImportRecord treats kImageTooLarge as a failure of that record alone.
    if (image.size() >= kValueBufferCap) {
      const int32_t skipped = file->SkipRecord(set);
      if (skipped != 0) return cvutil::ReportError(kImportSource, __LINE__, skipped, 4000);
      return cvutil::ReportErrorSL(kImportSource, __LINE__, env.interfaceFilePath, static_cast<int32_t>(image.size()),
                                   kImageTooLarge);
    }
    // For example, a 512-byte image grows to 8,704 bytes, then to 16,896 bytes, and so on, with
    // the last step cut to kValueBufferCap.
    const size_t grown = std::min<size_t>(image.size() + kImageStep, kValueBufferCap);
    try {
      image.resize(grown, 0);
    } catch (const std::bad_alloc&) {
      return cvutil::ReportError(kImportSource, __LINE__, static_cast<int32_t>(grown), 4003);
    }
    // Only the 16-bit size field is clamped to 0x7FFF. The image keeps its real size, and that
    // size is what the next call and the cap test use.
    env.interfaceBufferSize = static_cast<int16_t>(std::min<size_t>(grown, 0x7FFF));
  }
}

// Sets out through DateTest, and ImportRecord then marks the record kActionRange instead of
// writing it. A repeat read from the record comes first. The date field is read as raw text only
// when the repeat read fails with kRepeatFieldFailed or finds no repeat.
int32_t ImportCheckDate(TranslatorEnv& env, bool& out) {
  RawRecordIo io(env, 3);  // the incoming record
  RepeatRecord repeat;
  bool repeating = false;
  int32_t r = ReadRepeat(io, repeat, false, &repeating);
  if (r != 0 && r != kRepeatFieldFailed) return r;
  if (r == 0 && repeating) return DateTest(env, &repeat, nullptr, out);
  // With no date field configured, out keeps the false value the caller gave it, so the record is
  // written.
  if (env.descriptions.dateFieldIndex == -1) return 0;
  char name[32] = {};
  FieldNameByIndex(env, env.descriptions.dateFieldIndex, name, sizeof name);
  // Holds at most 20 characters plus a terminator. length goes in as the capacity and comes back
  // as the number of bytes read.
  char buffer[21] = {};
  int32_t length = 20;
  std::string value;
  // A failed read leaves value empty, so DateTest gets an empty string rather than an error.
  if (ReadRawField(env, name, 3, buffer, length) == 0) value.assign(buffer, size_t(length));
  return DateTest(env, nullptr, value.c_str(), out);
}

}  // namespace

// The writeRecord callback is checked before anything is loaded. After the descriptions, the
// record store is opened when sessionKind is non-zero, and the interface file when it is zero.
// Either way the expected count is sent as progress 15.
int32_t ImportInit(TranslatorEnv& env) {
  if (env.callbacks.writeRecord == nullptr) return cvutil::ReportError(kImportSource, __LINE__, 0, 4015);
  int32_t r = LoadDescriptions(env);
  if (r != 0) return r;
  if (env.sessionKind != 0) {
    r = CVTIFImportInit(&env);
    // A cancel is returned as it is. Any other failure is reported with the same code as both the
    // error and the message.
    if (r != 0) return r == kCancelled ? r : cvutil::ReportError(kImportSource, __LINE__, r, r);
    // Set as soon as the store init succeeds, so that ImportUndoInit and ImportFinish call
    // CVTIFImportEnd.
    env.recordStoreInitialised = 1;
    // Bit 0x40 of moreFlags skips the count. ImportRecord also returns kFinishWithoutPump under
    // that bit.
    if (!(env.moreFlags & 0x40)) {
      int32_t count = 0;
      r = CVTIFHowManyRecords(&env, &count);
      if (r != 0) return cvutil::ReportError(kImportSource, __LINE__, r, r);
      env.expectedRecords = count;
      SendProgress(env, 15, env.recordsHandled, count);
      // An empty store fails only on the first pass. A second pass with zero records goes on.
      if (count == 0 && env.secondPass == 0) return cvutil::ReportError(kImportSource, __LINE__, 0, kNothingToImport);
    }
  } else {
    // The unique_ptr owns the file until the record set is found, so an early return frees it.
    // release hands ownership to env.interfaceFile.
    auto file = std::make_unique<InterfaceFile>();
    int32_t capacity = 0;
    r = file->Open(0, env.interfaceFilePath, 1, capacity);
    if (r != 0) return cvutil::ReportErrorSL(kImportSource, __LINE__, env.interfaceFilePath, r, 4000);
    // The set is looked up by the record kind written as decimal text, ignoring case. For example,
    // kind 3 finds the set named "3".
    RecordSet* set = file->FindRecordSet(std::to_string(env.recordKind));
    if (set == nullptr)
      return cvutil::ReportErrorSL(kImportSource, __LINE__, env.interfaceFilePath, env.recordKind, 4000);
    env.interfaceRecordSet = set;
    const int32_t count = file->RecordCount(set);
    env.interfaceFile = file.release();
    env.expectedRecords = count;
    SendProgress(env, 15, env.recordsHandled, count);
    // Unlike the store path, an empty interface file fails on every pass.
    if (count == 0) return cvutil::ReportErrorSL(kImportSource, __LINE__, env.interfaceFilePath, 0, kNothingToImport);
  }
  env.workBuffer = std::calloc(512, 1);
  if (env.workBuffer == nullptr) return cvutil::ReportError(kImportSource, __LINE__, 512, 4003);
  env.workBufferSize = 512;
  if (TargetIsEmpty(env)) env.sessionFlags |= 0x80000;
  // The result of onEmptyTarget becomes the result of ImportInit, so the callback can stop the
  // import.
  if (env.importTargetNotEmpty == 0 || (env.sessionFlags & 0x80000)) {
    if (env.callbacks.onEmptyTarget != nullptr) return env.callbacks.onEmptyTarget(&env, &env.translatorObject);
  }
  return 0;
}

// Tears down what ImportInit built. CVTIFImportEnd is called only while recordStoreInitialised is
// set, and the flag is cleared so that ImportFinish does not call it again.
void ImportUndoInit(TranslatorEnv& env) {
  CloseInterfaceFile(env);
  if (env.recordStoreInitialised) {
    CVTIFImportEnd(&env);
    env.recordStoreInitialised = 0;
  }
  FreeWorkBuffer(env);
  ReleaseDescriptions(env);
}

int32_t ImportAfterOpen(TranslatorEnv& env, platform::module::Handle labelModule) {
  // Progress 9 carries the dialog pointer narrowed to an int32 through an integer cast.
  SendProgress(env, 9, static_cast<int32_t>(reinterpret_cast<uintptr_t>(env.progressDialog)), env.sessionKind);
  SendProgress(env, 16, env.recordsHandled, env.expectedRecords, labelModule);
  if (env.writeSummary) {
    uint32_t header = 0;
    if (env.secondPass) {
      // On the second pass, session kind 30 writes no header line and every other kind writes
      // 4561.
      header = env.sessionKind == 30 ? 0 : 4561;
    } else {
      // The first pass picks 4501 when the target is empty or importTargetNotEmpty is zero, and
      // 4500 otherwise. This is the same test ImportInit uses for onEmptyTarget.
      header = (env.importTargetNotEmpty == 0 || (env.sessionFlags & 0x80000)) ? 4501 : 4500;
    }
    if (header != 0) {
      const int32_t r = WriteSummaryLine(env, header);
      if (r != 0) return r;
    }
  }
  return 0;
}

// Returns 0 for each record handled, kNoMoreRecordsCode at the end of data, and kFinishWithoutPump
// when this session kind or these flags read nothing. Any other value is an error.
int32_t ImportRecord(TranslatorEnv& env) {
  if ((env.sessionKind == 30 && (env.settingsFlags & 0x100000)) || env.sessionKind == 40 || (env.moreFlags & 0x40)) {
    return kFinishWithoutPump;
  }
  env.recordTitle[0] = '\0';
  env.recordAction = kActionAdd;  // the previous record's action says nothing about this one
  env.notedProblemCount = 0;
  env.problemsNoted = 0;
  env.notedProblems = {};
  env.perRecordFlag = 0;
  int32_t r = 0;
  if (env.sessionKind == 0) {
    r = ReadInterfaceRecord(env);
  } else {
    r = CVTIFReadNextRecord(&env);
    // The store's end code is mapped to the code the interface path gives, so the single test
    // below serves both paths.
    if (r == kNoMoreRecords) r = kNoMoreRecordsCode;
    else if (r != 0 && r != kCancelled)
      r = cvutil::ReportError(kImportSource, __LINE__, r, r);
  }
  if (r == kNoMoreRecordsCode) return r;
  // Both counters rise even for a record that fails below, but not at the end of data.
  ++env.recordsCounted;
  ++env.recordsHandled;
  if (r == kImageTooLarge) {
    // That record alone fails (reported where it was read); the import goes on with the next.
    env.recordAction = kActionIgnore;
    SendProgress(env, 2, env.recordsCounted, env.expectedRecords);
    return env.writeSummary ? WriteRecordSummary(env, true) : 0;
  }
  if (r != 0) return r;

  int32_t flags = 0;
  bool out = false;
  // Only record kind 0 is date-checked. If the read set kActionSkip, the check is passed over, yet
  // the record is still written below with kActionAdd.
  if (env.recordKind == 0 && env.recordAction != kActionSkip) {
    r = ImportCheckDate(env, out);
    if (r != 0) return r;
  }
  if (out) {
    env.recordAction = kActionRange;
  } else {
    env.recordAction = kActionAdd;
    r = env.callbacks.writeRecord(&env, &env.translatorObject);
    // A callback result that is not record flags is returned as an error. Flag bit 2 suppresses
    // the progress message and bit 4 the summary line.
    if (!IsRecordFlags(r)) return r;
    flags = r;
  }
  // When the callback set no title, one is read from the field at importTitleIndex. Only session
  // kinds 0 and 30 can read it.
  if (env.recordTitle[0] == '\0' && env.descriptions.importTitleIndex != -1) {
    char name[32] = {};
    FieldNameByIndex(env, env.descriptions.importTitleIndex, name, sizeof name);
    char title[81] = {};
    int32_t length = 80;
    if (env.sessionKind == 0) {
      r = ReadRawField(env, name, 3, title, length);
    } else if (env.sessionKind == 30) {
      r = FldGet(env, name, 'A', title, length);
    } else {
      return cvutil::ReportErrorSL(kImportSource, __LINE__, name, env.sessionKind, 4094);
    }
    // A cut field still gives a title. The length is clamped to 79, and %.*s also stops at a NUL
    // inside title.
    if ((r == 0 || r == kFieldCut) && length > 0) {
      std::snprintf(env.recordTitle, sizeof env.recordTitle, "%.*s", int(std::min<int32_t>(length, 79)), title);
    }
  }
  if (!(flags & 2)) SendProgress(env, 2, env.recordsCounted, env.expectedRecords);
  if (!(flags & 4) && env.writeSummary) {
    r = WriteRecordSummary(env, true);
    if (r != 0) return r;
  }
  return 0;
}

// Does nothing unless importStarted is set, and clears it below, so a second call returns 0.
int32_t ImportFinish(TranslatorEnv& env) {
  if (!env.importStarted) return 0;
  int32_t kept = 0;
  if (env.callbacks.close != nullptr) {
    // The handled count stays: the summary's "%1 records" reports the records this pass handled. The written
    // count starts again for the outcome pass, which writes into the data source.
    if (env.recordStoreInitialised) env.recordsWritten = 0;
    kept = env.callbacks.close(&env, &env.translatorObject);
    // Flag results from close count as success.
    if (IsRecordFlags(kept)) kept = 0;
  }
  if (platform::ui::HWND owner = ownerHwnd(env.ownerWindow)) platform::ui::removeProp(owner, kEnvProperty);
  if (env.writeSummary) {
    // The first pass writes 4507. The second pass writes 4562 for kind 30 and 4563 otherwise. Each
    // message carries the handled count.
    const uint32_t message = env.secondPass ? (env.sessionKind == 30 ? 4562 : 4563) : 4507;
    const std::string count = std::to_string(env.recordsHandled);
    const int32_t r = WriteSummaryLine(env, message, count.c_str());
    // The error from close takes precedence over the summary error, and either one over the error
    // from ending the store.
    if (kept == 0) kept = r;
  }
  if (env.interfaceFile != nullptr) CloseInterfaceFile(env);
  if (env.recordStoreInitialised) {
    const int32_t r = CVTIFImportEnd(&env);
    env.recordStoreInitialised = 0;
    if (r != 0 && kept == 0) kept = cvutil::ReportError(kImportSource, __LINE__, r, r);
  }
  env.importStarted = 0;
  // Field usage is written unless settings bits 0x18000000 are set. On a second pass it is written
  // only for kind 40, or when endResult is an error other than kNothingToImport.
  if (!(env.settingsFlags & 0x18000000) &&
      (env.secondPass == 0 || env.sessionKind == 40 || (env.endResult != 0 && env.endResult != kNothingToImport))) {
    WriteFieldUsage(env);
  }
  ReleaseDescriptions(env);
  FreeWorkBuffer(env);
  SendProgress(env, 18, env.recordsHandled, env.expectedRecords);
  return kept;
}

}  // namespace translator::internal
