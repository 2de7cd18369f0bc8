/*
 * Exercises boxes, help and debugger output end to end. Each test writes an answers file into the
 * test home, calls messageBox, winHelp or debugOutput, then reads the record file back and checks
 * its lines and fields. The BoxTest fixture installs a handler that collects unanswered questions
 * in unanswered_, and restores the previous handler on teardown. Rules come from three places:
 * script().add (origin "test"), the answers file (origin "ui/answers:<line>") and
 * script().addStanding. The checks rely on each test starting with an empty record, so the first
 * line has seq 1.
 */
#include "platform/ui/box.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/base/home.h"

#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace platform::ui {
namespace {

class BoxTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // Saved here and restored in TearDown, so a test such as FailingHandlerFailsTheRunningTest may
    // replace the handler without keeping the old one.
    previous_ = testing::setUnansweredHandler([this](const std::string& what) { unanswered_.push_back(what); });
  }
  void TearDown() override { testing::setUnansweredHandler(previous_); }

  void writeAnswers(const std::string& text) {
    ASSERT_TRUE(platform::makeFolders(home() + "/ui"));
    // Rule origins name this file and its line, as in "ui/answers:2".
    std::ofstream(home() + "/ui/answers") << text;
  }
  std::vector<RecordLine> record() {
    auto r = readRecord(home() + "/ui/record");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<RecordLine>{};
  }

  std::vector<std::string> unanswered_;
  std::function<void(const std::string&)> previous_;
};

TEST_F(BoxTest, ScriptedBoxIsAnsweredAndRecorded) {
  // The rule sits on the file's second line, after the comment line, hence rule "ui/answers:2".
  // Its trailing * matches the rest of the box text.
  writeAnswers("# answers of this test\nmessage \"Cannot get product registry key*\"  answer Yes\n");
  EXPECT_EQ(messageBox(7, "Cannot get product registry key 'X'.\nRetry?", "Nimbo", MB_YESNO | MB_ICONQUESTION),
            IDYES);
  auto lines = record();
  ASSERT_EQ(lines.size(), 1u);
  const RecordLine& box = lines[0];
  EXPECT_EQ(box.seq, 1u);
  EXPECT_EQ(box.pid, ::getpid());
  EXPECT_EQ(box.program, programName());
  EXPECT_EQ(box.event, "box");
  EXPECT_EQ(box.field("text"), "Cannot get product registry key 'X'.\nRetry?");
  EXPECT_EQ(box.field("caption"), "Nimbo");
  EXPECT_EQ(box.field("flags"), "0x24");
  EXPECT_EQ(box.field("answer"), "Yes");
  EXPECT_EQ(box.field("rule"), "ui/answers:2");
  EXPECT_TRUE(unanswered_.empty());
}

TEST_F(BoxTest, RulesAreUsedOnceUnlessTheyRepeat) {
  writeAnswers("message \"once\" answer OK\nmessage \"again\" answer Cancel repeat\n");
  testing::allowUnanswered();
  EXPECT_EQ(messageBox(0, "once", "", MB_OK), IDOK);
  // The rule without repeat is used up, so this is the only unanswered box, and the count ends at
  // 1.
  EXPECT_EQ(messageBox(0, "once", "", MB_OK), 0) << "used up";
  EXPECT_EQ(messageBox(0, "again", "", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(messageBox(0, "again", "", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(testing::unansweredCount(), 1);
  auto lines = record();
  ASSERT_EQ(lines.size(), 4u);
  // Index 1 is the used-up second call; the two "again" boxes keep getting Cancel because that
  // rule repeats.
  EXPECT_EQ(lines[1].field("answer"), "unanswered");
  EXPECT_EQ(lines[1].field("reason"), "no rule matches");
}

TEST_F(BoxTest, TestRulesComeFirstThenTheAnswersFileThenStandingRules) {
  // Traced: call 1 matches the test rule first* (Yes). Call 2 finds it used and takes the file
  // rule for caption File (No). Calls 3 and 4 have caption Other, so they skip the file rule and
  // fall to the standing Cancel rule.
  writeAnswers("message \"*\" caption=\"File\" answer No repeat\n");
  script().addStanding(Rule::message("*", IDCANCEL));
  script().add(Rule::message("first*", IDYES));
  EXPECT_EQ(messageBox(0, "first box", "File", MB_YESNOCANCEL), IDYES);
  EXPECT_EQ(messageBox(0, "first box", "File", MB_YESNOCANCEL), IDNO) << "the test rule is used up";
  EXPECT_EQ(messageBox(0, "first box", "Other", MB_YESNOCANCEL), IDCANCEL) << "caption does not match the file";
  EXPECT_EQ(messageBox(0, "x", "Other", MB_YESNOCANCEL), IDCANCEL) << "standing rules never run out";
  EXPECT_TRUE(unanswered_.empty());
}

TEST_F(BoxTest, UnansweredFailsUnlessAllowed) {
  EXPECT_EQ(messageBox(0, "Nobody answers this", "Nimbo", MB_OK), 0);
  ASSERT_EQ(unanswered_.size(), 1u);
  // recordValue quotes a value containing spaces and leaves Nimbo bare.
  EXPECT_EQ(unanswered_[0], "box text=\"Nobody answers this\" caption=Nimbo (no rule matches)");
  testing::allowUnanswered();
  EXPECT_EQ(messageBox(0, "Nor this", "Nimbo", MB_OK), 0);
  EXPECT_EQ(unanswered_.size(), 1u) << "allowed: the handler is not told";
  // The count is 2 because questions are counted even while allowed.
  EXPECT_EQ(testing::unansweredCount(), 2);
}

// What the test main installs: an unanswered box fails the running test.
TEST_F(BoxTest, FailingHandlerFailsTheRunningTest) {
  testing::setUnansweredHandler([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
  // EXPECT_NONFATAL_FAILURE catches the ADD_FAILURE that the handler raises from inside
  // messageBox.
  EXPECT_NONFATAL_FAILURE(messageBox(0, "x", "y", MB_OK), "unanswered: box text=x caption=y (no rule matches)");
}

TEST_F(BoxTest, AnswerThatIsNotAButtonOfTheBoxIsNotGiven) {
  script().add(Rule::message("Save changes?", IDNO));
  EXPECT_EQ(messageBox(0, "Save changes?", "Nimbo", MB_OKCANCEL), 0);
  ASSERT_EQ(unanswered_.size(), 1u);
  auto lines = record();
  ASSERT_EQ(lines.size(), 1u);
  // Rules added with script().add carry the origin "test".
  EXPECT_EQ(lines[0].field("reason"), "rule test answers No, which is not a button of this box");
}

TEST_F(BoxTest, ProgramRulesApplyOnlyToThatProgram) {
  // The program rule matches the name up to the first dot. With no dot, find gives npos and substr
  // keeps the whole name.
  std::string stem = programName().substr(0, programName().find('.'));
  writeAnswers("program=OtherProgram message \"*\" answer OK\nprogram=" + stem + " message \"*\" answer Retry\n");
  EXPECT_EQ(messageBox(0, "which?", "", MB_RETRYCANCEL), IDRETRY);
}

TEST_F(BoxTest, DamagedAnswersFileAnswersNothingAndSaysWhy) {
  writeAnswers("message \"a\" answer OK\nmessage \"b\" answr OK\n");
  testing::allowUnanswered();
  EXPECT_EQ(messageBox(0, "a", "", MB_OK), 0);
  auto lines = record();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].event, "answers-error");
  EXPECT_NE(lines[0].field("error")->find("ui/answers:2: unexpected 'answr' in a message rule"), std::string::npos)
      << *lines[0].field("error");
  EXPECT_EQ(lines[1].field("answer"), "unanswered");
}

TEST_F(BoxTest, HelpSucceedsUnlessScriptedToFail) {
  EXPECT_TRUE(winHelp(3, "nimbo.hlp", HELP_CONTEXT, 1231));
  script().add(Rule::help(true));
  EXPECT_FALSE(winHelp(3, "nimbo.hlp", HELP_CONTEXT, 1231));
  // HELP_QUIT succeeds here because the previous call took the failing rule.
  EXPECT_TRUE(winHelp(3, "nimbo.hlp", HELP_QUIT, 0)) << "the failing rule is used up";
  auto lines = record();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].event, "help");
  EXPECT_EQ(lines[0].field("file"), "nimbo.hlp");
  EXPECT_EQ(lines[0].field("command"), "0x1");
  EXPECT_EQ(lines[0].field("data"), "1231");
  EXPECT_EQ(lines[0].field("result"), "true");
  EXPECT_EQ(lines[1].field("result"), "false");
  EXPECT_TRUE(unanswered_.empty()) << "help needs no answer";
}

TEST_F(BoxTest, DebugOutputIsRecordedWithItsBytes) {
  // Control characters, quotes, an equals sign and a trailing backslash must come back from the
  // record unchanged.
  debugOutput("sync started\r\n\x01 \"quoted\" a=b \\");
  auto lines = record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "debug");
  EXPECT_EQ(lines[0].field("text"), "sync started\r\n\x01 \"quoted\" a=b \\");
}

TEST_F(BoxTest, ProcessesOfOneHomeShareTheSequence) {
  constexpr int kEach = 40;
  debugOutput("before");
  // The parent writes "before", then parent and child write 40 lines each: 1 + 2 * 40 = 81. Seq
  // must run 1..81 with no gap across two pids.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) debugOutput("child " + std::to_string(i));
    ::_exit(0);
  }
  for (int i = 0; i < kEach; ++i) debugOutput("parent " + std::to_string(i));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto lines = record();
  ASSERT_EQ(lines.size(), 1u + 2 * kEach);
  std::set<int64_t> pids;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].seq, i + 1) << "line " << i;
    pids.insert(lines[i].pid);
  }
  EXPECT_EQ(pids.size(), 2u);
}

}  // namespace
}  // namespace platform::ui
