// File: testing/registry_view.h
// What a registration left under HKEY_CLASSES_ROOT, read the way the registration tests compare it.
//
//   EXPECT_EQ(classesValue(kClassKey + "\\InprocServer32"), modulePath());
//   EXPECT_EQ(classesSubkeys(kClassKey + "\\Implemented Categories"), expected);
//
// classesValue gives a key's text value ("" names the default value), or "<no key PATH>" / "<no value NAME>" so a
// mismatch says which is missing. classesSubkeys gives a key's sub-key names in the registry's order (none when
// the key is missing).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace testing {

inline std::string classesValue(const std::string& path, const std::string& name = "") {
  auto key = platform::reg::Key::open(platform::reg::Root::ClassesRoot, path);
  if (!key.ok()) return "<no key " + path + ">";
  auto text = key->getString(name);
  return text.ok() ? *text : "<no value " + name + ">";
}

inline std::vector<std::string> classesSubkeys(const std::string& path) {
  std::vector<std::string> names;
  auto key = platform::reg::Key::open(platform::reg::Root::ClassesRoot, path);
  if (!key.ok()) return names;
  std::array<char, 256> name{};
  for (uint32_t i = 0;; ++i) {
    uint32_t length = static_cast<uint32_t>(name.size());
    if (key->enumSubkey(i, name, length) != 0) break;
    names.emplace_back(name.data(), length);
  }
  return names;
}

}  // namespace testing
