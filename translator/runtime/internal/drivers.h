// File: translator/runtime/internal/drivers.h
// The two sides behind the entry contract (entry.cpp calls them): the export and import pass initialisation,
// what follows a successful Open, one record, the finish, and the undoing of an initialisation that Open
// answered with 4023. Also the pieces both sides share: the date test, the record summary lines and the
// record-flag words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/module/module.h"
#include "translator/runtime/context.h"
#include "translator/runtime/repeat.h"

namespace translator {
struct RepeatRecord;
}

namespace translator::internal {

// A record step's answer that ends the records without a pump (import with nothing to do).
inline constexpr int32_t kFinishWithoutPump = -1'000'001;

int32_t ExportInit(TranslatorEnv& env);
int32_t ExportAfterOpen(TranslatorEnv& env, platform::module::Handle labelModule);
int32_t ExportRecord(TranslatorEnv& env);
int32_t ExportFinish(TranslatorEnv& env);
void ExportUndoInit(TranslatorEnv& env);

int32_t ImportInit(TranslatorEnv& env);
int32_t ImportAfterOpen(TranslatorEnv& env, platform::module::Handle labelModule);
int32_t ImportRecord(TranslatorEnv& env);
int32_t ImportFinish(TranslatorEnv& env);
void ImportUndoInit(TranslatorEnv& env);

// The repeat fields of a record read raw (ReadRawField in `mode`); a field the record lacks reads as none.
class RawRecordIo : public RepeatFieldIo {
 public:
  RawRecordIo(TranslatorEnv& env, int32_t mode) : env_(env), mode_(mode) {}
  int32_t PutField(const char*, std::span<const uint8_t>) override { return 4094; }
  int32_t GetField(const char* name, std::vector<uint8_t>& value) override;

 private:
  TranslatorEnv& env_;
  int32_t mode_;
};

// Closes the session's interface file (its record set first) and forgets it; nothing without one.
void CloseInterfaceFile(TranslatorEnv& env);
// Frees the work buffer and forgets its size.
void FreeWorkBuffer(TranslatorEnv& env);

// The date test of one appointment. repeat: the item's repeat record when it repeats, else null; dayValue:
// the date field's value when it does not repeat (null or empty: no value). Sets outOfRange. 0, or the repeat
// unfolder's error. An in-range record feeds the seen range (smallestDateSeen, largestDateSeen).
int32_t DateTest(TranslatorEnv& env, const RepeatRecord* repeat, const char* dayValue, bool& outOfRange);

// The record's summary lines (export: importSide false). 0 or the write's code.
int32_t WriteRecordSummary(TranslatorEnv& env, bool importSide);
// The summary title of the record: cut at the terminator and at 0x1F, "xx..." under session flag 0x10.
std::string SummaryTitle(const TranslatorEnv& env, const char* title);

// The words of the record-store log lines.
const char* ActionWord(int32_t action);
const char* FlagWord(int32_t flags);
// The summary message of an action (0 none).
uint32_t ActionMessage(int32_t action, bool importSide);

// Whether a callback result is success (0 or record flags 1..7).
inline bool IsRecordFlags(int32_t r) { return r >= 0 && r <= 7; }

}  // namespace translator::internal
