// Fuzzes the three handheld address scanners over any bytes, in code page 1252 (first byte even) or 932 (odd):
// the token scanner must reach the end of the list in at most one token per unit, and the rewrite and filter
// scanners must answer S_OK with the buffer forms agreeing with the string forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connectors/handheld/address/address_convert.h"
#include "connectors/handheld/address/address_scanners.h"
#include "platform/base/text.h"

using namespace handheld::address;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (!platform::text::testing::setCodePage((data[0] & 1) ? 932 : 1252)) std::abort();
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));  // the texts are NUL-terminated

  const AddressText wide = WidenText(text);
  AddressListScanner scanner(wide);
  size_t tokens = 0;
  while (scanner.yylex() != kTokEndOfList) {
    if (++tokens > wide.size()) std::abort();  // every token takes at least one unit
  }
  if (scanner.yylex() != kTokEndOfList) std::abort();

  const char* separators[] = {",", ";", "\n", "; ", nullptr};
  for (bool whole : {false, true}) {
    std::string converted = text;
    if (ConvertAddressText(separators, converted, whole) != S_OK) std::abort();
    std::vector<char> buffer(converted.size() + 1);
    uint32_t needed = static_cast<uint32_t>(buffer.size());
    if (ConvertAddressTextA(separators, text.c_str(), &needed, buffer.data(), whole) != S_OK) std::abort();
    if (needed != converted.size() || converted != buffer.data()) std::abort();
  }
  for (bool drop : {false, true}) {
    uint32_t needed = 0;
    if (FilterAddressTextA(";", text.c_str(), &needed, nullptr, drop) != S_OK) std::abort();
    std::vector<char> buffer(needed + 1, '#');
    uint32_t capacity = needed;  // one byte short: nothing is written
    if (FilterAddressTextA(";", text.c_str(), &capacity, buffer.data(), drop) != S_OK || buffer[0] != '#') std::abort();
    capacity = needed + 1;
    if (FilterAddressTextA(";", text.c_str(), &capacity, buffer.data(), drop) != S_OK) std::abort();
    if (capacity != needed || std::strlen(buffer.data()) > needed) std::abort();
  }
  return 0;
}
