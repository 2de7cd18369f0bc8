// File: account/port_text.cpp
// The proxy port as the registry and the connection dialog hold it, apart from the account store that reads it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/account_settings.h"

namespace account {

std::optional<uint16_t> parsePort(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return uint16_t{0};
  size_t end = text.find_last_not_of(" \t");
  std::string_view digits = text.substr(begin, end - begin + 1);
  if (digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace account
