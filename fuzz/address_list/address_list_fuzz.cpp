// Fuzzes the address-list reader: any bytes (code page 1252 for an even first byte, 932 for an odd one) must
// parse to S_OK, never crash, exit or leak; every recipient must render in the three modes, and the rendered
// list must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connectors/handheld/address/address_list.h"
#include "connectors/handheld/address/recip.h"
#include "platform/base/text.h"

using namespace handheld::address;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (!platform::text::testing::setCodePage((data[0] & 1) ? 932 : 1252)) std::abort();
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto quiet = [](std::string_view) {};

  CRecipList list;
  if (ParseAddressList(text.c_str(), list.Items(), quiet) != S_OK) std::abort();
  for (uint32_t mode = 1; mode <= 3; ++mode) {
    for (uint32_t flags : {0u, 2u, 7u}) {
      std::string out;
      // Every recipient read has a name or an address, so it renders.
      if (list.Format(out, nullptr, 4000, mode, flags) != S_OK || out.size() > 4000) std::abort();
      if (mode == 2) {
        CRecipList again;
        if (ParseAddressList(out.c_str(), again.Items(), quiet) != S_OK) std::abort();
      }
    }
  }
  return 0;
}
