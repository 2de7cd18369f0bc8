// File: testing/outside_world/world_test.cpp
// The harness itself: a refused fixture line is named with its file, a program past its bound is killed and
// named, a dump's canonical text hides ids and stamps but keeps every record, and a world unlike its expected
// text fails naming the store and the line and leaves the text found.
#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "testing/home.h"
#include "testing/outside_world/world.h"

namespace testing::world {
namespace {

class WorldHarness : public PlatformHomeTest {};

// The fixture file is written under the test's own root, so the error text can be searched for its
// full path.
TEST_F(WorldHarness, ARefusedFixtureLineNamesTheFileAndTheLine) {
  const std::string file = root() + "/bad-book.txt";
  ASSERT_TRUE(platform::fs::writeFile(file, "entry 0A0001 6\n  prop 3001001E Pat\n  prop zz 1\n").ok());
  auto seeded = seed({"wab", "load"}, file);
  ASSERT_FALSE(seeded.ok());
  EXPECT_NE(seeded.error().text().find(file), std::string::npos) << seeded.error().text();
  EXPECT_NE(seeded.error().text().find("line 3"), std::string::npos) << seeded.error().text();
}

TEST_F(WorldHarness, AProgramPastItsBoundIsKilledAndNamed) {
  // A 30 s sleep against a 300 ms bound: the harness must kill it, report status -1, and name the
  // command and its pid in out.
  const Ran r = run("/bin/sleep", {"30"}, 300);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.out.find("sleep 30 (pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("did not end within 300 ms and was killed"), std::string::npos) << r.out;
}

TEST_F(WorldHarness, CanonicalTextDropsIdsAndStampsAndSortsRecords) {
  Canon c;
  c.headers = {"contact", "email"};
  // Word 1 of a header line is the record's id and is removed. In the quoted case, "A B" counts as
  // that one word, so "contact \"A B\" x" becomes "contact x".
  c.idWord = 1;
  c.volatileLines = {"stamp "};
  // Top-level lines beginning "seen " vanish, while lines beginning "stamp " vanish inside
  // records.
  c.dropTop = {"seen "};
  struct Case {
    const char* name;
    const char* dump;
    const char* canonical;
  };
  for (const Case& k : std::vector<Case>{
           {"ids dropped, records sorted", "version 1\ncontact B-77\n  79 \"Roe\"\ncontact A-12\n  79 \"Ng\"\n",
            "version 1\ncontact\n  79 \"Ng\"\ncontact\n  79 \"Roe\"\n"},
           {"a record's id elsewhere becomes <id>", "contact C-0001\n  79 \"Vo\"\nemail E-9\n  owner C-0001\n",
            "contact\n  79 \"Vo\"\nemail\n  owner <id>\n"},
           {"stamps and dropped top lines go", "seen 5\ncontact X-1\n  stamp 2026-01-01\n  79 \"Vo\"\n",
            "contact\n  79 \"Vo\"\n"},
           {"a quoted word is one word", "contact \"A B\" x\n  79 \"Vo\"\n", "contact x\n  79 \"Vo\"\n"},
           {"records equal but for their ids both stay", "contact A-1\n  79 \"Vo\"\ncontact A-2\n  79 \"Vo\"\n",
            "contact\n  79 \"Vo\"\ncontact\n  79 \"Vo\"\n"},
       }) {
    // Records are sorted once their ids are gone, and equal records both stay.
    EXPECT_EQ(canonical(k.dump, c), k.canonical) << k.name;
  }
}

TEST_F(WorldHarness, AWorldUnlikeItsExpectedTextNamesStoreAndLineAndLeavesTheActualText) {
  const std::string folder = root() + "/expected";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(platform::fs::writeFile(folder + "/road.1.expected", "== service\na\nb\n== book\nc\nd\n").ok());
  // Each store's text comes from a callback; book's second line is x where the expected file has
  // d.
  const std::vector<Store> stores = {{"service", [] { return std::string("a\nb\n"); }},
                                     {"book", [] { return std::string("c\nx\n"); }}};
  // The mismatch is caught as a nonfatal failure whose message names the store and line.
  EXPECT_NONFATAL_FAILURE(expectWorldIn(folder, "road", "1", stores),
                          "store book, line 2: expected 'd', found 'x'");
  EXPECT_EQ(platform::fs::readFile(folder + "/road.1.actual", 4096).valueOr(""), "== service\na\nb\n== book\nc\nx\n");

  // With the expected text now matching, the run must also remove the .actual file left by the
  // failing run.
  ASSERT_TRUE(platform::fs::writeFile(folder + "/road.1.expected", "== service\na\nb\n== book\nc\nx\n").ok());
  expectWorldIn(folder, "road", "1", stores);
  EXPECT_FALSE(std::filesystem::exists(folder + "/road.1.actual")) << "a matching run leaves no .actual";
}

}  // namespace
}  // namespace testing::world
