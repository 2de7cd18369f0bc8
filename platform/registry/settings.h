// File: platform/registry/settings.h
// Platform settings: values under HKEY_CURRENT_USER\Software\Nimbo Platform, read once per process (on the
// first call of settings()) and seen by child processes because they live in the registry of the home.
//
//   Value name            Type        Default   Meaning
//   CodePage              REG_DWORD   1252      the 8-bit code page of text (1252 or 932)
//   UserLanguage          REG_DWORD   0x0409    the user's language id
//   ProxyServer           REG_SZ      ""        "host:port" of the HTTP proxy; empty = direct
//   ProxyBypass           REG_SZ      ""        hosts that bypass the proxy, separated by ';'
//   ConnectTimeoutMs      REG_DWORD   30000     HTTP connect time-out, milliseconds
//   ReceiveTimeoutMs      REG_DWORD   60000     HTTP receive time-out, milliseconds
//   ExchangeTimeoutMs     REG_DWORD   300000    the most one HTTP exchange (connect, send, reply) may take
//   CaFile                REG_SZ      ""        PEM file of trusted CAs for HTTPS; empty = the system's store
//   SendMessageTimeoutMs  REG_DWORD   10000     time-out of a message sent to another process, milliseconds
//
// A value that is missing, of another type (a DWORD must be exactly 4 bytes) or unreadable keeps its default;
// reading never creates the key. Tests change settings with the testing:: setters below; every
// resetProcessState() puts them back to "not read yet", so the next settings() reads the registry again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/export.h"

namespace platform {

// The key that holds the platform settings, under HKEY_CURRENT_USER.
inline constexpr const char* kSettingsKey = "Software\\Nimbo Platform";

struct Settings {
  uint32_t codePage = 1252;             // 1252 (Western) or 932 (Japanese double-byte)
  uint32_t userLanguage = 0x0409;       // language id (0x0409 = English, United States)
  std::string proxyServer;              // "host:port"; empty = no proxy
  std::string proxyBypass;              // ';'-separated host list; empty = none
  uint32_t connectTimeoutMs = 30000;    // milliseconds
  uint32_t receiveTimeoutMs = 60000;    // milliseconds
  uint32_t exchangeTimeoutMs = 300000;  // milliseconds
  std::string caFile;                   // PEM file path; empty = system default
  uint32_t sendMessageTimeoutMs = 10000;  // milliseconds
};

// The settings of this process. Read from the registry on the first call (later changes in the registry are
// not seen until the next process, or the next resetProcessState() in tests). Never fails: anything that
// cannot be read keeps its default. The referenced object is never changed or freed while the process runs (a
// testing:: setter or reset makes a new one for later calls). Thread-safe.
NIMBO_EXPORT const Settings& settings();

namespace testing {

// Replaces the settings of this process and marks them as read, so the registry is not consulted; the code
// page is passed on to the text layer as a value read from the registry would be. Typical use:
//   platform::Settings s = platform::settings();
//   s.proxyServer = "127.0.0.1:8080";
//   platform::testing::setSettings(s);
NIMBO_EXPORT void setSettings(const Settings& s);
// Forgets the settings read or set so far: the next settings() reads the registry again. Runs on every
// resetProcessState().
NIMBO_EXPORT void resetSettings();

}  // namespace testing
}  // namespace platform
