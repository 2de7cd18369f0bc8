// Platform settings, read from HKEY_CURRENT_USER\Software\Nimbo Platform once per process.
//
// Each read or set makes a new Settings object that is kept until the process ends, so a reference handed out
// by settings() never dangles even when a test resets the settings while another thread still holds it.
#include "platform/registry/settings.h"

#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace platform {
namespace {

struct State {
  std::mutex mu;
  const Settings* current = nullptr;
  std::deque<std::unique_ptr<Settings>> generations;
};

State& state() {
  static State s;
  return s;
}

Settings readFromRegistry() {
  Settings s;
  auto key = reg::Key::open(reg::Root::CurrentUser, kSettingsKey, reg::Access::Read);
  if (!key) return s;
  auto dword = [&](const char* name, uint32_t& field) {
    if (auto v = key->getDword(name)) field = *v;
  };
  auto text = [&](const char* name, std::string& field) {
    if (auto v = key->getString(name)) field = *v;
  };
  dword("CodePage", s.codePage);
  dword("UserLanguage", s.userLanguage);
  text("ProxyServer", s.proxyServer);
  text("ProxyBypass", s.proxyBypass);
  dword("ConnectTimeoutMs", s.connectTimeoutMs);
  dword("ReceiveTimeoutMs", s.receiveTimeoutMs);
  dword("ExchangeTimeoutMs", s.exchangeTimeoutMs);
  text("CaFile", s.caFile);
  dword("SendMessageTimeoutMs", s.sendMessageTimeoutMs);
  return s;
}

// Hands the code page and language to the text layer. A code page it does not support (anything but 1252 and
// 932) is refused there; the settings then report the default, so what settings() says is what text does.
void applyToText(Settings& s) {
  if (!text::configure(s.codePage, static_cast<uint16_t>(s.userLanguage))) {
    s.codePage = Settings{}.codePage;
    (void)text::configure(s.codePage, static_cast<uint16_t>(s.userLanguage));
  }
}

const Settings& install(State& st, Settings s) {
  applyToText(s);
  st.generations.push_back(std::make_unique<Settings>(std::move(s)));
  st.current = st.generations.back().get();
  return *st.current;
}

void resetHook() { testing::resetSettings(); }

const testing::ResetHook kResetRegistered(&resetHook);

}  // namespace

const Settings& settings() {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.current) return *st.current;
  }
  // Read without holding the lock: a thread inside a registry Transaction may call settings() while another
  // thread's first settings() waits for that transaction.
  Settings fresh = readFromRegistry();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.current) return *st.current;  // another thread was first
  return install(st, std::move(fresh));
}

namespace testing {

void setSettings(const Settings& s) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  install(st, s);
}

void resetSettings() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.current = nullptr;
}

}  // namespace testing
}  // namespace platform
