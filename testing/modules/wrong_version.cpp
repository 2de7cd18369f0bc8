// A module built for another platform interface version: the loader must refuse it.
#include "platform/module/module.h"

extern "C" NIMBO_EXPORT const platform::module::ModuleInfo* nimboModuleInfo() {
  static const platform::module::ModuleInfo info{platform::module::kInterfaceVersion + 1, "WrongVersion.dll"};
  return &info;
}

NIMBO_MODULE_ATTACH() { return true; }
