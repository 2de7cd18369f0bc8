// File: desktop/hotsync_manager.h
// HotSync Manager control from the desktop program: whether it runs (a top-level window of class "KittyHawk"
// in this home), the close request (message 0xBEC5, wParam 1), and the restart through the program that
// HKCU\Software\U.S. Robotics\Pilot Desktop\Core "HotSyncPath" names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"

namespace nimbodesk {

inline constexpr const char* kHotSyncWindowClass = "KittyHawk";
inline constexpr uint32_t kHotSyncCloseMessage = 0xBEC5;
inline constexpr const char* kHotSyncCoreKey = "Software\\U.S. Robotics\\Pilot Desktop\\Core";
// How long the restart waits for HotSync Manager to close, and the step between checks (platform clock).
inline constexpr uint32_t kHotSyncCloseWaitMs = 5000;
inline constexpr uint32_t kHotSyncCloseStepMs = 100;

bool isHotSyncManagerRunning();

// Posts the close request to the running HotSync Manager; nothing when it does not run.
void askHotSyncManagerToClose();

// Starts HotSync Manager once its window has gone: waits while the window exists, kHotSyncCloseStepMs at a
// time, at most kHotSyncCloseWaitMs; then starts "HotSyncPath" with no command line, inherited handles and
// the default show state. Errors: errc::kTimeout when it was still running after the wait (it is not started
// a second time, and a debug line says so); errc::kNotFound when "HotSyncPath" cannot be read; the process
// start's error (naming the program) when it cannot be started.
platform::Result<void> startHotSyncManager();

// When HotSync Manager runs: asks it to close and starts it again (startHotSyncManager's errors). Returns
// whether it was running; when it was not, nothing is touched.
platform::Result<bool> restartHotSyncManagerIfRunning();

}  // namespace nimbodesk
