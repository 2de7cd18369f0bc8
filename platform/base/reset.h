// File: platform/base/reset.h
// Process-wide platform state (environment overlay, manual clock, code page, allocation failures, caches) is
// put back to its start-up values between tests. Each facility registers one reset function.
#pragma once

#include "platform/base/export.h"

namespace platform::testing {

// Registers fn to run on every resetProcessState(); safe to call from a namespace-scope initialiser.
NIMBO_EXPORT void addResetHook(void (*fn)());

// Runs every registered reset function, in registration order.
NIMBO_EXPORT void resetProcessState();

}  // namespace platform::testing
