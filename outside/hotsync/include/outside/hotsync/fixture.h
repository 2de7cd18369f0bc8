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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"
#include "platform/ui/dialog.h"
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
  std::string result;  // OpenConduit's result in decimal, "not loaded", or "not run" (the HotSync was refused)
  std::string name{};  // GetConduitName's text ("" until loaded)
  int32_t version = 0;  // GetConduitVersion's
  bool operator==(const ConduitRun&) const = default;
};

// The status of a cancelled HotSync (the system's "cancelled by the user" code).
inline constexpr int32_t kStatusCancelled = 1223;

struct RunResult {
  int32_t status = 0;  // 0: every conduit ran and returned 0; kStatusCancelled; else the first failure (see runHotSync)
  std::string note;    // why the run stopped or what went wrong first
  std::vector<ConduitRun> conduits;
  bool operator==(const RunResult&) const = default;
  // The text form: "status <n> <note>" then one "conduit <key> <creator hex> <module> <name> <version> <result>"
  // line each.
  std::string text() const;
  // Parses text(); errc::kBadFormat naming the line for anything else.
  static platform::Result<RunResult> parse(std::string_view text);
};

// The conduit keys a HotSync runs, from the current user's "Pilot Desktop" key: "Application*" and
// "Component*" keys with a non-zero "Creator" and a "Conduit" value, in name order, one per creator (the
// first wins); a relative "Conduit" is taken from hotSyncFolder. Keys left out for creator 0 or a missing
// conduit are added to skipped ("<key>: creator 0"). errc::kNotFound when the key is missing.
platform::Result<std::vector<ConduitRun>> pickConduits(const std::string& hotSyncFolder,
                                                       std::vector<std::string>* skipped = nullptr);

// One HotSync for request, as HotSync Manager runs it on the calling thread:
//  1. checks the request (errc::kBadParameter for a sync type other than 0, 1 or 3; errc::kNotFound for a
//     user UserData does not know or a missing "Pilot Desktop" key);
//  2. opens a "#32770" window on this thread (the conduits' HotSync window);
//  3. loads every Notifier<n> module (one that cannot load is skipped and journalled), calls
//     GetNotifierVersion and HS_Notify(1, 0); when any answers 0, every one gets HS_Notify(3, 0) and the run
//     ends with errc::kAccessDenied, no conduit run;
//  4. decides the sync type: a requested 0 (changed records only) stays 0 only when the handheld's last
//     completed HotSync was with this desktop (SYNC20's StandInReadLastDesktop against the Core key's "PCID",
//     drawn at the first HotSync), else it becomes 1 (every record read); the handheld forgets its last
//     desktop until this HotSync completes, so one cut short is followed by a slow one;
//  5. runs each picked conduit: GetConduitName, GetConduitVersion, a HotSyncProperties record filled from its
//     key and the request (the decided sync type, @4 "<HotSync folder><user folder>/<Directory>/", @260 "File0", @516
//     the user folder, @772 "Remote0"), HSLOG20's folder set to the user's folder, SYNC20's HotSync of the user begun,
//     OpenConduit(progress, record), SYNC20 ended, the record freed at once. Between two conduits the
//     stand-in's fault switch ("hotsync", counted writes) may end the process;
//  6. when every conduit returned 0 and none cancelled, the handheld keeps this desktop as its last one;
//  7. HS_Notify(2, 0) to every notifier, or HS_Notify(3, 0) after a cancel.
// A cancel: the user pressing Cancel before a conduit starts (fault rule "hsm.cancel <nth|*> [match=<conduit
// key>] before", nth counting the conduits reached), or the handheld ending the HotSync while a conduit runs
// (a Sync Manager call answered kSyncErrCancelled; SYNC20's fault rules script it, a user's Cancel during a
// conduit reaches the conduit the same way). The conduits after a cancel are neither loaded nor called
// ("not run").
// Journal rows: "skip" (a key left out), "notifier" (path, version, HS_Notify answers), "sync type" (user,
// "requested=<n> last-desktop=this|another|none", the type decided), "conduit" (key, name
// and version with "ms=<time OpenConduit took>", result; "not run: cancelled"), "cancel" (why), "progress"
// (what a conduit's progress callback received).
// The status is 0 when every conduit returned 0; kStatusCancelled after a cancel; else errc::kModuleNotFound
// for a conduit that could not be loaded or the first non-zero result of a conduit, with a note naming the
// conduit.
platform::Result<RunResult> runHotSync(const SyncRequest& request, const platform::Home& home = platform::Home::current());

// What a running HotSync Manager keeps from one HotSync to the next instead of loading or opening it again,
// as the program it stands in for does with what it links: its Sync Manager and log libraries (SYNC20.dll and
// HSLOG20.dll, from its folder as a HotSync takes them, else by name) and the stores each HotSync reads (its own
// control store, UserData's and the log's). Each part is taken when a HotSync first needs it, or all at once by
// load() (HotSync.exe calls it at its start); one that cannot be loaded or opened is tried again at the next
// HotSync. A Sync Manager from another folder (the Core key changed) replaces the one kept.
class Resident {
 public:
  explicit Resident(const platform::Home& home = platform::Home::current());
  ~Resident();
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;

  // Takes every part now, from the folder the Core key names.
  void load();

  struct Parts;
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// runHotSync with what resident keeps (in its home).
platform::Result<RunResult> runHotSync(const SyncRequest& request, Resident& resident);

// HotSync Manager's progress dialog: a modeless dialog (window class "#32770") on the calling thread, where the
// notify module and the conduits look for the HotSync window. Destroyed with the object.
platform::Result<std::unique_ptr<platform::ui::Dialog>> openProgressDialog();

struct InstallOptions {
  // The folder holding the built HotSync.exe (a test passes its program folder).
  std::string programSource;
  // False leaves the program out of the HotSync folder (the value "HotSyncPath" still names it).
  bool withProgram = true;
  // The version block of the installed program: 1, 3 or 4 (programFileFor).
  int version = 4;
  // Writes the vendor's own conduit entries of this version (Component0-3, the mail and expense keys) and
  // links the vendor conduit (VendorConduit.dll of programSource) under each vendor file name.
  bool vendorEntries = false;
  // When set, every UserData user's folder gets a "sync.ini" with [Mail] System=<this>.
  std::optional<std::string> mailSystem{};
};

class Fixture {
 public:
  // Opens the stand-in's control store in home (created when missing).
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Sets up HotSync Manager: the folder <home>/outside/hotsync/HS/ holding HotSync.exe (a symbolic link to the
  // built program, which finds its libraries beside the original), HKCU\…\Pilot Desktop\Core "HotSyncPath"
  // naming it, the "HotSync Manager" key and a folder per UserData user (with options: the vendor's entries and
  // conduits, each user's "sync.ini"). Returns the program path. Errors name the file or key; a version
  // without a build gives errc::kBadParameter.
  platform::Result<std::string> install(const InstallOptions& options);
  // <home>/outside/hotsync/HS/HotSync.exe.
  std::string programPath() const;
  // <home>/outside/hotsync/HS/ (HotSync Manager's folder, with its trailing '/').
  std::string folder() const;
  // Writes <HotSync folder><user's folder>/sync.ini with [Mail] System=mailSystem. errc::kNotFound for a user
  // UserData does not know.
  platform::Result<void> writeSyncIni(std::string_view user, std::string_view mailSystem);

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
  Fixture(Control control, const platform::Home& home) : control_(std::move(control)), home_(home) {}
  platform::Result<void> installVendor(const InstallOptions& options, const std::string& folder);
  Control control_;
  platform::Home home_;
};

}  // namespace outside::hotsync
