// NimboConnector: one engine section of the online connector.
#include "connectors/online/nimbo_connector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "account/xlator_util.h"
#include "cap/gate/cap_gate.h"
#include "connectors/common/codes.h"
#include "connectors/online/online_ids.h"
#include "connectors/online/repeat_conversion.h"
#include "platform/module/module.h"

namespace online {

namespace com = platform::com;
using connectors::Answer;

namespace {

// Source name passed with every report this file makes about its own checks; the connection test's
// reports pass __FILE__ instead.
constexpr const char* kConnectorSource = "Translator\\Connector";
// Cleansed values are cut to kCleanseBuffer - 1 characters, which leaves one byte for the NUL: a
// 10000-character result comes back as its first 9215 characters.
constexpr size_t kCleanseBuffer = 9216;

// Formats a result as 0x followed by eight upper-case hex digits, so E_FAIL becomes "0x80004005";
// the 16-byte buffer holds those 10 characters and the NUL.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

// Leaves the engine's list unchanged and hands out a null list, so updateFolderItems stops at its
// null check with S_OK and names no item.
HRESULT acceptAllFolders(IUnknown*, int32_t, IEngineFolderList*, const SFolderInfoList** folders) {
  if (folders) *folders = nullptr;
  return S_OK;
}

HRESULT updateFolderItems(IFolderServices* folderServices, IItemLookup* itemLookup, IEngineFolderList* folderList,
                          const FolderQuery& query, connectors::FailureReporter& report) {
  if (!folderServices || !itemLookup) return E_POINTER;
  IUnknown* rawExisting = nullptr;
  // The object is adopted right after the call, so it is released even when this call or
  // GetSectionType fails afterwards.
  HRESULT hr = folderServices->GetExistingFolders(&rawExisting);
  auto existing = com::ComPtr<IUnknown>::adopt(rawExisting);  // released on every path
  if (FAILED(hr)) return hr;
  int32_t sectionType = 0;
  hr = folderServices->GetSectionType(&sectionType);
  if (FAILED(hr)) return hr;

  const SFolderInfoList* folders = nullptr;
  // A missing query counts as a failed query (E_UNEXPECTED) and is reported in the same way as one
  // that ran and failed.
  hr = query ? query(existing.get(), sectionType, folderList, &folders) : E_UNEXPECTED;
  if (FAILED(hr)) {
    report.text(
        kConnectorSource, __LINE__,
        "Folder update of section " + std::to_string(sectionType) + ": the folder query failed (" + hex(hr) + ")");
    // Once the query's own result has been logged through hex(hr), the caller receives only
    // kHrServiceMissing.
    return connectors::kHrServiceMissing;
  }
  // A null list or a null array means no folder needs a name, which is a success.
  if (!folders || !folders->aInfo) return S_OK;

  // Each failing folder sets kHrServiceMissing here and the loop goes on, so one bad folder does
  // not stop the rest from being named.
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < folders->cFolders; ++i) {
    const SFolderInfo& folder = folders->aInfo[i];
    // Only a 32-bit number names an engine item; any other identifier is not the engine's.
    if (!folder.pbId || folder.cbId != sizeof(int32_t)) continue;
    // memcpy reads the four bytes without assuming pbId is aligned, in host byte order; the bytes
    // of 42 become the text "42".
    int32_t id = 0;
    std::memcpy(&id, folder.pbId, sizeof id);
    std::string text = std::to_string(id);
    IFolderItem* rawItem = nullptr;
    hr = itemLookup->GetItem(id, &rawItem);
    auto item = com::ComPtr<IFolderItem>::adopt(rawItem);
    // Names the failing stage for the report; it is set before the lookup so that a lookup failure
    // is described correctly.
    const char* step = "the item lookup failed";
    // A lookup that reports success but hands back no item becomes a reported failure instead of a
    // null dereference on the next line.
    if (SUCCEEDED(hr) && !item) hr = E_POINTER;  // success without an item
    if (SUCCEEDED(hr)) {
      step = "the item refused its text";
      hr = item->SetText(text.c_str(), id);
    }
    if (FAILED(hr)) {
      report.text(kConnectorSource, __LINE__,
                  "Folder update of section " + std::to_string(sectionType) + ", folder " + text + ": " + step + " (" +
                      hex(hr) + ")");
      result = connectors::kHrServiceMissing;
    }
  }
  return result;
}

// section_ is derived from the given type here, and doInitialize may replace both fields. The
// library path is resolved once, from the module holding this code.
NimboConnector::NimboConnector(int32_t engineSectionType)
    : engineType_(engineSectionType),
      section_(onlineSectionOf(engineSectionType)),
      libraryPath_(connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary)) {}

// Goes through the same Cleanup the engine calls, so an object destroyed without that call still
// resets history_ and its data.
NimboConnector::~NimboConnector() { static_cast<IConnector*>(this)->Cleanup(); }

// Copies the label; a null field, a failed GetLabel or a null label all give the empty string.
std::string NimboConnector::labelOf(IField* field) {
  char* label = nullptr;
  if (!field || FAILED(field->GetLabel(&label)) || !label) return "";
  return label;
}

Answer NimboConnector::doInitialize(IConnectorServices* services, char** lineTerm) {
  if (!services) return E_POINTER;
  // Drops any state from an earlier Initialize, so calling it again starts afresh.
  static_cast<IConnector*>(this)->Cleanup();
  services_ = com::ComPtr<IConnectorServices>(services);
  // A failed attach is returned without a report, because there is no log to report to yet.
  HRESULT hr = report_.attach(services);
  if (FAILED(hr)) return hr;
  hr = connectors::getInterface(services, context_);
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgServiceMissing, hr);
  com::ComPtr<IEngineStorage> storage;
  hr = connectors::getInterface(report_.utility(), storage);
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgServiceMissing, hr);
  // If the cast yields nothing but leaves hr successful, E_NOINTERFACE is reported so the failure
  // still carries a failing code.
  profile_ = storage.as<IProfileValues>(&hr);
  if (!profile_)
    return report_.code(kConnectorSource, __LINE__, connectors::kMsgServiceMissing, FAILED(hr) ? hr : E_NOINTERFACE);
  // The engine's view of the section: its type and sub-type from the context, and the section-info object of
  // that pair, which BeginExport and BeginImport read the type from.
  com::ComPtr<ISectionServices> sectionServices;
  hr = connectors::getInterface(services, sectionServices);
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgServiceMissing, hr);
  int32_t type = engineType_, subType = 0;
  hr = context_->GetSectionType(&type);
  if (SUCCEEDED(hr)) hr = context_->GetSectionSubType(&subType);
  if (SUCCEEDED(hr)) hr = sectionServices->GetSectionInfo(type, subType, sectionInfo_.put());
  // A successful call that hands back no object is treated as a missing interface.
  if (SUCCEEDED(hr) && !sectionInfo_) hr = E_NOINTERFACE;
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgServiceMissing, hr);
  // The context's type replaces the constructor's only when onlineSectionOf maps it to a nonzero
  // section; otherwise the constructor's values stay.
  if (onlineSectionOf(type) != 0) {
    engineType_ = type;
    section_ = onlineSectionOf(type);
  }
  // history_ is built before data_, which is handed a raw pointer to it; doCleanup therefore
  // resets data_ before history_.
  history_ = std::make_unique<HistoryStore>(section_, profile_.get());
  data_ = std::make_unique<XlatorDataApi>(history_.get(), libraryPath_);
  hr = data_->initialize(services);
  if (FAILED(hr)) return hr;
  // Points at a string literal, which the caller must neither free nor write.
  if (lineTerm) *lineTerm = const_cast<char*>("\n");
  return S_OK;
}

Answer NimboConnector::doCleanup() {
  // Order matters: cleanser_ and data_ go first because data_ uses history_, and history_ goes
  // before profile_, the storage it saves into.
  cleanser_.reset();
  data_.reset();
  history_.reset();  // saves
  profile_.reset();
  sectionInfo_.reset();
  context_.reset();
  report_.detach();
  services_.reset();
  otherServices_.reset();
  itemLookup_.reset();
  folderServices_.reset();
  folderReport_.detach();
  fieldsReport_.detach();
  return S_OK;
}

Answer NimboConnector::doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
  if (!count || !mode) return E_POINTER;
  *count = 0;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgSetupFailed, E_FAIL);
  int32_t type = 0;
  HRESULT hr = sectionType(&type);
  if (FAILED(hr)) return hr;
  // The section is opened first, then the sync mode is chosen from lastStamp, then the record
  // count is read.
  hr = data_->openSection(type);
  if (FAILED(hr)) return hr;
  hr = data_->getSyncMode(lastStamp, mode);
  if (FAILED(hr)) return hr;
  return data_->getSection(count);
}

Answer NimboConnector::doEndExport(int32_t) {
  if (!data_) return S_OK;
  // -1 marks the close of an export, in contrast to the stamp doEndImport passes.
  return data_->closeSection(-1);
}

Answer NimboConnector::doBeginImport() {
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgSetupFailed, E_FAIL);
  int32_t type = 0;
  HRESULT hr = sectionType(&type);
  if (FAILED(hr)) return hr;
  return data_->openSection(type);
}

HRESULT NimboConnector::sectionType(int32_t* type) {
  // With no section-info object (before Initialize or after Cleanup), E_UNEXPECTED is reported; on
  // success S_OK is returned in place of the call's own success code.
  HRESULT hr = sectionInfo_ ? sectionInfo_->GetSectionType(type) : E_UNEXPECTED;
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgSetupFailed, hr);
  return S_OK;
}

Answer NimboConnector::doEndImport(int32_t, int32_t* newStamp) {
  if (!newStamp) return E_POINTER;
  if (!data_) return S_OK;
  // *newStamp is only read here; nothing is written back to it.
  return data_->closeSection(*newStamp);
}

Answer NimboConnector::doBeginReadRecord(int32_t* status, char** uniqueId, char** recordId) {
  if (!status) return E_POINTER;
  *status = 0;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgReadFailed, E_FAIL);
  // Flags from the previous record are cleared before the next record is read.
  data_->clearRecordFlags();
  HRESULT hr = data_->readNextRecord(status);
  // The end of the records is returned as it is, without a report.
  if (connectors::isEndOfRecords(hr)) return hr;
  if (FAILED(hr)) return report_.code(kConnectorSource, __LINE__, connectors::kMsgReadFailed, hr);
  // Both identifiers point to the same text held by data_.
  char* id = const_cast<char*>(data_->recordId());
  if (uniqueId) *uniqueId = id;
  if (recordId) *recordId = id;
  // For status 2 the flags are cleared again straight after the read.
  if (*status == 2) data_->clearRecordFlags();
  return S_OK;
}

Answer NimboConnector::doEndReadRecord() {
  if (data_) data_->clearRecordFlags();
  return S_OK;
}

Answer NimboConnector::doBeginWriteRecord(int32_t status, const char* uniqueId, const char*) {
  // Reset first, so a modify that set it for one record never carries over to the next.
  writeAll_ = false;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgWriteFailed, E_FAIL);
  data_->clearRecordFlags();
  // Stored before the switch, so doWriteField sees this status even when the switch takes no
  // action.
  importStatus_ = status;
  HRESULT hr = S_OK;
  switch (status) {
    case 0:
    case 3: hr = data_->addItem(); break;
    case 4:
      if (!uniqueId) return E_POINTER;
      hr = data_->modifyItem(uniqueId);
      // history_ exists whenever data_ does, since both are created together in doInitialize and
      // reset together in doCleanup.
      if (SUCCEEDED(hr) && engineType_ == 0 && history_->isInstance(uniqueId)) writeAll_ = true;
      break;
    // Status 8 returns 1 without touching data_; any status not listed is accepted as a no-op.
    case 8: return 1;
    default: return S_OK;
  }
  return hr;
}

// For statuses 0 and 3, the new item's identifier is copied back into uniqueId, and the size check
// counts the NUL: "12345" needs size 6, and size 5 gives kHrBufferTooSmall.
Answer NimboConnector::doEndWriteRecord(int32_t status, int32_t size, char* uniqueId, const char* recordId) {
  writeAll_ = false;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgWriteFailed, E_FAIL);
  HRESULT result = S_OK;
  if (status == 0 || status == 3) {
    if (!uniqueId) return E_POINTER;
    std::string id;
    int32_t rejected = data_->newItemId(&id);
    if (rejected) {
      // Kept on the desktop only: the record it replaces stays too.
      result = 1;
    } else if (size < 1 || id.size() + 1 > static_cast<size_t>(size)) {
      return report_.code(kConnectorSource, __LINE__, connectors::kMsgWriteFailed, connectors::kHrBufferTooSmall);
    } else {
      if (status == 0) {
        // The old record is deleted before the copy below, because that copy overwrites uniqueId,
        // which is the identifier the delete needs.
        HRESULT hr = DeleteRecord(uniqueId, recordId);
        if (FAILED(hr)) return hr;
      }
      std::memcpy(uniqueId, id.c_str(), id.size() + 1);
    }
  } else if (status == 4) {
    result = data_->finishUpdate();
  }
  // Only paths that reach this line clear the flags; the early returns above leave them set.
  data_->clearRecordFlags();
  return result;
}

Answer NimboConnector::doDeleteRecord(const char* uniqueId, const char*) {
  if (!uniqueId) return E_POINTER;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgWriteFailed, E_FAIL);
  data_->clearRecordFlags();
  HRESULT hr = data_->deleteItem(uniqueId);
  if (FAILED(hr)) return hr;
  data_->clearRecordFlags();
  return S_OK;
}

Answer NimboConnector::doReadField(IField* field, char** value) {
  if (!field || !value) return E_POINTER;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgReadFailed, E_FAIL);
  // The label as the field holds it (the field outlives the call).
  char* held = nullptr;
  // The view points into the field's own string and is not copied; a failed GetLabel gives an
  // empty label, which is passed on to readField.
  const std::string_view label =
      SUCCEEDED(field->GetLabel(&held)) && held ? std::string_view(held) : std::string_view();
  // The engine's own columns ("_UniqueID", "_Delta") carry no field number: nothing of the service's.
  if (!label.empty() && label[0] == '_' && fieldNumberOf(label) < 0) {
    // The empty value lives in cleansed_, so a later cleanse overwrites whatever *value points at.
    cleansed_.clear();
    *value = cleansed_.data();
    return S_OK;
  }
  return data_->readField(label, value);
}

Answer NimboConnector::doWriteField(IField* field, const char* value) {
  if (!field) return E_POINTER;
  if (!data_) return report_.code(kConnectorSource, __LINE__, connectors::kMsgWriteFailed, E_FAIL);
  std::string label = labelOf(field);
  if (fieldNumberOf(label) < 0 && !label.empty() && label[0] == '_') return S_OK;  // the engine's own columns
  const cap::model::CAPFieldRow* row = rowOf(section_, label);
  // Adds (statuses 0 and 3), a modify that sets writeAll_, and rows flagged 1 are always written.
  // Anything else is written only if the context asks for the field; otherwise it is skipped with
  // S_OK.
  bool write = importStatus_ == 3 || importStatus_ == 0 || writeAll_ || (row && row->flag == 1);
  if (!write && context_) {
    int32_t wanted = 0;
    if (SUCCEEDED(context_->WantsField(label.c_str(), &wanted)) && wanted) write = true;
  }
  if (!write) return S_OK;
  // A null value is written as an empty string.
  return data_->writeField(label, value ? value : "");
}

// Reading a record by identifier always returns 7, whatever arguments are passed.
Answer NimboConnector::doBeginReadRecordByID(int32_t*, const char*) { return 7; }

Answer NimboConnector::doCanPutRepeat(IRepeat* repeat, uint8_t* can) {
  if (!can) return E_POINTER;
  *can = canPutRepeat(engineType_, repeat) ? 1 : 0;
  return S_OK;
}

Answer NimboConnector::doPutRepeat(IRepeat* repeat) {
  // The data object's result is ignored, and the engine always gets S_OK.
  if (data_) (void)data_->putRepeat(repeat);
  return S_OK;
}

Answer NimboConnector::doGetRepeat(IRepeat* repeat) {
  if (data_) (void)data_->getRepeat(repeat);
  return S_OK;
}

Answer NimboConnector::doCommitRecord(const char*) { return S_OK; }

Answer NimboConnector::doBeginCleanseRecord() {
  // Built once and kept until doCleanup; without a data object it is given no types and an empty
  // category.
  if (!cleanser_) {
    if (data_) {
      cleanser_.emplace(&data_->types(), data_->defaultCategory());
    } else {
      cleanser_.emplace(nullptr, "");
    }
  }
  cleanser_->beginRecord();
  cleansed_.clear();
  return S_OK;
}

Answer NimboConnector::doEndCleanseRecord() { return S_OK; }

Answer NimboConnector::doCleanseField(IField* field, const char* value, char** newValue) {
  if (!field || !newValue) return E_POINTER;
  // Goes through the public BeginCleanseRecord, which also clears cleansed_.
  if (!cleanser_) BeginCleanseRecord();
  auto cleansed = cleanser_->cleanse(section_, labelOf(field), value ? value : "");
  // If the cleanser returns nothing, *newValue keeps whatever the caller set.
  if (cleansed) {
    cleansed_ = cleansed->substr(0, kCleanseBuffer - 1);
    *newValue = cleansed_.data();
  }
  return S_OK;
}

Answer NimboConnector::doCleanseRepeat(IRepeat* repeat) {
  // Only the section with engine type 0 changes repeats: type 6 is rewritten to type 4 with
  // frequency 12, and the results of the setters are ignored.
  if (engineType_ != 0 || !repeat) return S_OK;
  int32_t type = 0;
  if (SUCCEEDED(repeat->GetRepeatType(&type)) && type == 6) {
    repeat->SetRepeatType(4);
    repeat->SetFrequency(12);
  }
  return S_OK;
}

Answer NimboConnector::doCleanseExclusions(int32_t*, int32_t*, int32_t) { return S_OK; }
Answer NimboConnector::doBeginSortPassOne(int32_t) { return S_OK; }
Answer NimboConnector::doUnloadRecordPassOne(int32_t, int32_t) { return S_OK; }
Answer NimboConnector::doBeginSortPassTwo() { return S_OK; }
Answer NimboConnector::doUnloadRecordPassTwo(int32_t*) { return S_OK; }
Answer NimboConnector::doEndSortedUnload() { return S_OK; }

Answer NimboConnector::doInitialize(IQueryFieldsServices* services) {
  if (!services) return E_POINTER;
  otherServices_ = com::ComPtr<IServices>(services);
  // The utility and its legacy log are kept for the part's life; the connection test runs without them.
  (void)fieldsReport_.attach(services);
  return S_OK;
}

Answer NimboConnector::doUpdateFields(IFieldList*, IFieldList*) {
  // Without services, without the info interface, or for any reason other than 3, the method
  // returns S_OK and does nothing.
  if (!otherServices_) return S_OK;
  com::ComPtr<IQueryFieldsInfo> info;
  if (FAILED(connectors::getInterface(otherServices_.get(), info))) return S_OK;
  int32_t reason = 0;
  if (FAILED(info->GetReason(&reason)) || reason != 3) return S_OK;
  // The connection test: connect, then sign in with the account a run uses, so that a refused password and a
  // service that cannot be reached are told apart (connecting alone reaches no server). A test that failed is
  // reported with its reason and fails, never shown as passed.
  com::ComPtr<IEngineStorage> storage;
  // storage stays null when no utility was attached.
  if (fieldsReport_.utility()) (void)connectors::getInterface(fieldsReport_.utility(), storage);
  XlatorUtil_SetPromptForUserInfo(1);
  // Reads up to 512 bytes of error text and clamps the reported length to 0..511: a count of -1
  // gives "", and a count of 20 gives ": " followed by 20 characters.
  auto capReason = [] {
    std::string why(512, '\0');
    const int32_t n = XlatorUtil_GetErrorText(why.data(), static_cast<int32_t>(why.size()));
    why.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(why.size()) - 1)));
    return why.empty() ? std::string() : ": " + why;
  };
  if (!XlatorUtil_Connect(storage.get())) {
    return fieldsReport_.text(__FILE__, __LINE__, "the connection test did not reach the online service" + capReason());
  }
  const bool signedIn = XlatorUtil_AuthenticateUser(storage.get()) != 0;
  // The reason is read before the end-session and disconnect calls, so it is the sign-in's text.
  const std::string why = signedIn ? std::string() : capReason();
  // The session is ended only after a successful sign-in; disconnecting follows every successful
  // connect.
  if (signedIn) (void)XlatorUtil_SendEndSession(0);
  XlatorUtil_Disconnect();
  if (signedIn) return S_OK;
  // Only a last result equal to kAuthFailed is reported as refused credentials; every other
  // sign-in failure is reported as the service not being reached.
  if (XlatorUtil_GetLastAuthResult() == static_cast<int32_t>(cap::gate::kAuthFailed)) {
    return fieldsReport_.text(__FILE__, __LINE__,
                              "the connection test reached the online service, which did not accept the user name "
                              "and password");
  }
  return fieldsReport_.text(__FILE__, __LINE__, "the connection test did not reach the online service" + why);
}

Answer NimboConnector::doInitialize(IServices* services) {
  if (!services) return E_POINTER;
  // Earlier folder state is dropped first, so a failed Initialize never leaves an older set in
  // place.
  itemLookup_.reset();
  folderServices_.reset();
  folderReport_.detach();
  otherServices_ = com::ComPtr<IServices>(services);
  // IUtility and the legacy log (attach), then the folder services and the item lookup from IUtility.
  bool complete = SUCCEEDED(folderReport_.attach(services)) &&
                  SUCCEEDED(connectors::getInterface(folderReport_.utility(), folderServices_)) &&
                  SUCCEEDED(connectors::getInterface(folderReport_.utility(), itemLookup_));
  if (!complete) {
    itemLookup_.reset();
    folderServices_.reset();
    folderReport_.detach();
    // Any refused interface resets everything kept so far, including the services taken above.
    otherServices_.reset();
    return E_NOINTERFACE;
  }
  return S_OK;
}

Answer NimboConnector::doUpdateFolders(IEngineFolderList* folderList) {
  // Both pointers are set only by a successful Initialize, so this catches calls made before it.
  if (!folderServices_ || !itemLookup_) return E_UNEXPECTED;
  return updateFolderItems(folderServices_.get(), itemLookup_.get(), folderList, acceptAllFolders,
                           folderReport_);
}

void NimboConnector::reportBoundaryFailure(std::string_view method, const platform::Error& error) {
  // Boundary failures go to the record passes' log, not to the folder or field query logs.
  report_.boundary(kConnectorSource, method, error);
}

}  // namespace online
