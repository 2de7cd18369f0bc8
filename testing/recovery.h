// File: testing/recovery.h
// Pieces of the crash matrices of the synchronisation roads (each run a child cvengine-sync-run that the test
// may kill at any point, then a rerun compared with the uninterrupted run).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/base/process.h"
#include "testing/home.h"

namespace testing::recovery {

// The writes a run's output reports ("… writes A/B"), {-1, -1} when it reports none.
inline std::pair<int, int> writesOf(const std::string& out) {
  int a = -1, b = -1;
  size_t at = out.rfind("writes ");
  if (at != std::string::npos) (void)std::sscanf(out.c_str() + at, "writes %d/%d", &a, &b);
  return {a, b};
}

// A copy of the home `from` at `to` (an earlier one there removed first). Symbolic links stay links.
inline void copyHome(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A run of the section pair (with more arguments of cvengine-sync-run, if any) in a child process that a hook
// of another thread (a server's) may kill: pid() becomes known as soon as the child exists (a hook that fires
// earlier waits for it). The run's output goes to outFile.
class KilledRun {
 public:
  KilledRun(int64_t pair, const std::string& outFile, const std::string& args = "")
      : command_("sh -c \"exec '" + PlatformHomeTest::bin() + "/cvengine-sync-run' " + std::to_string(pair) +
                 (args.empty() ? "" : " " + args) + " > '" + outFile + "' 2>&1\"") {}

  // The child's pid, waiting until it has one (-1 when it could not start).
  int pid() const {
    while (pid_.load() == 0) std::this_thread::yield();
    return pid_.load();
  }
  // Kills the child at once (from any thread); nothing when it could not start.
  void kill() const {
    if (const int p = pid(); p > 0) ::kill(p, SIGKILL);
  }

  // Starts the run and waits for its end (two minutes at most); its exit status, 128 + the signal when a signal
  // ended it, -1 when it could not start or is not known.
  int run() {
    auto started = platform::process::start("/bin/sh", command_, 0, false);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started.ok()) {
      pid_ = -1;
      return -1;
    }
    platform::process::Process child = *started;
    pid_ = child.pid();
    EXPECT_EQ(child.wait(120000), platform::sync::WaitResult::Object);
    auto code = child.exitCode();
    return code.ok() ? static_cast<int>(*code) : -1;
  }
  // Runs it; true when it ended by SIGKILL (a run that never reached the kill point completes instead).
  bool runUntilKilled() { return run() == 128 + SIGKILL; }

 private:
  std::string command_;
  std::atomic<int> pid_{0};
};

}  // namespace testing::recovery
