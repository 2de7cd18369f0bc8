// A module linked at link time whose attach hook fails: the failure is remembered, the hook runs once.
#include <cstdint>

#include "platform/module/module.h"

namespace {
int attempts = 0;
}

NIMBO_MODULE_INFO("LazyRefuse.dll")
NIMBO_MODULE_ATTACH() {
  ++attempts;
  return false;
}

// The error code of attaching (0 when attached).
extern "C" NIMBO_EXPORT uint32_t lazyRefuseCall() {
  return platform::module::ensureAttached(platform::module::thisModule()).code();
}
extern "C" NIMBO_EXPORT int lazyRefuseAttempts() { return attempts; }
