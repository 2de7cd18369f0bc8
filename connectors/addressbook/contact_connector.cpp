// OE5ContactConnector: the address-book connector's section object.
#include "connectors/addressbook/contact_connector.h"

#include <cstring>

#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/wab_values.h"
#include "connectors/common/codes.h"
#include "platform/base/text.h"
#include "platform/module/module.h"

namespace addressbook {

namespace com = platform::com;
using connectors::Answer;

namespace {

// The terminator is static, so the pointer handed out by Initialize stays valid.
constexpr const char* kLineTerm = "\r\n";
// doWriteField compares whole labels against this one, and doEndWriteRecord writes the composed
// name under it.
constexpr const char* kDisplayNameLabel = "1 PR_DISPLAY_NAME";

// The engine's write failures: a connector's own failure (low 16 bits above 7) is reported and answered as this.
bool isFailure(HRESULT hr) { return FAILED(hr) && (static_cast<uint32_t>(hr) & 0xFFFF) > 7; }

}  // namespace

// The path is fixed at construction, so GetErrorText works before Initialize.
OE5ContactConnector::OE5ContactConnector()
    : libraryPath_(connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary)) {}

// The destructor releases the source and services even when the engine never called Cleanup.
OE5ContactConnector::~OE5ContactConnector() { (void)doCleanup(); }

// Builds the message from the resource string for code plus the source's pending reason, joined by
// ": ". If both are empty, the message names the code. The returned value is result, so the logged
// text and the answered code can differ: a write-failure text can be answered as
// connectors::kHrBufferTooSmall.
HRESULT OE5ContactConnector::report(HRESULT code, int32_t line, HRESULT result) {
  char text[4096] = {};
  int32_t size = sizeof text;
  connectors::getErrorText(libraryPath_, code, &size, text);
  std::string message = text;
  const std::string reason = source_ ? source_->takeError() : std::string();
  if (!reason.empty()) message += (message.empty() ? "" : ": ") + reason;
  if (message.empty()) message = "address-book connector failure " + com::hresultText(code);
  report_.text(kSource, line, message);
  return result;
}

void OE5ContactConnector::reportBoundaryFailure(std::string_view method, const platform::Error& error) {
  report_.boundary(kSource, method, error);
}

// Before Initialize sets sectionInfo_, type stays -1 and E_UNEXPECTED is returned. Callers ignore
// the result and pass that -1 on.
HRESULT OE5ContactConnector::sectionType(int32_t* type) {
  *type = -1;
  if (!sectionInfo_) return E_UNEXPECTED;
  return sectionInfo_->GetSectionType(type);
}

std::string OE5ContactConnector::labelOf(IField* field) {
  char* label = nullptr;
  if (!field || FAILED(field->GetLabel(&label)) || !label) return {};
  // The label is read up to 256 characters; a null field or a failed GetLabel gives an empty
  // label.
  return std::string(label, strnlen(label, 256));
}

// The name parts are gathered per record. They are cleared when each record begins and on every
// way out of EndWriteRecord, so one record's parts never compose another record's name.
void OE5ContactConnector::clearNames() {
  composeName_ = false;
  nameWritten_ = false;
  surname_.clear();
  given_.clear();
  company_.clear();
  email_.clear();
}

// Lookups run in order: context, section services, type and subtype, then section info. Each step
// runs only if the ones before it succeeded.
Answer OE5ContactConnector::doInitialize(IConnectorServices* services, char** lineTerm) {
  if (lineTerm) *lineTerm = const_cast<char*>(kLineTerm);
  if (!services) return E_POINTER;
  services_ = com::ComPtr<IConnectorServices>(services);
  report_.attach(services);  // without a log, reports still answer their codes
  HRESULT hr = connectors::getInterface(services, context_);
  if (SUCCEEDED(hr)) hr = connectors::getInterface(services, sectionServices_);
  int32_t type = 0, subType = 0;
  if (SUCCEEDED(hr)) hr = context_->GetSectionType(&type);
  if (SUCCEEDED(hr)) hr = context_->GetSectionSubType(&subType);
  // The section info is cleared first, so a failed lookup leaves none behind from an earlier
  // Initialize.
  sectionInfo_.reset();
  if (SUCCEEDED(hr)) hr = sectionServices_->GetSectionInfo(type, subType, sectionInfo_.put());
  if (SUCCEEDED(hr) && !sectionInfo_) hr = E_NOINTERFACE;
  // The source is created even when a lookup failed. That lets the report add the source's reason,
  // and later calls meet an unopened source instead of a null one.
  source_ = std::make_unique<OE5Source>();
  if (FAILED(hr)) return report(kHrOpenFailed, __LINE__);
  if (!source_->open()) return report(kHrOpenFailed, __LINE__);
  return S_OK;
}

// The source goes first, then the log, then the interfaces. A second call, as from the destructor,
// finds everything already empty and still answers S_OK.
Answer OE5ContactConnector::doCleanup() {
  source_.reset();
  report_.detach();
  sectionInfo_.reset();
  sectionServices_.reset();
  context_.reset();
  services_.reset();
  return S_OK;
}

Answer OE5ContactConnector::doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
  if (!source_) return report(kHrBeginFailed, __LINE__);
  int32_t type = -1;
  sectionType(&type);
  // false opens the section for reading. kHrOtherClient keeps its own code, and every other begin
  // failure becomes kHrBeginFailed.
  auto begun = source_->beginSection(type, false);
  if (!begun) {
    const HRESULT code = begun.error().code == static_cast<uint32_t>(kHrOtherClient) ? kHrOtherClient : kHrBeginFailed;
    return report(code, __LINE__);
  }
  int32_t m = 0, n = 0;
  if (FAILED(source_->getSyncMode(lastStamp, &m))) return report(kHrBeginFailed, __LINE__);
  if (FAILED(source_->getRecordCount(&n))) return report(kHrBeginFailed, __LINE__);
  // The outputs are written only when every step has succeeded.
  if (mode) *mode = m;
  if (count) *count = n;
  return S_OK;
}

Answer OE5ContactConnector::doEndExport(int32_t) {
  if (source_ && FAILED(source_->close(0))) return report(kHrEndFailed, __LINE__);
  return S_OK;
}

Answer OE5ContactConnector::doBeginImport() {
  if (!source_) return report(kHrBeginFailed, __LINE__);
  int32_t type = -1;
  sectionType(&type);
  auto begun = source_->beginSection(type, true);
  if (!begun) return report(kHrBeginFailed, __LINE__);
  return S_OK;
}

Answer OE5ContactConnector::doEndImport(int32_t, int32_t* newStamp) {
  // The engine's new stamp goes to close, or 0 when the pointer is null.
  if (source_ && FAILED(source_->close(newStamp ? *newStamp : 0))) return report(kHrEndFailed, __LINE__);
  return S_OK;
}

Answer OE5ContactConnector::doBeginReadRecord(int32_t* status, char** uniqueId, char** recordId) {
  if (uniqueId) *uniqueId = nullptr;
  if (status) *status = 0;
  if (!source_) return report(kHrReadFailed, __LINE__, connectors::kHrReadFailed);
  int32_t st = 0;
  HRESULT hr = source_->nextRecord(&st);
  // The end of the contacts is passed on as is, without a report and with uniqueId still null.
  if (connectors::isEndOfRecords(hr)) return hr;
  if (FAILED(hr)) return report(kHrReadFailed, __LINE__, connectors::kHrReadFailed);
  char* id = nullptr;
  hr = source_->getEntryIdText(&id);
  if (FAILED(hr) || !id || !*id) return report(kHrReadFailed, __LINE__, connectors::kHrReadFailed);
  // The same buffer from the source serves as both ids, and an empty id counts as a read failure.
  if (recordId) *recordId = id;
  if (uniqueId) *uniqueId = id;
  if (status) *status = 0;
  return S_OK;
}

Answer OE5ContactConnector::doBeginWriteRecord(int32_t status, const char* uniqueId, const char*) {
  clearNames();
  newId_.clear();
  if (!source_) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  // beginRecord runs for every status, before the dispatch.
  source_->beginRecord();
  HRESULT hr = S_OK;
  // Status 0 and 3 open a new entry, and 4 selects the existing entry named by uniqueId. Status 8
  // answers S_FALSE; any other status answers S_OK without opening an entry.
  switch (status) {
    case 0:
    case 3: hr = source_->newEntry(); break;
    case 4: hr = source_->selectEntry(uniqueId); break;
    case 8: return S_FALSE;
    default: return S_OK;
  }
  // Success codes from the source, and failures with low bits of 7 or less, are passed back
  // unreported.
  if (isFailure(hr)) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  return hr;
}

Answer OE5ContactConnector::doEndWriteRecord(int32_t status, int32_t uniqueSize, char* uniqueId, const char* recordId) {
  HRESULT hr = S_OK;
  if (!source_) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  // A new contact whose display name the engine did not write gets one too: its placeholder never stays.
  if ((status == 0 || status == 3) && !nameWritten_) composeName_ = true;
  if (composeName_ && (status == 0 || status == 3 || status == 4)) {
    // Only the parts that have a value, given name first; with neither, the company, then the e-mail address.
    std::string name = given_;
    if (!surname_.empty()) name += (name.empty() ? "" : " ") + surname_;
    if (name.empty()) name = !company_.empty() ? company_ : email_;
    // The name is written even when all four parts are empty.
    hr = source_->writeField(kDisplayNameLabel, name);
  }
  if (SUCCEEDED(hr) && (status == 0 || status == 3)) {
    // The new contact is stored now, whole, and gets its id: a record cut short leaves none behind.
    hr = source_->commit();
    char* id = nullptr;
    if (SUCCEEDED(hr)) hr = source_->getCurrentEntryId(&id);
    std::string text = id ? std::string(id) : std::string();
    if (SUCCEEDED(hr) && text.empty()) hr = kHrWriteFailed;
    if (SUCCEEDED(hr)) {
      // Example: a 16-character id needs text.size() + 1 = 17 bytes, so a uniqueSize of 16 is
      // refused.
      if (!uniqueId || uniqueSize < 0 || text.size() + 1 > static_cast<size_t>(uniqueSize)) {
        clearNames();
        return report(kHrWriteFailed, __LINE__, connectors::kHrBufferTooSmall);
      }
      if (status == 0) {
        // The replaced contact goes; one already gone leaves the new one alone.
        const std::string old = uniqueId;
        // An Answer that holds no value counts as E_FAIL.
        HRESULT deleted = doDeleteRecord(old.c_str(), recordId).valueOr(E_FAIL);
        if (FAILED(deleted)) {
          clearNames();
          return deleted;  // reported by DeleteRecord
        }
      }
      std::memcpy(uniqueId, text.c_str(), text.size() + 1);
    }
  } else if (SUCCEEDED(hr) && status == 4) {
    // A modified contact is committed without any id being handed back.
    hr = source_->commit();
  }
  clearNames();
  if (isFailure(hr)) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  return hr;
}

Answer OE5ContactConnector::doDeleteRecord(const char* uniqueId, const char*) {
  if (!source_) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  // The engine's record id is not used; the entry is found by its unique id alone.
  if (FAILED(source_->deleteEntry(uniqueId))) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  return S_OK;
}

Answer OE5ContactConnector::doReadField(IField* field, char** value) {
  if (!source_) return report(kHrReadFailed, __LINE__, connectors::kHrReadFailed);
  // The field is looked up by its label, and an empty label is passed on when the field gives
  // none.
  if (FAILED(source_->readField(labelOf(field), value))) return report(kHrReadFailed, __LINE__, connectors::kHrReadFailed);
  return S_OK;
}

Answer OE5ContactConnector::doWriteField(IField* field, const char* value) {
  const std::string label = labelOf(field);
  const std::string text = value ? value : "";
  // Writing the display-name label, even with a value, stops a name being composed for a new
  // contact. An empty value asks for one to be composed, including on a modify.
  if (label == kDisplayNameLabel) {
    nameWritten_ = true;
    if (text.empty()) composeName_ = true;
  }
  // The name parts are recorded before the source is checked, so they are kept even when the write
  // fails.
  if (auto n = fieldNumber(label)) {
    if (*n == kFieldSurname) surname_ = text;
    if (*n == kFieldGivenName) given_ = text;
    if (*n == kFieldCompany) company_ = text;
    if (*n == kFieldEmail) email_ = text;
  }
  if (!source_) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  if (FAILED(source_->writeField(label, text))) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  return S_OK;
}

Answer OE5ContactConnector::doCleanseField(IField* field, const char* value, char** newValue) {
  if (!value || !newValue) return S_OK;
  const std::string_view text(value);
  // Values up to kMaxValue characters pass unchanged with newValue untouched.
  if (text.size() <= kMaxValue) return S_OK;
  // cleansed_ owns the cut text, which stays valid until the next cleanse. The length comes from
  // platform::text::cutLength.
  cleansed_.assign(text.substr(0, platform::text::cutLength(text, kMaxValue)));
  *newValue = cleansed_.data();
  // The cut is logged as a warning, and the answer stays S_OK.
  report_.warning(kSource, __LINE__,
                  "address book: field \"" + labelOf(field) + "\" has a value of " + std::to_string(text.size()) +
                      " characters; a contact holds " + std::to_string(kMaxValue) +
                      ": the address book keeps its first " + std::to_string(cleansed_.size()) +
                      ", the other side keeps it whole");
  return S_OK;
}

Answer OE5ContactConnector::doCommitRecord(const char*) {
  if (!source_) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  // The engine's id is not used; the commit applies to the source's current entry.
  if (FAILED(source_->commit())) return report(kHrWriteFailed, __LINE__, connectors::kHrWriteFailed);
  return S_OK;
}

Answer OE5ContactConnector::doGetErrorText(HRESULT hr, int32_t* size, char* text) {
  // The answer does not depend on Initialize, since only the library path is used.
  return connectors::getErrorText(libraryPath_, hr, size, text);
}

}  // namespace addressbook
