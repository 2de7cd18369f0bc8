// File: organizer/api/verdel_api.cpp
// The COM class VerdelApi: the session (StartUp, ShutDown, CloseApi), the choice and opening of a section and
// its field table, the data file (template, backup, opening with the stored password and the password rounds,
// the conversion step), the stored passwords and the two dialogs. Record reading and writing come with the
// record slots; until then those slots answer E_NOTIMPL.
#include "organizer/api/verdel_api.h"

#include <algorithm>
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
constexpr size_t kIdTextSize = 64;  // the connector's record-id and key text buffers
constexpr int32_t kMsgNoMoreRecords = 4006;
constexpr int32_t kMsgMissingValue = 4018;
constexpr int32_t kMsgOldDate = 4543;
constexpr size_t kLabelMax = 63;        // a field table label is char[64]
constexpr size_t kPasswordMax = 260;
constexpr size_t kSectionNameMax = 259;
constexpr int32_t kSectionListStep = 20;
constexpr int32_t kSectionListLimit = 20000;  // entries; a library asking for more is refused (4033)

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

platform::Result<const OrgApi*> orgApi() {
  static OrgApi api{};
  static bool bound = false;
  if (bound) return &api;
  ASSIGN_OR_RETURN(platform::module::Handle h, platform::module::load("orgapi32.dll"));
  auto get = [&](uint16_t ordinal, auto& slot) -> platform::Result<void> {
    ASSIGN_OR_RETURN(void* p, platform::module::symbol(h, ordinal));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    return {};
  };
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
    for (uint16_t i = 0; i < 7; ++i) RETURN_IF_ERROR(get(static_cast<uint16_t>(500 + i), api.create[i]));
    RETURN_IF_ERROR(get(520, api.noteLength));
    RETURN_IF_ERROR(get(700, api.alarmInsert));
    RETURN_IF_ERROR(get(702, api.alarmKey));
    RETURN_IF_ERROR(get(813, api.listLength));
    return {};
  }();
  if (!all) {
    platform::module::free(h);
    return all.error();
  }
  bound = true;  // the library stays loaded for the life of the process
  return &api;
}

// API sessions whose import backup has been made (at most once per session, before its first write).
std::set<int32_t>& backedUpSessions() {
  static std::set<int32_t> s;
  return s;
}

// A NUL-terminated text of at most max bytes from a fixed-size field.
std::string fieldText(const char* text, size_t max) { return std::string(text, ::strnlen(text, max)); }

platform::res::Bundle ownResources() {
  auto bundle = platform::res::Bundle::of(platform::module::thisModule());
  return bundle ? *bundle : platform::res::Bundle();
}

std::string ownString(uint32_t id, size_t max) {
  auto text = ownResources().string(id);
  if (!text) return {};
  return text->substr(0, max);
}

// One field of the open section.
struct FieldEntry {
  std::string label;  // at most 63 bytes
  uint32_t id = 0;
  uint32_t type = 0;
};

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
  const std::string& password() const { return password_; }

 protected:
  bool onInitDialog() override {
    platform::ui::sendMessage(item(202), platform::ui::EM_LIMITTEXT, 80, 0);
    setItemText(202, password_.substr(0, 80));
    setFocusTo(202);
    return false;
  }
  void onOk() override {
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
  int chosen() const { return chosen_; }

 protected:
  bool onInitDialog() override {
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

class VerdelApi final : public com::Object<VerdelApi, connectors::Shim<VerdelApi, IVerdelApi>> {
 public:
  VerdelApi() {
    resetRecordValues();
    verbosity_ = platform::profile::getInt(platform::profile::winIni(), "CVWIN", "TranslatorLogVerbosity", 0);
    alarmTune_ = ownString(200, 80);
    planner_.assign(15, std::string());
    configPath_ = platform::path::join(platform::fs::currentDirectory(), kConfigFile);
    readConfiguration();
  }

  ~VerdelApi() { releaseSection(); }

  // ---- session ---------------------------------------------------------------------------------------------

  Answer doStartUp(char*, char*, OrgSessionSettings* oSess, char bIEFlag, IUtility* pUtility) {
    if (pUtility == nullptr) return E_POINTER;
    // One log reference per object: a repeated StartUp (one per cleansed record) takes no second one.
    if (!log_ || utility_ != pUtility) {
      ComPtr<ILegacyErrorLog> log;
      const HRESULT hr = connectors::getInterface(pUtility, log);
      if (FAILED(hr)) return hr;
      log_ = std::move(log);
      utility_ = pUtility;
    }
    trace(__LINE__);
    if (oSess == nullptr) return report(__LINE__, kMsgMemory, E_POINTER);
    session_ = oSess;
    unattended_ = oSess->bUnattended != 0;
    if (output_.empty()) output_.assign(kOutputBufferSize, '\0');

    auto api = orgApi();
    if (!api) {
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
      return openSection();
    }

    userName_.clear();
    password_.clear();
    pathCopy_.clear();
    readStoredPassword();
    int32_t error = 0;
    const int32_t h = api_->init(0, nullptr, 0, 0, pathCopy_.c_str(), userName_.c_str(), password_.c_str(), 0, &error);
    if (h == 0 || error != 0) {
      char text[160];
      std::snprintf(text, sizeof text, "OrgAPIInit(\"%s\", \"%s\", %d) failed, lOrgError=%ld", "", "", 0,
                    static_cast<long>(error));
      const int32_t id = notesInstall() ? kMsgNotesFile : error > 0 ? kMsgInitRefused : kMsgInitFailed;
      return reportText(__LINE__, text, id, E_FAIL);
    }
    oSess->hApiSession = h;
    const HRESULT hr = openDataFile(bIEFlag != 0);
    if (hr != S_OK) return hr;
    return openSection();
  }

  Answer doShutDown(uint32_t) {
    output_.clear();
    output_.shrink_to_fit();
    releaseSection();
    log_.reset();
    utility_ = nullptr;
    return S_OK;
  }

  Answer doSetRecordType(int32_t type, int32_t subType, unsigned char* section, char) {
    if (type != 0 && type != 3 && type != 4 && type != 6) return E_FAIL;
    recordSection_ = section ? fieldText(reinterpret_cast<const char*>(section), kSectionNameMax) : std::string();
    recordType_ = type;
    subType_ = subType;
    sectionCode_ = sectionCodeOf(type, subType);
    return S_OK;
  }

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
    configCopy_.clear();
    fieldIndex_.clear();
    renaming_ = false;
    planner_.clear();
    sectionName_.clear();
    if (session_ != nullptr && api_ != nullptr) {
      releaseSection();
      if (session_->hDataFile != 0) api_->fileClose(session_->hDataFile);
      if (session_->hApiSession != 0) {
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
    if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgNoMoreRecords, kMsgNoMoreRecords);
    while (true) {
      // A record still held (no EndReadRecord after it) is let go before the next one.
      releaseRecords();
      const int32_t rec = api_->recordNext(section_, recordId_ == 0 ? -1 : -2);
      if (rec == 0) return report(__LINE__, kMsgNoMoreRecords, kMsgNoMoreRecords);
      record_ = rec;
      recordId_ = api_->recordId(rec);
      if (recordId_ == 0) return report(__LINE__, kMsgMissingValue, kMsgMissingValue);
      alarmTime_ = -1;
      writeRecordId(recordIdText);
      const HRESULT keyResult = writeKey(keyText);
      if (sectionCode_ == kPlanner) {
        const org::OrgDateTime* start = dateTimeField(6);
        if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
        if (start->wYear <= 1900) continue;  // planner rows of 1900 or earlier are not exported
      }
      if (dated()) {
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
    std::snprintf(*out, kIdTextSize, "%lu", static_cast<unsigned long>(recordId_));
    return S_OK;
  }

  HRESULT writeKey(char** out) {
    if (out == nullptr || *out == nullptr) return E_POINTER;
    (*out)[0] = '\0';
    const int32_t at = lookup(org::kUniqIdLabel);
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
    output_.clear();
    const std::string name = fieldText(label, 4096);
    const int32_t at = lookup(name);
    if (at < 0) return reportText(__LINE__, name, kMsgMemory, kMsgMemory);
    std::string text;
    HRESULT hr = at >= 1000 ? syntheticText(at, text) : fieldValueText(static_cast<size_t>(at), dataType, text);
    if (hr != S_OK) return hr;
    output_ = std::move(text);
    if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
    *out = output_.data();
    return S_OK;
  }

  Answer doGetRepeatInfo(IRepeat* repeat) {
    if (repeat == nullptr) return E_POINTER;
    repeat->SetRepeatType(0);
    repeat->SetFrequency(1);
    repeat->SetNumDaysToRepeat(1);
    if (sectionCode_ == kAnniversary) {
      const void* yearly = record_ ? api_->fieldRead(record_, 16) : nullptr;
      if (yearly == nullptr) return report(__LINE__, kMsgMissingValue, 16);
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
    const std::string value = in ? fieldText(in, 1u << 20) : std::string();
    std::optional<std::string> adjusted = cleanse(name, dataType, value);
    if (adjusted) {
      output_ = std::move(*adjusted);
      if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
      *out = output_.data();
    }
    return S_OK;
  }

  // Failures at the boundary (a thrown exception) go to the engine's log when it is known.
  void reportBoundaryFailure(std::string_view method, const platform::Error& e) {
    if (log_) log_->LogErrorText(kSourceFile, 0, (std::string(method) + ": " + e.text()).c_str(), kMsgMemory, E_FAIL);
  }

 private:
  static int32_t sectionCodeOf(int32_t type, int32_t subType) {
    switch (type) {
      case 0: return subType == 1 ? kAnniversary : subType == 2 ? kPlanner : kCalendar;
      case 3: return kAddress;
      case 4: return subType == 9 ? kCalls : kToDo;
      case 6: return kNotepad;
      default: return 0;
    }
  }

  int32_t lookup(std::string_view label) const {
    std::vector<std::string> labels;
    labels.reserve(fields_.size());
    for (const FieldEntry& e : fields_) labels.push_back(e.label);
    return internal::lookupLabel(labels, label);
  }

  bool notesInstall() const { return session_ && fieldText(session_->szInstallType, 20) == "97GSNSF"; }

  HRESULT report(int32_t line, int32_t id, HRESULT code) {
    if (!log_) return FAILED(code) ? code : E_FAIL;
    return log_->LogErrorCode(kSourceFile, line, id, code);
  }
  HRESULT reportText(int32_t line, const std::string& text, int32_t id, HRESULT code) {
    if (!log_) return FAILED(code) ? code : E_FAIL;
    return log_->LogErrorText(kSourceFile, line, text.c_str(), id, code);
  }
  void trace(int32_t line) {
    if (log_) log_->LogErrorCode(kSourceFile, line, 0, 0);
  }

  void resetRecordValues() {
    duration_ = -1;
    callEndTime_ = -1;
    startTime_ = -1;
    todoStartDay_ = -1;
    todoDueDay_ = -1;
    alarmChanged_ = false;
    recordId_ = 0;
    keyPair_[0] = keyPair_[1] = 0;
  }

  // ---- records -----------------------------------------------------------------------------------------------

  bool dated() const {
    return sectionCode_ == kCalendar || sectionCode_ == kPlanner || sectionCode_ == kToDo ||
           sectionCode_ == kAnniversary || sectionCode_ == kCalls;
  }

  void releaseRecords() {
    if (api_ != nullptr) {
      if (record_ != 0) api_->recordRelease(record_);
      if (alarmRecord_ != 0) api_->recordRelease(alarmRecord_);
    }
    record_ = alarmRecord_ = 0;
  }

  static uint32_t readU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint16_t readU16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }

  const org::OrgDateTime* dateTimeField(uint32_t id, int32_t rec = 0) const {
    const void* v = api_->fieldRead(rec ? rec : record_, id);
    return static_cast<const org::OrgDateTime*>(v);
  }

  static int32_t dayNumber(const org::OrgDateTime& dt) {
    CV_Date d(dt.wYear, dt.bMonth, dt.bDay);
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

  HRESULT missing(int32_t line, uint32_t id) { return report(line, kMsgMissingValue, static_cast<HRESULT>(id)); }

  HRESULT phoneText(uint32_t phone, uint32_t ext, std::string& text) {
    auto p = textField(phone);
    if (!p) return missing(__LINE__, phone);
    auto e = textField(ext);
    if (!e) return missing(__LINE__, ext);
    text = *p;
    if (!e->empty()) text += " x" + *e;  // any extension comes back as it was written
    return S_OK;
  }

  // The text of a synthetic label of the current record.
  HRESULT syntheticText(int32_t number, std::string& text) {
    if (record_ == 0) return report(__LINE__, kMsgMissingValue, 0);
    char buffer[64];
    auto alarmText = [&](uint32_t id) -> HRESULT {
      if (alarmRecord_ == 0) return S_OK;
      auto t = textField(id, alarmRecord_);
      if (!t) return missing(__LINE__, id);
      text = *t;
      return S_OK;
    };
    switch (number) {
      case 1001: return alarmDate(text);
      case 1002: {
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
        if (alarmRecord_ != 0 && alarmTime_ >= 0) text = timeText(alarmTime_ / 3600, alarmTime_ / 60 % 60);
        return S_OK;
      case 1006: return alarmText(org::kAlarmTune);
      case 1007:
      case 1024:
      case 1025:
      case 1026: {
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
          std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(std::max<int64_t>(minutes, 0)));
          text = buffer;
        } else if (number == 1024) {
          const bool eight = [](const org::OrgDateTime& t) {
            return t.bHour == 8 && t.bMinute == 0 && t.bSecond == 0;
          }(*start);
          const bool endEight = end->bHour == 8 && end->bMinute == 0 && end->bSecond == 0;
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
      int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
      t = total - days * 86400;
      day += static_cast<int32_t>(days);
    };
    switch (unit) {
      case 0: shift(amount * 60); break;
      case 1: shift(amount * 3600); break;
      case 2: day += static_cast<int32_t>(before ? -amount : amount); break;
      case 3:
      case 4: {
        const unsigned n = static_cast<unsigned>(amount);
        if (unit == 3) before ? d.SubMonths(n) : d.AddMonths(n);
        else before ? d.SubYears(n) : d.AddYears(n);
        day = d.IsValid() ? d.GetNumberOfDays() : -1;
        break;
      }
      default: break;
    }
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
            if (i < 15 && i < planner_.size()) text = planner_[i];
          }
        }
        break;
      case org::kTypeList: {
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
        if (sectionCode_ == kToDo && at == 16) {
          const void* state = api_->fieldRead(record_, 17);
          if (state == nullptr || readU32(state) != 4) break;  // no completion date unless completed
        }
        if (dataType == 'D') {
          if (dt->wYear > 1801) text = dateText(*dt);
        } else if (dataType == 'T') {
          text = timeText(dt->bHour, dt->bMinute);
        }
        break;
      }
      case org::kTypeNote: {
        const int32_t length = api_->noteLength(record_, f.id);
        if (length <= 0) break;
        std::string_view note(static_cast<const char*>(v), static_cast<size_t>(length));
        while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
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
    if (dataType == 'P') {
      std::string out = value;
      for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = ' ';
      return out;
    }
    auto number = [](const std::string& v, long& n) {
      char* end = nullptr;
      n = std::strtol(v.c_str(), &end, 10);
      return !v.empty() && end != v.c_str();
    };
    long n = 0;
    auto dayOf = [](const std::string& v) -> int32_t {
      if (v.empty()) return 0;
      CV_Date d(v.c_str());
      return d.IsValid() ? d.GetNumberOfDays() : 0;
    };
    if (sectionCode_ == kPlanner) {
      if (label == "Row") {
        if (!number(value, n) || n < 1 || n > 8) return value == "1" ? std::nullopt : std::optional<std::string>("1");
      } else if (label == "KeyID") {
        if (!number(value, n) || n < 0 || n > 14)
          return value == "2" ? std::nullopt : std::optional<std::string>("2");
      }
    } else if (sectionCode_ == kToDo) {
      if (label == "OrgPriority") {
        if (!value.empty() && (!number(value, n) || n < 0 || n > 2)) return std::string("2");
      } else if (label == "StartDateTime") {
        cleanseStartDay_ = dayOf(value);
      } else if (label == "EndDateTime") {
        if (value.empty() && cleanseStartDay_ > 0) return dateTextOfDay(cleanseStartDay_);
      }
    } else if (sectionCode_ == kCalendar) {
      if (label == "StartDateTime") {
        cleanseStartDay_ = dayOf(value);
      } else if (label == "CalendarEDate") {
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
        return timeText(t.GetHour(), t.GetMinute() / 5 * 5);
      } else if (label == "ItemDuration") {
        if (!number(value, n)) return std::nullopt;
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%ld", n / 5 * 5);
        return std::string(buffer);
      }
    } else if (sectionCode_ == kNotepad || sectionCode_ == kNotepadOld) {
      if (label == "Page Title" && value.empty()) return ownString(102, 255);
    } else if (sectionCode_ == kCalls) {
      if (label == "StartDateTime" && value.empty()) {
        CV_Date today;
        today.SetToCurrentDate();
        char buffer[9] = {};
        return std::string(today.ToString(buffer));
      }
    }
    if (notesInstall()) {
      if (label == "AlarmDate" || label == "AlarmTime" || label == "AlarmTune" || label == "AlarmMessage")
        return std::string();
      if (label == "DisplayAlarm") return std::string("0");
    }
    return std::nullopt;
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
      if (fieldIndex_.find("(" + e.label + ")") == std::string::npos) continue;
      char value[kLabelMax + 2];
      platform::profile::getString(configPath_, "REMAPFLDS", e.label, "", value);
      if (value[0] != '\0') e.label = std::string(value, ::strnlen(value, kLabelMax));
    }
  }

  // ---- stored passwords --------------------------------------------------------------------------------------

  // The registry key of the data file's stored password (created when missing).
  platform::Result<reg::Key> passwordKey() {
    const std::string file = platform::path::nameOf(fieldText(session_->szDataFile, 260));
    return reg::Key::create(reg::Root::ClassesRoot, std::string(kPasswordKey) + "\\" + file);
  }

  void readStoredPassword() {
    userName_.clear();
    password_.clear();
    pathCopy_ = fieldText(session_->szDataFile, 256);
    auto key = passwordKey();
    if (!key) return;
    // Read by byte length: a stored byte may be NUL (a 0xCF in the password).
    std::vector<uint8_t> bytes(kPasswordMax);
    const reg::QueryResult q = key->queryValue("", bytes);
    if (q.status != 0) return;
    password_ = scramble(std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(q.size, kPasswordMax)));
  }

  HRESULT storePassword(const std::string& password) {
    auto key = passwordKey();
    if (!key) return E_FAIL;
    const std::string stored = scramble(password);
    auto set = key->setValue("", reg::Type::String,
                             {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()});
    return set ? S_OK : E_FAIL;
  }

  // ---- dialogs -----------------------------------------------------------------------------------------------

  // 0 with the entered password, 4017 (Cancel or closed) or 4031 (not shown, or ended unanswered).
  int32_t askPassword() {
    PasswordDialog dialog(ownResources(), password_);
    const int result = dialog.doModal();
    if (result == platform::ui::IDOK) {
      password_ = dialog.password();
      return 0;
    }
    return result == -1 ? kMsgCannotShow : kMsgCancelled;
  }

  int32_t askSection(const std::vector<std::string>& names, std::string& chosen) {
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
    backedUpSessions().insert(session_->hApiSession);
    if (notesInstall()) return;
    auto copied = platform::fs::copyFile(path, backupPath(path), false);
    if (!copied) reportText(__LINE__, "backup of '" + path + "': " + copied.error().text(), kMsgBackup,
                            static_cast<HRESULT>(copied.error().code));
  }

  int32_t tryOpen(int32_t mode) {
    const std::string path = fieldText(session_->szDataFile, 260);
    session_->hDataFile = api_->fileOpen(session_->hApiSession, 0, path.c_str(), password_.c_str(), mode, 3);
    return session_->hDataFile != 0 ? 0 : openErrorMessage(api_->lastError(), notesInstall());
  }

  HRESULT openDataFile(bool backupFlag) {
    resetRecordValues();
    fields_.clear();
    const std::string path = fieldText(session_->szDataFile, 260);
    const std::string kind = fieldText(session_->szInstallType, 20);
    if (!notesInstall()) {
      const platform::fs::Attributes a = platform::fs::attributes(path);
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
    for (int round = 0; id == kMsgOpenFailed && round < 3; ++round) {
      const int32_t asked = askPassword();
      if (asked != 0) {
        id = asked;
        break;
      }
      storePassword(password_);  // every confirmed password is kept, before it is tried
      id = tryOpen(5);
    }
    if (id == kMsgFileInUse) id = tryOpen(backupFlag ? 3 : 2);
    if (id != 0) return report(__LINE__, id, static_cast<HRESULT>(id));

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
    for (size_t i = 0; i < 15 && at <= text.size(); ++i) {
      size_t bar = text.find('|', at);
      if (bar == std::string::npos) bar = text.size();
      planner_[i] = text.substr(at, std::min<size_t>(bar - at, 63));
      at = bar + 1;
    }
  }

  // ---- the section -------------------------------------------------------------------------------------------

  void releaseSection() {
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
        if (result == -1) return kMsgSectionNotFound;
        capacity = std::clamp(count, 0, capacity);
        break;
      }
      if (capacity >= kSectionListLimit) return kMsgSectionNotFound;
      capacity += kSectionListStep;
    }
    std::vector<std::string> matching;
    for (int32_t i = 0; i < capacity; ++i) {
      const unsigned char* e = entries.data() + static_cast<size_t>(i) * org::kSectionEntrySize;
      const int32_t code = static_cast<int32_t>(
          e[org::kSectionEntryCodeOffset] | e[org::kSectionEntryCodeOffset + 1] << 8 |
          e[org::kSectionEntryCodeOffset + 2] << 16 | static_cast<uint32_t>(e[org::kSectionEntryCodeOffset + 3]) << 24);
      // A Notepad may be listed under either of its codes.
      const bool match = code == sectionCode_ ||
                         (sectionCode_ == kNotepad && code == kNotepadOld);
      if (!match) continue;
      const char* n = reinterpret_cast<const char*>(e + org::kSectionEntryNameOffset);
      matching.emplace_back(n, ::strnlen(n, org::kSectionEntrySize - org::kSectionEntryNameOffset));
    }
    if (matching.empty()) return kMsgCancelled;  // nothing to choose from: no dialog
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
    alarmSection_ = api_->sectionOpen(session_->hDataFile, org::kReminderSection);
    openedName_ = name;
    openedCode_ = sectionCode_;
    const int32_t count = api_->fieldCount(section_);
    if (count <= 0) return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
    std::vector<FieldEntry> table;
    table.reserve(static_cast<size_t>(std::min(count, 4096)));
    if (api_->fieldEnum(section_, &collectField, &table) == 0 || table.empty())
      return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
    fields_ = std::move(table);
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
  [[maybe_unused]] int32_t todoState_ = 999;  // used by the record writer
  bool alarmChanged_ = false;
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

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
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
  return connectors::registration::getClassObject(organizer::server, clsid, iid, out);
}
extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return platform::com::canUnloadNow(); }
extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return connectors::registration::dllRegisterServer(organizer::server, platform::module::thisModule());
}
// Removes the stored passwords with the class: they are kept below the class's key. Always S_OK.
extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  namespace reg = platform::reg;
  if (auto cls = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}")) {
    (void)cls->deleteTree("PASSWORD");
  }
  (void)connectors::registration::dllUnregisterServer(organizer::server, platform::module::thisModule());
  return S_OK;
}
