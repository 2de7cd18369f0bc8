// The message pump and the progress notifications of a pass: through the engine's callback when it gave one,
// else to the progress dialog's label and bar. Apart from the phase dispatch (entry.cpp), so that code which
// only walks records (a fan-out) needs neither the drivers nor the summary file.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/module/resources.h"
#include "platform/ui/types.h"
#include "platform/ui/window.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/internal/window_of.h"

namespace translator {
namespace {

namespace ui = platform::ui;

// The text of a string of module; empty when missing.
std::string StringOf(platform::module::Handle module, uint32_t id) {
  char buffer[512];
  if (platform::res::loadString(module, id, buffer) == 0) return {};
  return buffer;
}

void SetLabel(TranslatorEnv& env, const std::string& text) {
  const ui::HWND dialog = WindowOf(env.progressDialog);
  if (dialog == 0) return;
  if (ui::HWND label = ui::getDlgItem(dialog, 107)) ui::setWindowText(label, text);
}

void ToBar(TranslatorEnv& env, uint32_t message, int64_t w, int64_t l) {
  const ui::HWND bar = WindowOf(env.progressBar);
  if (bar != 0) ui::sendMessage(bar, message, static_cast<ui::WPARAM>(w), l);
}

}  // namespace

int32_t PumpMessages(TranslatorEnv& env) {
  if (env.contextVersion >= 27 && env.cancelRequest != 0) return kCancelled;
  int32_t result = 0;
  if (env.progress != nullptr) {
    result = env.progress(22, 0, 0);
    if (result == kCancelled) return kCancelled;
  }
  const ui::HWND dialog = WindowOf(env.progressDialog);
  const ui::HWND owner = WindowOf(env.ownerWindow);
  ui::MSG msg;
  while (ui::peekMessage(msg, 0, ui::PM_REMOVE)) {
    if (dialog != 0 && msg.hwnd == dialog && msg.message == ui::WM_COMMAND && ui::loWord(msg.wParam) == ui::IDCANCEL) {
      return kCancelled;
    }
    bool taken = false;
    if ((env.sessionFlags & 0x8) && owner != 0) taken = ui::isDialogMessage(owner, msg);
    if (!taken && dialog != 0) taken = ui::isDialogMessage(dialog, msg);
    if (!taken) ui::dispatchMessage(msg);
  }
  return result;
}

void SendProgress(TranslatorEnv& env, int32_t event, int32_t value, int32_t value2,
                  platform::module::Handle labelModule) {
  if (env.progress != nullptr) {
    env.progress(event, value, value2);
    return;
  }
  auto label = [&](uint32_t id) {
    const std::string pattern = StringOf(labelModule, id);
    SetLabel(env, platform::res::formatMessage(pattern, std::vector<std::string>{env.displayName1, env.displayName2}));
  };
  switch (event) {
    case 17:
      env.progressRange = 2 * value2;
      ToBar(env, 0x6BE, env.progressRange, 0);
      label(4538);
      break;
    case 16:
      ToBar(env, 0x6BC, env.progressRange - value2, 0);
      label(4537);
      break;
    case 2:
    case 20:
      ToBar(env, 0x6BC, 0, 0);
      break;
    case 21:
      ToBar(env, 0x6BE, env.progressRange, 0);
      break;
    default:
      break;  // 9, 14, 15, 18, 22 have no use without the engine's callback
  }
}

void SendProgressText(TranslatorEnv& env, const char* text, int32_t position) {
  if (env.progress != nullptr) {
    env.progress(19, 0, position);
    return;
  }
  ToBar(env, 0x6BE, position, 0);
  SetLabel(env, text != nullptr ? text : "");
}

}  // namespace translator
