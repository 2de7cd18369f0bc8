// A module the test links at link time: its attach hook runs at the first export called.
#include "platform/module/module.h"

namespace {
int attaches = 0;
}

NIMBO_MODULE_INFO("LazyAttach.dll")
NIMBO_MODULE_ATTACH() {
  ++attaches;
  return true;
}

// Attaches (once) and returns the number of times the attach hook ran.
extern "C" NIMBO_EXPORT int lazyAttachCall() {
  if (!platform::module::ensureAttached(platform::module::thisModule())) return -1;
  return attaches;
}
// The attach count without attaching.
extern "C" NIMBO_EXPORT int lazyAttachCount() { return attaches; }
