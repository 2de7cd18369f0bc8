// File: desktop/desk_app.h
// NimboDesk, the desktop program: one fixed-size main window per window class in a home, holding a form with
// Synchronize, Account and Exit; the about box; the start-up checks.
//
// Start-up ends the program, with the exit code below, when: the object services cannot start (message 1017);
// NimboUtil1.dll beside the program is missing or unreadable (no box: the program has no texts without it; a debug
// line names the file and the reason); the settings file
// cannot be read; [Common] "Window Class" is empty; or the user declines to give the HotSync conduits back.
// A second start in the same home brings the first instance's window forward (restored when minimised) and
// ends with kExitOk.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/settings_app.h"
#include "connectors/common/engine_binding.h"
#include "desktop/settings_command.h"
#include "desktop/sync_driver.h"
#include "platform/module/resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/framework.h"

namespace nimbodesk {

inline constexpr int kExitOk = 0;
inline constexpr int kExitObjectServices = 2;
inline constexpr int kExitNoResources = 3;
inline constexpr int kExitSettings = 4;
inline constexpr int kExitNoWindowClass = 5;
inline constexpr int kExitWindow = 6;
inline constexpr int kExitTakeoverDeclined = 7;

// Commands of the main window.
inline constexpr int32_t kCmdSynchronize = 32771;
inline constexpr int32_t kCmdAccount = 32775;
inline constexpr int32_t kCmdAbout = 57664;
inline constexpr int32_t kCmdExit = 57665;
// The system command of the about item added to the system menu; the frame turns it into kCmdAbout.
inline constexpr uint32_t kSysCommandAbout = 0xE140;

// Templates and strings of NimboUtil1.dll.
inline constexpr int kAboutTemplate = 200;
inline constexpr int kFormTemplate = 201;
inline constexpr uint32_t kStrObjectServices = 1017;
inline constexpr uint32_t kStrAboutItem = 61008;
inline constexpr uint32_t kStrTakeover1 = 61021;
inline constexpr uint32_t kStrTakeover2 = 61022;
inline constexpr uint32_t kStrVersionFormat = 61023;
inline constexpr uint32_t kStrEngineTitle = 61024;

// The online connector's class id, registered with the engine at start.
inline constexpr const char* kOnlineConnectorClsid = "{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}";

// The online connector's module as its class is registered (the engine loads it when the main frame registers
// the connector), "" when the class is not registered. Read-only: it never makes a key.
std::string onlineConnectorModule();

// "1, 2, 3, 4" → "1.2.3.4": every ", " and then every "," becomes ".".
std::string versionText(std::string_view productVersion);
// format with its first "%s" conversions replaced by texts, in order; "%%" is a '%'. Any other conversion, and
// a "%s" beyond the texts, is written as it stands, so a damaged string never reads beyond its arguments.
std::string formatTexts(std::string_view format, std::initializer_list<std::string_view> texts);
inline std::string formatVersion(std::string_view format, std::string_view version, std::string_view build) {
  return formatTexts(format, {version, build});
}
// Adds a separator and the about item (system command kSysCommandAbout, itemText) to the frame's system menu;
// nothing when itemText is empty. False when the frame has no system menu.
bool addAboutItem(platform::ui::HWND frame, std::string_view itemText);
// What a second start brings forward of the running instance's window: its last active popup (the topmost
// visible top-level window of the same program, a box or dialog it shows) when there is one, else the window.
platform::ui::HWND lastActivePopup(platform::ui::HWND window);

// The settings command's context as the main frame runs it: the [Options] switches of the settings file, and
// after the engine's dialog the account source put back to the registry profile (the online connector's
// options switch it to the engine's storage while the desktop synchronises the profile's account).
SettingsContext desktopSettingsContext(const connectors::EngineApi& engine, platform::ui::HWND window,
                                       account::CSettingsApp& app, std::string productName,
                                       std::string programFolder);

// The about box: the program's version from the version block of versionFile, formatted with string 61023
// into 1025, and "NimboAbout.rtf" of folder (at most 1 MB; empty when missing or unreadable) in 1012.
class AboutBox : public platform::ui::Dialog {
 public:
  AboutBox(platform::res::Bundle resources, platform::ui::HWND owner, std::string versionFile, std::string folder);

 protected:
  bool onInitDialog() override;

 private:
  platform::res::Bundle resources_;
  std::string versionFile_;
  std::string folder_;
};

class DeskApp;

class MainFrame : public platform::fw::FrameWindow {
 public:
  explicit MainFrame(DeskApp& app) : app_(app) {}
  // Opens the engine and registers the online connector (results not needed: a missing engine shows when a
  // command needs it).
  void openEngine();
  const connectors::EngineApi* engine() const { return engine_ ? &*engine_ : nullptr; }
  // The settings command (from the account dialog); its failure is shown in a message box.
  void runSettings();

 protected:
  // Adds the about item (string 61008 with the application's name) to the system menu.
  bool onCreate() override;
  std::optional<platform::ui::LRESULT> onMessage(uint32_t message, platform::ui::WPARAM wParam,
                                                 platform::ui::LPARAM lParam) override;
  bool onCommand(int32_t id, uint32_t code) override;
  void onTimer(uint32_t id) override;

 private:
  SyncController& sync();
  DeskApp& app_;
  std::optional<connectors::EngineApi> engine_;
  std::string engineProblem_;  // why the engine could not be loaded or bound ("" when it was)
  std::unique_ptr<SyncController> sync_;
};

class MainForm : public platform::fw::FormView {
 public:
  MainForm(platform::res::Bundle resources, platform::ui::HWND frame);

 protected:
  void onInitialUpdate() override;
  bool onCommand(int32_t id, uint32_t code) override;

 public:
  // The bitmaps of the Synchronize (1000) and Account (1001) buttons as loaded by their ids at the first update
  // (empty when NimboUtil1 lacks one; the button then shows its text).
  const std::string& bitmap(int index) const { return bitmaps_[index & 1]; }

 private:
  platform::res::Bundle resources_;
  platform::ui::HWND frame_;
  std::string bitmaps_[2];
};

class DeskApp : public platform::fw::Application, public account::CSettingsApp {
 public:
  DeskApp();
  ~DeskApp() override;

  const platform::res::Bundle& resources() const { return resources_; }
  // String id of NimboUtil1, "" when missing.
  std::string text(uint32_t id) const;
  const std::string& programFolder() const { return programFolder_; }
  const std::string& windowClass() const { return windowClass_; }
  const std::string& appName() const { return appName_; }
  int exitCode() const { return exitCode_; }

 protected:
  bool initInstance() override;
  int exitInstance() override;

 private:
  bool fail(int code) {
    exitCode_ = code;
    return false;
  }
  platform::res::Bundle resources_;
  std::string programFolder_;
  std::string windowClass_;
  std::string appName_;
  int exitCode_ = kExitOk;
  bool comFailed_ = false;
  std::unique_ptr<MainFrame> frame_;
  std::unique_ptr<MainForm> form_;
};

}  // namespace nimbodesk
