// File: desktop/sync_driver.h
// The Synchronize command and its driver. The command checks the account, opens an engine session, counts the
// enabled pairs, installs the progress callback, opens the modeless progress dialog (template 202) and starts
// timer 2 (150 ms) of the main window; the timer posts "NimboDeskPerformSyncMsg", whose handler runs the
// driver: connect and authenticate the online account, run the pairs, report, end both sessions.
//
// The driver runs only when the command armed it, and never inside a run: a second or stray
// "NimboDeskPerformSyncMsg" (the progress callback pumps messages while the engine works) is ignored.
//
// "NimboTranslatorMessage" broadcasts reach the main window: wParam 1 (the service saw a new client instance)
// asks before the run whether to synchronise; wParam 2 (the service refused a record) is reported at the end.
//
// Progress costs next to nothing per record. The engine calls back several times per record (a step, a compare
// or write step, a cancel poll); those only count in memory. The bar is drawn and pending messages are pumped
// (so the dialog repaints and its Cancel button is seen) at most once per kProgressPumpMs of the monotonic clock
// from those events, and always on the events the user sees change: the run's and each pair's start, a phase,
// its status text and its range, an engine dialog before and after, and the run's end. Those keep their order,
// and the bar is drawn before each of them, so the last state is always shown. A Cancel the pump saw is passed to
// the engine at the very next cancel poll.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connectors/common/engine_binding.h"
#include "platform/base/result.h"
#include "platform/module/resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/types.h"

struct IEngineStorage;

namespace nimbodesk {

inline constexpr uint32_t kSyncTimerId = 2;
inline constexpr uint32_t kSyncTimerMs = 150;
inline constexpr int kProgressTemplate = 202;
// The longest the progress dialog goes without a pump while the engine reports records (25 pumps a second).
inline constexpr uint64_t kProgressPumpMs = 40;
inline constexpr int32_t kProgressStatus = 1002;
inline constexpr int32_t kProgressBar = 1003;
// The result of a connection that could not be made (its text comes from the engine).
inline constexpr int32_t kConnectFailed = 15215;
// Strings of NimboUtil1.
inline constexpr uint32_t kStrRunTitle = 61001;
inline constexpr uint32_t kStrNoPair = 61002;
inline constexpr uint32_t kStrSyncFailed = 61003;
inline constexpr uint32_t kStrNotAuthenticated = 61004;
inline constexpr uint32_t kStrRejected = 61005;
inline constexpr uint32_t kStrNewClient = 61006;
inline constexpr uint32_t kStrNoLogin = 61009;
inline constexpr uint32_t kStrComparing = 61012;
inline constexpr uint32_t kStrSynchronizing = 61014;
inline constexpr uint32_t kStrProgressTitle = 61015;
inline constexpr uint32_t kStrHandheldNext = 61019;

// The account utility entries the program calls (NimboXlatorUtil's by default; tests put doubles in).
struct AccountServices {
  uint8_t (*setInvokedBy)(int32_t) = nullptr;
  uint8_t (*setPrompt)(int32_t) = nullptr;
  uint8_t (*connect)(IEngineStorage*) = nullptr;
  uint8_t (*authenticate)(IEngineStorage*) = nullptr;
  uint8_t (*sendEndSession)(int32_t) = nullptr;
  void (*setSyncComplete)(int32_t, int32_t, IEngineStorage*) = nullptr;
  // The CAP result of the last authentication and the CAP layer's reason in words (either may be null).
  int32_t (*lastAuthResult)() = nullptr;
  int32_t (*errorText)(char*, int32_t) = nullptr;
  // The account dialogs (0 the user information, 1 the connection); the account dialog's button shows them.
  int32_t (*displayDialog)(int32_t, IEngineStorage*) = nullptr;
};
// The CAP result of a sign-in the service refused (only this one is told as a wrong user name or password).
inline constexpr int32_t kAuthRefused = static_cast<int32_t>(0x80040FE9u);
// NimboXlatorUtil.dll's entries. The program does not link the module: it and the CapGate.dll and RVNNimboCAP.dll
// it brings would be mapped and relocated before main() at every start, while the program calls it only in a run
// and from the account dialog. It is loaded by name when its entries are first asked for (by then the online
// connector, which links it, has mostly brought it in already), and kept until the process ends. Thread-safe; the
// first answer is kept. Fails with the module's file and the loader's reason, or the entry the module lacks.
platform::Result<AccountServices> xlatorAccountServices();

struct SyncContext {
  const connectors::EngineApi* engine = nullptr;
  std::string engineProblem;  // without an engine: why it could not be loaded (the module, the reason)
  // The account utility entries, asked for when a run starts; a failure ends the run with its text.
  std::function<platform::Result<AccountServices>()> account;
  platform::res::Bundle resources;  // NimboUtil1
  platform::ui::HWND window = 0;    // the main window: timer, messages, owner of boxes and dialog
  platform::module::Handle instance = nullptr;
  std::string caption;  // message box caption (the application's name)
  // The profile's [Connection] "Login ID", empty when absent.
  std::function<std::string()> loginId;
  // The profile's [Connection] "Password" as stored (enciphered), empty when absent; may be null. Deciphered
  // while the start timer runs, so the run's sign-in finds it deciphered.
  std::function<std::string()> storedPassword;
};

class SyncController {
 public:
  explicit SyncController(SyncContext context);
  ~SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // The registered messages (the same numbers in every process of the home).
  static uint32_t performSyncMessage();
  static uint32_t translatorMessage();

  // The Synchronize command. True when the driver was armed (its timer runs).
  bool synchronize();
  // The main window's WM_TIMER; true when it was the driver's timer.
  bool onTimer(uint32_t id);
  // "NimboDeskPerformSyncMsg": runs the driver when armed and idle. Returns whether it ran.
  bool onPerformSync();
  // "NimboTranslatorMessage".
  void onTranslatorMessage(uint64_t wParam);

  bool armed() const { return armed_; }
  // The process's processor time, in seconds, when the last Synchronize set its start timer (0 before one did).
  double startProcessorSeconds() const { return startCpu_; }
  // The monotonic clock when the last Synchronize set its start timer (zero before one did): where the
  // program's start ends and its wait for the timer begins.
  const timespec& startSetMoment() const { return startSet_; }
  bool running() const { return running_; }
  // The last driver's result (0 when it succeeded or did not run the pairs).
  int32_t lastResult() const { return lastResult_; }
  // The progress dialog while it exists, else null.
  platform::ui::Dialog* progressDialog() const { return progress_.get(); }
  // How many times pending messages were pumped since the controller was made (the Synchronize command's own
  // pump, the driver's and the progress callback's).
  uint64_t pumpCount() const { return pumps_; }

  // The progress callback handed to the engine (acts on the controller of the run in progress).
  static int32_t progressCallback(int32_t event, int32_t value, int32_t value2);

 private:
  std::string text(uint32_t id) const;
  std::string engineText(int32_t code) const;
  void box(const std::string& text, uint32_t flags) const;
  void pump();
  void closeProgress();
  int32_t runPairs(const std::string& title);
  int32_t handle(int32_t event, int32_t value, int32_t value2);
  void advance();
  // Puts the position counted so far on the bar when the bar shows another one.
  void drawBar();
  void status(uint32_t id);
  // The callback's run state (engine dialog, phase, status shown, Cancel pressed), cleared before and after a run.
  void resetCallbackState();

  SyncContext c_;
  std::unique_ptr<platform::ui::Dialog> progress_;
  bool armed_ = false;
  bool running_ = false;
  bool resyncAsked_ = false;
  bool reportAtEnd_ = false;
  bool handheldPair_ = false;
  bool cancelPressed_ = false;
  uint32_t timer_ = 0;
  double startCpu_ = 0;
  timespec startSet_{};
  int32_t engineWindow_ = 0;
  int32_t phase_ = 0;
  uint32_t shownId_ = 0;
  int32_t lastResult_ = 0;
  int32_t rangeHigh_ = 0;
  int32_t position_ = 0;
  int32_t drawnPosition_ = 0;  // the position the bar shows (position_ runs ahead of it between pumps)
  uint64_t lastPumpMs_ = 0;    // the monotonic clock at the progress callback's last pump
  uint64_t pumps_ = 0;
};

}  // namespace nimbodesk
