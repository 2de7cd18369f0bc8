// File: organizer/connector/org_translator.cpp
#include "organizer/connector/org_translator.h"

#include <cstring>

#include "organizer/connector/api_layer.h"
#include "organizer/connector/ids.h"

namespace organizer::connector {

namespace com = platform::com;
using connectors::Answer;

namespace {

// doInitialize hands this line terminator to the engine; it is a static string, so the pointer
// stays valid after the call returns.
constexpr const char* kLineTerm = "\r\n";

// The rows of the record's ids: the engine reads and writes them with every record, but they are no field of
// the Organizer's (VerdelApi knows no such label), so the translator answers them itself.
bool isIdRow(const std::string& label) { return label == "_UniqueID" || label == "_RecordID"; }
constexpr int32_t kTypeText = 'A';
constexpr int32_t kTypePhone = 'P';
constexpr int32_t kTypeDate = 'D';

// An IUnknown-only object the engine hands out under iid, or none.
com::ComPtr<IUnknown> plainObject(IUnknown* source, const IID& iid, bool fromUtility) {
  // A null source gives an empty pointer without any call.
  if (!source) return {};
  IUnknown* raw = nullptr;
  // The caller's flag decides whether source is called as an IUtility or as an IServices.
  HRESULT hr = fromUtility ? static_cast<IUtility*>(source)->GetInterface(&iid, &raw)
                           : static_cast<IServices*>(source)->GetInterface(&iid, &raw);
  // On failure, any object that came back anyway is released, and the caller gets an empty
  // pointer.
  if (FAILED(hr)) {
    if (raw) raw->Release();
    return {};
  }
  return com::ComPtr<IUnknown>::adopt(raw);
}

// Copies text into a fixed field of the session record when it fits with its NUL; else the field keeps its value.
template <size_t N>
void copyIfFits(char (&field)[N], const char* text) {
  if (!text) return;
  // strnlen stops at N, so a text of N or more characters gives n == N and is dropped. With N = 8,
  // "abcdefg" (7 characters) is copied with its NUL, but "abcdefgh" (8 characters) is not.
  const size_t n = ::strnlen(text, N);
  if (n >= N) return;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

// The destructor runs the same cleanup as doCleanup and drops its result, so the API is closed and
// every held interface is released even when the engine never called cleanup.
OrgTranslator::~OrgTranslator() { (void)doCleanup(); }

// The caller's source line goes along with the message id and result, and callers hand the
// returned HRESULT back to the engine.
HRESULT OrgTranslator::report(int32_t line, int32_t messageId, HRESULT hr) {
  return report_.code(kSource, line, messageId, hr);
}

void OrgTranslator::reportBoundaryFailure(std::string_view method, const platform::Error& error) {
  report_.boundary(kSource, method, error);
}

std::string OrgTranslator::labelOf(IField* field) {
  char* label = nullptr;
  // A null field, a failed GetLabel or a null label gives an empty label, which matches no id row.
  // Labels are cut at 256 characters.
  if (!field || FAILED(field->GetLabel(&label)) || !label) return {};
  return std::string(label, ::strnlen(label, 256));
}

int32_t OrgTranslator::typeOf(IField* field) {
  int32_t type = 0;
  // A type of 0 means none could be read, and it matches none of the type codes.
  if (!field || FAILED(field->GetDataType(&type))) return 0;
  return type;
}

Answer OrgTranslator::doInitialize(IConnectorServices* services, char** lineTerm) {
  // The terminator is set before the null check, so the engine gets it even when services is null.
  if (lineTerm) *lineTerm = const_cast<char*>(kLineTerm);
  if (!services) return E_POINTER;
  services_ = com::ComPtr<IConnectorServices>(services);
  report_.attach(services);
  HRESULT hr = connectors::getInterface(services, context_);
  // sectionServices_ is looked up only when context_ was found. Either failure is reported under
  // the set-up message.
  if (SUCCEEDED(hr)) hr = connectors::getInterface(services, sectionServices_);
  // The Organizer utility is optional: when the utility is missing, orgUtility_ stays empty and
  // set-up does not fail.
  if (report_.utility()) orgUtility_ = plainObject(report_.utility(), connectors::kIidOrganizerUtility, true);
  // initFailure_ and api_ are cleared so a repeated initialize starts empty. Each failure path
  // below stores its reported result in initFailure_.
  initFailure_ = S_OK;
  api_.reset();
  if (FAILED(hr)) {
    initFailure_ = report(__LINE__, kMsgSetup, hr);
    return initFailure_;
  }
  ApiLayer layer = dealWithApiLayer(true, true, moduleFolder_);
  // The layer counts only when ok is set, its hr succeeded and an API object came back.
  if (!layer.ok || FAILED(layer.hr) || !layer.api) {
    // Without the Organizer's keys, its library or the API object nothing can be read or written: the
    // connector fails here rather than later with nothing to call.
    report_.warning(kSource, __LINE__, "Organizer connector set-up: " +
                                           (layer.reason.empty() ? std::string("no API object") : layer.reason));
    // When layer.hr succeeded but something else was missing, E_FAIL is reported so the engine
    // still sees a failure.
    initFailure_ = report(__LINE__, kMsgSetup, FAILED(layer.hr) ? layer.hr : E_FAIL);
    return initFailure_;
  }
  api_ = std::move(layer.api);
  int32_t type = 0, subType = 0;
  // The context's section type and subtype select the sectionInfo_ that startPass reads later.
  hr = context_->GetSectionType(&type);
  if (SUCCEEDED(hr)) hr = context_->GetSectionSubType(&subType);
  sectionInfo_.reset();
  if (SUCCEEDED(hr)) hr = sectionServices_->GetSectionInfo(type, subType, sectionInfo_.put());
  // A success that returns no object becomes E_NOINTERFACE, because startPass calls sectionInfo_
  // without checking it.
  if (SUCCEEDED(hr) && !sectionInfo_) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    initFailure_ = report(__LINE__, kMsgSetup, hr);
    return initFailure_;
  }
  char* text = nullptr;
  // The system text becomes the install type only when settings_ exists and the text fits.
  // Otherwise refreshSettings later fills in the default.
  if (settings_ && SUCCEEDED(sectionServices_->GetSystemText(&text))) copyIfFits(settings_->szInstallType, text);
  return S_OK;
}

Answer OrgTranslator::doCleanup() {
  HRESULT hr = S_OK;
  // CloseApi runs only when both the API and the settings exist. On success the session record is
  // wiped so the next session starts empty. On failure the record keeps its values and the failure
  // is reported.
  if (api_ && settings_) {
    hr = api_->CloseApi();
    if (FAILED(hr)) {
      hr = report(__LINE__, kMsgCloseApi, hr);
    } else {
      OrgSessionSettings& s = *settings_;
      s.szInstallType[0] = '\0';
      s.hApiSession = 0;
      s.hDataFile = 0;
      s.nFileState = 0;
      s.nReserved = 0;
      s.szDataFile[0] = '\0';
    }
  }
  // Everything else is released whether or not the close succeeded, and the close's result is what
  // comes back.
  cleansing_ = false;
  api_.reset();
  report_.detach();
  sectionInfo_.reset();
  sectionServices_.reset();
  context_.reset();
  fieldsInfo_.reset();
  folderQuery_.reset();
  orgUtility_.reset();
  services_.reset();
  fieldServices_.reset();
  folderServices_.reset();
  return hr;
}

void OrgTranslator::refreshSettings() {
  if (!settings_) return;
  char* file = nullptr;
  // The data file is read again from the context on each pass. An install type that is empty,
  // because it was never set or was wiped by doCleanup, gets the default.
  if (context_ && SUCCEEDED(context_->GetDataFile(&file))) copyIfFits(settings_->szDataFile, file);
  if (settings_->szInstallType[0] == '\0') std::strcpy(settings_->szInstallType, kDefaultInstallType);
}

HRESULT OrgTranslator::startPass(int32_t line, char importFlag) {
  refreshSettings();
  int32_t type = 0, subType = 0;
  char* name = nullptr;
  sectionInfo_->GetSectionType(&type);
  sectionInfo_->GetSectionSubType(&subType);
  sectionInfo_->GetSectionName(&name);
  HRESULT hr = api_->SetRecordType(type, subType, reinterpret_cast<unsigned char*>(name), 0);
  if (FAILED(hr)) return report(line, kMsgSetup, hr);
  if (importFlag) {
    hr = api_->ToOrgSectionType(type, subType, &orgSection_);
    if (FAILED(hr)) return report(line, kMsgSetup, hr);
  }
  // StartUp's result goes back to the caller without a report.
  return api_->StartUp(nullptr, nullptr, settings_.get(), importFlag, report_.utility());
}

Answer OrgTranslator::doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
  if (!api_ || !settings_) return noApi();
  // Clearing cleansing_ makes the next cleanse start its own pass.
  cleansing_ = false;
  HRESULT hr = startPass(__LINE__, 0);
  if (FAILED(hr)) return hr;
  hr = api_->SetSyncMode(static_cast<uint32_t>(lastStamp), mode);
  if (FAILED(hr)) return report(__LINE__, kMsgSetup, hr);
  hr = api_->GetRecordCount(count);
  if (FAILED(hr)) return report(__LINE__, kMsgRead, hr);
  return S_OK;
}

Answer OrgTranslator::doEndExport(int32_t) {
  cleansing_ = false;
  if (!api_) return S_OK;
  // An export ends with a stamp of 0. An import passes the engine's stamp, or 0 when it gives
  // none.
  HRESULT hr = api_->ShutDown(0);
  if (FAILED(hr)) return report(__LINE__, kMsgSetup, hr);
  return hr;
}

Answer OrgTranslator::doBeginImport() {
  if (!api_ || !settings_) return noApi();
  cleansing_ = false;
  return startPass(__LINE__, 1);
}

Answer OrgTranslator::doEndImport(int32_t, int32_t* stamp) {
  cleansing_ = false;
  if (!api_) return S_OK;
  HRESULT hr = api_->ShutDown(stamp ? static_cast<uint32_t>(*stamp) : 0);
  if (FAILED(hr)) return report(__LINE__, kMsgSetup, hr);
  return hr;
}

Answer OrgTranslator::doBeginReadRecord(int32_t* status, char** uniqueId, char** recordId) {
  if (!api_) return noApi();
  if (!uniqueId || !recordId) return E_POINTER;
  // The buffers are cleared and handed out as the out pointers before the call. readUid_ and
  // readRid_ then copy whatever the pointers hold, because doReadField answers the id rows from
  // those copies.
  uniqueId_[0] = '\0';
  recordId_[0] = '\0';
  *recordId = recordId_;
  *uniqueId = uniqueId_;
  HRESULT hr = api_->GetNextRecord(status, recordId, uniqueId);
  readUid_ = SUCCEEDED(hr) && *uniqueId ? *uniqueId : "";
  readRid_ = SUCCEEDED(hr) && *recordId ? *recordId : "";
  int32_t last = 0;
  if (report_.legacyLog()) report_.legacyLog()->GetLastMessageId(&last);
  // When the log's last message is no-more-records or the API's close, the result goes back
  // unreported, so the end of data is not logged as a read failure.
  if (last == kMsgNoMoreRecords || last == kMsgCloseApi) return hr;
  if (FAILED(hr)) return report(__LINE__, kMsgRead, hr);
  return S_OK;
}

Answer OrgTranslator::doEndReadRecord() {
  if (!api_) return noApi();
  // Reporting message 0 with S_OK resets the last message id, so the next read's check does not
  // see a stale end-of-records.
  report(__LINE__, 0, S_OK);  // clears the log's last message id
  return api_->EndReadRecord();
}

// The loop validates each date field that is not mapped (GetMapped gives 0) and skips fields that
// fail to load. The result is that of the last call made in the loop.
HRESULT OrgTranslator::todoDateCheck() {
  int32_t count = 0;
  HRESULT hr = context_->GetFieldCount(&count);
  if (FAILED(hr)) return hr;
  for (int32_t i = 0; i < count; ++i) {
    com::ComPtr<IField> field;
    hr = context_->GetFieldByIndex(i, field.put());
    if (FAILED(hr) || !field) continue;
    if (typeOf(field.get()) != kTypeDate) continue;
    uint8_t mapped = 0;
    hr = field->GetMapped(&mapped);
    if (FAILED(hr) || mapped != 0) continue;
    std::string label = labelOf(field.get());
    hr = api_->ValidateSingleTodoDate(reinterpret_cast<unsigned char*>(label.data()));
  }
  return hr;
}

Answer OrgTranslator::doBeginWriteRecord(int32_t status, const char* uniqueId, const char* recordId) {
  if (!api_) return noApi();
  importStatus_ = status;
  // Null ids become empty strings so the API gets writable buffers.
  std::string uid = uniqueId ? uniqueId : "", rid = recordId ? recordId : "";
  HRESULT hr = api_->BeginWriteRecord(status, uid.data(), rid.data());
  switch (status) {
    case 0:
    case 3: hr = api_->CreateRecord(); break;
    case 4:
      hr = api_->FindRecord(uid.data());
      if (SUCCEEDED(hr) && orgSection_ == kToDo) hr = todoDateCheck();
      break;
    case 8: hr = S_FALSE; break;
    default: break;
  }
  return hr;
}

Answer OrgTranslator::doEndWriteRecord(int32_t status, int32_t size, char* uniqueId, const char* recordId) {
  if (!api_) return noApi();
  std::string rid = recordId ? recordId : "";
  return api_->EndWriteRecord(status, size, uniqueId, rid.data());
}

Answer OrgTranslator::doDeleteRecord(const char* uniqueId, const char*) {
  if (!api_) return noApi();
  std::string uid = uniqueId ? uniqueId : "";
  HRESULT hr = api_->DeleteRecord(uid.data());
  if (FAILED(hr)) return report(__LINE__, kMsgWrite, hr);
  return S_OK;
}

Answer OrgTranslator::doReadField(IField* field, char** value) {
  if (!api_) return noApi();
  std::string label = labelOf(field);
  // The id rows answer from the copies kept by the last read, so the pointer stays valid until the
  // next read replaces them.
  if (isIdRow(label)) {
    if (!value) return E_POINTER;
    *value = (label == "_UniqueID" ? readUid_ : readRid_).data();
    return S_OK;
  }
  HRESULT hr = api_->GetField(label.data(), typeOf(field), value);
  if (FAILED(hr)) return report(__LINE__, kMsgRead, hr);
  return S_OK;
}

Answer OrgTranslator::doWriteField(IField* field, const char* value) {
  if (!api_) return noApi();
  std::string label = labelOf(field);
  if (isIdRow(label)) return S_OK;  // the ids are the API's to give, at EndWriteRecord
  const int32_t type = typeOf(field);
  // On updates (status 4) outside Notepad, text and phone fields ask the context first. An answer
  // of 0 skips the field, 1 writes it, and any other answer returns WantsField's success without
  // writing.
  if (importStatus_ == 4 && orgSection_ != kNotepad && (type == kTypeText || type == kTypePhone)) {
    int32_t write = 1;
    HRESULT hr = context_->WantsField(label.c_str(), &write);
    if (FAILED(hr)) return hr;
    if (write == 0) return S_OK;
    if (write != 1) return hr;
  }
  std::string text = value ? value : "";
  HRESULT hr = api_->PutField(label.data(), type, text.data());
  if (FAILED(hr)) return report(__LINE__, kMsgWrite, hr);
  return S_OK;
}

Answer OrgTranslator::doCanPutRepeat(IRepeat* repeat, uint8_t* can) {
  if (!can) return E_POINTER;
  *can = 0;
  if (!api_) return noApi();
  char flag = 0;
  HRESULT hr = api_->CanPutRepeat(repeat, &flag);
  *can = static_cast<uint8_t>(flag);
  return hr;
}

Answer OrgTranslator::doPutRepeat(IRepeat* repeat) {
  if (!api_) return noApi();
  return api_->PutRepeatInfo(repeat);
}

Answer OrgTranslator::doGetRepeat(IRepeat* repeat) {
  if (!api_) return noApi();
  return api_->GetRepeatInfo(repeat);
}

Answer OrgTranslator::doCommitRecord(const char* uniqueId) {
  if (!api_) return noApi();
  std::string uid = uniqueId ? uniqueId : "";
  HRESULT hr = api_->CommitRecord(uid.data());
  if (FAILED(hr)) return report(__LINE__, kMsgWrite, hr);
  return S_OK;
}

Answer OrgTranslator::doBeginCleanseRecord() {
  if (!api_ || !settings_) return noApi();
  // The first cleanse after an export, import or initialize starts a pass with importFlag 0, and
  // later cleanses reuse it. cleansing_ is set only after startPass succeeds, so a failed start is
  // tried again on the next call.
  if (!cleansing_) {
    HRESULT hr = startPass(__LINE__, 0);
    if (FAILED(hr)) return hr;
    cleansing_ = true;
  }
  return api_->BeginCleanseRecord();
}

Answer OrgTranslator::doEndCleanseRecord() {
  if (!api_) return noApi();
  return api_->EndCleanseRecord();
}

Answer OrgTranslator::doCleanseField(IField* field, const char* value, char** newValue) {
  if (!api_) return noApi();
  std::string label = labelOf(field);
  if (isIdRow(label)) return S_OK;  // kept as they are
  // The value is copied into the member cleansed_ so the buffer given to CleanseField outlives
  // this call.
  cleansed_ = value ? value : "";
  return api_->CleanseField(label.data(), typeOf(field), cleansed_.data(), newValue);
}

Answer OrgTranslator::doInitialize(IQueryFieldsServices* services) {
  if (!services) return E_POINTER;
  fieldServices_ = com::ComPtr<IQueryFieldsServices>(services);
  (void)connectors::getInterface(services, fieldsInfo_);
  report_.attach(services);
  if (report_.utility()) orgUtility_ = plainObject(report_.utility(), connectors::kIidOrganizerUtility, true);
  return S_OK;
}

Answer OrgTranslator::doUpdateFields(IFieldList* current, IFieldList* fresh) {
  if (!fresh) return E_POINTER;
  // fresh first takes current's fields. Then each name of two or more characters has its first two
  // characters swapped, so "ab_x" becomes "ba_x". Names are cut at 256 characters.
  HRESULT hr = fresh->SetFieldList(current);
  if (FAILED(hr)) return report(__LINE__, kMsgSetup, hr);
  int32_t size = 0;
  if (FAILED(fresh->GetSize(&size))) return S_OK;
  for (int32_t i = 0; i < size; ++i) {
    com::ComPtr<IField> field;
    if (FAILED(fresh->GetField(i, field.put())) || !field) continue;
    char* name = nullptr;
    if (FAILED(field->GetName(&name)) || !name) continue;
    std::string text(name, ::strnlen(name, 256));
    if (text.size() < 2) continue;  // nothing to swap
    std::swap(text[0], text[1]);
    field->SetName(text.c_str());
  }
  return S_OK;
}

Answer OrgTranslator::doInitialize(IQueryFoldersServices* services) {
  if (!services) return E_POINTER;
  folderServices_ = com::ComPtr<IQueryFoldersServices>(services);
  // The folder query object comes through the IServices path (flag false), while the utility
  // object comes through IUtility.
  folderQuery_ = plainObject(services, connectors::kIidFolderQueryObject, false);
  report_.attach(services);
  if (report_.utility()) orgUtility_ = plainObject(report_.utility(), connectors::kIidOrganizerUtility, true);
  return S_OK;
}

}  // namespace organizer::connector
