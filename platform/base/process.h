// File: platform/base/process.h
// Starting, opening, waiting for and ending processes.
//
// Every process the platform starts is registered in the home's process table, <home>/run/proc/, one small
// file per process named by its pid and holding its start time (so that a reused pid is never mistaken for
// it) and its program. A platform program not started through here can add itself with registerSelf().
// open(pid) succeeds only for a live process registered in the current home: a process that the platform did
// not start is refused, so neither the product nor a test can end a process that is not its own.
//
// Handles wait through a pidfd, which works for processes that are not children of the caller. A child started
// here is reaped by its handles (or, when none is left, by a later start() or the test reset), so no zombie
// stays behind.
//
// The show state given to start() reaches the child as NIMBO_SHOW_STATE (the SW_ number in decimal); the
// child's first default show applies it (startupShowState()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"

namespace platform::process {

// Show states (the SW_ numbers).
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;
inline constexpr int kShowMinimized = 2;
inline constexpr int kShowMaximized = 3;
inline constexpr int kShowMinimize = 6;
inline constexpr int kShowMinNoActive = 7;
inline constexpr int kShowDefault = 10;
inline constexpr int kShowMax = 11;  // the highest valid show state

// The exit code of a process that is still running.
inline constexpr uint32_t kStillActive = 259;

// A handle to a process. Copies share one state. An empty handle (default constructed) fails every call with
// errc::kBadHandle.
class NIMBO_EXPORT Process {
 public:
  Process() = default;

  bool valid() const { return state_ != nullptr; }
  // The process id; 0 for an empty handle.
  int pid() const;
  // The program file the process runs, as registered.
  std::string program() const;

  // Waits up to timeoutMs (0 = just check, sync::kInfinite = no time-out) for the process to end: Object when
  // it has ended, Timeout when it still runs, Failed with the reason in *why. Under the manual clock a wait
  // checks once and, if the process still runs, advances the clock by the whole time-out.
  sync::WaitResult wait(uint32_t timeoutMs, Error* why = nullptr);

  // Ends the process at once (SIGKILL) with exitCode as its exit code, as every handle to it will report, and
  // returns once it has gone (bounded by 5 s of real time). A process that has already ended gives
  // errc::kAccessDenied and keeps its exit code.
  Result<void> terminate(uint32_t exitCode);

  // The exit code: kStillActive while the process runs; the code given to exit(); the code given to
  // terminate() (by any platform process); 128 + the signal number for a process killed otherwise. A process
  // that ended normally and is not a child of the caller has no code the caller can learn:
  // errc::kAccessDenied.
  Result<uint32_t> exitCode();

  struct State;  // defined in process.cpp

 private:
  friend Result<Process> start(std::string_view, std::string_view, int, bool);
  friend Result<Process> open(int);
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the program at path (resolved case-insensitively, '\' accepted) with the Windows-style command line
// commandLine (split by splitCommandLine into the argument vector; empty: the path alone), the show state
// show (0 … kShowMax) and the environment platform::env::environment() plus NIMBO_SHOW_STATE. inherit: the
// child also gets this process's file descriptors that lack close-on-exec; otherwise only 0, 1 and 2. The
// child runs in the current folder and is registered in the process table. Errors name the program and the
// reason: errc::kNotFound (no such file), kPathNotFound (missing folder), kAccessDenied (not executable),
// kBadParameter (bad show state, empty path), kBadFormat (not a program).
NIMBO_EXPORT Result<Process> start(std::string_view path, std::string_view commandLine, int show, bool inherit);

// Starts the program named by the first word of text with text as its command line, the given show state
// and no inherited descriptors. A path holding blanks should be quoted; an unquoted one is tried up to each
// blank in turn, shortest first, and the part found is quoted in the child's command line. A first word
// without '/' or '\' is looked up in the folders of PATH. Errors as start().
NIMBO_EXPORT Result<Process> runCommandLine(std::string_view text, int show);

// Opens the live process pid registered in the current home's process table. A pid that names no running
// process gives errc::kBadParameter; a running process that is not registered in this home (or whose entry was
// left by an earlier process with the same pid) gives errc::kAccessDenied.
NIMBO_EXPORT Result<Process> open(int pid);

// Adds the calling process to the current home's process table (idempotent), so other platform processes can
// open it.
NIMBO_EXPORT Result<void> registerSelf();

// The start time of process pid in clock ticks since boot (field 22 of /proc/<pid>/stat), which together with
// the pid names one process for good. A process that is not running (or is a zombie) gives errc::kNotFound.
NIMBO_EXPORT Result<uint64_t> startTimeOf(int pid);

// Splits a Windows-style command line into words: words are separated by blanks and tabs; "…" quotes blanks;
// 2n backslashes before a quote give n backslashes and the quote acts, 2n+1 give n backslashes and a literal
// quote; other backslashes are literal; "" inside quotes is a literal quote. The first word (the program)
// takes no backslash escapes: it runs to the next blank, or is quoted as a whole.
NIMBO_EXPORT std::vector<std::string> splitCommandLine(std::string_view commandLine);

// This process's id: asked of the kernel once, and again in a child made by fork (a system call per use
// otherwise, where the registry and the record use it at every call).
NIMBO_EXPORT int ownId();

// The show state this process was started with: NIMBO_SHOW_STATE when it holds a valid number, else
// kShowDefault.
NIMBO_EXPORT int startupShowState();

}  // namespace platform::process
