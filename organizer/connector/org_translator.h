// File: organizer/connector/org_translator.h
// OrgTranslator: the object the Organizer connector's manager hands out for every section, with three faces
// (IConnector, IQueryFields, IQueryFolders) and one reference count. Each engine call becomes a call on one
// IVerdelApi object, created at Initialize and closed at Cleanup, which reads and writes the Organizer data
// file the engine names for the side. Failures are reported once through the engine's ILegacyErrorLog with
// the source "cvxorg5\Translator" and a message id (4107 set-up, 4018 reading, 4019 writing, 3001 closing);
// the method answers what the log answered.
//
// Each pass (export, import, cleansing) first tells the API the section (type, sub-type and name from the
// engine) and starts it on the session record the manager owns. When Initialize could not make the API object
// (the Organizer's keys or library missing, VerdelApi not registrable), it fails with its 4107 report and
// every later pass answers that report's result, reading and writing nothing.
#pragma once

#include <memory>
#include <string>

#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "organizer/api/verdel_api.h"
#include "platform/com/com.h"

namespace organizer::connector {

class OrgTranslator final
    : public platform::com::Object<OrgTranslator, connectors::Shim<OrgTranslator, IConnector>,
                                   connectors::Shim<OrgTranslator, IQueryFields>,
                                   connectors::Shim<OrgTranslator, IQueryFolders>> {
 public:
  explicit OrgTranslator(std::string moduleFolder) : moduleFolder_(std::move(moduleFolder)) {}

  // The manager's session record; null until the manager's GetConnector binds it.
  void bindSettings(std::shared_ptr<OrgSessionSettings> settings) { settings_ = std::move(settings); }
  const std::shared_ptr<OrgSessionSettings>& settings() const { return settings_; }

  // IConnector.
  connectors::Answer doInitialize(IConnectorServices* pConnectorServices, char** ppszLineTerm);
  // Closes the API (CloseApi; a failure is reported with 3001) and empties the session's handles and data
  // file, keeping the Organizer folder, the unattended flag and the section; then releases every service and
  // the API object once. Shared by the three faces.
  connectors::Answer doCleanup();
  connectors::Answer doBeginExport(int32_t* plRecordCount, int32_t* pnSyncMode, int32_t lLastSyncStamp);
  connectors::Answer doEndExport(int32_t nResult);
  connectors::Answer doBeginImport();
  // Ends the pass with the engine's stamp as it stands; *plNewSyncStamp is never written.
  connectors::Answer doEndImport(int32_t nResult, int32_t* plNewSyncStamp);
  // The API's result unchanged at the end of the records (its last report 4006, or 3001); else S_OK, or a
  // 4018 report.
  connectors::Answer doBeginReadRecord(int32_t* pnExportStatus, char** ppszUniqueID, char** ppszRecordID);
  connectors::Answer doEndReadRecord();
  // Status 0 and 3 create a record, 4 finds it (in To Do, the unmapped dates are checked), 8 answers S_FALSE.
  connectors::Answer doBeginWriteRecord(int32_t nImportStatus, const char* pszUniqueID, const char* pszRecordID);
  connectors::Answer doEndWriteRecord(int32_t nImportStatus, int32_t nUniqueSize, char* pszUniqueID,
                                      const char* pszRecordID);
  connectors::Answer doDeleteRecord(const char* pszUniqueID, const char* pszRecordID);
  // The rows "_UniqueID" and "_RecordID" read as the ids of the record being read; written or cleansed, they
  // are left alone (the API hands the ids out at EndWriteRecord).
  connectors::Answer doReadField(IField* pField, char** ppszValue);
  // On a modified record outside the Notepad, a text or phone field is written only when the engine says
  // so (IConnectorContext::WantsField: 1 write, 0 skip, anything else: its result, nothing written).
  connectors::Answer doWriteField(IField* pField, const char* pszValue);
  connectors::Answer doBeginReadRecordByID(int32_t*, const char*) { return 7; }
  // "Cannot" (0) unless the API says otherwise.
  connectors::Answer doCanPutRepeat(IRepeat* pRepeat, uint8_t* pbCanPutRepeat);
  connectors::Answer doPutRepeat(IRepeat* pRepeat);
  connectors::Answer doGetRepeat(IRepeat* pRepeat);
  connectors::Answer doCommitRecord(const char* pszUniqueID);
  // The section is set up and started once per cleansing pass, at its first record, not for every record.
  connectors::Answer doBeginCleanseRecord();
  connectors::Answer doEndCleanseRecord();
  connectors::Answer doCleanseField(IField* pField, const char* pszValue, char** ppszNewValue);
  connectors::Answer doCleanseRepeat(IRepeat*) { return S_OK; }
  connectors::Answer doCleanseExclusions(int32_t*, int32_t*, int32_t) { return S_OK; }
  connectors::Answer doBeginSortPassOne(int32_t) { return S_OK; }
  connectors::Answer doUnloadRecordPassOne(int32_t, int32_t) { return S_OK; }
  connectors::Answer doBeginSortPassTwo() { return S_OK; }
  connectors::Answer doUnloadRecordPassTwo(int32_t*) { return S_OK; }
  connectors::Answer doEndSortedUnload() { return S_OK; }

  // IQueryFields.
  connectors::Answer doInitialize(IQueryFieldsServices* pFieldServices);
  // Takes the current list into the new one, then swaps the first two characters of every field name there
  // ("Company" becomes "oCmpany"); a name shorter than two characters stays as it is.
  connectors::Answer doUpdateFields(IFieldList* pCurrentFieldList, IFieldList* pNewFieldList);

  // IQueryFolders: no folders; the caller's pointer is left as it was.
  connectors::Answer doInitialize(IQueryFoldersServices* pFolderServices);
  connectors::Answer doGetFolders(SFolderInfoList**) { return S_OK; }

  // The manager's EndSession: nothing to do.
  HRESULT onEndSession(uint32_t) { return S_OK; }

  void reportBoundaryFailure(std::string_view method, const platform::Error& error);

 private:
  ~OrgTranslator();
  friend class platform::com::Object<OrgTranslator, connectors::Shim<OrgTranslator, IConnector>,
                                     connectors::Shim<OrgTranslator, IQueryFields>,
                                     connectors::Shim<OrgTranslator, IQueryFolders>>;

  HRESULT report(int32_t line, int32_t messageId, HRESULT hr);
  // The data file and the install type from the engine (the session record keeps what does not fit).
  void refreshSettings();
  // Tells the API the engine's section and starts it (bIEFlag 1 for an import). A SetRecordType failure is
  // reported with 4107 from line; a StartUp failure is answered as it is.
  HRESULT startPass(int32_t line, char importFlag);
  // The answer of a pass method when Initialize made no API object: its failed report, else E_UNEXPECTED.
  HRESULT noApi() const { return FAILED(initFailure_) ? initFailure_ : E_UNEXPECTED; }
  HRESULT todoDateCheck();
  static std::string labelOf(IField* field);
  static int32_t typeOf(IField* field);

  std::string moduleFolder_;
  platform::com::ComPtr<IVerdelApi> api_;
  platform::com::ComPtr<IConnectorServices> services_;
  platform::com::ComPtr<IQueryFieldsServices> fieldServices_;
  platform::com::ComPtr<IQueryFoldersServices> folderServices_;
  platform::com::ComPtr<IConnectorContext> context_;
  platform::com::ComPtr<ISectionServices> sectionServices_;
  platform::com::ComPtr<ISectionInfo> sectionInfo_;
  platform::com::ComPtr<IQueryFieldsInfo> fieldsInfo_;
  platform::com::ComPtr<IUnknown> folderQuery_;   // kept, not used
  platform::com::ComPtr<IUnknown> orgUtility_;    // kept, not used
  connectors::FailureReporter report_;
  std::shared_ptr<OrgSessionSettings> settings_;
  char uniqueId_[64] = {};
  char recordId_[64] = {};
  std::string readUid_, readRid_;  // the ids of the record being read, for the engine's id rows
  int32_t importStatus_ = 0;
  int32_t orgSection_ = 0;   // the Organizer section code of the current import
  HRESULT initFailure_ = S_OK;
  bool cleansing_ = false;   // a cleansing pass is set up and started
  std::string cleansed_;
};

}  // namespace organizer::connector
