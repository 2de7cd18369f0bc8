// A module whose file name mixes letter case ("MiXedCase.dll"), found under any spelling.
#include "platform/module/module.h"

NIMBO_MODULE_INFO("MiXedCase.dll")
extern "C" NIMBO_EXPORT int mixedCaseValue() { return 5; }
