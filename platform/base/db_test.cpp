#include "platform/base/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/db_cache.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "testing/matchers.h"

namespace platform {
namespace {

Db openTestDb() {
  auto db = Db::open(Home::current().file("test.db"));
  EXPECT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v BLOB)").ok());
  return std::move(db).value();
}

int64_t countRows(Db& db, const std::string& table = "t") {
  auto st = db.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

TEST(Db, OpensInWalModeAndKeepsBlobBytesExactly) {
  Db db = openTestDb();
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");

  const std::vector<uint8_t> bytes{0x00, 0xff, 0x00, 0x41};
  auto ins = db.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->bind(1, "a").bindBlob(2, bytes).run().ok());
  ins->reset();
  ASSERT_TRUE(ins->bind(1, "empty").bindBlob(2, {}).run().ok());

  auto sel = db.prepare("SELECT v, v IS NULL FROM t WHERE k = ?");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->bind(1, "a").step());
  EXPECT_EQ(sel->blob(0), bytes);
  sel->reset();
  ASSERT_TRUE(*sel->bind(1, "empty").step());
  EXPECT_TRUE(sel->blob(0).empty());
  EXPECT_EQ(sel->int64(1), 0) << "an empty blob must not turn into NULL";
}

// The databases' commits wait for the disk unless the sanitized test tree is asked not to (the test main asks):
// a kill keeps every commit either way, and only the wait goes.
TEST(Db, CommitsWaitForTheDiskUnlessTheTestTreeIsAskedNotTo) {
  auto synchronous = [] {
    Db db = openTestDb();
    auto q = db.prepare("PRAGMA synchronous");
    EXPECT_TRUE(q.ok() && q->step().valueOr(false));
    return q.ok() ? q->int64(0) : -1;
  };
  const char* given = std::getenv("NIMBO_TEST_NO_DISK_FLUSH");
  const std::string before = given ? given : "";
  ::setenv("NIMBO_TEST_NO_DISK_FLUSH", "1", 1);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(fs::flushesToDisk());
  EXPECT_EQ(synchronous(), 0) << "OFF";
#endif
  for (const char* other : {"0", ""}) {
    ::setenv("NIMBO_TEST_NO_DISK_FLUSH", other, 1);
    EXPECT_TRUE(fs::flushesToDisk()) << other;
  }
  ::unsetenv("NIMBO_TEST_NO_DISK_FLUSH");
  EXPECT_TRUE(fs::flushesToDisk());
  EXPECT_EQ(synchronous(), 1) << "NORMAL";
  if (given) ::setenv("NIMBO_TEST_NO_DISK_FLUSH", before.c_str(), 1);
}

TEST(Db, TransactionRollsBackUnlessCommitted) {
  Db db = openTestDb();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('x', NULL)").ok());
  }
  EXPECT_EQ(countRows(db), 0);
  EXPECT_FALSE(db.inTransaction());

  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('x', NULL)").ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(countRows(db), 1);
  EXPECT_EQ(tx->commit().code(), errc::kBadHandle) << "a second commit is refused";
}

TEST(Db, InnerTransactionRollsBackAloneAndOuterCommitKeepsTheRest) {
  Db db = openTestDb();
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('kept', NULL)").ok());
  {
    auto inner = Transaction::begin(db);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('dropped', NULL)").ok());
    EXPECT_EQ(outer->commit().code(), errc::kBadParameter) << "outer cannot commit over an open inner one";
  }
  ASSERT_TRUE(outer->commit().ok());
  EXPECT_EQ(countRows(db), 1);
}

TEST(Db, ErrorsNameTheStatementAndTheFile) {
  Db db = openTestDb();
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad, ::testing::FailsWith(errc::kWriteFault, "SELEKT 1"));
  EXPECT_THAT(bad, ::testing::FailsWith(errc::kWriteFault, "test.db"));

  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('k', NULL)").ok());
  auto dup = db.exec("INSERT INTO t VALUES ('k', NULL)");
  EXPECT_EQ(dup.code(), errc::kAlreadyExists) << dup.error().text();

  auto missing = Db::open(Home::current().file("no/such/folder/x.db"));
  EXPECT_EQ(missing.code(), errc::kNotFound);
}

// However a file is named (through a linked folder, as a link to it, with "." or doubled slashes), every
// connection to it shares one log and index: what one connection has committed to the log, and not yet to the
// file, the others read, and no log is made beside a link.
TEST(Db, EveryNameOfAFileReadsTheSameLog) {
  const std::string home = Home::current().path();
  std::filesystem::create_directories(home + "/real");
  std::filesystem::create_directory_symlink(home + "/real", home + "/linked");
  auto first = Db::open(home + "/real/s.db");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->exec("CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)").ok());
  std::filesystem::create_symlink(home + "/real/s.db", home + "/alias.db");
  int64_t rows = 1;
  for (const char* name : {"/linked/s.db", "/alias.db", "/real/./s.db", "/linked//s.db", "/real/../real/s.db"}) {
    SCOPED_TRACE(name);
    auto other = Db::open(home + name);
    ASSERT_TRUE(other.ok()) << other.error().text();
    EXPECT_EQ(countRows(*other), rows);
    ASSERT_TRUE(other->exec("INSERT INTO t VALUES (" + std::to_string(++rows) + ")").ok());
    EXPECT_EQ(countRows(*first), rows);
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/alias.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(home + "/alias.db-shm"));
}

// hasTable answers from the loaded schema: tables only, not views, nor names the schema lacks.
TEST(Db, HasTableNamesTablesOnly) {
  Db db = openTestDb();
  ASSERT_TRUE(db.exec("CREATE VIEW w AS SELECT k FROM t").ok());
  const struct {
    const char* name;
    bool table;
  } cases[] = {{"t", true}, {"T", true}, {"w", false}, {"missing", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(db.hasTable(c.name), c.table) << c.name;
}

// The header's change counter moves with every commit that changed the file, whichever connection made it,
// and never with a read; a file in WAL mode (where it does not) refuses it.
TEST(Db, ChangeCounterMovesWithEveryCommitOfAnyConnection) {
  EXPECT_EQ(openTestDb().changeCounter().code(), errc::kBadParameter);

  auto open = [] {
    auto db = Db::open(Home::current().file("rollback.db"));
    EXPECT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=DELETE").ok());
    return std::move(db).value();
  };
  auto counter = [](const Db& db) {
    auto c = db.changeCounter();
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.valueOr(0);
  };
  Db a = open();
  ASSERT_TRUE(a.exec("CREATE TABLE t (k INTEGER PRIMARY KEY)").ok());
  Db b = open();
  const uint32_t created = counter(a);
  EXPECT_EQ(counter(b), created);
  EXPECT_EQ(countRows(b), 0);
  EXPECT_EQ(counter(a), created) << "a read changes nothing";
  ASSERT_TRUE(b.exec("INSERT INTO t VALUES (1)").ok());
  const uint32_t inserted = counter(a);
  EXPECT_NE(inserted, created) << "another connection's commit shows";
  {
    auto tx = Transaction::begin(a);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(a.exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(counter(b), inserted) << "nothing shows before the commit";
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_NE(counter(b), inserted) << "its own commit shows too";
}

TEST(Db, SecondProcessWaitsForTheWriterInsteadOfFailing) {
  // One process holds the write lock briefly; a writer in another process is served once it is released,
  // thanks to the busy time-out.
  Db db = openTestDb();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db2 = Db::open(Home::current().file("test.db"));
    if (!db2) ::_exit(2);
    auto tx = Transaction::begin(*db2);
    if (!tx) ::_exit(3);
    if (!db2->exec("INSERT INTO t VALUES ('child', NULL)")) ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    ::usleep(200 * 1000);
    ::_exit(tx->commit().ok() ? 0 : 5);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto r = db.exec("INSERT INTO t VALUES ('parent', NULL)");
  EXPECT_TRUE(r.ok()) << r.error().text();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(countRows(db), 2);
}

// ---- page checksums --------------------------------------------------------------------------------------

const Db::OpenOptions kChecked{.pageChecksums = true};

// A file of several pages: 400 rows of 300 bytes.
void fill(Db& db) {
  ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v BLOB)").ok());
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx.ok());
  auto ins = db.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < 400; ++i) {
    ins->reset();
    ASSERT_TRUE(ins->bind(1, "k" + std::to_string(i)).bindBlob(2, std::vector<uint8_t>(300, uint8_t(i))).run().ok());
  }
  ASSERT_TRUE(tx->commit().ok());
}

// The header byte that says how many bytes each page reserves.
int reserveOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  unsigned char byte = 0xff;
  if (fd >= 0 && ::pread(fd, &byte, 1, 20) != 1) byte = 0xff;
  if (fd >= 0) ::close(fd);
  return byte;
}

// Waits for a forked child and checks that it ended with 0 (its other codes say which of its steps failed).
void expectEndedWell(pid_t child) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs body in another process and waits for it. body ends the process itself with ::_exit, so that nothing it
// opened is closed (as a process killed or ended by quick_exit leaves its files): a return would run the
// destructors of its objects first.
void inChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::_exit(99);  // body returned
  }
  expectEndedWell(child);
}

// Another process adds a row ('late') and ends without closing its connection: the log stays as it is.
void endWhileWriting(const std::string& path) {
  inChild([&] {
    auto db = Db::open(path, kChecked);
    ::_exit(db && db->exec("INSERT INTO t VALUES ('late', NULL)") ? 0 : 2);
  });
}

// Overwrites bytes inside every page after the third, keeping the file's modification time: damage the file's
// identity does not show (a failing disk, not a writer).
void damageQuietly(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 8 * 4096);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(64, '\x5a');
  for (off_t page = 3; (page + 1) * 4096 <= st.st_size; ++page) {
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), page * 4096 + 1000), static_cast<ssize_t>(junk.size()));
  }
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A damaged page fails the statement that reads it, naming the damage, even in a file the last clean close
// left as it is (so no full check is made); a file without checksums is not given them.
TEST(Db, PageChecksumsCatchADamagedPageAsItIsRead) {
  const std::string path = Home::current().file("checked.db");
  {
    auto db = Db::open(path, kChecked);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->pageChecksums());
    fill(*db);
  }
  EXPECT_EQ(reserveOf(path), 8);
  damageQuietly(path);
  auto db = Db::open(path, kChecked);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE(db->leftClean());
  auto all = db->prepare("SELECT sum(length(v)) FROM t");
  ASSERT_TRUE(all.ok());
  auto read = all->step();
  EXPECT_THAT(read, ::testing::FailsWith(errc::kBadFormat, "damaged"));
  EXPECT_THAT(read, ::testing::FailsWith(errc::kBadFormat, "checked.db"));

  Db plain = openTestDb();
  EXPECT_FALSE(plain.pageChecksums());
  EXPECT_EQ(reserveOf(Home::current().file("test.db")), 0);
}

// Every transaction a process committed is there at the next open even when that process ended without
// closing the file, its log still unfolded: the next open rebuilds the file from the log, which must take each
// page as it was written (rows changed in place, on pages that already carry checksums, and new ones).
TEST(Db, CommitsOfAProcessThatEndedWithoutClosingAreKept) {
  const std::string path = Home::current().file("ended.db");
  {
    auto db = Db::open(path, kChecked);
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
  }
  ASSERT_NO_FATAL_FAILURE(inChild([&] {  // without closing: the log stays as it is
    auto db = Db::open(path, kChecked);
    if (!db) ::_exit(2);
    for (int i = 0; i < 50; ++i) {
      if (!db->exec("UPDATE t SET v = zeroblob(200) WHERE k = 'k" + std::to_string(i) + "'")) ::_exit(3);
      if (!db->exec("INSERT INTO t VALUES ('late" + std::to_string(i) + "', randomblob(500))")) ::_exit(4);
    }
    ::_exit(0);
  }));

  auto db = Db::open(path, kChecked);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_FALSE(db->leftClean());
  EXPECT_EQ(countRows(*db), 450);
  auto changed = db->prepare("SELECT count(*) FROM t WHERE length(v) = 200");
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(*changed->step());
  EXPECT_EQ(changed->int64(0), 50);
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text(0), "ok");
}

// The log's appends are gathered and written in blocks; what each commit wrote is in the file when the commit
// returns (another connection reads it, a process that ends at once keeps it), a transaction too large for the
// page cache reads back the pages it let go, and frames of a transaction rolled back never land over frames
// another connection committed after it.
TEST(Db, TheLogsGatheredAppendsAreInTheFileAtEachCommit) {
  const std::string path = Home::current().file("appends.db");
  // The numbers 1 to n as the rows of s(value).
  auto series = [](int n) {
    return "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " + std::to_string(n) +
           ") ";
  };
  auto rows = [](Db& db) {
    auto st = db.prepare("SELECT count(*), sum(length(v)) FROM t");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(*st->step());
    return std::pair<int64_t, int64_t>(st->int64(0), st->int64(1));
  };
  {
    auto first = Db::open(path, kChecked);
    ASSERT_TRUE(first.ok()) << first.error().text();
    fill(*first);  // 400 rows of 300 bytes
    auto second = Db::open(path, kChecked);
    ASSERT_TRUE(second.ok()) << second.error().text();
    // With a page cache of 5 pages a transaction's pages go to the log before its commit: a few frames of one
    // rolled back, then another connection's commit in their place, which the first connection then reads.
    ASSERT_TRUE(first->exec("PRAGMA cache_size = 5").ok());
    ASSERT_TRUE(first
                    ->exec("BEGIN; " + series(15) +
                           "INSERT INTO t SELECT 'gone' || value, randomblob(3000) FROM s; "
                           "ROLLBACK;")
                    .ok());
    ASSERT_TRUE(second->exec(series(50) + "INSERT INTO t SELECT 'b' || value, randomblob(100) FROM s").ok());
    EXPECT_EQ(rows(*first), std::make_pair(int64_t{450}, int64_t{400 * 300 + 50 * 100}));
    // A transaction of some 3 MB, its pages read back from the log.
    ASSERT_TRUE(first
                    ->exec("BEGIN; " + series(1000) +
                           "INSERT INTO t SELECT 'big' || value, randomblob(3000) FROM s; "
                           "UPDATE t SET v = zeroblob(3001) WHERE k GLOB 'big*'; COMMIT;")
                    .ok());
    EXPECT_EQ(rows(*second), std::make_pair(int64_t{1450}, int64_t{400 * 300 + 50 * 100 + 1000 * 3001}));
  }
  ASSERT_NO_FATAL_FAILURE(inChild([&] {  // without closing, the last transaction open
    auto db = Db::open(path, kChecked);
    if (!db) ::_exit(2);
    if (!db->exec(series(500) + "INSERT INTO t SELECT 'late' || value, randomblob(700) FROM s")) ::_exit(3);
    if (!db->exec("BEGIN; INSERT INTO t VALUES ('lost', zeroblob(100000))")) ::_exit(4);
    ::_exit(0);
  }));
  auto db = Db::open(path, kChecked);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(rows(*db), std::make_pair(int64_t{1950}, int64_t{400 * 300 + 50 * 100 + 1000 * 3001 + 500 * 700}));
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text(0), "ok");
}

// leftClean() is true only when the last connection closed the file and nothing touched it since; a file made
// without checksums gets them by one rewrite that keeps its rows.
TEST(Db, LeftCleanOnlyAfterACleanCloseOfAnUntouchedFile) {
  const std::string path = Home::current().file("clean.db");
  const struct {
    const char* what;
    std::function<void()> before;  // run between a clean close and the open
    bool clean;
  } rows[] = {
      {"closed cleanly", [] {}, true},
      {"written by other means", [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ASSERT_EQ(::ftruncate(fd, lseek(fd, 0, SEEK_CUR) - 1), 0);
         ::close(fd);
       },
       false},
      {"a process ended while writing", [&] { endWhileWriting(path); }, false},
  };
  {
    auto fresh = Db::open(path, kChecked);
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->leftClean()) << "a new file";
    fill(*fresh);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.before();
    auto db = Db::open(path, kChecked);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(db->leftClean(), row.clean);
    // A second connection while the first is open cannot tell.
    auto second = Db::open(path, kChecked);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->leftClean());
  }

  const std::string old = Home::current().file("old.db");
  {
    auto db = Db::open(old);
    ASSERT_TRUE(db.ok());
    fill(*db);
  }
  ASSERT_EQ(reserveOf(old), 0);
  {
    auto migrated = Db::open(old, kChecked);
    ASSERT_TRUE(migrated.ok()) << migrated.error().text();
    EXPECT_FALSE(migrated->leftClean());
    EXPECT_EQ(countRows(*migrated), 400);
  }
  EXPECT_EQ(reserveOf(old), 8);
}

// Changes a byte inside the log's last frame, keeping its times: a failing disk, not a writer.
void damageLogQuietly(const std::string& path) {
  const std::string log = path + "-wal";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const int fd = ::open(log.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "\x5a\xa5", 2, st.st_size - 100), 2);
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
}

// A close may leave a small log as it stands (no checkpoint): the next open reads its commits back and still
// counts as clean, a log damaged since then stops the open (its frames after the damage would otherwise be
// dropped without a word), and a log past the bound is folded into the file as before.
TEST(Db, AKeptLogIsReadBackAndADamagedOneStopsTheOpen) {
  const std::string path = Home::current().file("kept.db");
  const std::string log = path + "-wal";
  const Db::OpenOptions keep{.pageChecksums = true, .keepLogBytes = 1 << 20};
  auto logSize = [&] {
    struct stat st {};
    return ::stat(log.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  {
    auto db = Db::open(path, keep);
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
  }
  const int64_t kept = logSize();
  ASSERT_GT(kept, 4096) << "the close left the log as it stood";
  {
    auto db = Db::open(path, keep);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->leftClean());
    EXPECT_EQ(countRows(*db), 400);
  }
  EXPECT_EQ(logSize(), kept);

  damageLogQuietly(path);
  // Every open refuses it, not only the first: the refused open leaves the note as it found it and writes none
  // of its own (one naming the frames read back would vouch for the damaged log), and folds nothing of the log.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto damaged = Db::open(path, keep);
    EXPECT_THAT(damaged, ::testing::FailsWith(errc::kBadFormat, "kept.db-wal' is damaged")) << "attempt " << attempt;
  }
  EXPECT_EQ(logSize(), kept);

  // Past the bound the close checkpoints and empties the log.
  const std::string big = Home::current().file("folded.db");
  {
    auto db = Db::open(big, {.pageChecksums = true, .keepLogBytes = 8192});
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
  }
  struct stat st {};
  ASSERT_EQ(::stat((big + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  auto reopened = Db::open(big, kChecked);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_TRUE(reopened->leftClean());
  EXPECT_EQ(countRows(*reopened), 400);
}

// A process that closes a file with closeAtProcessEnd and ends at once (no destructor, as quick_exit ends it)
// leaves what a close leaves: a kept log named by the clean-close note and read back whole, a log past the bound
// folded into the file, a transaction still open rolled back.
TEST(Db, ACloseAtTheProcessEndLeavesWhatACloseLeaves) {
  struct Case {
    const char* name;
    uint64_t keepLogBytes;
    bool transactionOpen;
    bool logEmptied;
  };
  const Case cases[] = {
      {"a kept log", 1 << 20, false, false},
      {"a log past the bound", 8192, false, true},
      {"a transaction open", 1 << 20, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Home::current().file("ending" + std::to_string(n++) + ".db");
    const Db::OpenOptions options{.pageChecksums = true, .keepLogBytes = c.keepLogBytes};
    ASSERT_NO_FATAL_FAILURE(inChild([&] {
      auto db = Db::open(path, options);
      if (!db.ok()) ::_exit(2);
      fill(*db);
      if (c.transactionOpen && !db->exec("BEGIN IMMEDIATE; DELETE FROM t").ok()) ::_exit(3);
      db->closeAtProcessEnd();
      ::_exit(0);
    }));
    struct stat st {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_size == 0, c.logEmptied) << st.st_size;
    auto db = Db::open(path, options);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->leftClean());
    EXPECT_EQ(countRows(*db), 400);
  }
}

// A process that ends as a file's last connection folds the log into the file, with page checksums or without.
// One that ends while another process has the file open leaves the log to it: that connection reads and writes on,
// and its own close, now the last, folds the log.
TEST(Db, ACloseAtTheProcessEndFoldsTheLogOnlyAsTheLastConnection) {
  struct Case {
    const char* name;
    Db::OpenOptions options;
    bool otherHolds;
  };
  const Case cases[] = {
      {"alone", {}, false},
      {"another process holding it", {}, true},
      {"checksums, a log past the bound, another process holding it",
       {.pageChecksums = true, .keepLogBytes = 8192},
       true},
  };
  auto logBytes = [](const std::string& path) -> long long {
    struct stat st {};
    return ::stat((path + "-wal").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Home::current().file("last" + std::to_string(n++) + ".db");
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = Db::open(path, c.options);
      if (!db.ok()) ::_exit(2);
      fill(*db);
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
      db->closeAtProcessEnd();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::optional<Db> other;
    if (c.otherHolds) {
      auto db = Db::open(path, c.options);
      ASSERT_TRUE(db.ok()) << db.error().text();
      EXPECT_EQ(countRows(*db), 400);
      other.emplace(std::move(*db));
    }
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    ASSERT_NO_FATAL_FAILURE(expectEndedWell(child));
    if (other) {
      EXPECT_GT(logBytes(path), 0);
      ASSERT_TRUE(other->exec("DELETE FROM t WHERE k = 'k0'").ok());
      EXPECT_EQ(countRows(*other), 399);
      other.reset();
    }
    EXPECT_EQ(logBytes(path), 0);
    auto db = Db::open(path, c.options);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(countRows(*db), c.otherHolds ? 399 : 400);
    if (c.options.pageChecksums) EXPECT_TRUE(db->leftClean());
  }
}

// The write-ahead index is rebuilt from a kept log at the first open, which reads the log ahead in blocks: a log
// of many blocks whose pages were written more than once reads back with each page's latest frame, and what
// another connection writes after the rebuild, over the log's first frames too, is what the first one reads.
TEST(Db, AKeptLogOfManyBlocksReadsBackItsLatestFrames) {
  const std::string path = Home::current().file("blocks.db");
  const Db::OpenOptions keep{.pageChecksums = true, .keepLogBytes = 16 << 20};
  // Every row's value says which pass wrote it.
  auto expectPass = [](Db& db, int pass) {
    auto st = db.prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(st.ok());
    int rows = 0;
    while (*st->step()) {
      const int i = std::stoi(st->text(0).substr(1));
      ASSERT_EQ(st->blob(1), std::vector<uint8_t>(300, uint8_t(i + pass))) << st->text(0) << " pass " << pass;
      ++rows;
    }
    EXPECT_EQ(rows, 400);
  };
  auto rewrite = [](Db& db, int pass) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    auto up = db.prepare("UPDATE t SET v = ? WHERE k = ?");
    ASSERT_TRUE(up.ok());
    for (int i = 0; i < 400; ++i) {
      up->reset();
      const std::vector<uint8_t> value(300, uint8_t(i + pass));
      ASSERT_TRUE(up->bindBlob(1, value).bind(2, "k" + std::to_string(i)).run().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  };
  {
    auto db = Db::open(path, keep);
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
    for (int pass = 1; pass <= 3; ++pass) rewrite(*db, pass);
  }
  struct stat st {};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 4 * 64 * 1024) << "the log spans several blocks read ahead";
  {
    auto db = Db::open(path, keep);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->leftClean());
    expectPass(*db, 3);
    // Another connection writes, then folds the log and writes it again from its start, where the frames
    // the rebuild read lay.
    auto second = Db::open(path, keep);
    ASSERT_TRUE(second.ok()) << second.error().text();
    rewrite(*second, 4);
    expectPass(*db, 4);
    ASSERT_TRUE(second->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    rewrite(*second, 5);
    expectPass(*db, 5);
  }
  auto db = Db::open(path, keep);
  ASSERT_TRUE(db.ok()) << db.error().text();
  expectPass(*db, 5);
}

// ---- warm-up ahead of an open ----------------------------------------------------------------------------

// How many of this process's descriptors name the file at path or one of its companions (log, index).
int filesOpenUnder(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(path, 0) == 0) ++n;
  }
  return n;
}

// The identity of the file, its log and its clean-close note (size and modification time; "-" for one missing).
std::string stampsOf(const std::string& path) {
  std::string out;
  for (const char* suffix : {"", "-wal", "-clean"}) {
    struct stat st {};
    if (::stat((path + suffix).c_str(), &st) != 0) {
      out += "- ";
      continue;
    }
    out += std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " ";
  }
  return out;
}

// The open after warmAhead (or warmHere, the read on the caller's thread) takes the warm connection over and sees
// the file exactly as it would without it: clean after a clean close, a damaged log or page caught as before, the
// commits of a process that ended without closing kept. Once its own connection is closed, no file of the store
// stays open (the warm connection was closed with the open), so that close was the file's last: a log past the
// bound is folded, and the next open finds the file clean.
TEST(Db, AnOpenTakesTheWarmConnectionOverAndSeesTheFileAsWithoutIt) {
  enum class Seen { kClean, kNotClean, kLogDamaged, kPageDamaged };
  const struct {
    const char* name;
    uint64_t keepLogBytes;
    std::function<void(const std::string&)> after;  // run after the file was filled and closed
    Seen seen;
    int64_t rows;
  } cases[] = {
      {"a kept log", 1 << 20, [](const std::string&) {}, Seen::kClean, 400},
      {"a folded log", 0, [](const std::string&) {}, Seen::kClean, 400},
      {"a damaged kept log", 1 << 20, damageLogQuietly, Seen::kLogDamaged, 0},
      {"a damaged page", 0, damageQuietly, Seen::kPageDamaged, 0},
      {"a process ended without closing", 1 << 20, endWhileWriting, Seen::kNotClean, 401},
  };
  constexpr std::string_view kCount = "SELECT count(*) FROM t";
  int n = 0;
  for (const bool here : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (here ? ", read here" : ", read ahead"));
      const std::string path = Home::current().file("warm" + std::to_string(n++) + ".db");
      const Db::OpenOptions options{.pageChecksums = true, .keepLogBytes = c.keepLogBytes};
      {
        auto db = Db::open(path, options);
        ASSERT_TRUE(db.ok()) << db.error().text();
        fill(*db);
      }
      c.after(path);
      if (here) {
        Db::warmHere(path, {&kCount, 1});
      } else {
        Db::warmAhead(path);
      }
      {
        auto db = Db::open(path, options);
        if (c.seen == Seen::kLogDamaged) {
          EXPECT_THAT(db, ::testing::FailsWith(errc::kBadFormat, "-wal' is damaged"));
        } else {
          ASSERT_TRUE(db.ok()) << db.error().text();
          EXPECT_EQ(db->leftClean(), c.seen != Seen::kNotClean);
          auto all = db->prepare("SELECT count(*), sum(length(v)) FROM t");
          ASSERT_TRUE(all.ok());
          auto read = all->step();
          if (c.seen == Seen::kPageDamaged) {
            EXPECT_THAT(read, ::testing::FailsWith(errc::kBadFormat, "damaged"));
          } else {
            ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "no row" : read.error().text());
            EXPECT_EQ(all->int64(0), c.rows);
          }
        }
      }
      EXPECT_EQ(filesOpenUnder(path), 0);
      if (c.seen == Seen::kClean || c.seen == Seen::kNotClean) {
        auto again = Db::open(path, options);
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_TRUE(again->leftClean()) << "the close after the warm open was the file's last";
      }
    }
}

// A warm-up changes neither the file, nor its log, nor the note of its last clean close, whether its connection
// ends closed alone (a start that never opened the file) or with its process killed at any point of the read.
TEST(Db, AWarmUpLeavesTheFilesAsTheyWere) {
  const std::string path = Home::current().file("warmed.db");
  const Db::OpenOptions keep{.pageChecksums = true, .keepLogBytes = 1 << 20};
  {
    auto db = Db::open(path, keep);
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
  }
  const std::string before = stampsOf(path);
  ASSERT_EQ(before.find('-'), std::string::npos) << "a kept log and a note: " << before;
  for (int i = 0; i < 4; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Db::warmAhead(path);
      if (i % 2 == 1) ::raise(SIGKILL);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  EXPECT_EQ(stampsOf(path), before);
  Db::warmAhead(path);
  Db::endWarmAhead();
  EXPECT_EQ(stampsOf(path), before);
  EXPECT_EQ(filesOpenUnder(path), 0);
  auto db = Db::open(path, keep);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE(db->leftClean());
  EXPECT_EQ(countRows(*db), 400);
}

// The statements a warm connection prepared answer the open that took it over as any statement would: with what
// the file holds when they run, also after another process changed its rows and its layout since they were
// parsed. A statement that did not prepare (a table the file lacks) is prepared by the open's caller, with its
// error, as without the warm-up; foreign keys are on either way.
TEST(Db, StatementsPreparedByTheWarmConnectionSeeTheFileAsItIsWhenTheyRun) {
  const std::string path = Home::current().file("warm-statements.db");
  platform::keepStatementsFor(path);
  const Db::OpenOptions options{.pageChecksums = true, .keepLogBytes = 1 << 20};
  {
    auto db = Db::open(path, options);
    ASSERT_TRUE(db.ok()) << db.error().text();
    fill(*db);
    ASSERT_TRUE(db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                         "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id))")
                    .ok());
  }
  constexpr std::string_view kCount = "SELECT count(*) FROM t";
  constexpr std::string_view kStar = "SELECT * FROM t WHERE k = 'k7'";
  constexpr std::string_view kMissing = "SELECT x FROM not_there";
  const std::string_view statements[] = {kCount, kStar, kMissing};
  Db::warmAhead(path, statements);
  auto db = Db::open(path, options);
  ASSERT_TRUE(db.ok()) << db.error().text();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = Db::open(path, options);
    const bool done = other.ok() && other->exec("DELETE FROM t WHERE k >= 'k5'").ok() &&
                      other->exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'").ok() &&
                      other->exec("INSERT INTO t VALUES ('k7', x'00', 'new')").ok();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto count = db->prepare(kCount);
  ASSERT_TRUE(count.ok()) << count.error().text();
  ASSERT_TRUE(*count->step());
  auto expected = db->prepare("SELECT count(*) FROM t WHERE k < 'k5'");
  ASSERT_TRUE(expected.ok() && *expected->step());
  EXPECT_EQ(count->int64(0), expected->int64(0) + 1);
  auto star = db->prepare(kStar);
  ASSERT_TRUE(star.ok()) << star.error().text();
  ASSERT_TRUE(*star->step());
  EXPECT_EQ(star->text(2), "new");
  auto missing = db->prepare(kMissing);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such table: not_there"), std::string::npos) << missing.error().text();
  EXPECT_FALSE(db->exec("INSERT INTO child VALUES (1, 42)").ok()) << "foreign keys are on";
}

}  // namespace
}  // namespace platform
