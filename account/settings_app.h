// File: account/settings_app.h
// CSettingsApp: the application base that CapGate, NimboXlatorUtil and NimboDesk build in. It finds the
// settings file "NimboSettings.cfg" beside the module it is built into, takes the product registry key from the
// file's [Common] section ("Company Name", "Product Name"), so that the profile functions read and write
// HKEY_CURRENT_USER\Software\<Company Name>\<Product Name>, and wraps those functions so that any failure
// inside them becomes a false result.
//
// Start-up never runs in a static constructor or while a module is being loaded: the first caller runs it
// through EnsureInitialized(), and its outcome is kept for the life of the object. Once start-up failed, every
// later EnsureInitialized() returns the same error and every wrapper answers false, so a module whose start-up
// failed does no work (the counterpart of a module that did not load).
//
//   CSettingsApp& app = theApp();                  // a module's one application object
//   if (!app.EnsureInitialized()) return E_FAIL;   // at the top of each export
//   std::string port;
//   app.ReadSetting(port, "Port", "Connection");
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/registry/app_profile.h"

namespace account {

class CSettingsApp {
 public:
  static constexpr const char* kSettingsFileName = "NimboSettings.cfg";
  static constexpr const char* kCommonSection = "Common";
  // The longest product name, company name and setting value kept (the rest is cut).
  static constexpr size_t kMaxProductName = 127;
  static constexpr size_t kMaxCompanyName = 63;
  static constexpr size_t kMaxSetting = 127;

  CSettingsApp() = default;
  virtual ~CSettingsApp() = default;
  CSettingsApp(const CSettingsApp&) = delete;
  CSettingsApp& operator=(const CSettingsApp&) = delete;

  // Runs InitInstance() the first time it is called and keeps its outcome: success, or errc::kInitFailed with
  // a text naming the module and the reason. Later calls return the kept outcome without running it again.
  // Thread-safe; a call made by InitInstance() itself (re-entrant) succeeds.
  platform::Result<void> EnsureInitialized();
  // True once start-up ran and failed.
  bool InitFailed() const;

  // The application's start-up; the base runs InitSettings(true, false). A derived application that needs
  // more (a resource library first) overrides it and may call SetInitError() to say why it failed.
  virtual bool InitInstance();

  // 1. Unless keepPath: the module folder := the folder of the module this code is built into, and the
  //    settings path := module folder + "NimboSettings.cfg" (with keepPath the path set by SetSettingsPath()
  //    stays).
  // 2. readKey: [Common] "Product Name" (up to 127 characters) becomes the profile name; when it is not empty,
  //    [Common] "Company Name" (up to 63) is read and, when not empty, the profile's registry key is set to
  //    HKCU\Software\<company>\<product> and the key is ready. When either is empty the message
  //    "Cannot get product registry key from <settings path>" is shown with the information icon and the key
  //    is not ready. Without readKey the key counts as ready.
  // 3. The framework start-up (InitFramework()) runs. True only when it succeeded and the key is ready.
  bool InitSettings(bool readKey, bool keepPath);

  // Profile wrappers (HKCU\Software\<company>\<product>\<section>\<key>). Each answers false, leaving out at the
  // default, when start-up failed or when the profile layer fails in any way.
  // out := default, then the Dword value when there is one.
  bool GetProfileIntValue(int32_t& out, int32_t defaultValue, std::string_view key, std::string_view section);
  // Writes a Dword; false when the write fails (also when no registry key is set).
  bool WriteProfileIntValue(int32_t value, std::string_view key, std::string_view section);
  // out := the String value, or the default when there is none.
  bool GetProfileStringValue(std::string& out, std::string_view defaultValue, std::string_view key,
                             std::string_view section);
  bool WriteProfileStringValue(std::string_view text, std::string_view key, std::string_view section);
  // Removes the value; a missing value counts as removed.
  bool DeleteProfileValue(std::string_view key, std::string_view section);

  // out := [section] key of the settings file, at most 127 characters, empty when the file, section or key is
  // absent (names compare ignoring ASCII case; blanks and one pair of surrounding quotes are removed). False
  // only when start-up failed.
  bool ReadSetting(std::string& out, std::string_view key, std::string_view section);

  // When no file exists at path, its folder is replaced by the module folder (name and extension kept). True.
  bool ResolveModulePath(std::string& path);

  // The settings file used by the next InitSettings(…, true).
  void SetSettingsPath(std::string path) { settingsPath_ = std::move(path); }
  const std::string& SettingsPath() const { return settingsPath_; }
  // The module folder, with a trailing '/'; empty before InitSettings().
  const std::string& ModuleFolder() const { return moduleFolder_; }
  bool KeyReady() const { return keyReady_; }
  const std::string& ProductName() const { return productName_; }
  const std::string& CompanyName() const { return companyName_; }
  const platform::fw::AppProfile& Profile() const { return profile_; }

 protected:
  // The folder of the module this object's code is built into, with a trailing '/'.
  virtual std::string ModuleFolderOfThisModule() const;
  // The application framework's own start-up; nothing to do on this platform.
  virtual bool InitFramework() { return true; }
  // The reason start-up failed, for the error EnsureInitialized() keeps.
  void SetInitError(std::string text) { initError_ = std::move(text); }

 private:
  enum class State { kNotStarted, kRunning, kReady, kFailed };
  bool Usable();

  mutable std::recursive_mutex mu_;
  State state_ = State::kNotStarted;
  std::string initError_;
  std::string settingsPath_;
  std::string moduleFolder_;
  std::string productName_;
  std::string companyName_;
  bool keyReady_ = false;
  platform::fw::AppProfile profile_;
};

}  // namespace account
