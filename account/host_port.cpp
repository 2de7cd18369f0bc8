// File: account/host_port.cpp
// A "host:port" proxy text split, apart from the discovery that reads the system's and the browser's settings.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "account/proxy_discovery.h"

namespace account {

void SplitHostPort(const char* text, std::string& host, size_t hostSize, uint16_t& port) {
  host.clear();
  port = 0;
  if (!text) return;
  const size_t length = strnlen(text, hostSize);
  if (length >= hostSize) return;
  std::string_view all(text, length);
  size_t colon = all.find(':');
  host.assign(all.substr(0, colon));
  if (colon == std::string_view::npos) return;
  uint32_t value = 0;
  size_t digits = 0;
  for (size_t i = colon + 1; i < all.size() && all[i] >= '0' && all[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint32_t>(all[i] - '0');
    if (value > 0xFFFF) return;  // no port of 16 bits
  }
  if (digits > 0) port = static_cast<uint16_t>(value);
}

}  // namespace account
