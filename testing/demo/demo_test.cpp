// File: testing/demo/demo_test.cpp
// The demo's own logic: the counting its summary rests on, its dates, and following a run in the UI record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/demo/demo_data.h"
#include "testing/demo/demo_progress.h"
#include "testing/home.h"

namespace demo {
namespace {

// Each row feeds movesSince records judged against the same mark. The expected counts show a
// record created before the mark but written after it counts as changed, and one created after it
// counts as added. One created and deleted after the mark counts as nothing.
TEST(DemoMoves, CountsWhatTheWritesAfterTheMarkDid) {
  struct Row {
    const char* name;
    std::vector<Stamps> records;
    size_t added, changed, deleted;
  };
  // A write stamped exactly 10 is not after the mark: in the first row, {2, 10, true} moves
  // nothing.
  const int64_t mark = 10;
  const Row rows[] = {
      {"nothing after the mark", {{1, 4, true}, {2, 10, true}, {3, 9, false}}, 0, 0, 0},
      {"one of each", {{1, 11, true}, {11, 11, true}, {2, 12, false}}, 1, 1, 1},
      {"added and deleted since: nothing", {{11, 12, false}}, 0, 0, 0},
      {"added and changed since: added", {{11, 14, true}}, 1, 0, 0},
      // A record deleted and another added under a new key is not a change.
      {"replaced under a new key", {{3, 12, false}, {12, 12, true}}, 1, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Moves m = movesSince(row.records, mark);
    EXPECT_EQ(m.added, row.added);
    EXPECT_EQ(m.changed, row.changed);
    EXPECT_EQ(m.deleted, row.deleted);
    // none() must agree with the three counts being zero together.
    EXPECT_EQ(m.none(), row.added + row.changed + row.deleted == 0);
  }
}

// Dates are eight-digit YYYYMMDD text. 2024 is a leap year, so 28 February plus one day is the
// 29th, while in 2023 it is 1 March.
TEST(DemoDates, AddDaysCrossesMonthsYearsAndRefusesBadDays) {
  EXPECT_EQ(addDays("20240228", 1), "20240229");
  EXPECT_EQ(addDays("20230228", 1), "20230301");
  EXPECT_EQ(addDays("20241231", 1), "20250101");
  EXPECT_EQ(addDays("20250101", -30), "20241202");
  // Any date that does not parse gives an empty string instead of a date: a day the month lacks, a
  // seven-character string, a non-digit, or a result past year 9999.
  EXPECT_EQ(addDays("20250230", 0), "");
  EXPECT_EQ(addDays("2025011", 0), "");
  EXPECT_EQ(addDays("2025O101", 0), "");
  EXPECT_EQ(addDays("99991231", 1), "");
}

// Seeded records must depend only on their inputs: the same section, index and base date give
// equal text. The index and the local store's name each change it.
TEST(DemoRecords, SeededRecordsAreStableAndDistinct) {
  for (const SectionInfo& s : kSections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(serviceRecord(s, 7, "20250110"), serviceRecord(s, 7, "20250110"));
    EXPECT_NE(serviceRecord(s, 7, "20250110"), serviceRecord(s, 8, "20250110"));
    EXPECT_NE(localRecord(s, 3, "20250110", "Organizer"), localRecord(s, 3, "20250110", "Address book"));
    EXPECT_FALSE(localRecord(s, 0, "20250110", "Organizer").empty());
  }
}

// The program defaults to NimboDesk; the test below passes another name to check that lines from
// other programs are not taken as boxes.
platform::ui::RecordLine line(const std::string& event, std::vector<platform::ui::Field> fields,
                              const std::string& program = "NimboDesk") {
  platform::ui::RecordLine l;
  l.program = program;
  l.event = event;
  l.fields = std::move(fields);
  return l;
}

// The first raise of the progress dialog's window is the run's own and begins no pair. Only later
// raises of that same hwnd begin pairs, and raises of other windows are ignored.
TEST(DemoProgress, FollowsTheDialogThePairsAndTheEnd) {
  RunProgress p(2);
  EXPECT_NE(p.bar(10).find("  0%"), std::string::npos);
  p.feed(line("start", {{"show", "10"}}));
  p.feed(line("dialog-open", {{"template", "202"}, {"hwnd", "700"}}));
  EXPECT_TRUE(p.dialogOpened());
  p.feed(line("zorder", {{"hwnd", "700"}}));  // the run's window
  EXPECT_EQ(p.pairsBegun(), 0);
  p.feed(line("zorder", {{"hwnd", "999"}}));  // another window: not the progress dialog
  p.feed(line("zorder", {{"hwnd", "700"}}));
  EXPECT_EQ(p.pairsBegun(), 1);
  EXPECT_NE(p.bar(10).find("section pair 1 of 2"), std::string::npos);
  p.feed(line("progress", {{"dialog", "700"}, {"id", "1003"}, {"percent", "50"}}));
  // 5 + 22.5 = 27.5, shown truncated as 27.
  EXPECT_NE(p.bar(10).find(" 27%"), std::string::npos) << p.bar(10);  // 5 + 90 * 0.5 / 2
  // An engine dialog of its own: lowered, then raised again; still the first pair.
  p.feed(line("zorder", {{"hwnd", "700"}, {"place", "bottom"}}));
  p.feed(line("zorder", {{"hwnd", "700"}, {"place", "top"}}));
  EXPECT_EQ(p.pairsBegun(), 1);
  p.feed(line("zorder", {{"hwnd", "700"}}));
  p.feed(line("zorder", {{"hwnd", "700"}}));  // a raise after an engine dialog never counts past the pairs
  EXPECT_EQ(p.pairsBegun(), 2);
  // The dialog's own enable events do not end the run; the main window's return does.
  p.feed(line("enable", {{"hwnd", "700"}, {"class", "#32770"}, {"enabled", "true"}}));
  EXPECT_FALSE(p.finished());
  p.feed(line("enable", {{"hwnd", "500"}, {"class", "NimboDeskWnd"}, {"enabled", "true"}}));
  EXPECT_TRUE(p.finished());
  // After the finish, a bar of width 10 is fully filled.
  EXPECT_EQ(p.bar(10).substr(0, 12), "[##########]");
  p.feed(line("box", {{"text", "Refused"}, {"answer", "unanswered"}}));
  p.feed(line("box", {{"text", "Other program"}, {"answer", "unanswered"}}, "HotSync"));
  p.feed(line("exit", {{"code", "0"}}));
  // Only the NimboDesk box is kept, formatted as "text -> answer"; the HotSync box is dropped.
  ASSERT_EQ(p.boxes().size(), 1u);
  EXPECT_EQ(p.boxes()[0], "Refused -> unanswered");
  EXPECT_EQ(p.unanswered().size(), 1u);
  EXPECT_EQ(p.exitCode(), 0);
}

// Raises count the run's window first. With 3 raises both pairs began and the bar shows 100%. With
// 2 raises only pair 1 began (5%), and with none it shows 2%. Finishing without running the pairs
// never reaches 100%.
TEST(DemoProgress, ShowsAHundredPercentOnlyForARunThatRanItsPairs) {
  struct Row {
    const char* name;
    int raises;  // of the progress dialog: the run's window, then one per section pair begun
    const char* percent;
    const char* what;
  };
  const Row rows[] = {
      {"every pair ran", 3, "100%", "run finished"},
      {"sign-in failed: no pair ran", 0, "  2%", "run ended before any section pair"},
      {"the first of two pairs failed", 2, "  5%", "run ended in section pair 1 of 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunProgress p(2);
    p.feed(line("start", {{"show", "10"}}));
    p.feed(line("dialog-open", {{"template", "202"}, {"hwnd", "700"}}));
    for (int i = 0; i < row.raises; ++i) p.feed(line("zorder", {{"hwnd", "700"}}));
    p.feed(line("enable", {{"hwnd", "500"}, {"class", "NimboDeskWnd"}, {"enabled", "true"}}));
    ASSERT_TRUE(p.finished());
    const std::string bar = p.bar(10);
    // The percent is followed by two spaces and the description of how the run ended.
    EXPECT_NE(bar.find(std::string(row.percent) + "  " + row.what), std::string::npos) << bar;
  }
}

// A box listed in expected with that exact answer is no problem. The same text answered otherwise,
// or any other box, is reported as "NimboDesk said: text -> answer".
TEST(DemoProblems, AQuestionTheAnswersFileAnswersOnPurposeIsNoFailure) {
  const std::vector<Expected> expected = {{"Synchronize with this computer now?", "Yes"}};
  RunFacts good;
  good.finished = true;
  good.exitCode = 0;
  good.logEnded = true;
  // A baseline with no problems; each row changes one fact of a copy of it.
  good.pairsEnabled = good.pairsDone = 3;
  struct Row {
    const char* name;
    std::function<void(RunFacts&)> change;
    std::vector<std::string> problems;
  };
  const Row rows[] = {
      {"a clean run", [](RunFacts&) {}, {}},
      {"the new-client question answered Yes", [](RunFacts& f) { f.boxes = {{"Synchronize with this computer now?", "Yes"}}; },
       {}},
      {"the same question answered No",
       [](RunFacts& f) { f.boxes = {{"Synchronize with this computer now?", "No"}}; },
       {"NimboDesk said: Synchronize with this computer now? -> No"}},
      {"an error box", [](RunFacts& f) { f.boxes = {{"The connection failed.", "OK"}}; },
       {"NimboDesk said: The connection failed. -> OK"}},
      {"a pair failed",
       [](RunFacts& f) {
         f.pairsDone = 2;
         f.pairsFailed = 1;
       },
       {"2 of 3 section pairs synchronised"}},
      {"did not end", [](RunFacts& f) { f.exitCode.reset(); },
       {"NimboDesk ended with exit code unknown"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunFacts f = good;
    row.change(f);
    EXPECT_EQ(problems(f, expected), row.problems);
  }
}

// The run starts at 1000 ms with 2000 ms allowed, so an unfinished run is late only after 3000.
TEST(DemoDeadlines, AFinishedRunIsNotLateOnlyItsClosingCanBe) {
  Deadlines d(1000, 2000);  // the run may take 2 s
  EXPECT_EQ(d.check(2500, false, 2), "");
  EXPECT_NE(d.check(3500, false, 2), "") << "an unfinished run past its deadline";
  Deadlines finished(1000, 2000);
  EXPECT_EQ(finished.check(2900, true, 2), "") << "finished within the deadline";
  EXPECT_EQ(finished.check(3500, true, 2), "") << "still closing after the run's deadline: not a failed run";
  // Once finished, the run's deadline no longer applies. One millisecond past kClosingMs after the
  // finished check at 2900, the message says the program did not end.
  EXPECT_NE(finished.check(2900 + Deadlines::kClosingMs + 1, true, 2).find("did not end"), std::string::npos);
}

// Any line saying a pair read everything makes the run a whole read, whatever the reason given.
TEST(DemoRunKind, ARunThatReadAPairWholeIsNoIncrementalOne) {
  EXPECT_FALSE(readWhole({"run begins", "pair 1 \"Nimbo\": done", "run ends"}));
  EXPECT_TRUE(readWhole({"pair 1 (\"Nimbo\"): Nimbo! re-read everything (a resynchronisation); the history is kept"}));
  EXPECT_TRUE(readWhole({"pair 2 (\"Local\"): MemLink B read everything (first synchronisation of the pair)"}));
}

class DemoFollower : public testing::PlatformHomeTest {};

// skipExisting ignores the lines already there, and poll returns only lines that end with a
// newline.
TEST_F(DemoFollower, TakesOnlyWholeNewLines) {
  const std::string file = root() + "/record";
  {
    std::ofstream out(file);
    out << "1 10 NimboDesk start show=10\n";
  }
  RecordFollower f(file);
  f.skipExisting();
  EXPECT_TRUE(f.poll().empty());
  {
    std::ofstream out(file, std::ios::app);
    // The line that is not a record is dropped, and "exit co" has no line end yet, so only the box
    // line comes back.
    out << "2 10 NimboDesk box text=Hi answer=OK\nnot a record line\n3 10 NimboDesk exit co";
  }
  auto lines = f.poll();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "box");
  {
    std::ofstream out(file, std::ios::app);
    // Completing the held partial line makes it "exit code=0", returned on the next poll.
    out << "de=0\n";
  }
  lines = f.poll();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("code"), "0");
}

// A run log keeps every run of the home: the lines past a mark are read from the mark, however long the log
// before it (here longer than the read's limit), and a log started over is read from its start.
TEST_F(DemoFollower, RunLogLinesPastAMarkOfALongLog) {
  const std::string file = root() + "/run.log";
  {
    std::ofstream out(file);
    for (int i = 0; i < 20; ++i) out << "pair 1 \"old\": done\n";
  }
  // Each old line is 19 bytes, so the mark is 380, which is more than the limit of 64.
  const uint64_t mark = std::filesystem::file_size(file);
  {
    std::ofstream out(file, std::ios::app);
    out << "run begins\npair 2 \"new\": done\nrun ends";
  }
  const size_t limit = 64;
  ASSERT_GT(mark, limit);
  EXPECT_EQ(logLinesFrom(file, mark, limit),
            (std::vector<std::string>{"run begins", "pair 2 \"new\": done", "run ends"}));
  // "run begins\n" is 11 bytes, so mark + 11 starts at the second new line. The last line is
  // returned without a line end.
  EXPECT_EQ(logLinesFrom(file, mark + 11, limit), (std::vector<std::string>{"pair 2 \"new\": done", "run ends"}));
  // With the mark past the end, the read starts at byte 0 and stops at 24 bytes: one whole 19-byte
  // line and the first 5 bytes of the next.
  EXPECT_EQ(logLinesFrom(file, mark + 1000, 24), (std::vector<std::string>{"pair 1 \"old\": done", "pair "}))
      << "a log shorter than the mark was started over: read from its start, up to the limit";
  // A missing log gives no lines rather than an error.
  EXPECT_TRUE(logLinesFrom(root() + "/none.log", 0).empty());
}

}  // namespace
}  // namespace demo
