// File: platform/base/db.h
// The one SQLite helper. The registry, desktop.db, the engine's history and the stand-ins' stores all use it:
// WAL journal, a 15 s busy time-out (the lock polled every few milliseconds) so that several processes can share a file, prepared statements, and
// transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class Db;
struct StatementCache;

// A prepared statement. Bind indexes start at 1, column indexes at 0.
class NIMBO_EXPORT Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bindBlob(int index, std::span<const uint8_t> bytes);
  Statement& bindNull(int index);
  // The same without a copy: SQLite reads the caller's bytes where they are, so they must stay unchanged until
  // the statement's run ends (its last step, or reset() and new bindings). For the rows a writer binds by the
  // thousand from what it holds anyway.
  Statement& bindView(int index, std::string_view text);
  Statement& bindBlobView(int index, std::span<const uint8_t> bytes);

  // Runs one step: true when a row is ready, false when done. A failed step (constraint, busy past the
  // time-out, corrupt file) is an error naming the statement.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Resets the statement for another run; bindings are kept.
  void reset();

  bool isNull(int column) const;
  int64_t int64(int column) const;
  std::string text(int column) const;
  std::vector<uint8_t> blob(int column) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), sql_(std::move(sql)), cache_(std::move(cache)) {}
  // Gives the statement back to its connection's cache (reset, bindings cleared), or finalizes it.
  void release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  std::shared_ptr<StatementCache> cache_;
  int bindError_ = 0;
};

class NIMBO_EXPORT Db {
 public:
  struct OpenOptions {
    // Each page of the file carries a checksum of its bytes, checked whenever the page is read by any
    // connection: a damaged page fails the statement reading it (errc::kBadFormat, "damaged") before anything
    // is built on it. A new file gets the room for it at once; an existing one is rewritten once (VACUUM).
    // The file's clean closes are also noted beside it ("<path>-clean"), for leftClean(); its log
    // ("<path>-wal") is kept, emptied, when the last connection closes.
    bool pageChecksums = false;
    // With pageChecksums: a close leaves a log of at most this many bytes as it stands instead of folding it
    // into the file (a checkpoint: a copy of every page it holds and two flushes to the disk). What the log
    // holds is as durable there as in the file; the clean-close note then also names the log and the frames
    // SQLite found whole in it, and an open that finds the log as noted but fewer of its frames whole fails with
    // errc::kBadFormat (a damaged frame would otherwise end the log there silently, its commits lost). 0: the
    // last connection's close always checkpoints.
    uint64_t keepLogBytes = 0;
  };

  // Opens (creating when missing) the database file, with WAL and the busy time-out; the folder must exist.
  // Every file is read and written through the page-checksum layer: pages are checked in a file that has them.
  static Result<Db> open(const std::string& path);
  static Result<Db> open(const std::string& path, const OpenOptions& options);
  // For a program that will open the file at path soon: opens it on a thread of its own, through a connection
  // that only reads its schema, so that SQLite's index of the file's write-ahead log is rebuilt there (when no
  // other process holds the file, SQLite reads and checksums the whole log for it, about a millisecond per
  // megabyte) and the schema parsed while the caller goes on with its start. The next open() of the same path in
  // this process waits for that read to end and takes the connection over as its own, which finds the index
  // current and the schema read. Until then the connection changes neither file: it reads only a file already in
  // WAL mode, would not fold the log if it closed, and leaves the clean-close note to the open. A path already
  // warmed, or opened with pageChecksums, is left alone; a file that is missing, not in WAL mode or busy is not
  // read. The statements given are prepared on that connection as well, after its read: an open that keeps its
  // statements (keepStatementsFor) finds them among its kept ones, parsed; any other open finalizes them.
  static void warmAhead(const std::string& path, std::span<const std::string_view> statements = {});
  // The same read on the calling thread, for a thread of the caller's start: returns once it is over, the
  // connection parked for the open.
  static void warmHere(const std::string& path, std::span<const std::string_view> statements = {});
  // For a process about to end: waits for the reads warmAhead (or warmHere) set off and closes the connections no
  // open() took over (a start that ended before it opened the file).
  static void endWarmAhead() noexcept;

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs one or more statements that return no rows.
  Result<void> exec(std::string_view sql);
  // A statement of sql: one this connection prepared before and has idle (a finished Statement goes back to the
  // connection, reset and with its bindings cleared; at most kCachedStatements are kept), else a new one.
  Result<Statement> prepare(std::string_view sql);
  static constexpr size_t kCachedStatements = 64;
  // True when the file's schema, as this connection has it loaded (read first if need be), holds a table of that
  // name: a look-up in memory, without a statement to parse. False for a view, a missing table, or a schema
  // that cannot be read.
  bool hasTable(std::string_view name) const;
  int64_t lastInsertRowId() const;
  int changes() const;
  bool inTransaction() const;
  // The change counter of the file's header, read without taking the file's lock (one read of the file): any
  // connection's transaction that changed the file increases it as it commits, so a copy of what the file held
  // is still current while the counter has not moved since before that copy was read. Only a file in a
  // rollback-journal mode keeps it so; one in WAL mode (the default of open()) gives errc::kBadParameter.
  Result<uint32_t> changeCounter() const;
  const std::string& path() const { return path_; }
  // True when every page of the file carries a checksum (opened with pageChecksums).
  bool pageChecksums() const { return pageChecksums_; }
  // True when, at this open, the file was exactly as the last connection of a pageChecksums open left it when
  // it closed cleanly (its log checkpointed into it and emptied): no process ended while writing it and nothing wrote
  // the file since (same size, modification time and inode). False after a crash, while another connection had it open,
  // and for a file written by other means.
  bool leftClean() const { return leftClean_; }
  // For a process about to end (nothing of it touches the file after this): closes as the destructor does,
  // except that a close that would leave both files as they stand (no transaction open, and a log kept, or
  // another process holding the file open, so that this close is not the last) leaves SQLite's connection to the
  // process's end (with the clean-close note written for a kept log), which closes its files and drops its
  // locks and mappings whole, instead of freeing its caches piece by piece and unmapping the log's index (a
  // costly call on this kind of machine). The Db is closed afterwards either way.
  void closeAtProcessEnd() noexcept;

 private:
  friend class Transaction;
  Db(sqlite3* db, std::string path);
  Error failure(std::string_view operation) const;
  void close() noexcept { close(false); }
  void close(bool processEnds) noexcept;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<StatementCache> cache_;
  int depth_ = 0;  // open Transaction objects; inner ones are savepoints
  bool pageChecksums_ = false;
  bool leftClean_ = false;
  uint64_t keepLogBytes_ = 0;
};

// A transaction that rolls back unless committed. The outermost one takes the write lock at once (BEGIN
// IMMEDIATE), so two processes never deadlock upgrading a read; nested ones are savepoints.
class NIMBO_EXPORT Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();

 private:
  Transaction(Db* db, int level) : db_(db), level_(level) {}
  Db* db_ = nullptr;
  int level_ = 0;  // 1 = outermost
};

}  // namespace platform
