// File: platform/base/sync.h
// Named mutexes shared by every process of one platform home.
//
// A named mutex is a lock file in <home>/run/mutex/ held under a non-blocking flock. Whoever holds the flock
// owns the mutex; the owner writes its process id, start time and thread id into the file when it takes the
// mutex and clears the file when it lets go. A file that still holds a record when the next taker gets the
// flock was left by an owner that died (or whose thread ended) without releasing: that taker gets
// WaitResult::Abandoned and owns the mutex as usual.
//
// Ownership belongs to a thread and is recursive: the owning thread may wait again and must release once per
// successful wait. Threads of one process share one lock file descriptor per mutex (flock locks belong to open
// file descriptions, not threads), so ownership among them is tracked in the process. A thread that ends while
// owning a mutex abandons it.
//
// Waits poll on the platform clock (platform/base/clock.h): under the manual clock a wait checks once and, if
// the mutex is taken, advances the clock by the whole time-out and reports WaitResult::Timeout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::sync {

// A wait that never times out (time-out in milliseconds).
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// How a wait on a mutex or a process ended.
enum class WaitResult {
  Object,     // the mutex is now owned by the calling thread, or the process has ended
  Abandoned,  // the mutex is owned by the calling thread, but its previous owner ended without releasing it
  Timeout,    // the time-out passed first; nothing is owned
  Failed,     // the wait could not be made (bad handle, I/O error); the reason is in *why
};

// The name of a WaitResult ("Object", "Abandoned", "Timeout", "Failed"), for messages and tests.
NIMBO_EXPORT const char* toString(WaitResult r);

// A handle to a named mutex. Movable, not copyable. Every handle of one process to one name refers to the same
// mutex, so a thread that owns it through one handle owns it through all. Destroying a handle does not release
// ownership (as with any mutex handle): the owning thread still has to release, or abandons it when it ends.
class NIMBO_EXPORT NamedMutex {
 public:
  // Creates the mutex called name, or opens it when it exists, in the current home. Names are compared
  // exactly (case matters) and may hold any bytes, '/' and NUL included: the lock file's name is derived
  // from them so that it always stays inside <home>/run/mutex/. An empty name gives errc::kBadParameter;
  // a lock file that cannot be created gives the file error (errc::kAccessDenied, kPathNotFound…) naming it.
  static Result<NamedMutex> createOrOpen(std::string_view name);

  NamedMutex() = default;  // an empty handle: wait gives Failed (errc::kBadHandle), release errc::kBadHandle
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  // Waits up to timeoutMs (0 = just try, kInfinite = no time-out) for the calling thread to own the mutex.
  // Object or Abandoned: the thread now owns it once more (recursive). Timeout: another thread, of this
  // process or another, kept it. Failed: the reason is stored in *why when why is not null.
  WaitResult wait(uint32_t timeoutMs, Error* why = nullptr);

  // Gives up one level of the calling thread's ownership; the last one clears the owner record and unlocks
  // the file. A thread that does not own the mutex gets errc::kNotOwner and changes nothing.
  Result<void> release();

  // The name the mutex was created or opened with; empty for an empty handle.
  const std::string& name() const;
  // The lock file, for messages.
  const std::string& lockFile() const;

  struct State;  // shared per process and lock file; defined in sync.cpp

 private:
  explicit NamedMutex(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The lock file name used for a mutex name (no folder): bytes outside [A-Za-z0-9_-] are written as %XX, and a
// name whose form would be long is cut and given a hash of the whole name, so distinct names give distinct
// files and no name can reach outside the folder. Exposed for tests and diagnostics.
NIMBO_EXPORT std::string lockFileName(std::string_view mutexName);

}  // namespace platform::sync
