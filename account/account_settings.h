// File: account/account_settings.h
// AccountSettings: the online-service account (user name, password, proxy) and the resynchronisation state
// of one call, taken from one of two sources. The registry profile of the product key (section "Connection"
// and "Sync Settings") is the source when the caller is the desktop program or the link server (invoked-by
// set) or when no engine storage is given; otherwise the engine storage's "UserInfo" section is
// (account/user_info_store.h). The object reads both at construction and writes the current values back to
// its source when it is destroyed, only when a value changed.
//
//   {
//     AccountSettings account(invokedBy, storage, app);
//     account.SetPassword("new");
//   }  // saved here
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/settings_app.h"
#include "account/user_info_store.h"

namespace account {

class AccountSettings {
 public:
  // Registry names.
  static constexpr const char* kConnection = "Connection";
  static constexpr const char* kSyncSettings = "Sync Settings";

  // storage may be null; it and app are not owned and must outlive the object. app must be started (its
  // profile wrappers answer nothing otherwise, and every registry value then reads as its default).
  AccountSettings(bool invokedBy, IEngineStorage* storage, CSettingsApp& app);
  // Saves when a value changed.
  ~AccountSettings();
  AccountSettings(const AccountSettings&) = delete;
  AccountSettings& operator=(const AccountSettings&) = delete;

  // True when the registry profile is the source.
  bool UsesRegistry() const { return registrySource_; }
  bool Changed() const { return changed_; }

  const std::string& GetUserName() const { return userName_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetProxyServer() const { return proxyServer_; }
  bool GetUseProxy() const { return useProxy_; }
  uint16_t GetProxyPort() const { return proxyPort_; }
  const std::string& GetLastSyncUser() const { return lastSyncUser_; }

  // Each sets the current value; a value different from the current one marks the object changed.
  void SetUserName(std::string_view name);
  void SetPassword(std::string_view password);
  void SetProxyServer(std::string_view server);
  void SetUseProxy(bool use);
  void SetProxyPort(uint16_t port);

  // Registry source: the type's force flag := (value is 0). Storage source: the type's sync-complete :=
  // (value is not 0). Another section type: nothing.
  void SetSyncComplete(int32_t value, int32_t sectionType);
  // Registry source: the type's force flag := (value is not 0). Storage source: the type's sync-complete :=
  // (value is not 1). Another section type: nothing.
  void SetForceResync(int32_t value, int32_t sectionType);
  // Registry source: the type's force flag, true for a type other than 0, 3, 4 and 6. Storage source: false
  // when no last synchronised user is recorded; else true when that user differs from the current user name
  // (exact comparison) or the type's sync-complete is 0 (absent, 2, counts as complete; another type as 1).
  bool IsResyncRequired(int32_t sectionType) const;
  // The last synchronised user := the stored user name of the source ("Login ID" or "UserName" as read).
  void UpdateLastSyncUser();

  // The registry source's resynchronisation state of one section, read or written without the account: what
  // IsResyncRequired answers and what SetSyncComplete and a save write, for a caller whose source is the
  // registry profile (a HotSync section asks and marks it at every run, and needs nothing else of the account).
  static bool RegistryResyncRequired(CSettingsApp& app, int32_t sectionType);
  static void RegistrySetSyncComplete(CSettingsApp& app, int32_t value, int32_t sectionType);

  // Writes the current values to the source (order below) and clears the changed mark. Failed writes are not
  // reported.
  //   Registry: the "Force Resync …" flags (Contacts, Appointments, ToDos, Memos) that differ from the
  //   registry's; then, when any of them differs from the registry's (or the stored password could not be
  //   read), "Login ID", "Password" (enciphered), "Use Proxy Info", "Proxy Server", "Proxy Port" (decimal
  //   text). A section's completion mark set at each close of a HotSync thus writes one value, not the
  //   account with a freshly enciphered password.
  //   Storage: "UserName", "LastUserName", "Password" (each enciphered), "ProxyServer", "ProxyPort",
  //   "UseProxy", the four sync-complete values (calendar, address book, to-do, notepad).
  void Save();

 private:
  void Load();
  template <typename T>
  void assign(T& field, const T& value) {
    if (field != value) {
      field = value;
      changed_ = true;
    }
  }

  bool invokedBy_;
  IEngineStorage* storage_;
  CSettingsApp& app_;
  bool registrySource_ = true;
  bool changed_ = false;

  // Current values.
  std::string userName_;
  std::string password_;
  std::string proxyServer_;
  std::string lastSyncUser_;
  bool useProxy_ = false;
  uint16_t proxyPort_ = 0;

  // As read from the registry profile.
  std::string regUserName_;
  std::string regPassword_;
  std::string regProxyServer_;
  uint16_t regProxyPort_ = 0;
  bool regUseProxy_ = false;
  bool regPasswordRead_ = true;  // false: the stored password could not be deciphered
  std::array<bool, 4> regForceResync_{};
  std::array<bool, 4> forceResync_{};  // calendar, address book, to-do, notepad

  // As read from the storage.
  std::string storedUserName_;
  std::array<int32_t, 4> syncComplete_{2, 2, 2, 2};
};

// The decimal port of a registry or dialog text: digits only (blanks around them allowed), 0-65535; "" is 0.
// nullopt for anything else.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace account
