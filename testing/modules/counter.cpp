// A module that logs its attach and detach hooks to "counter.log" in the current folder, and counts the calls of
// counterCalls in an inline variable: the kind of global a compiler may bind process-wide, which must not keep the
// module loaded after its last free.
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

// Visible as the globals of the static libraries a module links are.
namespace counter_module {
[[gnu::visibility("default")]] inline int calls = 0;
}  // namespace counter_module

NIMBO_MODULE_INFO("Counter.dll")
NIMBO_MODULE_ATTACH() {
  note("attach");
  return true;
}
NIMBO_MODULE_DETACH() { note("detach"); }

extern "C" NIMBO_EXPORT int counterValue() { return 42; }
extern "C" NIMBO_EXPORT int counterCalls() { return ++counter_module::calls; }
