// File: platform/base/reset.h
// Process-wide platform state (environment overlay, manual clock, code page, allocation failures, caches) is
// put back to its start-up values between tests. Each facility registers one reset function.
#pragma once

#include "platform/base/export.h"

namespace platform::testing {

// Registers fn to run on every resetProcessState(); safe to call from a namespace-scope initialiser.
NIMBO_EXPORT void addResetHook(void (*fn)());

// Takes fn off the list again.
NIMBO_EXPORT void removeResetHook(void (*fn)());

// A reset function registered for as long as the object lives. Made at namespace scope in the library that holds
// the function, it is taken off the list when that library is unloaded (a library brought in by a module and
// unloaded with it), so a later reset never calls into code that is gone.
class ResetHook {
 public:
  explicit ResetHook(void (*fn)()) : fn_(fn) { addResetHook(fn_); }
  ~ResetHook() { removeResetHook(fn_); }
  ResetHook(const ResetHook&) = delete;
  ResetHook& operator=(const ResetHook&) = delete;

 private:
  void (*fn_)();
};

// Runs every registered reset function, in registration order.
NIMBO_EXPORT void resetProcessState();

}  // namespace platform::testing
