// File: outside/sync20/sync20.cpp
// SYNC20.dll: the Sync Manager of the emulated handheld. The HotSync (user, thread, conduit, open handles and
// their read cursors) lives in this process; databases and records live in the stand-in's store of the
// current home, so a test sees every change at once.
//
// Each entry checks the lifecycle first, then asks the fault rules, then does its work, and journals the call
// with its result whatever happened. After its own rules a call asks the fault switch (stand-in "sync20",
// outside/common/fault_switch.h), which counts every such call, and the record and block writes among the
// writes; a failed call or write answers kSyncErrBadArgument, as a bare fault rule does.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "outside/common/fault_switch.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/base/db.h"
#include "platform/module/module.h"

namespace {

using outside::sync20::Fixture;
namespace internal = outside::sync20::internal;

constexpr uint32_t kMaxRecordBytes = 0xFFFF;

struct OpenDb {
  int64_t id = 0;
  std::string name;
  // The last record read by index (36): its position and idx, so that reading the next position is one step
  // of the index. -1: none, or a write to the database moved the positions since.
  int64_t indexPosition = -1;
  int64_t indexIdx = 0;
  int64_t modifiedCursor = 0;  // idx of the last record 37 returned
  int64_t categoryCursor = 0;  // idx of the last record a category read returned
  int64_t categoryModifiedCursor = 0;
};

struct Session {
  bool active = false;
  std::thread::id thread;
  std::string user;
  uint32_t conduit = 0;
  uint32_t nextConduit = 0x00C0DE01;
  std::map<uint8_t, OpenDb> open;
  bool cancelled = false;  // a call of this HotSync answered kSyncErrCancelled
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Session& session() {
  static Session s;
  return s;
}

// The statements the busiest calls run, prepared once per store (every read of a HotSync runs them) and reset
// after each use, so that none holds a read open between calls.
enum class Held { kRuleOfCall, kNextByIndex, kAtPosition, kCount };
std::optional<platform::Statement>& heldSlot(Held which) {
  static std::optional<platform::Statement> slots[static_cast<size_t>(Held::kCount)];
  return slots[static_cast<size_t>(which)];
}
void dropHeld() {
  for (size_t i = 0; i < static_cast<size_t>(Held::kCount); ++i) heldSlot(static_cast<Held>(i)).reset();
}

// Whether the store's journal takes the record reads that succeed: on unless its setting "journal-reads" is off
// (a benchmark's choice: the journal is a test aid no real Sync Manager keeps, and a full read writes a row per
// record). Read when the store is opened.
bool& journalReadsFlag() {
  static bool on = true;
  return on;
}
bool journalsReads() { return journalReadsFlag(); }

// The store of the current home, opened again when the home changes. The variables that name the home are
// compared first, so a call in the same home costs no look at the file system.
Fixture* store() {
  static std::unique_ptr<Fixture> current;
  static std::string home;
  static std::string named;  // the variables that named it
  std::string naming;
  for (const char* variable : {"NIMBO_HOME", "XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(variable);
    naming += value ? value : "";
    naming += '\0';
  }
  if (current && naming == named) return current.get();
  platform::Home h = platform::Home::current();
  named = naming;
  if (!current || home != h.path()) {
    dropHeld();
    current.reset();
    auto opened = Fixture::open(h);
    if (!opened) {
      std::fprintf(stderr, "SYNC20.dll: cannot open its store: %s\n", opened.error().text().c_str());
      return nullptr;
    }
    current = std::make_unique<Fixture>(std::move(*opened));
    home = h.path();
    journalReadsFlag() = current->settings().getFlag("journal-reads", true).valueOr(true);
  }
  return current.get();
}

// The held statement of sql on db, reset and ready to be bound; nullptr when it cannot be prepared.
platform::Statement* held(Held which, platform::Db& db, const char* sql) {
  std::optional<platform::Statement>& slot = heldSlot(which);
  if (!slot) {
    auto prepared = db.prepare(sql);
    if (!prepared) return nullptr;
    slot.emplace(std::move(*prepared));
  }
  slot->reset();
  return &*slot;
}

// Which fault rules a call may meet are stored: those of its own name and the fault switch's counts of calls
// and of writes (when in doubt, all). One look per call: without any there is nothing to take or to count, and
// most calls end here rather than in a transaction of the fault rules.
struct RulesOfCall {
  bool own = true, calls = true, writes = true;
};
RulesOfCall rulesOf(Fixture& s, std::string_view call) {
  platform::Statement* q =
      held(Held::kRuleOfCall, s.control().db(), "SELECT DISTINCT call FROM faults WHERE call IN (?, ?, ?)");
  if (!q) return {};
  q->bind(1, call).bind(2, outside::kFaultCallRule).bind(3, outside::kFaultWriteRule);
  RulesOfCall found{false, false, false};
  for (;;) {
    auto row = q->step();
    if (!row) {
      q->reset();
      return {};
    }
    if (!*row) break;
    const std::string name = q->text(0);
    if (name == call) found.own = true;
    if (name == outside::kFaultCallRule) found.calls = true;
    if (name == outside::kFaultWriteRule) found.writes = true;
  }
  q->reset();
  return found;
}

std::string resultText(int32_t r) {
  if (r == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%" PRIx32, static_cast<uint32_t>(r));
  return buf;
}

outside::FaultSwitch& faultSwitch() {
  static outside::FaultSwitch sw("sync20");
  return sw;
}

// One call: its journal key, the subject (database name) and arguments, filled in as the call learns them.
class Call {
 public:
  Call(const char* key, std::string subject = {}) : key_(key), subject_(std::move(subject)) {}
  void args(std::string a) { args_ = std::move(a); }
  void subject(std::string s) { subject_ = std::move(s); }
  const std::string& subjectText() const { return subject_; }
  const char* key() const { return key_; }

  int32_t done(int32_t result) {
    if (result == kSyncErrCancelled && session().active) session().cancelled = true;
    if (Fixture* s = store()) {
      if (result == 0 && !journalsReads() && isRecordRead()) return result;
      auto added = s->journal().add(key_, subject_, args_, resultText(result));
      if (!added) std::fprintf(stderr, "SYNC20.dll: cannot journal %s: %s\n", key_, added.error().text().c_str());
    }
    return result;
  }
  // The value a fault rule puts in place of the call, if one applies.
  std::optional<int32_t> fault() {
    Fixture* s = store();
    if (s == nullptr) return std::nullopt;
    const RulesOfCall& rules = rulesIn(*s);
    if (rules.own) {
      auto action = s->faults().take(key_, subject_);
      if (action && *action) {
        auto n = (*action)->number();
        return n ? static_cast<int32_t>(*n) : kSyncErrBadArgument;
      }
    }
    // The switch counts in this process alone while no setting of its kind is stored (its environment setting
    // still applies).
    if (faultSwitch().failsCall(rules.calls ? &s->control() : nullptr, key_)) return kSyncErrBadArgument;
    return std::nullopt;
  }
  // Whether the fault switch kills or fails the process around this write.
  bool failsBeforeWrite(Fixture& s) {
    return faultSwitch().beforeWrite(rulesIn(s).writes ? &s.control() : nullptr, key_);
  }

 private:
  // A call that reads one record (by id, index or cursor).
  bool isRecordRead() const {
    static const std::set<std::string_view> kReads = {"sync.35", "sync.36", "sync.37", "sync.ReadNextRecInCategory",
                                                      "sync.ReadNextModifiedRecInCategory"};
    return kReads.count(key_) != 0;
  }
  const RulesOfCall& rulesIn(Fixture& s) {
    if (!rules_) rules_ = rulesOf(s, key_);
    return *rules_;
  }

  const char* key_;
  std::string subject_;
  std::string args_;
  std::optional<RulesOfCall> rules_;  // looked up at the first need
};

// Outside a HotSync, off its thread, or (needConduit) without a registered conduit: kSyncErrNotNow.
bool allowed(bool needConduit) {
  const Session& s = session();
  if (!s.active || s.thread != std::this_thread::get_id()) return false;
  return !needConduit || s.conduit != 0;
}

OpenDb* handle(uint8_t h) {
  auto it = session().open.find(h);
  return it == session().open.end() ? nullptr : &it->second;
}

// Runs body for an entry on an open database: lifecycle, handle, fault, then the work.
template <typename Body>
int32_t onDatabase(const char* key, uint8_t h, Body&& body) {
  std::lock_guard<std::mutex> guard(lock());
  Call call(key);
  if (!allowed(true)) return call.done(kSyncErrNotNow);
  OpenDb* db = handle(h);
  call.args("handle=" + std::to_string(h));
  if (db == nullptr) return call.done(kSyncErrBadArgument);
  call.subject(db->name);
  if (auto f = call.fault()) return call.done(*f);
  if (store() == nullptr) return call.done(kSyncErrBadArgument);
  // The entries that change the handheld's records or blocks are its writes.
  static const std::set<std::string_view> kWrites = {"sync.31", "sync.32", "sync.33", "sync.39", "sync.40",
                                                     "sync.41"};
  const bool writes = kWrites.count(key) != 0;
  if (writes && call.failsBeforeWrite(*store())) return call.done(kSyncErrBadArgument);
  if (writes) db->indexPosition = -1;  // the positions may move
  // The work and its journal row commit together: one transaction per call rather than one for the work and
  // another for the row. It commits before the fault switch may end the process after a write, so a write
  // that happened is stored with its row.
  platform::Db& store = ::store()->control().db();
  auto tx = platform::Transaction::begin(store);
  int32_t result = body(call, *db, store);
  call.done(result);
  if (tx) {
    if (auto committed = tx->commit(); !committed) {
      // Nothing of the call was stored: it failed, whatever its work answered.
      std::fprintf(stderr, "SYNC20.dll: cannot commit %s: %s\n", key, committed.error().text().c_str());
      result = call.done(kSyncErrBadArgument);
    }
  }
  if (writes) faultSwitch().afterWrite();
  return result;
}

int32_t execute(platform::Db& db, const char* sql, int64_t dbId) {
  auto q = db.prepare(sql);
  if (!q) return kSyncErrBadArgument;
  q->bind(1, dbId);
  return q->run() ? 0 : kSyncErrBadArgument;
}

// Fills info from the current row of q (uid, idx position, attr, cat, data); never writes past the buffer.
int32_t fillRecord(platform::Statement& q, SyncRecordInfo& info, int64_t position) {
  std::vector<uint8_t> data = q.blob(4);
  info.recordId = static_cast<uint32_t>(q.int64(0));
  info.index = static_cast<uint16_t>(position);
  info.attributes = static_cast<uint8_t>(q.int64(2));
  info.category = static_cast<int16_t>(q.int64(3));
  info.recordSize = static_cast<uint32_t>(data.size());
  if (data.size() > info.bufferSize || (!data.empty() && info.buffer == nullptr)) return kSyncErrTooSmall;
  if (!data.empty()) std::memcpy(info.buffer, data.data(), data.size());
  return 0;
}

// The position (0-based index) of the record with idx in db.
int64_t positionOf(platform::Db& db, int64_t dbId, int64_t idx) {
  auto q = db.prepare("SELECT COUNT(*) FROM records WHERE db = ? AND idx < ?");
  if (!q) return 0;
  q->bind(1, dbId).bind(2, idx);
  auto row = q->step();
  return row && *row ? q->int64(0) : 0;
}

// The next record after cursor (an idx) that passes the filter: modified only, and/or one category. Moves the
// cursor to it.
int32_t readNext(platform::Db& db, OpenDb& open, int64_t& cursor, SyncRecordInfo* info, bool modifiedOnly,
                 bool byCategory) {
  if (info == nullptr) return kSyncErrBadArgument;
  std::string sql = "SELECT uid, idx, attr, cat, data FROM records WHERE db = ? AND idx > ?";
  if (modifiedOnly) sql += " AND (attr & 192) != 0";
  if (byCategory) sql += " AND cat = ?";
  sql += " ORDER BY idx LIMIT 1";
  auto q = db.prepare(sql);
  if (!q) return kSyncErrBadArgument;
  q->bind(1, open.id).bind(2, cursor);
  if (byCategory) q->bind(3, int64_t{info->category});
  auto row = q->step();
  if (!row) return kSyncErrBadArgument;
  if (!*row) return kSyncErrNotFound;
  cursor = q->int64(1);
  return fillRecord(*q, *info, positionOf(db, open.id, cursor));
}

}  // namespace

NIMBO_MODULE_INFO("SYNC20.dll")
NIMBO_MODULE_ORDINALS({22, reinterpret_cast<void*>(&SyncRegister)}, {23, reinterpret_cast<void*>(&SyncUnregister)},
                      {26, reinterpret_cast<void*>(&SyncOpenDatabase)},
                      {27, reinterpret_cast<void*>(&SyncCreateDatabase)},
                      {28, reinterpret_cast<void*>(&SyncCloseDatabase)},
                      {31, reinterpret_cast<void*>(&SyncClearDirtyFlags)},
                      {32, reinterpret_cast<void*>(&SyncWriteRecord)}, {33, reinterpret_cast<void*>(&SyncDeleteRecord)},
                      {35, reinterpret_cast<void*>(&SyncReadRecordById)},
                      {36, reinterpret_cast<void*>(&SyncReadRecordByIndex)},
                      {37, reinterpret_cast<void*>(&SyncReadNextModified)},
                      {38, reinterpret_cast<void*>(&SyncReadAppInfo)}, {39, reinterpret_cast<void*>(&SyncWriteAppInfo)},
                      {40, reinterpret_cast<void*>(&SyncPurgeDeleted)},
                      {41, reinterpret_cast<void*>(&SyncEraseAllRecords)})

extern "C" {

NIMBO_EXPORT int32_t StandInBeginHotSync(const char* user) {
  std::lock_guard<std::mutex> guard(lock());
  std::string name = user != nullptr && *user != '\0' ? user : outside::sync20::kDefaultUser;
  Call call("begin", name);
  Session& s = session();
  if (s.active) return call.done(kSyncErrNotNow);
  s.active = true;
  s.thread = std::this_thread::get_id();
  s.user = name;
  s.conduit = 0;
  s.open.clear();
  return call.done(0);
}

NIMBO_EXPORT int32_t StandInEndHotSync() {
  std::lock_guard<std::mutex> guard(lock());
  Session& s = session();
  Call call("end", s.user);
  if (!s.active) return call.done(kSyncErrNotNow);
  int32_t left = static_cast<int32_t>(s.open.size()) + (s.conduit != 0 ? 1 : 0);
  std::string args;
  for (const auto& [h, db] : s.open) args += (args.empty() ? "" : " ") + ("open=" + db.name);
  if (s.conduit != 0) args += std::string(args.empty() ? "" : " ") + "conduit=registered";
  call.args(args);
  s = Session{};
  call.done(left);
  return left;
}

NIMBO_EXPORT int32_t StandInHotSyncCancelled() {
  std::lock_guard<std::mutex> guard(lock());
  return session().active && session().cancelled ? 1 : 0;
}

NIMBO_EXPORT int32_t StandInReadLastDesktop(const char* user, uint32_t* desktop) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("last-desktop", user != nullptr && *user != '\0' ? user : outside::sync20::kDefaultUser);
  if (desktop == nullptr || store() == nullptr) return call.done(kSyncErrBadArgument);
  *desktop = 0;
  auto last = internal::readLastDesktop(store()->control().db(), call.subjectText());
  if (!last) return call.done(kSyncErrBadArgument);
  *desktop = *last;
  call.args("read " + std::to_string(*last));
  return call.done(0);
}

NIMBO_EXPORT int32_t StandInOpenStore() {
  std::lock_guard<std::mutex> guard(lock());
  return store() != nullptr ? 0 : kSyncErrBadArgument;
}

NIMBO_EXPORT int32_t StandInWriteLastDesktop(const char* user, uint32_t desktop) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("last-desktop", user != nullptr && *user != '\0' ? user : outside::sync20::kDefaultUser);
  call.args("write " + std::to_string(desktop));
  if (store() == nullptr) return call.done(kSyncErrBadArgument);
  return call.done(
      internal::writeLastDesktop(store()->control().db(), call.subjectText(), desktop) ? 0 : kSyncErrBadArgument);
}

NIMBO_EXPORT int32_t SyncRegister(uint32_t* conduit) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("sync.22");
  if (!allowed(false)) return call.done(kSyncErrNotNow);
  if (auto f = call.fault()) return call.done(*f);
  if (conduit == nullptr) return call.done(kSyncErrBadArgument);
  Session& s = session();
  if (s.conduit != 0) return call.done(kSyncErrExists);
  s.conduit = s.nextConduit++;
  *conduit = s.conduit;
  call.args("conduit=" + std::to_string(s.conduit));
  return call.done(0);
}

NIMBO_EXPORT int32_t SyncUnregister(uint32_t conduit) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("sync.23");
  call.args("conduit=" + std::to_string(conduit));
  if (!allowed(true)) return call.done(kSyncErrNotNow);
  if (auto f = call.fault()) return call.done(*f);
  Session& s = session();
  if (conduit != s.conduit) return call.done(kSyncErrBadArgument);
  s.conduit = 0;
  return call.done(0);
}

NIMBO_EXPORT int32_t SyncOpenDatabase(const char* name, int16_t card, uint8_t* dbHandle, uint8_t mode) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("sync.26", name != nullptr ? std::string(name, strnlen(name, 64)) : "");
  char args[48];
  std::snprintf(args, sizeof args, "card=%d mode=0x%02x", card, mode);
  call.args(args);
  if (!allowed(true)) return call.done(kSyncErrNotNow);
  if (auto f = call.fault()) return call.done(*f);
  if (name == nullptr || dbHandle == nullptr || store() == nullptr) return call.done(kSyncErrBadArgument);
  Session& s = session();
  if (card != 0) return call.done(kSyncErrNotFound);
  auto row = internal::findDatabase(store()->control().db(), s.user, call.subjectText());
  if (!row) return call.done(kSyncErrBadArgument);
  if (!*row) return call.done(kSyncErrNotFound);
  for (const auto& [h, db] : s.open)
    if (db.id == (*row)->id) return call.done(kSyncErrExists);
  for (int h = 1; h <= 255; ++h) {
    if (s.open.count(static_cast<uint8_t>(h))) continue;
    s.open[static_cast<uint8_t>(h)] = OpenDb{(*row)->id, call.subjectText()};
    *dbHandle = static_cast<uint8_t>(h);
    return call.done(0);
  }
  return call.done(kSyncErrBadArgument);
}

NIMBO_EXPORT int32_t SyncCreateDatabase(SyncDatabaseCreate* create) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("sync.27", create != nullptr ? std::string(create->name, strnlen(create->name, sizeof create->name)) : "");
  if (!allowed(true)) return call.done(kSyncErrNotNow);
  if (create != nullptr) {
    char args[96];
    std::snprintf(args, sizeof args, "card=%u creator=0x%08" PRIx32 " type=0x%08" PRIx32 " flags=0x%" PRIx32 " version=%u",
                  create->card, create->creator, create->type, create->flags, create->version);
    call.args(args);
  }
  if (auto f = call.fault()) return call.done(*f);
  if (create == nullptr || call.subjectText().empty() || store() == nullptr) return call.done(kSyncErrBadArgument);
  if (create->card != 0) return call.done(kSyncErrBadArgument);
  Session& s = session();
  outside::sync20::Database d{call.subjectText(), create->card, create->creator, create->type, create->flags,
                              create->version};
  auto id = internal::insertDatabase(store()->control().db(), s.user, d);
  if (!id) return call.done(id.error().code == platform::errc::kAlreadyExists ? kSyncErrExists : kSyncErrBadArgument);
  for (int h = 1; h <= 255; ++h) {
    if (s.open.count(static_cast<uint8_t>(h))) continue;
    s.open[static_cast<uint8_t>(h)] = OpenDb{*id, call.subjectText()};
    create->dbHandle = static_cast<uint8_t>(h);
    return call.done(0);
  }
  return call.done(kSyncErrBadArgument);
}

NIMBO_EXPORT int32_t SyncCloseDatabase(uint8_t dbHandle) {
  return onDatabase("sync.28", dbHandle, [&](Call&, OpenDb&, platform::Db&) {
    session().open.erase(dbHandle);
    return 0;
  });
}

NIMBO_EXPORT int32_t SyncClearDirtyFlags(uint8_t dbHandle) {
  return onDatabase("sync.31", dbHandle, [&](Call&, OpenDb& open, platform::Db& db) {
    return execute(db, "UPDATE records SET attr = attr & ~64 WHERE db = ?", open.id);
  });
}

NIMBO_EXPORT int32_t SyncPurgeDeleted(uint8_t dbHandle) {
  return onDatabase("sync.40", dbHandle, [&](Call&, OpenDb& open, platform::Db& db) {
    return execute(db, "DELETE FROM records WHERE db = ? AND (attr & 136) != 0", open.id);
  });
}

NIMBO_EXPORT int32_t SyncEraseAllRecords(uint8_t dbHandle) {
  return onDatabase("sync.41", dbHandle, [&](Call&, OpenDb& open, platform::Db& db) {
    return execute(db, "DELETE FROM records WHERE db = ?", open.id);
  });
}

NIMBO_EXPORT int32_t SyncWriteRecord(SyncRecordInfo* info) {
  return onDatabase("sync.32", info ? info->dbHandle : 0, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    char args[96];
    std::snprintf(args, sizeof args, "id=%" PRIu32 " attr=0x%02x cat=%d size=%" PRIu32, info->recordId,
                  info->attributes, info->category, info->recordSize);
    call.args(args);
    if (info->recordSize > info->bufferSize || info->recordSize > kMaxRecordBytes ||
        (info->recordSize > 0 && info->buffer == nullptr) || info->category < 0 || info->category > 15)
      return kSyncErrBadArgument;
    std::string data(reinterpret_cast<const char*>(info->buffer), info->buffer ? info->recordSize : 0);
    // A desktop write never marks the record dirty; a replaced record keeps the dirty flag it had.
    uint8_t attr = info->attributes & static_cast<uint8_t>(~kSyncAttrDirty);
    if (info->recordId == 0) {
      auto uid = internal::appendRecord(db, open.id, 0, attr, static_cast<uint8_t>(info->category), data);
      if (!uid) return kSyncErrBadArgument;
      info->recordId = *uid;
      call.args(std::string(args) + " new=" + std::to_string(*uid));
      return 0;
    }
    auto q = db.prepare("UPDATE records SET attr = (attr & 64) | ?, cat = ?, data = ? WHERE db = ? AND uid = ?");
    if (!q) return kSyncErrBadArgument;
    q->bind(1, int64_t{attr}).bind(2, int64_t{info->category})
        .bindBlob(3, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}).bind(4, open.id)
        .bind(5, int64_t{info->recordId});
    if (!q->run()) return kSyncErrBadArgument;
    return db.changes() == 0 ? kSyncErrNotFound : 0;
  });
}

NIMBO_EXPORT int32_t SyncDeleteRecord(SyncRecordInfo* info) {
  return onDatabase("sync.33", info ? info->dbHandle : 0, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    call.args("id=" + std::to_string(info->recordId));
    auto q = db.prepare("DELETE FROM records WHERE db = ? AND uid = ?");
    if (!q) return kSyncErrBadArgument;
    q->bind(1, open.id).bind(2, int64_t{info->recordId});
    if (!q->run()) return kSyncErrBadArgument;
    return db.changes() == 0 ? kSyncErrNotFound : 0;
  });
}

NIMBO_EXPORT int32_t SyncReadRecordById(SyncRecordInfo* info) {
  return onDatabase("sync.35", info ? info->dbHandle : 0, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    call.args("id=" + std::to_string(info->recordId) + " buffer=" + std::to_string(info->bufferSize));
    auto q = db.prepare("SELECT uid, idx, attr, cat, data FROM records WHERE db = ? AND uid = ?");
    if (!q) return kSyncErrBadArgument;
    q->bind(1, open.id).bind(2, int64_t{info->recordId});
    auto row = q->step();
    if (!row) return kSyncErrBadArgument;
    if (!*row) return kSyncErrNotFound;
    return fillRecord(*q, *info, positionOf(db, open.id, q->int64(1)));
  });
}

NIMBO_EXPORT int32_t SyncReadRecordByIndex(SyncRecordInfo* info) {
  return onDatabase("sync.36", info ? info->dbHandle : 0, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    call.args("index=" + std::to_string(info->index) + " buffer=" + std::to_string(info->bufferSize));
    // The position after the last one read is the next record in index order; another position is counted.
    const bool next = open.indexPosition >= 0 && info->index == open.indexPosition + 1;
    platform::Statement* q =
        next ? held(Held::kNextByIndex, db,
                    "SELECT uid, idx, attr, cat, data FROM records WHERE db = ? AND idx > ? ORDER BY idx LIMIT 1")
             : held(Held::kAtPosition, db,
                    "SELECT uid, idx, attr, cat, data FROM records WHERE db = ? ORDER BY idx LIMIT 1 OFFSET ?");
    if (!q) return kSyncErrBadArgument;
    struct Done {
      platform::Statement* q;
      ~Done() { q->reset(); }
    } done{q};
    q->bind(1, open.id).bind(2, next ? open.indexIdx : int64_t{info->index});
    auto row = q->step();
    if (!row) return kSyncErrBadArgument;
    if (!*row) return kSyncErrNotFound;
    open.indexPosition = info->index;
    open.indexIdx = q->int64(1);
    return fillRecord(*q, *info, info->index);
  });
}

NIMBO_EXPORT int32_t SyncReadNextModified(SyncRecordInfo* info) {
  return onDatabase("sync.37", info ? info->dbHandle : 0, [&](Call&, OpenDb& open, platform::Db& db) {
    return readNext(db, open, open.modifiedCursor, info, true, false);
  });
}

NIMBO_EXPORT int32_t SyncReadAppInfo(uint8_t dbHandle, SyncBlockInfo* block) {
  return onDatabase("sync.38", dbHandle, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    if (block == nullptr || (block->bufferSize > 0 && block->buffer == nullptr)) return kSyncErrBadArgument;
    call.args("handle=" + std::to_string(dbHandle) + " buffer=" + std::to_string(block->bufferSize));
    auto q = db.prepare("SELECT appinfo FROM databases WHERE id = ?");
    if (!q) return kSyncErrBadArgument;
    q->bind(1, open.id);
    auto row = q->step();
    if (!row || !*row) return kSyncErrBadArgument;
    if (q->isNull(0)) return kSyncErrNotFound;
    std::vector<uint8_t> data = q->blob(0);
    size_t n = std::min<size_t>(data.size(), block->bufferSize);
    if (n > 0) std::memcpy(block->buffer, data.data(), n);
    block->bytesRead = static_cast<uint16_t>(n);
    return 0;
  });
}

NIMBO_EXPORT int32_t SyncWriteAppInfo(uint8_t dbHandle, SyncBlockInfo* block) {
  return onDatabase("sync.39", dbHandle, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    if (block == nullptr || (block->bufferSize > 0 && block->buffer == nullptr)) return kSyncErrBadArgument;
    call.args("handle=" + std::to_string(dbHandle) + " size=" + std::to_string(block->bufferSize));
    auto q = db.prepare("UPDATE databases SET appinfo = ? WHERE id = ?");
    if (!q) return kSyncErrBadArgument;
    q->bindBlob(1, {block->buffer, block->bufferSize}).bind(2, open.id);
    return q->run() ? 0 : kSyncErrBadArgument;
  });
}

NIMBO_EXPORT int32_t SyncReadSystemInfo(SyncSystemInfo* info) {
  std::lock_guard<std::mutex> guard(lock());
  Call call("sync.ReadSystemInfo");
  if (!allowed(true)) return call.done(kSyncErrNotNow);
  if (auto f = call.fault()) return call.done(*f);
  if (info == nullptr || store() == nullptr) return call.done(kSyncErrBadArgument);
  auto device = internal::readDevice(store()->control().db(), session().user);
  if (!device) return call.done(kSyncErrBadArgument);
  info->romVersion = device->rom;
  info->locale = device->locale;
  if (info->productId != nullptr && info->productIdSize > 0) {
    size_t n = std::min<size_t>(device->product.size(), info->productIdSize - 1u);
    std::memcpy(info->productId, device->product.data(), n);
    info->productId[n] = '\0';
  }
  char args[32];
  std::snprintf(args, sizeof args, "rom=0x%08" PRIx32, device->rom);
  call.args(args);
  return call.done(0);
}

NIMBO_EXPORT int32_t SyncGetDBRecordCount(uint8_t dbHandle, uint16_t* count) {
  return onDatabase("sync.GetDBRecordCount", dbHandle, [&](Call& call, OpenDb& open, platform::Db& db) -> int32_t {
    if (count == nullptr) return kSyncErrBadArgument;
    auto q = db.prepare("SELECT COUNT(*) FROM records WHERE db = ?");
    if (!q) return kSyncErrBadArgument;
    q->bind(1, open.id);
    auto row = q->step();
    if (!row || !*row) return kSyncErrBadArgument;
    *count = static_cast<uint16_t>(std::min<int64_t>(q->int64(0), 0xFFFF));
    call.args("handle=" + std::to_string(dbHandle) + " count=" + std::to_string(*count));
    return 0;
  });
}

NIMBO_EXPORT int32_t SyncResetRecordIndex(uint8_t dbHandle) {
  return onDatabase("sync.ResetRecordIndex", dbHandle, [&](Call&, OpenDb& open, platform::Db&) {
    open.categoryCursor = 0;
    open.categoryModifiedCursor = 0;
    return 0;
  });
}

NIMBO_EXPORT int32_t SyncReadNextRecInCategory(SyncRecordInfo* info) {
  return onDatabase("sync.ReadNextRecInCategory", info ? info->dbHandle : 0,
                    [&](Call& call, OpenDb& open, platform::Db& db) {
                      call.args("category=" + std::to_string(info->category));
                      return readNext(db, open, open.categoryCursor, info, false, true);
                    });
}

NIMBO_EXPORT int32_t SyncReadNextModifiedRecInCategory(SyncRecordInfo* info) {
  return onDatabase("sync.ReadNextModifiedRecInCategory", info ? info->dbHandle : 0,
                    [&](Call& call, OpenDb& open, platform::Db& db) {
                      call.args("category=" + std::to_string(info->category));
                      return readNext(db, open, open.categoryModifiedCursor, info, true, true);
                    });
}

}  // extern "C"
