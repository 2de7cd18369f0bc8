// Feeds arbitrary bytes to rescomp's reader of bundle text (FILE items relative to an empty scratch folder),
// and to the checker of the resources the code uses, against what compiled. A bundle that compiles lists to a
// text that compiles to the same listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/common/scratch_home.h"
#include "platform/module/bundle_text.h"
#include "platform/module/nres.h"
#include "platform/module/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& folder = fuzzing::scratchHome().path();
  (void)platform::res::printfConversions(text);
  (void)platform::res::highestInsert(text);
  auto compiled = platform::res::compileBundle(text, "fuzz.res", folder);
  if (!compiled) return 0;
  const std::string listing = platform::res::listBundle(compiled->entries);
  auto again = platform::res::compileBundle(listing, "listing", folder);
  if (!again || platform::res::listBundle(again->entries) != listing) std::abort();
  const auto bundle = platform::res::Bundle::fromEntries(compiled->entries, "fuzz.res");
  (void)platform::res::verifyUses(bundle, text, "fuzz.uses");
  return 0;
}
