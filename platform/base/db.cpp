#include "platform/base/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/base/db_cache.h"
#include "platform/base/db_checksum.h"
#include "platform/base/fs.h"

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 15000;

// Waits for another connection's write lock by polling it every few milliseconds until kBusyTimeoutMs has
// passed. SQLite's own busy time-out polls at up to 100 ms, and a writer that commits transactions back to back
// releases its lock only for moments: a waiter looking that seldom can miss every one of them and fail a write
// (a lost registry update) although the lock was free many times over.
int waitForLock(void*, int count) {
  thread_local std::chrono::steady_clock::time_point start;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) start = now;
  if (now - start >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  ::usleep(count < 50 ? 500 : 2000);
  return 1;
}

uint32_t codeOf(int rc) {
  if (rc == SQLITE_IOERR_DATA) return errc::kBadFormat;  // a page whose checksum does not match
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return errc::kTimeout;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return errc::kAccessDenied;
    case SQLITE_NOMEM: return errc::kNotEnoughMemory;
    case SQLITE_FULL: return errc::kDiskFull;
    case SQLITE_CANTOPEN: return errc::kNotFound;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return errc::kBadFormat;
    case SQLITE_CONSTRAINT: return errc::kAlreadyExists;
    default: return errc::kWriteFault;
  }
}

// Why a call failed: SQLite's text, or what a checksum mismatch means.
std::string reasonOf(sqlite3* db, int rc) {
  if (rc == SQLITE_IOERR_DATA) return "a page of the file is damaged (its checksum does not match)";
  return sqlite3_errmsg(db);
}

// The identity of a file as its clean close left it: device, inode, size and modification time. Empty when the
// file cannot be read.
std::string stampOf(const struct stat& st) {
  char text[128];
  std::snprintf(text, sizeof text, "%llu %llu %lld %lld.%09ld\n", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return text;
}
std::string fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stampOf(st);
}

// True when another process holds a lock on the file at path. Every connection to a file in WAL mode keeps a
// shared lock on it while it is open, so a close by this process is then not the last one and folds nothing into
// the file. Asked on a descriptor of its own (F_GETLK reports only other processes' locks), left open in *probe:
// closing it would drop every lock this process holds on the file, SQLite's too.
bool heldByAnotherProcess(const std::string& path, int* probe) {
  *probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (*probe < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file: start 0, length 0
  return ::fcntl(*probe, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// True when the write-ahead log at path holds no frame: absent, or emptied by the last connection's close.
bool logHoldsNothing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

// What SQLite's index of a file's write-ahead log ("<path>-shm") says of the log: how many frames it holds whole
// and the running checksum of the last of them. Read from the index's header (two copies of 48 bytes, in the
// machine's byte order: version 3007000 first, the initialised flag at byte 12, the frame count at 16, the last
// frame's checksum at 24). nullopt when there is no index, it is not initialised, its copies differ, or it is of
// another version.
struct LogState {
  uint32_t frames = 0;
  uint32_t sum[2] = {0, 0};
};
std::optional<LogState> logState(const std::string& path) {
  const std::string index = path + "-shm";
  const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  unsigned char header[96];
  const bool whole = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!whole || std::memcmp(header, header + 48, 48) != 0 || header[12] != 1) return std::nullopt;
  uint32_t version = 0;
  std::memcpy(&version, header, 4);
  if (version != 3007000) return std::nullopt;
  LogState state;
  std::memcpy(&state.frames, header + 16, 4);
  std::memcpy(state.sum, header + 24, 8);
  return state;
}

// The note of a file's last clean close ("<path>-clean"): the file's identity, and when the close left its log
// as it stood, a line naming the log's identity and one with the frames SQLite held whole in it and their
// checksum. A note without those lines is for a log the close emptied. stamps: both files' identity (fileStamp of
// the file, then of the log) when the close left the log.
std::string cleanNoteText(const std::string& path, const std::optional<LogState>& log, const std::string& stamps) {
  if (!log) return fileStamp(path);
  const size_t fileEnd = stamps.find('\n');
  if (fileEnd == std::string::npos || fileEnd + 1 == stamps.size()) return {};
  char frames[64];
  std::snprintf(frames, sizeof frames, "frames %u %u %u\n", log->frames, log->sum[0], log->sum[1]);
  return stamps.substr(0, fileEnd + 1) + "log " + stamps.substr(fileEnd + 1) + frames;
}

// What an open learns from the note of the last clean close, which it reads and removes (taken once: a process
// that ends without closing the file leaves no note, and the next open knows).
struct CleanNote {
  bool clean = false;           // the file (and its log) are as the note names them
  std::optional<LogState> log;  // the log the close left, when it left one
  std::string text;             // the note as it was read, to be put back by an open that refuses the file
};
CleanNote takeCleanNote(const std::string& path) {
  const std::string note = path + "-clean";
  const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  (void)::unlink(note.c_str());
  if (n <= 0 || static_cast<size_t>(n) == sizeof text) return {};
  const std::string noted(text, static_cast<size_t>(n));
  const std::string now = fileStamp(path);
  if (now.empty() || noted.compare(0, now.size(), now) != 0) return {};
  if (noted.size() == now.size()) return {logHoldsNothing(path + "-wal"), std::nullopt, noted};
  const std::string logLine = "log " + fileStamp(path + "-wal");
  if (noted.compare(now.size(), logLine.size(), logLine) != 0) return {};
  LogState log;
  char end = 0;
  if (std::sscanf(noted.c_str() + now.size() + logLine.size(), "frames %u %u %u%c", &log.frames, &log.sum[0],
                  &log.sum[1], &end) != 4 ||
      end != '\n') {
    return {};
  }
  return {true, log, noted};
}

// Writes the note of a clean close ("<path>-clean", 0600) with the text given; none is left when it cannot be
// written whole.
void writeNoteText(const std::string& path, const std::string& stamp) {
  if (stamp.empty()) return;
  const std::string note = path + "-clean";
  const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool whole = ::write(fd, stamp.data(), stamp.size()) == static_cast<ssize_t>(stamp.size());
  ::close(fd);
  if (!whole) (void)::unlink(note.c_str());
}

void writeCleanNote(const std::string& path, const std::optional<LogState>& log, const std::string& stamps = {}) {
  writeNoteText(path, cleanNoteText(path, log, stamps));
}

}  // namespace

// ---- Statement ----

namespace {
std::atomic<bool> g_statementCaching{false};
}  // namespace

void setStatementCaching(bool on) { g_statementCaching.store(on, std::memory_order_relaxed); }

namespace {
std::mutex g_keepMutex;
std::set<std::string, std::less<>>& keepPaths() {
  static auto* paths = new std::set<std::string, std::less<>>;
  return *paths;
}
bool keepsStatements(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_keepMutex);
  return keepPaths().count(path) != 0;
}
}  // namespace

void keepStatementsFor(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_keepMutex);
  keepPaths().insert(path);
}

// The idle prepared statements of one connection, by their SQL. Shared with the statements it handed out, so a
// statement that outlives its Db finalizes itself instead of going back.
struct StatementCache {
  std::mutex mutex;
  std::unordered_multimap<std::string, sqlite3_stmt*> idle;
  bool closed = false;
  bool keep = false;  // statements are kept although the process does not cache them all (keepStatementsFor)
};

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), sql_(std::move(o.sql_)), cache_(std::move(o.cache_)), bindError_(o.bindError_) {
  o.stmt_ = nullptr;
  o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = o.stmt_;
    sql_ = std::move(o.sql_);
    cache_ = std::move(o.cache_);
    bindError_ = o.bindError_;
    o.stmt_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cache_ && (cache_->keep || g_statementCaching.load(std::memory_order_relaxed))) {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    // A closed connection (its Db gone before this statement) is never touched again but by the finalize below.
    if (!cache_->closed && cache_->idle.size() < Db::kCachedStatements) {
      // Reset ends any read the statement still holds open, as finalizing would.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      try {
        cache_->idle.emplace(std::move(sql_), stmt);
        return;
      } catch (...) {
      }
    }
  }
  sqlite3_finalize(stmt);
}

Statement& Statement::bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (int rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK) {
    bindError_ = rc;
  }
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const uint8_t> bytes) {
  static const uint8_t kEmpty = 0;
  // A zero-length blob is still a blob, not NULL.
  if (int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                   SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    bindError_ = rc;
  }
  return *this;
}

Statement& Statement::bindView(int index, std::string_view text) {
  if (int rc =
          sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
      rc != SQLITE_OK) {
    bindError_ = rc;
  }
  return *this;
}

Statement& Statement::bindBlobView(int index, std::span<const uint8_t> bytes) {
  static const uint8_t kEmpty = 0;
  if (int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC);
      rc != SQLITE_OK) {
    bindError_ = rc;
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) bindError_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_ != 0) {
    return Error(errc::kBadParameter, "cannot bind a parameter of '" + sql_ + "': " + sqlite3_errstr(bindError_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = reasonOf(db_, rc);
  sqlite3_reset(stmt_);
  return Error(codeOf(rc), "cannot run '" + sql_ + "' on '" + std::string(sqlite3_db_filename(db_, "main")) +
                               "': " + msg);
}

Result<void> Statement::run() {
  while (true) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return success();
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// ---- Warm-up ahead of an open ----

namespace {

// The connections warmAhead opened, by path: while one reads, an open of its path waits for it; once it has
// read, it is parked until that open takes it over. An entry stays when its connection is gone (taken, or none
// to be had), so that a path is warmed at most once and never after an open of it.
struct WarmConnection {
  bool reading = true;
  sqlite3* db = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> prepared;  // on db, for the open that takes it over
};
struct WarmConnections {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, WarmConnection, std::less<>> byPath;
};
std::atomic<bool> g_anyWarm{false};
WarmConnections& warmConnections() {
  static auto* connections = new WarmConnections;  // left to the process's end: a parked handle may outlive exit
  return *connections;
}

// Closes a warm connection without a checkpoint; one that cannot be told so is left to the process's end.
void closeWarm(sqlite3* db) {
  if (db == nullptr) return;
  int noFold = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &noFold) == SQLITE_OK && noFold == 1)
    sqlite3_close(db);
}

// A connection to the file at path that has read its schema (and so made SQLite's index of its log current), or
// null. Only a file whose header says WAL is read: a file in another journal mode would be changed by the
// open() that follows (to WAL, which waits for every reader to go), and a reader of such a file may roll a
// journal back. The connection never checkpoints when it closes, whether or not it is the last of the process
// (closeWarm). Its settings are those an open gives a connection (foreign keys on, a checkpoint at the close):
// a change of them would expire the statements prepared on it, which would then be parsed again at their first
// use.
sqlite3* openWarm(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  unsigned char header[20];
  const bool wal = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[18] == 2 &&
                   header[19] == 2;
  ::close(fd);
  if (!wal || !detail::registerChecksumVfs()) return nullptr;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, detail::kChecksumVfsName) !=
      SQLITE_OK) {
    sqlite3_close(raw);
    return nullptr;
  }
  int keys = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &keys) != SQLITE_OK || keys != 1 ||
      sqlite3_exec(raw, "SELECT 1 FROM sqlite_master LIMIT 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
    closeWarm(raw);
    return nullptr;
  }
  return raw;
}

// The statements of a warm connection, prepared there after its read; one that does not prepare is left to the
// open's caller, which prepares it itself and reports its error as ever.
std::vector<std::pair<std::string, sqlite3_stmt*>> prepareWarm(sqlite3* db,
                                                               std::span<const std::string_view> statements) {
  std::vector<std::pair<std::string, sqlite3_stmt*>> out;
  if (db == nullptr) return out;
  for (const std::string_view sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK &&
        stmt != nullptr) {
      out.emplace_back(std::string(sql), stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }
  return out;
}

void finalizeAll(std::vector<std::pair<std::string, sqlite3_stmt*>>& prepared) {
  for (auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
  prepared.clear();
}

// The warm connection of path for an open of it, once its read is over (null when there is none), with the
// statements prepared on it; from then on the path is not warmed again, nor is one never warmed that an open with
// page checksums (remember) took: a connection warmed after this open would be parked for good, and the file's
// last connection to close would not be this process's own.
sqlite3* takeWarm(const std::string& path, bool remember,
                  std::vector<std::pair<std::string, sqlite3_stmt*>>& prepared) {
  if (!remember && !g_anyWarm.load(std::memory_order_acquire)) return nullptr;
  WarmConnections& w = warmConnections();
  std::unique_lock<std::mutex> lock(w.mutex);
  auto it = w.byPath.find(path);
  if (it == w.byPath.end()) {
    if (remember) w.byPath.emplace(path, WarmConnection{.reading = false, .db = nullptr});
    return nullptr;
  }
  w.done.wait(lock, [&] { return !it->second.reading; });
  prepared = std::exchange(it->second.prepared, {});
  return std::exchange(it->second.db, nullptr);
}

// Marks path as being read ahead; false when it was warmed, or opened, already.
bool beginWarm(const std::string& path) {
  WarmConnections& w = warmConnections();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.byPath.emplace(path, WarmConnection{}).second) return false;
  g_anyWarm.store(true, std::memory_order_release);
  return true;
}

// Ends path's read ahead: its connection (null when there is none) is parked for the open, which waits until then.
void finishWarm(const std::string& path, sqlite3* db, std::vector<std::pair<std::string, sqlite3_stmt*>> prepared) {
  WarmConnections& w = warmConnections();
  std::lock_guard<std::mutex> lock(w.mutex);
  WarmConnection& c = w.byPath[path];
  c.db = db;
  c.prepared = std::move(prepared);
  c.reading = false;
  w.done.notify_all();
}

// The read itself, ended whatever happens (an open of the path waits for the end): a connection whose statements
// could not all be kept (no memory) is left to the process's end.
void warmRead(const std::string& path, std::span<const std::string_view> statements) noexcept {
  sqlite3* db = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> prepared;
  try {
    db = openWarm(path);
    prepared = prepareWarm(db, statements);
  } catch (const std::exception&) {
    db = nullptr;
  }
  finishWarm(path, db, std::move(prepared));
}

}  // namespace

void Db::warmAhead(const std::string& path, std::span<const std::string_view> statements) {
  if (!beginWarm(path)) return;
  try {
    std::vector<std::string> texts(statements.begin(), statements.end());
    std::thread([path, texts = std::move(texts)] {
      const std::vector<std::string_view> views(texts.begin(), texts.end());
      warmRead(path, views);
    }).detach();
  } catch (const std::exception&) {
    finishWarm(path, nullptr, {});  // no thread to be had: the open rebuilds the index itself, as without this call
  }
}

void Db::warmHere(const std::string& path, std::span<const std::string_view> statements) {
  if (beginWarm(path)) warmRead(path, statements);
}

void Db::endWarmAhead() noexcept {
  if (!g_anyWarm.load(std::memory_order_acquire)) return;
  WarmConnections& w = warmConnections();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (auto& [path, c] : w.byPath) {
    w.done.wait(lock, [&c = c] { return !c.reading; });
    // Alone on the file or not, the connection leaves both files as they are (no checkpoint as it closes).
    finalizeAll(c.prepared);
    closeWarm(std::exchange(c.db, nullptr));
  }
}

// ---- Db ----

Result<Db> Db::open(const std::string& path) { return open(path, OpenOptions{}); }

Result<Db> Db::open(const std::string& path, const OpenOptions& options) {
  // A connection warmAhead opened has made the log's index current and parsed the schema: it becomes this
  // connection (opened as this one would be, through the checksum layer, and set as this one sets it). Whether
  // the file is as its last clean close left it is known only before this process makes a log; the warm
  // connection only read.
  std::vector<std::pair<std::string, sqlite3_stmt*>> prepared;
  sqlite3* raw = takeWarm(path, options.pageChecksums, prepared);
  const CleanNote note = options.pageChecksums ? takeCleanNote(path) : CleanNote{};
  if (raw == nullptr) {
    if (!detail::registerChecksumVfs())
      return Error(errc::kInitFailed, "cannot open database '" + path + "': the page-checksum layer did not start");
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             detail::kChecksumVfsName);
    if (rc != SQLITE_OK) {
      std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      sqlite3_close(raw);
      return Error(codeOf(rc), "cannot open database '" + path + "': " + msg);
    }
  }
  // Stores are the user's alone (the registry holds the account's password), whatever the umask: the file
  // exists now, and SQLite gives its -wal and -shm files the mode of the database file.
  const uid_t user = ::geteuid();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user && (st.st_mode & 07777) != 0600)
      (void)::chmod(file.c_str(), 0600);
  }
  Db db(raw, path);
  db.cache_->keep = keepsStatements(path);
  // The statements the warm connection prepared become this connection's kept ones, as if run before (SQLite
  // prepares one again by itself should another process change the schema before its first use); a connection
  // that keeps none finalizes them.
  if (db.cache_->keep || g_statementCaching.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(db.cache_->mutex);
    for (auto& [sql, stmt] : prepared) {
      if (db.cache_->idle.size() >= kCachedStatements) break;
      db.cache_->idle.emplace(std::move(sql), std::exchange(stmt, nullptr));
    }
  }
  finalizeAll(prepared);
  sqlite3_busy_handler(raw, &waitForLock, nullptr);
  sqlite3_extended_result_codes(raw, 1);
  // WAL lets readers go on while one process writes; NORMAL sync is durable across a process crash, and so is OFF,
  // which only the test tree sets (fs::flushesToDisk: its tests kill processes, they never cut the power).
  // Foreign keys are turned on through the connection's settings rather than by their pragma, which would expire
  // every statement prepared so far (the warm connection's among them) even when the setting does not change.
  RETURN_IF_ERROR(db.exec(fs::flushesToDisk() ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                              : "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"));
  int keys = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &keys) != SQLITE_OK || keys != 1)
    return Error(errc::kInitFailed, "cannot open database '" + path + "': foreign keys cannot be turned on");
  if (options.pageChecksums) {
    // The log is kept, emptied, when the last connection closes (instead of removed and made again by the next
    // writer, whose first sync would then also sync the folder): a clean close leaves it empty.
    int persist = 1;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    RETURN_IF_ERROR(db.exec("PRAGMA journal_size_limit=0"));
    // The room for the checksums: set before the first page of a new file is written, or by one rewrite of a
    // file made without it (atomic: a crash leaves the file as it was, and the next open rewrites it).
    int64_t count = 0;
    {
      ASSIGN_OR_RETURN(auto pages, db.prepare("PRAGMA page_count"));
      ASSIGN_OR_RETURN(bool row, pages.step());
      count = row ? pages.int64(0) : 0;
    }
    int reserve = -1;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    if (reserve != detail::kChecksumBytes) {
      int wanted = detail::kChecksumBytes;
      sqlite3_file_control(raw, "main", SQLITE_FCNTL_RESERVE_BYTES, &wanted);
      if (count > 0) RETURN_IF_ERROR(db.exec("VACUUM"));
    }
    db.pageChecksums_ = true;
    db.keepLogBytes_ = options.keepLogBytes;
    bool clean = note.clean && reserve == detail::kChecksumBytes;
    if (clean && note.log) {
      // The log its last clean close left: SQLite has read it back by now (the page count above began a read),
      // ending it at the first frame whose checksum does not hold. Fewer frames than the close left, or others,
      // mean a damaged log whose commits after the damage would be dropped without a word: nothing is built on it.
      const std::optional<LogState> now = logState(path);
      if (!now || now->frames > note.log->frames) {
        clean = false;
      } else if (now->frames < note.log->frames || now->sum[0] != note.log->sum[0] || now->sum[1] != note.log->sum[1]) {
        // Refused by every open, not only this one: the connection, which has only read, closes without folding
        // the log and without a note of its own (one naming the frames read back would vouch for the damaged
        // log), and the note goes back as it was found.
        (void)sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        db.pageChecksums_ = false;
        writeNoteText(path, note.text);
        return Error(errc::kBadFormat, "cannot open database '" + path + "': its write-ahead log '" + path +
                                           "-wal' is damaged (its last clean close left " +
                                           std::to_string(note.log->frames) + " frames in it, " +
                                           std::to_string(now->frames) + " read back whole)");
      }
    }
    db.leftClean_ = clean;
  }
  return db;
}

Db::Db(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_shared<StatementCache>()) {}

Db::Db(Db&& o) noexcept
    : db_(o.db_),
      path_(std::move(o.path_)),
      cache_(std::move(o.cache_)),
      depth_(o.depth_),
      pageChecksums_(o.pageChecksums_),
      leftClean_(o.leftClean_),
      keepLogBytes_(o.keepLogBytes_) {
  o.db_ = nullptr;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    path_ = std::move(o.path_);
    cache_ = std::move(o.cache_);
    depth_ = o.depth_;
    pageChecksums_ = o.pageChecksums_;
    leftClean_ = o.leftClean_;
    keepLogBytes_ = o.keepLogBytes_;
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::closeAtProcessEnd() noexcept { close(true); }

void Db::close(bool processEnds) noexcept {
  // A log of up to keepLogBytes_ stays as it stands (no checkpoint): its frames are durable where they are, and
  // the note names what SQLite holds whole in it, so the next open tells a damaged log from this one.
  std::optional<LogState> kept;
  const std::string log = path_ + "-wal";
  std::string stamps;  // both files' identity before the log's state was read
  if (db_ != nullptr && pageChecksums_ && keepLogBytes_ > 0) {
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= keepLogBytes_) {
      stamps = fileStamp(path_) + stampOf(st);
      kept = logState(path_);
      if (kept &&
          (kept->frames == 0 || sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)) {
        kept.reset();
      }
    }
  }
  // Closing a connection that checkpoints nothing changes neither file (the log and its index are left as they
  // are, the index only unmapped): at the process's end the system's own teardown does the same at once, and
  // spares the unmapping, which on a virtual machine waits for every processor the process's threads ran on.
  // That is so when the log stays, and when another process has the file open (this close is not the last).
  int probe = -1;
  if (processEnds && db_ != nullptr && sqlite3_get_autocommit(db_) != 0 &&
      (kept || heldByAnotherProcess(path_, &probe))) {
    if (cache_) {
      std::lock_guard<std::mutex> lock(cache_->mutex);
      cache_->idle.clear();  // left with the connection
      cache_->closed = true;
    }
    // Only when neither file changed meanwhile: another connection's commit would leave the note naming frames
    // the log no longer ends with.
    if (kept && fileStamp(path_) + fileStamp(log) == stamps) writeCleanNote(path_, kept, stamps);
    db_ = nullptr;
    return;  // the probe, if opened, goes with the process
  }
  if (cache_) {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    for (auto& [sql, stmt] : cache_->idle) sqlite3_finalize(stmt);
    cache_->idle.clear();
    cache_->closed = true;
  }
  const bool last = db_ != nullptr && sqlite3_close_v2(db_) == SQLITE_OK;
  if (probe >= 0) ::close(probe);  // after SQLite's own descriptors, whose locks it would otherwise drop
  // Otherwise the last connection checkpoints the log and empties it: the file is whole and complete on its own.
  if (last && pageChecksums_) {
    if (kept) {
      if (fileStamp(path_) + fileStamp(log) == stamps) writeCleanNote(path_, kept, stamps);
    } else if (logHoldsNothing(log)) {
      writeCleanNote(path_, std::nullopt);
    }
  }
  db_ = nullptr;
}

Error Db::failure(std::string_view operation) const {
  int rc = sqlite3_extended_errcode(db_);
  return Error(codeOf(rc), std::string(operation) + " on '" + path_ + "': " + reasonOf(db_, rc));
}

Result<void> Db::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string why = rc == SQLITE_IOERR_DATA ? reasonOf(db_, rc) : msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error(codeOf(rc), "cannot run '" + text + "' on '" + path_ + "': " + why);
  }
  return success();
}

Result<Statement> Db::prepare(std::string_view sql) {
  if (cache_ && (cache_->keep || g_statementCaching.load(std::memory_order_relaxed))) {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    if (auto it = cache_->idle.find(std::string(sql)); it != cache_->idle.end()) {
      sqlite3_stmt* idle = it->second;
      cache_->idle.erase(it);
      return Statement(db_, idle, std::string(sql), cache_);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return Error(codeOf(rc), "cannot prepare '" + std::string(sql) + "' on '" + path_ + "': " + sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt, std::string(sql), cache_);
}

bool Db::hasTable(std::string_view name) const {
  const std::string table(name);
  return sqlite3_table_column_metadata(db_, "main", table.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

int64_t Db::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
bool Db::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<uint32_t> Db::changeCounter() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return Error(errc::kReadFault, "cannot read the change counter of '" + path_ + "': the file is not open");
  }
  // Header bytes 18-27: the read and write versions (2 in WAL mode), then the counter, big-endian, at 24.
  unsigned char b[10] = {};
  // A file shorter than its header (a new one) reads as zeros: nothing committed yet.
  if (int rc = file->pMethods->xRead(file, b, sizeof b, 18); rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
    return Error(codeOf(rc), "cannot read the change counter of '" + path_ + "': " + sqlite3_errstr(rc));
  }
  if (b[0] == 2 || b[1] == 2) {
    return Error(errc::kBadParameter, "cannot read the change counter of '" + path_ + "': the file is in WAL mode");
  }
  return static_cast<uint32_t>(b[6]) << 24 | static_cast<uint32_t>(b[7]) << 16 | static_cast<uint32_t>(b[8]) << 8 |
         static_cast<uint32_t>(b[9]);
}

// ---- Transaction ----

namespace {

// One statement run through the connection's statement cache when the process keeps one: the transaction
// statements run many times a second in a busy store, and parsing them each time was a good part of its work.
// Without the cache it is a plain exec: it gains nothing there, and with prepared transaction statements the
// LeakSanitizer exit scan of the engine's sync child crashed (cause not found; see docs/architecture.md).
Result<void> execOne(Db& db, const std::string& sql) {
  if (!g_statementCaching.load(std::memory_order_relaxed)) return db.exec(sql);
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  return st.run();
}

}  // namespace

Result<Transaction> Transaction::begin(Db& db) {
  int level = db.depth_ + 1;
  if (level == 1) {
    RETURN_IF_ERROR(execOne(db, "BEGIN IMMEDIATE"));
  } else {
    RETURN_IF_ERROR(execOne(db, "SAVEPOINT nimbo_" + std::to_string(level)));
  }
  db.depth_ = level;
  return Transaction(&db, level);
}

Transaction::Transaction(Transaction&& o) noexcept : db_(o.db_), level_(o.level_) { o.db_ = nullptr; }

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return Error(errc::kBadHandle, "cannot commit a transaction that has already ended");
  if (db_->depth_ != level_) {
    return Error(errc::kBadParameter, "cannot commit a transaction while an inner one is open");
  }
  Result<void> r = level_ == 1 ? execOne(*db_, "COMMIT") : execOne(*db_, "RELEASE nimbo_" + std::to_string(level_));
  if (!r) {
    rollback();
    return r;
  }
  db_->depth_ = level_ - 1;
  db_ = nullptr;
  return success();
}

void Transaction::rollback() {
  if (!db_) return;
  if (level_ == 1) {
    (void)db_->exec("ROLLBACK");
  } else {
    std::string name = "nimbo_" + std::to_string(level_);
    (void)db_->exec("ROLLBACK TO " + name + "; RELEASE " + name);
  }
  db_->depth_ = level_ - 1;
  db_ = nullptr;
}

}  // namespace platform
