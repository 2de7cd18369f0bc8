// File: desktop/hotsync_manager.cpp
#include "desktop/hotsync_manager.h"

#include <optional>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"

namespace nimbodesk {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace ui = platform::ui;

namespace {
// Looks up the top-level window of class kHotSyncWindowClass afresh on each call, giving 0 when
// there is none.
ui::HWND hotSyncWindow() { return ui::findWindow(std::string_view(kHotSyncWindowClass), std::nullopt); }
}  // namespace

bool isHotSyncManagerRunning() { return hotSyncWindow() != 0; }

void askHotSyncManagerToClose() {
  // Posted: a HotSync Manager that hangs cannot block the desktop; the restart's wait sees whether it closed.
  if (ui::HWND hwnd = hotSyncWindow()) (void)ui::postMessage(hwnd, kHotSyncCloseMessage, 1, 0);
}

Result<void> startHotSyncManager() {
  ui::debugOutput("Entering StartHSM()\n");
  uint32_t waited = 0;
  // Polls in kHotSyncCloseStepMs steps: with 5000 and 100 that is at most 50 sleeps before the
  // timeout, and a manager already gone skips the loop.
  while (isHotSyncManagerRunning()) {
    if (waited >= kHotSyncCloseWaitMs) {
      ui::debugOutput("HotSync Manager did not close; not restarted\n");
      return Error(errc::kTimeout, "restart HotSync Manager: it did not close within " +
                                       std::to_string(kHotSyncCloseWaitMs / 1000) + " s, so it was not started again");
    }
    ui::debugOutput("Sleeping while HSM closes\n");
    platform::clock::sleep(kHotSyncCloseStepMs);
    waited += kHotSyncCloseStepMs;
  }
  // The key is read only after the window has gone, so a missing key still leaves HotSync Manager
  // closed and not restarted.
  auto key = platform::reg::Key::open(platform::reg::Root::CurrentUser, kHotSyncCoreKey, platform::reg::Access::Read);
  if (!key) return Error(errc::kNotFound, "restart HotSync Manager: no key HKCU\\" + std::string(kHotSyncCoreKey));
  auto path = key->getString("HotSyncPath");
  if (!path || path->empty())
    return Error(errc::kNotFound, "restart HotSync Manager: no \"HotSyncPath\" under HKCU\\" + std::string(kHotSyncCoreKey));
  // A path over 259 bytes is refused with the same kNotFound code as a missing value.
  if (path->size() > 259) return Error(errc::kNotFound, "restart HotSync Manager: \"HotSyncPath\" is longer than 259 bytes");
  auto started = platform::process::start(*path, "", ui::SW_SHOWDEFAULT, true);
  if (!started) return Error(started.error().code, "restart HotSync Manager: " + started.error().text());
  return {};
}

Result<bool> restartHotSyncManagerIfRunning() {
  // Nothing is posted when no window exists. Otherwise the close request goes out before
  // startHotSyncManager, whose wait then sees the window go.
  if (!isHotSyncManagerRunning()) return false;
  askHotSyncManagerToClose();
  RETURN_IF_ERROR(startHotSyncManager());
  return true;
}

}  // namespace nimbodesk
