// A module whose attach hook refuses the load; it logs each hook to "refuse.log" in the current folder.
#include <cstdio>

#include "platform/module/module.h"

namespace {
void note(const char* what) {
  if (FILE* f = std::fopen("refuse.log", "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}
}  // namespace

NIMBO_MODULE_INFO("RefuseAttach.dll")
NIMBO_MODULE_ATTACH() {
  note("attach");
  return false;
}
NIMBO_MODULE_DETACH() { note("detach"); }
