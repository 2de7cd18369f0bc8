#include "platform/ui/record.h"
#include "testing/matchers.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

using ::testing::FailsWith;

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
