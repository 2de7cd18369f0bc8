// Feeds arbitrary bytes to the connectors' field-definition table reader: it must refuse what it cannot read
// with an error, never crash or read past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connectors/common/itb_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = connectors::parseItbTable(text);
  if (!table.ok() && table.error().context.empty()) __builtin_trap();  // every refusal names its reason
  return 0;
}
