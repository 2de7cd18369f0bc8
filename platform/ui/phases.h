// File: platform/ui/phases.h
// Start-up phase marks: with NIMBO_PHASES set in the environment a program writes one line on stderr per mark,
// with the clock and the processor time (the process's and the calling thread's) since the previous mark, so a
// start can be taken apart without a profiler. Unset, a mark costs a test of a flag read once.
#pragma once

#include "platform/base/export.h"

namespace platform::ui {

NIMBO_EXPORT void phaseMark(const char* name);

}  // namespace platform::ui
