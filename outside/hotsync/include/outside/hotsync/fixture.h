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
// Three builds of the program differ only in their version block: HotSync.exe (4.0), HotSync-3.0.exe and
// HotSync-1.0.exe in the build's program folder; install puts the chosen one in the HotSync folder under the
// name HotSync.exe, where readers of HotSync Manager's version find it without running it.
//
// A HotSync on request: queueSync stores the request in the control store, the registered message
// "OutsideHotSyncNow" (posted to the window) makes the running program take every pending request, run it
// through runHotSync and store the result, which requestSync waits for.
//
// Journal rows (control store <home>/outside/hotsync/control.db): call "start" (subject the pid, args the
// command line without the program, result "show=<SW number>"), "close" (subject the request, "0xBEC5" or
// "WM_CLOSE"; result "closing delay=<ms>", "ignored" or "refused"), "exit" (subject the pid), "sync" (subject
// the user, args "type=<n>", result the run's status and note).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
inline constexpr const char* kPilotDesktopKey = "Software\\U.S. Robotics\\Pilot Desktop";
// The registered message that makes the running program carry out the pending HotSync requests.
inline constexpr const char* kSyncNowMessage = "OutsideHotSyncNow";
// How long requestSync waits for a result by default.
inline constexpr uint32_t kSyncWaitMs = 120000;

// The build of the program with version block major.0 (1, 3 or 4); nullptr for any other version.
const char* programFileFor(int version);

// One HotSync: the user (a UserData name), the sync type (0, 1 or 3), first-read and silent.
struct SyncRequest {
  std::string user;
  int type = 0;
  bool firstRead = false;
  bool silent = true;
};

// A conduit the run picked: its key under "Pilot Desktop", creator, module path, and what became of it.
struct ConduitRun {
  std::string key;
  uint32_t creator = 0;
  std::string module;
  std::string result;  // "not run" while the run cannot load conduits
  bool operator==(const ConduitRun&) const = default;
};

struct RunResult {
  int32_t status = 0;  // 0: every conduit ran; otherwise an errc code
  std::string note;    // why the run stopped or what it left out
  std::vector<ConduitRun> conduits;
  bool operator==(const RunResult&) const = default;
  // The text form: "status <n> <note>" then one "conduit <key> <creator hex> <module> <result>" line each.
  std::string text() const;
  // Parses text(); errc::kBadFormat naming the line for anything else.
  static platform::Result<RunResult> parse(std::string_view text);
};

// The conduit keys a HotSync runs, from the current user's "Pilot Desktop" key: "Application*" and
// "Component*" keys with a non-zero "Creator" and a "Conduit" value, in name order, one per creator (the
// first wins); a relative "Conduit" is taken from hotSyncFolder. errc::kNotFound when the key is missing.
platform::Result<std::vector<ConduitRun>> pickConduits(const std::string& hotSyncFolder);

// One HotSync for request: checks the request (errc::kBadParameter for a sync type other than 0, 1 or 3;
// errc::kNotFound for a user UserData does not know or a missing "Pilot Desktop" key) and picks the conduits.
// The conduits are not run yet: loading them needs the conduit runtime's stand-ins, so the result's status is
// errc::kProcNotFound with a note saying so, and each conduit reads "not run".
platform::Result<RunResult> runHotSync(const SyncRequest& request, const platform::Home& home = platform::Home::current());

struct InstallOptions {
  // The folder holding the built HotSync.exe (a test passes its program folder).
  std::string programSource;
  // False leaves the program out of the HotSync folder (the value "HotSyncPath" still names it).
  bool withProgram = true;
  // The version block of the installed program: 1, 3 or 4 (programFileFor).
  int version = 4;
};

class Fixture {
 public:
  // Opens the stand-in's control store in home (created when missing).
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Sets up HotSync Manager: the folder <home>/outside/hotsync/HS/ holding HotSync.exe (a symbolic link to the
  // built program, which finds its libraries beside the original), HKCU\…\Pilot Desktop\Core "HotSyncPath"
  // naming it, and the "HotSync Manager" key. Returns the program path. Errors name the file or key; a version
  // without a build gives errc::kBadParameter.
  platform::Result<std::string> install(const InstallOptions& options);
  // <home>/outside/hotsync/HS/HotSync.exe.
  std::string programPath() const;

  // HotSync Manager's window in this home; 0 when it is not running.
  static platform::ui::HWND window();
  static bool isRunning() { return window() != 0; }

  // Journal rows of the starts and of the close requests, in order.
  platform::Result<std::vector<JournalEntry>> starts() { return control_.journal().entries("start"); }
  platform::Result<std::vector<JournalEntry>> closes() { return control_.journal().entries("close"); }

  // The pending-request queue. queueSync returns the request's id.
  platform::Result<int64_t> queueSync(const SyncRequest& request);
  // Takes every pending request, oldest first (each is then "running").
  platform::Result<std::vector<std::pair<int64_t, SyncRequest>>> takePending();
  platform::Result<void> storeResult(int64_t id, const RunResult& result);
  // The stored result of request id; nullopt while it has none.
  platform::Result<std::optional<RunResult>> result(int64_t id);
  // Queues request, posts "OutsideHotSyncNow" to the running program and waits up to timeoutMs (real time,
  // polling the store) for its result. Errors: errc::kNotFound when HotSync Manager is not running (the
  // request is dropped); errc::kTimeout when no result came in time (the request is withdrawn unless the
  // program already took it).
  platform::Result<RunResult> requestSync(const SyncRequest& request, uint32_t timeoutMs = kSyncWaitMs);

  Control& control() { return control_; }
  Faults& faults() { return control_.faults(); }
  Settings& settings() { return control_.settings(); }
  Journal& journal() { return control_.journal(); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::hotsync
