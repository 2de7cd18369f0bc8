// File: account/test_support.h
// What the account tests share: the product key their settings file names, and reads of its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry/registry.h"

namespace account::test {

inline constexpr const char* kProductKey = "Software\\Wrenfield\\Nimbo Desktop";

// A REG_SZ or REG_DWORD value under HKCU\<product key>\<section>; nullopt when the key or value is missing.
inline std::optional<std::string> regString(const std::string& section, const std::string& name) {
  namespace reg = platform::reg;
  auto key = reg::Key::open(reg::Root::CurrentUser, std::string(kProductKey) + "\\" + section, reg::Access::Read);
  if (!key) return std::nullopt;
  auto v = key->getString(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
inline std::optional<uint32_t> regDword(const std::string& section, const std::string& name) {
  namespace reg = platform::reg;
  auto key = reg::Key::open(reg::Root::CurrentUser, std::string(kProductKey) + "\\" + section, reg::Access::Read);
  if (!key) return std::nullopt;
  auto v = key->getDword(name);
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}

}  // namespace account::test
