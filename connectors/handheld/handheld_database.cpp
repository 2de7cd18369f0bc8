// File: connectors/handheld/handheld_database.cpp
#include "connectors/handheld/handheld_database.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cvutil/session_log.h"
#include "outside/hslog20/api.h"
#include "platform/module/bundle_text.h"
#include "platform/module/resources.h"

namespace handheld {

namespace {

// This is the source name given, with the call site's __LINE__, to each session-log report made by
// fail.
constexpr const char* kSource = "handheld_database.cpp";

// Sync Manager results, their log string and connector code.
constexpr SyncErrorRow kSyncErrors[] = {
    {0x4003, 0x4003, 514, 4005, false},
    {0x4004, 0x4004, 515, 4101, false},
    {0x4005, 0x4005, 516, 4005, false},
    {0x4006, 0x4006, 517, 4039, true},
    {0x4007, 0x4007, 518, 4022, true},
    {0x4009, 0x4009, 520, 4038, false},
    {0x400A, 0x400A, 521, 4073, false},
    {0x400B, 0x400B, 522, 4005, false},
    {0x400C, 0x400C, 523, 4005, false},
    {0x400D, 0x4011, 524, 4116, false},
    {0x4015, 0x4015, 524, 4116, false},
    {0x4013, 0x4013, 525, 4003, false},
    {0x4014, 0x4014, 526, 4045, false},
    {0x10004403, 0x10004403, 527, 4005, false},
    {0x10004405, 0x10004405, 528, 4017, false},
    {0x10002402, 0x10002402, 531, 4116, false},
    {0x10002403, 0x10002403, 532, 4116, false},
    {0x10002404, 0x10002404, 533, 4116, false},
    {0x10002405, 0x10002405, 535, 4116, false},
    {0x1000240D, 0x1000240D, 535, 4116, false},
    {0x10002406, 0x1000240A, 534, 4116, false},
    {0x1000240C, 0x1000240C, 534, 4116, false},
    {0x1000240B, 0x1000240B, 536, 4116, false},
    {0x1000240E, 0x1000240E, 537, 4116, false},
    {kCodeMailNeedsOs2, kCodeMailNeedsOs2, 541, kCodeMailNeedsOs2, false},
};
// It is returned directly when no row matches, so its own range is never tested.
constexpr SyncErrorRow kOtherError{0, 0, 529, kCodeServiceMissing, false};

// A record id text: decimal digits only, at most 4,294,967,295.
bool parseId(const char* text, uint32_t& id) {
  // A null or empty text is not an id.
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // The check runs after every digit, so "4294967296" fails, and a uint64_t cannot wrap before
    // it. Leading zeros pass: "007" gives 7.
    if (v > 0xFFFFFFFFull) return false;
  }
  id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// A linear scan over inclusive ranges. For example, 0x400F falls in 0x400D..0x4011 and gives
// string 524 and code 4116.
const SyncErrorRow& syncErrorRow(int32_t r) {
  for (const SyncErrorRow& row : kSyncErrors)
    if (r >= row.first && r <= row.last) return row;
  return kOtherError;
}

// ---- SyncDatabase -------------------------------------------------------------------------------------------

std::string SyncDatabase::format(int32_t id, const char* expected, const char* fallback) const {
  char buffer[kLogLineSize + 1];
  // A missing resource handle, or a string that fails to load (loadString returns 0), gives the
  // built-in format.
  if (resources_ == nullptr || platform::res::loadString(resources_, static_cast<uint32_t>(id), buffer) == 0)
    return fallback;
  std::vector<std::string> want;
  // The expected conversions are split at blanks, so "lu lx" becomes {"lu", "lx"}.
  for (const char* p = expected; *p;) {
    const char* end = std::strchr(p, ' ');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    want.emplace_back(p, n);
    p += n + (end ? 1 : 0);
  }
  // The resource text is used only if its conversions match in count and order. A text with "%s"
  // where "lx" is expected gives the fallback.
  return platform::res::printfConversions(buffer) == want ? std::string(buffer) : std::string(fallback);
}

void SyncDatabase::addLogLine(int32_t activity) { LogAddEntry(logLine_, activity, 0); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void SyncDatabase::logResult(int32_t id, int32_t activity, int32_t r) {
  std::string f = format(id, "lx", "Sync Manager error 0x%lx");
  // The result goes through uint32_t before unsigned long, so a negative result such as -1 prints
  // as ffffffff.
  std::snprintf(logLine_, sizeof logLine_, f.c_str(), static_cast<unsigned long>(static_cast<uint32_t>(r)));
  addLogLine(activity);
}

void SyncDatabase::logIdAndResult(int32_t id, int32_t activity, uint32_t recordId, int32_t r) {
  std::string f = format(id, "lu lx", "record %lu: Sync Manager error 0x%lx");
  std::snprintf(logLine_, sizeof logLine_, f.c_str(), static_cast<unsigned long>(recordId),
                static_cast<unsigned long>(static_cast<uint32_t>(r)));
  addLogLine(activity);
}

void SyncDatabase::logNumber(int32_t id, int32_t activity, int32_t n) {
  std::string f = format(id, "d", "%d");
  std::snprintf(logLine_, sizeof logLine_, f.c_str(), n);
  addLogLine(activity);
}

void SyncDatabase::logTexts(int32_t id, int32_t activity, const char* a, const char* b) {
  std::string f = format(id, "s s", "%s%s");
  // Null texts print as empty.
  std::snprintf(logLine_, sizeof logLine_, f.c_str(), a ? a : "", b ? b : "");
  addLogLine(activity);
}
#pragma GCC diagnostic pop

int32_t SyncDatabase::MapSyncError(int32_t r, int32_t activity) {
  const SyncErrorRow& row = syncErrorRow(r);
  // Only the rows for 0x4006 and 0x4007 quote the id of the last record touched.
  if (row.quotesId) logIdAndResult(row.stringId, activity, lastRecordId_, r);
  else logResult(row.stringId, activity, r);
  SetErrorFlag();
  return row.code;
}

// ---- HandheldDatabase ---------------------------------------------------------------------------------------

int32_t HandheldDatabase::fail(int line, int32_t r, int32_t activity) {
  // The report goes to the session log before the mapping adds the HotSync line and sets the error
  // flag.
  cvutil::ReportErrorL(kSource, line, r, activity);
  return MapSyncError(r, activity);
}

int32_t HandheldDatabase::OpenDatabase(int32_t overwriteCheck, SyncRecordInfo& info) {
  if (properties_ == nullptr || properties_->databaseName == nullptr) {
    // Only the log line is filled here; addLogLine is not called, so the text reaches the caller
    // only through LastLogText.
    std::snprintf(logLine_, sizeof logLine_, "no HotSync properties: the database to open is not known");
    SetErrorFlag();
    return kCodeServiceMissing;
  }
  if (int32_t r = SyncRegister(&conduit_); r != 0) {
    // A zero conduit keeps CloseDatabase from unregistering one that was never registered.
    conduit_ = 0;
    return fail(__LINE__, r, kActivityOpen);
  }
  if (overwriteCheck == 0 && sectionType_ == 7) {
    char product[64] = {};
    SyncSystemInfo system;
    system.productId = product;
    system.productIdSize = sizeof product;
    (void)SyncReadSystemInfo(&system);
    // The top byte of romVersion is compared with 2. The result of SyncReadSystemInfo is not
    // checked, so the version field is read whatever the call returned.
    if ((system.romVersion >> 24) < 2) return fail(__LINE__, kCodeMailNeedsOs2, kActivityOpen);
  }
  int32_t r = SyncOpenDatabase(properties_->databaseName, static_cast<int16_t>(properties_->card), &handle_, 0xF0);
  if (r == kSyncErrNotFound) {
    // Create reports and maps its own failure: it is not reported a second time here.
    if (int32_t created = CreateDatabase(); created != 0) return created;
  } else if (r != 0) {
    handle_ = 0;
    return fail(__LINE__, r, kActivityOpen);
  }
  // overwrite_ later makes ChooseReadMode force mode 3.
  if (overwriteCheck != 0 && properties_->syncType == 3) {
    if (int32_t erased = SyncEraseAllRecords(handle_); erased != 0) return fail(__LINE__, erased, kActivityOpen);
    overwrite_ = true;
  }
  info.dbHandle = handle_;
  info.index = 0;
  // The index cursor and the info index both start again at the first record.
  cursor_ = 0;
  return 0;
}

int32_t HandheldDatabase::CreateDatabase() {
  SyncDatabaseCreate create;
  create.creator = properties_->creator;
  create.card = static_cast<uint8_t>(properties_->card & 0xFF);
  // At most one byte less than the field is copied, and the card keeps only its low byte.
  std::strncpy(create.name, properties_->databaseName, sizeof create.name - 1);
  create.type = properties_->databaseType;
  int32_t r = SyncCreateDatabase(&create);
  if (r != 0) {
    handle_ = 0;  // never a handle the create did not give
    return fail(__LINE__, r, kActivityOpen);
  }
  handle_ = create.dbHandle;
  return 0;
}

int32_t HandheldDatabase::CloseDatabase(int16_t count, int32_t outcome, const char* text1, const char* text2,
                                        int32_t number, int32_t importFlag) {
  // keep holds only the earliest failure code; every later failure is still reported by fail.
  int32_t first = 0;
  auto keep = [&](int32_t code) {
    if (first == 0) first = code;
  };
  if (handle_ != 0) {
    // Deleted records are purged and change flags cleared only after a completed read in a read
    // mode other than -1.
    if (outcome == -1 && readMode_ != -1 && !keepChangeFlags_) {
      if (int32_t r = SyncPurgeDeleted(handle_); r != 0) keep(fail(__LINE__, r, kActivityPurge));
      if (int32_t r = SyncClearDirtyFlags(handle_); r != 0) keep(fail(__LINE__, r, kActivityClearFlags));
    }
    // A database left open bars every later conduit of the HotSync from it, and a conduit left registered bars
    // their registration: a failed close or unregister is reported, and tried once more.
    if (int32_t r = SyncCloseDatabase(handle_); r != 0) {
      keep(fail(__LINE__, r, kActivityOpen));
      (void)SyncCloseDatabase(handle_);
    }
    // The handle is dropped even when both close attempts failed.
    handle_ = 0;
  }
  if (count > 0) {
    logNumber(512, kActivityOpen, count);
    logNumber(513, kActivityWrite, number);
  }
  if (importFlag != 0 || readMode_ == -1)
    logTexts(511, outcome == 0 ? kActivityEndFailed : kActivityEndOk, text1, text2);
  if (conduit_ != 0) {
    int32_t r = SyncUnregister(conduit_);
    if (r != 0) {
      keep(fail(__LINE__, r, kActivityOpen));
      (void)SyncUnregister(conduit_);
    }
    conduit_ = 0;
  }
  return first;
}

int32_t HandheldDatabase::SetCategoryFilter(int32_t sectionType, int32_t category) {
  sectionType_ = sectionType;
  filterCategory_ = category;
  // Category -1 only switches the filter off and leaves the counters and cursor as they were.
  if (category == -1) {
    filterOn_ = false;
    return 0;
  }
  recordsRead_ = 0;
  cursor_ = 0;
  filterOn_ = true;
  if (handle_ != 0) {
    // The Sync Manager's own index is reset too, so the category read starts from the first
    // record.
    if (int32_t r = SyncResetRecordIndex(handle_); r != 0) return fail(__LINE__, r, kActivityRead);
  }
  return 0;
}

int32_t HandheldDatabase::ChooseReadMode(int32_t lastSyncStamp, int32_t& mode) {
  lastSyncStamp_ = lastSyncStamp;
  // A first read or an erased database always reads with mode 3. Modes 1 and 2 become 0 for a
  // non-zero sync type.
  if ((properties_ != nullptr && properties_->firstRead != 0) || overwrite_) {
    mode = 3;
  } else if ((mode == 1 || mode == 2) && properties_ != nullptr && properties_->syncType != 0) {
    mode = 0;
  }
  // ReadNextRecord uses mode 1 to read only modified records, and CloseDatabase uses mode -1 to
  // skip the clean-up.
  readMode_ = mode;
  return 0;
}

int32_t HandheldDatabase::GetRecordCount(int32_t& count) {
  recordsRead_ = 0;
  cursor_ = 0;
  uint16_t n = 0;
  if (int32_t r = SyncGetDBRecordCount(handle_, &n); r != 0) return fail(__LINE__, r, kActivityRead);
  recordCount_ = n;
  // This count is what caps the calls to ReadNextRecord, whatever the read mode.
  count = n;
  return 0;
}

int32_t HandheldDatabase::ReadNextRecord(int32_t& status, SyncRecordInfo& info) {
  if (recordsRead_ >= recordCount_) return kCodeNoMoreRecords;
  // The counter rises before the read, so a failed read still uses up one of the recordCount_
  // calls.
  ++recordsRead_;
  info.dbHandle = handle_;
  if (filterOn_) info.category = static_cast<int16_t>(filterCategory_);
  int32_t r = 0;
  if (readMode_ == 1) {
    r = filterOn_ ? SyncReadNextModifiedRecInCategory(&info) : SyncReadNextModified(&info);
  } else if (filterOn_) {
    r = SyncReadNextRecInCategory(&info);
  } else {
    info.index = cursor_++;
    r = SyncReadRecordByIndex(&info);
  }
  // Not found is the normal end of the walk, so it is neither reported nor mapped.
  if (r == kSyncErrNotFound) return filterOn_ ? kCodeNoMoreInCategory : kCodeNoMoreRecords;
  if (r != 0) return fail(__LINE__, r, kActivityRead);
  lastRecordId_ = info.recordId;
  status = (info.attributes & (kSyncAttrDeleted | kSyncAttrArchived)) != 0 ? kRecordDeleted : kRecordLive;
  return 0;
}

int32_t HandheldDatabase::RecordIdToText(const char*& text, const SyncRecordInfo& info) {
  lastRecordId_ = info.recordId;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(info.recordId));
  idText_ = buffer;
  // The text points into idText_, so the next call overwrites it.
  text = idText_.c_str();
  return 0;
}

int32_t HandheldDatabase::ReadRecordById(const char* idText, SyncRecordInfo& info) {
  uint32_t id = 0;
  // An id text that does not parse is treated like a record that is gone.
  if (!parseId(idText, id)) return kRecordDeleted;  // no record can have that id
  info.recordId = id;
  info.dbHandle = handle_;
  lastRecordId_ = id;
  int32_t r = SyncReadRecordById(&info);
  if (r == kSyncErrNotFound) return kRecordDeleted;
  if (r != 0) return fail(__LINE__, r, kActivityRead);
  return (info.attributes & (kSyncAttrDeleted | kSyncAttrArchived)) != 0 ? kRecordDeleted : kRecordLive;
}

int32_t HandheldDatabase::DeleteRecordById(const char* idText, SyncRecordInfo& info) {
  info.dbHandle = handle_;
  uint32_t id = 0;
  if (!parseId(idText, id)) return 0;  // nothing can be there
  info.recordId = id;
  lastRecordId_ = id;
  int32_t r = SyncDeleteRecord(&info);
  // A record that is already gone counts as deleted.
  if (r == 0 || r == kSyncErrNotFound) return 0;
  // The mapped code is 4017 only for result 0x10004405; every other failure becomes 4019.
  return fail(__LINE__, r, kActivityDelete) == kCodeCancelled ? kCodeCancelled : kCodeWriteFailed;
}

int32_t HandheldDatabase::AddRecord(const char*& idText, SyncRecordInfo& info) {
  // With recordId 0, the write adds a record, and the id left in info is turned into text.
  info.recordId = 0;
  info.dbHandle = handle_;
  if (int32_t r = SyncWriteRecord(&info); r != 0) return fail(__LINE__, r, kActivityWrite);
  return RecordIdToText(idText, info);
}

int32_t HandheldDatabase::WriteRecord(SyncRecordInfo& info) {
  info.dbHandle = handle_;
  // The recordId already in info chooses which record is overwritten.
  if (int32_t r = SyncWriteRecord(&info); r != 0) return fail(__LINE__, r, kActivityWrite);
  return 0;
}

void HandheldDatabase::fillBlockInfo(SyncBlockInfo& block, uint8_t* buffer, uint16_t size) const {
  // The block is zeroed first, and the name is cut to leave room for a terminator.
  block = SyncBlockInfo{};
  if (properties_ != nullptr && properties_->databaseName != nullptr)
    std::strncpy(block.name, properties_->databaseName, sizeof block.name - 1);
  block.buffer = buffer;
  block.bufferSize = size;
}

int32_t HandheldDatabase::readAppInfo(uint8_t* buffer, uint16_t& bytesRead) {
  SyncBlockInfo block;
  fillBlockInfo(block, buffer, kAppInfoBufferSize);
  bytesRead = 0;
  int32_t r = SyncReadAppInfo(handle_, &block);
  // A database without a block is not an error, so this is returned unreported and unmapped.
  if (r == kSyncErrNotFound) return r;
  if (r != 0) return fail(__LINE__, r, kActivityRead);
  // bytesRead is clamped to the buffer, so the fills that callers make from bytesRead never start
  // past its end.
  bytesRead = std::min<uint16_t>(block.bytesRead, kAppInfoBufferSize);
  return 0;
}

int32_t HandheldDatabase::ReadCategoryBlock(uint8_t* block) {
  std::vector<uint8_t> buffer(kAppInfoBufferSize, 0);
  uint16_t bytesRead = 0;
  int32_t r = readAppInfo(buffer.data(), bytesRead);
  if (r != 0 && r != kSyncErrNotFound) return r;
  // Bytes the handheld did not send are zero, never what the buffer held before.
  std::fill(buffer.begin() + bytesRead, buffer.end(), 0);
  // The name goes at offset 2, the first category name after the leading word; setUnfiledName
  // keeps it to 15 characters.
  if (r == kSyncErrNotFound) std::memcpy(buffer.data() + 2, unfiledName_.c_str(), unfiledName_.size());
  std::memcpy(block, buffer.data(), kCategoryBlockSize);
  block[0] = 0;
  block[1] = 0;
  return 0;
}

int32_t HandheldDatabase::WriteCategoryBlock(const uint8_t* block) {
  if (!categoriesChanged_ || block == nullptr) return 0;
  std::vector<uint8_t> buffer(kAppInfoBufferSize, 0);
  uint16_t bytesRead = 0;
  int32_t r = readAppInfo(buffer.data(), bytesRead);
  // The current block is read first, so bytes past the 274 category bytes are written back
  // unchanged.
  if (r != 0 && r != kSyncErrNotFound) return r;
  std::fill(buffer.begin() + bytesRead, buffer.end(), 0);
  std::memcpy(buffer.data(), block, kCategoryBlockSize);
  SyncBlockInfo info;
  // For example, 100 bytes read gives a write of 274, and 600 bytes read gives a write of 600.
  fillBlockInfo(info, buffer.data(), std::max<uint16_t>(bytesRead, kCategoryBlockSize));
  if (int32_t w = SyncWriteAppInfo(handle_, &info); w != 0) return fail(__LINE__, w, kActivityAppInfoWrite);
  // The flag is cleared only after a successful write, so a failed write is tried again on the
  // next call.
  categoriesChanged_ = false;
  return 0;
}

// The line has no text and uses activity 19.
void HandheldDatabase::AddEmptyLogEntry() { LogAddEntry("", kActivityEmpty, 0); }

}  // namespace handheld
