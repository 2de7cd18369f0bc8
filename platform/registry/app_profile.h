// File: platform/registry/app_profile.h
// The application profile: an application's own settings in the registry, under
// HKEY_CURRENT_USER\Software\<company>\<profile>\<section>, as the application framework keeps them.
//
//   platform::fw::AppProfile profile;
//   profile.setRegistryKey("Nimbo", "NimboDesk");
//   int32_t port = profile.getInt("Connection", "Proxy Port", 80);
//
// Reads never create keys and never fail: a missing key or value, or a value of another type, gives the
// fallback. Writes create the section key when needed and report failure as a Result. With no registry key
// set, reads give the fallback and writes fail with errc::kBadHandle. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::fw {

class NIMBO_EXPORT AppProfile {
 public:
  AppProfile();
  AppProfile(AppProfile&& other) noexcept;
  AppProfile& operator=(AppProfile&& other) noexcept;
  AppProfile(const AppProfile&) = delete;
  AppProfile& operator=(const AppProfile&) = delete;
  ~AppProfile();

  // Points the profile at HKCU\Software\<company>\<profile>. Nothing is created until a write. An empty
  // company or profile clears the key (reads give fallbacks, writes fail).
  void setRegistryKey(std::string_view company, std::string_view profile);
  bool hasRegistryKey() const;
  // "Software\\<company>\\<profile>" below HKEY_CURRENT_USER, or empty when no key is set.
  std::string registryPath() const;

  // A Dword value of exactly 4 bytes, as a signed 32-bit number; anything else gives fallback.
  int32_t getInt(std::string_view section, std::string_view entry, int32_t fallback) const;
  // The text of a String value (up to its first NUL); anything else gives fallback.
  std::string getString(std::string_view section, std::string_view entry, std::string_view fallback) const;

  // Write a Dword / a String (with its NUL), creating the section key.
  Result<void> writeInt(std::string_view section, std::string_view entry, int32_t value);
  Result<void> writeString(std::string_view section, std::string_view entry, std::string_view value);
  // Removes the entry. A missing section or entry is success: afterwards there is no such value either way.
  Result<void> deleteValue(std::string_view section, std::string_view entry);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::fw
