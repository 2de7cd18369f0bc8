// File: account/xlator_util_app.h
// CXlatorUtilApp: NimboXlatorUtil's application object. Its start-up loads the resource library NimboUtil1
// from the module's own folder (without it the module does no work) and then runs the settings start-up of
// CSettingsApp; it keeps the two process-wide flags of the connection utilities and the number of the
// registered message "NimboTranslatorMessage".
//
// One object per process, made on first use by theXlatorApp(); start-up runs at the first
// EnsureInitialized(), never while the module loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "account/settings_app.h"
#include "platform/module/resource_library.h"
#include "platform/module/resources.h"

namespace account {

class CXlatorUtilApp : public CSettingsApp {
 public:
  static constexpr const char* kResourceLibrary = "NimboUtil1.dll";
  static constexpr const char* kTranslatorMessage = "NimboTranslatorMessage";

  // 1. NimboUtil1.dll from the module's folder; when it cannot be loaded, start-up fails without a message
  //    (the error names the file and the reason).
  // 2. The message "NimboTranslatorMessage" is registered.
  // 3. InitSettings(true, false) decides the outcome.
  bool InitInstance() override;

  // The module the dialogs and messages come from: NimboUtil1 once loaded, else this module.
  platform::module::Handle GetResourceHandle() const;
  // Its resources (an empty bundle when they cannot be read).
  platform::res::Bundle Resources() const;
  // String id of the resource library ("" when missing).
  std::string LoadText(uint32_t id) const;
  // The number of "NimboTranslatorMessage" (0 before start-up).
  uint32_t TranslatorMessage() const { return translatorMessage_; }
  // Always false: there is no Windows 95 here.
  static constexpr bool IsWindows95() { return false; }

  // The invoked-by flag (1: the desktop program or the link server calls; the registry profile holds the
  // account) and the prompt flag (1: the user may be asked for the account). Both 0 at load.
  std::atomic<uint8_t> invokedBy{0};
  std::atomic<uint8_t> prompt{0};

 private:
  std::shared_ptr<platform::module::ResourceLibrary> library_;
  uint32_t translatorMessage_ = 0;
};

// The module's application object. Tests get a fresh one (flags 0, start-up not run) after each process-state
// reset.
CXlatorUtilApp& theXlatorApp();

}  // namespace account
