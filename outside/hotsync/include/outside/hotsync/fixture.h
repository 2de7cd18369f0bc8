// File: outside/hotsync/include/outside/hotsync/fixture.h
// Test API of the HotSync Manager stand-in (HotSync.exe): its install, its window and what it journalled.
//
// HotSync.exe registers the window class "KittyHawk" and opens one top-level window titled "HotSync Manager".
//   - message 0xBEC5 with wParam 1: closes without asking;
//   - WM_CLOSE: asks "Exit HotSync Manager?" through a Yes/No message box unless the registry value
//     HKCU\Software\U.S. Robotics\Pilot Desktop\HotSync Manager "DontAskExit" is 1; No keeps it open.
// A close destroys the window after the setting "close.delay-ms" (default 0) and then the process ends.
// Fault rules: "hsm.close ignore" (the request is dropped: the window stays), "hsm.close delay=<ms>" (this
// close waits ms instead), "hsm.ask No" / "hsm.ask Yes" (answers the exit question without a message box).
//
// Journal rows (control store <home>/outside/hotsync/control.db): call "start" (subject the pid, args the
// command line without the program, result "show=<SW number>"), "close" (subject the request, "0xBEC5" or
// "WM_CLOSE"; result "closing delay=<ms>", "ignored" or "refused"), "exit" (subject the pid).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"
#include "platform/ui/types.h"

namespace outside::hotsync {

inline constexpr const char* kWindowClass = "KittyHawk";
inline constexpr const char* kWindowTitle = "HotSync Manager";
inline constexpr const char* kProgramFile = "HotSync.exe";
// The close request HotSync Manager answers: message 0xBEC5 with wParam 1, lParam 0.
inline constexpr uint32_t kCloseMessage = 0xBEC5;
inline constexpr const char* kCoreKey = "Software\\U.S. Robotics\\Pilot Desktop\\Core";

struct InstallOptions {
  // The folder holding the built HotSync.exe (a test passes its program folder).
  std::string programSource;
  // False leaves the program out of the HotSync folder (the value "HotSyncPath" still names it).
  bool withProgram = true;
};

class Fixture {
 public:
  // Opens the stand-in's control store in home (created when missing).
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Sets up HotSync Manager: the folder <home>/outside/hotsync/HS/ holding HotSync.exe (a symbolic link to the
  // built program, which finds its libraries beside the original), HKCU\…\Pilot Desktop\Core "HotSyncPath"
  // naming it, and the "HotSync Manager" key. Returns the program path. Errors name the file or key.
  platform::Result<std::string> install(const InstallOptions& options);
  // <home>/outside/hotsync/HS/HotSync.exe.
  std::string programPath() const;

  // HotSync Manager's window in this home; 0 when it is not running.
  static platform::ui::HWND window();
  static bool isRunning() { return window() != 0; }

  // Journal rows of the starts and of the close requests, in order.
  platform::Result<std::vector<JournalEntry>> starts() { return control_.journal().entries("start"); }
  platform::Result<std::vector<JournalEntry>> closes() { return control_.journal().entries("close"); }

  Faults& faults() { return control_.faults(); }
  Settings& settings() { return control_.settings(); }
  Journal& journal() { return control_.journal(); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::hotsync
