// File: translator/runtime/ccv_trans.h
// The translator base classes. CCVTrans moves the records of one session between the engine's record store and
// a data source (a class derived from CCVData) through a record (CCVRec) and the record layout (CCVFieldArray of
// CCVField). A translator derives from CCVData (and may derive from CCVTrans) and plugs the operations into
// the session's callbacks: Open, ExportNext -> ExportNextRecord, WriteRecord -> ImportRecord, RecordDone ->
// WriteAndCleanseRecord while open and WriteRecord after Close, Close.
//
// Results: 0 success; 1..7 a record skipped or not written (counted as success by every loop); 4006 no more
// records; 4017 cancelled (never logged); -707 no more record-store records; anything else a failure, logged
// once where it is found (source "core\xlator_libs\cvxtrans\CCVTRANS") and returned unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/module/module.h"
#include "translator/runtime/appointment_times.h"
#include "translator/runtime/context.h"
#include "translator/runtime/repeat.h"

namespace translator {

class CCVData;
class CCVRec;
class CCVFieldArray;
class CCVField;

inline constexpr int32_t kNoState = 4083;
inline constexpr int32_t kBadOutcome = 4086;
inline constexpr int32_t kConversionFailed = 4087;
inline constexpr int32_t kStoreCallFailed = 4088;
inline constexpr int32_t kIdsFailed = 4089;
inline constexpr int32_t kIdTooLong = 4090;
inline constexpr int32_t kPasswordNeeded = 4042;
inline constexpr int32_t kEndOfRecordSet = 4241;
inline constexpr int32_t kUnreadableRecord = 4051;
inline constexpr int32_t kSplitIntoSingles = 4081;
inline constexpr size_t kIdLimit = 256;             // characters of a record id or unique id
inline constexpr int32_t kFanOutPassCap = 1000000;  // records the fan-out pass looks at
inline constexpr int32_t kSingleItemsLimit = 1000;  // single items an import splits one repeating item into

// Write actions handed to BeginWrite and EndWrite.
enum WriteAction : int16_t { kWriteAdd = 0, kWriteAddNew = 3, kWriteUpdate = 4, kWriteNone = 8, kWriteDelete = 9, kWriteMark = 10 };

// The outcome flags of a record-store record as a write action (first match: 0x2, 0x10, 0x8, 0x4, 0x200,
// 0x1); -1 when none is set.
int32_t WriteActionOfOutcome(uint32_t flags);

// What one session's base-class objects share.
struct TranslationState {
  CCVData* data = nullptr;
  CCVRec* rec = nullptr;
  CCVFieldArray* fields = nullptr;
  std::vector<char> recordBuffer;
  std::vector<char> value;       // every field value passes through here, NUL-terminated
  int32_t valueLength = 0;
  std::vector<char> third;
  int16_t furtherCount = 0;
  int32_t recordCount = 0;
  int32_t passMode = 0;          // 0 not opened, 1 opened for records, 2 export source counted, 3 preloading
  int16_t writeAction = kWriteNone;
  bool hasRecordId = false, hasUniqueId = false;
  int32_t recordId = -1;
  std::string recordIdText;      // at most 256 characters
  std::string uniqueId;          // at most 256 characters
  bool cancelled = false;
  bool skip = false;
  bool leaveOutCompleted = false;
  int32_t conversionStatus = 1;  // 1 converted, 2 nothing to hand on
  RepeatRecord* repeat = nullptr;
  bool hasRepeat = false;
  int32_t startDateIndex = -1, endDateIndex = -1;
  int32_t startDay = 0;
  int32_t opened = 0;
  // While an import fans a repeating item out: the dates the fan-out set for the occurrence being handed on
  // (field name, value). The cleanse takes them in place of the engine's values, which still hold the item's
  // first date.
  std::vector<std::pair<std::string, std::string>> occurrenceValues;
};

// One field of the record layout.
class CCVField {
 public:
  virtual ~CCVField() = default;
  virtual int32_t Read(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t ConvertRead(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t Write(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t ConvertWrite(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t GetValue(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t PutValue(TranslatorEnv& ctx, TranslationState& st, const char* value, int32_t length);
  virtual int32_t PutRecordValue(TranslatorEnv& ctx, const char* value, int32_t length);

  int32_t index = 0;
  int32_t number = 0;            // layout number (description entry index)
  std::string name, displayName;
  char type = 'A';
  int32_t maxLength = 0;
  int32_t standardId = 0;
  uint32_t flags = 0;
  int32_t conversionKind = 12;
  bool mapped = false;
  const char* current = nullptr;
  int32_t valueState = -1;       // 1 taken from the engine, 2 handed on
  int32_t source = 1;            // 1 ordinary, 2 internal
  bool unmappedOrdinary = false;
  bool markedForCleansing = false;
  CompleterField completerField;  // how the appointment time completer knows the field
};

// The conversion kind of a field from its type letter, flags and name (internal fields: flag 0x1000000).
// Records the start- and end-date field indexes in the state.
int32_t ConversionKindOf(char type, uint32_t flags, const std::string& name, bool mapped, int32_t index,
                         TranslationState* st);

class CCVFieldArray {
 public:
  virtual ~CCVFieldArray() = default;
  virtual int32_t Load(TranslatorEnv& ctx, TranslationState& st);

  CCVField* At(int32_t i) const { return i >= 0 && size_t(i) < fields.size() ? fields[size_t(i)].get() : nullptr; }
  std::vector<std::unique_ptr<CCVField>> fields;  // field-count slots; part 2 and later give none
  int32_t count = 0;
  CCVField* repBasic = nullptr;
  CCVField* repExcl = nullptr;
  CCVField* subType = nullptr;
  bool loaded = false;
  int32_t autoCleansing = 0;  // 1 when the appointment time completer completes the record's times
  std::unique_ptr<AppointmentTimeCompleter> completer;
};

class CCVRec {
 public:
  virtual ~CCVRec() = default;
  virtual int32_t WriteRecord(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t DeleteRecord(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t ReadRecord(TranslatorEnv& ctx, TranslationState& st);
  virtual int32_t MarkRecord(TranslatorEnv& ctx, TranslationState& st);
  int32_t ReadIds(TranslatorEnv& ctx, TranslationState& st);
};

// The data source. Pure operations must be supplied by the derived class.
class CCVData {
 public:
  virtual ~CCVData() = default;
  virtual int32_t OpenPass(TranslatorEnv& ctx, TranslationState& st, int32_t pass) = 0;  // 4042: password
  virtual int32_t ClosePass(TranslatorEnv& ctx, TranslationState& st) = 0;
  virtual int32_t Open(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t Cancel(TranslatorEnv& ctx, TranslationState& st) = 0;
  virtual int32_t CountRecords(TranslatorEnv& ctx, TranslationState& st) = 0;
  virtual int32_t ReadNextRecord(TranslatorEnv& ctx, TranslationState& st) = 0;  // 4006, 4241, 4051, 1..7
  virtual int32_t NextRecord(TranslatorEnv& ctx, TranslationState& st) = 0;
  virtual int32_t BeginWrite(TranslatorEnv& ctx, TranslationState& st, int16_t action, int32_t recordId) = 0;
  virtual int32_t EndWrite(TranslatorEnv& ctx, TranslationState& st, int16_t action, int32_t recordId) = 0;
  virtual int32_t DeleteRecord(TranslatorEnv& ctx, TranslationState& st) = 0;
  virtual int32_t ReadField(TranslatorEnv& ctx, TranslationState& st, CCVField& field) = 0;
  virtual int32_t WriteField(TranslatorEnv& ctx, TranslationState& st, CCVField& field) = 0;
  virtual int32_t CanStoreRepeat(TranslatorEnv&, TranslationState&) { return kSplitIntoSingles; }
  virtual int32_t PutRepeat(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t GetRepeat(TranslatorEnv&, TranslationState& st) {
    if (st.repeat != nullptr) st.repeat->type = 0;
    return 0;
  }
  virtual int32_t ReadAppData(TranslatorEnv&, TranslationState& st, CCVField&) { return Empty(st); }
  virtual int32_t WriteAppData(TranslatorEnv&, TranslationState&, CCVField&) { return 0; }
  virtual int32_t ReadRecordId(TranslatorEnv&, TranslationState& st, CCVField&) { return Empty(st); }
  virtual int32_t WriteRecordId(TranslatorEnv&, TranslationState&, CCVField&) { return 0; }
  virtual int32_t ReadUniqueId(TranslatorEnv&, TranslationState& st, CCVField&) { return Empty(st); }
  virtual int32_t WriteUniqueId(TranslatorEnv&, TranslationState&, CCVField&) { return 0; }
  virtual int32_t ReadDelta(TranslatorEnv&, TranslationState& st, CCVField&) { return Empty(st); }
  virtual int32_t MarkRecord(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t ReadCustom(TranslatorEnv& ctx, TranslationState& st, CCVField& field);
  virtual int32_t WriteCustom(TranslatorEnv& ctx, TranslationState& st, CCVField& field);
  // Conversions (text, third buffer) -> text; null is a failure. The base keeps the text.
  virtual const char* ReadDate(const char* text, std::vector<char>&) { return text; }
  virtual const char* ReadTime(const char* text, std::vector<char>&) { return text; }
  virtual const char* ReadFlag(const char* text, std::vector<char>&) { return text; }
  virtual const char* ReadKind10(const char* text, std::vector<char>&) { return text; }
  virtual const char* ReadPhone(const char* text, std::vector<char>&) { return text; }
  virtual const char* WriteDate(const char* text, std::vector<char>&) { return text; }
  virtual const char* WriteTime(const char* text, std::vector<char>&) { return text; }
  virtual const char* WriteFlag(const char* text, std::vector<char>&) { return text; }
  virtual const char* WriteKind10(const char* text, std::vector<char>&) { return text; }
  virtual const char* WritePhone(const char* text, std::vector<char>&) { return text; }
  virtual int32_t BeginCleanse(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t EndCleanse(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t CleanseField(TranslatorEnv&, TranslationState&, CCVField&, char*, int32_t&, int32_t) { return 0; }
  virtual int32_t BeginRecordSet(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t EndRecordSet(TranslatorEnv&, TranslationState&) { return 0; }
  virtual int32_t ReadMode() { return 0; }  // 2 or more: ReadNextRecord does not advance by itself

  int32_t reserved = 50;
  int32_t recordBufferSize = 0;
  int32_t valueBufferSize = 0;
  int32_t maxValueBufferSize = 0;
  int32_t valueBufferGrowth = 0;
  int32_t thirdBufferSize = 0;
  bool leaveUnmappedOut = true;
  bool canReconcile = false;

 protected:
  static int32_t Empty(TranslationState& st);
};

class CCVTrans {
 public:
  CCVTrans() = default;
  virtual ~CCVTrans() = default;

  virtual int32_t Initialize(TranslatorEnv&) { return 0; }
  virtual int32_t Open(TranslatorEnv& ctx);
  virtual int32_t ExportNextRecord(TranslatorEnv& ctx);
  virtual int32_t ImportRecord(TranslatorEnv& ctx);
  virtual int32_t WriteAndCleanseRecord(TranslatorEnv& ctx, RepeatRecord* repeat);
  virtual int32_t Close(TranslatorEnv& ctx);
  virtual int32_t Cancel(TranslatorEnv& ctx);
  virtual int32_t DefineFields(TranslatorEnv& ctx);
  virtual int32_t Preload(TranslatorEnv& ctx);
  virtual int32_t ProcessOutcomes(TranslatorEnv& ctx);
  virtual int32_t ProcessOutcome(TranslatorEnv& ctx);
  virtual int32_t WriteRecord(TranslatorEnv& ctx, RepeatRecord* repeat);
  virtual int32_t OpenDataSource(TranslatorEnv& ctx, TranslationState& st, int32_t pass);
  virtual int32_t FanOutRecurringItems(TranslatorEnv& ctx);
  virtual int32_t CleansePass(TranslatorEnv& ctx);
  virtual int32_t CleanseNextRecord(TranslatorEnv& ctx);

  // Asks the user for the data file's password (the "PASSWORD" dialog of the resource module): 0 with the
  // text, or the prompt's failure (4017 when cancelled).
  virtual int32_t AskPassword(TranslatorEnv& ctx, std::string& password);

  bool startOfPass = true;
  TranslationState* state = nullptr;
  bool stopped = false;
  platform::module::Handle resourceModule = nullptr;  // of the password prompt
};

}  // namespace translator
