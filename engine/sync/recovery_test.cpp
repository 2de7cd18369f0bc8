// Interrupted runs, MemLink against MemLink: a seeded random change set is synchronised once without
// interruption (the reference), then again from the same starting point interrupted at every write of either
// side (MemLink aborts the process), right after side A's EndImport, just before the commit, and by cancels at
// several points. After a rerun both stores must equal the reference's, and a third run must write nothing.
//
// Every engine step runs in a child process (cvengine-tool, cvengine-sync-run), so the test process holds no
// store open and can copy the prepared home for each case.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/db.h"
#include "platform/com/com.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace cvengine::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::PlatformHomeTest;

using Child = ::testing::ToolRun;

// Runs a program of the test's bin/ folder (through the shell, which reports a death by SIGABRT as 134).
Child run(const std::string& commandLine) { return ::testing::runTool(commandLine); }
bool crashed(const Child& c) { return c.status == 128 + 6 || c.status == -1; }

std::string storePath(const std::string& home, int side) {
  return home + "/memlink/" + std::to_string(side == 0 ? memlink::kSystemA : memlink::kSystemB) + "-3.mls";
}

memlink::Store openStore(const std::string& home, int side) {
  auto s = memlink::Store::open(storePath(home, side));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

// A store's live records as sorted texts, uids and the unmapped field "Custom" (each side's own) left out, and
// trailing blanks too (the target's cleansing removes them).
std::vector<std::string> contents(const std::string& home, int side) {
  memlink::Store s = openStore(home, side);
  std::vector<std::string> out;
  for (const memlink::Record& r : s.all()) {
    if (r.deleted) continue;
    std::string t;
    for (const auto& [k, v] : r.fields) {
      if (k != "Custom") t += k + "=" + v.substr(0, v.find_last_not_of(' ') + 1) + ";";
    }
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

memlink::Fields person(const std::string& last, std::mt19937& rng) {
  static const char* cities[] = {"Oslo", "Lima", "Kyiv", "Bonn"};
  memlink::Fields f;
  f["Last"] = last;
  f["First"] = "Pat";
  f["Email"] = last + "@example.com";
  f["City"] = cities[rng() % 4];
  f["Street"] = "1 Main St\r\nFlat " + std::to_string(rng() % 50);
  f["Private"] = "0";
  f["Custom"] = "kept-" + last;  // unmapped: must survive modifies
  return f;
}

const memlink::Record* byLast(const memlink::Store& s, const std::string& last) {
  for (const memlink::Record& r : s.all()) {
    if (!r.deleted && r.fields.count("Last") && r.fields.at("Last") == last) return &r;
  }
  return nullptr;
}

void change(memlink::Store& s, const std::string& last, const std::string& field, const std::string& value) {
  const memlink::Record* r = byLast(s, last);
  ASSERT_NE(r, nullptr) << last;
  memlink::Fields f = r->fields;
  f[field] = value;
  ASSERT_TRUE(s.put(r->uid, f).ok());
}

void erase(memlink::Store& s, const std::string& last) {
  const memlink::Record* r = byLast(s, last);
  ASSERT_NE(r, nullptr) << last;
  ASSERT_TRUE(s.remove(r->uid).ok());
}

class EngineRecovery : public PlatformHomeTest {
 protected:
  // Every test starts from the same home and uninterrupted run, prepared once (testing/recovery.h).
  void SetUp() override {
    ASSERT_TRUE(suite_.ready([this] { prepare(); }));
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  static void TearDownTestSuite() { suite_ = {}; }

  void prepare() {
    template_ = home();
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
    for (const char* cmd : {"comreg MemLink.dll"}) {
      Child c = run(cmd);
      ASSERT_EQ(c.status, 0) << cmd << ": " << c.out;
    }
    for (const CLSID& clsid : {memlink::kClsidA, memlink::kClsidB}) {
      Child c = run("cvengine-tool register " + platform::com::toString(clsid));
      ASSERT_EQ(c.status, 0) << c.out;
    }
    std::string script = root() + "/pair.txt";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("pair add 951 952\nguard 1 10 50\n", f);
    std::fclose(f);
    Child s = run("cvengine-sync-run --settings " + script);
    ASSERT_EQ(s.status, 0) << s.out;
    ASSERT_NE(s.out.find("system pair 1"), std::string::npos) << s.out;

    // Starting point: 20 contacts on A, 15 on B, four of them on both; B exports changes only.
    fs::create_directories(template_ + "/memlink");
    std::mt19937 rng(11);
    {
      memlink::Store a = openStore(template_, 0);
      memlink::Store b = openStore(template_, 1);
      ASSERT_TRUE(b.setOptions({true, 0, 0}).ok());
      for (int i = 0; i < 31; ++i) {
        std::string last = "N" + std::to_string(100 + i);
        memlink::Fields p = person(last, rng);
        if (i < 20) {
          ASSERT_TRUE(a.add(p).ok());
        }
        if (i >= 16) {
          ASSERT_TRUE(b.add(p).ok());
        }
      }
    }
    Child first = run("cvengine-sync-run 1");
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(contents(template_, 0).size(), 31u);
    ASSERT_EQ(contents(template_, 0), contents(template_, 1));

    // The change set, on both sides.
    {
      memlink::Store a = openStore(template_, 0);
      memlink::Store b = openStore(template_, 1);
      std::vector<std::string> names;
      for (int i = 0; i < 31; ++i) names.push_back("N" + std::to_string(100 + i));
      std::shuffle(names.begin(), names.end(), rng);
      size_t k = 0;
      auto next = [&] { return names.at(k++); };
      for (int i = 0; i < 3; ++i) change(a, next(), "Email", "a" + std::to_string(rng() % 1000) + "@x");
      for (int i = 0; i < 3; ++i) change(b, next(), "Notes", "from B " + std::to_string(rng() % 1000));
      for (int i = 0; i < 2; ++i) {  // different fields on each side: merged
        std::string n = next();
        change(a, n, "Company", "Acme");
        change(b, n, "Mobile", "555-" + std::to_string(rng() % 9000));
      }
      for (int i = 0; i < 2; ++i) {  // the same field on both: A wins, B's version journalled
        std::string n = next();
        change(a, n, "Email", "winner@a");
        change(b, n, "Email", "loser@b");
      }
      for (int i = 0; i < 2; ++i) erase(a, next());
      for (int i = 0; i < 2; ++i) erase(b, next());
      {
        std::string n = next();  // deleted on both
        erase(a, n);
        erase(b, n);
      }
      {
        std::string n = next();  // changed on A, deleted on B: re-added on B
        change(a, n, "City", "Rome");
        erase(b, n);
      }
      {
        std::string n = next();  // changed on B, deleted on A: re-added on A
        change(b, n, "City", "Nice");
        erase(a, n);
      }
      change(a, next(), "Notes", "trailing blanks   ");  // cleansed by the target
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.add(person("NA" + std::to_string(i), rng)).ok());
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.add(person("NB" + std::to_string(i), rng)).ok());
      memlink::Fields both = person("NBOTH", rng);
      ASSERT_TRUE(a.add(both).ok());
      ASSERT_TRUE(b.add(both).ok());
    }

    // The reference: the same run without interruption.
    std::vector<std::string> ownCustom;  // B's records that carry their own unmapped value
    memlink::Store seeded = openStore(template_, 1);
    for (const memlink::Record& r : seeded.all()) {
      if (!r.deleted && r.fields.count("Custom")) ownCustom.push_back(r.fields.at("Last"));
    }
    std::string ref = prepareCase("reference");
    Child r = run("cvengine-sync-run 1");
    ASSERT_EQ(r.status, 0) << r.out;
    reference_[0] = contents(ref, 0);
    reference_[1] = contents(ref, 1);
    ASSERT_EQ(reference_[0], reference_[1]);
    {
      memlink::Store b = openStore(ref, 1);
      size_t kept = 0;
      for (const std::string& last : ownCustom) {
        const memlink::Record* r = byLast(b, last);
        if (!r) continue;
        ASSERT_TRUE(r->fields.count("Custom")) << last << ": an unmapped value was lost by a modify";
        EXPECT_EQ(r->fields.at("Custom"), "kept-" + last);
        ++kept;
      }
      EXPECT_GE(kept, 8u);
    }
    ASSERT_TRUE(std::sscanf(r.out.substr(r.out.rfind("writes ")).c_str(), "writes %d/%d", &writes_[0], &writes_[1]) == 2)
        << r.out;
    ASSERT_GT(writes_[0], 5);
    ASSERT_GT(writes_[1], 5);
    Child again = run("cvengine-sync-run 1");
    ASSERT_NE(again.out.find("writes 0/0"), std::string::npos) << again.out;
  }

  void TearDown() override { ::setenv("NIMBO_HOME", template_.c_str(), 1); }

  // A copy of the prepared home, made current.
  std::string prepareCase(const std::string& name) {
    std::string home = root() + "/case-" + name;
    fs::remove_all(home);
    fs::copy(template_, home, fs::copy_options::recursive);
    ::setenv("NIMBO_HOME", home.c_str(), 1);
    return home;
  }

  // The rerun completes, both stores equal the reference's, and one more run writes nothing. The rerun, the path
  // after an interruption, is leak-checked; the third run takes the path the reference's second run checked.
  void expectRecovered(const std::string& home) {
    Child rerun = run("cvengine-sync-run 1");
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_EQ(contents(home, 0), reference_[0]);
    EXPECT_EQ(contents(home, 1), reference_[1]);
    Child third = ::testing::recovery::runToolUnscanned("cvengine-sync-run 1");
    EXPECT_NE(third.out.find("writes 0/0"), std::string::npos) << third.out;
  }

  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_;
  static inline std::vector<std::string> reference_[2];
  static inline int writes_[2] = {0, 0};
};

TEST_F(EngineRecovery, AbortAtEveryWriteOfEitherSide) {
  for (int side = 0; side < 2; ++side) {
    for (int k = 1; k <= writes_[side]; ++k) {
      SCOPED_TRACE(std::string("abort at write ") + std::to_string(k) + " of side " + (side == 0 ? "A" : "B"));
      std::string home = prepareCase(std::to_string(side) + "-" + std::to_string(k));
      {
        memlink::Store s = openStore(home, side);
        memlink::Options o = s.options();
        o.abortAtWrite = k;
        ASSERT_TRUE(s.setOptions(o).ok());
      }
      Child died = run("cvengine-sync-run 1");
      ASSERT_TRUE(crashed(died)) << died.out;
      {
        memlink::Store s = openStore(home, side);
        memlink::Options o = s.options();
        o.abortAtWrite = 0;
        ASSERT_TRUE(s.setOptions(o).ok());
      }
      expectRecovered(home);
      fs::remove_all(home);
    }
  }
}

TEST_F(EngineRecovery, CrashAfterEndImportAndAtTheCommit) {
  const std::pair<const char*, const char*> cases[] = {
      {"after A's EndImport", "--abort-after-import A"},
      {"after B's EndImport", "--abort-after-import B"},
      {"just before the commit", "--abort-before-commit"},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    std::string home = prepareCase(std::string(args).substr(2, 12));
    Child died = run(std::string("cvengine-sync-run 1 ") + args);
    ASSERT_TRUE(crashed(died)) << died.out;
    expectRecovered(home);
  }
}

TEST_F(EngineRecovery, CancelAtSeveralPoints) {
  // Polls: one per record read on A, then on B, then one per write.
  for (int poll : {3, 40, 50, 60}) {
    SCOPED_TRACE("cancel at poll " + std::to_string(poll));
    std::string home = prepareCase("cancel-" + std::to_string(poll));
    Child cancelled = run("cvengine-sync-run 1 --cancel-at-poll " + std::to_string(poll));
    ASSERT_EQ(cancelled.status, 17) << cancelled.out;
    expectRecovered(home);
  }
}

// A MemLink store whose last line was torn (a write cut short) is cut at open, the run log says so, the run
// completes and the next one writes nothing. A store cut in the middle (its later lines lost, which would read as
// deletions) is damage: the run stops naming the file, and neither side is written.
TEST_F(EngineRecovery, TornStoreLineIsCutAndTheRunCompletes) {
  {
    std::string home = prepareCase("torn");
    const std::string path = storePath(home, 1);
    {
      FILE* f = std::fopen(path.c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fputs("rec 999 999 999 Last=Cut", f);
      std::fclose(f);
    }
    Child rerun = run("cvengine-sync-run 1");
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_NE(rerun.out.find("cut an unfinished last line"), std::string::npos) << rerun.out;
    EXPECT_EQ(contents(home, 0), contents(home, 1));
    Child third = run("cvengine-sync-run 1");
    EXPECT_NE(third.out.find("writes 0/0"), std::string::npos) << third.out;
  }
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "A cut in the middle" : "B cut in the middle");
    std::string home = prepareCase("cut-" + std::to_string(side));
    const std::string path = storePath(home, side);
    const std::vector<std::string> otherBefore = contents(home, 1 - side);
    fs::resize_file(path, fs::file_size(path) / 2);
    const auto cutSize = fs::file_size(path);
    Child stopped = run("cvengine-sync-run 1");
    EXPECT_EQ(stopped.status, 1) << stopped.out;
    EXPECT_NE(stopped.out.find(path + " is cut short"), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("writes 0/0"), std::string::npos) << stopped.out;
    EXPECT_EQ(contents(home, 1 - side), otherBefore);
    EXPECT_EQ(fs::file_size(path), cutSize);
  }
}

// Two runs of the pair at once: a second run started at each point of the first (the lock taken, both sides
// read, after either side's import, before the commit) ends at once with 4257, reading and writing nothing; the
// first completes as the uninterrupted run did. Started at the same moment, one writes and the other finds the
// pair taken or nothing left to do. Each record is once on each side and nothing is deleted.
TEST_F(EngineRecovery, TwoRunsOfOnePairAtOnceWriteEachRecordOnce) {
  for (const std::string& point : ::testing::recovery::secondRunPoints()) {
    SCOPED_TRACE("second run at " + point);
    std::string home = prepareCase("two-" + point);
    const ::testing::recovery::TwoRuns runs = ::testing::recovery::runTwoAt(1, point, home);
    EXPECT_EQ(runs.first.status, 0) << runs.first.out;
    ::testing::recovery::expectRefusedAsBusy(runs.second, 1);
    EXPECT_EQ(contents(home, 0), reference_[0]);
    EXPECT_EQ(contents(home, 1), reference_[1]);
    // Finds nothing to do: the path the reference's second run has leak-checked.
    Child third = ::testing::recovery::runToolUnscanned("cvengine-sync-run 1");
    EXPECT_NE(third.out.find("writes 0/0"), std::string::npos) << third.out;
    if (!HasFailure()) fs::remove_all(home);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("two runs started at once, attempt " + std::to_string(attempt));
    std::string home = prepareCase("once-" + std::to_string(attempt));
    ::testing::recovery::expectOneWrote(::testing::recovery::runTwoAtOnce(1), 1);
    EXPECT_EQ(contents(home, 0), reference_[0]);
    EXPECT_EQ(contents(home, 1), reference_[1]);
    if (!HasFailure()) fs::remove_all(home);
  }
}

// The pair's links emptied behind the engine (the table kept) after it synchronised: the next run reads both
// sides whole and matches their records by content. Records added on either side since are added once on the
// other; nothing is added twice, nothing deleted, and the run log says why.
TEST_F(EngineRecovery, EmptiedLinksAreRebuiltByContentWithoutDuplicates) {
  std::string home = prepareCase("emptied");
  Child synced = run("cvengine-sync-run 1");
  ASSERT_EQ(synced.status, 0) << synced.out;
  ::testing::recovery::emptyEngineLinks(home, 1);
  std::mt19937 rng(5);
  {
    memlink::Store a = openStore(home, 0);
    memlink::Store b = openStore(home, 1);
    ASSERT_TRUE(a.add(person("NEWA", rng)).ok());
    ASSERT_TRUE(b.add(person("NEWB", rng)).ok());
  }
  Child rebuilt = run("cvengine-sync-run 1");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("its history holds no links"), std::string::npos) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("writes 1/1"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(contents(home, 0), contents(home, 1));
  EXPECT_EQ(contents(home, 0).size(), reference_[0].size() + 2);
  Child third = run("cvengine-sync-run 1");
  EXPECT_NE(third.out.find("writes 0/0"), std::string::npos) << third.out;
}

// The link counts engine.db keeps, and the counts its links give, per pair and user ("pair user total a b;").
std::string countsOf(const std::string& db, const char* query) {
  auto d = platform::Db::open(db);
  EXPECT_TRUE(d.ok());
  auto q = d->prepare(query);
  EXPECT_TRUE(q.ok());
  std::string out;
  while (q->step().valueOr(false)) {
    for (int i = 0; i < 5; ++i) out += q->text(i) + (i == 4 ? ";" : " ");
  }
  return out;
}
std::string linkCountsOf(const std::string& db) {
  return countsOf(db,
                  "SELECT pair, user, total, linked_a, linked_b FROM sync_link_counts WHERE total > 0 "
                  "ORDER BY pair, user");
}
std::string linksCountedOf(const std::string& db) {
  return countsOf(db,
                  "SELECT pair, user, count(*), sum(uid_a <> ''), sum(uid_b <> '') FROM sync_links "
                  "GROUP BY pair, user ORDER BY pair, user");
}

// The sync tables' layout is numbered: a store from before the numbering is migrated, never taken for damage;
// one from a newer engine is refused with a text that says so.
TEST_F(EngineRecovery, OlderLayoutIsMigratedAndANewerOneRefused) {
  std::string home = prepareCase("layout");
  const std::string db = home + "/cvengine/engine.db";
  auto layout = [&]() -> std::string {
    auto d = platform::Db::open(db);
    EXPECT_TRUE(d.ok());
    auto q = d->prepare("SELECT value FROM settings WHERE key = 'sync schema version'");
    EXPECT_TRUE(q.ok());
    return q->step().valueOr(false) ? q->text(0) : "";
  };
  ASSERT_EQ(layout(), "3");
  {
    auto d = platform::Db::open(db);
    ASSERT_TRUE(d->exec("DELETE FROM settings WHERE key = 'sync schema version'").ok());
  }
  expectRecovered(home);
  EXPECT_EQ(layout(), "3");
  EXPECT_EQ(linkCountsOf(db), linksCountedOf(db));
  // A store of the first numbered layout gains the table of fanned-out series, and one of the second the link
  // counts, made from its links.
  {
    auto d = platform::Db::open(db);
    ASSERT_TRUE(d->exec("UPDATE settings SET value = '1' WHERE key = 'sync schema version'; DROP TABLE sync_fanout").ok());
  }
  expectRecovered(home);
  EXPECT_EQ(layout(), "3");
  {
    auto d = platform::Db::open(db);
    ASSERT_TRUE(d->exec("UPDATE settings SET value = '2' WHERE key = 'sync schema version'; DROP TABLE "
                        "sync_link_counts; DROP TRIGGER sync_links_counted_in; DROP TRIGGER sync_links_counted_out; "
                        "DROP TRIGGER sync_links_counted_change")
                    .ok());
  }
  expectRecovered(home);
  EXPECT_EQ(layout(), "3");
  EXPECT_NE(linkCountsOf(db), "");
  EXPECT_EQ(linkCountsOf(db), linksCountedOf(db));
  // A store whose added links were counted by an upsert gets the trigger of this engine, its counts kept, and
  // the links of a history made anew are counted as before.
  {
    auto d = platform::Db::open(db);
    ASSERT_TRUE(d->exec("DROP TRIGGER sync_links_counted_in; CREATE TRIGGER sync_links_counted_in AFTER INSERT ON "
                        "sync_links BEGIN INSERT INTO sync_link_counts(pair, user, total, linked_a, linked_b) "
                        "VALUES(new.pair, new.user, 1, new.uid_a <> '', new.uid_b <> '') ON CONFLICT(pair, user) "
                        "DO UPDATE SET total = total + 1, linked_a = linked_a + (new.uid_a <> ''), "
                        "linked_b = linked_b + (new.uid_b <> ''); END")
                    .ok());
  }
  const std::string counted = linkCountsOf(db);
  ::testing::recovery::emptyEngineLinks(home, 1);
  Child relinked = run("cvengine-sync-run 1");
  ASSERT_EQ(relinked.status, 0) << relinked.out;
  EXPECT_NE(relinked.out.find("its history holds no links"), std::string::npos) << relinked.out;
  EXPECT_EQ(linkCountsOf(db), counted);
  EXPECT_EQ(linkCountsOf(db), linksCountedOf(db));
  EXPECT_EQ(countsOf(db,
                     "SELECT count(*), 0, 0, 0, 0 FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
                     "'%DO UPDATE%' AND name = 'sync_links_counted_in'"),
            "0 0 0 0 0;");
  {
    auto d = platform::Db::open(db);
    ASSERT_TRUE(d->exec("UPDATE settings SET value = '7' WHERE key = 'sync schema version'").ok());
  }
  Child refused = run("cvengine-sync-run 1");
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("layout version 7, newer than this engine's 3"), std::string::npos) << refused.out;
}

// A damaged history stops the run before either side is written, with a text naming engine.db and the damage;
// after a reset (where the file itself is sound) the next run completes.
TEST_F(EngineRecovery, DamagedHistoryStopsTheRunBeforeAnythingIsWritten) {
  struct Damage {
    const char* name;
    std::function<void(const std::string& db)> apply;
    bool resetRepairs;
    bool afterACleanRun = false;
  };
  auto sql = [](const char* statement) {
    return [statement](const std::string& path) {
      auto db = platform::Db::open(path);
      ASSERT_TRUE(db.ok()) << db.error().text();
      ASSERT_TRUE(db->exec(statement).ok()) << statement;
    };
  };
  auto bytes = [](bool truncate) {
    return [truncate](const std::string& path) {
      const auto size = fs::file_size(path);
      ASSERT_GT(size, 16384u);
      if (truncate) {
        fs::resize_file(path, size / 2);
        return;
      }
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, static_cast<long>(size - 8192), SEEK_SET);
      std::string junk(8192, '\x5a');
      std::fwrite(junk.data(), 1, junk.size(), f);
      std::fclose(f);
    };
  };
  // Junk inside every page after the second, the file's modification time kept: nothing shows it but the pages'
  // checksums, since the file's last close was clean and no scan of it is made.
  auto quietly = [](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(64, '\x5a');
    for (off_t page = 2; (page + 1) * 4096 <= st.st_size; ++page) {
      ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), page * 4096 + 1000), static_cast<ssize_t>(junk.size()));
    }
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The log a clean close leaves folded into the file first (as a close does once the log passes kKeptLogBytes),
  // so the damage hits the pages the history is read from rather than copies the log holds newer ones of; the
  // clean-close note names the file as the fold left it.
  auto folded = [](std::function<void(const std::string&)> damage) {
    return [damage](const std::string& path) {
      {
        auto db = platform::Db::open(path, {.pageChecksums = true});
        ASSERT_TRUE(db.ok()) << db.error().text();
      }
      ASSERT_EQ(fs::file_size(path + "-wal"), 0u);
      damage(path);
    };
  };
  // Junk inside the last frame of the log a clean run left, its modification time kept: the log's own checksums
  // would end it there without a word, the run's commits lost.
  auto quietLog = [](const std::string& path) {
    const std::string log = path + "-wal";
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 8192) << "the clean run left its log";
    const int fd = ::open(log.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(64, '\x5a');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), st.st_size - 1000), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  };
  const Damage cases[] = {
      {"links table dropped", sql("DROP TABLE sync_links"), true},
      {"pages damaged quietly", folded(quietly), false, true},
      {"log damaged quietly", quietLog, false, true},
      {"journal table dropped", sql("DROP TABLE sync_journal"), true},
      {"a link's image unreadable", sql("UPDATE sync_links SET image_a = x'41' WHERE id = 3"), true},
      {"a page of junk", folded(bytes(false)), false},
      {"file cut in half", folded(bytes(true)), false},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::string home = prepareCase(std::string("damage-") + std::to_string(&d - cases));
    const std::string db = home + "/cvengine/engine.db";
    if (d.afterACleanRun) {
      // A run in this home closes the (copied) file cleanly: without damage the next run would not scan it.
      Child settle = run("cvengine-sync-run 1");
      ASSERT_EQ(settle.status, 0) << settle.out;
      ASSERT_TRUE(fs::exists(db + "-clean"));
    }
    d.apply(db);
    const std::vector<std::string> before[2] = {contents(home, 0), contents(home, 1)};
    Child stopped = run("cvengine-sync-run 1");
    EXPECT_NE(stopped.status, 0) << stopped.out;
    EXPECT_NE(stopped.out.find("engine.db"), std::string::npos) << stopped.out;
    EXPECT_EQ(contents(home, 0), before[0]);
    EXPECT_EQ(contents(home, 1), before[1]);
    if (d.resetRepairs) {
      EXPECT_NE(stopped.out.find("damaged"), std::string::npos) << stopped.out;
      EXPECT_NE(stopped.out.find("Reset the pair"), std::string::npos) << stopped.out;
      Child reset = run("cvengine-tool reset 1");
      ASSERT_EQ(reset.status, 0) << reset.out;
      Child rerun = run("cvengine-sync-run 1");
      ASSERT_EQ(rerun.status, 0) << rerun.out;
      // Without history the rerun is a union of both sides, and the link counts are those of its links.
      EXPECT_EQ(contents(home, 0), contents(home, 1));
      EXPECT_EQ(linkCountsOf(db), linksCountedOf(db));
    }
    fs::remove_all(home);
  }
}

}  // namespace
}  // namespace cvengine::sync
