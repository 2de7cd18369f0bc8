/*
 * Builds a small translation-table file with `WriteNewTableFile` and runs the itbtool binary on
 * it, checking the lines it prints. It also checks the exit codes and messages for a missing file,
 * a file with a bad header, no arguments and `--help`.
 */
#include <gtest/gtest.h>

#include "testing/home.h"
#include "translator/runtime/table_file.h"

namespace translator {
namespace {

// Two systems are built: Alpha with sections 5 and 6 active and 7 inactive, and Beta with section
// 9. There is one field list in system 1 section 5, and one map.
TEST(Itbtool, DumpsActiveSectionsListsAndMaps) {
  NewTableContents c;
  c.systems.resize(2);
  c.systems[0] = {"Alpha", {{5, 0, 0, true}, {6, 3, 2, true}, {7, 4, 0, false}}};
  c.systems[1] = {"Beta", {{9, 0, 0, true}}};
  FieldList l;
  l.systemId = 1, l.sectionId = 5;
  l.setName("Dates");
  l.rows.resize(1);
  l.rows[0].setName("Start");
  l.rows[0].mapCode = 17020;
  c.lists = {l};
  c.maps.push_back({{0, 0, -1, 1, 2, 5, 9, kMapTemplate, 0}, {0, 0, {}, kBlockTemplate, {-1}}});
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  auto run = ::testing::runTool("itbtool dump tables.itb");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("system 1 section 5 type 0 subtype 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("system 1 section 6 type 3 subtype 2\n"), std::string::npos) << run.out;
  // The inactive section 7 must not appear in any line, system or otherwise.
  EXPECT_EQ(run.out.find("section 7"), std::string::npos) << run.out;  // inactive
  EXPECT_NE(run.out.find("system 2 section 9 type 0 subtype 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("fieldlist 0 system 1 section 5"), std::string::npos) << run.out;
  // The only map, stored first, is printed as map 1 because the tool numbers maps from 1.
  EXPECT_NE(run.out.find("map 1 1/5 -> 2/9 flags 0x80"), std::string::npos) << run.out;
}

TEST(Itbtool, NamesAFileItCannotReadAndFails) {
  auto missing = ::testing::runTool("itbtool dump nosuch.itb");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("nosuch.itb"), std::string::npos) << missing.out;
  auto run = ::testing::runShell("printf 'not a table file at all, not at all' > bad.itb");
  ASSERT_EQ(run.status, 0);
  auto bad = ::testing::runTool("itbtool dump bad.itb");
  EXPECT_EQ(bad.status, 1);
  // The expected text is the table reader's own last error, which `dump` prints after "itbtool: ".
  EXPECT_NE(bad.out.find("'bad.itb': read the header: bad magic"), std::string::npos) << bad.out;
  // Running with no arguments is bad usage, so the exit code is 2.
  EXPECT_EQ(::testing::runTool("itbtool").status, 2);
  auto help = ::testing::runTool("itbtool --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: itbtool dump FILE"), std::string::npos);
}

}  // namespace
}  // namespace translator
