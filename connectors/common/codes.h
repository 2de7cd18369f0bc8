// File: connectors/common/codes.h
// The values that cross the engine-connector interfaces: result codes and message ids, section types,
// export and import statuses, sync modes, field type letters, and the product-category identifiers.
//
// An engine code `id` travels through a COM method as 0x80040000 | id (failure) or 0x00040000 | id (success
// with information). A connector's own failures are 0x83E80000 | n (facility 1000); their text is string n
// of the connector's resource library, obtained only through IErrorText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace connectors {

// ---- Result codes -----------------------------------------------------------------------------------------

constexpr HRESULT engineFailure(uint32_t id) { return static_cast<HRESULT>(0x80040000u | (id & 0xFFFFu)); }
constexpr HRESULT engineInfo(uint32_t id) { return static_cast<HRESULT>(0x00040000u | (id & 0xFFFFu)); }
// A connector-own failure code n (facility 1000).
constexpr HRESULT connectorFailure(uint32_t n) { return static_cast<HRESULT>(0x83E80000u | (n & 0xFFFFu)); }
// The facility of an HRESULT (bits 16 to 28).
constexpr uint32_t facilityOf(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }
inline constexpr uint32_t kConnectorFacility = 1000;

// Engine message ids (also the low 16 bits of the codes below).
inline constexpr int32_t kMsgBufferTooSmall = 4003;   // a buffer is too small / out of memory
inline constexpr int32_t kMsgNoMoreRecords = 4006;    // end of an export pass
inline constexpr int32_t kMsgCancelled = 4017;        // the user cancelled the run
inline constexpr int32_t kMsgReadFailed = 4018;       // an export step failed
inline constexpr int32_t kMsgWriteFailed = 4019;      // an import step failed
inline constexpr int32_t kMsgServiceMissing = 4031;   // an engine service or object could not be obtained
inline constexpr int32_t kMsgSetupFailed = 4107;      // creating or initialising a part, opening a section
inline constexpr int32_t kMsgTextReport = 4238;       // a text report without an engine code
inline constexpr int32_t kMsgNoMoreFolders = 4241;    // no further folder to select
inline constexpr int32_t kMsgTextBufferMissing = 4244;
inline constexpr int32_t kMsgEndOfData = 3001;        // an older end-of-records code

inline constexpr HRESULT kHrBufferTooSmall = engineFailure(kMsgBufferTooSmall);        // 0x80040FA3
inline constexpr HRESULT kHrNoMoreRecords = engineFailure(kMsgNoMoreRecords);          // 0x80040FA6
inline constexpr HRESULT kHrReadFailed = engineFailure(kMsgReadFailed);                // 0x80040FB2
inline constexpr HRESULT kHrWriteFailed = engineFailure(kMsgWriteFailed);              // 0x80040FB3
inline constexpr HRESULT kHrServiceMissing = engineFailure(kMsgServiceMissing);        // 0x80040FBF
inline constexpr HRESULT kHrTextBufferMissing = engineFailure(kMsgTextBufferMissing);  // 0x80041094

// Whether a result of BeginReadRecord (or SelectFolder) ends the pass: low 16 bits 4006, 3001 or 4241,
// whatever the upper bits (connectors return 0x80040FA6, 0x00040FA6 or the bare 4006).
constexpr bool isEndOfRecords(HRESULT hr) {
  uint32_t low = static_cast<uint32_t>(hr) & 0xFFFFu;
  return low == kMsgNoMoreRecords || low == kMsgEndOfData || low == kMsgNoMoreFolders;
}

// ---- Sections, statuses, modes ----------------------------------------------------------------------------

inline constexpr int32_t kSectionCalendar = 0;
inline constexpr int32_t kSectionAddressBook = 3;
inline constexpr int32_t kSectionTodo = 4;
inline constexpr int32_t kSectionNotepad = 6;

// pnExportStatus of BeginReadRecord.
inline constexpr int32_t kExportPresent = 0;   // snapshot connectors: the record exists
inline constexpr int32_t kExportAdded = 1;
inline constexpr int32_t kExportDeleted = 2;
inline constexpr int32_t kExportChanged = 3;

// nImportStatus of BeginWriteRecord and EndWriteRecord.
inline constexpr int32_t kImportReplace = 0;
inline constexpr int32_t kImportAdd = 3;
inline constexpr int32_t kImportModify = 4;
inline constexpr int32_t kImportNothing = 8;

// pnSyncMode of BeginExport.
inline constexpr int32_t kSyncFirst = 0;
inline constexpr int32_t kSyncChanges = 1;
inline constexpr int32_t kSyncAddressStamp = 2;
inline constexpr int32_t kSyncFullResync = 3;

// Storage entries that record what the other system has applied (a section or a key whose name ends in
// kStorageAppliedSuffix): the engine writes them at once, also during a run, so a crash cannot roll them back,
// and the commit of the next run of their scope clears them (the connector's own history, committed with that
// run, holds them by then).
inline constexpr std::string_view kStorageAppliedSuffix = "/Applied";
// The IEngineStorage key ("State Reset <section type>/Applied") a connector sets to 1 for each section whose
// other system declared its own state untrustworthy (the service's resync-required status): the engine's next
// resynchronisation of that section is then a union (linked records the side no longer lists are re-added,
// never deleted).
inline std::string stateResetKey(int32_t sectionType) {
  return "State Reset " + std::to_string(sectionType) + std::string(kStorageAppliedSuffix);
}

// ISessionInfo::GetSessionMode.
inline constexpr int32_t kSessionMovesData = 1;
// IQueryFieldsInfo::GetReason.
inline constexpr int32_t kQueryReasonConnectionTest = 3;

// Field data types: the table's type letters, as IField::GetDataType gives them.
inline constexpr int32_t kTypeText = 'A';
inline constexpr int32_t kTypeDate = 'D';
inline constexpr int32_t kTypeTime = 'T';
inline constexpr int32_t kTypeFlag = 'B';
inline constexpr int32_t kTypeNumber = 'N';
inline constexpr int32_t kTypePhone = 'P';

// Map code of a field specific to one system (no standard partner).
inline constexpr int32_t kMapCodeSystemSpecific = 17000;

// ---- Product categories -----------------------------------------------------------------------------------

// The category of product n: {994F5110-3F91-11D2-AE6F-00104B220B5A} with n added to its first field.
constexpr GUID productCategory(uint32_t n) {
  return makeGuid(0x994F5110u + n, 0x3F91, 0x11D2, {0xAE, 0x6F, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x5A});
}

}  // namespace connectors
