// File: account/xlator_util_app.cpp
#include "account/xlator_util_app.h"

#include <array>
#include <mutex>

#include "platform/base/path.h"
#include "platform/base/reset.h"
#include "platform/module/module.h"
#include "platform/ui/window.h"

namespace account {

namespace {

// This guards only the creation and reset of g_app.
std::mutex g_appMutex;
std::unique_ptr<CXlatorUtilApp> g_app;

void resetApp() {
  std::lock_guard lock(g_appMutex);
  g_app.reset();
}
// Registering resetApp lets a test's process-state reset destroy the object, and the next
// theXlatorApp call builds a fresh one with both flags 0.
const platform::testing::ResetHook kResetRegistered(&resetApp);

}  // namespace

CXlatorUtilApp& theXlatorApp() {
  std::lock_guard lock(g_appMutex);
  // The object is created lazily on first call, under the lock.
  if (!g_app) g_app = std::make_unique<CXlatorUtilApp>();
  return *g_app;
}

bool CXlatorUtilApp::InitInstance() {
  const std::string path = platform::path::join(ModuleFolderOfThisModule(), kResourceLibrary);
  auto library = platform::module::ResourceLibrary::acquire(platform::module::thisModule(), path);
  if (!library) {
    // A failure here leaves translatorMessage_ at 0 and skips InitSettings.
    SetInitError("resource library '" + path + "' cannot be loaded: " + library.error().text());
    return false;
  }
  library_ = std::move(*library);
  translatorMessage_ = platform::ui::registerWindowMessage(kTranslatorMessage);
  return InitSettings(true, false);
}

platform::module::Handle CXlatorUtilApp::GetResourceHandle() const {
  // This module is used until the resource library has loaded.
  return library_ ? library_->library() : platform::module::thisModule();
}

platform::res::Bundle CXlatorUtilApp::Resources() const {
  auto bundle = platform::res::Bundle::of(GetResourceHandle());
  return bundle ? *bundle : platform::res::Bundle();
}

std::string CXlatorUtilApp::LoadText(uint32_t id) const {
  auto text = Resources().string(id);
  // A missing string gives "", and callers supply their own text.
  return text ? *text : std::string();
}

}  // namespace account
