// A module bound by ordinal: 1 is ordinalOne; 2 names ordinalTwo but is hidden (as a stand-in hides an entry);
// "Add" answers the decorated name "_Add@8".
#include <cstdint>

#include "platform/module/module.h"

extern "C" NIMBO_EXPORT int ordinalOne() { return 1; }
extern "C" NIMBO_EXPORT int ordinalTwo() { return 2; }
extern "C" NIMBO_EXPORT int Add(int a, int b) { return a + b; }

NIMBO_MODULE_INFO("Ordinals.dll")

extern "C" NIMBO_EXPORT void* nimboOrdinal(uint16_t ordinal) {
  if (ordinal == 1) return reinterpret_cast<void*>(&ordinalOne);
  return nullptr;  // 2 is hidden, everything else missing
}
