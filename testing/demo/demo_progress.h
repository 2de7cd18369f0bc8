// File: testing/demo/demo_progress.h
// Following NimboDesk's run through the headless UI record (<home>/ui/record, written live): the lines it
// appends, and what they say about the run (the progress dialog, the engine raising it at the start of the run
// and of each section pair, the boxes shown, the program's end), drawn as a progress bar on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/record.h"

namespace demo {

// A message box the program showed and the answer it got ("OK", "Yes", "unanswered"…).
struct Box {
  std::string text, answer;
};

// Reads the lines appended to a record file since the last call. Only whole lines are taken (a line still
// being written waits for the next call); at most 4 MiB are read per call; lines that do not parse are skipped.
class RecordFollower {
 public:
  explicit RecordFollower(std::string file) : file_(std::move(file)) {}
  // Starts after what the file holds now, so an earlier run's lines are not read again.
  void skipExisting();
  std::vector<platform::ui::RecordLine> poll();

 private:
  std::string file_;
  uint64_t offset_ = 0;
};

// The run as the record shows it. The desktop program opens its progress dialog (template 202) when the
// Synchronize command starts, brings it to the top when the engine reports the run's window and then once per
// section pair (lowering it under the engine's own dialogs and raising it after them), moves its bar as the
// engine reports records, and enables the main window again when the run is over.
class RunProgress {
 public:
  // pairs: the enabled section pairs the run goes through.
  explicit RunProgress(int pairs) : pairs_(pairs < 1 ? 1 : pairs) {}
  void feed(const platform::ui::RecordLine& line);

  bool started() const { return started_; }
  bool dialogOpened() const { return dialog_ != 0; }
  // The run is over: the main window came back after the progress dialog.
  bool finished() const { return finished_; }
  // Section pairs the engine has begun (0 before the first).
  int pairsBegun() const { return pairsBegun_; }
  // Texts of the boxes the program showed, with their answers ("text -> OK").
  const std::vector<std::string>& boxes() const { return boxes_; }
  const std::vector<Box>& shown() const { return shown_; }
  // Lines the script could not answer (a question nobody expected), and damaged answers files.
  const std::vector<std::string>& unanswered() const { return unanswered_; }
  // The program's exit code once it recorded its end.
  std::optional<int> exitCode() const { return exitCode_; }
  // "[#####.....]  40%  section pair 2 of 5" (width = the bar's inner width). 100% only for a run that went
  // through every section pair; a run that ended before (a failed sign-in, a failing pair) keeps the share it
  // reached and says so.
  std::string bar(int width) const;

 private:
  int pairs_;
  bool started_ = false;
  uint64_t dialog_ = 0;
  int raised_ = 0;
  int pairsBegun_ = 0;
  int pairPercent_ = 0;   // the progress bar within the current section pair
  bool lowered_ = false;  // the dialog is below an engine dialog
  bool finished_ = false;
  std::vector<std::string> boxes_;
  std::vector<Box> shown_;
  std::vector<std::string> unanswered_;
  std::optional<int> exitCode_;
};

// The demo's deadlines: the run must finish within the time the user gave; once it finished, the program gets a
// closing time of its own (its last boxes, the end of its sessions) and a slow close is no unfinished run.
class Deadlines {
 public:
  static constexpr uint64_t kClosingMs = 30000;
  Deadlines(uint64_t nowMs, uint64_t runMs) : runEnd_(nowMs + runMs) {}
  // "" while within the deadlines, else what was not done in time.
  std::string check(uint64_t nowMs, bool runFinished, int timeoutSeconds);

 private:
  uint64_t runEnd_;
  uint64_t closeEnd_ = 0;
};

// What the demo saw of a run.
struct RunFacts {
  std::string failure;  // the demo's own: a deadline, an interrupt, a program that would not start
  bool finished = false;
  std::optional<int> exitCode;
  std::vector<Box> boxes;
  std::vector<std::string> unanswered;
  bool logEnded = false;        // the engine's run log holds the run's end
  int pairsEnabled = 0, pairsDone = 0, pairsFailed = 0;
};
// A question the demo's answers file answers on purpose, and the answer it gives.
struct Expected {
  std::string text, answer;
};
// The reasons the run failed ("" none): boxes count as failures unless they are an expected question that got
// its expected answer.
std::vector<std::string> problems(const RunFacts& facts, const std::vector<Expected>& expected);
// Whether the engine's run log says a pair was read whole (a first synchronisation, a resynchronisation the
// service asked for, a side that reset its state): such a run is no incremental one.
bool readWhole(const std::vector<std::string>& runLogLines);

// The lines a run log gained past offset (bytes), read from there on and at most limit bytes of them; a file
// shorter than offset was started over and is read from its start; a missing file has none. (A run log keeps
// every run of the home, so only what follows the offset is read.)
std::vector<std::string> logLinesFrom(const std::string& path, uint64_t offset, size_t limit = 16u << 20);

}  // namespace demo
