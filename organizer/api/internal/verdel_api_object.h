// File: organizer/api/internal/verdel_api_object.h
// The COM class VerdelApi of VerdelApi.DLL: its members, the bound Organizer library and the pieces its methods
// share (the field table's entries, the pending values of a record being written, the message ids it
// reports). The methods are defined in files by concern: verdel_session.cpp (the session, the bound library,
// the log), verdel_sections.cpp (the section's choice and opening, its field table), verdel_data_file.cpp
// (template, backup, opening with passwords, conversion), verdel_read.cpp (reading records),
// verdel_cleanse.cpp (cleansing values), verdel_write.cpp and verdel_record_update.cpp (writing and deleting
// records) and verdel_synthetic.cpp (the synthetic labels read and written); verdel_module.cpp holds the
// exports. Only these files include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "organizer/api/cv_date_time.h"
#include "organizer/api/internal/labels.h"
#include "organizer/api/verdel_api.h"
#include "outside/orgapi32/api.h"
#include "platform/base/result.h"
#include "platform/com/com.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"

namespace organizer::internal {

namespace org = outside::orgapi32;

struct RtfPieces;  // internal/rtf.h

inline constexpr size_t kOutputBufferSize = 4096;
inline constexpr size_t kIdTextSize = 64;  // the connector's record-id and key text buffers
inline constexpr int32_t kMsgNoMoreRecords = 4006;
inline constexpr int32_t kMsgMissingValue = 4018;
inline constexpr int32_t kMsgOldDate = 4543;
inline constexpr int32_t kMsgCreateFailed = 4019;
inline constexpr int32_t kMsgWriteFailed = 4147;
inline constexpr int32_t kMsgDeleteFailed = 4148;
inline constexpr int32_t kMsgNotFound = 4149;
inline constexpr size_t kLabelMax = 63;  // a field table label is char[64]
inline constexpr size_t kPasswordMax = 260;
inline constexpr size_t kSectionNameMax = 259;
inline constexpr int32_t kSectionListStep = 20;
inline constexpr int32_t kSectionListLimit = 20000;  // entries; a library asking for more is refused (4033)

// The Organizer library, bound by ordinal once per process and kept loaded: its handles live in the
// connector's session record and must outlive every object.
struct OrgApi {
  org::OrgApiInitFn init;
  org::OrgApiTermFn term;
  org::OrgApiFileOpenFn fileOpen;
  org::OrgFileStateFn fileState;
  org::OrgFileCloseFn fileClose;
  org::OrgFileValueFn fileValue;
  org::OrgFileConvertFn fileConvert;
  org::OrgSectionOpenFn sectionOpen;
  org::OrgSectionCountFn sectionCount;
  org::OrgSectionCloseFn sectionClose;
  org::OrgFieldEnumFn fieldEnum;
  org::OrgFieldCountFn fieldCount;
  org::OrgFieldTypeFn fieldType;
  org::OrgSectionListFn sectionList;
  org::OrgLastErrorFn lastError;
  org::OrgRecordNextFn recordNext;
  org::OrgRecordDeleteFn recordDelete;
  org::OrgRecordReleaseFn recordRelease;
  org::OrgFieldReadFn fieldRead;
  org::OrgFieldWriteFn fieldWrite;
  org::OrgRecordIdFn recordId;
  org::OrgRecordFindFn recordFind;
  org::OrgRecordCreateFn create[7];  // 500 … 506
  org::OrgNoteLengthFn noteLength;
  org::OrgAlarmInsertFn alarmInsert;
  org::OrgAlarmKeyFn alarmKey;
  org::OrgListLengthFn listLength;
};

// The library bound on the first call (every ordinal, or none), or why it could not be.
platform::Result<const OrgApi*> orgApi();

// API sessions whose import backup has been made (at most once per session, before its first write).
std::set<int32_t>& backedUpSessions();

// The module's own resources, and one of its strings cut to max bytes (empty when missing).
platform::res::Bundle ownResources();
std::string ownString(uint32_t id, size_t max);

// One field of the open section.
struct FieldEntry {
  std::string label;  // at most 63 bytes
  uint32_t id = 0;
  uint32_t type = 0;
};

// Pending value types beyond the field type codes.
inline constexpr uint32_t kPendingDate = 4096;
inline constexpr uint32_t kPendingTime = 8192;

// A value given for the record being written, kept until EndWriteRecord.
struct Pending {
  std::string label;
  uint32_t id = 0;
  uint32_t type = 0;
  std::string bytes;  // the value as the library takes it (texts with their NUL)
  bool consumed = false;
};

class VerdelApi final : public platform::com::Object<VerdelApi, connectors::Shim<VerdelApi, IVerdelApi>> {
 public:
  // Reads the log verbosity, the alarm tune, the configuration file's field renaming.
  VerdelApi();
  ~VerdelApi();

  // ---- the session (verdel_session.cpp) ----
  connectors::Answer doStartUp(char*, char*, OrgSessionSettings* oSess, char bIEFlag, IUtility* pUtility);
  connectors::Answer doShutDown(uint32_t);
  connectors::Answer doSetSyncMode(uint32_t lastSync, int32_t* mode);
  connectors::Answer doSetFilters(char*, char*, char*, int32_t) { return S_OK; }
  connectors::Answer doCloseApi();
  // Failures at the boundary (a thrown exception) go to the engine's log when it is known.
  void reportBoundaryFailure(std::string_view method, const platform::Error& e);

  // ---- the section (verdel_sections.cpp) ----
  connectors::Answer doSetRecordType(int32_t type, int32_t subType, unsigned char* section, char);
  connectors::Answer doToOrgSectionType(int32_t type, int32_t subType, int32_t* code);

  // ---- reading (verdel_read.cpp) ----
  connectors::Answer doGetRecordCount(int32_t* records);
  connectors::Answer doGetNextRecord(int32_t* status, char** recordIdText, char** keyText);
  connectors::Answer doGetRecordID(char** out);
  connectors::Answer doGetUniqueID(char** out);
  connectors::Answer doGetField(char* label, int32_t dataType, char** out);
  connectors::Answer doGetRepeatInfo(IRepeat* repeat);
  connectors::Answer doEndReadRecord();

  // ---- cleansing (verdel_cleanse.cpp) ----
  // Clears the cleansing work values (the remembered start day and the Calendar's end-date mark).
  connectors::Answer doBeginCleanseRecord();
  connectors::Answer doCleanseField(char* label, int32_t dataType, char* in, char** out);
  connectors::Answer doEndCleanseRecord() { return S_OK; }

  // ---- writing (verdel_write.cpp) ----
  connectors::Answer doFindRecord(char*) { return S_OK; }
  connectors::Answer doCreateRecord() { return S_OK; }
  connectors::Answer doAddRecord(char**) { return S_OK; }
  connectors::Answer doPutRecord() { return S_OK; }
  connectors::Answer doCommitRecord(char*) { return S_OK; }
  connectors::Answer doBeginWriteRecord(int32_t status, char*, char*);
  connectors::Answer doPutField(char* label, int32_t dataType, char* data);
  connectors::Answer doEndWriteRecord(int32_t status, int32_t size, char* keyText, char* recordIdText);
  // A record that is not found is already gone (S_OK); a refused delete is a failure.
  connectors::Answer doDeleteRecord(char* keyText);
  connectors::Answer doPutRepeatInfo(IRepeat* repeat);
  connectors::Answer doCanPutRepeat(IRepeat* repeat, char* can);
  // Marks the To Do's start (table position 6) or due date (position 7) as given alone; the marks hold for the
  // object's life.
  connectors::Answer doValidateSingleTodoDate(unsigned char* label);

 private:
  // ---- the session and the log (verdel_session.cpp) ----
  bool notesInstall() const;
  HRESULT report(int32_t line, int32_t id, HRESULT code);
  HRESULT reportText(int32_t line, const std::string& text, int32_t id, HRESULT code);
  void trace(int32_t line);
  HRESULT missing(int32_t line, uint32_t id);
  void resetRecordValues();

  // ---- the section and its field table (verdel_sections.cpp) ----
  // The table position of a label, or a synthetic label's number (1001 …), or -1.
  int32_t lookup(std::string_view label) const;
  // The id of a field by its label, or fallback when the table has no such label.
  uint32_t idOf(std::string_view label, uint32_t fallback) const;
  void readConfiguration();
  void renameFields();
  void releaseSection();
  // The section's name (0) or the message id that ends the choice.
  int32_t chooseSection(std::string& name);
  int32_t askSection(const std::vector<std::string>& names, std::string& chosen);
  HRESULT openSection();
  void fillPlanner();

  // ---- the data file and passwords (verdel_data_file.cpp) ----
  // The registry key of the data file's stored password (created when missing).
  platform::Result<platform::reg::Key> passwordKey();
  void readStoredPassword();
  HRESULT storePassword(const std::string& password);
  // 0 with the entered password, 4017 (Cancel or closed) or 4031 (not shown, or ended unanswered).
  int32_t askPassword();
  void backUp();
  int32_t tryOpen(int32_t mode);
  HRESULT openDataFile(bool backupFlag);

  // ---- reading (verdel_read.cpp) ----
  bool dated() const;
  void releaseRecords();
  HRESULT writeRecordId(char** out);
  HRESULT writeKey(char** out);
  const org::OrgDateTime* dateTimeField(uint32_t id, int32_t rec = 0) const;
  // A text field of the current record (missing: nullopt).
  std::optional<std::string> textField(uint32_t id, int32_t rec = 0) const;
  // The text of a field of the open section (its table position at). A field the record holds no value in
  // reads as empty.
  HRESULT fieldValueText(size_t at, int32_t dataType, std::string& text);
  // After a read that found no value for field id: S_OK when the library says the record has none (the text
  // stays empty), else the failure reported as a missing value.
  HRESULT unsetOrMissing(int32_t line, uint32_t id);
  // Writes a note to the log at high verbosity: the caption, its length and the text with every character
  // outside " " … "~" as "\" and two hex digits, in lines of about 70 characters.
  void logNote(const char* caption, std::string_view text);

  // ---- cleansing (verdel_cleanse.cpp) ----
  std::optional<std::string> cleanse(const std::string& label, int32_t dataType, const std::string& value);

  // ---- the synthetic labels (verdel_synthetic.cpp) ----
  HRESULT phoneText(uint32_t phone, uint32_t ext, std::string& text);
  // The text of a synthetic label of the current record.
  HRESULT syntheticText(int32_t number, std::string& text);
  // AlarmDate: the alarm's base date moved by its offset; the time of day is kept for AlarmTime.
  HRESULT alarmDate(std::string& text);
  HRESULT putSynthetic(int32_t number, const std::string& value);

  // ---- writing (verdel_write.cpp) ----
  void addPending(std::string label, uint32_t id, uint32_t type, std::string bytes);
  void addDate(std::string label, uint32_t id, CV_Date& d);
  // The corrections made to a value before it is kept.
  void checkValue(const std::string& label, std::string& value);
  HRESULT putSectionField(const FieldEntry& f, int32_t dataType, const std::string& value);
  HRESULT rtfPieces(RtfPieces& pieces);
  // The category index of a planner text (its name, letter case ignored), or fallback.
  int32_t categoryIndex(const std::string& text, int32_t fallback) const;
  // The newest unconsumed pending value of a field id (nullptr: none).
  Pending* newest(uint32_t id, uint32_t type = 0);
  HRESULT writeRecord(int32_t status, int32_t size, char* keyText);
  // To Do: the start and due days settled against each other and today, and the completion state.
  HRESULT normaliseToDo(int32_t status);
  // Builds the section's create block from the pending values, creates the record and gives its key.
  HRESULT createRecord(int32_t status, uint32_t key[2]);
  // After a create call: the new record's key (and the Calendar's timed mark), the record released.
  HRESULT created(int32_t rec, uint32_t key[2]);
  HRESULT deleteByKey(const uint32_t key[2]);

  // ---- updating a record in place (verdel_record_update.cpp) ----
  // Writes the pending values into the record of key, then its times, its alarm and (Anniversary) its sign.
  HRESULT updateRecord(int32_t status, const uint32_t key[2]);
  HRESULT updateFields(int32_t rec, int32_t status);
  HRESULT writeDateTime(int32_t rec, uint32_t id, const org::OrgDateTime& v);
  // The start time of day and the duration: field 6's time, field 7 = field 6 + duration (ending 23:55:00 at
  // the latest on the same day).
  HRESULT startAndDuration(int32_t rec, int32_t status);
  HRESULT alarmStep(int32_t rec, int32_t status);

  // The log and the session.
  platform::com::ComPtr<ILegacyErrorLog> log_;
  IUtility* utility_ = nullptr;  // the utility the log came from (identity only)
  OrgSessionSettings* session_ = nullptr;
  const OrgApi* api_ = nullptr;
  bool unattended_ = false;

  // Configuration.
  std::string configPath_;
  std::string configCopy_;
  std::string fieldIndex_;
  bool renaming_ = false;
  std::string alarmTune_;
  int32_t verbosity_ = 0;

  // The section.
  int32_t recordType_ = 0;
  int32_t subType_ = 0;
  int32_t sectionCode_ = 0;
  std::string recordSection_;
  std::string sectionName_;
  uint32_t lastSyncDate_ = 0;
  int32_t section_ = 0;
  int32_t alarmSection_ = 0;
  int32_t record_ = 0;       // the record being read (0: none)
  int32_t alarmRecord_ = 0;  // its alarm record in "__REMINDER" (0: none)
  std::string openedName_;
  int32_t openedCode_ = 0;
  std::vector<FieldEntry> fields_;
  internal::LabelIndex labels_;  // fields_' labels in table order, made once the table is renamed
  std::vector<std::string> planner_;

  // Per-record values.
  uint32_t recordId_ = 0;
  uint32_t keyPair_[2] = {0, 0};
  int32_t duration_ = -1;
  int32_t callEndTime_ = -1;
  int32_t startTime_ = -1;
  int32_t todoStartDay_ = -1;
  int32_t todoDueDay_ = -1;
  int32_t alarmTime_ = -1;
  int32_t todoState_ = 999;
  int32_t alarmChanged_ = 0;
  int32_t endTime_ = -1;          // a Calendar end time given (seconds of the day)
  bool durationFromEnd_ = false;  // the duration comes from that end time
  int32_t importStatus_ = 0;
  uint32_t oldKey_[2] = {0, 0};   // the record a write replaces or modifies
  std::vector<Pending> pending_;  // in the order given
  bool singleStart_ = false;
  bool singleDue_ = false;
  int32_t cleanseStartDay_ = -1;
  bool calendarEndDiffers_ = false;
  CV_Date date_;
  CV_Time time_;

  // Login.
  std::string userName_;
  std::string password_;
  std::string pathCopy_;

  std::string output_;
};

}  // namespace organizer::internal
