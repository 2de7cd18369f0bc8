// File: connectors/handheld/pilot_translator.h
// PilotTranslator: the handheld connector's one section object. It serves whichever handheld section the
// engine opens (date book 0, address book 3, to-do list 4, memo pad 6, mail 7, expense 9), learning the
// section from the engine's context at Initialize, and drives the section's record codec and the handheld
// database (HandheldDatabase over the Sync Manager). HandlinkFolders is its folder part (the five mail folders).
//
// One translator object per manager; all its state (database, codec, category block, export mode, cleansing
// state) is its own, set up by Initialize and dropped by Cleanup, which may run any number of times.
//
// Order per section: Initialize (properties from the notify module, database opened), an export pass
// (BeginExport … EndExport, which closes the database), an import pass (BeginImport registers the conduit and
// reopens the database without erasing anything; EndImport writes the category block back and closes), then
// Cleanup. A section the engine has synchronised before (a stamp) asks for changed records only, which the
// database object grants in a fast HotSync (sync type 0, no first read, no overwrite): the handheld's records
// flagged modified or deleted since the last HotSync; otherwise every record is read. A live record is exported
// with status 0, a deleted, archived or mail record carrying the deleted-mail marker with status 2.
//
// Reports: each failure once, to the engine's ILegacyErrorLog, as (source, line, message id, code); a
// database failure also as its HotSync log text (message id 530). Passes end with 4006, 4241 or 3001,
// unreported. A field the connector does not know (neither a label of the section nor an engine row) gives
// E_INVALIDARG, reported once.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "connectors/handheld/handheld_database.h"
#include "connectors/handheld/mail_codec.h"
#include "connectors/handheld/record_codec.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace handheld {

inline constexpr const char* kResourceLibrary = "HandLinkres.dll";
inline constexpr const char* kTranslatorSource = "pilot_translator.cpp";

// Connector codes the translator reports (message id and code alike).
inline constexpr int32_t kCodeUnknownSection = 4009;
inline constexpr int32_t kCodeNoResources = 4014;
inline constexpr int32_t kCodeMarkFailed = 4022;
inline constexpr int32_t kCodeOpenFailed = 4107;
inline constexpr int32_t kCodeTooManyPhones = 4127;
inline constexpr int32_t kMsgDatabaseText = 530;

// The mail folders: number (the mail category), HandLinkres string of the name, flags.
struct MailFolder {
  int32_t number;
  uint32_t nameId;
  int32_t flags;
};
inline constexpr std::array<MailFolder, 5> kMailFolders{{{0, 113, 0x100}, {1, 114, 0x200}, {2, 112, 0x1000},
                                                         {3, 116, 0x10000000}, {4, 115, 0x400}}};

// The mail folder names of a Japanese handheld, whatever HandLinkres holds (by folder number).
inline constexpr std::array<const char*, 5> kEnglishFolderNames{"Inbox", "Outbox", "Deleted", "Filed", "Draft"};

// The double-byte mode: a Japanese user (primary language 0x11) syncing a handheld whose system text (the
// engine's ISectionServices::GetSystemText) names a Japanese OS ("J-OS"). It gives the deleted-mail marker of
// string 3006, the unfiled name "Unfiled", the English mail folder names, and half-width katakana of text
// fields widened by cleansing. False without section services or a text.
bool doubleByteMode(ISectionServices* sectionServices);

// The special-field table's entry of a label (counted from 1), 0 when the label has none: what Initialize
// stores as the call-map value of the engine's field of that label.
intptr_t specialFieldEntry(const std::string& label);

class PilotTranslator final
    : public platform::com::Object<PilotTranslator, connectors::Shim<PilotTranslator, IConnector2>,
                                   connectors::Shim<PilotTranslator, IQueryFields>,
                                   connectors::Shim<PilotTranslator, IErrorText>> {
 public:
  // Loads HandLinkres.dll from this module's folder; without it the object still exists and Initialize fails
  // with E_FAIL (reported 4014).
  PilotTranslator();

  connectors::Answer doInitialize(IConnectorServices* pConnectorServices, char** ppszLineTerm);
  // Closes a database left open (outcome "failed"), releases the engine's objects and the section's codec.
  // S_OK, also when nothing is set up.
  connectors::Answer doCleanup();
  connectors::Answer doBeginExport(int32_t* plRecordCount, int32_t* pnSyncMode, int32_t lLastSyncStamp);
  connectors::Answer doEndExport(int32_t nResult);
  connectors::Answer doBeginImport();
  connectors::Answer doEndImport(int32_t nResult, int32_t* plNewSyncStamp);
  connectors::Answer doBeginReadRecord(int32_t* pnExportStatus, char** ppszUniqueID, char** ppszRecordID);
  connectors::Answer doEndReadRecord() { return S_OK; }
  // Status 0 and 3: an add; 4: the record is read first, and 2 is answered when it is gone (deleted,
  // archived or not there), so that the engine adds it anew; 8: 1, nothing written.
  connectors::Answer doBeginWriteRecord(int32_t nImportStatus, const char* pszUniqueID, const char* pszRecordID);
  // Packs the record and adds it (0, 3; 0 then deletes the record it replaces, when it names one) or writes
  // it over the record read (4, a full replacement). The new id is copied into pszUniqueID when it fits
  // nUniqueSize bytes with its NUL, else 0x80040FA3 (reported).
  connectors::Answer doEndWriteRecord(int32_t nImportStatus, int32_t nUniqueSize, char* pszUniqueID,
                                      const char* pszRecordID);
  // Mail is kept and rewritten with the deleted-mail marker; a mail record already gone, deleted or
  // archived is left as it is. Other records are deleted; one that is not there is no failure.
  connectors::Answer doDeleteRecord(const char* pszUniqueID, const char* pszRecordID);
  connectors::Answer doReadField(IField* pField, char** ppszValue);
  connectors::Answer doWriteField(IField* pField, const char* pszValue);
  // 7 with status 2 for a record that is gone; a mail record is 2 (marker) or 7 (any other, unless the
  // export read only changes).
  connectors::Answer doBeginReadRecordByID(int32_t* pnExportStatus, const char* pszUniqueID);
  connectors::Answer doCanPutRepeat(IRepeat* pRepeat, uint8_t* pbCanPutRepeat);
  connectors::Answer doPutRepeat(IRepeat* pRepeat);
  connectors::Answer doGetRepeat(IRepeat* pRepeat);
  connectors::Answer doCommitRecord(const char*) { return S_OK; }
  connectors::Answer doBeginCleanseRecord();
  connectors::Answer doEndCleanseRecord();
  connectors::Answer doCleanseField(IField* pField, const char* pszValue, char** ppszNewValue);
  connectors::Answer doCleanseRepeat(IRepeat* pRepeat);
  connectors::Answer doCleanseExclusions(int32_t*, int32_t*, int32_t) { return S_OK; }
  connectors::Answer doBeginSortPassOne(int32_t) { return S_OK; }
  connectors::Answer doUnloadRecordPassOne(int32_t, int32_t) { return static_cast<HRESULT>(10); }
  connectors::Answer doBeginSortPassTwo() { return S_OK; }
  connectors::Answer doUnloadRecordPassTwo(int32_t*) { return S_OK; }
  connectors::Answer doEndSortedUnload() { return S_OK; }
  // The folder (a mail category) whose records the next reads give and the next writes go to; a negative
  // number ends the folders (4006).
  connectors::Answer doSelectFolder(int32_t nFolder);
  connectors::Answer doReserved30() { return S_OK; }
  connectors::Answer doReserved31() { return S_OK; }
  connectors::Answer doReserved32(intptr_t, intptr_t) { return S_OK; }
  connectors::Answer doReserved33(intptr_t, intptr_t) { return S_OK; }
  connectors::Answer doReserved34(intptr_t, intptr_t, intptr_t) { return S_OK; }

  // IQueryFields: the fields are fixed by the table.
  connectors::Answer doInitialize(IQueryFieldsServices*) { return S_OK; }
  connectors::Answer doUpdateFields(IFieldList*, IFieldList*) { return S_OK; }

  // IErrorText: the message of hr in HandLinkres's message table. A size below 1 or a null text:
  // 0x80041094; unknown hr: E_FAIL; a text that needs more than *pnSize bytes with its NUL: 0x80041094, the
  // needed size in *pnSize and pszText empty.
  connectors::Answer doGetErrorText(HRESULT hr, int32_t* pnSize, char* pszText);

  void reportBoundaryFailure(std::string_view method, const platform::Error& error) {
    report_.boundary(kTranslatorSource, method, error);
  }

  platform::module::Handle resources() const { return resources_; }
  // Whether the last Initialize found the double-byte mode (see doubleByteMode).
  bool doubleByte() const { return doubleByte_; }
  // The name of a mail folder: its HandLinkres string, the English name in the double-byte mode.
  std::string folderName(const MailFolder& folder, bool doubleByte) const;

 private:
  ~PilotTranslator();
  friend class platform::com::Object<PilotTranslator, connectors::Shim<PilotTranslator, IConnector2>,
                                     connectors::Shim<PilotTranslator, IQueryFields>,
                                     connectors::Shim<PilotTranslator, IErrorText>>;

  HRESULT report(int32_t line, int32_t messageId, HRESULT code);
  // After a database call: its HotSync log text reported once when it raised the error flag.
  void collect(int32_t line);
  // A database result judged: 0 S_OK; 4017 reported 4017 / 4017; another reported messageId / r, with the
  // database's text when it described the failure (one report either way).
  HRESULT judge(int32_t line, int32_t r, int32_t messageId);
  HRESULT obtainProperties();
  HRESULT bindFields();
  std::string engineValue(const char* label) const;
  std::string text(uint32_t id, size_t limit) const;
  bool recordGone() const { return (info_.attributes & (kSyncAttrDeleted | kSyncAttrArchived)) != 0; }
  int32_t fieldNumber(IField* field, bool* engineRow) const;
  std::string sectionName() const;
  // End of a pass: the outcome class of nResult, the category block written (EndImport) and the database
  // closed.
  HRESULT endPass(int32_t nResult, bool import);
  // Hands out a text valid until the next call.
  char* handOut(std::string value);

  // Cleansing (pilot_cleanse.cpp).
  int32_t cleanse(int32_t special, int32_t number, IField* field, const std::string& value, std::string& out,
                  bool& changed);
  int32_t cleanseAlarm(int32_t number, const std::string& value, std::string& out, bool& changed);
  int32_t cleanseDate(int32_t number, const std::string& value, std::string& out, bool& changed);

  std::string libraryPath_;
  platform::module::Handle resources_ = nullptr;
  connectors::FailureReporter report_;
  platform::com::ComPtr<IConnectorContext> context_;
  platform::com::ComPtr<ISectionServices> sectionServices_;
  platform::com::ComPtr<ISectionInfo> sectionInfo_;
  platform::com::ComPtr<IItemLookup> itemLookup_;
  platform::com::ComPtr<IUnknown> engineService_;
  bool initialized_ = false;
  int32_t section_ = -1;
  int32_t subType_ = 0;
  int32_t exportMode_ = 0;
  int32_t currentFolder_ = 0;
  bool doubleByte_ = false;

  // The properties of this section's HotSync, copied from the notify module's record at Initialize.
  outside::hotsync::HotSyncProperties properties_;
  std::string databaseName_;
  std::unique_ptr<HandheldDatabase> database_;
  bool open_ = false;
  SyncRecordInfo info_;
  std::vector<uint8_t> buffer_;

  CodecShared shared_;
  CategoryBlock working_;            // the category names cleansing has seen so far in this pass
  std::array<std::string, 4> extraNames_;  // display names of the fields folded into notes
  std::unique_ptr<RecordCodec> codec_;
  MailCodec* mail_ = nullptr;        // codec_ for the mail section
  DateBookCodec* dateBook_ = nullptr;  // codec_ for the date book
  std::string marker_;               // the deleted-mail marker
  std::vector<std::string> expenseTypes_;
  std::string defaultExpenseType_;

  // Cleansing state of one record.
  int32_t phoneCount_ = 0;
  size_t mailLimit_ = 8000;
  std::string alarmTime_;
  std::string endTime_;
  std::vector<std::string> prefixes_;
  bool prefixesLoaded_ = false;

  std::string out_;     // the text handed out last
  std::string idText_;  // the record id handed out last
};

// The folder part of the handheld connector (IQueryFolders2): the five mail folders for the mail section.
// Its Cleanup releases only what its own Initialize obtained: it never tears down a section the translator
// has open.
class HandlinkFolders final
    : public platform::com::Object<HandlinkFolders, connectors::Shim<HandlinkFolders, IQueryFolders2>> {
 public:
  explicit HandlinkFolders(platform::com::ComPtr<PilotTranslator> translator) : translator_(std::move(translator)) {}

  // Keeps the services, obtains the error log and IFolderServices (refused: reported 4031 and answered).
  connectors::Answer doInitialize(IServices* pServices);
  // The mail section without folders of its own gets Inbox, Outbox, Deleted, Filed and Draft (numbers 0 to
  // 4, type 7); any other section, or existing folders: nothing added, S_OK.
  connectors::Answer doUpdateFolders(IEngineFolderList* pFolderList);
  connectors::Answer doCleanup();

 private:
  ~HandlinkFolders() = default;
  friend class platform::com::Object<HandlinkFolders, connectors::Shim<HandlinkFolders, IQueryFolders2>>;

  platform::com::ComPtr<PilotTranslator> translator_;
  platform::com::ComPtr<IServices> services_;
  platform::com::ComPtr<IFolderServices> folderServices_;
  connectors::FailureReporter report_;
};

}  // namespace handheld
