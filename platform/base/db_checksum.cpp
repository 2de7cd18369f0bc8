#include "platform/base/db_checksum.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::detail {
namespace {

// The write-ahead index's lock that SQLite holds exclusively while it rebuilds the index from the log (a first
// open after the last connection closed). It holds the writer's lock as well then, so no connection of any
// process changes the log until it lets the lock go.
constexpr int kRecoverLock = 2;
// While the index is rebuilt SQLite reads the whole log frame by frame (a page and its frame header a read); the
// layer reads ahead in blocks of this size instead, one read where SQLite would make fifteen.
constexpr int kReadAheadBytes = 64 * 1024;
// SQLite appends a frame to the log in two writes, its header and its page: two system calls a page, where a
// large transaction writes thousands. The layer gathers the log's appends in a block of this size and writes
// it in one call: when it is full, when a frame that commits has been appended whole (so a transaction is in
// the file before SQLite makes it known to any reader, as when each write went through), and before anything
// else is done with the log (a read, a write elsewhere, a sync, its size, a truncation, a lock, its close).
// SQLite's unix file layer writes less than 128 KiB in one call (it masks a larger count), hence 96 KiB.
constexpr int kWriteBehindBytes = 96 * 1024;
// The size of a frame's header in the log, and where in it a frame that commits records the database's size in
// pages (zero in every other frame).
constexpr int kFrameHeaderBytes = 24;
constexpr int kFrameCommitAt = 4;

// The log's bytes read ahead during one rebuild of the index.
struct ReadAhead {
  uint64_t rebuild = 0;        // the rebuild they were read in (ChecksumFile::rebuilds of the database file)
  sqlite3_int64 logSize = -1;  // the log's size, taken once per rebuild
  sqlite3_int64 start = 0;
  int length = 0;
  std::unique_ptr<unsigned char[]> bytes;
};

// One open file of the layer: the flags, then SQLite's own file object right behind it.
struct ChecksumFile {
  sqlite3_file base;
  bool checksums = false;       // (database file) its header reserves the checksum bytes
  ChecksumFile* main = nullptr;  // the database file: this one, or the log's
  ChecksumFile* log = nullptr;   // (database file) its log while open through this layer
  // (database file) the rebuilds of the write-ahead index this connection made, the one running included: odd
  // while one runs. Bytes read ahead in one rebuild are never served in another, nor after it.
  uint64_t rebuilds = 0;
  std::unique_ptr<ReadAhead> ahead;  // (log) bytes read ahead while the index is rebuilt
  // (log) appends not yet written: `behindLength` bytes that belong at `behindStart`; `commitAt` where the page
  // of a frame that commits begins, once its header is among them (written as soon as the page is), else -1.
  std::unique_ptr<unsigned char[]> behind;
  sqlite3_int64 behindStart = 0;
  int behindLength = 0;
  sqlite3_int64 commitAt = -1;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  // Pages of the database file itself carry checksums. Pages in the write-ahead log are left exactly as SQLite
  // hands them over: each frame of the log is covered by the log's own checksum, computed over those very
  // bytes, which is what tells a committed frame from a torn one when the log is replayed after a process
  // ended without closing. A page gets its checksum when the checkpoint copies it into the database file.
  bool on() const { return main == this && checksums; }
};

sqlite3_vfs* origin(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
ChecksumFile* self(sqlite3_file* f) { return reinterpret_cast<ChecksumFile*>(f); }

bool isPage(int amount) { return amount >= 512 && amount <= 65536 && (amount & (amount - 1)) == 0; }

// Two running sums over the page's 64-bit words (a Fletcher sum): any change of one word, and the order of the
// words, moves the result. A page of zeros sums to zero (a page SQLite has not written yet reads as zeros).
uint64_t pageSum(const unsigned char* page, int amount) {
  uint64_t a = 0;
  uint64_t b = 0;
  const int words = (amount - kChecksumBytes) / 8;
  for (int i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, page + i * 8, 8);
    a += w;
    b += a;
  }
  return a ^ (b << 1 | b >> 63);
}

// Page 1 begins with the file's header, which says how many bytes each page reserves at its end. It is seen
// read or written at the start of the database file, or as a page of the log (a new file's first pages, a
// vacuum that adds the reserve, go to the log first, page 1 before the others).
constexpr char kHeaderMagic[16] = "SQLite format 3";
void noteHeader(ChecksumFile& f, const void* data, int amount, sqlite3_int64 offset) {
  if (f.main == nullptr || amount < 100) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool atStart = &f == f.main && offset == 0;
  if (atStart || (isPage(amount) && std::memcmp(bytes, kHeaderMagic, sizeof kHeaderMagic) == 0)) {
    f.main->checksums = bytes[20] == kChecksumBytes;
  }
}

// Writes the log's gathered appends. On a failure they are dropped: SQLite fails the call it is in and rolls
// the transaction back, and nothing it committed is among them (a commit's frames are written before it ends).
int writeBehind(ChecksumFile& c) {
  c.commitAt = -1;
  if (c.behindLength == 0) return SQLITE_OK;
  const int length = std::exchange(c.behindLength, 0);
  return c.real()->pMethods->xWrite(c.real(), c.behind.get(), length, c.behindStart);
}

bool isLog(const ChecksumFile& c) { return c.main != nullptr && c.main != &c; }

// An append to the log, gathered; false when it is left to the file itself (not an append to what is gathered,
// or too large for the block).
bool gather(ChecksumFile& c, const void* data, int amount, sqlite3_int64 offset, int* rc) {
  if (amount <= 0 || amount > kWriteBehindBytes || offset < 0) return false;
  if (c.behindLength > 0 && offset != c.behindStart + c.behindLength) return false;
  if (c.behindLength + amount > kWriteBehindBytes) {
    *rc = writeBehind(c);
    if (*rc != SQLITE_OK) return true;
  }
  if (!c.behind) c.behind = std::make_unique_for_overwrite<unsigned char[]>(kWriteBehindBytes);
  if (c.behindLength == 0) c.behindStart = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::memcpy(c.behind.get() + c.behindLength, bytes, static_cast<size_t>(amount));
  c.behindLength += amount;
  if (amount == kFrameHeaderBytes) {
    uint32_t pages;
    std::memcpy(&pages, bytes + kFrameCommitAt, sizeof pages);
    // The frame's page follows its header; the commit is written once the page is there.
    if (pages != 0) c.commitAt = offset + kFrameHeaderBytes;
  } else if (c.commitAt >= 0 && offset >= c.commitAt) {
    *rc = writeBehind(c);
  }
  return true;
}

int xClose(sqlite3_file* f) {
  ChecksumFile* c = self(f);
  sqlite3_file* r = c->real();
  const int written = r->pMethods ? writeBehind(*c) : SQLITE_OK;
  if (isLog(*c) && c->main->log == c) c->main->log = nullptr;
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  c->~ChecksumFile();
  return written != SQLITE_OK ? written : rc;
}

bool rebuilding(const ChecksumFile& log) {
  return log.main != nullptr && log.main != &log && (log.main->rebuilds & 1) != 0;
}

// A read of the log while the index is rebuilt: served from the bytes read ahead, which are read again from the
// offset asked for when they do not hold all of it. False when the read is left to the file itself (a read
// past the log's end or larger than a block, a failed read).
bool readAhead(ChecksumFile& log, void* data, int amount, sqlite3_int64 offset) {
  if (amount <= 0 || amount > kReadAheadBytes || offset < 0) return false;
  if (!log.ahead) log.ahead = std::make_unique<ReadAhead>();
  ReadAhead& a = *log.ahead;
  if (a.rebuild != log.main->rebuilds) {
    a.rebuild = log.main->rebuilds;
    a.length = 0;
    if (log.real()->pMethods->xFileSize(log.real(), &a.logSize) != SQLITE_OK) a.logSize = -1;
  }
  if (a.logSize < 0 || offset + amount > a.logSize) return false;
  if (a.length == 0 || offset < a.start || offset + amount > a.start + a.length) {
    if (!a.bytes) a.bytes = std::make_unique_for_overwrite<unsigned char[]>(kReadAheadBytes);
    const int length = static_cast<int>(std::min<sqlite3_int64>(kReadAheadBytes, a.logSize - offset));
    a.length = 0;
    if (log.real()->pMethods->xRead(log.real(), a.bytes.get(), length, offset) != SQLITE_OK) return false;
    a.start = offset;
    a.length = length;
  }
  std::memcpy(data, a.bytes.get() + (offset - a.start), static_cast<size_t>(amount));
  return true;
}

int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  ChecksumFile& c = *self(f);
  if (const int rc = writeBehind(c); rc != SQLITE_OK) return rc;
  const bool rebuild = rebuilding(c);
  if (!rebuild && c.ahead) c.ahead.reset();
  if (!rebuild || !readAhead(c, data, amount, offset)) {
    const int rc = c.real()->pMethods->xRead(c.real(), data, amount, offset);
    if (rc != SQLITE_OK) return rc;
  }
  noteHeader(c, data, amount, offset);
  if (c.on() && isPage(amount)) {
    const auto* page = static_cast<const unsigned char*>(data);
    uint64_t stored;
    std::memcpy(&stored, page + amount - kChecksumBytes, kChecksumBytes);
    if (stored != pageSum(page, amount)) return SQLITE_IOERR_DATA;
  }
  return SQLITE_OK;
}

int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  ChecksumFile& c = *self(f);
  c.ahead.reset();
  noteHeader(c, data, amount, offset);
  if (isLog(c)) {
    int rc = SQLITE_OK;
    if (gather(c, data, amount, offset, &rc)) return rc;
    rc = writeBehind(c);
    if (rc != SQLITE_OK) return rc;
  }
  if (!c.on() || !isPage(amount)) return c.real()->pMethods->xWrite(c.real(), data, amount, offset);
  // The page is SQLite's own buffer: the checksum goes into a copy (made per write: a connection may close in
  // an exit handler, after the thread's own objects are gone).
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(data),
                                  static_cast<const unsigned char*>(data) + amount);
  const uint64_t sum = pageSum(copy.data(), amount);
  std::memcpy(copy.data() + amount - kChecksumBytes, &sum, kChecksumBytes);
  return c.real()->pMethods->xWrite(c.real(), copy.data(), amount, offset);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  self(f)->ahead.reset();
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real()->pMethods->xTruncate(self(f)->real(), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real()->pMethods->xSync(self(f)->real(), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real()->pMethods->xFileSize(self(f)->real(), size);
}
int xLock(sqlite3_file* f, int lock) {
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real()->pMethods->xLock(self(f)->real(), lock);
}
int xUnlock(sqlite3_file* f, int lock) {
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real()->pMethods->xUnlock(self(f)->real(), lock);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return self(f)->real()->pMethods->xCheckReservedLock(self(f)->real(), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (const int rc = writeBehind(*self(f)); rc != SQLITE_OK) return rc;
  // No memory-mapped reads: every page passes the check.
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    if (arg) *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return self(f)->real()->pMethods->xFileControl(self(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file* f) { return self(f)->real()->pMethods->xSectorSize(self(f)->real()); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return self(f)->real()->pMethods->xDeviceCharacteristics(self(f)->real());
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = self(f)->real();
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmMap(r, region, size, extend, out) : SQLITE_IOERR;
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  ChecksumFile& c = *self(f);
  sqlite3_file* r = c.real();
  // A lock let go ends what this connection did under it: appends gathered for the log go to the file first
  // (frames of a transaction rolled back too, which lie past the log's last commit as they would have).
  const int written = (flags & SQLITE_SHM_UNLOCK) != 0 && c.log != nullptr ? writeBehind(*c.log) : SQLITE_OK;
  const int rc = r->pMethods->iVersion >= 2 ? r->pMethods->xShmLock(r, offset, n, flags) : SQLITE_IOERR;
  // The index is rebuilt from the log while this connection holds the rebuild's lock exclusively.
  if (rc == SQLITE_OK && offset <= kRecoverLock && kRecoverLock < offset + n) {
    const bool taken = (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    const bool released = (flags & SQLITE_SHM_UNLOCK) != 0;
    const bool running = (c.rebuilds & 1) != 0;
    if ((taken && !running) || (released && running)) ++c.rebuilds;
  }
  return written != SQLITE_OK ? written : rc;
}
void xShmBarrier(sqlite3_file* f) {
  sqlite3_file* r = self(f)->real();
  if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* r = self(f)->real();
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, deleteFlag) : SQLITE_OK;
}
int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;  // read through xRead instead
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,     xClose,      xRead,    xWrite,      xTruncate,  xSync,      xFileSize,    xLock,   xUnlock,
    xCheckReservedLock, xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
    xShmUnmap, xFetch, xUnfetch,
};

int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* o = origin(vfs);
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) return o->xOpen(o, name, file, flags, outFlags);
  auto* c = new (file) ChecksumFile();
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    c->main = c;
  } else if (name != nullptr) {
    // The log's database file was opened through this layer too (every connection of the platform is).
    c->main = reinterpret_cast<ChecksumFile*>(sqlite3_database_file_object(name));
    if (c->main != nullptr) c->main->log = c;
  }
  std::memset(c->real(), 0, static_cast<size_t>(o->szOsFile));
  // A log that is already there is opened as it is: asked to create it, the file layer beneath would also
  // sync its folder at the first sync, which only a new name needs.
  int rc = SQLITE_CANTOPEN;
  struct stat st {};
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr &&
      ::lstat(name, &st) == 0 && S_ISREG(st.st_mode)) {
    rc = o->xOpen(o, name, c->real(), flags & ~SQLITE_OPEN_CREATE, outFlags);
    if (rc != SQLITE_OK) std::memset(c->real(), 0, static_cast<size_t>(o->szOsFile));  // gone meanwhile
  }
  if (rc != SQLITE_OK) rc = o->xOpen(o, name, c->real(), flags, outFlags);
  file->pMethods = c->real()->pMethods ? &kMethods : nullptr;
  return rc;
}

int xDelete(sqlite3_vfs* v, const char* n, int s) { return origin(v)->xDelete(origin(v), n, s); }
int xAccess(sqlite3_vfs* v, const char* n, int f, int* o) { return origin(v)->xAccess(origin(v), n, f, o); }
// A file's full name. SQLite's own resolution looks at every folder on the way (an lstat each) to follow links;
// an absolute name without "." or ".." components, doubled or trailing slashes, whose file is not a link (one
// lstat), is already what it would give, but for links among the folders: the -wal and -shm files named from it
// are then the same files through the linked folder, and locks go by file, not by name. Any other name, and a
// file that is a link or cannot be looked at, goes to SQLite's resolution.
int xFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  if (n != nullptr && n[0] == '/' && size > 0) {
    const std::string_view name(n);
    bool plain = name.size() < static_cast<size_t>(size) && name.back() != '/';
    for (size_t at = 0; plain && at < name.size(); at = name.find('/', at + 1)) {
      const std::string_view part = name.substr(at + 1, name.find('/', at + 1) - at - 1);
      plain = !part.empty() && part != "." && part != "..";
    }
    struct stat st {};
    if (plain && (::lstat(n, &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT)) {
      std::memcpy(out, n, name.size() + 1);
      return SQLITE_OK;
    }
  }
  return origin(v)->xFullPathname(origin(v), n, size, out);
}
void* xDlOpen(sqlite3_vfs* v, const char* n) { return origin(v)->xDlOpen(origin(v), n); }
void xDlError(sqlite3_vfs* v, int n, char* m) { origin(v)->xDlError(origin(v), n, m); }
void (*xDlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return origin(v)->xDlSym(origin(v), h, s); }
void xDlClose(sqlite3_vfs* v, void* h) { origin(v)->xDlClose(origin(v), h); }
int xRandomness(sqlite3_vfs* v, int n, char* out) { return origin(v)->xRandomness(origin(v), n, out); }
int xSleep(sqlite3_vfs* v, int us) { return origin(v)->xSleep(origin(v), us); }
int xCurrentTime(sqlite3_vfs* v, double* t) { return origin(v)->xCurrentTime(origin(v), t); }
int xGetLastError(sqlite3_vfs* v, int n, char* m) { return origin(v)->xGetLastError(origin(v), n, m); }
int xCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { return origin(v)->xCurrentTimeInt64(origin(v), t); }

}  // namespace

bool registerChecksumVfs() {
  static const bool registered = [] {
    // The process's first call into SQLite, so its settings can still be made. A connection's page cache takes its
    // pages one at a time as it reads them, without the block of 20 pages SQLite otherwise allocates and writes a
    // header into at its first read: 21 pages of fresh memory faulted in for every connection (on a thread's new
    // heap, or a heap without huge pages) where the registry's start reads four or five.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // No memory statistics: with them every allocation and free of SQLite, on every connection and thread, goes
    // through one process-wide mutex, and a program's connections that work side by side (the registry's and
    // desktop.db's on the main thread, engine.db's warm read and the modules' look-ups on their threads) wait for
    // each other at each of them. Nothing here reads the statistics or sets a heap limit, which need them.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* o = sqlite3_vfs_find(nullptr);
    if (o == nullptr || o->iVersion < 2) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(ChecksumFile)) + o->szOsFile;
    vfs.mxPathname = o->mxPathname;
    vfs.zName = kChecksumVfsName;
    vfs.pAppData = o;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace platform::detail
