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
  // Texts of the boxes the program showed, with their answers ("text → OK").
  const std::vector<std::string>& boxes() const { return boxes_; }
  // Lines the script could not answer (a question nobody expected), and damaged answers files.
  const std::vector<std::string>& unanswered() const { return unanswered_; }
  // The program's exit code once it recorded its end.
  std::optional<int> exitCode() const { return exitCode_; }
  // "[#####.....]  40%  section pair 2 of 5" (width = the bar's inner width).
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
  std::vector<std::string> unanswered_;
  std::optional<int> exitCode_;
};

}  // namespace demo
