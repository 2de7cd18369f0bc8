// The headless window system: local windows and queues, desktop.db for what every process of the home shares,
// and a listener thread per process that takes messages from other processes.
#include "platform/ui/window.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/db.h"
#include "platform/base/db_cache.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/registry/settings.h"
#include "platform/ui/backend.h"
#include "platform/ui/record.h"

namespace platform::ui {
namespace {

constexpr HWND kBlockSize = 0x100;
constexpr HWND kFirstBlock = 0x10000;
constexpr uint32_t kFirstRegistered = 0xC000;
constexpr uint32_t kLastRegistered = 0xFFFF;
constexpr const char* kDialogClassName = "#32770";
constexpr uint32_t kPostAckMs = 5000;  // a live listener acknowledges a post at once

struct Window {
  HWND hwnd = 0;
  std::string cls;
  WindowProc proc;
  std::string title;
  uint32_t style = 0;
  HWND parent = 0;  // children only
  HWND owner = 0;   // top-level only
  int32_t id = 0;
  Rect rect{};
  bool visible = false;
  bool enabled = true;
  bool minimised = false;
  uint32_t thread = 0;
  std::map<std::string, int64_t> props;  // names in lower case
  void* user = nullptr;
  std::shared_ptr<void> attached;
  std::vector<HWND> kids;
  std::optional<std::vector<MenuItem>> systemMenu;  // made on first use
  bool topLevel() const { return (style & WS_CHILD) == 0; }
};

struct Timer {
  HWND hwnd = 0;
  uint32_t id = 0;
  uint32_t interval = 1;  // ms
  uint64_t dueUs = 0;     // clock::tickUs() when it is due
  TimerProc callback;
};

struct SentItem {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // Called once with the result (ok false: the window went away before it was handled).
  std::function<void(bool ok, LRESULT result)> complete;
};

struct InputItem {
  std::function<void()> fn;
  std::shared_ptr<bool> done;
};

struct Queue {
  uint32_t thread = 0;
  int wake = -1;  // eventfd, written whenever another thread queues something
  std::deque<SentItem> sent;
  std::deque<MSG> posts;
  std::deque<InputItem> input;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  HWND focus = 0;
  uint32_t nextThreadTimer = 1;
  Queue() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (wake >= 0) ::close(wake);
  }
  void signal() const;
  void drain() const {
    uint64_t v;
    (void)!::read(wake, &v, sizeof v);
  }
};

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return text::compareNoCase(a, b) < 0; }
};

// What crosses between processes: one fixed-size packet per message and one per reply.
enum PacketKind : uint32_t {
  kPost = 1,
  kSend = 2,
  kShow = 3,
  kEnable = 4,
  kTop = 5,
  kBottom = 6,
  kChooseMenu = 7,
  kReply = 100
};
constexpr uint32_t kMagic = 0x4E55494Du;  // "NUIM"
struct Packet {
  uint32_t magic = kMagic;
  uint32_t kind = 0;
  uint32_t hwnd = 0;
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  int64_t result = 0;
  uint32_t status = 0;  // errc of a failed request; 0 = handled
  uint32_t reserved = 0;
};

struct Listener {
  int fd = -1;       // the listening socket, not blocking: a waiting window thread accepts from it too
  int stop = -1;     // eventfd: the thread ends
  int handoff = -1;  // eventfd: connections a window thread accepted before their request came (State::handed)
  int pid = 0;       // the process that listens (a child made by fork inherits the socket, not the listener)
  std::thread thread;
};

struct State {
  std::mutex mu;  // guards everything below except db (dbMu)
  std::map<std::string, WindowProc, NoCaseLess> classes;
  std::unordered_map<HWND, std::unique_ptr<Window>> windows;
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
  std::string home;  // the home the handles, rows and listener belong to
  HWND blockNext = 0, blockEnd = 0;
  Listener listener;
  std::deque<int> handed;  // connections handed to the listener thread to wait for their request

  std::mutex dbMu;
  std::optional<Db> db;
  std::string dbHome;
  // What the rows of this process's windows hold (dbMu): only this process writes them, so a change that
  // leaves a row as it is needs no write to the file.
  struct Written {
    std::string title;
    bool visible = false, enabled = true, minimised = false;
    bool operator==(const Written&) const = default;
  };
  std::unordered_map<HWND, Written> written;
  // The process of each window whose row this process has read (dbMu): a handle's owner never changes in a home,
  // so a request to the window goes to it without reading the row again.
  std::unordered_map<HWND, int64_t> owners;
  // Rows of this process's windows not yet written (dbMu): made or changed on a thread inside a RowBatch, in
  // the order they came, each holding the window's latest state. They are written in one transaction before
  // any other use of desktop.db, before the next record event, at a look at a queue and at the batch's end.
  struct HeldRow {
    HWND hwnd = 0;
    std::string cls;  // a new row's only
    uint32_t thread = 0;
    bool insert = false;  // a new row (else a change of a written one)
    Written state;
  };
  std::vector<HeldRow> held;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Whether any row is held (State::held not empty): read without the lock by the record and the queues.
std::atomic<bool> gRowsHeld{false};
// The RowBatch objects open on this thread.
thread_local int tlsRowBatches = 0;

thread_local uint32_t tlsLastError = 0;

// The kernel's id of the calling thread, asked once per thread: the queue functions run for every message a
// loop looks at, and a system call each time was most of their cost. A forked child asks again (its one thread
// has an id of its own).
thread_local uint32_t tlsThreadId = 0;
void forgetThreadIdInChild() { tlsThreadId = 0; }
const bool kForkHookRegistered = (::pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild), true);

uint32_t gettidNow() {
  if (tlsThreadId == 0) tlsThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tlsThreadId;
}

// Wakes the queue's thread. A thread that queues for itself is not waiting, and looks at its queue before it
// waits again: the write, and the needless wake-up it would leave for that wait, are spared (a post of the
// thread's own, its timers, its quit).
void Queue::signal() const {
  if (thread != 0 && thread == tlsThreadId) return;
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

uint64_t ownStartTime() {
  static const uint64_t start = process::startTimeOf(::getpid()).valueOr(0);
  return start;
}

std::string hexText(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Removes the queue of a thread that ends, so a later thread with the same id starts empty.
struct QueueOwner {
  uint32_t thread = 0;
  ~QueueOwner() {
    if (!thread) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    s.queues.erase(thread);
  }
};
thread_local QueueOwner tlsQueueOwner;

// The calling thread's queue, created on first use.
std::shared_ptr<Queue> myQueue() {
  State& s = state();
  const uint32_t tid = gettidNow();
  tlsQueueOwner.thread = tid;
  std::lock_guard lock(s.mu);
  auto& q = s.queues[tid];
  if (!q) {
    q = std::make_shared<Queue>();
    q->thread = tid;
  }
  return q;
}

std::shared_ptr<Queue> queueOfLocked(uint32_t thread) {
  State& s = state();
  auto& q = s.queues[thread];
  if (!q) {
    q = std::make_shared<Queue>();
    q->thread = thread;
  }
  return q;
}

Window* findLocked(HWND hwnd) {
  auto it = state().windows.find(hwnd);
  return it == state().windows.end() ? nullptr : it->second.get();
}

// --- desktop.db ------------------------------------------------------------------------------------------

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS blocks(first INTEGER PRIMARY KEY, pid INTEGER NOT NULL, start INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS windows(hwnd INTEGER PRIMARY KEY, class TEXT NOT NULL, title TEXT NOT NULL,"
    " pid INTEGER NOT NULL, start INTEGER NOT NULL, thread INTEGER NOT NULL, visible INTEGER NOT NULL,"
    " enabled INTEGER NOT NULL, minimised INTEGER NOT NULL, z INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages(number INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE);";

// The tables of desktop.db, made when missing, with the file's stamp in its header in the same transaction: a
// file that has the stamp is opened with one read of the header instead of three statements, each parsed and
// run under a read lock of its own.
constexpr int64_t kSchemaStamp = 1;

// The statements a program's start runs on desktop.db (its first window's block and row, its look-up of another
// instance by class, the rows' changes, its registered messages): prepared ahead by the listener thread (see
// openStoreAhead).
constexpr const char* kSelectOwners = "SELECT DISTINCT pid, start FROM windows";
constexpr const char* kSelectLastBlock = "SELECT coalesce(max(first), 0) FROM blocks";
constexpr const char* kInsertBlock = "INSERT INTO blocks VALUES (?,?,?)";
constexpr const char* kSelectTopZ = "SELECT coalesce(max(z), 0) + 1 FROM windows";
constexpr const char* kInsertWindow = "INSERT OR REPLACE INTO windows VALUES (?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kSelectMessage = "SELECT number FROM messages WHERE name = ? COLLATE NOCASE";
constexpr const char* kUpdateWindow =
    "UPDATE windows SET title = ?, visible = ?, enabled = ?, minimised = ? WHERE hwnd = ?";

// The look-up of the rows that match where, topmost first.
std::string rowsSql(std::string_view where) {
  return "SELECT hwnd, class, title, pid, thread, visible, enabled, minimised FROM windows " + std::string(where) +
         " ORDER BY z DESC";
}

// findWindow's condition for a class, a title or both.
std::string findCondition(bool byClass, bool byTitle) {
  std::string where = "WHERE 1";
  if (byClass) where += " AND class = ?1 COLLATE NOCASE";
  if (byTitle) where += " AND title = ?2 COLLATE NOCASE";
  return where;
}

Result<void> ensureSchema(Db& db) {
  {
    ASSIGN_OR_RETURN(Statement q, db.prepare("PRAGMA user_version"));
    ASSIGN_OR_RETURN(bool row, q.step());
    if (row && q.int64(0) >= kSchemaStamp) return success();
  }
  ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
  RETURN_IF_ERROR(db.exec(kSchema));
  RETURN_IF_ERROR(db.exec("PRAGMA user_version=" + std::to_string(kSchemaStamp)));
  return t.commit();
}

void writeHeldLocked(Db& db);

// Runs fn with desktop.db of the current home open (dbMu held), after writing the rows a RowBatch holds unless
// told not to.
template <typename F>
auto withDb(F&& fn, bool writeHeld = true) -> decltype(fn(std::declval<Db&>())) {
  State& s = state();
  std::lock_guard lock(s.dbMu);
  // The home is looked at on disk (made, narrowed) only when the store is opened: an open connection's path is
  // compared by name, as the window calls of a start come by the dozen.
  if (!s.db || s.dbHome != currentHomePath()) {
    s.db.reset();
    const Home home = Home::current();
    auto run = home.sub("run");
    if (!run) return run.error();
    // Each window's creation, change and end runs the same few statements: the connection keeps them prepared
    // rather than parsing them again (a program's start makes its frame, form and dialogs one after the other).
    platform::keepStatementsFor(*run + "/desktop.db");
    auto db = Db::open(*run + "/desktop.db");
    if (!db) return db.error();
    if (auto r = ensureSchema(*db); !r) return r.error();
    s.db.emplace(std::move(*db));
    s.dbHome = home.path();
    s.written.clear();
    s.owners.clear();
    s.held.clear();  // rows of windows of the home before, whose handles are gone with it
    gRowsHeld.store(false, std::memory_order_relaxed);
  }
  if (writeHeld && !s.held.empty()) writeHeldLocked(*s.db);
  return fn(*s.db);
}

bool processAlive(int64_t pid, int64_t start) {
  if (pid == ::getpid()) return static_cast<uint64_t>(start) == ownStartTime();
  auto st = process::startTimeOf(static_cast<int>(pid));
  return st && static_cast<int64_t>(*st) == start;
}

// Deletes the rows of processes that have ended.
Result<void> purgeDead(Db& db) {
  ASSIGN_OR_RETURN(Statement q, db.prepare(kSelectOwners));
  std::vector<std::pair<int64_t, int64_t>> dead;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    if (!processAlive(q.int64(0), q.int64(1))) dead.emplace_back(q.int64(0), q.int64(1));
  }
  for (const auto& [pid, start] : dead) {
    ASSIGN_OR_RETURN(Statement d, db.prepare("DELETE FROM windows WHERE pid = ? AND start = ?"));
    RETURN_IF_ERROR(d.bind(1, pid).bind(2, start).run());
  }
  return success();
}

void reportDbError(const Error& e, const char* what) {
  std::fprintf(stderr, "window system: cannot %s in desktop.db: %s\n", what, e.text().c_str());
}

State::Written writtenOf(const Window& w) { return State::Written{w.title, w.visible, w.enabled, w.minimised}; }

// Adds a window's row, on top of the z-order. The caller holds a transaction and records the row as written once
// it commits.
Result<void> insertRowIn(Db& db, HWND hwnd, const std::string& cls, uint32_t thread, const State::Written& row) {
  ASSIGN_OR_RETURN(Statement z, db.prepare(kSelectTopZ));
  RETURN_IF_ERROR(z.step());
  const int64_t top = z.int64(0);
  ASSIGN_OR_RETURN(Statement ins, db.prepare(kInsertWindow));
  return ins.bind(1, int64_t{hwnd})
      .bind(2, cls)
      .bind(3, row.title)
      .bind(4, int64_t{::getpid()})
      .bind(5, static_cast<int64_t>(ownStartTime()))
      .bind(6, int64_t{thread})
      .bind(7, int64_t{row.visible})
      .bind(8, int64_t{row.enabled})
      .bind(9, int64_t{row.minimised})
      .bind(10, top)
      .run();
}

Result<void> updateRowIn(Db& db, HWND hwnd, const State::Written& row) {
  ASSIGN_OR_RETURN(Statement u, db.prepare(kUpdateWindow));
  return u.bind(1, row.title)
      .bind(2, int64_t{row.visible})
      .bind(3, int64_t{row.enabled})
      .bind(4, int64_t{row.minimised})
      .bind(5, int64_t{hwnd})
      .run();
}

// Writes the held rows in one transaction (dbMu held). A failure is reported, and the rows are let go: the
// windows stay this process's, as with a change whose write failed.
void writeHeldLocked(Db& db) {
  State& s = state();
  std::vector<State::HeldRow> held = std::move(s.held);
  s.held.clear();
  gRowsHeld.store(false, std::memory_order_relaxed);
  auto r = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
    for (const State::HeldRow& h : held) {
      if (h.insert) {
        RETURN_IF_ERROR(insertRowIn(db, h.hwnd, h.cls, h.thread, h.state));
      } else if (auto it = s.written.find(h.hwnd); it == s.written.end() || !(it->second == h.state)) {
        RETURN_IF_ERROR(updateRowIn(db, h.hwnd, h.state));
      }
    }
    return t.commit();
  }();
  if (!r) {
    reportDbError(r.error(), "write the windows' rows");
    return;
  }
  for (State::HeldRow& h : held) s.written[h.hwnd] = std::move(h.state);
}

// Holds a window's new row or changed state while the calling thread is inside a RowBatch; false when it is not.
bool holdRow(const Window& w, bool insert) {
  if (tlsRowBatches == 0) return false;
  State& s = state();
  std::lock_guard lock(s.dbMu);
  State::Written now = writtenOf(w);
  for (State::HeldRow& h : s.held) {
    if (h.hwnd == w.hwnd) {
      h.state = std::move(now);
      return true;
    }
  }
  if (!insert) {
    if (auto it = s.written.find(w.hwnd); it != s.written.end() && it->second == now) return true;
  }
  s.held.push_back(State::HeldRow{w.hwnd, insert ? w.cls : std::string(), w.thread, insert, std::move(now)});
  gRowsHeld.store(true, std::memory_order_relaxed);
  return true;
}

Result<void> insertRow(const Window& w) {
  if (holdRow(w, /*insert=*/true)) return success();
  return withDb([&](Db& db) -> Result<void> {
    ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
    RETURN_IF_ERROR(insertRowIn(db, w.hwnd, w.cls, w.thread, writtenOf(w)));
    RETURN_IF_ERROR(t.commit());
    state().written[w.hwnd] = writtenOf(w);
    return success();
  });
}

void updateRow(const Window& w) {
  if (holdRow(w, /*insert=*/false)) return;
  auto r = withDb([&](Db& db) -> Result<void> {
    State::Written now = writtenOf(w);
    auto& written = state().written;
    if (auto it = written.find(w.hwnd); it != written.end() && it->second == now) return success();
    RETURN_IF_ERROR(updateRowIn(db, w.hwnd, now));
    written[w.hwnd] = std::move(now);
    return success();
  });
  if (!r) reportDbError(r.error(), "update a window");
}

void raiseRow(HWND hwnd) {
  auto r = withDb([&](Db& db) -> Result<void> {
    ASSIGN_OR_RETURN(Statement u,
                     db.prepare("UPDATE windows SET z = (SELECT coalesce(max(z), 0) + 1 FROM windows) WHERE hwnd = ?"));
    return u.bind(1, int64_t{hwnd}).run();
  });
  if (!r) reportDbError(r.error(), "raise a window");
}

void lowerRow(HWND hwnd) {
  auto r = withDb([&](Db& db) -> Result<void> {
    ASSIGN_OR_RETURN(Statement u,
                     db.prepare("UPDATE windows SET z = (SELECT coalesce(min(z), 0) - 1 FROM windows) WHERE hwnd = ?"));
    return u.bind(1, int64_t{hwnd}).run();
  });
  if (!r) reportDbError(r.error(), "lower a window");
}

void deleteRows(const std::vector<HWND>& handles) {
  if (handles.empty()) return;
  auto r = withDb([&](Db& db) -> Result<void> {
    ASSIGN_OR_RETURN(Statement d, db.prepare("DELETE FROM windows WHERE hwnd = ?"));
    for (HWND h : handles) {
      state().written.erase(h);
      d.reset();
      RETURN_IF_ERROR(d.bind(1, int64_t{h}).run());
    }
    return success();
  });
  if (!r) reportDbError(r.error(), "remove a window");
}

struct Row {
  HWND hwnd = 0;
  std::string cls, title;
  int64_t pid = 0;
  uint32_t thread = 0;
  bool visible = false, enabled = true, minimised = false;
};

// Keeps the owners of rows read (dbMu held), up to a bound: past it the kept ones are let go.
void noteOwners(const std::vector<Row>& read) {
  constexpr size_t kMostOwners = 4096;
  auto& owners = state().owners;
  if (owners.size() + read.size() > kMostOwners) owners.clear();
  for (const Row& r : read) owners[r.hwnd] = r.pid;
}

Result<std::vector<Row>> rows(std::string_view where, const std::function<void(Statement&)>& bind) {
  return withDb([&](Db& db) -> Result<std::vector<Row>> {
    RETURN_IF_ERROR(purgeDead(db));
    ASSIGN_OR_RETURN(Statement q, db.prepare(rowsSql(where)));
    if (bind) bind(q);
    std::vector<Row> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, q.step());
      if (!row) break;
      out.push_back(Row{static_cast<HWND>(q.int64(0)), q.text(1), q.text(2), q.int64(3),
                        static_cast<uint32_t>(q.int64(4)), q.int64(5) != 0, q.int64(6) != 0, q.int64(7) != 0});
    }
    noteOwners(out);
    return out;
  });
}

std::optional<Row> foreignRow(HWND hwnd) {
  auto r = rows("WHERE hwnd = ?", [&](Statement& q) { q.bind(1, int64_t{hwnd}); });
  if (!r) {
    reportDbError(r.error(), "look up a window");
    return std::nullopt;
  }
  if (r->empty()) return std::nullopt;
  return r->front();
}

// The process a top-level window's row names: kept from a row read before (a look-up by class, say), else read
// without first taking out the rows of processes that have ended (each of those costs a read of /proc). A request
// goes to that process's listener, and a process that has ended has none, its socket gone with it, while a
// process that has its id since answers that it has no such window (a home never hands out a handle twice).
std::optional<int64_t> rowOwner(HWND hwnd) {
  auto r = withDb([&](Db& db) -> Result<std::optional<int64_t>> {
    auto& owners = state().owners;
    if (auto it = owners.find(hwnd); it != owners.end()) return std::optional<int64_t>(it->second);
    ASSIGN_OR_RETURN(Statement q, db.prepare("SELECT pid FROM windows WHERE hwnd = ?"));
    q.bind(1, int64_t{hwnd});
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) return std::optional<int64_t>();
    noteOwners({Row{hwnd, {}, {}, q.int64(0)}});
    return std::optional<int64_t>(q.int64(0));
  });
  if (!r) {
    reportDbError(r.error(), "look up a window");
    return std::nullopt;
  }
  return *r;
}

// The process that reserved the block of hwnd, when it still runs.
std::optional<int64_t> blockOwner(HWND hwnd) {
  auto r = withDb([&](Db& db) -> Result<std::optional<int64_t>> {
    ASSIGN_OR_RETURN(Statement q, db.prepare("SELECT pid, start FROM blocks WHERE first = ?"));
    q.bind(1, int64_t{hwnd & ~(kBlockSize - 1)});
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row || !processAlive(q.int64(0), q.int64(1))) return std::optional<int64_t>();
    return std::optional<int64_t>(q.int64(0));
  });
  return r ? *r : std::nullopt;
}

// Whether this process has a handle left in its block of the current home (s.mu held).
bool handleLeftLocked() {
  State& s = state();
  const std::string home = currentHomePath();
  if (s.home != home) {
    s.home = home;
    s.blockNext = s.blockEnd = 0;
  }
  return s.blockNext != s.blockEnd;
}

// Reserves the next free block of handles for this process, in the caller's transaction.
Result<HWND> reserveBlockIn(Db& db) {
  ASSIGN_OR_RETURN(Statement q, db.prepare(kSelectLastBlock));
  RETURN_IF_ERROR(q.step());
  const int64_t last = q.int64(0);
  const int64_t next = last == 0 ? kFirstBlock : last + kBlockSize;
  if (next > 0xFFFFFF00ll)
    return Error(errc::kNotEnoughMemory, "cannot create a window: the home's window handles are used up");
  ASSIGN_OR_RETURN(Statement ins, db.prepare(kInsertBlock));
  RETURN_IF_ERROR(ins.bind(1, next).bind(2, int64_t{::getpid()}).bind(3, static_cast<int64_t>(ownStartTime())).run());
  return static_cast<HWND>(next);
}

// A fresh handle of this process (s.mu held).
Result<HWND> newHandleLocked() {
  State& s = state();
  if (!handleLeftLocked()) {
    auto first = withDb([&](Db& db) -> Result<HWND> {
      ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
      ASSIGN_OR_RETURN(HWND next, reserveBlockIn(db));
      RETURN_IF_ERROR(t.commit());
      return next;
    });
    if (!first) return first.error();
    s.blockNext = *first;
    s.blockEnd = *first + kBlockSize;
  }
  return s.blockNext++;
}

// A top-level window that needs a new block of handles (a process's first window, mostly): the block is reserved
// and the window's row added in one transaction, and the window is listed here before the lock is let go, so a
// request another process sends once it sees the row finds it (s.mu held).
Result<HWND> addWithNewBlockLocked(std::unique_ptr<Window>& w) {
  State& s = state();
  ASSIGN_OR_RETURN(HWND hwnd, withDb([&](Db& db) -> Result<HWND> {
                     ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
                     ASSIGN_OR_RETURN(HWND first, reserveBlockIn(db));
                     RETURN_IF_ERROR(insertRowIn(db, first, w->cls, w->thread, writtenOf(*w)));
                     RETURN_IF_ERROR(t.commit());
                     state().written[first] = writtenOf(*w);
                     return first;
                   }));
  s.blockNext = hwnd + 1;
  s.blockEnd = hwnd + kBlockSize;
  w->hwnd = hwnd;
  s.windows.emplace(hwnd, std::move(w));
  return hwnd;
}

// --- the record ------------------------------------------------------------------------------------------

void recordState(std::string_view event, const Window& w) {
  recorder().event(event, {{"hwnd", std::to_string(w.hwnd)},
                           {"class", w.cls},
                           {"title", w.title},
                           {"visible", w.visible ? "true" : "false"},
                           {"enabled", w.enabled ? "true" : "false"},
                           {"minimised", w.minimised ? "true" : "false"}});
}

// --- the socket between processes ------------------------------------------------------------------------

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

socklen_t socketAddress(const std::string& home, int64_t pid, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  char name[96];
  const int n = std::snprintf(name, sizeof name, "nimbo-ui-%016llx-%lld",
                              static_cast<unsigned long long>(fnv1a(home)), static_cast<long long>(pid));
  std::memcpy(addr->sun_path + 1, name, static_cast<size_t>(n));  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool sendPacket(int fd, const Packet& p) {
  return ::send(fd, &p, sizeof p, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof p);
}

// Reads one packet within timeoutMs of real time; a packet of another size or magic is refused. The packet is
// read at once when it is there, as it nearly always is (a poster sends right after it connects, and the listener
// is woken by the connection); only a packet not there yet is waited for.
bool recvPacket(int fd, Packet* p, int timeoutMs) {
  ssize_t n = ::recv(fd, p, sizeof *p, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs != 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) != 1) return false;
    n = ::recv(fd, p, sizeof *p, MSG_DONTWAIT | MSG_TRUNC);
  }
  return n == static_cast<ssize_t>(sizeof *p) && p->magic == kMagic;
}

void applyForeign(const Packet& in, int conn);

// Opens desktop.db and prepares the start's statements on it, for the program's first window and look-up to find
// ready: the listener thread does it as it starts, while the program's start goes on (it has no window yet to
// serve). A failure is left to the first window to meet and report. Rows a batch holds stay held: this is no use
// of the windows' rows.
void openStoreAhead() {
  auto prepare = [](Db& db) -> Result<void> {
    for (const std::string& sql : {std::string(kSelectOwners), rowsSql(findCondition(true, false)),
                                   std::string(kSelectLastBlock), std::string(kInsertBlock), std::string(kSelectTopZ),
                                   std::string(kInsertWindow), std::string(kUpdateWindow), std::string(kSelectMessage)})
      (void)db.prepare(sql);
    return success();
  };
  (void)withDb(prepare, /*writeHeld=*/false);
}

// A connection accepted from this process's socket: false (and closed) when its peer is another user's.
// Abstract sockets have no file permissions: only processes of this user may reach the windows.
bool peerIsThisUser(int conn) {
  static const uid_t me = ::getuid();
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == me) return true;
  ::close(conn);
  return false;
}

// Reads a connection's request, waiting for it up to two seconds, and serves it.
void serveConnection(int conn) {
  Packet p;
  if (!recvPacket(conn, &p, 2000)) {
    ::close(conn);
    return;
  }
  applyForeign(p, conn);
}

void listenerLoop(int fd, int stop, int handoff) {
  openStoreAhead();
  for (;;) {
    pollfd pfds[3] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}, {handoff, POLLIN, 0}};
    if (::poll(pfds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents) return;
    if (pfds[2].revents & POLLIN) {
      uint64_t v;
      (void)!::read(handoff, &v, sizeof v);
      std::deque<int> handed;
      {
        std::lock_guard lock(state().mu);
        handed.swap(state().handed);
      }
      for (int conn : handed) serveConnection(conn);
    }
    if (!(pfds[0].revents & POLLIN)) continue;
    // A window thread waiting for its next message may have taken the connection already.
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0 || !peerIsThisUser(conn)) continue;
    serveConnection(conn);
  }
}

// Starts the listener of this process for the current home (s.mu held).
Result<void> ensureListenerLocked() {
  State& s = state();
  if (s.listener.fd >= 0) return success();
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::fromErrno(errno, "cannot create the window system's socket");
  sockaddr_un addr;
  const socklen_t len = socketAddress(currentHomePath(), ::getpid(), &addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno(err, "cannot listen on the window system's socket");
  }
  const int stop = eventfd(0, EFD_CLOEXEC);
  const int handoff = stop < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handoff < 0) {
    const int err = errno;
    ::close(fd);
    if (stop >= 0) ::close(stop);
    return Error::fromErrno(err, "cannot create the window system's listener events");
  }
  // The thread first: a listener recorded without its thread would be taken for a running one from then on.
  try {
    s.listener.thread = std::thread(listenerLoop, fd, stop, handoff);
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(stop);
    ::close(handoff);
    return Error::fromErrno(e.code().value(), "cannot start the window system's listener thread");
  }
  s.listener.fd = fd;
  s.listener.stop = stop;
  s.listener.handoff = handoff;
  s.listener.pid = process::ownId();
  return success();
}

void stopListener() {
  State& s = state();
  Listener l;
  {
    std::lock_guard lock(s.mu);
    std::swap(l, s.listener);
  }
  if (l.fd < 0) return;
  uint64_t one = 1;
  (void)!::write(l.stop, &one, sizeof one);
  if (l.thread.joinable()) l.thread.join();
  ::close(l.fd);
  ::close(l.stop);
  ::close(l.handoff);
  std::deque<int> handed;
  {
    std::lock_guard lock(s.mu);
    handed.swap(s.handed);
  }
  for (int conn : handed) ::close(conn);
}

// The listening socket of this process, for a window thread to wait on beside its queue; -1 when there is none,
// or when the thread holds rows in a RowBatch: a request's change to a row is written before its answer.
int listeningSocket() {
  if (tlsRowBatches != 0) return -1;
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.listener.pid == process::ownId() ? s.listener.fd : -1;
}

// Serves the requests waiting on this process's socket, on a window thread that was waiting for its next message
// when they came: the request that wakes the process (an Exit command) then wakes one thread, not the listener
// and then the window's thread. The listener thread, woken too, finds nothing left to accept. A request not
// there yet is handed to the listener thread to wait for, so the window's thread never waits on a peer.
void serveWaitingRequests(int fd) {
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    if (!peerIsThisUser(conn)) continue;
    Packet p;
    const ssize_t n = ::recv(conn, &p, sizeof p, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (n == static_cast<ssize_t>(sizeof p) && p.magic == kMagic) {
        applyForeign(p, conn);
      } else {
        ::close(conn);  // refused as the listener refuses it
      }
      continue;
    }
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.listener.fd != fd) {  // stopped meanwhile
      ::close(conn);
      return;
    }
    s.handed.push_back(conn);
    uint64_t one = 1;
    (void)!::write(s.listener.handoff, &one, sizeof one);
  }
}

// Connects to the listener of process pid; -1 when it has none.
int connectTo(int64_t pid) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  const socklen_t len = socketAddress(currentHomePath(), pid, &addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool crossesProcesses(uint32_t message) { return message >= WM_USER || message == WM_CLOSE || message == WM_COMMAND; }

Error badHandle(HWND hwnd, std::string_view what) {
  return Error(errc::kBadHandle, "cannot " + std::string(what) + " window " + std::to_string(hwnd) +
                                     ": no such window");
}

// --- local operations ------------------------------------------------------------------------------------

LRESULT callProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  WindowProc proc;
  {
    std::lock_guard lock(state().mu);
    Window* win = findLocked(hwnd);
    if (!win) return 0;
    proc = win->proc;
  }
  return proc ? proc(hwnd, message, w, l) : defWindowProc(hwnd, message, w, l);
}

bool showLocal(HWND hwnd, int command, bool* known) {
  bool before = false;
  bool record = false;
  Window copy;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    *known = w != nullptr;
    if (!w) return false;
    before = w->visible;
    const bool wasMin = w->minimised;
    switch (command) {
      case SW_HIDE: w->visible = false; break;
      case SW_SHOWMINIMIZED: case SW_MINIMIZE: case SW_SHOWMINNOACTIVE: w->visible = true; w->minimised = true; break;
      case SW_SHOWNORMAL: case SW_SHOWMAXIMIZED: case SW_RESTORE: w->visible = true; w->minimised = false; break;
      default: w->visible = true; break;
    }
    record = w->topLevel() && (before != w->visible || wasMin != w->minimised);
    copy = *w;
  }
  internal::noteChanged(hwnd);
  if (record) {
    updateRow(copy);
    recordState("show", copy);
  }
  return before;
}

bool enableLocal(HWND hwnd, bool enable, bool* known) {
  bool wasDisabled = false;
  bool changed = false;
  Window copy;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    *known = w != nullptr;
    if (!w) return false;
    wasDisabled = !w->enabled;
    changed = w->enabled != enable;
    w->enabled = enable;
    copy = *w;
  }
  if (changed) internal::noteChanged(hwnd);
  if (changed && copy.topLevel()) {
    updateRow(copy);
    recordState("enable", copy);
  }
  return wasDisabled;
}

bool topLocal(HWND hwnd, bool* known) {
  Window copy;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    *known = w != nullptr;
    if (!w) return false;
    while (!w->topLevel() && findLocked(w->parent)) w = findLocked(w->parent);
    copy = *w;
  }
  raiseRow(copy.hwnd);
  internal::noteChanged(copy.hwnd);
  recorder().event("zorder", {{"hwnd", std::to_string(copy.hwnd)}, {"class", copy.cls}, {"title", copy.title},
                              {"place", "top"}});
  return true;
}

// Puts a top-level window of this process at the bottom of the order; a child's order is not kept.
bool bottomLocal(HWND hwnd, bool* known) {
  Window copy;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    *known = w != nullptr;
    if (!w) return false;
    if (!w->topLevel()) return true;
    copy = *w;
  }
  lowerRow(copy.hwnd);
  recorder().event("zorder", {{"hwnd", std::to_string(copy.hwnd)}, {"class", copy.cls}, {"title", copy.title},
                              {"place", "bottom"}});
  return true;
}

std::vector<MenuItem> standardSystemMenu() {
  return {{MF_STRING | MF_GRAYED, SC_RESTORE, "&Restore"},
          {MF_STRING, SC_MOVE, "&Move"},
          {MF_STRING, SC_MINIMIZE, "Mi&nimize"},
          {MF_SEPARATOR, 0, ""},
          {MF_STRING, SC_CLOSE, "&Close"}};
}

// The user's pick of a system-menu item of a local window: posted as WM_SYSCOMMAND when the item is there.
uint32_t chooseLocal(HWND hwnd, uint32_t id, bool* known) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    *known = w != nullptr && w->topLevel();
    if (!*known) return errc::kBadHandle;
    if (!w->systemMenu) w->systemMenu = standardSystemMenu();
    const auto& items = *w->systemMenu;
    const bool found = std::any_of(items.begin(), items.end(), [&](const MenuItem& m) {
      return (m.flags & (MF_SEPARATOR | MF_GRAYED)) == 0 && m.id == id;
    });
    if (!found) return errc::kNotFound;
    q = queueOfLocked(w->thread);
    q->posts.push_back(MSG{hwnd, WM_SYSCOMMAND, id, 0, clock::tickMs()});
  }
  q->signal();
  return 0;
}

void replyTo(int conn, uint32_t status, LRESULT result) {
  Packet r;
  r.kind = kReply;
  r.status = status;
  r.result = result;
  (void)sendPacket(conn, r);
}

// Runs on the listener thread: a request from another process.
void applyForeign(const Packet& in, int conn) {
  State& s = state();
  const HWND hwnd = in.hwnd;
  switch (in.kind) {
    case kPost:
    case kSend: {
      if (!crossesProcesses(in.message)) {
        replyTo(conn, errc::kBadParameter, 0);
        ::close(conn);
        return;
      }
      std::unique_lock lock(s.mu);
      Window* w = findLocked(hwnd);
      if (!w) {
        lock.unlock();
        replyTo(conn, errc::kBadHandle, 0);
        ::close(conn);
        return;
      }
      auto q = queueOfLocked(w->thread);
      if (in.kind == kPost) {
        // The window's thread is woken first, and the poster answered while the lock is held: the thread takes
        // the message only under the lock, so it cannot end the process on it (an Exit command) before the
        // poster has its answer, which would read as a post refused. Its wake-up, a few tens of microseconds
        // on another processor, overlaps the answer's send, which wakes the poster. A poster's next request
        // comes after this answer, so its posts keep their order.
        q->posts.push_back(MSG{hwnd, in.message, in.wParam, in.lParam, clock::tickMs()});
        q->signal();
        replyTo(conn, 0, 0);
        lock.unlock();
        ::close(conn);
        return;
      }
      q->sent.push_back(SentItem{hwnd, in.message, in.wParam, in.lParam, [conn](bool ok, LRESULT result) {
                                   replyTo(conn, ok ? 0 : errc::kBadHandle, result);
                                   ::close(conn);
                                 }});
      q->signal();
      return;
    }
    case kShow:
    case kEnable:
    case kTop:
    case kBottom: {
      bool known = false;
      LRESULT r = 0;
      if (in.kind == kShow) r = showLocal(hwnd, static_cast<int>(in.wParam), &known);
      if (in.kind == kEnable) r = enableLocal(hwnd, in.wParam != 0, &known);
      if (in.kind == kTop) r = topLocal(hwnd, &known);
      if (in.kind == kBottom) r = bottomLocal(hwnd, &known);
      replyTo(conn, known ? 0 : errc::kBadHandle, r);
      ::close(conn);
      return;
    }
    case kChooseMenu: {
      bool known = false;
      const uint32_t status = chooseLocal(hwnd, static_cast<uint32_t>(in.wParam), &known);
      replyTo(conn, known ? 0 : errc::kBadHandle, status);  // the pick's own status travels as the result
      ::close(conn);
      return;
    }
    default:
      ::close(conn);
  }
}

// Sends a request to the process owning a foreign top-level window and waits for its reply (real time, up to
// timeoutMs), serving messages sent to the calling thread meanwhile.
Result<LRESULT> askOwner(HWND hwnd, Packet p, uint32_t timeoutMs, bool serve);

void serveSent(const std::shared_ptr<Queue>& q);

Result<LRESULT> askOwner(HWND hwnd, Packet p, uint32_t timeoutMs, bool serve) {
  std::optional<int64_t> pid = rowOwner(hwnd);
  if (!pid) pid = blockOwner(hwnd);
  if (!pid || *pid == ::getpid()) return badHandle(hwnd, "reach");
  const int fd = connectTo(*pid);
  if (fd < 0) return badHandle(hwnd, "reach");
  p.hwnd = hwnd;
  if (!sendPacket(fd, p)) {
    ::close(fd);
    return badHandle(hwnd, "reach");
  }
  std::shared_ptr<Queue> q = serve ? myQueue() : nullptr;
  // Only a sent message follows the manual clock; the other requests are answered by the owner's listener at
  // once and wait in real time.
  const bool manual = serve && clock::isManual();
  // The deadline to the nanosecond (steady_clock is the monotonic clock): the wait ends at the time-out, not up
  // to a millisecond after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto due = [&] { return std::chrono::steady_clock::now() >= deadline; };
  for (;;) {
    if (q) serveSent(q);
    pollfd pfds[2] = {{fd, POLLIN, 0}, {q ? q->wake : -1, POLLIN, 0}};
    timespec limit{};  // manual: look once
    if (!manual && timeoutMs != clock::kInfinite) {
      const auto left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count());
      limit = timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    }
    const bool forever = !manual && timeoutMs == clock::kInfinite;
    const int n = ::ppoll(pfds, q ? 2 : 1, forever ? nullptr : &limit, nullptr);
    if (n > 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      Packet r;
      const bool got = recvPacket(fd, &r, 0);
      ::close(fd);
      if (!got || r.kind != kReply)
        return Error(errc::kBadHandle, "window " + std::to_string(hwnd) + " went away before it answered");
      if (r.status == errc::kBadParameter)
        return Error(errc::kBadParameter, "message " + hexText(p.message) + " cannot cross to another process");
      if (r.status != 0) return badHandle(hwnd, "reach");
      return r.result;
    }
    if (n > 0 && q) {
      q->drain();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (manual) (void)clock::manualTimeout(timeoutMs);
    if (manual || (timeoutMs != clock::kInfinite && due())) {
      ::close(fd);
      return Error(errc::kTimeout, "window " + std::to_string(hwnd) + " of process " + std::to_string(*pid) +
                                       " did not answer message " + hexText(p.message) + " within " +
                                       std::to_string(timeoutMs) + " ms");
    }
  }
}

// Handles every message sent to the calling thread that is waiting.
void serveSent(const std::shared_ptr<Queue>& q) {
  for (;;) {
    SentItem item;
    {
      std::lock_guard lock(state().mu);
      if (q->sent.empty()) return;
      item = std::move(q->sent.front());
      q->sent.pop_front();
    }
    bool alive;
    {
      std::lock_guard lock(state().mu);
      alive = findLocked(item.hwnd) != nullptr;
    }
    const LRESULT r = alive ? callProc(item.hwnd, item.message, item.wParam, item.lParam) : 0;
    if (item.complete) item.complete(alive, r);
  }
}

bool isDescendantLocked(HWND child, HWND ancestor) {
  for (Window* w = findLocked(child); w; w = w->parent ? findLocked(w->parent) : nullptr) {
    if (w->hwnd == ancestor) return true;
    if (!w->parent) break;
  }
  return false;
}

bool matchesFilterLocked(const MSG& m, HWND filter) {
  return filter == 0 || (m.hwnd != 0 && isDescendantLocked(m.hwnd, filter));
}

// One step of the queue: serves sent messages and input, returns a message when one is ready. wait: block until
// one is ready (the manual clock advances to the next timer, or WouldBlockForever).
enum class Step { kMessage, kQuit, kNone };
Step nextMessage(MSG& out, HWND filter, bool remove, bool wait) {
  auto q = myQueue();
  internal::writeHeldRows();
  // A visible process draws what changed and takes the person's input at every look at the queue, also from
  // loops that only peek while they work.
  if (internal::visible())
    if (Backend* b = drawingBackend()) b->pump();
  bool served = false;  // a sent message was handled: the caller's loop gets a WM_NULL to look at its state
  for (;;) {
    {
      std::unique_lock lock(state().mu);
      served = served || !q->sent.empty();
    }
    serveSent(q);
    std::unique_lock lock(state().mu);
    if (!q->sent.empty()) continue;
    for (auto it = q->posts.begin(); it != q->posts.end(); ++it) {
      if (!matchesFilterLocked(*it, filter)) continue;
      out = *it;
      if (remove) q->posts.erase(it);
      return Step::kMessage;
    }
    if (!q->input.empty()) {
      InputItem item = std::move(q->input.front());
      q->input.pop_front();
      lock.unlock();
      item.fn();
      *item.done = true;
      // Input becomes a message of its own, so that a loop waiting for it sees it was handled.
      out = MSG{0, WM_NULL, 0, 0, clock::tickMs()};
      return Step::kMessage;
    }
    // Timers are due to the microsecond, so the wait below ends at the due moment, not up to a millisecond
    // after it; the messages carry the millisecond tick.
    const uint64_t nowUs = clock::tickUs();
    const uint64_t now = nowUs / 1000;
    uint64_t nextDue = internal::kNoDue;
    for (Timer& t : q->timers) {
      if (filter && !(t.hwnd && isDescendantLocked(t.hwnd, filter))) continue;
      if (t.dueUs <= nowUs) {
        out = MSG{t.hwnd, WM_TIMER, t.id, 0, now};
        if (remove) t.dueUs = nowUs + uint64_t{t.interval} * 1000;
        return Step::kMessage;
      }
      nextDue = std::min(nextDue, t.dueUs);
    }
    if (q->quit) {
      out = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, now};
      if (remove) q->quit = false;
      return Step::kQuit;
    }
    lock.unlock();
    if (!wait) return Step::kNone;
    if (served) {
      out = MSG{0, WM_NULL, 0, 0, now};
      return Step::kMessage;
    }
    if (clock::isManual()) {
      if (nextDue == internal::kNoDue)
        throw WouldBlockForever("getMessage would wait forever: nothing is queued and no timer is set");
      clock::testing::advance((nextDue - nowUs + 999) / 1000);
      continue;
    }
    const int listening = listeningSocket();
    if (internal::waitForInput(q->wake, nextDue, listening)) serveWaitingRequests(listening);
    q->drain();
  }
}

// Puts the process's window state back (test reset): windows, rows, queues, timers, classes, listener.
void resetWindows() {
  stopListener();
  State& s = state();
  std::vector<HWND> mine;
  std::vector<SentItem> orphans;
  std::unordered_map<HWND, std::unique_ptr<Window>> dead;
  {
    std::lock_guard lock(s.mu);
    for (auto& [h, w] : s.windows)
      if (w->topLevel()) mine.push_back(h);
    dead.swap(s.windows);
    s.classes.clear();
    for (auto& [tid, q] : s.queues) {
      for (SentItem& item : q->sent) orphans.push_back(std::move(item));
      q->sent.clear();
      q->posts.clear();
      q->input.clear();
      q->timers.clear();
      q->quit = false;
      q->focus = 0;
    }
    s.blockNext = s.blockEnd = 0;
    s.home.clear();
  }
  for (SentItem& o : orphans)
    if (o.complete) o.complete(false, 0);
  deleteRows(mine);
  std::lock_guard lock(s.dbMu);
  s.db.reset();
  s.dbHome.clear();
  s.written.clear();
  s.owners.clear();
  s.held.clear();
  gRowsHeld.store(false, std::memory_order_relaxed);
}
const platform::testing::ResetHook kWindowsResetRegistered(&resetWindows);

}  // namespace

// --- ahead of the first window ------------------------------------------------------------------------------

Result<void> listenAhead() {
  std::lock_guard lock(state().mu);
  return ensureListenerLocked();
}

void keepListenerBesideCaller() {
  State& s = state();
  // The process is ending: a lock held by a thread that waits for this one is left alone.
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock() || !s.listener.thread.joinable()) return;
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Best effort: where either thread may not be held to the processor, both stay as they were.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
  (void)::pthread_setaffinity_np(s.listener.thread.native_handle(), sizeof one, &one);
}

// --- classes and windows -----------------------------------------------------------------------------------

Result<void> registerClass(std::string_view className, WindowProc proc) {
  if (className.empty() || !proc)
    return Error(errc::kBadParameter, "cannot register a window class without a name and a procedure");
  std::lock_guard lock(state().mu);
  state().classes[std::string(className)] = std::move(proc);
  return success();
}

bool isClassRegistered(std::string_view className) {
  std::lock_guard lock(state().mu);
  return state().classes.count(std::string(className)) != 0;
}

Result<HWND> createWindow(const CreateParams& params) {
  (void)backendName();  // the first window of the process chooses its back end, on the thread that draws
  State& s = state();
  auto w = std::make_unique<Window>();
  const bool top = !(params.style & WS_CHILD);
  HWND hwnd;
  {
    std::lock_guard lock(s.mu);
    auto cls = s.classes.find(params.className);
    if (cls == s.classes.end())
      return Error(errc::kNotFound, "cannot create a window of class '" + params.className + "': no such class");
    if ((params.style & WS_CHILD) && !findLocked(params.parent))
      return badHandle(params.parent, "create a child of");
    RETURN_IF_ERROR(ensureListenerLocked());
    w->cls = cls->first;
    w->proc = cls->second;
    w->title = params.title;
    w->style = params.style;
    w->id = params.id;
    w->rect = params.rect;
    w->enabled = !(params.style & WS_DISABLED);
    w->minimised = (params.style & WS_MINIMIZE) != 0;
    w->visible = false;
    w->thread = gettidNow();
    if (params.style & WS_CHILD) {
      w->parent = params.parent;
    } else {
      w->owner = params.parent;
    }
    if (top && tlsRowBatches == 0 && !handleLeftLocked()) {
      // Listed here and its row added with the new block's reservation, in one transaction.
      ASSIGN_OR_RETURN(hwnd, addWithNewBlockLocked(w));
    } else {
      ASSIGN_OR_RETURN(hwnd, newHandleLocked());
      w->hwnd = hwnd;
      if (!top) findLocked(params.parent)->kids.push_back(hwnd);
    }
  }
  // The window is known to this process before its row tells other processes about it: a request that
  // another process sends as soon as it sees the row must find the window here.
  if (w) {
    const Window row = *w;
    {
      std::lock_guard lock(s.mu);
      s.windows.emplace(hwnd, std::move(w));
    }
    if (top) {
      if (auto r = insertRow(row); !r) {
        std::unique_ptr<Window> unlisted;  // freed after the lock
        std::lock_guard lock(s.mu);
        if (auto it = s.windows.find(hwnd); it != s.windows.end()) {
          unlisted = std::move(it->second);
          s.windows.erase(it);
        }
        return r.error();
      }
    }
  }
  if (callProc(hwnd, WM_CREATE, 0, 0) == -1) {
    (void)destroyWindow(hwnd);
    return Error(errc::kInitFailed, "cannot create a window of class '" + params.className + "': WM_CREATE refused");
  }
  internal::noteChanged(hwnd);
  if (params.style & WS_VISIBLE) (void)showWindow(hwnd, (params.style & WS_MINIMIZE) ? SW_SHOWMINIMIZED : SW_SHOW);
  return hwnd;
}

RowBatch::RowBatch() { ++tlsRowBatches; }

RowBatch::~RowBatch() {
  if (--tlsRowBatches == 0) internal::writeHeldRows();
}

void internal::writeHeldRows() {
  if (!gRowsHeld.load(std::memory_order_relaxed)) return;
  // Opening the connection writes what is held.
  if (auto r = withDb([](Db&) -> Result<void> { return success(); }); !r)
    reportDbError(r.error(), "write the windows' rows");
}

Result<void> destroyWindow(HWND hwnd) {
  State& s = state();
  std::vector<HWND> kids;
  {
    std::lock_guard lock(s.mu);
    Window* w = findLocked(hwnd);
    if (!w) return badHandle(hwnd, "destroy");
    kids = w->kids;
  }
  for (HWND k : kids) (void)destroyWindow(k);
  (void)callProc(hwnd, WM_DESTROY, 0, 0);
  bool top = false;
  std::vector<SentItem> orphans;
  std::unique_ptr<Window> dead;  // freed after the lock, with the data it owns
  {
    std::lock_guard lock(s.mu);
    Window* w = findLocked(hwnd);
    if (!w) return success();  // destroyed by its own WM_DESTROY
    top = w->topLevel();
    if (Window* p = w->parent ? findLocked(w->parent) : nullptr) std::erase(p->kids, hwnd);
    if (auto q = s.queues.find(w->thread); q != s.queues.end()) {
      std::erase_if(q->second->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
      if (q->second->focus == hwnd) q->second->focus = 0;
      // Messages sent to the window that it will never handle fail now rather than at their time-out.
      for (auto it = q->second->sent.begin(); it != q->second->sent.end();) {
        if (it->hwnd == hwnd) {
          orphans.push_back(std::move(*it));
          it = q->second->sent.erase(it);
        } else {
          ++it;
        }
      }
    }
    dead = std::move(s.windows[hwnd]);
    s.windows.erase(hwnd);
  }
  for (SentItem& o : orphans)
    if (o.complete) o.complete(false, 0);
  if (top) deleteRows({hwnd});
  internal::noteChanged(hwnd);
  return success();
}

bool isWindow(HWND hwnd) {
  if (hwnd == 0) return false;
  {
    std::lock_guard lock(state().mu);
    if (findLocked(hwnd)) return true;
  }
  return foreignRow(hwnd).has_value();
}

HWND findWindow(std::optional<std::string_view> cls, std::optional<std::string_view> title) {
  auto r = rows(findCondition(cls.has_value(), title.has_value()), [&](Statement& q) {
    if (cls) q.bind(1, *cls);
    if (title) q.bind(2, *title);
  });
  if (!r) {
    reportDbError(r.error(), "find a window");
    return 0;
  }
  return r->empty() ? 0 : r->front().hwnd;
}

std::vector<HWND> topLevelWindows() {
  std::vector<HWND> out;
  auto r = rows("", {});
  if (!r) {
    reportDbError(r.error(), "list windows");
    return out;
  }
  for (const Row& row : *r) out.push_back(row.hwnd);
  return out;
}

std::vector<HWND> threadWindows() {
  const uint32_t tid = gettidNow();
  std::vector<HWND> out;
  std::lock_guard lock(state().mu);
  for (auto& [h, w] : state().windows)
    if (w->topLevel() && w->thread == tid) out.push_back(h);
  std::sort(out.begin(), out.end());
  return out;
}

std::string className(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) return w->cls;
  }
  auto row = foreignRow(hwnd);
  return row ? row->cls : std::string();
}

uint32_t windowProcessId(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (findLocked(hwnd)) return static_cast<uint32_t>(::getpid());
  }
  if (auto row = foreignRow(hwnd)) return static_cast<uint32_t>(row->pid);
  return 0;
}

uint32_t windowThreadId(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) return w->thread;
  }
  if (auto row = foreignRow(hwnd)) return row->thread;
  return 0;
}

uint32_t currentThreadId() { return gettidNow(); }

HWND getParent(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? (w->parent ? w->parent : w->owner) : 0;
}

bool isChildWindow(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w && !w->topLevel();
}

std::vector<HWND> children(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? w->kids : std::vector<HWND>{};
}

HWND getDlgItem(HWND parent, int32_t id) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(parent);
  if (!w) return 0;
  for (HWND k : w->kids)
    if (Window* c = findLocked(k); c && c->id == id) return k;
  return 0;
}

int32_t getDlgCtrlId(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? w->id : 0;
}

// --- state ---------------------------------------------------------------------------------------------------

namespace {
// A request about a foreign top-level window; value is the owner's answer, false when it cannot be reached.
LRESULT foreignOp(HWND hwnd, PacketKind kind, WPARAM w) {
  Packet p;
  p.kind = kind;
  p.wParam = w;
  auto r = askOwner(hwnd, p, settings().sendMessageTimeoutMs, false);
  return r ? *r : 0;
}
}  // namespace

bool showWindow(HWND hwnd, int command) {
  bool known = false;
  const bool before = showLocal(hwnd, command, &known);
  if (known) return before;
  return foreignOp(hwnd, kShow, static_cast<WPARAM>(command)) != 0;
}

bool isWindowVisible(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) {
      while (w->visible && w->parent) w = findLocked(w->parent);
      return w && w->visible;
    }
  }
  auto row = foreignRow(hwnd);
  return row && row->visible;
}

bool hasVisibleFlag(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w && w->visible;
}

bool isIconic(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) return w->minimised;
  }
  auto row = foreignRow(hwnd);
  return row && row->minimised;
}

bool enableWindow(HWND hwnd, bool enable) {
  bool known = false;
  const bool wasDisabled = enableLocal(hwnd, enable, &known);
  if (known) return wasDisabled;
  return foreignOp(hwnd, kEnable, enable ? 1 : 0) != 0;
}

bool isWindowEnabled(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) return w->enabled;
  }
  auto row = foreignRow(hwnd);
  return row && row->enabled;
}

bool bringWindowToTop(HWND hwnd) {
  bool known = false;
  const bool r = topLocal(hwnd, &known);
  if (known) return r;
  return foreignOp(hwnd, kTop, 0) != 0;
}

bool setForegroundWindow(HWND hwnd) { return bringWindowToTop(hwnd); }

HWND getForegroundWindow() {
  auto r = rows("WHERE visible = 1", {});
  return r && !r->empty() ? r->front().hwnd : 0;
}

HWND setFocus(HWND hwnd) {
  auto q = myQueue();
  HWND old;
  {
    std::lock_guard lock(state().mu);
    old = q->focus;
    if (hwnd != 0) {
      Window* w = findLocked(hwnd);
      if (!w || w->thread != q->thread || !w->enabled) return old;
      for (Window* a = w; a; a = a->parent ? findLocked(a->parent) : nullptr) {
        if (!a->visible && !a->topLevel()) return old;
        if (!a->parent) break;
      }
    }
    q->focus = hwnd;
  }
  if (old != hwnd) internal::noteChanged(hwnd ? hwnd : old);
  if (old && old != hwnd) (void)callProc(old, WM_KILLFOCUS, hwnd, 0);
  if (hwnd && old != hwnd) (void)callProc(hwnd, WM_SETFOCUS, old, 0);
  return old;
}

HWND getFocus() {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  return q->focus && findLocked(q->focus) ? q->focus : 0;
}

bool setWindowPos(HWND hwnd, HWND insertAfter, const Rect& rect, uint32_t flags) {
  const bool order = (flags & SWP_NOZORDER) == 0;
  if (order && insertAfter != HWND_TOP && insertAfter != HWND_BOTTOM) return false;
  bool known = false;
  {
    std::lock_guard lock(state().mu);
    known = findLocked(hwnd) != nullptr;
  }
  if (!known) {
    if (!foreignRow(hwnd)) return false;
    bool ok = true;
    if (order) ok = foreignOp(hwnd, insertAfter == HWND_TOP ? kTop : kBottom, 0) != 0;
    if (flags & SWP_SHOWWINDOW) (void)foreignOp(hwnd, kShow, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) (void)foreignOp(hwnd, kShow, SW_HIDE);
    return ok;
  }
  if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
    const Rect old = getWindowRect(hwnd);
    Rect next = old;
    if (!(flags & SWP_NOMOVE)) next = Rect{rect.left, rect.top, rect.left + old.width(), rect.top + old.height()};
    if (!(flags & SWP_NOSIZE)) {
      next.right = next.left + rect.width();
      next.bottom = next.top + rect.height();
    }
    if (next != old) (void)moveWindow(hwnd, next);
  }
  if (order) {
    bool still = false;
    if (insertAfter == HWND_TOP) {
      // A child's place among its siblings is not kept; only a top-level window is raised.
      bool topLevel = false;
      {
        std::lock_guard lock(state().mu);
        Window* w = findLocked(hwnd);
        topLevel = w && w->topLevel();
      }
      if (topLevel) (void)topLocal(hwnd, &still);
    } else {
      (void)bottomLocal(hwnd, &still);
    }
  }
  if (flags & SWP_SHOWWINDOW) (void)showWindow(hwnd, SW_SHOWNA);
  if (flags & SWP_HIDEWINDOW) (void)showWindow(hwnd, SW_HIDE);
  return true;
}

bool moveWindow(HWND hwnd, const Rect& rect) {
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    if (!w) return false;
    w->rect = rect;
  }
  internal::noteChanged(hwnd);
  (void)callProc(hwnd, WM_SIZE, 0, (static_cast<LPARAM>(rect.height()) << 16) | (rect.width() & 0xFFFF));
  return true;
}

Rect getWindowRect(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? w->rect : Rect{};
}

Rect getClientRect(HWND hwnd) {
  const Rect r = getWindowRect(hwnd);
  return Rect{0, 0, r.width(), r.height()};
}

bool setWindowText(HWND hwnd, std::string_view text) {
  {
    std::lock_guard lock(state().mu);
    if (!findLocked(hwnd)) return false;
  }
  std::string copy(text);
  return callProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) != 0;
}

void setStoredText(HWND hwnd, std::string_view text) {
  Window copy;
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(hwnd);
    if (!w) return;
    w->title = std::string(text);
    copy = *w;
  }
  internal::noteChanged(hwnd);
  if (copy.topLevel()) updateRow(copy);
}

std::string getWindowText(HWND hwnd) {
  {
    std::lock_guard lock(state().mu);
    if (Window* w = findLocked(hwnd)) return w->title;
  }
  auto row = foreignRow(hwnd);
  return row ? row->title : std::string();
}

bool setProp(HWND hwnd, std::string_view name, int64_t value) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  if (!w) return false;
  w->props[text::toLowerAscii(name)] = value;
  return true;
}

std::optional<int64_t> getProp(HWND hwnd, std::string_view name) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  if (!w) return std::nullopt;
  auto it = w->props.find(text::toLowerAscii(name));
  if (it == w->props.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> removeProp(HWND hwnd, std::string_view name) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  if (!w) return std::nullopt;
  auto it = w->props.find(text::toLowerAscii(name));
  if (it == w->props.end()) return std::nullopt;
  const int64_t v = it->second;
  w->props.erase(it);
  return v;
}

void setUserData(HWND hwnd, void* data) {
  std::lock_guard lock(state().mu);
  if (Window* w = findLocked(hwnd)) w->user = data;
}

void attachData(HWND hwnd, std::shared_ptr<void> data) {
  std::shared_ptr<void> old;  // freed outside the lock
  std::lock_guard lock(state().mu);
  if (Window* w = findLocked(hwnd)) {
    old = std::move(w->attached);
    w->attached = std::move(data);
  }
}

void* attachedData(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? w->attached.get() : nullptr;
}

void* userData(HWND hwnd) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  return w ? w->user : nullptr;
}

// --- the system menu -----------------------------------------------------------------------------------------

HMENU getSystemMenu(HWND hwnd, bool revert) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(hwnd);
  if (!w || !w->topLevel()) return 0;
  if (revert || !w->systemMenu) w->systemMenu = standardSystemMenu();
  return hwnd;
}

bool appendMenu(HMENU menu, uint32_t flags, uint32_t id, std::string_view text) {
  MenuItem item{flags, id, std::string(text)};
  if (flags & MF_SEPARATOR) item = MenuItem{MF_SEPARATOR, 0, ""};
  {
    std::lock_guard lock(state().mu);
    Window* w = findLocked(menu);
    if (!w || !w->topLevel() || !w->systemMenu) return false;
    w->systemMenu->push_back(item);
  }
  internal::noteChanged(menu);
  recorder().event("menu", {{"hwnd", std::to_string(menu)},
                            {"flags", hexText(item.flags)},
                            {"id", std::to_string(item.id)},
                            {"text", item.text}});
  return true;
}

std::vector<MenuItem> menuItems(HMENU menu) {
  std::lock_guard lock(state().mu);
  Window* w = findLocked(menu);
  if (!w || !w->topLevel() || !w->systemMenu) return {};
  return *w->systemMenu;
}

Result<void> chooseSystemMenuItem(HWND hwnd, uint32_t id) {
  bool known = false;
  uint32_t status = chooseLocal(hwnd, id, &known);
  if (!known) {
    if (!foreignRow(hwnd)) return badHandle(hwnd, "choose a system-menu item of");
    Packet p;
    p.kind = kChooseMenu;
    p.wParam = id;
    ASSIGN_OR_RETURN(LRESULT r, askOwner(hwnd, p, settings().sendMessageTimeoutMs, false));
    status = static_cast<uint32_t>(r);
  }
  if (status == errc::kNotFound)
    return Error(errc::kNotFound, "cannot choose item " + std::to_string(id) + " of the system menu of window " +
                                      std::to_string(hwnd) + ": no such enabled item");
  if (status != 0) return badHandle(hwnd, "choose a system-menu item of");
  return success();
}

// --- messages ------------------------------------------------------------------------------------------------

uint32_t registerWindowMessage(std::string_view name) {
  if (name.empty()) return 0;
  auto r = withDb([&](Db& db) -> Result<uint32_t> {
    // A name registered before (by this program's last start, or by another program of the home) is read
    // without the write lock; a new one is looked up again under it, so two processes agree on its number.
    {
      ASSIGN_OR_RETURN(Statement q, db.prepare(kSelectMessage));
      ASSIGN_OR_RETURN(bool found, q.bind(1, name).step());
      if (found) return static_cast<uint32_t>(q.int64(0));
    }
    ASSIGN_OR_RETURN(Transaction t, Transaction::begin(db));
    ASSIGN_OR_RETURN(Statement q, db.prepare(kSelectMessage));
    ASSIGN_OR_RETURN(bool found, q.bind(1, name).step());
    if (found) return static_cast<uint32_t>(q.int64(0));
    ASSIGN_OR_RETURN(Statement m, db.prepare("SELECT coalesce(max(number), ?) + 1 FROM messages"));
    RETURN_IF_ERROR(m.bind(1, int64_t{kFirstRegistered - 1}).step());
    const int64_t number = m.int64(0);
    if (number > kLastRegistered)
      return Error(errc::kNotEnoughMemory, "cannot register message '" + std::string(name) + "': no numbers left");
    ASSIGN_OR_RETURN(Statement ins, db.prepare("INSERT INTO messages VALUES (?, ?)"));
    RETURN_IF_ERROR(ins.bind(1, number).bind(2, name).run());
    RETURN_IF_ERROR(t.commit());
    return static_cast<uint32_t>(number);
  });
  if (!r) {
    reportDbError(r.error(), "register a message");
    return 0;
  }
  return *r;
}

Result<void> postMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  State& s = state();
  if (hwnd == HWND_BROADCAST) {
    if (!crossesProcesses(message))
      return Error(errc::kBadParameter, "message " + hexText(message) + " cannot be broadcast");
    for (HWND h : topLevelWindows()) (void)postMessage(h, message, wParam, lParam);
    return success();
  }
  if (hwnd == 0) return postThreadMessage(0, message, wParam, lParam);
  {
    std::lock_guard lock(s.mu);
    if (Window* w = findLocked(hwnd)) {
      auto q = queueOfLocked(w->thread);
      q->posts.push_back(MSG{hwnd, message, wParam, lParam, clock::tickMs()});
      q->signal();
      return success();
    }
  }
  if (!crossesProcesses(message))
    return Error(errc::kBadParameter, "message " + hexText(message) + " cannot be posted to another process");
  Packet p;
  p.kind = kPost;
  p.message = message;
  p.wParam = wParam;
  p.lParam = lParam;
  auto r = askOwner(hwnd, p, kPostAckMs, false);
  if (!r) return r.error();
  return success();
}

Result<void> postThreadMessage(uint32_t threadId, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(state().mu);
  if (threadId == 0) threadId = gettidNow();
  auto it = state().queues.find(threadId);
  if (it == state().queues.end() && threadId != gettidNow())
    return Error(errc::kBadParameter, "cannot post to thread " + std::to_string(threadId) + ": it has no queue");
  auto q = queueOfLocked(threadId);
  q->posts.push_back(MSG{0, message, wParam, lParam, clock::tickMs()});
  q->signal();
  return success();
}

Result<LRESULT> sendMessageTimeout(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam, uint32_t timeoutMs) {
  State& s = state();
  if (hwnd == HWND_BROADCAST) return Error(errc::kBadParameter, "cannot send to every window: post instead");
  const uint32_t me = gettidNow();
  std::shared_ptr<Queue> target;
  bool local = false;
  {
    std::lock_guard lock(s.mu);
    if (Window* w = findLocked(hwnd)) {
      local = true;
      if (w->thread != me) target = queueOfLocked(w->thread);
    }
  }
  if (!local) {
    if (!crossesProcesses(message))
      return Error(errc::kBadParameter, "message " + hexText(message) + " cannot be sent to another process");
    Packet p;
    p.kind = kSend;
    p.message = message;
    p.wParam = wParam;
    p.lParam = lParam;
    return askOwner(hwnd, p, timeoutMs, true);
  }
  if (!target) return callProc(hwnd, message, wParam, lParam);
  {
    // Another thread of this process: queue it there and wait, serving what is sent to this thread.
    struct Reply {
      bool done = false, ok = false;
      LRESULT result = 0;
    };
    auto reply = std::make_shared<Reply>();
    auto mine = myQueue();
    {
      std::lock_guard lock(s.mu);
      target->sent.push_back(SentItem{hwnd, message, wParam, lParam, [reply, mine](bool ok, LRESULT r) {
                                        {
                                          std::lock_guard l(state().mu);
                                          reply->done = true;
                                          reply->ok = ok;
                                          reply->result = r;
                                        }
                                        mine->signal();
                                      }});
      target->signal();
    }
    // The deadline in microseconds: counted in whole milliseconds of the tick, the wait could end up to 1 ms
    // before the time-out.
    const uint64_t deadline =
        timeoutMs == clock::kInfinite ? internal::kNoDue : clock::tickUs() + uint64_t{timeoutMs} * 1000;
    for (;;) {
      serveSent(mine);
      {
        std::lock_guard lock(s.mu);
        if (reply->done) {
          if (!reply->ok) return badHandle(hwnd, "send to");
          return reply->result;
        }
      }
      if (clock::isManual() || (timeoutMs != clock::kInfinite && clock::tickUs() >= deadline)) {
        if (clock::isManual()) (void)clock::manualTimeout(timeoutMs);
        return Error(errc::kTimeout, "window " + std::to_string(hwnd) + " did not answer message " +
                                         hexText(message) + " within " + std::to_string(timeoutMs) + " ms");
      }
      internal::waitForInput(mine->wake, deadline);
      mine->drain();
    }
  }
}

LRESULT sendMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  auto r = sendMessageTimeout(hwnd, message, wParam, lParam, settings().sendMessageTimeoutMs);
  tlsLastError = r.code();
  return r ? *r : 0;
}

uint32_t lastError() { return tlsLastError; }

bool getMessage(MSG& msg, HWND hwnd) { return nextMessage(msg, hwnd, true, true) == Step::kMessage; }

bool peekMessage(MSG& msg, HWND hwnd, uint32_t flags) {
  return nextMessage(msg, hwnd, (flags & PM_REMOVE) != 0, false) != Step::kNone;
}

LRESULT dispatchMessage(const MSG& msg) {
  if (msg.message == WM_TIMER) {
    TimerProc cb;
    {
      std::lock_guard lock(state().mu);
      auto q = queueOfLocked(gettidNow());
      for (Timer& t : q->timers)
        if (t.hwnd == msg.hwnd && t.id == msg.wParam) cb = t.callback;
    }
    if (cb) {
      cb(msg.hwnd, static_cast<uint32_t>(msg.wParam), msg.time);
      return 0;
    }
  }
  if (msg.hwnd == 0) return 0;
  return callProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

bool isDialogMessage(HWND dialog, const MSG& msg) {
  {
    std::lock_guard lock(state().mu);
    if (!msg.hwnd || !isDescendantLocked(msg.hwnd, dialog)) return false;
  }
  if (msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE)) {
    const int id = msg.wParam == VK_RETURN ? IDOK : IDCANCEL;
    (void)callProc(dialog, WM_COMMAND, makeWParam(id, 0), getDlgItem(dialog, id));
    return true;
  }
  (void)dispatchMessage(msg);
  return true;
}

void postQuitMessage(int exitCode) {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  q->quit = true;
  q->quitCode = exitCode;
  q->signal();
}

LRESULT defWindowProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      (void)destroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      switch (static_cast<uint32_t>(wParam) & 0xFFF0) {
        case SC_CLOSE: (void)sendMessage(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: (void)showWindow(hwnd, SW_MINIMIZE); break;
        case SC_RESTORE: (void)showWindow(hwnd, SW_RESTORE); break;
        default: break;
      }
      return 0;
    case WM_SETTEXT:
      setStoredText(hwnd, lParam ? reinterpret_cast<const char*>(lParam) : "");
      return 1;
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(getWindowText(hwnd).size());
    default:
      return 0;
  }
}

bool runLoopUntil(const std::function<bool()>& done, const std::function<bool(int)>& idle) {
  int idleCount = 0;
  for (;;) {
    if (done && done()) return true;
    if (idle) {
      while (queueIdle() && idle(idleCount)) {
        ++idleCount;
        if (done && done()) return true;
      }
    }
    MSG m;
    if (!getMessage(m)) {
      postQuitMessage(static_cast<int>(m.wParam));  // for the enclosing loop
      return false;
    }
    idleCount = 0;
    translateAndDispatch(m);
  }
}

void translateAndDispatch(const MSG& m) {
  HWND top = 0;
  {
    std::lock_guard lock(state().mu);
    for (Window* w = findLocked(m.hwnd); w; w = w->parent ? findLocked(w->parent) : nullptr) {
      top = w->hwnd;
      if (!w->parent) break;
    }
  }
  if (top && text::equalNoCase(className(top), kDialogClassName) && isDialogMessage(top, m)) return;
  (void)dispatchMessage(m);
}

// --- timers --------------------------------------------------------------------------------------------------

uint32_t setTimer(HWND hwnd, uint32_t id, uint32_t intervalMs, TimerProc callback) {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  if (hwnd) {
    Window* w = findLocked(hwnd);
    if (!w || w->thread != q->thread) return 0;
  } else {
    id = q->nextThreadTimer++;
  }
  const uint32_t interval = std::max<uint32_t>(intervalMs, 1);
  const uint64_t due = clock::tickUs() + uint64_t{interval} * 1000;
  for (Timer& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.interval = interval;
      t.dueUs = due;
      t.callback = std::move(callback);
      return id;
    }
  }
  q->timers.push_back(Timer{hwnd, id, interval, due, std::move(callback)});
  q->signal();
  return id;
}

bool killTimer(HWND hwnd, uint32_t id) {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  return std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
}

// --- script input --------------------------------------------------------------------------------------------

std::shared_ptr<bool> postInput(std::function<void()> fn) {
  auto q = myQueue();
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(state().mu);
  q->input.push_back(InputItem{std::move(fn), done});
  q->signal();
  return done;
}

bool queueIdle() {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  if (!q->sent.empty() || !q->posts.empty() || !q->input.empty() || q->quit) return false;
  const uint64_t now = clock::tickUs();
  for (const Timer& t : q->timers)
    if (t.dueUs <= now) return false;
  return true;
}

void dispatchQueuedOnce() {
  auto q = myQueue();
  serveSent(q);
  std::deque<MSG> posts;
  {
    std::lock_guard lock(state().mu);
    posts.swap(q->posts);
  }
  for (const MSG& m : posts) translateAndDispatch(m);
}

bool hasTimers() {
  auto q = myQueue();
  std::lock_guard lock(state().mu);
  return !q->timers.empty();
}

}  // namespace platform::ui
