// File: organizer/api/verdel_session.cpp
// VerdelApi's session: the object's construction (log verbosity, alarm tune, the configuration file), StartUp
// (the log reference, orgapi32.dll bound by ordinal once per process, the API session begun with the stored
// password, then the data file and the section opened; a later StartUp with a live session only opens what is
// missing), ShutDown, CloseApi (the section, the file and the API session ended), and the reports every other
// method sends to the engine's log.
#include <cstdio>
#include <set>
#include <string>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/verdel_api_object.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"

namespace organizer::internal {

using connectors::Answer;
using platform::com::ComPtr;

// Binds each needed entry point of orgapi32.dll by ordinal into one static table for the whole
// process. After the first success every later call returns the same table without loading the
// library again. If any ordinal fails to resolve, the handle is freed and the error is returned.
// bound then stays false, so the next call repeats the whole load.
platform::Result<const OrgApi*> orgApi() {
  static OrgApi api{};
  static bool bound = false;
  if (bound) return &api;
  ASSIGN_OR_RETURN(platform::module::Handle h, platform::module::load("orgapi32.dll"));
  // Resolves one ordinal and casts the raw symbol to the slot's own function-pointer type, so each
  // slot keeps its declared signature.
  auto get = [&](uint16_t ordinal, auto& slot) -> platform::Result<void> {
    ASSIGN_OR_RETURN(void* p, platform::module::symbol(h, ordinal));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    return {};
  };
  // The lambda runs at once and stops at the first ordinal that cannot be resolved.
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
    // Ordinals 500 to 506 fill the seven create slots in order, so create[i] gets ordinal 500 + i.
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

// API session handles whose import backup has been dealt with, shared by every object in the
// process. doStartUp checks it before calling backUp, and doCloseApi erases the handle when its
// session ends.
std::set<int32_t>& backedUpSessions() {
  static std::set<int32_t> s;
  return s;
}

// Falls back to an empty bundle when this module's resources cannot be had, so lookups then find
// nothing.
platform::res::Bundle ownResources() {
  auto bundle = platform::res::Bundle::of(platform::module::thisModule());
  return bundle ? *bundle : platform::res::Bundle();
}

// A missing string gives an empty text; a found one is cut to at most max characters.
std::string ownString(uint32_t id, size_t max) {
  auto text = ownResources().string(id);
  if (!text) return {};
  return text->substr(0, max);
}

// Record values start unset before any StartUp. Verbosity comes from TranslatorLogVerbosity in
// CVWIN, defaulting to 0. The configuration file is looked for in the current directory as it is
// when the object is built.
VerdelApi::VerdelApi() {
  resetRecordValues();
  verbosity_ = platform::profile::getInt(platform::profile::winIni(), "CVWIN", "TranslatorLogVerbosity", 0);
  alarmTune_ = ownString(200, 80);
  planner_.assign(15, std::string());
  configPath_ = platform::path::join(platform::fs::currentDirectory(), kConfigFile);
  readConfiguration();
}

// Destruction closes only the sections and records, not the data file or the API session.
VerdelApi::~VerdelApi() { releaseSection(); }

Answer VerdelApi::doStartUp(char*, char*, OrgSessionSettings* oSess, char bIEFlag, IUtility* pUtility) {
  if (pUtility == nullptr) return E_POINTER;
  // One log reference per object: a repeated StartUp (one per cleansed record) takes no second one.
  if (!log_ || utility_ != pUtility) {
    // The log is fetched again only when none is held or a different utility is passed.
    ComPtr<ILegacyErrorLog> log;
    const HRESULT hr = connectors::getInterface(pUtility, log);
    if (FAILED(hr)) return hr;
    log_ = std::move(log);
    utility_ = pUtility;
  }
  trace(__LINE__);
  // The log was obtained just above, so even a missing session record can be reported.
  if (oSess == nullptr) return report(__LINE__, kMsgMemory, E_POINTER);
  session_ = oSess;
  unattended_ = oSess->bUnattended != 0;
  // The output buffer is allocated once and kept across repeated StartUps until ShutDown frees it.
  if (output_.empty()) output_.assign(kOutputBufferSize, '\0');

  auto api = orgApi();
  if (!api) {
    // The message id is kMsgNotesFile when the install type is 97GSNSF, otherwise kMsgInitFailed.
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

  // A fresh session starts from cleared credentials, which readStoredPassword refills before init.
  userName_.clear();
  password_.clear();
  pathCopy_.clear();
  readStoredPassword();
  int32_t error = 0;
  // Init fails if the handle is zero or if any nonzero error code comes back.
  const int32_t h = api_->init(0, nullptr, 0, 0, pathCopy_.c_str(), userName_.c_str(), password_.c_str(), 0, &error);
  if (h == 0 || error != 0) {
    char text[160];
    // The logged text shows empty strings and zero in place of the path, user name and password.
    std::snprintf(text, sizeof text, "OrgAPIInit(\"%s\", \"%s\", %d) failed, lOrgError=%ld", "", "", 0,
                  static_cast<long>(error));
    // Example: a zero handle with error 0 outside a 97GSNSF install gives kMsgInitFailed, while
    // error 5 gives kMsgInitRefused.
    const int32_t id = notesInstall() ? kMsgNotesFile : error > 0 ? kMsgInitRefused : kMsgInitFailed;
    return reportText(__LINE__, text, id, E_FAIL);
  }
  // The handle is stored before the file is opened. If openDataFile fails, the next StartUp then
  // sees a live session and retries only the file.
  oSess->hApiSession = h;
  const HRESULT hr = openDataFile(bIEFlag != 0);
  if (hr != S_OK) return hr;
  return openSection();
}

// Leaves the data file and the API session open for CloseApi or a later StartUp.
Answer VerdelApi::doShutDown(uint32_t) {
  output_.clear();
  output_.shrink_to_fit();
  releaseSection();
  log_.reset();
  utility_ = nullptr;
  return S_OK;
}

// Only stores lastSync; the mode reported is always 0.
Answer VerdelApi::doSetSyncMode(uint32_t lastSync, int32_t* mode) {
  lastSyncDate_ = lastSync;
  if (mode) *mode = 0;
  return S_OK;
}

// Configuration state is cleared in every case. The sections, the file and the API session are
// closed only when both a session record and the bound API exist.
Answer VerdelApi::doCloseApi() {
  configCopy_.clear();
  fieldIndex_.clear();
  renaming_ = false;
  planner_.clear();
  sectionName_.clear();
  if (session_ != nullptr && api_ != nullptr) {
    releaseSection();
    if (session_->hDataFile != 0) api_->fileClose(session_->hDataFile);
    if (session_->hApiSession != 0) {
      // Erasing the handle lets a later session that gets the same handle value be backed up
      // again.
      backedUpSessions().erase(session_->hApiSession);
      api_->term(session_->hApiSession);
    }
  }
  return S_OK;
}

void VerdelApi::reportBoundaryFailure(std::string_view method, const platform::Error& e) {
  if (log_) log_->LogErrorText(kSourceFile, 0, (std::string(method) + ": " + e.text()).c_str(), kMsgMemory, E_FAIL);
}

bool VerdelApi::notesInstall() const { return session_ && fieldText(session_->szInstallType, 20) == "97GSNSF"; }

// Without a log, a failure code is returned unchanged and a success code becomes E_FAIL, so
// callers still see a failure.
HRESULT VerdelApi::report(int32_t line, int32_t id, HRESULT code) {
  if (!log_) return FAILED(code) ? code : E_FAIL;
  return log_->LogErrorCode(kSourceFile, line, id, code);
}

HRESULT VerdelApi::reportText(int32_t line, const std::string& text, int32_t id, HRESULT code) {
  if (!log_) return FAILED(code) ? code : E_FAIL;
  return log_->LogErrorText(kSourceFile, line, text.c_str(), id, code);
}

// A trace entry carries only the line, with id 0 and code 0.
void VerdelApi::trace(int32_t line) {
  if (log_) log_->LogErrorCode(kSourceFile, line, 0, 0);
}

// The missing field's id travels in the code slot, so the log shows which field failed.
HRESULT VerdelApi::missing(int32_t line, uint32_t id) { return report(line, kMsgMissingValue, static_cast<HRESULT>(id)); }

// -1 marks a time, day or duration as unset until a value is put.
void VerdelApi::resetRecordValues() {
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

}  // namespace organizer::internal
