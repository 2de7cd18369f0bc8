// File: account/account_settings.cpp
// The account of one call: both sources read, one chosen, written back when changed.
#include "account/account_settings.h"

#include <optional>

#include "account/password_cipher.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"

namespace account {

namespace {

// Registry names of the force flags, in the four-entry order (calendar, address book, to-do, notepad).
constexpr const char* kForceNames[4] = {"Force Resync Appointments", "Force Resync Contacts", "Force Resync ToDos",
                                        "Force Resync Memos"};

}  // namespace

AccountSettings::AccountSettings(bool invokedBy, IEngineStorage* storage, CSettingsApp& app)
    : invokedBy_(invokedBy), storage_(storage), app_(app) {
  Load();
}

AccountSettings::~AccountSettings() {
  if (changed_) Save();
}

void AccountSettings::Load() {
  // 1. The registry profile, read on one snapshot of the registry: the account's values as one program wrote them
  // together, in one read transaction instead of one for each key opened and value read.
  std::string stored;
  std::string port;
  int32_t n = 0;
  // The application's start-up (which reads the registry under the application's own lock) is over before the
  // snapshot holds the registry's lock: the reads below take the two locks in the other order.
  (void)app_.EnsureInitialized();
  {
    platform::reg::ReadSnapshot snapshot;
    app_.GetProfileStringValue(regUserName_, "", "Login ID", kConnection);
    app_.GetProfileStringValue(stored, "", "Password", kConnection);
    app_.GetProfileStringValue(regProxyServer_, "", "Proxy Server", kConnection);
    app_.GetProfileStringValue(port, "", "Proxy Port", kConnection);
    app_.GetProfileIntValue(n, 0, "Use Proxy Info", kConnection);
    regUseProxy_ = n != 0;
    for (size_t i = 0; i < 4; ++i) {
      app_.GetProfileIntValue(n, 0, kForceNames[i], kSyncSettings);
      forceResync_[i] = n != 0;
    }
  }
  regProxyPort_ = parsePort(port).value_or(0);
  regForceResync_ = forceResync_;
  if (std::optional<std::string> plain = decipherText(stored)) {
    regPassword_ = std::move(*plain);
  } else {
    regPasswordRead_ = false;
    platform::ui::debugOutput("Account store: the registry \"Connection\\Password\" cannot be deciphered "
                              "(damaged or not written by this program); read as empty.\n");
  }

  // 2. The storage, when it may be the source.
  registrySource_ = invokedBy_ || storage_ == nullptr;
  if (registrySource_) {
    userName_ = regUserName_;
    password_ = regPassword_;
    proxyServer_ = regProxyServer_;
    lastSyncUser_ = regUserName_;
    useProxy_ = regUseProxy_;
    proxyPort_ = regProxyPort_;
    return;
  }
  UserInfoStore store(storage_);
  storedUserName_ = store.UserName();
  userName_ = store.UserName();
  password_ = store.Password();
  proxyServer_ = store.ProxyServer();
  lastSyncUser_ = store.LastUserName();
  useProxy_ = store.UseProxy();
  proxyPort_ = store.ProxyPort();
  for (size_t i = 0; i < 4; ++i) syncComplete_[i] = store.GetSyncComplete(kAccountSections[i]);
}

void AccountSettings::SetUserName(std::string_view name) { assign(userName_, std::string(name)); }
void AccountSettings::SetPassword(std::string_view password) { assign(password_, std::string(password)); }
void AccountSettings::SetProxyServer(std::string_view server) { assign(proxyServer_, std::string(server)); }
void AccountSettings::SetUseProxy(bool use) { assign(useProxy_, use); }
void AccountSettings::SetProxyPort(uint16_t port) { assign(proxyPort_, port); }

void AccountSettings::SetSyncComplete(int32_t value, int32_t sectionType) {
  int slot = sectionSlot(sectionType);
  if (slot < 0) return;
  if (registrySource_) {
    assign(forceResync_[static_cast<size_t>(slot)], value == 0);
  } else {
    assign(syncComplete_[static_cast<size_t>(slot)], value != 0 ? 1 : 0);
  }
}

void AccountSettings::SetForceResync(int32_t value, int32_t sectionType) {
  int slot = sectionSlot(sectionType);
  if (slot < 0) return;
  if (registrySource_) {
    assign(forceResync_[static_cast<size_t>(slot)], value != 0);
  } else {
    assign(syncComplete_[static_cast<size_t>(slot)], value != 1 ? 1 : 0);
  }
}

bool AccountSettings::IsResyncRequired(int32_t sectionType) const {
  int slot = sectionSlot(sectionType);
  if (registrySource_) return slot < 0 || forceResync_[static_cast<size_t>(slot)];
  int32_t complete = slot < 0 ? 1 : syncComplete_[static_cast<size_t>(slot)];
  if (lastSyncUser_.empty()) return false;
  return lastSyncUser_ != userName_ || complete == 0;
}

void AccountSettings::UpdateLastSyncUser() {
  assign(lastSyncUser_, registrySource_ ? regUserName_ : storedUserName_);
}

bool AccountSettings::RegistryResyncRequired(CSettingsApp& app, int32_t sectionType) {
  const int slot = sectionSlot(sectionType);
  if (slot < 0) return true;
  int32_t n = 0;
  app.GetProfileIntValue(n, 0, kForceNames[slot], kSyncSettings);
  return n != 0;
}

void AccountSettings::RegistrySetSyncComplete(CSettingsApp& app, int32_t value, int32_t sectionType) {
  const int slot = sectionSlot(sectionType);
  if (slot < 0) return;
  int32_t n = 0;
  app.GetProfileIntValue(n, 0, kForceNames[slot], kSyncSettings);
  const bool force = value == 0;
  if ((n != 0) != force) app.WriteProfileIntValue(force ? 1 : 0, kForceNames[slot], kSyncSettings);
}

void AccountSettings::Save() {
  changed_ = false;
  if (registrySource_) {
    // What the registry holds already is not written again: an unchanged account is not enciphered anew.
    // Contacts, Appointments, ToDos, Memos.
    for (size_t i : {size_t{1}, size_t{0}, size_t{2}, size_t{3}}) {
      if (forceResync_[i] == regForceResync_[i]) continue;
      if (app_.WriteProfileIntValue(forceResync_[i] ? 1 : 0, kForceNames[i], kSyncSettings)) {
        regForceResync_[i] = forceResync_[i];
      }
    }
    const bool accountChanged = userName_ != regUserName_ || password_ != regPassword_ || !regPasswordRead_ ||
                                useProxy_ != regUseProxy_ || proxyServer_ != regProxyServer_ ||
                                proxyPort_ != regProxyPort_;
    if (!accountChanged) return;
    app_.WriteProfileStringValue(userName_, "Login ID", kConnection);
    std::string stored = encipherText(password_);
    // A password the cipher could not take is not written as "none": the stored one stays.
    if (!stored.empty() || password_.empty()) app_.WriteProfileStringValue(stored, "Password", kConnection);
    app_.WriteProfileIntValue(useProxy_ ? 1 : 0, "Use Proxy Info", kConnection);
    app_.WriteProfileStringValue(proxyServer_, "Proxy Server", kConnection);
    app_.WriteProfileStringValue(std::to_string(proxyPort_), "Proxy Port", kConnection);
    // Written (a failed write is found again by the next load): a second save of the same object is a no-op.
    regUserName_ = userName_;
    regPassword_ = password_;
    regPasswordRead_ = true;
    regUseProxy_ = useProxy_;
    regProxyServer_ = proxyServer_;
    regProxyPort_ = proxyPort_;
    return;
  }
  UserInfoStore store(storage_);
  store.SetUserName(userName_);
  store.SetLastUserName(lastSyncUser_);
  store.SetPassword(password_);
  store.SetProxy(proxyServer_, proxyPort_, useProxy_);
  for (size_t i = 0; i < 4; ++i) store.SetSyncComplete(syncComplete_[i], kAccountSections[i]);
}

}  // namespace account
