// NoFactory.dll: a module registered as a COM server that has none of the COM entries.
#include "platform/module/module.h"

NIMBO_MODULE_INFO("NoFactory.dll")

extern "C" NIMBO_EXPORT int noFactoryValue() { return 5; }
