// EngineTestConnector.dll: managers, a table provider and an in-memory connector for registration, discovery
// and the connector conformance suite.
#include "testing/engine/test_connector.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/registration.h"
#include "connectors/common/shim.h"
#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"

namespace com = platform::com;
using com::ComPtr;
using connectors::Answer;
using connectors::Shim;

namespace {

// The provider's table from this module's resources, read once: the module stays loaded after the folder it
// was loaded from is gone (each test has a folder of its own). E_FAIL when missing.
HRESULT tableText(std::string* out) {
  // The lambda runs on the first call only, and the result is kept for the module's lifetime. A
  // missing bundle or resource leaves the cached text empty, and every later call then fails in
  // the same way.
  static const std::string table = [] {
    auto bundle = platform::res::Bundle::of(platform::module::thisModule());
    if (!bundle) return std::string();
    auto data = bundle->data(platform::res::Kind::kRcdata, "TEST_PROVIDER_ITB");
    return data ? *data : std::string();
  }();
  // An empty resource cannot be told apart from a missing one, so both give E_FAIL.
  if (table.empty()) return E_FAIL;
  *out = table;
  return S_OK;
}

// Hands out the table text from this module's resources. doInit only collects engine services.
// doGetTable and doGetTableSize read the cached resource directly, so they work whether or not
// doInit ran or succeeded.
class TableProvider final : public com::Object<TableProvider, Shim<TableProvider, ITableProvider>> {
 public:
  Answer doInit(IServices* services) {
    // Dropping any earlier services first means a second Init starts clean. An early return then
    // leaves the provider holding nothing.
    Term();
    if (!services) return E_POINTER;
    services_ = ComPtr<IServices>(services);
    ComPtr<IUnknown> unknown;
    // The utility and the error log are optional. Without the log, a missing ITableServices is
    // reported as a bare code instead of a logged one.
    if (SUCCEEDED(services->GetInterface(&IUtility::kIid, unknown.put())) && unknown) {
      utility_ = ComPtr<IUtility>::adopt(reinterpret_cast<IUtility*>(unknown.detach()));
      ComPtr<IUnknown> log;
      if (SUCCEEDED(utility_->GetInterface(&ILegacyErrorLog::kIid, log.put())) && log) {
        log_ = ComPtr<ILegacyErrorLog>::adopt(reinterpret_cast<ILegacyErrorLog*>(log.detach()));
      }
    }
    ComPtr<IUnknown> table;
    HRESULT hr = services->GetInterface(&ITableServices::kIid, table.put());
    if (FAILED(hr)) {
      // With the log, the returned code is whatever LogErrorCode yields for message
      // kMsgServiceMissing. Without it, the code is kHrServiceMissing.
      return log_ ? log_->LogErrorCode(kEngineTestSource, __LINE__, connectors::kMsgServiceMissing, hr)
                  : connectors::kHrServiceMissing;
    }
    tableServices_ = std::move(table);
    // Passes through the success code GetInterface returned, which need not be S_OK.
    return hr;
  }
  // On entry, *size holds the buffer's capacity. On exit it holds the bytes copied, or 0 after any
  // failure. For example, a 1200-byte table with *size 1000 returns kHrBufferTooSmall with *size
  // 0, so the caller must ask doGetTableSize for the needed length. No terminating NUL is copied.
  Answer doGetTable(uint32_t* size, void* buffer) {
    if (!size) return E_POINTER;
    std::string text;
    uint32_t room = *size;
    *size = 0;
    if (FAILED(tableText(&text))) return E_FAIL;
    // A null buffer is refused as too small, even when the capacity would fit.
    if (room < text.size() || !buffer) return connectors::kHrBufferTooSmall;
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<uint32_t>(text.size());
    return S_OK;
  }
  Answer doGetTableSize(int32_t* size) {
    if (!size) return E_POINTER;
    *size = 0;
    std::string text;
    if (FAILED(tableText(&text))) return E_FAIL;
    *size = static_cast<int32_t>(text.size());
    return S_OK;
  }
  // Releases in the reverse order of acquisition. The log and services obtained through the
  // utility go before the utility itself.
  Answer doTerm() {
    tableServices_.reset();
    log_.reset();
    utility_.reset();
    services_.reset();
    return S_OK;
  }

 private:
  ComPtr<IServices> services_;
  ComPtr<IUtility> utility_;
  ComPtr<ILegacyErrorLog> log_;
  ComPtr<IUnknown> tableServices_;
};

// The records of one section: identifier -> fields (label -> value). Held by the manager, so they outlive the
// connector's Initialize and Cleanup and go with the manager.
struct Records {
  // The map is ordered by identifier string, so an export lists "10" before "2".
  std::map<std::string, std::map<std::string, std::string>> live;
  // The next identifier for an added record. It advances only when an add is committed.
  int64_t next = 1;
};

// One section over the manager's records. Writes take effect at once; an export lists every live record as
// present. Every method call first asks the fault rules of <home>/outside/enginetest ("enginetest.call", the
// method's name as subject): an action fails the call with E_FAIL, reported once to the engine's log.
class Connector final : public com::Object<Connector, Shim<Connector, IConnector2>> {
 public:
  // The records are shared with the manager, so anything written survives this connector.
  explicit Connector(std::shared_ptr<Records> records) : records_(std::move(records)) {}

  // Cleanup first, so re-initializing resets open_, the read state, the fault rules and the log.
  // The log and the fault rules are set up before the Initialize fault check, so an injected
  // failure of Initialize itself is logged.
  Answer doInitialize(IConnectorServices* services, char** lineTerm) {
    (void)doCleanup();
    if (!services) return E_POINTER;
    ComPtr<IUtility> utility;
    if (HRESULT hr = connectors::getInterface(services, utility); FAILED(hr)) return hr;
    if (HRESULT hr = connectors::getInterface(utility.get(), log_); FAILED(hr)) return hr;
    auto control = outside::Control::open(platform::Home::current(), kEngineTestFaults);
    if (!control) return text("fault rules: " + control.error().text(), connectors::engineFailure(connectors::kMsgSetupFailed));
    control_.emplace(std::move(*control));
    // A faulted Initialize leaves open_ false, so later exports and imports fail with the
    // read/write codes.
    if (HRESULT f = fault("Initialize"); f != S_OK) return f;
    // The line terminator points at a string literal that lives for the whole program.
    if (lineTerm) *lineTerm = const_cast<char*>("\r\n");
    open_ = true;
    return S_OK;
  }
  Answer doCleanup() {
    open_ = false;
    current_.reset();
    control_.reset();
    log_.reset();
    return S_OK;
  }
  // The fault check comes before the pointer checks, so an injected failure wins even with null
  // arguments. A lastStamp of 0 selects kSyncFirst; any other value selects kSyncAddressStamp.
  Answer doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
    if (HRESULT f = fault("BeginExport"); f != S_OK) return f;
    if (!count || !mode) return E_POINTER;
    if (!open_) return connectors::kHrReadFailed;
    list_.clear();
    // A snapshot of the identifiers. Records added during the export are not listed. A record
    // deleted meanwhile is still listed, and reading it then yields only its _UniqueID.
    for (const auto& [uid, fields] : records_->live) list_.push_back(uid);
    cursor_ = 0;
    *count = static_cast<int32_t>(list_.size());
    *mode = lastStamp == 0 ? connectors::kSyncFirst : connectors::kSyncAddressStamp;
    return S_OK;
  }
  Answer doEndExport(int32_t) { return fault("EndExport"); }
  // Both uid and rid point into current_'s buffer. They stay valid until current_ is next reset by
  // a read, EndReadRecord or Cleanup.
  Answer doBeginReadRecord(int32_t* status, char** uid, char** rid) {
    if (HRESULT f = fault("BeginReadRecord"); f != S_OK) return f;
    if (!status || !uid || !rid) return E_POINTER;
    current_.reset();
    // Past the end, current_ stays cleared, so a following ReadField returns empty values.
    if (cursor_ >= list_.size()) return connectors::kHrNoMoreRecords;
    current_ = list_[cursor_++];
    *status = connectors::kExportPresent;
    *uid = current_->data();
    *rid = current_->data();
    return S_OK;
  }
  // Leaves the export cursor untouched, so it can be mixed with sequential reads.
  Answer doBeginReadRecordByID(int32_t* status, const char* uid) {
    if (HRESULT f = fault("BeginReadRecordByID"); f != S_OK) return f;
    if (!status || !uid) return E_POINTER;
    current_.reset();
    if (!records_->live.count(uid)) return connectors::kHrNoMoreRecords;
    current_ = uid;
    *status = connectors::kExportPresent;
    return S_OK;
  }
  // The label _UniqueID yields the current identifier even if the record is gone. An unknown
  // label, or no current record, yields "". *value points into value_ and is overwritten by the
  // next ReadField.
  Answer doReadField(IField* field, char** value) {
    if (HRESULT f = fault("ReadField"); f != S_OK) return f;
    if (!field || !value) return E_POINTER;
    char* label = nullptr;
    if (FAILED(field->GetLabel(&label)) || !label) return connectors::kHrReadFailed;
    value_.clear();
    if (current_) {
      auto record = records_->live.find(*current_);
      if (std::strcmp(label, "_UniqueID") == 0) {
        value_ = *current_;
      } else if (record != records_->live.end()) {
        auto it = record->second.find(label);
        if (it != record->second.end()) value_ = it->second;
      }
    }
    *value = value_.data();
    return S_OK;
  }
  Answer doEndReadRecord() {
    // Cleared before the fault check, so even a faulted EndReadRecord drops the current record.
    current_.reset();
    return fault("EndReadRecord");
  }
  Answer doGetRepeat(IRepeat*) { return fault("GetRepeat"); }  // no record has a repeat
  Answer doCanPutRepeat(IRepeat*, uint8_t* can) {
    if (HRESULT f = fault("CanPutRepeat"); f != S_OK) return f;
    if (!can) return E_POINTER;
    *can = 0;
    return S_OK;
  }
  Answer doBeginImport() {
    if (HRESULT f = fault("BeginImport"); f != S_OK) return f;
    return open_ ? S_OK : connectors::kHrWriteFailed;
  }
  Answer doEndImport(int32_t, int32_t* newStamp) {
    if (HRESULT f = fault("EndImport"); f != S_OK) return f;
    // newStamp is only checked, never written.
    return newStamp ? S_OK : E_POINTER;
  }
  Answer doBeginCleanseRecord() { return fault("BeginCleanseRecord"); }
  Answer doEndCleanseRecord() { return fault("EndCleanseRecord"); }
  Answer doCleanseField(IField*, const char*, char** newValue) {  // values are kept as given
    if (HRESULT f = fault("CleanseField"); f != S_OK) return f;
    return newValue ? S_OK : E_POINTER;
  }
  // An add starts with no fields. Modify and replace both start from a copy of the existing
  // fields, so unwritten fields are kept. Any other status, or an unknown or null identifier,
  // gives S_FALSE with nothing pending.
  Answer doBeginWriteRecord(int32_t status, const char* uid, const char*) {
    if (HRESULT f = fault("BeginWriteRecord"); f != S_OK) return f;
    pending_.clear();
    writeUid_.clear();
    if (!open_) return connectors::kHrWriteFailed;
    if (status == connectors::kImportAdd) return S_OK;
    if (status != connectors::kImportModify && status != connectors::kImportReplace) return S_FALSE;
    auto it = uid ? records_->live.find(uid) : records_->live.end();
    if (it == records_->live.end()) return S_FALSE;  // rejected: there is no such record
    writeUid_ = uid;
    pending_ = it->second;
    return S_OK;
  }
  Answer doWriteField(IField* field, const char* value) {
    if (HRESULT f = fault("WriteField"); f != S_OK) return f;
    if (!field) return E_POINTER;
    char* label = nullptr;
    if (FAILED(field->GetLabel(&label)) || !label || !*label) return connectors::kHrWriteFailed;
    // Labels starting with '_' are engine fields and are accepted without being stored.
    if (label[0] == '_') return S_OK;
    // A null or empty value removes the field instead of storing "".
    if (!value || !*value) {
      pending_.erase(label);
    } else {
      pending_[label] = value;
    }
    return S_OK;
  }
  // size counts the terminating NUL. For example, with next at 7 an add needs "7" plus NUL, 2
  // bytes; size 1 returns kHrBufferTooSmall, and 7 stays unused for the next try.
  Answer doEndWriteRecord(int32_t status, int32_t size, char* uid, const char*) {
    if (HRESULT f = fault("EndWriteRecord"); f != S_OK) return f;
    if (!uid || size <= 0) return E_POINTER;
    std::string written = writeUid_;
    if (status == connectors::kImportAdd) {
      written = std::to_string(records_->next);
    } else if (written.empty()) {
      // A modify or replace whose BeginWriteRecord was rejected has no identifier and is refused
      // here as well.
      return S_FALSE;
    }
    if (written.size() + 1 > static_cast<size_t>(size)) return connectors::kHrBufferTooSmall;
    if (status == connectors::kImportAdd) ++records_->next;
    // The pending fields replace the stored field map as a whole.
    records_->live[written] = pending_;
    std::memcpy(uid, written.c_str(), written.size() + 1);
    return S_OK;
  }
  Answer doDeleteRecord(const char* uid, const char*) {
    if (HRESULT f = fault("DeleteRecord"); f != S_OK) return f;
    if (!uid) return E_POINTER;
    // Deleting is idempotent, so repeated deletes succeed.
    records_->live.erase(uid);  // an unknown identifier is already gone
    return S_OK;
  }
  // No fault check: SelectFolder always answers with the engine failure for kMsgNoMoreFolders.
  Answer doSelectFolder(int32_t) { return connectors::engineFailure(connectors::kMsgNoMoreFolders); }

 private:
  // S_OK, or the logged failure of a call a fault rule names.
  HRESULT fault(const char* method) {
    // Before Initialize and after Cleanup there are no rules, so no call fails.
    if (!control_) return S_OK;
    auto action = control_->faults().take(kEngineTestFaultCall, method);
    // A rule lookup that itself fails is logged and fails the call.
    if (!action) return text("fault rules: " + action.error().text(), E_FAIL);
    // No rule matched this call, so it proceeds.
    if (!*action) return S_OK;
    return text(std::string("injected failure of ") + method + " (" + (*action)->text() + ")", E_FAIL);
  }
  HRESULT text(const std::string& what, HRESULT hr) {
    // With no log, hr is returned unchanged. Otherwise the result is whatever LogErrorText returns
    // for hr.
    return log_ ? log_->LogErrorText(kEngineTestSource, __LINE__, what.c_str(), 0, hr) : hr;
  }

  std::shared_ptr<Records> records_;
  ComPtr<ILegacyErrorLog> log_;
  std::optional<outside::Control> control_;
  bool open_ = false;
  std::vector<std::string> list_;
  size_t cursor_ = 0;
  std::optional<std::string> current_;
  // value_ owns the text ReadField hands out. writeUid_ is the record being modified, or empty for
  // an add or a rejected write.
  std::string value_, writeUid_;
  std::map<std::string, std::string> pending_;
};

// Keeps one Records per section for the manager's lifetime. Every GetConnector call makes a new
// connector over those same records, so data written through one connector is read back through
// the next.
class Manager final : public com::Object<Manager, Shim<Manager, IConnectorManager2>> {
 public:
  // The address book and the notepad of the table; another section has no connector.
  Answer doGetConnector(const GUID*, int32_t section, int32_t, IConnector** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // For other sections the call succeeds with *out left null.
    if (section != connectors::kSectionAddressBook && section != connectors::kSectionNotepad) return S_OK;
    auto& records = records_[section];
    // Records are created on the first request for a section and then reused.
    if (!records) records = std::make_shared<Records>();
    return Connector::make(records)->QueryInterface(IConnector::kIid, reinterpret_cast<void**>(out));
  }
  Answer doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
    if (!out) return E_POINTER;
    // One provider is created lazily and shared by every caller of this manager.
    if (!provider_) provider_ = TableProvider::make();
    return provider_->QueryInterface(ITableProvider::kIid, reinterpret_cast<void**>(out));
  }
  Answer doBeginSession(uint32_t* session, ISessionServices*) {
    if (!session) return E_POINTER;
    *session = 1;
    return S_OK;
  }
  Answer doEndSession(uint32_t) { return S_OK; }

 private:
  ComPtr<TableProvider> provider_;
  std::map<int32_t, std::shared_ptr<Records>> records_;
};

// Offers sessions only; it has neither connectors nor a table provider.
class LegacyManager final : public com::Object<LegacyManager, Shim<LegacyManager, IConnectorManager>> {
 public:
  Answer doBeginSession(uint32_t* session, ISessionServices*) {
    if (!session) return E_POINTER;
    *session = 1;
    return S_OK;
  }
  Answer doEndSession(uint32_t) { return S_OK; }
};

// Each manager implements a category of its own.
const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  // Built once on first use and returned by reference from then on.
  static const r::Server s = [] {
    r::Server s;
    s.name = "EngineTestConnector";
    s.classes = {r::serverClass<Manager>(kEngineTestClsid, {kEngineTestCategory}),
                 r::serverClass<LegacyManager>(kLegacyTestClsid, {kLegacyTestCategory})};
    return s;
  }();
  return s;
}

}  // namespace

NIMBO_MODULE_INFO("EngineTestConnector.dll")
NIMBO_SERVER_EXPORTS(server)
