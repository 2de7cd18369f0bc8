// Fuzzes the registrar's script substitution and parser: any bytes must give a script or an E_FAIL error,
// never a crash, an overrun or unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/com/registrar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::com::Replacement replacements[] = {
      {"MODULE", "/opt/nimbo/bin/Sample's Server.dll"},
      {"Implemented_Products", "'Implemented Products'\n{\n     'P1'\n}\n"},
      {"Empty", ""},
  };
  auto substituted = platform::com::substituteScript(text, replacements);
  if (!substituted) {
    if (substituted.code() != static_cast<uint32_t>(E_FAIL)) std::abort();
    return 0;
  }
  auto parsed = platform::com::parseScript(*substituted);
  if (!parsed && parsed.code() != static_cast<uint32_t>(E_FAIL)) std::abort();
  // The raw text is parsed as well, so the parser sees '%' and quotes the substitution would have refused.
  (void)platform::com::parseScript(text);
  return 0;
}
