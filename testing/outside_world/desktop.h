// File: testing/outside_world/desktop.h
// NimboDesk run as its user runs it, over the world of the current test: the program started headless from the
// test's program folder, its answers file pressing Synchronize on the main form and answering every box OK (the
// new-client question Yes), the program ended through its Exit command once the run is over. What it showed
// (the record of <home>/ui/record) and what the engine's run log says of each section pair are the run's result.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing::world {

// NimboDesk's window class, as the world's settings file names it.
inline constexpr const char* kDeskWindowClass = "NimboDeskWnd";

struct DesktopRun {
  int status = -1;        // NimboDesk's exit code (-1 when it did not end by itself and was killed)
  bool started = false;   // the Synchronize command opened its progress dialog (a run started)
  bool finished = false;  // the progress dialog closed and the main window took input again
  // The text of every box NimboDesk showed, in order, but the two a run shows on purpose: the new-client
  // question and, with a handheld pair, the note that the handheld is synchronised at its next HotSync.
  std::vector<std::string> boxes;
  bool handheldNote = false;  // the note was shown
  // Per section pair the engine ran: its line in the run log ("done" or the failure), and what it wrote to
  // side A and side B ({-1, -1} when the pair failed).
  std::map<int64_t, std::string> pairs;
  std::map<int64_t, std::pair<int, int>> writes;
  int writesA = 0, writesB = 0;  // summed over the pairs
  std::string log;               // the run log's lines of this run, the record's lines and the program's output
};

// Starts NimboDesk, lets its answers press Synchronize, waits (at most boundMs) for the run to end, then posts
// Exit and waits for the program to end. A program past the bound is killed by its process id and the result
// says so. Prints the run's time under "desktop road, <what>". Fails the test when the program ended with
// another code than 0, a box was shown or the run did not finish, unless expectFailure.
DesktopRun synchronize(const std::string& what, bool expectFailure = false, int boundMs = 180000);

}  // namespace testing::world
