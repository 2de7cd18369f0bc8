// File: outside/hotsync/vendor_conduit.cpp
// The handheld vendor's own conduit, installed under each of its file names (datcn20.dll, addcn20.dll, …) in
// HotSync Manager's folder: OpenConduit journals what it was handed and returns the setting
// "vendor.OpenConduit" (default 0) of HotSync Manager's control store.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "outside/hotsync/api.h"
#include "outside/hotsync/fixture.h"
#include "platform/base/export.h"
#include "platform/module/module.h"

NIMBO_MODULE_INFO("VendorConduit.dll")

extern "C" {

NIMBO_EXPORT int32_t OpenConduit(void* /*progress*/, void* properties) {
  auto fx = outside::hotsync::Fixture::open();
  if (!fx) return -1;
  const int32_t result = static_cast<int32_t>(fx->settings().getInt("vendor.OpenConduit", 0).valueOr(0));
  std::string seen = "-";
  char creator[16] = "-";
  if (properties != nullptr) {
    const auto* p = static_cast<const outside::hotsync::HotSyncProperties*>(properties);
    std::snprintf(creator, sizeof creator, "%08" PRIx32, p->creator);
    seen = "file=" + std::string(p->fileName, strnlen(p->fileName, sizeof p->fileName)) + " database=" +
           (p->databaseName != nullptr ? std::string(p->databaseName) : std::string("-"));
  }
  (void)fx->journal().add("vendor", creator, seen, std::to_string(result));
  return result;
}

NIMBO_EXPORT int32_t GetConduitName(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", "Vendor Conduit");
  return 0;
}

NIMBO_EXPORT int32_t GetConduitVersion() { return 0x200; }

}  // extern "C"
