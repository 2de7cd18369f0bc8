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

// A long record's next number comes from its last line when that line is whole and numbered, and from the count
// of its lines otherwise.
TEST(Record, ALongRecordIsNumberedOnAfterItsLines) {
  const std::string record = PlatformHomeTest::home() + "/ui/record";
  std::string lines;
  for (int i = 1; i <= 3000; ++i) lines += std::to_string(i) + " 1 Program event field=" + std::string(20, 'v') + "\n";
  ASSERT_GT(lines.size(), 64u * 1024);
  struct Case {
    const char* name;
    std::string text;
    uint64_t expectedSequence;
  };
  const Case cases[] = {
      {"numbered", lines, 3001},
      {"a last line without a number to go on", lines + "0 1 Program zero\n", 3002},
      {"a last line cut short", lines + "3001 1 Program cut", 3001},
      {"a last line longer than the tail read", lines + "3001 1 Program event long=" + std::string(5000, 'x') + "\n",
       3002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PlatformHomeTest::home() + "/ui");
    recorder().event("first", {});  // the process's kept file and count are of this file now
    ASSERT_TRUE(platform::fs::writeFile(record, c.text).ok());  // replaced: counted afresh at the next event
    recorder().event("next", {});
    auto read = readRecord(record);
    if (c.text.back() != '\n') {
      // The cut line and the next event share a line, which the reader refuses; its number is all that counts.
      auto text = platform::fs::readFile(record, 1 << 20);
      ASSERT_TRUE(text.ok());
      EXPECT_NE(text->find("3001 1 Program cut" + std::to_string(c.expectedSequence) + " "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->back().event, "next");
    EXPECT_EQ(read->back().seq, c.expectedSequence);
  }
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
