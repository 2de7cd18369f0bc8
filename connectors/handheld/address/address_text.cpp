#include "connectors/handheld/address/address_text.h"

#include "platform/base/text.h"

namespace handheld::address {

AddressText WidenText(std::string_view text) {
  AddressText out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    // A lead byte without a following byte (the last byte, or one before a NUL) stays a unit of its own
    // rather than swallowing the terminator.
    if (platform::text::isLeadByte(b) && i + 1 < text.size() && text[i + 1] != '\0') {
      out.push_back(static_cast<char16_t>(b | static_cast<uint8_t>(text[i + 1]) << 8));
      ++i;
    } else {
      out.push_back(static_cast<char16_t>(b));
    }
  }
  return out;
}

size_t NarrowLength(std::u16string_view text, size_t limit) {
  size_t bytes = 0;
  for (size_t i = 0; i < text.size() && i < limit && text[i] != 0; ++i) bytes += text[i] < 0x100 ? 1 : 2;
  return bytes;
}

void NarrowText(char* dest, std::u16string_view text, size_t count) {
  for (size_t i = 0; i < text.size() && i < count && text[i] != 0; ++i) {
    const char16_t u = text[i];
    *dest++ = static_cast<char>(u & 0xFF);
    if (u >= 0x100) *dest++ = static_cast<char>(u >> 8);
  }
}

std::string Narrow(std::u16string_view text) {
  std::string out(NarrowLength(text), '\0');
  NarrowText(out.data(), text, text.size());
  return out;
}

}  // namespace handheld::address
