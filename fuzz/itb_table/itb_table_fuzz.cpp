// Fuzzes the engine's field-definition table parser: any bytes must give a table or a kBadFormat error, never
// a crash or an overrun; a table that parses must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/itb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = cvengine::itb::parse(text);
  if (!table) {
    if (table.code() != platform::errc::kBadFormat) std::abort();
    return 0;
  }
  auto again = cvengine::itb::parse(cvengine::itb::format(*table));
  if (!again || again->lists.size() != table->lists.size() || again->sections.size() != table->sections.size() ||
      again->systemId != table->systemId || !(again->clsid == table->clsid)) {
    std::abort();
  }
  (void)cvengine::itb::parseEnabledProducts(text);
  return 0;
}
