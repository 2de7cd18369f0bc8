// A module with no platform entry points at all: no module information, hooks or ordinal table.
#include "platform/base/export.h"

extern "C" NIMBO_EXPORT int noEntryValue() { return 7; }
