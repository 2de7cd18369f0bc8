// A NimboLinkServer.dll that only hands out its class, for the engine's handheld apply until the HotSync bridge's
// own link server is built (built outside the program folder). GetDynamicClsID answers kLinkServerDoubleClass;
// with NIMBO_LINK_SERVER_RESULT set (an HRESULT in hex) it answers that failure and leaves the class zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/export.h"
#include "platform/com/types.h"

extern "C" NIMBO_EXPORT HRESULT GetDynamicClsID(GUID* out) {
  if (out == nullptr) return E_POINTER;
  std::memset(out, 0, sizeof *out);
  if (const char* forced = std::getenv("NIMBO_LINK_SERVER_RESULT"); forced && *forced) {
    return static_cast<HRESULT>(std::strtoul(forced, nullptr, 16));
  }
  // {97D4B6B0-5A1C-4E2B-9F30-00104B94F2AA}
  *out = makeGuid(0x97D4B6B0, 0x5A1C, 0x4E2B, {0x9F, 0x30, 0x00, 0x10, 0x4B, 0x94, 0xF2, 0xAA});
  return S_OK;
}
