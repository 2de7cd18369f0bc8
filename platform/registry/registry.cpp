// The registry over <home>/registry.db.
//
// Tables:
//   reg_keys(id, hive, parent, name, fold, fpath)  one row per key; the four hive roots are ids 1-4 with
//                                                  fpath ''. fold is the ASCII-lower-cased name, fpath the
//                                                  folded path below the hive, so a path resolves in one
//                                                  lookup. ids are AUTOINCREMENT: a handle to a deleted key
//                                                  never finds a newer key under the old id.
//   reg_values(id, key, name, fold, type, data)    id gives the creation order; an overwrite keeps the row.
//                                                  Indexed by key: a key's values in id order.
//   reg_denied(hive, fpath, op)                    test denials, inherited by the keys below fpath.
// The header's user_version is 1 once these and the hive roots are made (the schema's stamp).
//
// One connection per process, guarded by a recursive mutex: each call holds it for its whole run, and an open
// reg::Transaction holds it until it ends; it keeps its finished statements for the next call. A read, and the
// look-up of a key being opened, is one statement that also answers whether the call is denied: one snapshot, and
// one round of the log's read lock (each statement outside a transaction takes and drops it, a few system calls
// each time). Writes run in a Db Transaction (BEGIN IMMEDIATE, or a savepoint inside an open reg::Transaction),
// whose first statement both finds the key and looks for a denial. Opening a key that exists in the create form
// is a read of that kind too: the write lock is taken only when a key is missing.
#include "platform/registry/registry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/db.h"
#include "platform/base/db_cache.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"

namespace platform::reg {
namespace {

constexpr size_t kMaxKeyComponent = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxDepth = 512;  // components in one path; bounds every walk over a tree

const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
const char* const kRootShortNames[] = {"HKCR", "HKCU", "HKLM", "HKU"};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// The kill-at-write switch of crash tests: NIMBO_FAULT holding "registry:write=<n>:kill-before" (or
// "kill-after") ends the process with SIGKILL just before (after) the n-th write of this process commits, the
// way the stand-ins' fault switch does for their stores. Writes are counted only while it is set.
class KillSwitch {
 public:
  void before() { hit(false); }
  void after() { hit(true); }

 private:
  void hit(bool afterCommit) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* v = std::getenv("NIMBO_FAULT");
    const std::string now = v ? v : "";
    if (now != env_) {
      env_ = now;
      count_ = 0;
      parse();
    }
    if (n_ == 0) return;
    if (!afterCommit) ++count_;
    if (count_ == n_ && afterCommit == after_) ::kill(::getpid(), SIGKILL);
  }
  void parse() {
    n_ = 0;
    constexpr std::string_view kPrefix = "registry:write=";
    size_t at = 0;
    while (at < env_.size()) {
      size_t comma = env_.find(',', at);
      if (comma == std::string::npos) comma = env_.size();
      const std::string_view one = std::string_view(env_).substr(at, comma - at);
      at = comma + 1;
      if (!one.starts_with(kPrefix)) continue;
      const size_t colon = one.find(':', kPrefix.size());
      if (colon == std::string_view::npos) continue;
      const std::string number(one.substr(kPrefix.size(), colon - kPrefix.size()));
      const std::string_view act = one.substr(colon + 1);
      const long long n = std::strtoll(number.c_str(), nullptr, 10);
      if (n < 1 || (act != "kill-before" && act != "kill-after")) continue;
      n_ = n;
      after_ = act == "kill-after";
    }
  }

  std::mutex mutex_;
  std::string env_;
  long long n_ = 0;
  bool after_ = false;
  long long count_ = 0;
};

KillSwitch& killSwitch() {
  static KillSwitch* k = new KillSwitch();
  return *k;
}

// Commits one write, passing the kill switch's points on either side.
Result<void> commitWrite(platform::Transaction& t) {
  killSwitch().before();
  RETURN_IF_ERROR(t.commit());
  killSwitch().after();
  return success();
}

std::string joinPath(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return std::string(base);
  std::string out(base);
  out += '\\';
  out += rel;
  return out;
}

// Splits a key path into components; the empty path has none, and one trailing '\' is ignored. Every
// component must be 1-255 bytes without control bytes (the text format and error texts print names as they
// are), and a path has at most 512 components.
Result<std::vector<std::string_view>> splitPath(std::string_view path, std::string_view what) {
  std::vector<std::string_view> parts;
  if (path.size() > 1 && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) {
      return Error(errc::kBadParameter, "cannot " + std::string(what) + " key " + quoted(path) +
                                            ": empty name component");
    }
    if (part.size() > kMaxKeyComponent) {
      return Error(errc::kBadParameter, "cannot " + std::string(what) + " key " + quoted(path) + ": name component of " +
                                            std::to_string(part.size()) + " bytes (at most 255)");
    }
    for (char c : part) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) {
        return Error(errc::kBadParameter, "cannot " + std::string(what) + " key " + quoted(path) +
                                              ": control byte in a name");
      }
    }
    parts.push_back(part);
    if (parts.size() > kMaxDepth) {
      return Error(errc::kBadParameter, "cannot " + std::string(what) + " key " + quoted(path) +
                                            ": more than 512 levels of keys");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Result<void> checkValueName(std::string_view name, std::string_view what, std::string_view keyPath) {
  if (name.size() > kMaxValueName) {
    return Error(errc::kBadParameter, "cannot " + std::string(what) + " value in key " + quoted(keyPath) +
                                          ": name of " + std::to_string(name.size()) + " bytes (at most 16383)");
  }
  if (name.find('\0') != std::string_view::npos) {
    return Error(errc::kBadParameter,
                 "cannot " + std::string(what) + " value in key " + quoted(keyPath) + ": NUL in the value name");
  }
  return success();
}

// ---- Connection ----

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hive INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  fpath TEXT NOT NULL,
  UNIQUE(hive, fpath));
CREATE INDEX IF NOT EXISTS reg_keys_by_parent ON reg_keys(parent, fold);
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
CREATE INDEX IF NOT EXISTS reg_values_by_key ON reg_values(key);
CREATE TABLE IF NOT EXISTS reg_denied(
  hive INTEGER NOT NULL,
  fpath TEXT NOT NULL,
  op INTEGER NOT NULL,
  PRIMARY KEY(hive, fpath, op));
INSERT OR IGNORE INTO reg_keys(id, hive, parent, name, fold, fpath) VALUES
  (1, 0, 0, 'HKEY_CLASSES_ROOT', '', ''),
  (2, 1, 0, 'HKEY_CURRENT_USER', '', ''),
  (3, 2, 0, 'HKEY_LOCAL_MACHINE', '', ''),
  (4, 3, 0, 'HKEY_USERS', '', '');
)sql";

// registry.db's user_version once kSchema is in it.
constexpr int64_t kSchemaStamp = 1;

// This process's id (a system call per use otherwise).
pid_t processId() { return static_cast<pid_t>(process::ownId()); }

struct Connection {
  std::recursive_mutex mu;
  Db* db = nullptr;  // owned, except after fork (see database())
  pid_t pid = 0;
  int openTransactions = 0;
  int snapshots = 0;     // open reg::ReadSnapshot objects
  bool reading = false;  // the read transaction of the open snapshots has begun on db

  ~Connection() {
    if (db && pid == processId()) delete db;
  }
};

Connection& connection() {
  static Connection c;
  return c;
}

void closeLocked(Connection& c) {
  // A connection inherited through fork belongs to the parent's SQLite state: it is dropped, never closed in
  // the child, which would disturb the parent's locks.
  if (c.db && c.pid == processId()) delete c.db;
  c.db = nullptr;
}

// A program that ends by quick_exit (no destructors) still closes its connection when it is the file's last
// one: its close folds the log into the file. When another process has the file open, the close would fold
// nothing, and the connection is left to the process's end. A connection in a transaction, or busy on another
// thread, is left to the process's end.
void closeAtQuickExit() {
  Connection& c = connection();
  std::unique_lock<std::recursive_mutex> lock(c.mu, std::try_to_lock);
  if (!lock.owns_lock() || c.openTransactions != 0) return;
  if (c.db && c.pid == processId()) c.db->closeAtProcessEnd();
  closeLocked(c);
}

// The process's connection to the current home's registry, opened (and its schema made) on first use or when
// the home changed. The caller holds connection().mu. Every registry call comes here: the home is only named
// (no look at the disk) until the file is opened, when its folder is made sure of.
Result<Db*> database() {
  Connection& c = connection();
  std::string path = currentHomePath();
  path += "/registry.db";
  if (c.db && (c.pid != processId() || (c.db->path() != path && c.openTransactions == 0))) closeLocked(c);
  if (c.db) return c.db;
  const std::string file = Home::current().file("registry.db");
  // Every call runs one or two of the same few dozen statements: the connection keeps them prepared (reset and
  // unbound between uses, finalized when it closes) instead of parsing them again at each call. A kept statement
  // holds no lock and no snapshot once reset, and SQLite prepares it again by itself when another process
  // changed the schema, so what other processes write is seen as before.
  platform::keepStatementsFor(file);
  ASSIGN_OR_RETURN(Db db, Db::open(file));
  // The schema is made, with its stamp in the file's header, in one transaction: a file that has the stamp
  // already is opened without the write lock and without parsing the schema's statements again, which a start
  // otherwise pays at every open. A file without it (new, or made before the stamp) is given the missing tables
  // and rows and the stamp; a later stamp is left as it is.
  int64_t stamp = 0;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("PRAGMA user_version"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) stamp = st.int64(0);
  }
  if (stamp < kSchemaStamp) {
    ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
    RETURN_IF_ERROR(db.exec(kSchema));
    RETURN_IF_ERROR(db.exec("PRAGMA user_version=" + std::to_string(kSchemaStamp)));
    RETURN_IF_ERROR(t.commit());
  }
  c.db = new Db(std::move(db));
  c.pid = processId();
  [[maybe_unused]] static const bool closedAtQuickExit = (std::at_quick_exit(&closeAtQuickExit), true);
  return c.db;
}

void resetConnection() {
  Connection& c = connection();
  std::lock_guard<std::recursive_mutex> lock(c.mu);
  if (c.openTransactions == 0) closeLocked(c);
}

const platform::testing::ResetHook kResetRegistered(&resetConnection);

// The statements that begin and end a snapshot's read transaction.
constexpr std::string_view kBeginRead = "BEGIN";
constexpr std::string_view kEndRead = "COMMIT";

// Runs one of the snapshots' statements, kept prepared by the connection.
bool runKept(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  return st && st->run();
}

// Ends the read transaction of the open snapshots, if it has begun: a write needs the latest state of the file,
// and its reads after it begin a new one. A read transaction's commit fails only with a statement under way.
void endSnapshotRead(Connection& c) {
  if (!c.reading) return;
  c.reading = false;
  if (c.db && !runKept(*c.db, kEndRead) && c.db->inTransaction()) (void)c.db->exec("ROLLBACK");
}

// The connection for a read: inside an open snapshot its read transaction is begun first (once), unless a
// transaction is open already. The caller holds connection().mu.
Result<Db*> readDatabase() {
  ASSIGN_OR_RETURN(Db * db, database());
  Connection& c = connection();
  if (c.snapshots > 0 && !c.reading && !db->inTransaction()) c.reading = runKept(*db, kBeginRead);
  return db;
}

// The connection for a write, outside any snapshot's read transaction. The caller holds connection().mu.
Result<Db*> writeDatabase() {
  ASSIGN_OR_RETURN(Db * db, database());
  endSnapshotRead(connection());
  return db;
}

// ---- Denials ----

bool underOrAt(std::string_view fpath, std::string_view denied) {
  if (denied.empty()) return true;
  if (fpath.size() < denied.size() || fpath.compare(0, denied.size(), denied) != 0) return false;
  return fpath.size() == denied.size() || fpath[denied.size()] == '\\';
}

// The SQL of "op is denied on the key at fpath (folded, below the hive) or on a key above it", for the statement
// that needs it, with the hive, the folded path and the operation bound as parameters ?7, ?8 and ?9. A denial
// covers the keys whose folded path is its own or starts with it and a '\': in byte order those lie between
// fpath + '\' and fpath + ']'.
#define NIMBO_REG_DENIED                                             \
  "EXISTS(SELECT 1 FROM reg_denied WHERE hive = ?7 AND op = ?9 AND " \
  "(fpath = '' OR fpath = ?8 OR (?8 > fpath || '\\' AND ?8 < fpath || ']')))"

// The index-th sub-key of the key ?1 (bound with bindRead, the index as ?2), whether it is denied and whether the
// key is still there, in one statement: "key gone" and "past the end" are told apart on one snapshot.
constexpr std::string_view kSubkeyAt = "SELECT " NIMBO_REG_DENIED
                                       ", (SELECT 1 FROM reg_keys WHERE id = ?1), "
                                       "(SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2)";

// Binds the parameters of NIMBO_REG_DENIED.
void bindDenial(Statement& st, Root root, std::string_view fpath, testing::Operation op) {
  st.bind(7, static_cast<int64_t>(root)).bind(8, fpath).bind(9, static_cast<int64_t>(op));
}

// True when op is denied on the key at fpath or on a key above it.
Result<bool> isDenied(Db& db, Root root, std::string_view fpath, testing::Operation op) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT " NIMBO_REG_DENIED));
  bindDenial(st, root, fpath, op);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) != 0;
}

// True when a Write denial lies strictly below fpath (a tree delete would have to remove a protected key).
Result<bool> isDeniedBelow(Db& db, Root root, std::string_view fpath) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT fpath FROM reg_denied WHERE hive = ?1 AND op = ?2"));
  st.bind(1, static_cast<int64_t>(root)).bind(2, static_cast<int64_t>(testing::Operation::Write));
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return false;
    std::string d = st.text(0);
    if (d.size() > fpath.size() && underOrAt(d, fpath)) return true;
  }
}

Result<std::optional<int64_t>> findKey(Db& db, Root root, std::string_view fpath) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id FROM reg_keys WHERE hive = ?1 AND fpath = ?2"));
  st.bind(1, static_cast<int64_t>(root)).bind(2, fpath);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.int64(0));
}

}  // namespace

// ---- Names ----

const char* rootName(Root root) { return kRootNames[static_cast<size_t>(root) & 3]; }

Result<Root> parseRootPath(std::string_view fullPath, std::string_view& rest) {
  size_t cut = fullPath.find('\\');
  std::string_view first = fullPath.substr(0, cut);
  for (size_t i = 0; i < 4; ++i) {
    if (equalNoCase(first, kRootNames[i]) || equalNoCase(first, kRootShortNames[i])) {
      rest = cut == std::string_view::npos ? std::string_view() : fullPath.substr(cut + 1);
      return static_cast<Root>(i);
    }
  }
  return Error(errc::kBadParameter, "cannot read key path " + quoted(fullPath) +
                                        ": it must start with HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, "
                                        "HKEY_LOCAL_MACHINE or HKEY_USERS");
}

Result<void> checkKeyPath(std::string_view path) {
  RETURN_IF_ERROR(splitPath(path, "use"));
  return success();
}

// ---- Key ----

struct Key::Impl {
  Root root = Root::CurrentUser;
  int64_t id = 0;
  Access access = Access::Full;
  std::string fpath;    // folded path below the hive
  std::string display;  // full path as named when opened, for error texts
};

namespace {

// Holds the connection for one call.
struct Session {
  std::unique_lock<std::recursive_mutex> lock{connection().mu};
};

Error deletedError(const std::string& display, std::string_view what) {
  return Error(errc::kKeyDeleted, "cannot " + std::string(what) + " key " + quoted(display) +
                                      ": the key has been deleted since it was opened");
}

Error deniedError(const std::string& display, std::string_view what) {
  return Error(errc::kAccessDenied, "cannot " + std::string(what) + " key " + quoted(display) + ": access denied");
}

// Resolves (and with create, makes) the key at the components below base. Returns the new handle's state.
Result<std::unique_ptr<Key::Impl>> resolve(Root root, const std::string& baseFpath, const std::string& baseDisplay,
                                           std::string_view relPath, Access access, bool create) {
  const char* what = create ? "create" : "open";
  std::string display = joinPath(baseDisplay, relPath);
  ASSIGN_OR_RETURN(auto parts, splitPath(relPath, what));
  std::string fpath = baseFpath;
  for (auto p : parts) fpath = joinPath(fpath, fold(p));
  size_t depth = fpath.empty() ? 0 : static_cast<size_t>(std::count(fpath.begin(), fpath.end(), '\\')) + 1;
  if (depth > kMaxDepth) {
    return Error(errc::kBadParameter, "cannot " + std::string(what) + " key " + quoted(display) +
                                          ": more than 512 levels of keys");
  }

  Session s;
  ASSIGN_OR_RETURN(Db * db, readDatabase());
  auto impl = std::make_unique<Key::Impl>();
  impl->root = root;
  impl->access = access;
  impl->fpath = fpath;
  impl->display = display;

  // The key and whether opening it is denied, in one statement.
  {
    ASSIGN_OR_RETURN(auto st,
                     db->prepare("SELECT (SELECT id FROM reg_keys WHERE hive = ?7 AND fpath = ?8), " NIMBO_REG_DENIED));
    bindDenial(st, root, fpath, testing::Operation::Open);
    ASSIGN_OR_RETURN(bool row, st.step());
    const bool found = row && !st.isNull(0);
    const bool denied = row && st.int64(1) != 0;
    if (!create) {
      if (!found) return Error(errc::kNotFound, "cannot open key " + quoted(display) + ": no such key");
      if (denied) return deniedError(display, "open");
      impl->id = st.int64(0);
      return impl;
    }
    if (denied) return deniedError(display, "create");
    if (found) {
      // Nothing to make: no write lock taken. Still a write of the create form for the crash tests' count, so
      // their kill points fall where they always fell.
      impl->id = st.int64(0);
      killSwitch().before();
      killSwitch().after();
      return impl;
    }
  }

  endSnapshotRead(connection());
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*db));
  ASSIGN_OR_RETURN(bool denied, isDenied(*db, root, fpath, testing::Operation::Open));
  if (denied) return deniedError(display, "create");
  ASSIGN_OR_RETURN(auto base, findKey(*db, root, baseFpath));
  if (!base) return deletedError(baseDisplay, "create a sub-key of");
  int64_t parent = *base;
  std::string cur = baseFpath;
  for (auto p : parts) {
    std::string next = joinPath(cur, fold(p));
    ASSIGN_OR_RETURN(auto id, findKey(*db, root, next));
    if (!id) {
      ASSIGN_OR_RETURN(bool writeDenied, isDenied(*db, root, cur, testing::Operation::Write));
      if (writeDenied) return deniedError(display, "create");
      ASSIGN_OR_RETURN(auto ins, db->prepare("INSERT INTO reg_keys(hive, parent, name, fold, fpath) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5)"));
      ins.bind(1, static_cast<int64_t>(root)).bind(2, parent).bind(3, p).bind(4, fold(p)).bind(5, next);
      RETURN_IF_ERROR(ins.run());
      id = db->lastInsertRowId();
    }
    parent = *id;
    cur = std::move(next);
  }
  RETURN_IF_ERROR(commitWrite(t));
  impl->id = parent;
  return impl;
}

}  // namespace

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&& other) noexcept = default;
Key& Key::operator=(Key&& other) noexcept = default;
Key::~Key() = default;

Result<Key> Key::open(Root root, std::string_view path, Access access) {
  ASSIGN_OR_RETURN(auto impl, resolve(root, "", rootName(root), path, access, false));
  return Key(std::move(impl));
}

Result<Key> Key::create(Root root, std::string_view path) {
  ASSIGN_OR_RETURN(auto impl, resolve(root, "", rootName(root), path, Access::Full, true));
  return Key(std::move(impl));
}

Result<Key> Key::openSubkey(std::string_view path, Access access) const {
  if (!impl_) return Error(errc::kBadHandle, "cannot open sub-key " + quoted(path) + ": the key handle is not open");
  ASSIGN_OR_RETURN(auto impl, resolve(impl_->root, impl_->fpath, impl_->display, path, access, false));
  return Key(std::move(impl));
}

Result<Key> Key::createSubkey(std::string_view path) const {
  if (!impl_) {
    return Error(errc::kBadHandle, "cannot create sub-key " + quoted(path) + ": the key handle is not open");
  }
  if (impl_->access != Access::Full) {
    return Error(errc::kAccessDenied, "cannot create sub-key " + quoted(path) + " of key " + quoted(impl_->display) +
                                          ": the key was opened for reading only");
  }
  ASSIGN_OR_RETURN(auto impl, resolve(impl_->root, impl_->fpath, impl_->display, path, Access::Full, true));
  return Key(std::move(impl));
}

bool Key::valid() const { return impl_ != nullptr; }
Root Key::root() const { return impl_ ? impl_->root : Root::CurrentUser; }
std::string Key::fullPath() const { return impl_ ? impl_->display : std::string(); }

namespace {

// The common start of every write: a live handle opened for writing, the Db, and a transaction, with the key
// still present and not denied for writing.
struct WriteCall {
  Session session;
  Db* db = nullptr;
  std::optional<platform::Transaction> t;
};

Result<void> beginWrite(const Key::Impl* impl, WriteCall& call, std::string_view what, std::string_view object) {
  if (!impl) return Error(errc::kBadHandle, "cannot " + std::string(what) + " " + std::string(object) +
                                                ": the key handle is not open");
  if (impl->access != Access::Full) {
    return Error(errc::kAccessDenied, "cannot " + std::string(what) + " " + std::string(object) + " in key " +
                                          quoted(impl->display) + ": the key was opened for reading only");
  }
  ASSIGN_OR_RETURN(call.db, writeDatabase());
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*call.db));
  call.t.emplace(std::move(t));
  ASSIGN_OR_RETURN(auto st, call.db->prepare("SELECT (SELECT 1 FROM reg_keys WHERE id = ?1), " NIMBO_REG_DENIED));
  st.bind(1, impl->id);
  bindDenial(st, impl->root, impl->fpath, testing::Operation::Write);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row || st.isNull(0)) return deletedError(impl->display, std::string(what) + " " + std::string(object) + " in");
  if (st.int64(1) != 0) return deniedError(impl->display, std::string(what) + " " + std::string(object) + " in");
  return success();
}

// The common start of every read: a live handle and the Db. Returns 0 or a status. The read's own statement
// answers whether reading is denied (its first column, NIMBO_REG_DENIED bound by bindRead) and whether the key
// still exists: one statement, one snapshot, one round of the read lock.
uint32_t beginRead(const Key::Impl* impl, Db*& db) {
  if (!impl) return errc::kBadHandle;
  auto r = readDatabase();
  if (!r) return r.error().code;
  db = *r;
  return 0;
}

void bindRead(Statement& st, const Key::Impl* impl) {
  st.bind(1, impl->id);
  bindDenial(st, impl->root, impl->fpath, testing::Operation::Read);
}

}  // namespace

Result<void> Key::setValue(std::string_view name, Type type, std::span<const uint8_t> data) {
  WriteCall call;
  RETURN_IF_ERROR(beginWrite(impl_.get(), call, "set", "value " + quoted(name)));
  RETURN_IF_ERROR(checkValueName(name, "set", impl_->display));
  ASSIGN_OR_RETURN(auto st, call.db->prepare(
                                "INSERT INTO reg_values(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                                "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"));
  st.bind(1, impl_->id).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type)).bindBlob(5, data);
  RETURN_IF_ERROR(st.run());
  return commitWrite(*call.t);
}

Result<void> Key::setString(std::string_view name, std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return setValue(name, Type::String, bytes);
}

Result<void> Key::setDword(std::string_view name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return setValue(name, Type::Dword, bytes);
}

namespace {

struct StoredValue {
  uint32_t status = 0;
  Type type = Type::None;
  std::vector<uint8_t> data;
  std::string error;  // database failure text, when status came from the Db
};

StoredValue readValue(const Key::Impl* impl, std::string_view name) {
  StoredValue out;
  Session s;
  Db* db = nullptr;
  if ((out.status = beginRead(impl, db)) != 0) return out;
  auto st = db->prepare("SELECT " NIMBO_REG_DENIED
                        ", (SELECT 1 FROM reg_keys WHERE id = ?1), v.type, v.data "
                        "FROM (SELECT 1) LEFT JOIN reg_values v ON v.key = ?1 AND v.fold = ?2");
  if (!st) {
    out.status = st.error().code;
    out.error = st.error().text();
    return out;
  }
  bindRead(*st, impl);
  st->bind(2, fold(name));
  auto row = st->step();
  if (!row) {
    out.status = row.error().code;
    out.error = row.error().text();
  } else if (!*row) {
    out.status = errc::kKeyDeleted;
  } else if (st->int64(0) != 0) {
    out.status = errc::kAccessDenied;
  } else if (st->isNull(1)) {
    out.status = errc::kKeyDeleted;
  } else if (st->isNull(2)) {
    out.status = errc::kNotFound;
  } else {
    out.type = static_cast<Type>(static_cast<uint32_t>(st->int64(2)));
    out.data = st->blob(3);
  }
  return out;
}

Error readError(const Key::Impl* impl, std::string_view name, const StoredValue& v) {
  std::string what = "cannot read value " + quoted(name) + " of key " + quoted(impl ? impl->display : "") + ": ";
  switch (v.status) {
    case errc::kBadHandle: return Error(v.status, "cannot read value " + quoted(name) + ": the key handle is not open");
    case errc::kNotFound: return Error(v.status, what + "no such value");
    case errc::kAccessDenied: return Error(v.status, what + "access denied");
    case errc::kKeyDeleted: return Error(v.status, what + "the key has been deleted since it was opened");
    default: return Error(v.status, what + (v.error.empty() ? "error " + std::to_string(v.status) : v.error));
  }
}

}  // namespace

QueryResult Key::queryValue(std::string_view name, std::span<uint8_t> buffer) const {
  StoredValue v = readValue(impl_.get(), name);
  QueryResult r;
  r.status = v.status;
  if (v.status != 0) return r;
  r.type = v.type;
  r.size = static_cast<uint32_t>(v.data.size());
  if (buffer.data() == nullptr) return r;
  if (buffer.size() < v.data.size()) {
    r.status = errc::kMoreData;
    return r;
  }
  if (!v.data.empty()) std::memcpy(buffer.data(), v.data.data(), v.data.size());
  return r;
}

Result<std::string> Key::getString(std::string_view name) const {
  StoredValue v = readValue(impl_.get(), name);
  if (v.status != 0) return readError(impl_.get(), name, v);
  if (v.type != Type::String && v.type != Type::ExpandString) {
    return Error(errc::kBadFormat, "cannot read value " + quoted(name) + " of key " + quoted(impl_->display) +
                                       " as text: its type is " + std::to_string(static_cast<uint32_t>(v.type)));
  }
  auto nul = std::find(v.data.begin(), v.data.end(), uint8_t{0});
  return std::string(v.data.begin(), nul);
}

Result<uint32_t> Key::getDword(std::string_view name) const {
  StoredValue v = readValue(impl_.get(), name);
  if (v.status != 0) return readError(impl_.get(), name, v);
  if (v.type != Type::Dword || v.data.size() != 4) {
    return Error(errc::kBadFormat, "cannot read value " + quoted(name) + " of key " + quoted(impl_->display) +
                                       " as a DWORD: its type is " + std::to_string(static_cast<uint32_t>(v.type)) +
                                       " with " + std::to_string(v.data.size()) + " bytes");
  }
  return static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
         static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
}

Result<void> Key::deleteValue(std::string_view name) {
  WriteCall call;
  RETURN_IF_ERROR(beginWrite(impl_.get(), call, "delete", "value " + quoted(name)));
  ASSIGN_OR_RETURN(auto st, call.db->prepare("DELETE FROM reg_values WHERE key = ?1 AND fold = ?2"));
  st.bind(1, impl_->id).bind(2, fold(name));
  RETURN_IF_ERROR(st.run());
  if (call.db->changes() == 0) {
    return Error(errc::kNotFound,
                 "cannot delete value " + quoted(name) + " of key " + quoted(impl_->display) + ": no such value");
  }
  return commitWrite(*call.t);
}

namespace {

// Removes the keys at and below fpath (or only below, with keepTop) and their values.
Result<void> removeTree(Db& db, Root root, const std::string& fpath, bool keepTop) {
  // Keys below fpath have fpath + '\' as a prefix: in byte order they sort in [fpath + '\', fpath + ']').
  std::string sel;
  if (fpath.empty()) {
    sel = "SELECT id FROM reg_keys WHERE hive = ?1 AND fpath <> ''";  // everything below a hive root
  } else {
    sel = "SELECT id FROM reg_keys WHERE hive = ?1 AND ((fpath >= ?2 AND fpath < ?3)";
    sel += keepTop ? ")" : " OR fpath = ?4)";
  }
  std::string lo = fpath + "\\";
  std::string hi = fpath + "]";
  auto bindAll = [&](Statement& st) {
    st.bind(1, static_cast<int64_t>(root));
    if (!fpath.empty()) {
      st.bind(2, lo).bind(3, hi);
      if (!keepTop) st.bind(4, fpath);
    }
  };
  ASSIGN_OR_RETURN(auto values, db.prepare("DELETE FROM reg_values WHERE key IN (" + sel + ")"));
  bindAll(values);
  RETURN_IF_ERROR(values.run());
  ASSIGN_OR_RETURN(auto keys, db.prepare("DELETE FROM reg_keys WHERE id IN (" + sel + ")"));
  bindAll(keys);
  return keys.run();
}

}  // namespace

Result<void> Key::deleteSubkey(std::string_view path) {
  WriteCall call;
  RETURN_IF_ERROR(beginWrite(impl_.get(), call, "delete", "sub-key " + quoted(path)));
  std::string display = joinPath(impl_->display, path);
  if (path.empty()) return Error(errc::kBadParameter, "cannot delete key " + quoted(display) + ": no sub-key named");
  ASSIGN_OR_RETURN(auto parts, splitPath(path, "delete"));
  std::string fpath = impl_->fpath;
  for (auto p : parts) fpath = joinPath(fpath, fold(p));
  ASSIGN_OR_RETURN(auto id, findKey(*call.db, impl_->root, fpath));
  if (!id) return Error(errc::kNotFound, "cannot delete key " + quoted(display) + ": no such key");
  ASSIGN_OR_RETURN(bool denied, isDenied(*call.db, impl_->root, fpath, testing::Operation::Write));
  if (denied) return deniedError(display, "delete");
  ASSIGN_OR_RETURN(auto children, call.db->prepare("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1"));
  children.bind(1, *id);
  ASSIGN_OR_RETURN(bool hasChildren, children.step());
  if (hasChildren) {
    return Error(errc::kAccessDenied, "cannot delete key " + quoted(display) +
                                          ": it has sub-keys (delete them first, or delete the tree)");
  }
  RETURN_IF_ERROR(removeTree(*call.db, impl_->root, fpath, false));
  return commitWrite(*call.t);
}

Result<void> Key::deleteTree(std::string_view path) {
  WriteCall call;
  RETURN_IF_ERROR(beginWrite(impl_.get(), call, "delete", "tree " + quoted(path)));
  std::string display = joinPath(impl_->display, path);
  ASSIGN_OR_RETURN(auto parts, splitPath(path, "delete"));
  std::string fpath = impl_->fpath;
  for (auto p : parts) fpath = joinPath(fpath, fold(p));
  ASSIGN_OR_RETURN(auto id, findKey(*call.db, impl_->root, fpath));
  if (!id) return Error(errc::kNotFound, "cannot delete key " + quoted(display) + ": no such key");
  ASSIGN_OR_RETURN(bool denied, isDenied(*call.db, impl_->root, fpath, testing::Operation::Write));
  ASSIGN_OR_RETURN(bool deniedBelow, isDeniedBelow(*call.db, impl_->root, fpath));
  if (denied || deniedBelow) return deniedError(display, "delete");
  bool keepTop = parts.empty();
  if (keepTop) {
    ASSIGN_OR_RETURN(auto own, call.db->prepare("DELETE FROM reg_values WHERE key = ?1"));
    own.bind(1, *id);
    RETURN_IF_ERROR(own.run());
  }
  RETURN_IF_ERROR(removeTree(*call.db, impl_->root, fpath, keepTop));
  return commitWrite(*call.t);
}

uint32_t Key::enumSubkey(uint32_t index, std::span<char> name, uint32_t& length) const {
  Session s;
  Db* db = nullptr;
  if (uint32_t status = beginRead(impl_.get(), db); status != 0) return status;
  auto st = db->prepare(kSubkeyAt);
  if (!st) return st.error().code;
  bindRead(*st, impl_.get());
  st->bind(2, static_cast<int64_t>(index));
  auto row = st->step();
  if (!row) return row.error().code;
  if (!*row) return errc::kKeyDeleted;
  if (st->int64(0) != 0) return errc::kAccessDenied;
  if (st->isNull(1)) return errc::kKeyDeleted;
  if (st->isNull(2)) return errc::kNoMoreItems;
  std::string n = st->text(2);
  if (name.size() < n.size() + 1) {
    length = static_cast<uint32_t>(n.size() + 1);
    return errc::kMoreData;
  }
  std::memcpy(name.data(), n.data(), n.size());
  name[n.size()] = '\0';
  length = static_cast<uint32_t>(n.size());
  return 0;
}

uint32_t Key::enumValue(uint32_t index, std::span<char> name, std::span<uint8_t> data, ValueRead& read) const {
  Session s;
  Db* db = nullptr;
  if (uint32_t status = beginRead(impl_.get(), db); status != 0) return status;
  // The n-th value in creation order is found in the key's index, which holds a key's values in id order, and
  // read by its id: no temporary table is made for the sort or the join (each was a large allocation made and
  // freed at every call).
  auto st = db->prepare("SELECT " NIMBO_REG_DENIED
                        ", (SELECT 1 FROM reg_keys WHERE id = ?1), v.name, v.type, v.data "
                        "FROM (SELECT 1) LEFT JOIN reg_values v "
                        "ON v.id = (SELECT id FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2)");
  if (!st) return st.error().code;
  bindRead(*st, impl_.get());
  st->bind(2, static_cast<int64_t>(index));
  auto row = st->step();
  if (!row) return row.error().code;
  if (!*row) return errc::kKeyDeleted;
  if (st->int64(0) != 0) return errc::kAccessDenied;
  if (st->isNull(1)) return errc::kKeyDeleted;
  if (st->isNull(2)) return errc::kNoMoreItems;
  std::string n = st->text(2);
  std::vector<uint8_t> bytes = st->blob(4);
  read.type = static_cast<Type>(static_cast<uint32_t>(st->int64(3)));
  bool dataFits = data.data() == nullptr || data.size() >= bytes.size();
  if (name.size() < n.size() + 1 || !dataFits) {
    read.nameLength = static_cast<uint32_t>(n.size() + 1);
    read.size = static_cast<uint32_t>(bytes.size());
    return errc::kMoreData;
  }
  std::memcpy(name.data(), n.data(), n.size());
  name[n.size()] = '\0';
  if (data.data() != nullptr && !bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
  read.nameLength = static_cast<uint32_t>(n.size());
  read.size = static_cast<uint32_t>(bytes.size());
  return 0;
}

Result<KeyInfo> Key::queryInfo() const {
  Session s;
  Db* db = nullptr;
  if (uint32_t status = beginRead(impl_.get(), db); status != 0) {
    return Error(status, "cannot query key " + quoted(impl_ ? impl_->display : "") + ": " +
                             (status == errc::kBadHandle      ? "the key handle is not open"
                              : status == errc::kAccessDenied ? "access denied"
                                                              : "error " + std::to_string(status)));
  }
  ASSIGN_OR_RETURN(auto st,
                   db->prepare("SELECT " NIMBO_REG_DENIED ", (SELECT 1 FROM reg_keys WHERE id = ?1), "
                               "(SELECT count(*) FROM reg_keys WHERE parent = ?1), "
                               "(SELECT count(*) FROM reg_values WHERE key = ?1), "
                               "(SELECT ifnull(max(length(CAST(name AS BLOB))), 0) FROM reg_keys WHERE parent = ?1), "
                               "(SELECT ifnull(max(length(CAST(name AS BLOB))), 0) FROM reg_values WHERE key = ?1), "
                               "(SELECT ifnull(max(length(data)), 0) FROM reg_values WHERE key = ?1)"));
  bindRead(st, impl_.get());
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row && st.int64(0) != 0) {
    return Error(errc::kAccessDenied, "cannot query key " + quoted(impl_->display) + ": access denied");
  }
  if (!row || st.isNull(1)) return deletedError(impl_->display, "query");
  KeyInfo info;
  info.subkeys = static_cast<uint32_t>(st.int64(2));
  info.values = static_cast<uint32_t>(st.int64(3));
  info.maxSubkeyLength = static_cast<uint32_t>(st.int64(4));
  info.maxValueNameLength = static_cast<uint32_t>(st.int64(5));
  info.maxValueSize = static_cast<uint32_t>(st.int64(6));
  return info;
}

// ---- Transaction ----

struct Transaction::Impl {
  std::unique_lock<std::recursive_mutex> lock{connection().mu};
  std::optional<platform::Transaction> t;
  bool counted = false;
  ~Impl() {
    t.reset();  // rolls back unless committed
    if (counted) --connection().openTransactions;
  }
};

Result<Transaction> Transaction::begin() {
  auto impl = std::make_unique<Impl>();
  ASSIGN_OR_RETURN(Db * db, writeDatabase());
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*db));
  impl->t.emplace(std::move(t));
  impl->counted = true;
  ++connection().openTransactions;
  return Transaction(std::move(impl));
}

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&& other) noexcept = default;
Transaction::~Transaction() = default;

Result<void> Transaction::commit() {
  if (!impl_ || !impl_->t) return Error(errc::kBadHandle, "cannot commit a registry transaction: it has ended");
  auto r = impl_->t->commit();
  impl_.reset();
  return r;
}

// ---- ReadSnapshot ----

struct ReadSnapshot::Impl {
  std::unique_lock<std::recursive_mutex> lock{connection().mu};
  Impl() {
    ++connection().snapshots;
    ++connection().openTransactions;  // the connection stays this one while the snapshot is open
  }
  ~Impl() {
    Connection& c = connection();
    --c.openTransactions;
    if (--c.snapshots == 0) endSnapshotRead(c);
  }
};

ReadSnapshot::ReadSnapshot() : impl_(std::make_unique<Impl>()) {}
ReadSnapshot::~ReadSnapshot() = default;

// ---- Statements parsed ahead ----

void prepareAhead() {
  for (std::string_view sql : {kBeginRead, kEndRead, kSubkeyAt}) {
    // One statement at a time under the lock, so that a call of another thread waits for one parse at most.
    Session s;
    Connection& c = connection();
    if (!c.db || c.pid != processId()) return;
    // Finished at once: the statement goes back to the connection's kept ones, reset, holding no lock.
    (void)c.db->prepare(sql);
  }
}

// ---- testing ----

namespace testing {

Result<void> deny(Root root, std::string_view path, Operation operation) {
  ASSIGN_OR_RETURN(auto parts, splitPath(path, "deny"));
  std::string fpath;
  for (auto p : parts) fpath = joinPath(fpath, fold(p));
  Session s;
  ASSIGN_OR_RETURN(Db * db, writeDatabase());
  ASSIGN_OR_RETURN(auto st, db->prepare("INSERT OR IGNORE INTO reg_denied(hive, fpath, op) VALUES (?1, ?2, ?3)"));
  st.bind(1, static_cast<int64_t>(root)).bind(2, fpath).bind(3, static_cast<int64_t>(operation));
  return st.run();
}

void closeRegistry() { resetConnection(); }

}  // namespace testing

#undef NIMBO_REG_DENIED

}  // namespace platform::reg
