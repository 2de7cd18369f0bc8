/*
 * Table-driven checks of path splitting and joining. Each row names its case for SCOPED_TRACE, and
 * every split row is also checked against folderOf and nameOf.
 */
#include "platform/base/path.h"

#include <gtest/gtest.h>

namespace platform::path {
namespace {

TEST(PathSplit, SplitsAtEitherSeparatorAndTheLastDot) {
  struct Row {
    const char* name;
    const char* path;
    const char* folder;
    const char* stem;
    const char* extension;
  };
  // The rows cover either separator, mixed separators, a dot only in the folder, a trailing dot,
  // leading-dot names, and paths with no name or no text at all.
  const Row rows[] = {
      {"windows path", "C:\\Palm\\Logs\\cvlog.txt", "C:\\Palm\\Logs\\", "cvlog", ".txt"},
      {"native path", "/home/u/tables.itb", "/home/u/", "tables", ".itb"},
      {"mixed separators", "a/b\\c.d/e.tar.gz", "a/b\\c.d/", "e.tar", ".gz"},
      {"dot in folder only", "dir.d\\name", "dir.d\\", "name", ""},
      {"bare name", "HandUi.dll", "", "HandUi", ".dll"},
      {"trailing dot", "x.", "", "x", "."},
      {"hidden file", "/h/.profile", "/h/", ".profile", ""},
      {"hidden file with extension", ".profile.bak", "", ".profile", ".bak"},
      {"dots only", "a/..", "a/", "..", ""},
      {"folder only", "logs\\", "logs\\", "", ""},
      {"root", "/", "/", "", ""},
      {"empty", "", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parts parts = split(row.path);
    EXPECT_EQ(parts.folder, row.folder);
    EXPECT_EQ(parts.stem, row.stem);
    EXPECT_EQ(parts.extension, row.extension);
    // The parts must concatenate back to the input, so no character is lost or doubled at either
    // cut.
    EXPECT_EQ(parts.folder + parts.stem + parts.extension, row.path);
    EXPECT_EQ(folderOf(row.path), row.folder);
    // nameOf must agree with split: the name is the stem followed by the extension.
    EXPECT_EQ(nameOf(row.path), std::string(row.stem) + row.extension);
  }
}

TEST(PathJoin, AddsOneSeparatorOfTheFolderKind) {
  struct Row {
    const char* name;
    const char* folder;
    const char* file;
    const char* joined;
  };
  const Row rows[] = {
      {"native", "/a/b", "c.txt", "/a/b/c.txt"},
      {"windows", "C:\\Palm\\User", "sync.ini", "C:\\Palm\\User\\sync.ini"},
      {"mixed, last wins", "a\\b/c", "d", "a\\b/c/d"},
      {"already ends in one", "a\\", "d", "a\\d"},
      {"no separator yet", "logs", "x", "logs/x"},
      {"empty folder", "", "x", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(join(row.folder, row.file), row.joined);
  }
  // shortForm must return the path unchanged, blanks included.
  EXPECT_EQ(shortForm("C:\\Program Files\\x.exe"), "C:\\Program Files\\x.exe");
}

}  // namespace
}  // namespace platform::path
