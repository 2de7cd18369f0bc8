#include "platform/base/db.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

int64_t countRows(Db& db) {
  auto st = db.prepare("SELECT count(*) FROM t");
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

}  // namespace
}  // namespace platform
