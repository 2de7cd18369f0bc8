#include "platform/ui/record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "platform/base/fs.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::ui {
namespace {

using ::testing::FailsWith;
using ::testing::PlatformHomeTest;

// The file a process appends to is kept open between events; whatever happened to the record file meanwhile,
// the next event goes to the file its path names then, numbered after that file's lines.
TEST(Record, AnEventGoesToTheFileThePathNamesNow) {
  const std::string home = PlatformHomeTest::home();
  const std::string other = PlatformHomeTest::root() + "/other-home";
  struct Case {
    const char* name;
    void (*change)(const std::string& record, const std::string& other);
    std::string file;           // where the second event must land ("" = the home's record)
    uint64_t expectedSequence;  // of the second event
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, "", 2},
      {"removed", [](const std::string& record, const std::string&) { std::remove(record.c_str()); }, "", 1},
      {"replaced",
       [](const std::string& record, const std::string&) {
         ASSERT_TRUE(platform::fs::writeFile(record, "1 1 x a\n2 1 x b\n3 1 x c\n").ok());
       },
       "", 4},
      {"another home", [](const std::string&, const std::string& other) { ::setenv("NIMBO_HOME", other.c_str(), 1); },
       "other", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NIMBO_HOME", home.c_str(), 1);
    std::filesystem::remove_all(home + "/ui");
    std::filesystem::remove_all(other);
    const std::string record = home + "/ui/record";
    recorder().event("first", {});
    c.change(record, other);
    recorder().event("second", {{"k", "v"}});
    auto lines = readRecord(c.file.empty() ? record : other + "/ui/record");
    ASSERT_TRUE(lines) << lines.error().text();
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ(lines->back().event, "second");
    EXPECT_EQ(lines->back().seq, c.expectedSequence);
    EXPECT_EQ(lines->back().field("k"), "v");
  }
  ::setenv("NIMBO_HOME", home.c_str(), 1);
}

TEST(Record, ValuesRoundTripThroughALine) {
  const std::string values[] = {"plain", "", "two words", "quote \" and \\", "a=b", "\r\n\t\x01\xff", "ok"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    auto line = parseRecordLine("3 42 prog.exe box text=" + recordValue(v) + " answer=OK");
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(line->seq, 3u);
    EXPECT_EQ(line->pid, 42);
    EXPECT_EQ(line->program, "prog.exe");
    EXPECT_EQ(line->event, "box");
    EXPECT_EQ(line->field("text"), v);
    EXPECT_EQ(line->field("answer"), "OK");
    EXPECT_EQ(line->field("missing"), std::nullopt);
  }
  EXPECT_EQ(recordValue("plain"), "plain");
  EXPECT_EQ(recordValue("two words"), "\"two words\"");
}

TEST(Record, RejectsBadLines) {
  struct Row {
    const char* line;
    const char* error;
  };
  const Row rows[] = {
      {"1 2 prog", "needs a sequence number, a process id, a program and an event"},
      {"x 2 prog box", "'x' is not a sequence number"},
      {"1 -2 prog box", "'-2' is not a process id"},
      {"1 2 prog box loose", "'loose' is not key=value"},
      {"1 2 prog box text=\"open", "text not closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto r = parseRecordLine(row.line);
    EXPECT_THAT(r, FailsWith(errc::kBadFormat, row.error));
  }
}

}  // namespace
}  // namespace platform::ui
