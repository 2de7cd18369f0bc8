// File: account/xlator_util.cpp
// NimboXlatorUtil's exports over CapGate's RVN_CAP_ calls, the account store and the account dialogs.
#include "account/xlator_util.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "account/account_dialogs.h"
#include "account/account_settings.h"
#include "account/xlator_util_app.h"
#include "cap/gate/cap_gate.h"
#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "platform/base/clock.h"
#include "platform/module/module.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"
#include "platform/ui/window.h"

namespace account {
namespace {

namespace ui = platform::ui;

// The application when it started; nullptr (and the reason on the debugger output) when it did not.
CXlatorUtilApp* startedApp() {
  CXlatorUtilApp& app = theXlatorApp();
  if (auto started = app.EnsureInitialized(); !started) {
    ui::debugOutput("NimboXlatorUtil: " + started.error().text() + "\n");
    return nullptr;
  }
  return &app;
}

std::string hex(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

// One connection attempt with the stored account.
int32_t connectOnce(CXlatorUtilApp& app, IEngineStorage* storage) {
  std::string user, password, host;
  bool useProxy = false;
  uint16_t port = 0;
  {
    AccountSettings account(app.invokedBy != 0, storage, app);
    user = account.GetUserName();
    password = account.GetPassword();
    useProxy = account.GetUseProxy();
    host = account.GetProxyServer();
    port = account.GetProxyPort();
  }
  return RVN_CAP_InitializeEx(user.c_str(), password.c_str(), useProxy ? 1 : 0, host.c_str(), port);
}

// RVN_CAP_GetErrorText as a string.
std::string capErrorText() {
  std::string why(512, '\0');
  const int32_t length = RVN_CAP_GetErrorText(why.data(), static_cast<int32_t>(why.size()));
  why.resize(static_cast<size_t>(length < 0 ? 0 : length < 511 ? length : 511));
  return why;
}

int32_t displayDialog(CXlatorUtilApp& app, int32_t which, IEngineStorage* storage) {
  switch (which) {
    case 0: {
      CUserInfoDlg dialog(app, storage);
      return dialog.doModal();
    }
    case 1: {
      CConnectionDlg dialog(app, storage);
      return dialog.doModal();
    }
    default:
      return ui::IDCANCEL;
  }
}

}  // namespace
}  // namespace account

using account::CXlatorUtilApp;
using account::theXlatorApp;

namespace {
// The CAP result of the last authentication (XlatorUtil_GetLastAuthResult).
std::atomic<int32_t> g_lastAuthResult{0};
// The "Sync Settings" value that keeps a service reset heard without engine storage.
std::string serviceResetName(int32_t sectionType) { return "Service Reset " + std::to_string(sectionType); }
}  // namespace

NIMBO_MODULE_INFO("NimboXlatorUtil.dll")

extern "C" {

uint8_t XlatorUtil_AuthenticateUser(IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return 0;
  uint8_t resync = 0;
  const int32_t hr = RVN_CAP_Authenticate(&resync);
  g_lastAuthResult = hr;
  if (hr < 0) {
    if (app->prompt != 0) {
      // Only the service's refusal of the account is told as a wrong password; a service that did not answer
      // is told as such, with the reason.
      std::string text;
      if (hr == cap::gate::kAuthFailed) {
        text = app->LoadText(account::kIdsAuthenticationFailed);
        if (text.empty()) text = "The Nimbo service did not accept the user name and password (" + account::hex(hr) + ").";
      } else {
        text = app->LoadText(account::kIdsNoAnswer);
        if (text.empty()) text = "The Nimbo service could not be reached (" + account::hex(hr) + ").";
        const std::string why = account::capErrorText();
        if (!why.empty()) text += "\n\n" + why;
      }
      platform::ui::messageBox(0, text, "NimboXlatorUtil", platform::ui::MB_OK | platform::ui::MB_ICONEXCLAMATION);
    }
    return 0;
  }
  if (hr == cap::gate::kNewClientInstance) {
    (void)platform::ui::postMessage(platform::ui::HWND_BROADCAST, app->TranslatorMessage(), 1, 0);
  }
  if (resync != 0) {
    account::AccountSettings settings(app->invokedBy != 0, storage, *app);
    for (int32_t type : account::kAccountSections) settings.SetSyncComplete(0, type);
    // The service declared its own state untrustworthy: the engine's resynchronisation of each section re-adds
    // what the service no longer lists instead of deleting it. The mark outlives a failed run: in the engine
    // storage when there is one, else beside the "Force Resync" flags until the connector hands it over.
    for (int32_t type : account::kAccountSections) {
      if (storage) {
        (void)storage->SetInt(connectors::stateResetKey(type).c_str(), 1);
      } else {
        (void)app->WriteProfileIntValue(1, serviceResetName(type), account::AccountSettings::kSyncSettings);
      }
    }
  }
  return 1;
}

uint8_t XlatorUtil_Connect(IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return 0;
  for (int attempt = 1;; ++attempt) {
    const int32_t hr = account::connectOnce(*app, storage);
    if (hr >= 0) return 1;
    platform::ui::debugOutput("NimboXlatorUtil: connection attempt " + std::to_string(attempt) +
                              " failed: RVN_CAP_InitializeEx returned " + account::hex(hr) + "\n");
    if (app->prompt != 0) {
      // Only OK retries: Cancel, or a dialog that could not be shown, ends the attempts.
      if (account::displayDialog(*app, 0, storage) != platform::ui::IDOK) return 0;
      continue;
    }
    if (attempt >= account::kConnectAttempts) return 0;
    platform::clock::sleep(account::kConnectPauseMs);
  }
}

uint8_t XlatorUtil_Disconnect(void) {
  RVN_CAP_Shutdown();
  return 1;
}

int32_t XlatorUtil_DisplayDialog(int32_t which, IEngineStorage* storage) {
  if (which != 0 && which != 1) return platform::ui::IDCANCEL;
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return -1;
  return account::displayDialog(*app, which, storage);
}

int32_t XlatorUtil_GetLastAuthResult(void) { return g_lastAuthResult.load(); }

int32_t XlatorUtil_GetErrorText(char* buffer, int32_t size) { return RVN_CAP_GetErrorText(buffer, size); }

uint8_t XlatorUtil_GetInvokedByRVN(void) { return theXlatorApp().invokedBy; }

uint8_t XlatorUtil_GetPromptForUserInfo(void) { return theXlatorApp().prompt; }

void XlatorUtil_TakeServiceReset(int32_t sectionType, IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app || !storage) return;
  int32_t marked = 0;
  const std::string name = serviceResetName(sectionType);
  if (!app->GetProfileIntValue(marked, 0, name, account::AccountSettings::kSyncSettings) || marked == 0) return;
  // The engine's mark first: a stop in between leaves both, and the mark is only ever set.
  if (FAILED(storage->SetInt(connectors::stateResetKey(sectionType).c_str(), 1))) return;
  (void)app->WriteProfileIntValue(0, name, account::AccountSettings::kSyncSettings);
}

uint8_t XlatorUtil_IsResyncRequired(int32_t sectionType, IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return 1;
  // The registry's flag alone: the account (and its password's deciphering) is not read for it.
  if (app->invokedBy != 0 || storage == nullptr)
    return account::AccountSettings::RegistryResyncRequired(*app, sectionType) ? 1 : 0;
  account::AccountSettings settings(app->invokedBy != 0, storage, *app);
  return settings.IsResyncRequired(sectionType) ? 1 : 0;
}

uint8_t XlatorUtil_SendEndSession(int32_t flag) {
  RVN_CAP_EndSession(flag == 0 ? 1 : 0, 1);
  return 1;
}

uint8_t XlatorUtil_SetInvokedByRVN(int32_t flag) { return theXlatorApp().invokedBy.exchange(flag != 0 ? 1 : 0); }

uint8_t XlatorUtil_SetPromptForUserInfo(int32_t flag) { return theXlatorApp().prompt.exchange(flag != 0 ? 1 : 0); }

void XlatorUtil_SetSyncComplete(int32_t value, int32_t sectionType, IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return;
  if (app->invokedBy != 0 || storage == nullptr) {
    account::AccountSettings::RegistrySetSyncComplete(*app, value, sectionType);
    return;
  }
  account::AccountSettings settings(app->invokedBy != 0, storage, *app);
  settings.SetSyncComplete(value, sectionType);
}

void XlatorUtil_UpdateLastSyncUser(IEngineStorage* storage) {
  CXlatorUtilApp* app = account::startedApp();
  if (!app) return;
  // The registry profile keeps no last user of its own (it is the login id as read): nothing to read or write.
  if (app->invokedBy != 0 || storage == nullptr) return;
  account::AccountSettings settings(app->invokedBy != 0, storage, *app);
  settings.UpdateLastSyncUser();
}

}  // extern "C"

NIMBO_MODULE_ORDINALS({1, reinterpret_cast<void*>(&XlatorUtil_AuthenticateUser)},
                      {2, reinterpret_cast<void*>(&XlatorUtil_Connect)},
                      {3, reinterpret_cast<void*>(&XlatorUtil_Disconnect)},
                      {4, reinterpret_cast<void*>(&XlatorUtil_DisplayDialog)},
                      {5, reinterpret_cast<void*>(&XlatorUtil_GetInvokedByRVN)},
                      {6, reinterpret_cast<void*>(&XlatorUtil_GetPromptForUserInfo)},
                      {7, reinterpret_cast<void*>(&XlatorUtil_IsResyncRequired)},
                      {8, reinterpret_cast<void*>(&XlatorUtil_SendEndSession)},
                      {9, reinterpret_cast<void*>(&XlatorUtil_SetInvokedByRVN)},
                      {10, reinterpret_cast<void*>(&XlatorUtil_SetPromptForUserInfo)},
                      {11, reinterpret_cast<void*>(&XlatorUtil_SetSyncComplete)},
                      {12, reinterpret_cast<void*>(&XlatorUtil_UpdateLastSyncUser)})
