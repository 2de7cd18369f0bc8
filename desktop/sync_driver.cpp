// File: desktop/sync_driver.cpp
#include "desktop/sync_driver.h"

#include <time.h>

#include <algorithm>
#include <type_traits>

#include "account/password_cipher.h"
#include "account/xlator_util.h"
#include "desktop/conduits.h"
#include "desktop/late_module.h"
#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "platform/ui/box.h"
#include "platform/ui/framework.h"
#include "platform/ui/phases.h"
#include "platform/ui/window.h"

namespace nimbodesk {

namespace ui = platform::ui;

namespace {

// The controller whose run is in progress: the engine's callback carries no context.
SyncController* g_current = nullptr;

// The modeless progress dialog: Cancel only records the wish; the engine ends the run.
class ProgressDialog : public ui::Dialog {
 public:
  ProgressDialog(platform::res::Bundle resources, ui::HWND owner, bool& cancelPressed)
      : ui::Dialog(std::move(resources), kProgressTemplate, owner, "NimboUtil1.dll"), cancel_(cancelPressed) {}

 protected:
  void onCancel() override { cancel_ = true; }
  void onOk() override {}

 private:
  bool& cancel_;
};

double processorSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool isHandheldName(const std::string& name) {
  const std::string_view want = kHandheldPairName;
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = name[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

platform::Result<AccountServices> xlatorAccountServices() {
  // The header's declarations give each entry's type; their addresses are never taken, so nothing links the module.
  static const platform::Result<AccountServices> table = []() -> platform::Result<AccountServices> {
    static LateModule module("NimboXlatorUtil.dll");
    AccountServices s;
    bool complete = true;
    auto bind = [&](auto& slot, auto declared, const char* name) {
      using Fn = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
      static_assert(std::is_same_v<Fn*, decltype(declared)>, "the table's type of an entry is the module's");
      if (complete) slot = module.entry<Fn>(name);
      complete = complete && slot != nullptr;
    };
    bind(s.setInvokedBy, decltype(&XlatorUtil_SetInvokedByRVN){}, "XlatorUtil_SetInvokedByRVN");
    bind(s.setPrompt, decltype(&XlatorUtil_SetPromptForUserInfo){}, "XlatorUtil_SetPromptForUserInfo");
    bind(s.connect, decltype(&XlatorUtil_Connect){}, "XlatorUtil_Connect");
    bind(s.authenticate, decltype(&XlatorUtil_AuthenticateUser){}, "XlatorUtil_AuthenticateUser");
    bind(s.sendEndSession, decltype(&XlatorUtil_SendEndSession){}, "XlatorUtil_SendEndSession");
    bind(s.setSyncComplete, decltype(&XlatorUtil_SetSyncComplete){}, "XlatorUtil_SetSyncComplete");
    bind(s.lastAuthResult, decltype(&XlatorUtil_GetLastAuthResult){}, "XlatorUtil_GetLastAuthResult");
    bind(s.errorText, decltype(&XlatorUtil_GetErrorText){}, "XlatorUtil_GetErrorText");
    bind(s.displayDialog, decltype(&XlatorUtil_DisplayDialog){}, "XlatorUtil_DisplayDialog");
    if (!complete) return platform::Error(platform::errc::kModuleNotFound, module.problem());
    return s;
  }();
  return table;
}

SyncController::SyncController(SyncContext context) : c_(std::move(context)) {}

SyncController::~SyncController() {
  if (timer_ != 0) ui::killTimer(c_.window, timer_);
  if (g_current == this) g_current = nullptr;
  closeProgress();
}

uint32_t SyncController::performSyncMessage() {
  static const uint32_t m = ui::registerWindowMessage("NimboDeskPerformSyncMsg");
  return m;
}

uint32_t SyncController::translatorMessage() {
  static const uint32_t m = ui::registerWindowMessage("NimboTranslatorMessage");
  return m;
}

std::string SyncController::text(uint32_t id) const { return c_.resources.string(id).valueOr(""); }

std::string SyncController::engineText(int32_t code) const {
  std::string t = c_.engine ? connectors::engineErrorText(*c_.engine, code) : std::string();
  return t.empty() ? text(kStrSyncFailed) : t;
}

void SyncController::box(const std::string& t, uint32_t flags) const { ui::messageBox(c_.window, t, c_.caption, flags); }

void SyncController::pump() {
  ++pumps_;
  ui::MSG msg;
  while (ui::peekMessage(msg)) {
    if (msg.message == ui::WM_QUIT) {
      ui::postQuitMessage(0);  // for the program's own loop, which ends once the run returns
      return;
    }
    ui::translateAndDispatch(msg);
  }
  if (auto* app = platform::fw::Application::current()) app->idleUntilDone();
}

void SyncController::closeProgress() {
  if (!progress_) return;
  if (progress_->isOpen()) (void)ui::destroyWindow(progress_->hwnd());
  progress_.reset();
  if (c_.window != 0) ui::enableWindow(c_.window, true);
}

bool SyncController::synchronize() {
  if (armed_ || running_) return false;  // a run is already on its way
  if (c_.loginId().empty()) {
    box(text(kStrNoLogin), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return false;
  }
  if (c_.engine == nullptr) {
    // Say why: the engine's module and what kept it from loading.
    const std::string why = c_.engineProblem.empty() ? "the synchronization engine (cvengine.dll) is not loaded"
                                                     : c_.engineProblem;
    box(text(kStrSyncFailed) + "\n\n" + why, ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return false;
  }
  const connectors::EngineApi& api = *c_.engine;
  ui::phaseMark("login-checked");
  int32_t error = api.beginSession(c_.window, c_.instance, nullptr, 0);
  ui::phaseMark("begin-session");
  bool started = false;
  if (error == 0) error = api.loadConfiguration(3);
  ui::phaseMark("load-configuration");
  if (error == 0) {
    int32_t enabled = 0;
    const int32_t count = api.getPairCount();
    for (int32_t i = 0; i < count && enabled >= 0; ++i) {
      connectors::SyncPairEntryBytes bytes{};
      if (api.getPair(i, bytes.data(), 0) != 0) {
        enabled = -1;
      } else if (auto e = connectors::SyncPairEntry::decode(bytes); !e) {
        enabled = -1;
      } else if (e->enabled != 0) {
        ++enabled;
      }
    }
    if (enabled < 0) {
      error = -1;
    } else if (enabled == 0) {
      box(text(kStrNoPair), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    } else {
      ui::phaseMark("pairs-counted");
      error = api.setProgressCallback(&SyncController::progressCallback);
      if (error == 0) {
        progress_ = std::make_unique<ProgressDialog>(c_.resources, c_.window, cancelPressed_);
        if (progress_->createModeless()) {
          progress_->setItemText(kProgressStatus, text(kStrSynchronizing));
          ui::setWindowText(progress_->hwnd(), text(kStrProgressTitle));
          progress_->setProgress(kProgressBar, 0);
          progress_->centreOn(c_.window);
          if (c_.window != 0) ui::enableWindow(c_.window, false);
        }
        ui::phaseMark("progress-dialog");
        pump();
        ui::phaseMark("pumped");
        timer_ = ui::setTimer(c_.window, kSyncTimerId, kSyncTimerMs);
        if (timer_ != 0) ::clock_gettime(CLOCK_MONOTONIC, &startSet_);
        ui::phaseMark("timer-set");
        started = timer_ != 0;
        if (started) startCpu_ = processorSeconds();
        armed_ = started;
        // The run goes online once the start timer runs out: the HTTP client library, and the cipher library
        // that reads the account's password, load meanwhile on threads of their own (set off after the timer,
        // whose wait their start would otherwise lengthen). The stored password is deciphered there as well
        // (thousands of hash rounds), kept in this process's memory only, for the sign-in to find.
        if (started) {
          platform::http::preload();
          account::preloadCipher(c_.storedPassword ? c_.storedPassword() : std::string());
        }
      }
    }
  }
  if (error != 0) box(engineText(error), ui::MB_OK | ui::MB_ICONEXCLAMATION);
  if (!started) {
    api.endSession();
    closeProgress();
  }
  return started;
}

bool SyncController::onTimer(uint32_t id) {
  if (timer_ == 0 || id != timer_) return false;
  ui::killTimer(c_.window, timer_);
  timer_ = 0;
  (void)ui::postMessage(c_.window, performSyncMessage(), 0, 0);
  return true;
}

void SyncController::onTranslatorMessage(uint64_t wParam) {
  if (wParam == 1) resyncAsked_ = true;
  if (wParam == 2) reportAtEnd_ = true;
}

bool SyncController::onPerformSync() {
  if (!armed_ || running_) return false;
  armed_ = false;
  running_ = true;
  ui::phaseMark("run-start");
  const connectors::EngineApi& api = *c_.engine;
  resyncAsked_ = reportAtEnd_ = handheldPair_ = false;
  int32_t result = 0;
  bool declined = false;
  std::string reason;  // the CAP layer's words for a connection or sign-in that failed
  // Without the account utilities (their module missing or broken) nothing can connect: the run ends at once and
  // says why, the module and the loader's reason.
  auto services = c_.account ? c_.account()
                             : platform::Result<AccountServices>(platform::Error(
                                   platform::errc::kModuleNotFound, "the account utilities are not available"));
  const AccountServices* a = services ? &*services : nullptr;
  if (a == nullptr) {
    result = kConnectFailed;
    reason = services.error().text();
  } else {
    a->setInvokedBy(1);
    a->setPrompt(0);
  }
  const bool connected = a != nullptr && a->connect(nullptr) != 0;
  ui::phaseMark("run-connect");
  auto capReason = [&] {
    if (a->errorText == nullptr) return;
    char why[512] = {};
    (void)a->errorText(why, static_cast<int32_t>(sizeof why));
    reason = why;
  };
  if (a == nullptr) {
    // The failure and its reason are told below.
  } else if (!connected) {
    // A connection that could not even be set up (no server named, a bad setting) says why.
    result = kConnectFailed;
    capReason();
  } else {
    const bool authenticated = a->authenticate(nullptr) != 0;
    ui::phaseMark("run-authenticate");
    pump();
    // Only the service's refusal of the account is a wrong user name or password. A service that could not be
    // reached or gave no usable answer is a failed connection: its text, the reason, the sections left owed.
    const bool refused = !authenticated && (a->lastAuthResult == nullptr || a->lastAuthResult() == kAuthRefused);
    if (!authenticated && !refused) {
      result = kConnectFailed;
      capReason();
    }
    if (refused) box(text(kStrNotAuthenticated), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    if (authenticated && resyncAsked_)
      declined = ui::messageBox(c_.window, text(kStrNewClient), c_.caption, ui::MB_YESNO | ui::MB_ICONINFORMATION) ==
                 ui::IDNO;
    if (authenticated && !declined) {
      g_current = this;
      resetCallbackState();
      const std::string title = text(kStrRunTitle);
      pump();
      result = runPairs(title);
      ui::phaseMark("run-pairs");
      drawBar();  // the last count, whatever the engine reported last
      g_current = nullptr;
      resetCallbackState();
    }
  }
  closeProgress();
  if (a == nullptr) {
    box(text(kStrSyncFailed) + "\n\n" + reason, ui::MB_OK | ui::MB_ICONEXCLAMATION);
  } else if (result != 0 && !declined) {
    box(reason.empty() ? engineText(result) : engineText(result) + "\n\n" + reason, ui::MB_OK | ui::MB_ICONEXCLAMATION);
    for (int32_t t : {0, 3, 4, 6}) a->setSyncComplete(0, t, nullptr);
  } else if (reportAtEnd_) {
    box(text(kStrRejected), ui::MB_OK | ui::MB_ICONEXCLAMATION);
  }
  if (a != nullptr) a->sendEndSession(result);
  ui::phaseMark("run-end-session");
  resyncAsked_ = reportAtEnd_ = false;
  api.endSession();
  ui::phaseMark("run-engine-end");
  if (handheldPair_) box(text(kStrHandheldNext), ui::MB_OK | ui::MB_ICONINFORMATION);
  lastResult_ = result;
  running_ = false;
  return true;
}

int32_t SyncController::runPairs(const std::string& title) {
  const connectors::EngineApi& api = *c_.engine;
  const int32_t n = api.getPairCount();
  if (n <= 0) return 0;
  std::vector<std::optional<connectors::SyncPairEntry>> entries;
  bool anyEnabled = false;
  for (int32_t i = 0; i < n; ++i) {
    connectors::SyncPairEntryBytes bytes{};
    std::optional<connectors::SyncPairEntry> entry;
    if (api.getPair(i, bytes.data(), 0) == 0) {
      if (auto e = connectors::SyncPairEntry::decode(bytes)) entry = *e;
    }
    if (entry && entry->enabled != 0) {
      anyEnabled = true;
      if (isHandheldName(entry->name)) handheldPair_ = true;
    }
    entries.push_back(std::move(entry));
  }
  if (!anyEnabled) return 0;
  if (!handheldPair_) return api.syncAll(title.c_str());
  for (int32_t i = 0; i < n; ++i) {
    const auto& e = entries[static_cast<size_t>(i)];
    if (!e || e->enabled == 0 || isHandheldName(e->name)) continue;
    int32_t rc = api.syncPair(title.c_str(), i);
    // Every pair run is ended, a failing one too, so that the engine closes its run and its run log.
    const int32_t ended = api.endRun();
    if (rc == 0) rc = ended;
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Progress ---------------------------------------------------------------------------------------------

void SyncController::resetCallbackState() {
  cancelPressed_ = false;
  engineWindow_ = phase_ = 0;
  shownId_ = 0;
  rangeHigh_ = position_ = drawnPosition_ = 0;
}

int32_t SyncController::progressCallback(int32_t event, int32_t value, int32_t value2) {
  SyncController* c = g_current;
  if (c == nullptr) return 0;
  return c->handle(event, value, value2);
}

void SyncController::advance() {
  if (position_ < rangeHigh_) ++position_;
}

void SyncController::drawBar() {
  if (position_ == drawnPosition_ || !progress_) return;
  drawnPosition_ = position_;
  // The bar's range holds 16 bits: a longer phase is drawn in proportion.
  const int64_t units = rangeHigh_ <= 0xFFFF ? position_ : int64_t{position_} * 0xFFFF / rangeHigh_;
  progress_->setProgress(kProgressBar, static_cast<int>(units));
}

void SyncController::status(uint32_t id) {
  shownId_ = id;
  if (progress_) progress_->setItemText(kProgressStatus, text(id));
}

int32_t SyncController::handle(int32_t event, int32_t value, int32_t value2) {
  auto visible = [this] { return progress_ && progress_->isOpen() && ui::isWindowVisible(progress_->hwnd()); };
  auto cancelIfPressed = [this] {
    if (!cancelPressed_) return false;
    cancelPressed_ = false;
    if (engineWindow_ != 0)
      ui::sendMessage(static_cast<ui::HWND>(engineWindow_), ui::WM_COMMAND, ui::IDCANCEL, 0);
    return true;
  };
  const uint64_t now = platform::clock::tickMs();

  // The events of every record: counted in memory; the bar and the pump follow the clock.
  if (event == connectors::kEventStep || event == connectors::kEventCompareStep || event == connectors::kEventPoll) {
    if (event == connectors::kEventStep || (event == connectors::kEventCompareStep && phase_ >= 21)) advance();
    if (now - lastPumpMs_ >= kProgressPumpMs) {
      lastPumpMs_ = now;
      drawBar();
      if (visible()) pump();
    }
    // Only a pump or the dialog's own Cancel sets the flag: checking it costs nothing.
    if (event == connectors::kEventPoll) cancelIfPressed();
    return 0;
  }

  drawBar();
  if (visible()) pump();
  switch (event) {
    case connectors::kEventRunWindow:
    case connectors::kEventPairWindow:
      engineWindow_ = value;
      phase_ = value2;
      if (!cancelIfPressed() && progress_ && progress_->isOpen())
        ui::setWindowPos(progress_->hwnd(), ui::HWND_TOP, {}, ui::SWP_NOMOVE | ui::SWP_NOSIZE);
      break;
    case connectors::kEventPhase:
      phase_ = value2;
      break;
    case connectors::kEventPhaseStart:
      if (phase_ == 10) status(61010);
      else if (phase_ == 20) status(61011);
      else if (phase_ == 30) status(61017);
      else if (phase_ == 40) status(61013);
      break;
    case connectors::kEventCompareRange:
      if (phase_ == 30 && shownId_ != kStrComparing) status(kStrComparing);
      [[fallthrough]];
    case connectors::kEventRange:
      // Each phase brings its own range, so the bar starts again from the left.
      rangeHigh_ = value2 < 0 ? 0 : value2;
      position_ = drawnPosition_ = 0;
      if (progress_) {
        if (const ui::HWND bar = progress_->item(kProgressBar))
          (void)ui::sendMessage(bar, ui::PBM_SETRANGE, 0, static_cast<ui::LPARAM>(std::min(rangeHigh_, 0xFFFF)) << 16);
        progress_->setProgress(kProgressBar, 0);
      }
      break;
    case connectors::kEventDialogBefore:
      // The engine's own dialog comes next: the progress dialog goes behind everything and out of sight.
      if (progress_ && progress_->isOpen()) {
        ui::setWindowPos(progress_->hwnd(), ui::HWND_BOTTOM, {}, ui::SWP_NOMOVE | ui::SWP_NOSIZE);
        ui::showWindow(progress_->hwnd(), ui::SW_HIDE);
      }
      break;
    case connectors::kEventDialogAfter:
      if (progress_ && progress_->isOpen()) {
        ui::showWindow(progress_->hwnd(), ui::SW_SHOW);
        ui::setWindowPos(progress_->hwnd(), ui::HWND_TOP, {}, ui::SWP_NOMOVE | ui::SWP_NOSIZE);
      }
      break;
    case connectors::kEventRunEnd:
      status(kStrSynchronizing);
      break;
    default:
      break;
  }
  if (visible()) pump();
  lastPumpMs_ = now;
  return 0;
}

}  // namespace nimbodesk
