// File: organizer/api/verdel_api.cpp
// The COM class VerdelApi: the session (StartUp, ShutDown, CloseApi), the choice and opening of a section and
// its field table, the data file (template, backup, opening with the stored password and the password rounds,
// the conversion step), the stored passwords and the two dialogs. Record reading and writing come with the
// record slots; until then those slots answer E_NOTIMPL.
#include "organizer/api/verdel_api.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/common/registration.h"
#include "connectors/common/shim.h"
#include "organizer/api/cv_date_time.h"
#include "organizer/api/internal/labels.h"
#include "organizer/api/internal/rtf.h"
#include "organizer/api/internal/values.h"
#include "outside/orgapi32/api.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"

namespace organizer {

namespace com = platform::com;
namespace reg = platform::reg;
namespace org = outside::orgapi32;
using com::ComPtr;
using connectors::Answer;

namespace {

constexpr size_t kOutputBufferSize = 4096;
// writeRecordId and writeKey format at most this many bytes into the caller's buffers, so a longer
// number would be cut short there.
constexpr size_t kIdTextSize = 64;  // the connector's record-id and key text buffers
// These message ids go to the log, and several are also passed as the code. Without a log, report
// turns a code that is not a failure into E_FAIL. For example, report(line, kMsgNoMoreRecords,
// kMsgNoMoreRecords) returns E_FAIL, because 4006 is a positive HRESULT.
constexpr int32_t kMsgNoMoreRecords = 4006;
constexpr int32_t kMsgMissingValue = 4018;
constexpr int32_t kMsgOldDate = 4543;
constexpr int32_t kMsgCreateFailed = 4019;
constexpr int32_t kMsgWriteFailed = 4147;
constexpr int32_t kMsgDeleteFailed = 4148;
constexpr int32_t kMsgNotFound = 4149;
constexpr size_t kLabelMax = 63;        // a field table label is char[64]
// Bytes read from the registry value of a stored password. A longer stored value is cut to this
// length before it is unscrambled.
constexpr size_t kPasswordMax = 260;
// Caps the record-type section text kept by SetRecordType. openSection writes a chosen name back
// into the session only when it is no longer than this.
constexpr size_t kSectionNameMax = 259;
// chooseSection grows its section-list buffer by this many entries per round until the library
// stops answering 1.
constexpr int32_t kSectionListStep = 20;
constexpr int32_t kSectionListLimit = 20000;  // entries; a library asking for more is refused (4033)

// The Organizer library, bound by ordinal once per process and kept loaded: its handles live in the
// connector's session record and must outlive every object.
struct OrgApi {
  // Each member is a library entry bound by ordinal in orgApi(). A table is handed out only after
  // every ordinal has bound, so a caller never sees an unbound slot.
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
  // createRecord picks the entry by section: Calendar 0, To Do 1, Anniversary 2, Calls 3, Address
  // 4, Notepad 5, Planner 6.
  org::OrgRecordCreateFn create[7];  // 500 … 506
  org::OrgNoteLengthFn noteLength;
  org::OrgAlarmInsertFn alarmInsert;
  org::OrgAlarmKeyFn alarmKey;
  org::OrgListLengthFn listLength;
};

// Binds every entry or none. After a failed attempt, bound stays false, so the next StartUp loads
// the library again and retries all ordinals.
platform::Result<const OrgApi*> orgApi() {
  static OrgApi api{};
  static bool bound = false;
  if (bound) return &api;
  ASSIGN_OR_RETURN(platform::module::Handle h, platform::module::load("orgapi32.dll"));
  // One generic lambda serves every member, because decltype casts the looked-up address to that
  // slot's own function-pointer type.
  auto get = [&](uint16_t ordinal, auto& slot) -> platform::Result<void> {
    ASSIGN_OR_RETURN(void* p, platform::module::symbol(h, ordinal));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    return {};
  };
  // Invoked at once. The first ordinal that cannot be found stops the binding, and its error
  // becomes the result.
  auto all = [&]() -> platform::Result<void> {
    RETURN_IF_ERROR(get(101, api.init));
    RETURN_IF_ERROR(get(102, api.term));
    RETURN_IF_ERROR(get(200, api.fileOpen));
    RETURN_IF_ERROR(get(203, api.fileState));
    RETURN_IF_ERROR(get(204, api.fileClose));
    RETURN_IF_ERROR(get(205, api.fileValue));
    RETURN_IF_ERROR(get(206, api.fileConvert));
    RETURN_IF_ERROR(get(300, api.sectionOpen));
    RETURN_IF_ERROR(get(301, api.sectionCount));
    RETURN_IF_ERROR(get(303, api.sectionClose));
    RETURN_IF_ERROR(get(405, api.fieldEnum));
    RETURN_IF_ERROR(get(406, api.fieldCount));
    RETURN_IF_ERROR(get(407, api.fieldType));
    RETURN_IF_ERROR(get(706, api.sectionList));
    RETURN_IF_ERROR(get(821, api.lastError));
    RETURN_IF_ERROR(get(400, api.recordNext));
    RETURN_IF_ERROR(get(402, api.recordDelete));
    RETURN_IF_ERROR(get(403, api.recordRelease));
    RETURN_IF_ERROR(get(404, api.fieldRead));
    RETURN_IF_ERROR(get(408, api.fieldWrite));
    RETURN_IF_ERROR(get(409, api.recordId));
    RETURN_IF_ERROR(get(410, api.recordFind));
    // Ordinals 500 to 506 fill create[0] to create[6] in order.
    for (uint16_t i = 0; i < 7; ++i) RETURN_IF_ERROR(get(static_cast<uint16_t>(500 + i), api.create[i]));
    RETURN_IF_ERROR(get(520, api.noteLength));
    RETURN_IF_ERROR(get(700, api.alarmInsert));
    RETURN_IF_ERROR(get(702, api.alarmKey));
    RETURN_IF_ERROR(get(813, api.listLength));
    return {};
  }();
  // On any failure the module is freed. The table may be partly filled, but it is never returned,
  // because bound stays false.
  if (!all) {
    platform::module::free(h);
    return all.error();
  }
  bound = true;  // the library stays loaded for the life of the process
  return &api;
}

// API sessions whose import backup has been made (at most once per session, before its first write).
std::set<int32_t>& backedUpSessions() {
  // Keyed by hApiSession. StartUp consults the set for a live session before it backs up, and
  // CloseApi erases the entry when it ends the session.
  static std::set<int32_t> s;
  return s;
}

// A NUL-terminated text of at most max bytes from a fixed-size field.
std::string fieldText(const char* text, size_t max) { return std::string(text, ::strnlen(text, max)); }

// An empty bundle stands in when this module's resources cannot be opened, so every later lookup
// simply fails and ownString gives "".
platform::res::Bundle ownResources() {
  auto bundle = platform::res::Bundle::of(platform::module::thisModule());
  return bundle ? *bundle : platform::res::Bundle();
}

// A missing string resource gives "". Otherwise the text is cut to max bytes, for example 80 for
// the alarm tune.
std::string ownString(uint32_t id, size_t max) {
  auto text = ownResources().string(id);
  if (!text) return {};
  return text->substr(0, max);
}

// One field of the open section.
struct FieldEntry {
  std::string label;  // at most 63 bytes
  // The library's own field id, used in every fieldRead and fieldWrite. The table position is a
  // separate number.
  uint32_t id = 0;
  // Zero until openSection asks fieldType for each entry, which it does after renameFields has
  // run.
  uint32_t type = 0;
};

// Called by fieldEnum with the table as context. It appends in enumeration order, so the position
// lookup returns is an index into this vector. A null label becomes "", and a longer label is cut
// to 63 bytes.
int32_t collectField(const char* label, uint32_t id, void* context) {
  auto* table = static_cast<std::vector<FieldEntry>*>(context);
  FieldEntry e;
  e.label = label ? std::string(label, ::strnlen(label, kLabelMax)) : std::string();
  e.id = id;
  table->push_back(std::move(e));
  return 1;
}

// The login dialog (201): the current password in, the entered one out.
class PasswordDialog final : public platform::ui::Dialog {
 public:
  // The active window is disabled while the prompt runs and enabled again after.
  PasswordDialog(platform::res::Bundle resources, std::string password)
      : Dialog(std::move(resources), 201, platform::ui::getForegroundWindow(), kVerdelApiFile),
        password_(std::move(password)) {}
  // Holds the entered text after OK; after Cancel it still holds the password given to the
  // constructor.
  const std::string& password() const { return password_; }

 protected:
  bool onInitDialog() override {
    // The edit control is limited to 80 characters, and the text is also cut to 80 bytes when
    // shown and when read back.
    platform::ui::sendMessage(item(202), platform::ui::EM_LIMITTEXT, 80, 0);
    setItemText(202, password_.substr(0, 80));
    setFocusTo(202);
    return false;
  }
  void onOk() override {
    // Only OK replaces the stored text, so askPassword can rely on password() only when doModal
    // returned IDOK.
    password_ = itemText(202).substr(0, 80);
    endDialog(platform::ui::IDOK);
  }

 private:
  std::string password_;
};

// The section dialog ("SECTION"): the matching sections, the first selected; OK gives the selected one.
class SectionDialog final : public platform::ui::Dialog {
 public:
  SectionDialog(platform::res::Bundle resources, std::vector<std::string> names, std::string file)
      : Dialog(std::move(resources), "SECTION", 0, kVerdelApiFile), names_(std::move(names)), file_(std::move(file)) {}
  // Stays -1 unless OK was pressed. listSelection may also be negative when nothing is selected,
  // which askSection treats as no choice.
  int chosen() const { return chosen_; }

 protected:
  bool onInitDialog() override {
    // Names are added in the given order, so a list index is also an index into the caller's
    // vector.
    for (const auto& n : names_) addListItem(302, n);
    if (!names_.empty()) setListSelection(302, 0);
    setItemText(305, file_);
    return true;
  }
  void onOk() override {
    chosen_ = listSelection(302);
    endDialog(platform::ui::IDOK);
  }

 private:
  std::vector<std::string> names_;
  std::string file_;
  int chosen_ = -1;
};

// Reading runs GetNextRecord, then GetField and GetRepeatInfo, then EndReadRecord. Writing
// collects values through BeginWriteRecord, PutField and PutRepeatInfo into pending_, and
// EndWriteRecord applies them in one step. StartUp must have bound the library and opened a
// section before either.
class VerdelApi final : public com::Object<VerdelApi, connectors::Shim<VerdelApi, IVerdelApi>> {
 public:
  // Reads the log verbosity from win.ini, the default alarm tune from string 200, and the
  // remapping configuration. The configuration path is built from the current directory at
  // construction time, not at StartUp.
  VerdelApi() {
    resetRecordValues();
    verbosity_ = platform::profile::getInt(platform::profile::winIni(), "CVWIN", "TranslatorLogVerbosity", 0);
    alarmTune_ = ownString(200, 80);
    planner_.assign(15, std::string());
    configPath_ = platform::path::join(platform::fs::currentDirectory(), kConfigFile);
    readConfiguration();
  }

  // Only records and sections are let go here. The data file and the library session are closed
  // only by CloseApi.
  ~VerdelApi() { releaseSection(); }

  // ---- session ---------------------------------------------------------------------------------------------

  Answer doStartUp(char*, char*, OrgSessionSettings* oSess, char bIEFlag, IUtility* pUtility) {
    // Checked before any log exists, so this failure is returned without being logged.
    if (pUtility == nullptr) return E_POINTER;
    // One log reference per object: a repeated StartUp (one per cleansed record) takes no second one.
    if (!log_ || utility_ != pUtility) {
      ComPtr<ILegacyErrorLog> log;
      const HRESULT hr = connectors::getInterface(pUtility, log);
      if (FAILED(hr)) return hr;
      // A different utility object replaces the log; the same one keeps the reference taken
      // earlier.
      log_ = std::move(log);
      utility_ = pUtility;
    }
    trace(__LINE__);
    // A null session is logged under kMsgMemory, and the log's answer is returned.
    if (oSess == nullptr) return report(__LINE__, kMsgMemory, E_POINTER);
    session_ = oSess;
    unattended_ = oSess->bUnattended != 0;
    // Sized once per StartUp. ShutDown frees it, and the next StartUp sizes it again.
    if (output_.empty()) output_.assign(kOutputBufferSize, '\0');

    auto api = orgApi();
    if (!api) {
      // On a Notes install the message names the Notes file instead of a general init failure.
      return reportText(__LINE__, "orgapi32.dll: " + api.error().text(), notesInstall() ? kMsgNotesFile : kMsgInitFailed,
                        E_FAIL);
    }
    api_ = *api;

    if (oSess->hApiSession != 0) {
      // A live session: open the file when an earlier open failed, make the import backup once, then the
      // section.
      if (oSess->hDataFile == 0) {
        const HRESULT hr = openDataFile(bIEFlag != 0);
        if (hr != S_OK) return hr;
      } else if (bIEFlag != 0 && !backedUpSessions().count(oSess->hApiSession)) {
        backUp();
      }
      // The section is chosen again on every StartUp. openSection keeps the open one when its name
      // and code are unchanged.
      return openSection();
    }

    userName_.clear();
    password_.clear();
    pathCopy_.clear();
    // Sets password_ from the registry and pathCopy_ to the data file path; both are passed to
    // init below.
    readStoredPassword();
    int32_t error = 0;
    const int32_t h = api_->init(0, nullptr, 0, 0, pathCopy_.c_str(), userName_.c_str(), password_.c_str(), 0, &error);
    // A zero handle or any nonzero error counts as failure. Notes installs report kMsgNotesFile;
    // otherwise a positive error gives kMsgInitRefused and any other gives kMsgInitFailed. The
    // logged text shows empty quotes and 0 in place of the arguments, so the password never
    // reaches the log.
    if (h == 0 || error != 0) {
      char text[160];
      std::snprintf(text, sizeof text, "OrgAPIInit(\"%s\", \"%s\", %d) failed, lOrgError=%ld", "", "", 0,
                    static_cast<long>(error));
      const int32_t id = notesInstall() ? kMsgNotesFile : error > 0 ? kMsgInitRefused : kMsgInitFailed;
      return reportText(__LINE__, text, id, E_FAIL);
    }
    // Stored in the caller's settings, so the next StartUp with these settings takes the
    // live-session branch above.
    oSess->hApiSession = h;
    const HRESULT hr = openDataFile(bIEFlag != 0);
    if (hr != S_OK) return hr;
    return openSection();
  }

  // The session, data file and library handles stay open for a later StartUp or CloseApi. With the
  // log dropped, later reports only return codes.
  Answer doShutDown(uint32_t) {
    output_.clear();
    output_.shrink_to_fit();
    releaseSection();
    log_.reset();
    utility_ = nullptr;
    return S_OK;
  }

  Answer doSetRecordType(int32_t type, int32_t subType, unsigned char* section, char) {
    // Only types 0, 3, 4 and 6 are accepted. For example, type 4 with subtype 9 gives kCalls and
    // subtype 1 gives kToDo.
    if (type != 0 && type != 3 && type != 4 && type != 6) return E_FAIL;
    recordSection_ = section ? fieldText(reinterpret_cast<const char*>(section), kSectionNameMax) : std::string();
    recordType_ = type;
    subType_ = subType;
    sectionCode_ = sectionCodeOf(type, subType);
    return S_OK;
  }

  // The date is kept, and the mode returned is always 0.
  Answer doSetSyncMode(uint32_t lastSync, int32_t* mode) {
    lastSyncDate_ = lastSync;
    if (mode) *mode = 0;
    return S_OK;
  }
  Answer doSetFilters(char*, char*, char*, int32_t) { return S_OK; }

  Answer doGetRecordCount(int32_t* records) {
    if (records == nullptr) return E_POINTER;
    *records = section_ != 0 && api_ ? api_->sectionCount(section_) : 0;
    return S_OK;
  }

  // These calls accept and do nothing: the values are kept by PutField and applied in
  // EndWriteRecord.
  Answer doFindRecord(char*) { return S_OK; }
  Answer doCreateRecord() { return S_OK; }
  Answer doAddRecord(char**) { return S_OK; }
  Answer doPutRecord() { return S_OK; }
  Answer doCommitRecord(char*) { return S_OK; }
  Answer doEndCleanseRecord() { return S_OK; }
  // Clears the cleansing work values (the remembered start day and the Calendar's end-date mark).
  Answer doBeginCleanseRecord() {
    cleanseStartDay_ = -1;
    calendarEndDiffers_ = false;
    return S_OK;
  }

  Answer doCloseApi() {
    // Configuration, field index and planner names are cleared, so a StartUp after CloseApi finds
    // no remapping.
    configCopy_.clear();
    fieldIndex_.clear();
    renaming_ = false;
    planner_.clear();
    sectionName_.clear();
    if (session_ != nullptr && api_ != nullptr) {
      // The order matters: records and sections go first, then the file, then the session that
      // owns it.
      releaseSection();
      if (session_->hDataFile != 0) api_->fileClose(session_->hDataFile);
      if (session_->hApiSession != 0) {
        // The backup mark is dropped with the session, so a handle number the library hands out
        // again gets a fresh backup.
        backedUpSessions().erase(session_->hApiSession);
        api_->term(session_->hApiSession);
      }
    }
    return S_OK;
  }

  // Marks the To Do's start (table position 6) or due date (position 7) as given alone; the marks hold for the
  // object's life.
  Answer doValidateSingleTodoDate(unsigned char* label) {
    const std::string text = label ? fieldText(reinterpret_cast<const char*>(label), 4096) : std::string();
    const int32_t at = lookup(text);
    // An unknown label is logged. Its message id is also the code, so without a log this becomes
    // E_FAIL.
    if (at < 0) return reportText(__LINE__, text, kMsgUnknownLabel, static_cast<HRESULT>(kMsgUnknownLabel));
    if (at == 6) singleStart_ = true;
    if (at == 7) singleDue_ = true;
    return S_OK;
  }

  Answer doToOrgSectionType(int32_t type, int32_t subType, int32_t* code) {
    if (code == nullptr) return E_POINTER;
    *code = sectionCodeOf(type, subType);
    return S_OK;
  }

  // ---- reading ---------------------------------------------------------------------------------------------

  Answer doGetNextRecord(int32_t* status, char** recordIdText, char** keyText) {
    trace(__LINE__);
    // No open section is a failure, never an empty section (the engine would take every record as deleted).
    if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgSectionNotFound, kMsgSectionNotFound);
    while (true) {
      // A record still held (no EndReadRecord after it) is let go before the next one.
      releaseRecords();
      // The first call after an opening passes -1, because openSection reset recordId_; every
      // later call passes -2.
      const int32_t rec = api_->recordNext(section_, recordId_ == 0 ? -1 : -2);
      // The end of the section is reported as kMsgNoMoreRecords, and that report's answer is
      // returned.
      if (rec == 0) return report(__LINE__, kMsgNoMoreRecords, kMsgNoMoreRecords);
      record_ = rec;
      recordId_ = api_->recordId(rec);
      // A record without a record id ends the read with kMsgMissingValue.
      if (recordId_ == 0) return report(__LINE__, kMsgMissingValue, kMsgMissingValue);
      // Cleared so that AlarmTime reads empty until this record's AlarmDate has been computed.
      alarmTime_ = -1;
      writeRecordId(recordIdText);
      // The key is written before the planner check and the alarm lookup, but its result is
      // returned only after them.
      const HRESULT keyResult = writeKey(keyText);
      if (sectionCode_ == kPlanner) {
        const org::OrgDateTime* start = dateTimeField(6);
        if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
        // The skipped record is released at the top of the loop before the next one is fetched.
        if (start->wYear <= 1900) continue;  // planner rows of 1900 or earlier are not exported
      }
      if (dated()) {
        // A nonzero alarm flag plus a key the library gives lets the alarm record be found in the
        // reminder section. It stays held until releaseRecords.
        const void* flag = api_->fieldRead(record_, org::kAlarmFlagField);
        uint8_t key[8] = {};
        if (flag != nullptr && readU32(flag) != 0 && api_->alarmKey(record_, key) == 1 && alarmSection_ != 0)
          alarmRecord_ = api_->recordFind(alarmSection_, key);
      }
      if (status) *status = 0;
      return keyResult;
    }
  }

  Answer doGetRecordID(char** out) { return writeRecordId(out); }
  Answer doGetUniqueID(char** out) { return writeKey(out); }

  HRESULT writeRecordId(char** out) {
    if (out == nullptr || *out == nullptr) return E_POINTER;
    // Record id 0 prints as "0"; GetNextRecord never leaves it 0 on success.
    std::snprintf(*out, kIdTextSize, "%lu", static_cast<unsigned long>(recordId_));
    return S_OK;
  }

  // The key is the record's UniqID field read as two 32-bit words. For example, words 12 and 34
  // give "12|34", and a Notes install prints "12|0". The text is emptied first, so a failure
  // leaves "".
  HRESULT writeKey(char** out) {
    if (out == nullptr || *out == nullptr) return E_POINTER;
    (*out)[0] = '\0';
    const int32_t at = lookup(org::kUniqIdLabel);
    // A position at or past the table's end means UniqID is not a real section field here.
    if (at < 0 || at >= static_cast<int32_t>(fields_.size()))
      return reportText(__LINE__, org::kUniqIdLabel, kMsgUnknownLabel, E_FAIL);
    const uint32_t id = fields_[static_cast<size_t>(at)].id;
    const void* v = record_ != 0 ? api_->fieldRead(record_, id) : nullptr;
    if (v == nullptr) return report(__LINE__, kMsgMissingValue, static_cast<HRESULT>(id));
    const uint32_t first = readU32(v);
    const uint32_t second = notesInstall() ? 0 : readU32(static_cast<const uint8_t*>(v) + 4);
    std::snprintf(*out, kIdTextSize, "%lu|%lu", static_cast<unsigned long>(first), static_cast<unsigned long>(second));
    return S_OK;
  }

  Answer doGetField(char* label, int32_t dataType, char** out) {
    if (label == nullptr || out == nullptr) return E_POINTER;
    // Cleared first, so a failure leaves no stale text behind the pointer given out by the
    // previous call.
    output_.clear();
    const std::string name = fieldText(label, 4096);
    const int32_t at = lookup(name);
    if (at < 0) return reportText(__LINE__, name, kMsgMemory, kMsgMemory);
    std::string text;
    // Positions from 1000 up are labels computed from several fields or the alarm record; lower
    // ones are read from the section's own field.
    HRESULT hr = at >= 1000 ? syntheticText(at, text) : fieldValueText(static_cast<size_t>(at), dataType, text);
    if (hr != S_OK) return hr;
    output_ = std::move(text);
    // After the move, the buffer is the moved text's own, so it is grown to at least
    // kOutputBufferSize. The pointer given out stays valid until output_ changes again.
    if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
    *out = output_.data();
    return S_OK;
  }

  Answer doGetRepeatInfo(IRepeat* repeat) {
    // Defaults: type 0, frequency 1, one day. A record that is neither a yearly anniversary nor a
    // multi-day planner row answers with these.
    if (repeat == nullptr) return E_POINTER;
    repeat->SetRepeatType(0);
    repeat->SetFrequency(1);
    repeat->SetNumDaysToRepeat(1);
    if (sectionCode_ == kAnniversary) {
      const void* yearly = record_ ? api_->fieldRead(record_, 16) : nullptr;
      if (yearly == nullptr) return report(__LINE__, kMsgMissingValue, 16);
      // A nonzero yearly flag in field 16 makes type 5 on the start's month and day, with end -1.
      if (readU32(yearly) != 0) {
        const org::OrgDateTime* start = dateTimeField(6);
        if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
        repeat->SetRepeatType(5);
        repeat->SetMonth(start->bMonth);
        repeat->SetDayOfMonth(start->bDay);
        repeat->SetStartDate(dayNumber(*start));
        repeat->SetEndDate(-1);
      }
    } else if (sectionCode_ == kPlanner) {
      const org::OrgDateTime* start = dateTimeField(6);
      if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
      const int32_t a = dayNumber(*start);
      const org::OrgDateTime* end = dateTimeField(7);
      if (end == nullptr) return report(__LINE__, kMsgMissingValue, 7);
      const int32_t b = dayNumber(*end);
      // Only a span longer than one day is reported. For example, start day 100 and end day 102
      // give 3 days from 100 to 102.
      if (b - a + 1 > 1) {
        repeat->SetRepeatType(0);
        repeat->SetStartDate(a);
        repeat->SetEndDate(b);
        repeat->SetNumDaysToRepeat(b - a + 1);
      }
    }
    return S_OK;
  }

  Answer doEndReadRecord() {
    HRESULT hr = S_OK;
    if (dated() && record_ != 0) {
      const org::OrgDateTime* start = dateTimeField(6);
      if (start == nullptr) {
        hr = report(__LINE__, kMsgMissingValue, 6);
      } else if (start->wYear >= 1801 && start->wYear <= 1899) {
        hr = report(__LINE__, 1, kMsgOldDate);
      }
    }
    releaseRecords();
    return hr;
  }

  Answer doCleanseField(char* label, int32_t dataType, char* in, char** out) {
    if (label == nullptr || out == nullptr) return E_POINTER;
    const std::string name = fieldText(label, 4096);
    // The input is taken up to 1 MiB or its first NUL.
    const std::string value = in ? fieldText(in, 1u << 20) : std::string();
    std::optional<std::string> adjusted = cleanse(name, dataType, value);
    // The caller's pointer is set only when cleanse changed the value; otherwise the engine keeps
    // its own text.
    if (adjusted) {
      output_ = std::move(*adjusted);
      if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
      *out = output_.data();
    }
    return S_OK;
  }

  // ---- writing ---------------------------------------------------------------------------------------------

  Answer doBeginWriteRecord(int32_t status, char*, char*) {
    // Statuses 8 and 9 are refused before any per-record state is reset.
    if (status == 8 || status == 9) return report(__LINE__, 7, 7);
    resetRecordValues();
    pending_.clear();
    importStatus_ = status;
    // Record type 4 covers both To Do and Calls. The state may be raised to 4 by a completion
    // mark, and normaliseToDo recomputes any other state.
    if (recordType_ == 4) todoState_ = 1;
    return S_OK;
  }

  Answer doPutField(char* label, int32_t dataType, char* data) {
    if (label == nullptr) return E_POINTER;
    const std::string name = fieldText(label, 4096);
    std::string value = data ? fieldText(data, 1u << 20) : std::string();
    const int32_t at = lookup(name);
    if (at < 0) return reportText(__LINE__, name, kMsgUnknownLabel, static_cast<HRESULT>(kMsgUnknownLabel));
    // checkValue may rewrite the value, for example a planner Row of "12" becomes "1", before it
    // is kept.
    checkValue(name, value);
    if (at >= 1000) return putSynthetic(at, value);
    // Nothing reaches the file here: each value waits in pending_ until EndWriteRecord.
    return putSectionField(fields_[static_cast<size_t>(at)], static_cast<size_t>(at), dataType, value);
  }

  Answer doEndWriteRecord(int32_t status, int32_t size, char* keyText, char* recordIdText) {
    importStatus_ = status;
    oldKey_[0] = oldKey_[1] = 0;
    // Status 3 never takes an old key, so it never replaces or deletes an earlier record.
    if (status != 3 && keyText != nullptr && keyText[0] != '\0') parseKey(keyText, oldKey_);
    recordId_ = recordIdText ? static_cast<uint32_t>(std::strtoul(recordIdText, nullptr, 10)) : 0;
    HRESULT hr = S_OK;
    switch (sectionCode_) {
      case kCalendar: case kPlanner: case kToDo: case kAddress: case kNotepadOld: case kNotepad:
      case kAnniversary: case kCalls:
        // Only these section codes are written; for any other code the pending values are dropped.
        hr = writeRecord(status, size, keyText);
        break;
      default: break;
    }
    // Dropped whether or not the write succeeded, so a failed record leaves nothing behind for the
    // next one.
    pending_.clear();
    return hr;
  }

  // F12: a record that is not found is already gone (S_OK); a refused delete is a failure.
  Answer doDeleteRecord(char* keyText) {
    // With no key text, the key {0, 0} is looked up.
    uint32_t key[2] = {0, 0};
    if (keyText) parseKey(keyText, key);
    return deleteByKey(key);
  }

  Answer doPutRepeatInfo(IRepeat* repeat) {
    if (repeat == nullptr) return E_POINTER;
    const RepeatValues r = repeatValues(repeat);
    // A frequency above 1 or any exclusion dates is refused for every section.
    if (r.frequency > 1 || r.exclusions > 0) return report(__LINE__, 1, 1);
    if (sectionCode_ == kAnniversary) {
      if (r.type != 5) return S_OK;
      // An anniversary repeat spans one day. Start and end both take the start date, the yearly
      // flag is set, and its month and day are kept for the create block.
      if (r.days >= 2) return report(__LINE__, 1, 1);
      CV_Date start(r.start);
      if (!start.IsValid()) return report(__LINE__, 1, 1);
      addDate("StartDateTime", 6, start);
      addDate("EndDateTime", 7, start);
      addPending("Repeated Yearly", 16, 3, u32Bytes(1));
      addPending("ANNIV_MONTH", 1011, 1, std::string(1, static_cast<char>(start.GetMonth())));
      addPending("ANNIV_DAY", 1012, 1, std::string(1, static_cast<char>(start.GetDay())));
      return S_OK;
    }
    // Only the Planner holds a span of days; no other section changes kind for a repeat.
    if (sectionCode_ != kPlanner) return report(__LINE__, 1, 1);
    if (r.type == 0) {
      // For example, start 500 with 3 days ends on day 502. A day count of 0 or less is treated as
      // 1.
      CV_Date start(r.start), end(r.start + std::max(r.days, 1) - 1);
      if (!start.IsValid() || !end.IsValid()) return report(__LINE__, 1, 1);
      addDate("StartDateTime", 6, start);
      addDate("EndDateTime", 7, end);
    } else if (r.type == 1) {
      CV_Date start(r.start), end(r.end);
      // Type 1 needs exactly one day per repeat and a positive end day.
      if (r.days != 1 || r.end <= 0 || !start.IsValid() || !end.IsValid()) return report(__LINE__, 1, 1);
      addDate("StartDateTime", 6, start);
      addDate("EndDateTime", 7, end);
    }
    return S_OK;
  }

  Answer doCanPutRepeat(IRepeat* repeat, char* can) {
    if (repeat == nullptr || can == nullptr) return E_POINTER;
    const RepeatValues r = repeatValues(repeat);
    bool ok = false;
    if (r.frequency <= 1 && r.exclusions == 0) {
      // Answers 1 only for an anniversary of type 5 over exactly one day, or for a planner repeat
      // of type 0, or of type 1 over one day with a positive end.
      if (sectionCode_ == kAnniversary) ok = r.type == 5 && r.days == 1;
      else if (sectionCode_ == kPlanner) ok = r.type == 0 || (r.type == 1 && r.days == 1 && r.end > 0);
    }
    *can = ok ? 1 : 0;
    return S_OK;
  }

  // Failures at the boundary (a thrown exception) go to the engine's log when it is known.
  void reportBoundaryFailure(std::string_view method, const platform::Error& e) {
    if (log_) log_->LogErrorText(kSourceFile, 0, (std::string(method) + ": " + e.text()).c_str(), kMsgMemory, E_FAIL);
  }

 private:
  static int32_t sectionCodeOf(int32_t type, int32_t subType) {
    switch (type) {
      // Type 0 splits into Anniversary (subtype 1), Planner (subtype 2) and Calendar. Unknown
      // types give 0, which EndWriteRecord does not write.
      case 0: return subType == 1 ? kAnniversary : subType == 2 ? kPlanner : kCalendar;
      case 3: return kAddress;
      case 4: return subType == 9 ? kCalls : kToDo;
      case 6: return kNotepad;
      default: return 0;
    }
  }

  // Callers treat a negative result as an unknown label, 1000 and above as a computed label, and
  // anything else as a position in fields_.
  int32_t lookup(std::string_view label) const {
    std::vector<std::string> labels;
    labels.reserve(fields_.size());
    for (const FieldEntry& e : fields_) labels.push_back(e.label);
    return internal::lookupLabel(labels, label);
  }

  // Compares at most 20 bytes of the install type with "97GSNSF".
  bool notesInstall() const { return session_ && fieldText(session_->szInstallType, 20) == "97GSNSF"; }

  HRESULT report(int32_t line, int32_t id, HRESULT code) {
    // Without a log, a success code is turned into E_FAIL, so the caller still sees a failure.
    if (!log_) return FAILED(code) ? code : E_FAIL;
    return log_->LogErrorCode(kSourceFile, line, id, code);
  }
  HRESULT reportText(int32_t line, const std::string& text, int32_t id, HRESULT code) {
    if (!log_) return FAILED(code) ? code : E_FAIL;
    return log_->LogErrorText(kSourceFile, line, text.c_str(), id, code);
  }
  void trace(int32_t line) {
    // Logs only the line, with id and code 0.
    if (log_) log_->LogErrorCode(kSourceFile, line, 0, 0);
  }

  void resetRecordValues() {
    // -1 marks each of these values as not given. The pending list and the To Do state are reset
    // elsewhere.
    duration_ = -1;
    callEndTime_ = -1;
    startTime_ = -1;
    todoStartDay_ = -1;
    todoDueDay_ = -1;
    alarmChanged_ = 0;
    endTime_ = -1;
    durationFromEnd_ = false;
    recordId_ = 0;
    keyPair_[0] = keyPair_[1] = 0;
  }

  // ---- records -----------------------------------------------------------------------------------------------

  bool dated() const {
    // The sections whose records carry a start date in field 6 and may carry an alarm.
    return sectionCode_ == kCalendar || sectionCode_ == kPlanner || sectionCode_ == kToDo ||
           sectionCode_ == kAnniversary || sectionCode_ == kCalls;
  }

  void releaseRecords() {
    if (api_ != nullptr) {
      if (record_ != 0) api_->recordRelease(record_);
      if (alarmRecord_ != 0) api_->recordRelease(alarmRecord_);
    }
    // Both handles are zeroed, so a second call releases nothing.
    record_ = alarmRecord_ = 0;
  }

  static uint32_t readU32(const void* p) {
    uint32_t v;
    // Copied bytewise, so library buffers need no particular alignment.
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint16_t readU16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }

  const org::OrgDateTime* dateTimeField(uint32_t id, int32_t rec = 0) const {
    // rec 0 means the record being read.
    const void* v = api_->fieldRead(rec ? rec : record_, id);
    return static_cast<const org::OrgDateTime*>(v);
  }

  static int32_t dayNumber(const org::OrgDateTime& dt) {
    CV_Date d(dt.wYear, dt.bMonth, dt.bDay);
    // -1 for a date CV_Date calls invalid.
    return d.IsValid() ? d.GetNumberOfDays() : -1;
  }
  static std::string dateText(const org::OrgDateTime& dt) {
    CV_Date d(dt.wYear, dt.bMonth, dt.bDay);
    char buffer[9] = {};
    return d.ToString(buffer);
  }
  static std::string dateTextOfDay(int32_t day) {
    CV_Date d(day);
    char buffer[9] = {};
    return d.ToString(buffer);
  }
  static std::string timeText(int hour, int minute) {
    CV_Time t(hour, minute, 0, 0);
    char buffer[5] = {};
    return t.ToString(buffer);
  }
  // For example, 13:05:30 gives 46800 + 300 + 30 = 47130.
  static int32_t secondsOfDay(const org::OrgDateTime& dt) { return dt.bHour * 3600 + dt.bMinute * 60 + dt.bSecond; }

  // The id of a field by its label, or fallback when the table has no such label.
  uint32_t idOf(std::string_view label, uint32_t fallback) const {
    const int32_t at = lookup(label);
    return at >= 0 && at < static_cast<int32_t>(fields_.size()) ? fields_[static_cast<size_t>(at)].id : fallback;
  }

  // A text field of the current record (missing: nullopt).
  std::optional<std::string> textField(uint32_t id, int32_t rec = 0) const {
    const void* v = api_->fieldRead(rec ? rec : record_, id);
    if (v == nullptr) return std::nullopt;
    return fieldText(static_cast<const char*>(v), 1u << 20);
  }

  // The field id is passed as the code, so the log shows which field was missing.
  HRESULT missing(int32_t line, uint32_t id) { return report(line, kMsgMissingValue, static_cast<HRESULT>(id)); }

  HRESULT phoneText(uint32_t phone, uint32_t ext, std::string& text) {
    auto p = textField(phone);
    if (!p) return missing(__LINE__, phone);
    auto e = textField(ext);
    if (!e) return missing(__LINE__, ext);
    text = *p;
    // For example, phone "555-1234" with extension "12" reads "555-1234 x12"; putSynthetic splits
    // the text at the same " x".
    if (!e->empty()) text += " x" + *e;  // any extension comes back as it was written
    return S_OK;
  }

  // The text of a synthetic label of the current record.
  HRESULT syntheticText(int32_t number, std::string& text) {
    // Computed labels need a current record; without one this is reported with code 0.
    if (record_ == 0) return report(__LINE__, kMsgMissingValue, 0);
    char buffer[64];
    auto alarmText = [&](uint32_t id) -> HRESULT {
      // With no alarm record the text stays empty, and the read succeeds.
      if (alarmRecord_ == 0) return S_OK;
      auto t = textField(id, alarmRecord_);
      if (!t) return missing(__LINE__, id);
      text = *t;
      return S_OK;
    };
    switch (number) {
      case 1001: return alarmDate(text);
      case 1002: {
        // With no alarm the display flag reads "0"; otherwise it is the inverse of the library's
        // no-display field.
        if (alarmRecord_ == 0) {
          text = "0";
          return S_OK;
        }
        const void* v = api_->fieldRead(alarmRecord_, org::kAlarmNoDisplay);
        if (v == nullptr) return missing(__LINE__, org::kAlarmNoDisplay);
        text = readU32(v) != 0 ? "0" : "1";
        return S_OK;
      }
      case 1003: return alarmText(org::kAlarmLaunch);
      case 1004: return alarmText(org::kAlarmMessage);
      case 1005:
        // Filled only after AlarmDate has run for this record. For example, 29700 seconds gives
        // hour 8, minute 15.
        if (alarmRecord_ != 0 && alarmTime_ >= 0) text = timeText(alarmTime_ / 3600, alarmTime_ / 60 % 60);
        return S_OK;
      case 1006: return alarmText(org::kAlarmTune);
      case 1007:
      case 1024:
      case 1025:
      case 1026: {
        // The labels are looked up so a remapped table still finds its fields; 6 and 7 are used
        // when the label is absent.
        const org::OrgDateTime* start = dateTimeField(idOf("StartDateTime", 6));
        if (start == nullptr) return reportText(__LINE__, "Error Reading StartDateTime", kMsgMissingValue, 6);
        const org::OrgDateTime* end = dateTimeField(idOf("EndDateTime", 7));
        if (end == nullptr) return reportText(__LINE__, "Error Reading EndDateTime", kMsgMissingValue, 7);
        if (number == 1007) {
          // Measured between the full date-times, so an entry past midnight is not negative; an end before the
          // start counts as no duration.
          const int64_t minutes =
              (static_cast<int64_t>(dayNumber(*end)) - dayNumber(*start)) * 1440 +
              (secondsOfDay(*end) - secondsOfDay(*start)) / 60;
          // For example, a start on day 10 at 23:30 and an end on day 11 at 00:30 give 1440 +
          // (1800 - 84600) / 60 = 60 minutes.
          std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(std::max<int64_t>(minutes, 0)));
          text = buffer;
        } else if (number == 1024) {
          const bool eight = [](const org::OrgDateTime& t) {
            return t.bHour == 8 && t.bMinute == 0 && t.bSecond == 0;
          }(*start);
          const bool endEight = end->bHour == 8 && end->bMinute == 0 && end->bSecond == 0;
          // The start time reads empty only when both start and end are exactly 08:00:00.
          if (!(eight && endEight)) text = timeText(start->bHour, start->bMinute);
        } else if (number == 1025) {
          text = timeText(end->bHour, end->bMinute);
        } else {
          text = dateText(*end);
        }
        return S_OK;
      }
      case 1009:
      case 1010: {
        const void* state = api_->fieldRead(record_, 17);
        if (state == nullptr) return missing(__LINE__, 17);
        // State 4 counts as done. The completion date (field 16) is read only then, and otherwise
        // reads empty.
        const bool done = readU32(state) == 4;
        if (number == 1009) {
          text = done ? "1" : "0";
        } else if (done) {
          const org::OrgDateTime* d = dateTimeField(16);
          if (d == nullptr) return missing(__LINE__, 16);
          text = dateText(*d);
        }
        return S_OK;
      }
      case 1015: {
        const void* v = api_->fieldRead(record_, 15);
        if (v == nullptr) return missing(__LINE__, 15);
        const uint32_t priority = readU32(v);
        // Priority 3 reads as empty, the same value putSynthetic stores for an empty text.
        if (priority != 3) {
          std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(priority));
          text = buffer;
        }
        return S_OK;
      }
      case 1016: text = sectionName_; return S_OK;
      case 1017: return phoneText(17, 18, text);
      case 1029: return phoneText(111, 112, text);
      case 1027:
      case 1028: {
        // 1027 reads the time of field 7, and 1028 reads the date of field 6.
        const uint32_t id = number == 1027 ? 7 : 6;
        const org::OrgDateTime* d = dateTimeField(id);
        if (d == nullptr) return missing(__LINE__, id);
        text = number == 1027 ? timeText(d->bHour, d->bMinute) : dateText(*d);
        return S_OK;
      }
      case 1030:
      case 1031: {
        const uint32_t id = number == 1030 ? 97 : 99;
        auto t = textField(id);
        if (!t) return missing(__LINE__, id);
        text = *t;
        return S_OK;
      }
      default: return S_OK;  // the anniversary and planner times and end date read empty
    }
  }

  // AlarmDate: the alarm's base date moved by its offset; the time of day is kept for AlarmTime.
  HRESULT alarmDate(std::string& text) {
    if (alarmRecord_ == 0) return S_OK;
    const org::OrgDateTime* base = dateTimeField(org::kAlarmTime, alarmRecord_);
    if (base == nullptr) return missing(__LINE__, org::kAlarmTime);
    const void* amountV = api_->fieldRead(alarmRecord_, org::kAlarmOffset);
    if (amountV == nullptr) return missing(__LINE__, org::kAlarmOffset);
    const void* unitV = api_->fieldRead(alarmRecord_, org::kAlarmUnit);
    if (unitV == nullptr) return missing(__LINE__, org::kAlarmUnit);
    const void* beforeV = api_->fieldRead(alarmRecord_, org::kAlarmBefore);
    if (beforeV == nullptr) return missing(__LINE__, org::kAlarmBefore);
    const int64_t amount = readU16(amountV);
    const uint16_t unit = readU16(unitV);
    const bool before = readU16(beforeV) != 0;
    int64_t t = secondsOfDay(*base);
    CV_Date d(base->wYear, base->bMonth, base->bDay);
    int32_t day = d.IsValid() ? d.GetNumberOfDays() : -1;
    auto shift = [&](int64_t seconds) {
      // Whole days first, then the rest: the same result as stepping a day at a time.
      int64_t total = t + (before ? -seconds : seconds);
      // Floor division, so a negative total borrows whole days. For example, -3600 seconds gives
      // days -1 and t 82800.
      int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
      t = total - days * 86400;
      day += static_cast<int32_t>(days);
    };
    // Units 0 and 1 shift by 60 and 3600 seconds per step, unit 2 by whole days, and units 3 and 4
    // by calendar months and years. Any other unit leaves the base date.
    switch (unit) {
      case 0: shift(amount * 60); break;
      case 1: shift(amount * 3600); break;
      case 2: day += static_cast<int32_t>(before ? -amount : amount); break;
      case 3:
      case 4: {
        const unsigned n = static_cast<unsigned>(amount);
        // Month and year steps keep the time of day. A date that ends up invalid gives -1 and an
        // empty text.
        if (unit == 3) before ? d.SubMonths(n) : d.AddMonths(n);
        else before ? d.SubYears(n) : d.AddYears(n);
        day = d.IsValid() ? d.GetNumberOfDays() : -1;
        break;
      }
      default: break;
    }
    // Kept for AlarmTime (1005), which reads it only while this alarm record is held.
    alarmTime_ = static_cast<int32_t>(t);
    text = day >= 0 ? dateTextOfDay(day) : std::string();
    return S_OK;
  }

  // The text of a field of the open section (its table position at).
  HRESULT fieldValueText(size_t at, int32_t dataType, std::string& text) {
    const FieldEntry& f = fields_[at];
    if (record_ == 0) return missing(__LINE__, f.id);
    const void* v = api_->fieldRead(record_, f.id);
    if (v == nullptr) return missing(__LINE__, f.id);
    const auto* b = static_cast<const uint8_t*>(v);
    char buffer[64];
    switch (f.type) {
      case org::kTypeByte: std::snprintf(buffer, sizeof buffer, "%d", b[0]); text = buffer; break;
      case org::kTypeU16: std::snprintf(buffer, sizeof buffer, "%u", readU16(v)); text = buffer; break;
      case org::kTypeU32:
        std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(readU32(v)));
        text = buffer;
        break;
      case org::kTypeI32:
        std::snprintf(buffer, sizeof buffer, "%i", static_cast<int>(static_cast<int32_t>(readU32(v))));
        text = buffer;
        break;
      case org::kTypeText:
        text = fieldText(static_cast<const char*>(v), 1u << 20);
        if (text.empty() && sectionCode_ == kPlanner && f.id == 8) {
          // An unnamed planner row reads as the name of its category.
          const void* index = api_->fieldRead(record_, 16);
          if (index != nullptr) {
            const uint16_t i = readU16(index);
            // An index of 15 or more, or one past the names loaded, leaves the text empty.
            if (i < 15 && i < planner_.size()) text = planner_[i];
          }
        }
        break;
      case org::kTypeList: {
        // The items are NUL-separated within the library's list length and joined with ", ". For
        // example, "a\0b\0\0" reads "a, b", and an empty item ends the walk.
        const int32_t length = api_->listLength(v);
        const char* p = static_cast<const char*>(v);
        for (int32_t i = 0; i < length;) {
          const size_t n = ::strnlen(p + i, static_cast<size_t>(length - i));
          if (n == 0) break;
          if (!text.empty()) text += ", ";
          text.append(p + i, n);
          i += static_cast<int32_t>(n) + 1;
        }
        break;
      }
      case org::kTypeDateTime: {
        const auto* dt = static_cast<const org::OrgDateTime*>(v);
        // The To Do completion date at position 16 reads empty unless the state field is 4.
        if (sectionCode_ == kToDo && at == 16) {
          const void* state = api_->fieldRead(record_, 17);
          if (state == nullptr || readU32(state) != 4) break;  // no completion date unless completed
        }
        // Type 'D' gives the date, unless the year is 1801 or earlier. Type 'T' gives the time,
        // and any other type gives empty text.
        if (dataType == 'D') {
          if (dt->wYear > 1801) text = dateText(*dt);
        } else if (dataType == 'T') {
          text = timeText(dt->bHour, dt->bMinute);
        }
        break;
      }
      case org::kTypeNote: {
        // A length of zero or less reads as empty text.
        const int32_t length = api_->noteLength(record_, f.id);
        if (length <= 0) break;
        std::string_view note(static_cast<const char*>(v), static_cast<size_t>(length));
        while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
        // Once leading spaces are dropped, a note starting with '{' is converted from RTF into a
        // buffer of at least kOutputBufferSize or the note's size plus 3. Any other note is taken
        // as it is.
        if (!note.empty() && note.front() == '{') {
          std::vector<char> out(std::max(kOutputBufferSize, note.size() + 3));
          const internal::RtfRead read = internal::rtfToText(note, out.data(), out.size(),
              [this](int32_t line, int32_t id, HRESULT code) {
                return log_ ? log_->LogErrorCode(internal::kRtfSourceFile, line, id, code) : E_FAIL;
              });
          text.assign(out.data(), read.length);
        } else {
          text = note;
        }
        if (verbosity_ > 50) logNote("RTF from Lotus to Fero", text);
        break;
      }
      case org::kTypeParts:
        // For example, bytes 1, 2 and 3 read "1:2:3".
        std::snprintf(buffer, sizeof buffer, "%u:%u:%u", b[0], b[1], b[2]);
        text = buffer;
        break;
      default: break;
    }
    return S_OK;
  }

  // Writes a note to the log at high verbosity: the caption, its length and the text with every character
  // outside " " … "~" as "\" and two hex digits, in lines of about 70 characters.
  void logNote(const char* caption, std::string_view text) {
    if (!log_) return;
    std::string line = std::string(caption) + ", strlen=" + std::to_string(text.size()) + " \"";
    std::string escaped;
    for (const unsigned char c : text) {
      char hex[4];
      if (c >= ' ' && c <= '~') {
        escaped += static_cast<char>(c);
      } else {
        std::snprintf(hex, sizeof hex, "\\%02x", c);
        escaped += hex;
      }
      // The first log line also carries the caption, so only the escaped part is held to about 70
      // characters.
      if (escaped.size() >= 70) {
        log_->LogErrorText(kSourceFile, __LINE__, (line + escaped).c_str(), 0, S_OK);
        line.clear();
        escaped.clear();
      }
    }
    log_->LogErrorText(kSourceFile, __LINE__, (line + escaped + "\"").c_str(), 0, S_OK);
  }

  // ---- cleansing ---------------------------------------------------------------------------------------------

  std::optional<std::string> cleanse(const std::string& label, int32_t dataType, const std::string& value) {
    // Type 'P' turns every byte outside " " to "~" into a space. For example, a tab becomes " ".
    if (dataType == 'P') {
      std::string out = value;
      for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = ' ';
      return out;
    }
    // Accepts leading digits. For example, "7x" gives 7 and true, while "" or "x" give false.
    auto number = [](const std::string& v, long& n) {
      char* end = nullptr;
      n = std::strtol(v.c_str(), &end, 10);
      return !v.empty() && end != v.c_str();
    };
    long n = 0;
    // 0 stands for an empty or invalid date, and the rules below treat 0 as no start.
    auto dayOf = [](const std::string& v) -> int32_t {
      if (v.empty()) return 0;
      CV_Date d(v.c_str());
      return d.IsValid() ? d.GetNumberOfDays() : 0;
    };
    if (sectionCode_ == kPlanner) {
      if (label == "Row") {
        // A Row outside 1 to 8 becomes "1". A value already "1" is left, returning nullopt.
        if (!number(value, n) || n < 1 || n > 8) return value == "1" ? std::nullopt : std::optional<std::string>("1");
      } else if (label == "KeyID") {
        if (!number(value, n) || n < 0 || n > 14)
          return value == "2" ? std::nullopt : std::optional<std::string>("2");
      }
    } else if (sectionCode_ == kToDo) {
      if (label == "OrgPriority") {
        // An empty priority is kept; anything outside 0 to 2 becomes "2".
        if (!value.empty() && (!number(value, n) || n < 0 || n > 2)) return std::string("2");
      } else if (label == "StartDateTime") {
        // The start is remembered for the end-date rules of the same record. They rely on the
        // start being cleansed first, and BeginCleanseRecord clears it.
        cleanseStartDay_ = dayOf(value);
      } else if (label == "EndDateTime") {
        // An empty due date takes the remembered start date.
        if (value.empty() && cleanseStartDay_ > 0) return dateTextOfDay(cleanseStartDay_);
      }
    } else if (sectionCode_ == kCalendar) {
      if (label == "StartDateTime") {
        cleanseStartDay_ = dayOf(value);
      } else if (label == "CalendarEDate") {
        // An end date on the start day is kept. Any other end date becomes the start date, and the
        // next end time is forced to "2355".
        if (dayOf(value) == cleanseStartDay_) {
          calendarEndDiffers_ = false;
        } else {
          calendarEndDiffers_ = true;
          return cleanseStartDay_ > 0 ? dateTextOfDay(cleanseStartDay_) : std::string();
        }
      } else if (label == "CalendarETime") {
        if (calendarEndDiffers_) {
          calendarEndDiffers_ = false;
          return std::string("2355");
        }
        CV_Time t(value.c_str());
        if (!t.IsValid() || t.GetNumberOfHSeconds() < 0) return std::nullopt;
        // Rounded down to 5 minutes. For example, 10:37 gives 10:35.
        return timeText(t.GetHour(), t.GetMinute() / 5 * 5);
      } else if (label == "ItemDuration") {
        if (!number(value, n)) return std::nullopt;
        char buffer[32];
        // For example, 47 gives "45".
        std::snprintf(buffer, sizeof buffer, "%ld", n / 5 * 5);
        return std::string(buffer);
      }
    } else if (sectionCode_ == kNotepad || sectionCode_ == kNotepadOld) {
      // An empty page title takes string resource 102.
      if (label == "Page Title" && value.empty()) return ownString(102, 255);
    } else if (sectionCode_ == kCalls) {
      if (label == "StartDateTime" && value.empty()) {
        // A call without a start date is given today's date.
        CV_Date today;
        today.SetToCurrentDate();
        char buffer[9] = {};
        return std::string(today.ToString(buffer));
      }
    }
    // Reached only when no section rule above returned. On Notes installs the alarm texts are
    // blanked and the display flag set to "0".
    if (notesInstall()) {
      if (label == "AlarmDate" || label == "AlarmTime" || label == "AlarmTune" || label == "AlarmMessage")
        return std::string();
      if (label == "DisplayAlarm") return std::string("0");
    }
    return std::nullopt;
  }

  // ---- the record writer -------------------------------------------------------------------------------------

  // Pending value types beyond the field type codes.
  static constexpr uint32_t kPendingDate = 4096;
  // A date or a time alone. updateFields and alarmStep merge these into the stored date-time
  // instead of writing them whole.
  static constexpr uint32_t kPendingTime = 8192;

  // One value waiting for EndWriteRecord. consumed is set when createRecord or updateFields uses
  // it, so each value is written once.
  struct Pending {
    std::string label;
    uint32_t id = 0;
    uint32_t type = 0;
    std::string bytes;  // the value as the library takes it (texts with their NUL)
    bool consumed = false;
  };

  struct RepeatValues {
    // Defaults for any getter that leaves its value untouched.
    int32_t frequency = 1, type = 0, days = 1, start = 0, end = 0, exclusions = 0;
  };

  static RepeatValues repeatValues(IRepeat* repeat) {
    RepeatValues r;
    repeat->GetFrequency(&r.frequency);
    repeat->GetRepeatType(&r.type);
    repeat->GetNumDaysToRepeat(&r.days);
    repeat->GetStartDate(&r.start);
    repeat->GetEndDate(&r.end);
    int32_t* dates = nullptr;
    // A failed exclusion query counts as no exclusions.
    if (repeat->GetExclusionDates(&r.exclusions, &dates) != S_OK) r.exclusions = 0;
    return r;
  }

  // Native byte order, the same layout readU32 and readU16 read back.
  static std::string u32Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  static std::string u16Bytes(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
  static std::string dtBytes(const org::OrgDateTime& dt) { return std::string(reinterpret_cast<const char*>(&dt), 8); }
  // Fewer than 8 bytes leave the rest of the date-time zero.
  static org::OrgDateTime dtOf(const std::string& bytes) {
    org::OrgDateTime dt{};
    std::memcpy(&dt, bytes.data(), std::min<size_t>(bytes.size(), 8));
    return dt;
  }
  // Date only: hour, minute and second stay 0.
  static org::OrgDateTime dateValue(CV_Date& d) {
    org::OrgDateTime dt{};
    dt.wYear = static_cast<uint16_t>(d.GetYear());
    dt.bMonth = static_cast<uint8_t>(d.GetMonth());
    dt.bDay = static_cast<uint8_t>(d.GetDay());
    return dt;
  }

  void addPending(std::string label, uint32_t id, uint32_t type, std::string bytes) {
    pending_.push_back(Pending{std::move(label), id, type, std::move(bytes), false});
  }
  void addDate(std::string label, uint32_t id, CV_Date& d) { addPending(std::move(label), id, kPendingDate, dtBytes(dateValue(d))); }

  static void parseKey(const char* text, uint32_t key[2]) {
    // The text is cut to 64 bytes before it is parsed.
    const internal::KeyWords k = internal::parseKey(fieldText(text, 64));
    key[0] = k.first;
    key[1] = k.second;
  }
  // Eight bytes in the layout writeKey and created read from the UniqID field.
  static std::string keyBytes(const uint32_t key[2]) { return u32Bytes(key[0]) + u32Bytes(key[1]); }

  static bool isNumber(const std::string& v, long& n) {
    int64_t value = 0;
    if (!internal::parseNumber(v, value)) return false;
    // Clamped to the 32-bit range, so "5000000000" gives INT32_MAX. On failure n is left as it
    // was.
    n = static_cast<long>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
    return true;
  }
  static int32_t dayOfText(const std::string& value) { return internal::dayOfText(value); }
  static int32_t secondsOfText(const std::string& value) { return internal::secondsOfText(value); }

  // The corrections made to a value before it is kept.
  void checkValue(const std::string& label, std::string& value) {
    long n = 0;
    if (sectionCode_ == kPlanner && label == "Row") {
      if (!isNumber(value, n) || n < 1 || n > 8) value = "1";
    } else if (sectionCode_ == kPlanner && label == "KeyID") {
      if (!isNumber(value, n) || n < 0 || n > 14) value = "2";
    } else if (sectionCode_ == kToDo && label == "OrgPriority") {
      // Here priorities 0 to 3 pass; anything else non-empty becomes "2".
      if (!value.empty() && (!isNumber(value, n) || n < 0 || n > 3)) value = "2";
    } else if (sectionCode_ == kCalendar && label == "ItemDuration" && isNumber(value, n)) {
      char buffer[32];
      // Rounded down to 5 and padded to four characters. For example, 47 gives "  45".
      std::snprintf(buffer, sizeof buffer, "%4ld", n / 5 * 5);
      value = buffer;
    }
  }

  HRESULT putSectionField(const FieldEntry& f, size_t at, int32_t dataType, const std::string& value) {
    (void)at;
    long n = 0;
    // A number that does not parse stores 0, because n starts at 0 and isNumber leaves it there.
    switch (f.type) {
      case org::kTypeByte:
        isNumber(value, n);
        addPending(f.label, f.id, f.type, std::string(1, static_cast<char>(n)));
        return S_OK;
      case org::kTypeU16:
        isNumber(value, n);
        addPending(f.label, f.id, f.type, u16Bytes(static_cast<uint16_t>(n)));
        return S_OK;
      case org::kTypeU32:
        // U32 values go through strtoul without clamping.
        addPending(f.label, f.id, f.type, u32Bytes(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10))));
        return S_OK;
      case org::kTypeI32:
        isNumber(value, n);
        addPending(f.label, f.id, f.type, u32Bytes(static_cast<uint32_t>(static_cast<int32_t>(n))));
        return S_OK;
      case org::kTypeText:
        addPending(f.label, f.id, f.type, value + '\0');
        return S_OK;
      case org::kTypeList:
        // A list whose text begins with a comma is stored empty.
        addPending(f.label, f.id, f.type, (!value.empty() && value[0] == ',' ? std::string() : value) + '\0');
        return S_OK;
      case org::kTypeNote: {
        internal::RtfPieces pieces;
        // Missing RTF pieces fail the PutField before anything is kept.
        const HRESULT hr = rtfPieces(pieces);
        if (hr != S_OK) return hr;
        const std::string rtf = internal::textToRtf(value, pieces);
        if (verbosity_ > 50) logNote("RTF from Fero to Lotus", rtf);
        addPending(f.label, f.id, f.type, rtf + '\0');
        return S_OK;
      }
      case org::kTypeParts:
        addPending(f.label, f.id, f.type, u32Bytes(internal::partsValue(value)));
        return S_OK;
      case org::kTypeDateTime:
        break;
      default:
        return S_OK;
    }
    // Type 'T' keeps only the time of day. A time text that does not parse (negative) is dropped
    // without error.
    if (dataType == 'T') {
      const int32_t seconds = secondsOfText(value);
      if (seconds < 0) return S_OK;
      org::OrgDateTime t{};
      t.bHour = static_cast<uint8_t>(seconds / 3600);
      t.bMinute = static_cast<uint8_t>(seconds / 60 % 60);
      addPending(f.label, f.id, kPendingTime, dtBytes(t));
      return S_OK;
    }
    if (dataType != 'D') return S_OK;
    const int32_t day = dayOfText(value);
    // The To Do start and due dates are not kept as pending values. They are held as day numbers
    // for normaliseToDo: -3 is dropped, and -2 also sets the other date when that date was marked
    // as given alone.
    if (sectionCode_ == kToDo && (f.id == 6 || f.id == 7)) {
      if (day == -3) return S_OK;
      if (f.id == 6) {
        todoStartDay_ = day;
        if (day == -2 && singleDue_) todoDueDay_ = -2;
      } else {
        todoDueDay_ = day;
        if (day == -2 && singleStart_) todoStartDay_ = -2;
      }
      return S_OK;
    }
    if (day < 0) return S_OK;
    CV_Date d(day);
    addDate(f.label, f.id, d);
    // An anniversary start also sets the end date and the month and day used by the create block.
    if (sectionCode_ == kAnniversary && f.id == 6) {
      addDate(f.label, 7, d);
      addPending("ANNIV_MONTH", 1011, 1, std::string(1, static_cast<char>(d.GetMonth())));
      addPending("ANNIV_DAY", 1012, 1, std::string(1, static_cast<char>(d.GetDay())));
    }
    return S_OK;
  }

  HRESULT putSynthetic(int32_t number, const std::string& value) {
    long n = 0;
    switch (number) {
      case 1001: {
        const int32_t day = dayOfText(value);
        if (value.empty() || day < 0) return S_OK;
        // Each alarm label except the tune marks the alarm as changed, so alarmStep runs even for
        // a new record.
        alarmChanged_ = 1;
        CV_Date d(day);
        addDate("AlarmDate", 1001, d);
        return S_OK;
      }
      case 1002:
        if (!value.empty()) {
          isNumber(value, n);
          // The display number is ORed in, so 0 leaves an earlier change mark as it was.
          alarmChanged_ |= static_cast<int32_t>(n);
          addPending("DisplayAlarm", 1002, 3, u32Bytes(static_cast<uint32_t>(n)));
        }
        return S_OK;
      case 1003:
      case 1004:
        if (!value.empty()) {
          alarmChanged_ = 1;
          addPending(number == 1003 ? "AlarmLaunch" : "AlarmMessage", static_cast<uint32_t>(number), org::kTypeText,
                     value + '\0');
        }
        return S_OK;
      case 1005: {
        const int32_t seconds = secondsOfText(value);
        if (seconds < 0) return S_OK;
        alarmChanged_ = 1;
        org::OrgDateTime t{};
        t.bHour = static_cast<uint8_t>(seconds / 3600);
        t.bMinute = static_cast<uint8_t>(seconds / 60 % 60);
        addPending("AlarmTime", 1005, kPendingTime, dtBytes(t));
        return S_OK;
      }
      case 1006:
        if (!value.empty()) {
          alarmChanged_ = 0;
          addPending("AlarmTune", 1006, org::kTypeText, value + '\0');
        }
        return S_OK;
      case 1007:
        if (isNumber(value, n)) {
          // A negative duration counts as 0. Whichever of this and EndTime (1025) comes last
          // decides how the duration is taken.
          duration_ = static_cast<int32_t>(std::max(0L, n));
          durationFromEnd_ = false;
        }
        return S_OK;
      case 1009:
        // A nonzero completion mark sets state 4. This must come before CompletionDate, or that
        // date is stored as no date.
        if (isNumber(value, n) && n != 0) todoState_ = 4;
        return S_OK;
      case 1010: {
        org::OrgDateTime dt = org::kNoDate;
        if (todoState_ == 4) {
          CV_Date d;
          const int32_t day = dayOfText(value);
          // A date text that does not parse takes today's date. The hour is set to 8.
          if (day >= 0) d = day;
          else d.SetToCurrentDate();
          dt = dateValue(d);
          dt.bHour = 8;
        }
        addPending("ToDo_Completion", 16, org::kTypeDateTime, dtBytes(dt));
        return S_OK;
      }
      case 1015: {
        uint32_t priority = 3;
        if (!value.empty()) {
          priority = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
          // "-1" becomes 4294967295 as unsigned and is cut to 2; an empty text keeps 3.
          if (priority > 2) priority = 2;
        }
        addPending("OrgPriority", 15, org::kTypeU32, u32Bytes(priority));
        return S_OK;
      }
      case 1017:
      case 1029: {
        const size_t x = value.find(" x");
        const uint32_t phone = number == 1017 ? 17 : 111;
        // Split at the first " x". For example, "555 x12" stores "555" and extension "12".
        addPending("", phone, org::kTypeText, value.substr(0, x) + '\0');
        addPending("Phone Ext", phone + 1, org::kTypeText,
                   (x == std::string::npos ? std::string() : value.substr(x + 2)) + '\0');
        return S_OK;
      }
      case 1024:
        if (!value.empty()) startTime_ = secondsOfText(value);
        return S_OK;
      case 1025:
        if (!value.empty()) {
          endTime_ = secondsOfText(value);
          durationFromEnd_ = endTime_ >= 0;
        }
        return S_OK;
      case 1027: {
        const int32_t seconds = value.empty() ? 0 : secondsOfText(value);
        // An empty or unparsable end time counts as midnight.
        callEndTime_ = std::max(seconds, 0);
        org::OrgDateTime t{};
        t.bHour = static_cast<uint8_t>(callEndTime_ / 3600);
        t.bMinute = static_cast<uint8_t>(callEndTime_ / 60 % 60);
        addPending("CallETime", 7, kPendingTime, dtBytes(t));
        return S_OK;
      }
      case 1028: {
        CV_Date d;
        const int32_t day = dayOfText(value);
        if (day >= 0) d = day;
        else d.SetToCurrentDate();
        // A call's date is both its start (6) and its end (7).
        addDate("CallSDate", 6, d);
        addDate("ORGCALL_ENDDATE", 7, d);
        return S_OK;
      }
      case 1030:
      case 1031:
        addPending(number == 1030 ? "Car Phone" : "Mobile Phone", number == 1030 ? 97 : 99, org::kTypeText, value + '\0');
        return S_OK;
      default:
        return S_OK;  // section name, anniversary and planner times, the Calendar's end date
    }
  }

  HRESULT rtfPieces(internal::RtfPieces& pieces) {
    auto resources = ownResources();
    auto head = resources.data(platform::res::Kind::kRcdata, 112);
    auto par = resources.string(113);
    auto close = resources.string(114);
    auto tab = resources.string(115);
    // Fails with kMsgMemory unless the RCDATA head and strings 113 to 115 all exist.
    if (!head || !par || !close || !tab) return report(__LINE__, kMsgMemory, kMsgMemory);
    pieces.head.assign(reinterpret_cast<const char*>(head->data()), head->size());
    pieces.paragraph = *par;
    pieces.close = *close;
    pieces.tab = *tab;
    return S_OK;
  }

  // The category index of a planner text (its name, letter case ignored), or fallback.
  int32_t categoryIndex(const std::string& text, int32_t fallback) const {
    for (size_t i = 0; i < planner_.size(); ++i) {
      const std::string& name = planner_[i];
      // Only non-empty names match. For example, "work" finds "Work".
      if (!name.empty() && name.size() == text.size() &&
          std::equal(name.begin(), name.end(), text.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); }))
        return static_cast<int32_t>(i);
    }
    return fallback;
  }

  // The newest unconsumed pending value of a field id (nullptr: none).
  Pending* newest(uint32_t id, uint32_t type = 0) {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
      if (it->id == id && !it->consumed && (type == 0 || it->type == type)) return &*it;
    return nullptr;
  }

  // To Do values are settled first, then a planner modify fills its end and category. Then the
  // record is created or updated, any replaced record is deleted, and the new key is returned.
  HRESULT writeRecord(int32_t status, int32_t size, char* keyText) {
    if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgCreateFailed, kMsgCreateFailed);
    if (sectionCode_ == kToDo) {
      const HRESULT hr = normaliseToDo(status);
      if (hr != S_OK) return hr;
    }
    if (sectionCode_ == kPlanner && status == 4) {
      // A planner modify with a start date but no end takes the start as its end.
      if (Pending* start = newest(6, kPendingDate); start && !newest(7)) addPending("EndDateTime", 7, kPendingDate, start->bytes);
      if (Pending* text = newest(8); text && !newest(16)) {
        // c_str stops at the stored NUL, so the text is compared without it.
        const int32_t index = categoryIndex(text->bytes.c_str(), -1);
        if (index >= 0) addPending("KeyID", 16, org::kTypeU16, u16Bytes(static_cast<uint16_t>(index)));
      }
    }
    const bool notepad = sectionCode_ == kNotepad || sectionCode_ == kNotepadOld;
    // Statuses 0 and 3 create a record, and so does a Notepad modify (4), which is written as a
    // new page.
    const bool creates = status == 0 || status == 3 || (notepad && status == 4);
    uint32_t key[2] = {oldKey_[0], oldKey_[1]};
    bool created = false;
    if (creates) {
      uint32_t fresh[2] = {0, 0};
      const HRESULT hr = createRecord(status, fresh);
      if (hr != S_OK) return hr;
      key[0] = fresh[0];
      key[1] = fresh[1];
      created = true;
    }
    bool update = true;
    // Notepad values all go into the create block, so a page is never updated afterwards. An
    // address is updated only on a modify or after it is created.
    if (notepad) update = false;
    else if (sectionCode_ == kAddress) update = status == 4 || created;
    if (update) {
      const HRESULT hr = updateRecord(status, key);
      if (hr != S_OK) return hr;
    }
    if (created) {
      // The old record goes only once its replacement is fully written.
      if ((status == 0 || (notepad && status == 4)) && (oldKey_[0] != 0 || oldKey_[1] != 0)) {
        const HRESULT hr = deleteByKey(oldKey_);
        if (hr != S_OK) return hr;
      }
      keyPair_[0] = key[0];
      keyPair_[1] = key[1];
      char text[32];
      // Formatted as writeKey formats it, with the second word 0 on Notes installs.
      std::snprintf(text, sizeof text, "%lu|%lu", static_cast<unsigned long>(key[0]),
                    static_cast<unsigned long>(notesInstall() ? 0 : key[1]));
      const size_t need = std::strlen(text) + 1;
      // The size must hold the text and its NUL. For example, "12|34" needs 6 bytes.
      if (keyText == nullptr || size < 0 || static_cast<size_t>(size) < need)
        return reportText(__LINE__, "EndWriteRecord: the new key " + std::string(text) + " needs " + std::to_string(need) +
                                        " bytes, the buffer holds " + std::to_string(size),
                          kMsgMemory, static_cast<HRESULT>(0x80040FA3));
      std::memcpy(keyText, text, need);
    }
    return S_OK;
  }

  // To Do: the start and due days settled against each other and today, and the completion state.
  HRESULT normaliseToDo(int32_t status) {
    int32_t s = todoStartDay_, u = todoDueDay_;
    const bool given = s != -1 || u != -1;
    if (given) {
      // With no start given, the start is taken from the due day, or from the old record's start.
      // An old start before 1801 counts as -2.
      if (s == -1) {
        s = u;
        if (oldKey_[0] != 0 || oldKey_[1] != 0) {
          const std::string k = keyBytes(oldKey_);
          const int32_t rec = api_->recordFind(section_, k.data());
          if (rec != 0) {
            if (const org::OrgDateTime* start = dateTimeField(6, rec))
              s = start->wYear < 1801 ? -2 : dayNumber(*start);
            api_->recordRelease(rec);
          }
        }
      }
      if (u == -1) u = s;
      // Once the due day is known, the start is moved no later than it. For example, start 20 and
      // due 15 give start 15. A due of -2 with a real start takes the start.
      if (u != -2) {
        if (s == -2 || u < s) s = u;
      } else if (s != -2) {
        u = s;
      }
    } else if (status == 0 || status == 3) {
      // A new record with neither date given gets -2 for both.
      s = u = -2;
    }
    if (s != -1 && u != -1) {
      auto value = [](int32_t day) {
        if (day < 0) return dtBytes(org::kNoDate);
        CV_Date d(day);
        return dtBytes(dateValue(d));
      };
      // These are added after all PutField values. createRecord and updateFields favour the oldest
      // value of an id, but To Do start and due never reach pending_ through PutField.
      addPending("EndDateTime", 7, org::kTypeDateTime, value(u));
      addPending("StartDateTime", 6, org::kTypeDateTime, value(s));
    }
    if (todoState_ != 4) {
      CV_Date today;
      const int32_t t = today.GetCurrentDate();
      // For example, with today 100 and start 105 the state is 2; a due of 95 gives 0; otherwise
      // 1. State 4 is kept as it is.
      if (s >= 0 && t < s) todoState_ = 2;
      else if (u >= 0 && u < t) todoState_ = 0;
      else todoState_ = 1;
    }
    addPending("State", 17, org::kTypeU32, u32Bytes(static_cast<uint32_t>(todoState_)));
    return S_OK;
  }

  // Builds the section's create block from the pending values, creates the record and gives its key.
  HRESULT createRecord(int32_t status, uint32_t key[2]) {
    std::deque<std::string> store;  // the values the block points at
    const uint32_t zero = 0;
    // A deque keeps earlier elements in place as it grows, so the pointers in block stay valid.
    auto hold = [&](std::string bytes) -> const void* { return store.emplace_back(std::move(bytes)).data(); };
    // The value of member id: the oldest pending value of that id (each met value is consumed), or the
    // default; firstMet takes the newest instead.
    auto member = [&](uint32_t id, const void* fallback, bool firstMet = false, uint32_t onlyType = 0) -> const void* {
      const void* chosen = fallback;
      bool found = false;
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->id != id || it->consumed) continue;
        if (onlyType != 0 && it->type != onlyType) continue;
        if (onlyType == 0 && (it->type == kPendingTime)) continue;  // a time joins the record's date later
        it->consumed = true;
        // With firstMet, older matches are still consumed but not chosen, so the newest wins.
        if (firstMet && found) continue;
        found = true;
        // List text is turned into the library's list bytes before it is pointed at.
        chosen = it->type == org::kTypeList ? hold(internal::listBytes(it->bytes.c_str())) : it->bytes.data();
      }
      return chosen;
    };
    auto date = [&](uint32_t id, const org::OrgDateTime& fallback, bool firstMet) {
      // A date-only value is preferred, then a full date-time, then the fallback.
      const void* v = member(id, nullptr, firstMet, kPendingDate);
      if (v == nullptr) v = member(id, nullptr, firstMet, org::kTypeDateTime);
      return v ? v : hold(dtBytes(fallback));
    };
    std::vector<const void*> block;
    int32_t which = 0;
    CV_Date today;
    today.SetToCurrentDate();
    switch (sectionCode_) {
      case kCalendar: {
        org::OrgDateTime start = dateValue(today);
        start.bHour = 8;
        // The start defaults to today at 08:00 and fills both date slots. Any end date given is
        // consumed and dropped here, and startAndDuration writes the end later.
        const void* first = date(6, start, false);
        member(7, nullptr);
        block = {first, first, member(8, &zero), member(2, &zero), member(11, &zero), member(12, &zero), member(1, &zero)};
        which = 0;
        break;
      }
      case kToDo: {
        auto dated = [&](uint32_t id, bool noDate) -> const void* {
          const void* v = member(id, nullptr, false, org::kTypeDateTime);
          if (v != nullptr && static_cast<const org::OrgDateTime*>(v)->wYear < 1801) v = nullptr;
          // A date before 1801 counts as absent. A missing due becomes the no-date value; a
          // missing start stays nullptr.
          return v ? v : noDate ? hold(dtBytes(org::kNoDate)) : nullptr;
        };
        const void* start = dated(6, false);
        const void* due = dated(7, true);
        block = {member(8, &zero), start, due, member(17, &zero), member(2, &zero), member(11, &zero),
                 member(12, &zero), member(1, &zero), hold(dtBytes(org::kNoDate)), nullptr};
        which = 1;
        break;
      }
      case kAnniversary:
        block = {member(8, &zero), date(6, org::kNoDate, true), member(1011, nullptr), member(1012, nullptr),
                 member(16, nullptr), member(2, &zero), member(11, &zero), member(12, &zero), member(1, nullptr)};
        which = 2;
        break;
      case kCalls: {
        org::OrgDateTime now = dateValue(today);
        CV_Time clock;
        const int32_t hs = clock.GetTheCurrentTime();
        if (hs >= 0) {
          // hs is in hundredths of a second. For example, 4523456 gives 12:33:54.
          now.bHour = static_cast<uint8_t>(hs / 360000);
          now.bMinute = static_cast<uint8_t>(hs / 6000 % 60);
          now.bSecond = static_cast<uint8_t>(hs / 100 % 60);
        }
        if (Pending* d = newest(6, kPendingDate)) {
          const org::OrgDateTime given = dtOf(d->bytes);
          now.wYear = given.wYear;
          now.bMonth = given.bMonth;
          now.bDay = given.bDay;
          // Every date-only value of field 6 is consumed, so updateFields does not write the date
          // again.
          for (Pending& p : pending_)
            if (p.id == 6 && p.type == kPendingDate) p.consumed = true;
        }
        block = {hold(dtBytes(now)), &zero, member(16, &zero), member(17, &zero), member(18, &zero), member(15, &zero),
                 member(8, &zero), member(2, &zero), member(11, &zero), member(12, &zero), member(1, &zero)};
        which = 3;
        break;
      }
      case kAddress: {
        // The order is fields 9, 7 and 8, then 10 to 22, a zero in place of 23, then 24 to 37, 2
        // and 1.
        for (uint32_t id : {9u, 7u, 8u}) block.push_back(member(id, &zero));
        for (uint32_t id = 10; id <= 22; ++id) block.push_back(member(id, &zero));
        block.push_back(&zero);
        for (uint32_t id = 24; id <= 37; ++id) block.push_back(member(id, &zero));
        block.push_back(member(2, &zero));
        block.push_back(member(1, &zero));
        which = 4;
        break;
      }
      case kNotepad:
      case kNotepadOld: {
        // A modified page is made again from the old page's values and the given ones.
        const void* old[4] = {&zero, &zero, &zero, &zero};
        int32_t oldRec = 0;
        if (status != 3 && (oldKey_[0] != 0 || oldKey_[1] != 0)) {
          const std::string k = keyBytes(oldKey_);
          oldRec = api_->recordFind(section_, k.data());
          const uint32_t ids[4] = {6, 7, 2, 1};
          for (int i = 0; i < 4 && oldRec != 0; ++i)
            if (const void* v = api_->fieldRead(oldRec, ids[i])) {
              // Lists are copied by the library's list length and field 2 as 4 bytes. Other fields
              // are copied as text with its NUL.
              if (ids[i] == 1) old[i] = hold(std::string(static_cast<const char*>(v), static_cast<size_t>(api_->listLength(v))));
              else if (ids[i] == 2) old[i] = hold(std::string(static_cast<const char*>(v), 4));
              else old[i] = hold(fieldText(static_cast<const char*>(v), 1u << 20) + '\0');
            }
        }
        block = {member(6, old[0]), member(7, old[1]), member(2, old[2]), member(1, old[3])};
        if (oldRec != 0) api_->recordRelease(oldRec);
        which = 5;
        break;
      }
      case kPlanner: {
        const uint32_t one = 1;
        // Without a pending index, the category is looked up from the oldest pending text of field
        // 8. An unknown name gives 2.
        const void* index = member(16, nullptr);
        if (index == nullptr) {
          const Pending* text = nullptr;
          for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
            if (it->id == 8 && it->type == org::kTypeText) text = &*it;
          index = hold(u16Bytes(static_cast<uint16_t>(categoryIndex(text ? text->bytes.c_str() : "", 2))));
        }
        const void* start = date(6, org::kNoDate, true);
        const void* end = member(7, nullptr, true, kPendingDate);
        // A missing end, or one holding the no-date year, takes the start.
        if (end == nullptr || static_cast<const org::OrgDateTime*>(end)->wYear == org::kNoDate.wYear) end = start;
        block = {member(8, &zero), member(2, &zero), &one, index, start, end, member(11, &zero), member(12, &zero),
                 member(1, &zero)};
        which = 6;
        const int32_t rec = api_->create[which](session_->hDataFile, section_, block.data());
        // The planner creates here and returns without reaching the shared create call below.
        return created(rec, key);
      }
      default:
        return S_OK;
    }
    const int32_t rec = api_->create[which](session_->hDataFile, section_, block.data());
    return created(rec, key);
  }

  // After a create call: the new record's key (and the Calendar's timed mark), the record released.
  HRESULT created(int32_t rec, uint32_t key[2]) {
    if (rec == 0) {
      // An anniversary reports the library's last error as its code; other sections report
      // kMsgCreateFailed.
      const HRESULT code = sectionCode_ == kAnniversary ? static_cast<HRESULT>(api_->lastError()) : kMsgCreateFailed;
      return report(__LINE__, kMsgCreateFailed, code);
    }
    HRESULT hr = S_OK;
    if (sectionCode_ == kCalendar) {
      const uint32_t one = 1;
      // Every new Calendar record gets field 16 set to 1, written as 4 bytes.
      if (api_->fieldWrite(rec, 16, 4, &one) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
    }
    const void* v = hr == S_OK ? api_->fieldRead(rec, idOf(org::kUniqIdLabel, org::kUniqIdField)) : nullptr;
    if (hr == S_OK && v == nullptr) hr = missing(__LINE__, org::kUniqIdField);
    if (hr == S_OK) {
      key[0] = readU32(v);
      key[1] = readU32(static_cast<const uint8_t*>(v) + 4);
    }
    // Released on every path once created, whether the key was read or not.
    api_->recordRelease(rec);
    return hr;
  }

  // Writes the pending values into the record of key, then its times, its alarm and (Anniversary) its sign.
  HRESULT updateRecord(int32_t status, const uint32_t key[2]) {
    const std::string k = keyBytes(key);
    const int32_t rec = api_->recordFind(section_, k.data());
    if (rec == 0) return report(__LINE__, kMsgNotFound, api_->lastError());
    HRESULT hr = updateFields(rec, status);
    if (hr == S_OK) hr = startAndDuration(rec, status);
    if (hr == S_OK && dated()) hr = alarmStep(rec, status);
    if (hr == S_OK && sectionCode_ == kAnniversary) {
      // The sign is written only when the start date can be read; its month and day go through
      // zodiac.
      if (const org::OrgDateTime* d = dateTimeField(6, rec)) {
        const uint16_t sign = zodiac(d->bMonth, d->bDay);
        if (api_->fieldWrite(rec, 17, 2, &sign) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
      }
    }
    api_->recordRelease(rec);
    return hr;
  }

  static uint16_t zodiac(int month, int day) {
    static constexpr int kTable[12][3] = {{9, 21, 10}, {10, 20, 11}, {11, 21, 0}, {0, 21, 1},  {1, 22, 2}, {2, 22, 3},
                                          {3, 24, 4},  {4, 24, 5},   {5, 24, 6},  {6, 24, 7}, {7, 23, 8}, {8, 22, 9}};
    // Months outside 1 to 12 give 0. Within a month's row, a day before the second value gives the
    // first value and any later day the third. For example, month 3 day 25 gives 0 and day 10
    // gives 11.
    if (month < 1 || month > 12) return 0;
    const int* row = kTable[month - 1];
    return static_cast<uint16_t>(day < row[1] ? row[0] : row[2]);
  }

  HRESULT updateFields(int32_t rec, int32_t status) {
    // Newest first, so for a repeated id the oldest value is written last and stays. Computed ids
    // from 1000 up are left for alarmStep.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      Pending& p = *it;
      if (p.consumed || p.id >= 1000) continue;
      // A To Do modify drops the completion date unless the record is completed.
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
          // Several items or an empty text replace the list. A single item goes first, followed by
          // the old items except the old first. For example, old "a,b,c" given "x" gives "x,b,c",
          // and given "b" gives "b,c".
          if (text.find(',') != std::string::npos || text.empty()) {
            bytes = internal::listBytes(text);
          } else {
            // One item: it goes first, followed by the other items the record had (but the first).
            std::vector<std::string> items{text};
            if (const void* v = api_->fieldRead(rec, p.id)) {
              const std::vector<std::string> old = internal::listItems(static_cast<const char*>(v), static_cast<size_t>(std::max(api_->listLength(v), 0)));
              for (size_t i = 1; i < old.size(); ++i)
                if (old[i] != text) items.push_back(old[i]);
            }
            bytes.clear();
            for (const std::string& item : items) bytes += item + '\0';
            bytes += '\0';
          }
          size = -1;
          break;
        }
        case kPendingDate:
        case kPendingTime: {
          const org::OrgDateTime* current = dateTimeField(p.id, rec);
          if (current == nullptr) return missing(__LINE__, p.id);
          org::OrgDateTime v = *current;
          // The no-date value has no time of day to keep.
          if (v.wYear == org::kNoDate.wYear) v = org::OrgDateTime{};
          const org::OrgDateTime given = dtOf(p.bytes);
          // A date replaces year, month and day and keeps the stored time. A time keeps the stored
          // date.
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
      // The first refused write stops the loop; fields written before it stay written.
      if (api_->fieldWrite(rec, p.id, size, bytes.data()) != 1)
        return report(__LINE__, kMsgWriteFailed, api_->lastError());
      p.consumed = true;
    }
    return S_OK;
  }

  HRESULT writeDateTime(int32_t rec, uint32_t id, const org::OrgDateTime& v) {
    if (api_->fieldWrite(rec, id, 8, &v) != 1) return report(__LINE__, kMsgWriteFailed, api_->lastError());
    return S_OK;
  }

  // The start time of day and the duration: field 6's time, field 7 = field 6 + duration (ending 23:55:00 at
  // the latest on the same day).
  HRESULT startAndDuration(int32_t rec, int32_t status) {
    // Only the Calendar, To Do and Calls sections take a start time and a duration.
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
    // Rounded down to 5 minutes. For example, 38220 seconds (10:37) gives 38100 (10:35).
    if (sectionCode_ == kCalendar && start >= 0) start = start / 300 * 300;
    if (durationFromEnd_ && endTime_ >= 0) {
      // An end time is measured against the given start or else the record's own; never before it.
      const int32_t from = start >= 0 ? start : stored ? secondsOfDay(*stored) : 0;
      // For example, an end at 39600 from a start at 36000 gives 60 minutes; an end before the
      // start gives 0.
      duration = std::max(endTime_ - from, 0) / 60;
    }
    // With neither a start nor a duration the record's times are left alone.
    if (start < 0 && duration < 0) return S_OK;
    if (stored == nullptr) return missing(__LINE__, 6);
    org::OrgDateTime first = *stored;
    if (start >= 0) {
      first.bHour = static_cast<uint8_t>(start / 3600);
      first.bMinute = static_cast<uint8_t>(start / 60 % 60);
      first.bSecond = static_cast<uint8_t>(start % 60);
      const HRESULT hr = writeDateTime(rec, 6, first);
      if (hr != S_OK) return hr;
      // A start without a duration sets the end to the same time.
      if (duration < 0) return writeDateTime(rec, 7, first);
    }
    if (duration >= 0) {
      org::OrgDateTime end = first;
      const int64_t seconds = secondsOfDay(first) + static_cast<int64_t>(duration) * 60;
      // A duration past the day's end stops at 23:55:00 on the same day.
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

  // The step finds the record's existing alarm, applies pending values 1001 to 1006, and works out
  // before or after from the dates. It then writes into the existing alarm on a modify, or inserts
  // a new one.
  HRESULT alarmStep(int32_t rec, int32_t status) {
    int32_t alarmRec = 0;
    uint8_t alarmKey[8] = {};
    const void* flag = api_->fieldRead(rec, org::kAlarmFlagField);
    if (flag != nullptr && readU32(flag) != 0 && api_->alarmKey(rec, alarmKey) == 1 && alarmSection_ != 0)
      alarmRec = api_->recordFind(alarmSection_, alarmKey);
    const bool hadAlarm = alarmRec != 0;
    const bool modify = status == 4 && hadAlarm;
    HRESULT hr = S_OK;
    auto done = [&](HRESULT result) {
      if (alarmRec != 0) api_->recordRelease(alarmRec);
      return result;
    };
    // Runs only on a modify of a record with an alarm, or when an alarm label changed.
    if (!modify && !alarmChanged_) return done(S_OK);

    const org::OrgDateTime* base = dateTimeField(6, rec);
    if (base == nullptr) return done(missing(__LINE__, 6));
    org::OrgDateTime time = *base;
    org::OrgAlarmBlock block{};
    std::string tune = alarmTune_, message;
    // Defaults for a new alarm: offset 5, before the record, not displayed, and the tune from
    // string 200.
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
      // The display flag is the inverse of the stored no-display value.
      block.fDisplay = readU32(noDisplay) == 0 ? 1 : 0;
    }
    auto store = [&](uint32_t id, int32_t size, const void* v) {
      if (!modify || hr != S_OK) return;
      if (api_->fieldWrite(alarmRec, id, size, v) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
    };
    // Newest first, so for a repeated label the oldest value is applied last.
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
          // An explicit alarm time sets the offset to 0.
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
    // 1 when the alarm falls on an earlier day, or on the same day at or before the record's time.
    // For example, a record at 10:00 with an alarm at 09:45 gives 1.
    block.uiBeforeAfter =
        alarmDay < recordDay || (alarmDay == recordDay && secondsOfDay(*base) >= secondsOfDay(time)) ? 1 : 0;
    // An alarm is inserted for a new record only when it is displayed, and on a modify only when
    // the record had none.
    const bool insert = (status != 4 && block.fDisplay != 0) || (status == 4 && !hadAlarm);
    if (insert) {
      block.lpTime = &time;
      block.tune = tune.c_str();
      block.message = message.c_str();
      if (api_->alarmInsert(session_->hDataFile, rec, &block) != 1) {
        hr = reportText(__LINE__, "OrgAPIAlarmInsert", kMsgCannotShow, static_cast<HRESULT>(api_->lastError()));
        const std::pair<const char*, int32_t> values[] = {
            {"uiOffset", static_cast<int32_t>(block.uiOffset)}, {"uiBeforeAfter", static_cast<int32_t>(block.uiBeforeAfter)},
            {"fDisplay", block.fDisplay}, {tune.c_str(), 0}, {message.c_str(), 0},
            {"lpTime->wYear", time.wYear}, {"lpTime->bMonth", time.bMonth}, {"lpTime->bDay", time.bDay},
            {"lpTime->bHour", time.bHour}, {"lpTime->bMinute", time.bMinute}, {"lpTime->bSecond", time.bSecond},
            {"lpTime->gmtOffset", time.gmtOffset}};
        // After a failed insert every block value is logged as its own entry.
        for (const auto& [text, value] : values) reportText(__LINE__, text, kMsgCannotShow, static_cast<HRESULT>(value));
      }
    }
    return done(hr);
  }

  HRESULT deleteByKey(const uint32_t key[2]) {
    if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgNotFound, 0);
    const std::string k = keyBytes(key);
    const int32_t rec = api_->recordFind(section_, k.data());
    if (rec == 0) {
      report(__LINE__, kMsgNotFound, 0);
      // A key that is not found is still reported, but the result is S_OK.
      return S_OK;  // already gone
    }
    HRESULT hr = S_OK;
    if (api_->recordDelete(rec) != 1) hr = report(__LINE__, kMsgDeleteFailed, 1);
    api_->recordRelease(rec);
    return hr;
  }

  // ---- configuration -----------------------------------------------------------------------------------------

  void readConfiguration() {
    char notesVer[11];
    platform::profile::getString(configPath_, "VERSION", "NOTESVER", "", notesVer);
    std::vector<char> fix(2049);
    platform::profile::getString(configPath_, "REMAPFLDS", "FIXVERSIONS", "", fix);
    // An empty NOTESVER occurs in every text.
    if (std::strstr(fix.data(), notesVer) != nullptr) {
      std::vector<char> index(2049);
      platform::profile::getString(configPath_, "REMAPFLDS", "FLDINDEX", "", index);
      // Renaming is turned on only by a non-empty FLDINDEX.
      if (index[0] != '\0') {
        fieldIndex_ = index.data();
        renaming_ = true;
      }
    }
    configCopy_ = configPath_;
  }

  void renameFields() {
    if (!renaming_) return;
    for (FieldEntry& e : fields_) {
      // A label is renamed only when FLDINDEX holds it in parentheses, such as "(Subject)". The
      // new name comes from the REMAPFLDS entry of that label and is cut to 63 bytes.
      if (fieldIndex_.find("(" + e.label + ")") == std::string::npos) continue;
      char value[kLabelMax + 2];
      platform::profile::getString(configPath_, "REMAPFLDS", e.label, "", value);
      if (value[0] != '\0') e.label = std::string(value, ::strnlen(value, kLabelMax));
    }
  }

  // ---- stored passwords --------------------------------------------------------------------------------------

  // The registry key of the data file's stored password (created when missing).
  platform::Result<reg::Key> passwordKey() {
    // Only the file name is used, so files of the same name in different folders share one stored
    // password.
    const std::string file = platform::path::nameOf(fieldText(session_->szDataFile, 260));
    return reg::Key::create(reg::Root::ClassesRoot, std::string(kPasswordKey) + "\\" + file);
  }

  void readStoredPassword() {
    userName_.clear();
    password_.clear();
    // The path passed to init is taken up to 256 bytes.
    pathCopy_ = fieldText(session_->szDataFile, 256);
    auto key = passwordKey();
    if (!key) return;
    // Read by byte length: a stored byte may be NUL (a 0xCF in the password).
    std::vector<uint8_t> bytes(kPasswordMax);
    const reg::QueryResult q = key->queryValue("", bytes);
    // A missing value leaves the password empty.
    if (q.status != 0) return;
    password_ = scramble(std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(q.size, kPasswordMax)));
  }

  HRESULT storePassword(const std::string& password) {
    auto key = passwordKey();
    if (!key) return E_FAIL;
    const std::string stored = scramble(password);
    // Written as a string-type value of the scrambled bytes.
    auto set = key->setValue("", reg::Type::String,
                             {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()});
    return set ? S_OK : E_FAIL;
  }

  // ---- dialogs -----------------------------------------------------------------------------------------------

  // 0 with the entered password, 4017 (Cancel or closed) or 4031 (not shown, or ended unanswered).
  int32_t askPassword() {
    PasswordDialog dialog(ownResources(), password_);
    // The dialog runs against this module's resources, starting from the current password.
    const int result = dialog.doModal();
    if (result == platform::ui::IDOK) {
      password_ = dialog.password();
      return 0;
    }
    return result == -1 ? kMsgCannotShow : kMsgCancelled;
  }

  int32_t askSection(const std::vector<std::string>& names, std::string& chosen) {
    // The dialog also shows the data file path.
    SectionDialog dialog(ownResources(), names, fieldText(session_->szDataFile, 260));
    const int result = dialog.doModal();
    if (result == -1) return kMsgCannotShow;
    if (result != platform::ui::IDOK) return kMsgCancelled;
    // OK with no name selected is no choice.
    if (dialog.chosen() < 0 || dialog.chosen() >= static_cast<int>(names.size())) return kMsgCancelled;
    chosen = names[static_cast<size_t>(dialog.chosen())];
    return 0;
  }

  // ---- the data file -----------------------------------------------------------------------------------------

  void backUp() {
    const std::string path = fieldText(session_->szDataFile, 260);
    // Marked before copying, so a failed or skipped backup is not tried again for this session.
    // Notes installs make no copy.
    backedUpSessions().insert(session_->hApiSession);
    if (notesInstall()) return;
    auto copied = platform::fs::copyFile(path, backupPath(path), false);
    if (!copied) reportText(__LINE__, "backup of '" + path + "': " + copied.error().text(), kMsgBackup,
                            static_cast<HRESULT>(copied.error().code));
  }

  int32_t tryOpen(int32_t mode) {
    const std::string path = fieldText(session_->szDataFile, 260);
    // The mode is passed as given and the handle stored in the session. A zero handle turns the
    // library's last error into a message id.
    session_->hDataFile = api_->fileOpen(session_->hApiSession, 0, path.c_str(), password_.c_str(), mode, 3);
    return session_->hDataFile != 0 ? 0 : openErrorMessage(api_->lastError(), notesInstall());
  }

  // Resets per-record values and the field table, supplies a template when needed, makes the
  // backup, then opens with the stored password. It asks for a password when the open fails,
  // reopens on a file in use, and converts the file when the library asks.
  HRESULT openDataFile(bool backupFlag) {
    resetRecordValues();
    fields_.clear();
    const std::string path = fieldText(session_->szDataFile, 260);
    const std::string kind = fieldText(session_->szInstallType, 20);
    if (!notesInstall()) {
      const platform::fs::Attributes a = platform::fs::attributes(path);
      // Outside Notes installs, a missing, read-only or directory path gets the template for the
      // install type copied to it.
      if (!a.exists || a.readOnly || a.directory) {
        const std::string templ =
            platform::path::join(platform::module::folder(platform::module::thisModule()),
                                 kind == "97GS" ? kTemplate97GS : kTemplatePlain);
        auto copied = platform::fs::copyFile(templ, path, true);  // never over an existing file
        if (!copied)
          return reportText(__LINE__, "CopyFile failed", kMsgTemplateCopy,
                            static_cast<HRESULT>(copied.error().code));
      }
    }
    if (backupFlag) backUp();
    if (sectionCode_ == kPlanner) fillPlanner();

    int32_t id = tryOpen(5);
    // Up to three prompts, so at most four opens with mode 5. Cancel or a dialog that cannot be
    // shown ends the rounds with its message id.
    for (int round = 0; id == kMsgOpenFailed && round < 3; ++round) {
      const int32_t asked = askPassword();
      if (asked != 0) {
        id = asked;
        break;
      }
      storePassword(password_);  // every confirmed password is kept, before it is tried
      id = tryOpen(5);
    }
    // A file in use is opened once more, with mode 3 when backing up and mode 2 otherwise.
    if (id == kMsgFileInUse) id = tryOpen(backupFlag ? 3 : 2);
    if (id != 0) return report(__LINE__, id, static_cast<HRESULT>(id));

    // In state 5 the file value is stored in the settings. A nonzero value that converts makes the
    // file close and reopen with the same password; a failed conversion keeps the open file.
    if (api_->fileState(session_->hDataFile) == 5) {
      int32_t value = 0;
      const int32_t given = api_->fileValue(session_->hDataFile, &value);
      session_->nFileState = value;
      if (given == 1 && value != 0 && api_->fileConvert(session_->hDataFile, 0) == 1) {
        api_->fileClose(session_->hDataFile);
        const int32_t again = tryOpen(5);
        if (again != 0) return report(__LINE__, again, static_cast<HRESULT>(again));
      }
    }
    return S_OK;
  }

  void fillPlanner() {
    planner_.assign(15, std::string());
    const std::string text = ownString(205, 4096);
    size_t at = 0;
    // Resource 205 is split at '|' into up to 15 names of at most 63 bytes. For example, "A|B"
    // fills names 0 and 1, and the rest stay empty.
    for (size_t i = 0; i < 15 && at <= text.size(); ++i) {
      size_t bar = text.find('|', at);
      if (bar == std::string::npos) bar = text.size();
      planner_[i] = text.substr(at, std::min<size_t>(bar - at, 63));
      at = bar + 1;
    }
  }

  // ---- the section -------------------------------------------------------------------------------------------

  void releaseSection() {
    // The name and the table are cleared as well, so openSection opens the section again.
    releaseRecords();
    if (api_ != nullptr) {
      if (section_ != 0) api_->sectionClose(section_);
      if (alarmSection_ != 0) api_->sectionClose(alarmSection_);
    }
    section_ = alarmSection_ = 0;
    openedName_.clear();
    fields_.clear();
  }

  // The section's name (0) or the message id that ends the choice.
  int32_t chooseSection(std::string& name) {
    // A section named in the settings is used without listing.
    name = fieldText(session_->szSection, 260);
    if (!name.empty()) return 0;
    std::vector<unsigned char> entries;
    int32_t capacity = kSectionListStep;
    int32_t result = 0;
    while (true) {
      entries.assign(static_cast<size_t>(capacity) * org::kSectionEntrySize, 0);
      int32_t count = capacity;
      result = api_->sectionList(session_->hDataFile, entries.data(), &count);
      if (result != 1) {
        // An answer of -1 ends the choice with kMsgSectionNotFound.
        if (result == -1) return kMsgSectionNotFound;
        // Any other answer ends the growth, and the count given back is clamped to the entries the
        // buffer holds. For example, capacity 40 with count 27 reads 27 entries.
        capacity = std::clamp(count, 0, capacity);
        break;
      }
      if (capacity >= kSectionListLimit) return kMsgSectionNotFound;
      capacity += kSectionListStep;
    }
    std::vector<std::string> matching;
    for (int32_t i = 0; i < capacity; ++i) {
      const unsigned char* e = entries.data() + static_cast<size_t>(i) * org::kSectionEntrySize;
      // The section code is read as a little-endian 32-bit value from the entry bytes.
      const int32_t code = static_cast<int32_t>(
          e[org::kSectionEntryCodeOffset] | e[org::kSectionEntryCodeOffset + 1] << 8 |
          e[org::kSectionEntryCodeOffset + 2] << 16 | static_cast<uint32_t>(e[org::kSectionEntryCodeOffset + 3]) << 24);
      // A Notepad may be listed under either of its codes.
      const bool match = code == sectionCode_ ||
                         (sectionCode_ == kNotepad && code == kNotepadOld);
      if (!match) continue;
      const char* n = reinterpret_cast<const char*>(e + org::kSectionEntryNameOffset);
      // The name is bounded by the end of its entry.
      matching.emplace_back(n, ::strnlen(n, org::kSectionEntrySize - org::kSectionEntryNameOffset));
    }
    // With no matching section the result is kMsgCancelled, and no dialog is shown.
    if (matching.empty()) return kMsgCancelled;  // nothing to choose from: no dialog
    // One match, or an unattended run, takes the first match without asking.
    if (matching.size() == 1 || unattended_) {
      name = matching.front();
      return 0;
    }
    return askSection(matching, name);
  }

  HRESULT openSection() {
    std::string name;
    const int32_t chosen = chooseSection(name);
    if (chosen != 0) return report(__LINE__, chosen, static_cast<HRESULT>(chosen));
    if (!name.empty() && name.size() <= kSectionNameMax) {
      // The chosen name is written back with its NUL, so the next StartUp uses it without listing.
      std::memcpy(session_->szSection, name.c_str(), name.size() + 1);
    }
    sectionName_ = name;
    // Each opening starts a new pass: the first record comes first, and no alarm time is carried over.
    recordId_ = 0;
    alarmTime_ = -1;
    // The category names are needed whichever pass opened the file.
    if (sectionCode_ == kPlanner) fillPlanner();
    // The same section still open in this object (a StartUp per cleansed record) is used as it is.
    if (section_ != 0 && openedName_ == name && openedCode_ == sectionCode_) return S_OK;
    releaseSection();

    const int32_t section = api_->sectionOpen(session_->hDataFile, name.c_str());
    if (section == 0) return report(__LINE__, kMsgSectionNotFound, static_cast<HRESULT>(kMsgSectionNotFound));
    section_ = section;
    // Opened beside the section. A zero here means no existing alarm can be found, but alarmStep
    // may still insert one.
    alarmSection_ = api_->sectionOpen(session_->hDataFile, org::kReminderSection);
    openedName_ = name;
    openedCode_ = sectionCode_;
    const int32_t count = api_->fieldCount(section_);
    // A section with no fields cannot be read or written.
    if (count <= 0) return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
    std::vector<FieldEntry> table;
    // The reservation is capped at 4096 entries, whatever count the library gives.
    table.reserve(static_cast<size_t>(std::min(count, 4096)));
    if (api_->fieldEnum(section_, &collectField, &table) == 0 || table.empty())
      return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
    fields_ = std::move(table);
    // Renaming runs before any lookup can use the table; types are then fetched by id.
    renameFields();
    for (FieldEntry& e : fields_) e.type = api_->fieldType(section_, e.id);
    return S_OK;
  }

  // The log and the session.
  ComPtr<ILegacyErrorLog> log_;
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
  // Fifteen category names, filled only for the Planner. Planner reading and category lookup index
  // into them.
  std::vector<std::string> planner_;

  // Per-record values.
  uint32_t recordId_ = 0;
  uint32_t keyPair_[2] = {0, 0};
  // These per-record values use -1 for not given and are reset by resetRecordValues at each
  // BeginWriteRecord.
  int32_t duration_ = -1;
  int32_t callEndTime_ = -1;
  int32_t startTime_ = -1;
  int32_t todoStartDay_ = -1;
  int32_t todoDueDay_ = -1;
  int32_t alarmTime_ = -1;
  // 999 until a BeginWriteRecord of type 4 sets 1. normaliseToDo recomputes it unless it is 4.
  int32_t todoState_ = 999;
  // Nonzero makes alarmStep run for records that are not modifies of an existing alarm.
  int32_t alarmChanged_ = 0;
  int32_t endTime_ = -1;          // a Calendar end time given (seconds of the day)
  bool durationFromEnd_ = false;  // the duration comes from that end time
  int32_t importStatus_ = 0;
  uint32_t oldKey_[2] = {0, 0};   // the record a write replaces or modifies
  std::vector<Pending> pending_;  // in the order given
  // Set by ValidateSingleTodoDate and never cleared for the object's life.
  bool singleStart_ = false;
  bool singleDue_ = false;
  // Cleansing values set by StartDateTime and read by the end-date rules of the same record.
  int32_t cleanseStartDay_ = -1;
  bool calendarEndDiffers_ = false;
  CV_Date date_;
  CV_Time time_;

  // Login.
  std::string userName_;
  std::string password_;
  std::string pathCopy_;

  // The text handed to the engine by GetField and CleanseField. Its buffer changes on the next
  // such call or on ShutDown.
  std::string output_;
};

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  // Built once on first use: one class under its CLSID, with type library version 1.0.
  static const r::Server s = [] {
    r::Server s;
    s.name = "VerdelApi";
    s.classes = {r::serverClass<VerdelApi>(kVerdelApiClsid)};
    s.typeLibrary = r::TypeLibrary{kVerdelApiTypeLib, 1, 0, "VerdelApi 1.0 Type Library"};
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace organizer

NIMBO_MODULE_INFO("VerdelApi.DLL")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  // Class objects come from the single server description.
  return connectors::registration::getClassObject(organizer::server, clsid, iid, out);
}
// Unloading is decided by the COM layer's object count.
extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return platform::com::canUnloadNow(); }
extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return connectors::registration::dllRegisterServer(organizer::server, platform::module::thisModule());
}
// Removes the stored passwords with the class: they are kept below the class's key. Always S_OK.
extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  namespace reg = platform::reg;
  // A missing class key skips the password removal; its result, and the unregistration's, is
  // ignored.
  if (auto cls = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}")) {
    (void)cls->deleteTree("PASSWORD");
  }
  (void)connectors::registration::dllUnregisterServer(organizer::server, platform::module::thisModule());
  return S_OK;
}
