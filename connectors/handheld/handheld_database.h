// File: connectors/handheld/handheld_database.h
// Access to one handheld database during a HotSync, over the Sync Manager (SYNC20): register the conduit,
// open or create the database, choose how records are read, walk them with or without a category filter,
// read, add, update and delete records by id, read and write the category block, and close with the clean-up
// and the HotSync log lines of the run.
//
// Every Sync Manager failure is reported once through the session log (ReportErrorL, with the call site's
// HotSync log activity as code), turned into one HotSync log line and a connector code by MapSyncError, and
// raises the error flag that the translator collects after each call (HasError, LastLogText, ClearErrorFlag).
//
// One object per translator; all state (handles, cursor, counters, filter, log line) is its own. Used on
// HotSync Manager's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "outside/hotsync/api.h"
#include "outside/sync20/api.h"
#include "platform/module/module.h"

namespace handheld {

using outside::hotsync::HotSyncProperties;

inline constexpr int kCategoryBlockSize = 274;
inline constexpr int kAppInfoBufferSize = 1024;
inline constexpr int kLogLineSize = 200;

// Record statuses of ReadNextRecord and ReadRecordById.
inline constexpr int32_t kRecordLive = 0;
inline constexpr int32_t kRecordDeleted = 2;  // deleted (0x80), archived (0x08) or not there

// Connector codes used here.
inline constexpr int32_t kCodeOutOfMemory = 4003;
inline constexpr int32_t kCodeNoMoreRecords = 4006;
inline constexpr int32_t kCodeCancelled = 4017;
inline constexpr int32_t kCodeWriteFailed = 4019;
inline constexpr int32_t kCodeServiceMissing = 4031;
inline constexpr int32_t kCodeNoMoreInCategory = 4241;
inline constexpr int32_t kCodeMailNeedsOs2 = 541;  // the connector's own: the handheld's OS is too old for mail

// HotSync log activities of the call sites.
inline constexpr int32_t kActivityOpen = -1;
inline constexpr int32_t kActivityRead = 8;
inline constexpr int32_t kActivityWrite = 9;
inline constexpr int32_t kActivityPurge = 10;
inline constexpr int32_t kActivityAppInfoWrite = 11;
inline constexpr int32_t kActivityDelete = 12;
inline constexpr int32_t kActivityClearFlags = 18;
inline constexpr int32_t kActivityEmpty = 19;
inline constexpr int32_t kActivityEndOk = 20;
inline constexpr int32_t kActivityEndFailed = 21;

// One row of the Sync Manager result map: results first..last give string stringId and connector code;
// quotesId rows put the last record id before the result in the log line.
struct SyncErrorRow {
  int32_t first;
  int32_t last;
  int32_t stringId;
  int32_t code;
  bool quotesId;
};
// The row for result r (the "any other value" row, string 529 / 4031, when none matches).
const SyncErrorRow& syncErrorRow(int32_t r);

// The state and the flag, log-text and read-mode operations every database object shares.
class SyncDatabase {
 public:
  virtual ~SyncDatabase() = default;

  // The resource library (HandLinkres) the log texts come from; not owned.
  void setResources(platform::module::Handle resources) { resources_ = resources; }
  // The name of the unfiled category, put at index 0 of the block a database without one reads as.
  void setUnfiledName(const std::string& name) { unfiledName_ = name.substr(0, 15); }

  void MarkCategoriesChanged() { categoriesChanged_ = true; }
  void SetErrorFlag() { errorFlag_ = true; }
  void ClearErrorFlag() { errorFlag_ = false; }
  bool HasError() const { return errorFlag_; }
  // The last HotSync log line formatted (at most 199 bytes).
  const char* LastLogText() const { return logLine_; }
  void SetReadMode(int32_t mode) { readMode_ = mode; }
  // Whether the close of a completed read leaves the handheld's change flags and deleted records as they are
  // (an export that could not read a record: the next HotSync must meet it again).
  void KeepChangeFlags(bool keep) { keepChangeFlags_ = keep; }
  int32_t readMode() const { return readMode_; }
  bool overwrite() const { return overwrite_; }
  uint32_t lastRecordId() const { return lastRecordId_; }

  // Turns Sync Manager result r at a call site of activity a into one HotSync log line (string of the map,
  // formatted with r, or the last record id and r) and the connector code; sets the error flag.
  int32_t MapSyncError(int32_t r, int32_t activity);

 protected:
  // Formats string id into the log line and adds it to the HotSync log with activity. A string that is
  // missing, or whose printf conversions are not exactly those the arguments need, is replaced by a built-in
  // format, so a resource text can never read an argument that is not there.
  void logResult(int32_t id, int32_t activity, int32_t r);
  void logIdAndResult(int32_t id, int32_t activity, uint32_t recordId, int32_t r);
  void logNumber(int32_t id, int32_t activity, int32_t n);
  void logTexts(int32_t id, int32_t activity, const char* a, const char* b);
  void addLogLine(int32_t activity);
  // The format of string id when its conversions are exactly expected (blank-separated), else fallback.
  std::string format(int32_t id, const char* expected, const char* fallback) const;

  platform::module::Handle resources_ = nullptr;
  std::string unfiledName_ = "Unfiled";
  int32_t sectionType_ = -1;
  int32_t readMode_ = -2;
  int32_t recordCount_ = 0;
  int32_t recordsRead_ = 0;
  uint16_t cursor_ = 0;  // the next index of an unfiltered read by index; reset with the counters
  int32_t lastSyncStamp_ = 0;
  int32_t filterCategory_ = -1;
  bool filterOn_ = false;
  std::string idText_;
  char logLine_[kLogLineSize] = {};
  bool categoriesChanged_ = false;
  bool errorFlag_ = false;
  bool overwrite_ = false;
  bool keepChangeFlags_ = false;
  uint32_t lastRecordId_ = 0;
};

class HandheldDatabase : public SyncDatabase {
 public:
  HandheldDatabase() = default;
  HandheldDatabase(const HandheldDatabase&) = delete;
  HandheldDatabase& operator=(const HandheldDatabase&) = delete;

  // Keeps the properties of the current HotSync (not owned; null until attached).
  void AttachSyncProperties(const HotSyncProperties* properties) { properties_ = properties; }

  // Registers the conduit, checks the OS for mail (overwriteCheck 0), opens or creates the database and, for
  // a HotSync of sync type 3 with overwriteCheck set, erases its records once. Sets info's handle and index.
  // Without properties: 4031 (error flag set, nothing called).
  int32_t OpenDatabase(int32_t overwriteCheck, SyncRecordInfo& info);
  // outcome: -1 completed, 1 end of data, 2 code 4001, 0 another failure. Runs the clean-up of a completed
  // read (unless KeepChangeFlags), closes, logs the lines and unregisters; every failure is reported and the rest still
  // runs. Returns the first failure's code, else 0.
  int32_t CloseDatabase(int16_t count, int32_t outcome, const char* text1, const char* text2, int32_t number,
                        int32_t importFlag);
  int32_t CreateDatabase();
  int32_t SetCategoryFilter(int32_t sectionType, int32_t category);
  int32_t ChooseReadMode(int32_t lastSyncStamp, int32_t& mode);
  int32_t GetRecordCount(int32_t& count);
  // 0 with status, 4006 / 4241 at the end, or a mapped failure.
  int32_t ReadNextRecord(int32_t& status, SyncRecordInfo& info);
  // The record id as "%lu" text, valid until the next call.
  int32_t RecordIdToText(const char*& text, const SyncRecordInfo& info);
  // Returns a status (0 live, 2 deleted, archived or not there) or, for any other failure, its mapped code.
  int32_t ReadRecordById(const char* idText, SyncRecordInfo& info);
  // A record that is not there counts as deleted (0); a cancel gives 4017, any other failure 4019.
  int32_t DeleteRecordById(const char* idText, SyncRecordInfo& info);
  int32_t AddRecord(const char*& idText, SyncRecordInfo& info);
  int32_t WriteRecord(SyncRecordInfo& info);
  // Reads the first 274 bytes of the application block into block (leading word cleared, bytes past those
  // read zero); a database without a block reads as an empty category block with the unfiled name at 0.
  int32_t ReadCategoryBlock(uint8_t* block);
  // Writes block over the start of the application block when the categories changed; a database without a
  // block gets the whole 274 bytes.
  int32_t WriteCategoryBlock(const uint8_t* block);
  void AddEmptyLogEntry();

  uint8_t handle() const { return handle_; }
  uint32_t conduit() const { return conduit_; }

 private:
  int32_t fail(int line, int32_t r, int32_t activity);
  // Reads the application block into buffer (kAppInfoBufferSize bytes): 0 with bytesRead, kSyncErrNotFound
  // without a block (bytesRead 0), or a reported and mapped failure.
  int32_t readAppInfo(uint8_t* buffer, uint16_t& bytesRead);
  void fillBlockInfo(SyncBlockInfo& block, uint8_t* buffer, uint16_t size) const;

  const HotSyncProperties* properties_ = nullptr;
  uint8_t handle_ = 0;
  uint32_t conduit_ = 0;
};

}  // namespace handheld
