// A module that logs its attach and detach hooks to "counter.log" in the current folder.
#include <cstdio>

#include "platform/module/module.h"

namespace {
void note(const char* what) {
  if (FILE* f = std::fopen("counter.log", "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}
}  // namespace

NIMBO_MODULE_INFO("Counter.dll")
NIMBO_MODULE_ATTACH() {
  note("attach");
  return true;
}
NIMBO_MODULE_DETACH() { note("detach"); }

extern "C" NIMBO_EXPORT int counterValue() { return 42; }
