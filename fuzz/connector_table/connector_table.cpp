// Feeds arbitrary bytes to the field-definition table reader: any bytes must give a table or a kBadFormat
// error naming its reason, never a crash or a read past the text; a table that reads must survive being
// written and read again unchanged. The same bytes go to the enabled-products reader, the table's binary
// companion resource.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/common/engine_binding.h"
#include "connectors/common/field_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)connectors::ProductSet::fromBytes(text);
  auto table = connectors::table::parse(text);
  if (!table) {
    if (table.code() != platform::errc::kBadFormat || table.error().context.empty()) std::abort();
    return 0;
  }
  const std::string written = connectors::table::format(*table);
  auto again = connectors::table::parse(written);
  if (!again || again->lists.size() != table->lists.size() || again->sections.size() != table->sections.size() ||
      again->systemId != table->systemId || !(again->clsid == table->clsid) ||
      connectors::table::format(*again) != written) {
    std::abort();
  }
  return 0;
}
