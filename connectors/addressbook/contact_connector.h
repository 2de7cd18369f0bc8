// File: connectors/addressbook/contact_connector.h
// OE5ContactConnector: the address-book connector's one section object (contacts, section type 3). It turns
// each engine call into calls on its record source OE5Source and reports each failure once, with the text of
// its code from OexLink5Res.dll (strings 200-207) followed by the reason, through the engine's IErrorLog (or,
// when the engine has none, ILegacyErrorLog).
//
// Pass results: 0x83E800C8 (the address book does not open), 0x83E800C9 (a pass cannot begin: never an
// empty export as success), 0x83E800CA, 0x83E800CF (the other mail client's address book); 0x80040FB2 for a
// failed read and 0x80040FB3 for a failed write; 0x00040FA6 after the last contact.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "connectors/addressbook/oe5_source.h"
#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace addressbook {

class OE5ContactConnector final
    : public platform::com::Object<OE5ContactConnector, connectors::Shim<OE5ContactConnector, IConnector2>,
                                   connectors::Shim<OE5ContactConnector, IErrorText>> {
 public:
  OE5ContactConnector();

  // Keeps the services and their objects, then opens the address book (an earlier source is deleted first).
  // *ppszLineTerm is "\r\n", also after a failure. Null services: E_POINTER.
  connectors::Answer doInitialize(IConnectorServices* pConnectorServices, char** ppszLineTerm);
  // Releases what Initialize kept and deletes the source. S_OK.
  connectors::Answer doCleanup();
  connectors::Answer doBeginExport(int32_t* plRecordCount, int32_t* pnSyncMode, int32_t lLastSyncStamp);
  connectors::Answer doEndExport(int32_t nResult);
  connectors::Answer doBeginImport();
  connectors::Answer doEndImport(int32_t nResult, int32_t* plNewSyncStamp);
  // The unique id and the record id are the same text: the contact's entry id as upper-case hexadecimal.
  connectors::Answer doBeginReadRecord(int32_t* pnExportStatus, char** ppszUniqueID, char** ppszRecordID);
  connectors::Answer doEndReadRecord() { return S_OK; }
  // Status 0 (replace) and 3 (add) make a new contact (stored at EndWriteRecord), 4 selects the contact (an
  // unknown id: 0x80040FB3), 8 answers S_FALSE.
  connectors::Answer doBeginWriteRecord(int32_t nImportStatus, const char* pszUniqueID, const char* pszRecordID);
  // Writes a composed display name when the engine wrote an empty one; status 0 and 3 store the new contact
  // with all its fields in one save (a record cut short before leaves none), then 0 deletes the replaced
  // contact and hands back the new id, 3 hands back the new id; an id that does not fit nUniqueSize bytes with its NUL
  // gives 0x80040FA3 (reported) and leaves the buffer untouched.
  connectors::Answer doEndWriteRecord(int32_t nImportStatus, int32_t nUniqueSize, char* pszUniqueID,
                                      const char* pszRecordID);
  // An id that names no contact deletes nothing and succeeds.
  connectors::Answer doDeleteRecord(const char* pszUniqueID, const char* pszRecordID);
  connectors::Answer doReadField(IField* pField, char** ppszValue);
  connectors::Answer doWriteField(IField* pField, const char* pszValue);
  connectors::Answer doBeginReadRecordByID(int32_t*, const char*) { return 7; }
  connectors::Answer doCanPutRepeat(IRepeat*, uint8_t* pbCanPutRepeat) {
    if (pbCanPutRepeat) *pbCanPutRepeat = 0;
    return S_OK;
  }
  connectors::Answer doPutRepeat(IRepeat*) { return S_OK; }
  connectors::Answer doGetRepeat(IRepeat*) { return S_OK; }
  connectors::Answer doCommitRecord(const char* pszUniqueID);
  connectors::Answer doBeginCleanseRecord() { return S_OK; }
  connectors::Answer doEndCleanseRecord() { return S_OK; }
  // A value longer than a contact holds (kMaxValue) becomes its first kMaxValue bytes, what the address book
  // will hand back, so the next run sees no change to carry back over the other side's whole value; the cut is
  // written to the run's log as a warning. Any other value is kept as it is (*ppszNewValue is not written).
  connectors::Answer doCleanseField(IField* pField, const char* pszValue, char** ppszNewValue);
  connectors::Answer doCleanseRepeat(IRepeat*) { return S_OK; }
  connectors::Answer doCleanseExclusions(int32_t*, int32_t*, int32_t) { return S_OK; }
  connectors::Answer doBeginSortPassOne(int32_t) { return S_OK; }
  connectors::Answer doUnloadRecordPassOne(int32_t, int32_t) { return S_OK; }
  connectors::Answer doBeginSortPassTwo() { return S_OK; }
  connectors::Answer doUnloadRecordPassTwo(int32_t*) { return S_OK; }
  connectors::Answer doEndSortedUnload() { return S_OK; }
  // IConnector2: no folders; each slot succeeds and does nothing.
  connectors::Answer doSelectFolder(int32_t) { return S_OK; }
  connectors::Answer doReserved30() { return S_OK; }
  connectors::Answer doReserved31() { return S_OK; }
  connectors::Answer doReserved32(intptr_t, intptr_t) { return S_OK; }
  connectors::Answer doReserved33(intptr_t, intptr_t) { return S_OK; }
  connectors::Answer doReserved34(intptr_t, intptr_t, intptr_t) { return S_OK; }

  // IErrorText: string (hr & 0xFFFF) of OexLink5Res for facility 1000 (connectors::getErrorText).
  connectors::Answer doGetErrorText(HRESULT hr, int32_t* pnSize, char* pszText);

  void reportBoundaryFailure(std::string_view method, const platform::Error& error);

 private:
  ~OE5ContactConnector();
  friend class platform::com::Object<OE5ContactConnector, connectors::Shim<OE5ContactConnector, IConnector2>,
                                     connectors::Shim<OE5ContactConnector, IErrorText>>;

  // Reports the text of code (and the source's reason, when it has one) and returns result.
  HRESULT report(HRESULT code, int32_t line, HRESULT result);
  HRESULT report(HRESULT code, int32_t line) { return report(code, line, code); }
  HRESULT sectionType(int32_t* type);
  std::string labelOf(IField* field);
  void clearNames();

  std::string libraryPath_;
  std::unique_ptr<OE5Source> source_;
  platform::com::ComPtr<IConnectorServices> services_;
  platform::com::ComPtr<IConnectorContext> context_;
  platform::com::ComPtr<ISectionServices> sectionServices_;
  platform::com::ComPtr<ISectionInfo> sectionInfo_;
  connectors::FailureReporter report_;
  // Set when the engine writes an empty display name; the name is then composed at EndWriteRecord from the
  // values written for the record.
  bool composeName_ = false;
  bool nameWritten_ = false;  // the engine wrote the display name for this record
  std::string surname_, given_, company_, email_;
  std::string newId_;
  std::string cleansed_;  // the last value CleanseField handed back
};

}  // namespace addressbook
