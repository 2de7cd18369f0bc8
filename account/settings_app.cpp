// File: account/settings_app.cpp
// The settings application base: settings file beside the module, product registry key, profile wrappers.
#include "account/settings_app.h"

#include <array>
#include <span>

#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"

namespace account {

namespace {

// A value of the settings file cut to max characters (the cut never splits a double-byte character).
template <size_t N>
std::string readCut(const std::string& file, std::string_view section, std::string_view key) {
  // N + 1 bytes leave room for the terminator, and the value-initialized array starts all zero.
  std::array<char, N + 1> buffer{};
  // n is the count of characters written, so the string takes exactly those. A missing value
  // yields the empty default and n of 0.
  size_t n = platform::profile::getString(file, section, key, "", std::span<char>(buffer));
  return std::string(buffer.data(), n);
}

// The name the module's message boxes carry: its file name without the extension.
std::string applicationName() {
  return platform::path::split(platform::module::fileName(platform::module::thisModule())).stem;
}

}  // namespace

std::string CSettingsApp::ModuleFolderOfThisModule() const {
  return platform::module::folder(platform::module::thisModule());
}

platform::Result<void> CSettingsApp::EnsureInitialized() {
  // The mutex is recursive, so InitInstance may call InitSettings, which locks it again, and a
  // re-entrant EnsureInitialized on the same thread does not deadlock.
  std::lock_guard lock(mu_);
  if (state_ == State::kNotStarted) {
    // kRunning marks start-up in progress. A re-entrant call sees neither kNotStarted nor kFailed
    // and returns success.
    state_ = State::kRunning;
    bool ok = false;
    try {
      ok = InitInstance();
    } catch (...) {
      ok = false;
      // Any exception counts as failure, and a reason already given through SetInitError is kept.
      if (initError_.empty()) initError_ = "start-up raised an exception";
    }
    // Start-up runs at most once. From here the state stays kReady or kFailed, and InitSettings
    // leaves it alone because it acts only on kNotStarted.
    state_ = ok ? State::kReady : State::kFailed;
  }
  if (state_ == State::kFailed) {
    // Every later call builds the same error from the kept initError_, with a generic reason when
    // none was set.
    return platform::Error(platform::errc::kInitFailed,
                           "module '" + platform::module::fileName(platform::module::thisModule()) +
                               "' did not start: " + (initError_.empty() ? "start-up failed" : initError_));
  }
  return platform::success();
}

bool CSettingsApp::InitFailed() const {
  std::lock_guard lock(mu_);
  return state_ == State::kFailed;
}

// Each wrapper goes through here, so the first wrapper call runs start-up and all of them refuse
// once it has failed.
bool CSettingsApp::Usable() { return EnsureInitialized().ok(); }

bool CSettingsApp::InitInstance() { return InitSettings(true, false); }

bool CSettingsApp::InitSettings(bool readKey, bool keepPath) {
  std::lock_guard lock(mu_);
  // Without keepPath the folder and path are recomputed each time. With keepPath only an empty
  // module folder is filled, so ResolveModulePath and ModuleFolder still have one.
  if (!keepPath) {
    moduleFolder_ = ModuleFolderOfThisModule();
    settingsPath_ = platform::path::join(moduleFolder_, kSettingsFileName);
  } else if (moduleFolder_.empty()) {
    moduleFolder_ = ModuleFolderOfThisModule();
  }
  if (readKey) {
    // Reset first so that a repeated call that fails leaves the key not ready instead of keeping
    // an earlier success.
    keyReady_ = false;
    productName_ = readCut<kMaxProductName>(settingsPath_, kCommonSection, "Product Name");
    companyName_.clear();
    // The company name is read only when a product name is present, since the registry key needs
    // both.
    if (!productName_.empty()) {
      companyName_ = readCut<kMaxCompanyName>(settingsPath_, kCommonSection, "Company Name");
      if (!companyName_.empty()) {
        profile_.setRegistryKey(companyName_, productName_);
        keyReady_ = true;
      }
    }
    if (!keyReady_) {
      std::string text = "Cannot get product registry key from " + settingsPath_;
      platform::ui::messageBox(0, text, applicationName(), platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
      // The error names whichever name was missing, with the product name checked first.
      SetInitError("cannot get product registry key from " + settingsPath_ +
                   (productName_.empty() ? ": no [Common] \"Product Name\"" : ": no [Common] \"Company Name\""));
    }
  } else {
    // Without readKey no registry key is given to the profile, yet the key counts as ready. Writes
    // then fail in the profile layer while reads give their defaults.
    keyReady_ = true;
  }
  bool frameworkOk = InitFramework();
  if (!frameworkOk && initError_.empty()) SetInitError("the application framework did not start");
  // Success needs both the framework start-up and a ready key. The framework still runs when the
  // key failed.
  bool ok = frameworkOk && keyReady_;
  // Called directly (not from EnsureInitialized) this is the start-up, and its outcome is kept.
  if (state_ == State::kNotStarted) state_ = ok ? State::kReady : State::kFailed;
  return ok;
}

bool CSettingsApp::GetProfileIntValue(int32_t& out, int32_t defaultValue, std::string_view key,
                                      std::string_view section) {
  // out holds the default before Usable is checked, so a refusal or an exception always leaves the
  // default.
  out = defaultValue;
  if (!Usable()) return false;
  try {
    out = profile_.getInt(section, key, defaultValue);
  } catch (...) {
    out = defaultValue;
    return false;
  }
  return true;
}

bool CSettingsApp::WriteProfileIntValue(int32_t value, std::string_view key, std::string_view section) {
  if (!Usable()) return false;
  try {
    return profile_.writeInt(section, key, value).ok();
  } catch (...) {
    return false;
  }
}

bool CSettingsApp::GetProfileStringValue(std::string& out, std::string_view defaultValue, std::string_view key,
                                         std::string_view section) {
  out.assign(defaultValue);
  if (!Usable()) return false;
  try {
    out = profile_.getString(section, key, defaultValue);
  } catch (...) {
    out.assign(defaultValue);
    return false;
  }
  return true;
}

bool CSettingsApp::WriteProfileStringValue(std::string_view text, std::string_view key, std::string_view section) {
  if (!Usable()) return false;
  try {
    return profile_.writeString(section, key, text).ok();
  } catch (...) {
    return false;
  }
}

bool CSettingsApp::DeleteProfileValue(std::string_view key, std::string_view section) {
  if (!Usable()) return false;
  try {
    return profile_.deleteValue(section, key).ok();
  } catch (...) {
    return false;
  }
}

bool CSettingsApp::ReadSetting(std::string& out, std::string_view key, std::string_view section) {
  out.clear();
  if (!Usable()) return false;
  try {
    // Locked so the settings path is not read while InitSettings rewrites it.
    std::lock_guard lock(mu_);
    out = readCut<kMaxSetting>(settingsPath_, section, key);
  } catch (...) {
    out.clear();
    return false;
  }
  return true;
}

bool CSettingsApp::ResolveModulePath(std::string& path) {
  platform::fs::Attributes a = platform::fs::attributes(path);
  // An existing file keeps its path. A directory or a missing path is rebuilt from the module
  // folder.
  if (a.exists && !a.directory) return true;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    // The folder is computed here when InitSettings has not filled it yet.
    folder = moduleFolder_.empty() ? ModuleFolderOfThisModule() : moduleFolder_;
  }
  // "C:\\missing\\a.cfg" with the module folder "bin/" becomes "bin/a.cfg". The result is true in
  // every case.
  path = platform::path::join(folder, platform::path::nameOf(path));
  return true;
}

}  // namespace account
