// File: outside/sync20/include/outside/sync20/api.h
// The entries of SYNC20.dll, the Sync Manager of the emulated handheld: the calls a conduit makes on the
// handheld's databases and records during a HotSync. Each entry is exported under the name below and answers
// its ordinal through the module's ordinal table (the number before each entry).
//
// Every call returns a signed 32-bit result, 0 for success. Records that carried 32-bit pointers are named
// structs here; the record contents and the application-information block stay byte-exact.
//
// Lifecycle: the calls work only between StandInBeginHotSync and StandInEndHotSync, on the thread that began,
// and (all but 22) with a registered conduit; otherwise they return kSyncErrNotNow. Every call is journalled
// and asks the fault rules first ("sync.<ordinal>" or "sync.<Name>", match the database name); a matching
// rule "result=<n>" makes the call return n without doing anything else.
#pragma once

#include <cstdint>

#include "platform/base/export.h"

// Results.
inline constexpr int32_t kSyncErrNotFound = 0x4003;     // no such database or record, or no more to read
inline constexpr int32_t kSyncErrExists = 0x4004;       // the database exists, or is open already
inline constexpr int32_t kSyncErrBadArgument = 0x4005;  // a null pointer, an unknown handle, a bad size
inline constexpr int32_t kSyncErrNotNow = 0x4008;       // outside a HotSync, off its thread, without a conduit
inline constexpr int32_t kSyncErrTooSmall = 0x4014;     // the caller's buffer cannot hold the record or block
inline constexpr int32_t kSyncErrCancelled = 0x10004405;  // the HotSync was cancelled (on the handheld or by the user)

// Record attribute bits.
inline constexpr uint8_t kSyncAttrDeleted = 0x80;
inline constexpr uint8_t kSyncAttrDirty = 0x40;   // changed on the handheld since the last HotSync
inline constexpr uint8_t kSyncAttrPrivate = 0x10;
inline constexpr uint8_t kSyncAttrArchived = 0x08;

// The record-info record of every record call.
struct SyncRecordInfo {
  uint8_t dbHandle = 0;
  uint32_t recordId = 0;     // 0 = a new record on write
  uint16_t index = 0;        // position in the database's index order
  uint8_t attributes = 0;    // kSyncAttr… bits
  int16_t category = 0;      // 0..15
  uint32_t reserved = 0;
  uint32_t recordSize = 0;   // bytes of the record in buffer
  uint16_t bufferSize = 0;   // bytes the buffer holds
  uint8_t* buffer = nullptr;
};

// The database-create record (27).
struct SyncDatabaseCreate {
  uint8_t dbHandle = 0;  // out
  uint32_t creator = 0;
  uint32_t flags = 0;
  uint8_t card = 0;
  char name[32] = {};    // zero-terminated within the 32 bytes
  uint32_t type = 0;
  uint16_t version = 0;
  uint32_t reserved = 0;
};

// The block-info record of the application-information block (38, 39).
struct SyncBlockInfo {
  char name[32] = {};
  uint16_t bufferSize = 0;  // 38: bytes the buffer holds; 39: bytes to write
  uint16_t bytesRead = 0;   // 38: bytes copied
  uint8_t* buffer = nullptr;
  uint32_t reserved = 0;
};

// The system-information record (SyncReadSystemInfo).
struct SyncSystemInfo {
  uint32_t romVersion = 0;  // the major OS version in the top byte
  uint32_t locale = 0;
  uint8_t unused = 0;
  uint8_t productIdSize = 0;  // bytes productId holds
  char* productId = nullptr;  // filled with the product id, zero-terminated, cut to productIdSize
};

extern "C" {

// Control exports of the stand-in: a HotSync of user's handheld begins on the calling thread / ends. Begin
// gives kSyncErrNotNow while one is active. End closes what was left open, journals it ("end" row) and returns
// the number of handles and conduits it found open (0 for a clean end).
NIMBO_EXPORT int32_t StandInBeginHotSync(const char* user);
NIMBO_EXPORT int32_t StandInEndHotSync();
// 1 when a call of the active HotSync answered kSyncErrCancelled (a fault rule scripts the cancel), else 0:
// HotSync Manager asks before it ends the conduit's HotSync, and runs no further conduit.
NIMBO_EXPORT int32_t StandInHotSyncCancelled();
// HotSync Manager's own look at user's handheld before the first conduit and after the last (no conduit's
// HotSync is active then): the id of the desktop the handheld last completed a HotSync with (0: none, as after
// a reset or a HotSync that did not complete), and its replacement. Journalled as "last-desktop" rows.
NIMBO_EXPORT int32_t StandInReadLastDesktop(const char* user, uint32_t* desktop);
NIMBO_EXPORT int32_t StandInWriteLastDesktop(const char* user, uint32_t desktop);
// Opens the store of the current home now, as the first call would (HotSync Manager's start does it, so that
// its first HotSync does not): 0, or kSyncErrBadArgument when it cannot be opened. Not journalled.
NIMBO_EXPORT int32_t StandInOpenStore();

// 22: registers the conduit; *conduit becomes a non-zero handle. 23: unregisters it.
NIMBO_EXPORT int32_t SyncRegister(uint32_t* conduit);
NIMBO_EXPORT int32_t SyncUnregister(uint32_t conduit);
// 26: opens a database of card 0 (another card holds none: kSyncErrNotFound); *dbHandle is non-zero.
NIMBO_EXPORT int32_t SyncOpenDatabase(const char* name, int16_t card, uint8_t* dbHandle, uint8_t mode);
// 27: creates an empty database without an application block and opens it.
NIMBO_EXPORT int32_t SyncCreateDatabase(SyncDatabaseCreate* create);
// 28: closes the handle.
NIMBO_EXPORT int32_t SyncCloseDatabase(uint8_t dbHandle);
// 31: clears every record's dirty flag.
NIMBO_EXPORT int32_t SyncClearDirtyFlags(uint8_t dbHandle);
// 32: writes info's record: id 0 appends it under a fresh id (written back into info), an existing id is
// replaced in place (keeping its dirty flag), an unknown id gives kSyncErrNotFound.
NIMBO_EXPORT int32_t SyncWriteRecord(SyncRecordInfo* info);
// 33: removes the record of info's id.
NIMBO_EXPORT int32_t SyncDeleteRecord(SyncRecordInfo* info);
// 35 / 36 / 37: reads the record of info's id / at info's index / the next dirty or deleted one. The
// record's bytes go to the buffer, with size, attributes, category, id and index; a record larger than the
// buffer gives kSyncErrTooSmall (recordSize then says how large it is; nothing is copied).
NIMBO_EXPORT int32_t SyncReadRecordById(SyncRecordInfo* info);
NIMBO_EXPORT int32_t SyncReadRecordByIndex(SyncRecordInfo* info);
NIMBO_EXPORT int32_t SyncReadNextModified(SyncRecordInfo* info);
// 38: copies min(block size, buffer size) bytes of the application block; kSyncErrNotFound without one.
NIMBO_EXPORT int32_t SyncReadAppInfo(uint8_t dbHandle, SyncBlockInfo* block);
// 39: replaces the application block with bufferSize bytes of the buffer.
NIMBO_EXPORT int32_t SyncWriteAppInfo(uint8_t dbHandle, SyncBlockInfo* block);
// 40: purges the deleted and the archived records.
NIMBO_EXPORT int32_t SyncPurgeDeleted(uint8_t dbHandle);
// 41: erases every record.
NIMBO_EXPORT int32_t SyncEraseAllRecords(uint8_t dbHandle);

// The named calls.
NIMBO_EXPORT int32_t SyncReadSystemInfo(SyncSystemInfo* info);
// The number of records, deleted and archived ones included.
NIMBO_EXPORT int32_t SyncGetDBRecordCount(uint8_t dbHandle, uint16_t* count);
// Restarts both category reads of the handle.
NIMBO_EXPORT int32_t SyncResetRecordIndex(uint8_t dbHandle);
// The next record (any / dirty or deleted) of info's category, in index order.
NIMBO_EXPORT int32_t SyncReadNextRecInCategory(SyncRecordInfo* info);
NIMBO_EXPORT int32_t SyncReadNextModifiedRecInCategory(SyncRecordInfo* info);

}  // extern "C"
