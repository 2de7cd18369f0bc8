// A module whose static constructor writes "marker-written" into the current folder: reading its resources
// must not run it.
#include <cstdio>

#include "platform/base/export.h"

namespace {
__attribute__((constructor)) void writeMarker() {
  if (FILE* f = std::fopen("marker-written", "w")) std::fclose(f);
}
}  // namespace

extern "C" NIMBO_EXPORT int markerValue() { return 1; }
