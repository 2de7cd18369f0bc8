// File: outside/hslog20/include/outside/hslog20/api.h
// The entry of HSLOG20.dll, the HotSync log: one line of the log of the current HotSync. Exported under the
// name below and answered as ordinal 52 through the module's ordinal table.
#pragma once

#include <cstdint>

#include "platform/base/export.h"

extern "C" {

// 52: appends text (a null text counts as empty) with its activity code; a non-zero timeStamp puts the local
// time before the text. Always returns 0.
NIMBO_EXPORT int32_t LogAddEntry(const char* text, int32_t activity, uint8_t timeStamp);

// The stand-in's own: opens the store of the current home now, as the first line would (HotSync Manager's
// start does it, so that its first HotSync does not). 0, or -1 when it cannot be opened.
NIMBO_EXPORT int32_t StandInOpenLog();

}  // extern "C"
