// File: engine/sync/history_test.cpp
#include "engine/sync/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/home.h"

namespace cvengine::sync {
namespace {

using ::testing::PlatformHomeTest;

class EngineHistory : public PlatformHomeTest {
 protected:
  platform::Db open(const std::string& name) {
    auto db = platform::Db::open(home() + "/" + name);
    EXPECT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS stamps(section_pair INTEGER NOT NULL, user TEXT NOT NULL, "
                         "side TEXT NOT NULL, stamp INTEGER NOT NULL, PRIMARY KEY(section_pair, user, side));")
                    .ok());
    auto made = ensureSchema(*db);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return std::move(*db);
  }
};

// A plan of `count` new links of one pair, each with a record on A and all but every tenth on B ("a<n>", "b<n>").
Plan newLinks(size_t count, const std::string& prefix = "") {
  Plan plan;
  plan.slots = 2;
  for (size_t n = 0; n < count; ++n) {
    Link l;
    l.uid.set(0, prefix + "a" + std::to_string(n));
    l.setPacked(0, Values{"Last " + std::to_string(n), "x"});
    if (n % 10 != 0) {
      l.uid.set(1, prefix + "b" + std::to_string(n));
      l.setPacked(1, Values{"Last " + std::to_string(n), n % 3 ? "x" : "y"});
    }
    plan.links.push_back(std::move(l));
  }
  plan.drop.assign(count, false);
  plan.touched.assign(count, true);
  return plan;
}

std::string rows(platform::Db& db, const std::string& query, int columns) {
  auto q = db.prepare(query);
  EXPECT_TRUE(q.ok()) << q.error().text();
  std::string out;
  while (q->step().valueOr(false)) {
    for (int i = 0; i < columns; ++i) out += q->text(i) + (i + 1 == columns ? ";" : "|");
  }
  return out;
}

std::string layoutOf(platform::Db& db) {
  return rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name", 3);
}
std::string countsOf(platform::Db& db) {
  return rows(db, "SELECT pair, user, total, linked_a, linked_b FROM sync_link_counts ORDER BY pair, user", 5);
}
std::string countedOf(platform::Db& db) {
  return rows(db,
              "SELECT pair, user, count(*), sum(uid_a <> ''), sum(uid_b <> '') FROM sync_links GROUP BY pair, user "
              "ORDER BY pair, user",
              5);
}

// New links, few or many (many, into a table holding fewer: its indexes are made again after them), are stored
// whole and in plan order, counted as the links give them, and leave the layout exactly as a new store has it.
TEST_F(EngineHistory, NewLinksAreStoredAndCountedAndTheLayoutStaysAsItWas) {
  struct Case {
    size_t before;  // links of another pair already in the table
    size_t added;
  };
  for (const Case c : {Case{0, 10}, Case{0, 1500}, Case{20, 1500}, Case{2000, 1500}}) {
    SCOPED_TRACE(std::to_string(c.before) + " + " + std::to_string(c.added));
    const std::string name = "h" + std::to_string(c.before) + "-" + std::to_string(c.added) + ".db";
    platform::Db db = open(name);
    const std::string layout = layoutOf(db);
    if (c.before) {
      auto t = platform::Transaction::begin(db);
      ASSERT_TRUE(saveLinks(db, 2, "u", newLinks(c.before, "o")).ok());
      ASSERT_TRUE(t->commit().ok());
    }
    const Plan plan = newLinks(c.added);
    {
      auto t = platform::Transaction::begin(db);
      auto saved = saveLinks(db, 1, "u", plan);
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      ASSERT_TRUE(t->commit().ok());
    }
    EXPECT_EQ(layoutOf(db), layout);
    EXPECT_EQ(countsOf(db), countedOf(db));
    auto counts = countLinks(db, 1, "u");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->total, c.added);
    EXPECT_EQ(counts->linked[1], c.added - (c.added + 9) / 10);
    auto links = loadLinks(db, 1, "u", 2);
    ASSERT_TRUE(links.ok()) << links.error().text();
    ASSERT_EQ(links->size(), c.added);
    for (size_t n = 0; n < c.added; n += 137) {
      const Link& l = (*links)[n];
      EXPECT_EQ(l.uid[0], plan.links[n].uid[0]);
      EXPECT_EQ(l.uid[1], plan.links[n].uid[1]);
      EXPECT_EQ(l.imageOf(0, 2), plan.links[n].imageOf(0, 2));
      EXPECT_EQ(l.imageOf(1, 2), plan.links[n].imageOf(1, 2));
    }
    // The uid indexes answer (and hold) what was inserted.
    std::vector<std::string> uids[2] = {{"a7"}, {"b" + std::to_string(c.added - 1)}};
    auto found = loadLinksFor(db, 1, "u", 2, uids, {});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 2 + (c.added + 9) / 10);  // the two, and every link owing a side
  }
}

// A batch that gives a uid twice fails, and its transaction rolls back to the history as it was: no link, no
// count, every index and trigger in place.
TEST_F(EngineHistory, ABatchGivingAUidTwiceFailsAndLeavesTheHistoryAsItWas) {
  for (const size_t added : {size_t{10}, size_t{1500}}) {
    SCOPED_TRACE(added);
    platform::Db db = open("dup" + std::to_string(added) + ".db");
    const std::string layout = layoutOf(db);
    Plan plan = newLinks(added);
    plan.links.back().uid.set(1, plan.links[1].uid[1]);
    {
      auto t = platform::Transaction::begin(db);
      auto saved = saveLinks(db, 1, "u", plan);
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().code, platform::errc::kAlreadyExists) << saved.error().text();
      EXPECT_NE(saved.error().text().find("UNIQUE"), std::string::npos) << saved.error().text();
    }
    EXPECT_EQ(layoutOf(db), layout);
    EXPECT_EQ(countsOf(db), "");
    EXPECT_EQ(countedOf(db), "");
    // The history takes the same links once the uid is given once.
    plan.links.back().uid.clear(1);
    auto t = platform::Transaction::begin(db);
    ASSERT_TRUE(saveLinks(db, 1, "u", plan).ok());
    ASSERT_TRUE(t->commit().ok());
    EXPECT_EQ(countsOf(db), countedOf(db));
  }
}

// Clearing the journal of a run takes that pair's and user's rows alone, whether the table holds no others (it is
// emptied whole) or also another pair's or user's (a run beside it): those stay, and the numbering goes on.
TEST_F(EngineHistory, ClearingAJournalTakesItsOwnRowsAlone) {
  struct Case {
    std::vector<std::pair<int64_t, std::string>> writers;  // (pair, user) journalling, the first one cleared
    std::string left;                                      // pair|user of the rows left, in seq order
  };
  const std::vector<Case> cases = {
      {{{1, "u"}}, ""},
      {{{1, "u"}, {2, "u"}}, "2|u;2|u;"},
      {{{1, "u"}, {1, "v"}}, "1|v;1|v;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    platform::Db db = open("journal" + std::to_string(n++) + ".db");
    int64_t last = 0;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [pair, user] : c.writers) {
        Journal j(db, pair, user);
        JournalEntry e;
        e.sourceUid = "s";
        e.image = {"x"};
        e.sourceIsImage = true;
        auto seq = j.intent(e);
        ASSERT_TRUE(seq.ok()) << seq.error().text();
        last = *seq;
        ASSERT_TRUE(j.outcome(*seq, "t").ok());
        ASSERT_TRUE(j.flush().ok());
      }
    }
    ASSERT_TRUE(clearJournal(db, c.writers[0].first, c.writers[0].second).ok());
    EXPECT_EQ(rows(db, "SELECT pair, user FROM sync_journal ORDER BY seq", 2), c.left);
    Journal j(db, 9, "w");
    JournalEntry e;
    e.targetUid = "t";
    auto next = j.intent(e);
    ASSERT_TRUE(next.ok());
    EXPECT_GT(*next, last);  // a cleared seq is never given again
  }
}

// The cache's room is raised for its holder's life and given back as it was; a cache larger already is kept.
TEST_F(EngineHistory, CacheRoomGivesTheCacheBackAsItWas) {
  platform::Db db = open("room.db");
  auto cacheSize = [&db] { return rows(db, "PRAGMA cache_size", 1); };
  ASSERT_TRUE(db.exec("PRAGMA cache_size = -2000").ok());
  {
    CacheRoom room(db, int64_t{8} << 20);
    EXPECT_EQ(cacheSize(), "-8192;");
  }
  EXPECT_EQ(cacheSize(), "-2000;");
  {
    CacheRoom room(db, int64_t{1} << 40);  // bounded
    EXPECT_EQ(cacheSize(), "-" + std::to_string(CacheRoom::kMostBytes / 1024) + ";");
  }
  ASSERT_TRUE(db.exec("PRAGMA cache_size = 4000").ok());  // pages: 16,000 KiB
  {
    CacheRoom room(db, int64_t{8} << 20);
    EXPECT_EQ(cacheSize(), "4000;");
  }
  EXPECT_EQ(cacheSize(), "4000;");
}

}  // namespace
}  // namespace cvengine::sync
