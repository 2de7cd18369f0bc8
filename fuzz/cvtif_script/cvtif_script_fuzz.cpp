// Feeds arbitrary bytes to the CVTIF32 stand-in's script reader: a text that reads writes back to a text that
// reads to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outside/cvtif32/script_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = outside::cvtif32::parseScript(text);
  if (!script) return 0;
  const std::string written = outside::cvtif32::scriptText(*script);
  auto again = outside::cvtif32::parseScript(written);
  if (!again || outside::cvtif32::scriptText(*again) != written) std::abort();
  return 0;
}
