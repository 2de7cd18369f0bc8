// File: connectors/online/nimbo_connector.h
// NimboConnector: the online connector's object for one engine section (calendar 0, address book 3, to-do list
// 4, notepad 6, or none). It answers the engine's export, cleansing and import calls through its data object
// (XlatorDataApi) and keeps the section's sync history in the engine's profile storage.
//
// Failures are reported once, by the layer that detects them (the data object for the CAP exchange and the
// conversion, this object for its own checks), and the report's result is returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "connectors/online/history_store.h"
#include "connectors/online/record_conversion.h"
#include "connectors/online/xlator_data_api.h"
#include "platform/com/com.h"

namespace online {

// The data object's folder query: handed the engine's existing-folders object (may be null), the section type
// and the engine's folder list, it may change the list and hands out in *folders the folders whose engine items
// are to be named (null or no entries: none); that list stays the query's until its next call. The online
// service has no folders of its own, so the connector's query accepts the engine's list as it is and hands out
// none (acceptAllFolders).
using FolderQuery = std::function<HRESULT(IUnknown* existingFolders, int32_t sectionType,
                                          IEngineFolderList* folderList, const SFolderInfoList** folders)>;
HRESULT acceptAllFolders(IUnknown* existingFolders, int32_t sectionType, IEngineFolderList* folderList,
                         const SFolderInfoList** folders);

// The folder update behind IQueryFolders2::UpdateFolders: reads the existing-folders object and the section
// type from folderServices (a failure is returned as it is), runs query with them and folderList, then gives
// the item of each handed-out folder whose identifier is readable (exactly four bytes: a 32-bit number) its
// identifier as decimal text, through itemLookup. Folders with another identifier are skipped. A failure of
// the query, of the lookup or of setting a text is reported through report (naming the folder and the
// result) and makes the result 0x80040FBF; the remaining folders are still named. Null services: E_POINTER.
HRESULT updateFolderItems(IFolderServices* folderServices, IItemLookup* itemLookup, IEngineFolderList* folderList,
                          const FolderQuery& query, connectors::FailureReporter& report);

class NimboConnector final
    : public platform::com::Object<NimboConnector, connectors::Shim<NimboConnector, IConnector>, connectors::Shim<NimboConnector, IQueryFields>,
                                 connectors::Shim<NimboConnector, IQueryFolders2>> {
 public:
  // engineSectionType: 0, 3, 4, 6, or -1 for the section-less connector.
  explicit NimboConnector(int32_t engineSectionType);

  // IConnector.
  connectors::Answer doInitialize(IConnectorServices* pConnectorServices, char** ppszLineTerm);
  connectors::Answer doCleanup();
  connectors::Answer doBeginExport(int32_t* plRecordCount, int32_t* pnSyncMode, int32_t lLastSyncStamp);
  connectors::Answer doEndExport(int32_t nResult);
  connectors::Answer doBeginImport();
  // *plNewSyncStamp is the engine's new stamp (an in-parameter; -1 would mean an export close).
  connectors::Answer doEndImport(int32_t nResult, int32_t* plNewSyncStamp);
  connectors::Answer doBeginReadRecord(int32_t* pnExportStatus, char** ppszUniqueID, char** ppszRecordID);
  connectors::Answer doEndReadRecord();
  connectors::Answer doBeginWriteRecord(int32_t nImportStatus, const char* pszUniqueID, const char* pszRecordID);
  // Copies the record's identifier into the nUniqueSize bytes at pszUniqueID; an identifier that does not fit
  // with its NUL is not cut: 0x80040FA3 (reported) and the buffer untouched. 1 for a rejected record.
  connectors::Answer doEndWriteRecord(int32_t nImportStatus, int32_t nUniqueSize, char* pszUniqueID,
                         const char* pszRecordID);
  connectors::Answer doDeleteRecord(const char* pszUniqueID, const char* pszRecordID);
  connectors::Answer doReadField(IField* pField, char** ppszValue);
  connectors::Answer doWriteField(IField* pField, const char* pszValue);
  connectors::Answer doBeginReadRecordByID(int32_t* pnExportStatus, const char* pszUniqueID);
  connectors::Answer doCanPutRepeat(IRepeat* pRepeat, uint8_t* pbCanPutRepeat);
  connectors::Answer doPutRepeat(IRepeat* pRepeat);
  connectors::Answer doGetRepeat(IRepeat* pRepeat);
  connectors::Answer doCommitRecord(const char* pszUniqueID);
  connectors::Answer doBeginCleanseRecord();
  connectors::Answer doEndCleanseRecord();
  connectors::Answer doCleanseField(IField* pField, const char* pszValue, char** ppszNewValue);
  connectors::Answer doCleanseRepeat(IRepeat* pRepeat);
  connectors::Answer doCleanseExclusions(int32_t* plExDates, int32_t* pnExDates, int32_t nMaxDates);
  connectors::Answer doBeginSortPassOne(int32_t lRecords);
  connectors::Answer doUnloadRecordPassOne(int32_t lRecordIndex, int32_t lRecordOutcome);
  connectors::Answer doBeginSortPassTwo();
  connectors::Answer doUnloadRecordPassTwo(int32_t* plRecordIndex);
  connectors::Answer doEndSortedUnload();

  // IQueryFields: a connection test when the engine's reason is 3; the field lists are left alone.
  connectors::Answer doInitialize(IQueryFieldsServices* pFieldServices);
  connectors::Answer doUpdateFields(IFieldList* pCurrentFieldList, IFieldList* pNewFieldList);

  // IQueryFolders2. Initialize keeps pServices (an earlier one released) and obtains IUtility from it, then
  // from IUtility ILegacyErrorLog, IFolderServices and IItemLookup; any of them refused: E_NOINTERFACE, and
  // nothing is kept. Null services: E_POINTER.
  connectors::Answer doInitialize(IServices* pServices);
  // updateFolderItems with the connector's query, which accepts the engine's list as it is. Before a
  // successful Initialize: E_UNEXPECTED.
  connectors::Answer doUpdateFolders(IEngineFolderList* pFolderList);

  // A failure caught at the COM boundary (an Error or an exception of a method above) goes to the engine's log.
  void reportBoundaryFailure(std::string_view method, const platform::Error& error);

 private:
  ~NimboConnector();
  friend class platform::com::Object<NimboConnector, connectors::Shim<NimboConnector, IConnector>, connectors::Shim<NimboConnector, IQueryFields>,
                                 connectors::Shim<NimboConnector, IQueryFolders2>>;

  std::string labelOf(IField* field);
  // The engine section type, read from the section-info object kept at Initialize; a failure is reported
  // (4107) and its result returned.
  HRESULT sectionType(int32_t* type);

  int32_t engineType_;
  int32_t section_;
  std::string libraryPath_;
  platform::com::ComPtr<IConnectorServices> services_;
  platform::com::ComPtr<IConnectorContext> context_;
  platform::com::ComPtr<ISectionInfo> sectionInfo_;
  platform::com::ComPtr<IProfileValues> profile_;
  platform::com::ComPtr<IServices> otherServices_;  // field or folder query services
  connectors::FailureReporter report_;
  connectors::FailureReporter folderReport_;  // the folder query's logs, apart from the record passes' ones
  connectors::FailureReporter fieldsReport_;  // the field query's utility and legacy log, kept from its Initialize
  platform::com::ComPtr<IFolderServices> folderServices_;
  platform::com::ComPtr<IItemLookup> itemLookup_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<XlatorDataApi> data_;
  std::optional<Cleanser> cleanser_;
  std::string cleansed_;
  int32_t importStatus_ = 0;
  bool writeAll_ = false;
};

}  // namespace online
