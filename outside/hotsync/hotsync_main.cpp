// File: outside/hotsync/hotsync_main.cpp
// HotSync.exe, the resident HotSync Manager stand-in: one "KittyHawk" window that closes on request and runs
// the pending HotSync requests on "OutsideHotSyncNow", with the fault rules and journal described in
// include/outside/hotsync/fixture.h. The build's version block is its only difference from the other builds.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "outside/common/control.h"
#include "outside/hotsync/fixture.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"

namespace {

namespace ui = platform::ui;
using outside::hotsync::kCloseMessage;

constexpr uint32_t kCloseTimer = 1;

struct State {
  outside::hotsync::Fixture* control = nullptr;
  outside::hotsync::Resident* resident = nullptr;  // what it keeps from one HotSync to the next
  uint32_t syncNow = 0;  // the registered "OutsideHotSyncNow"
  bool closing = false;
};

State& state() {
  static State s;
  return s;
}

void journal(const std::string& call, const std::string& subject, const std::string& args, const std::string& result) {
  if (state().control == nullptr) return;
  auto added = state().control->journal().add(call, subject, args, result);
  if (!added) std::fprintf(stderr, "HotSync.exe: cannot journal %s: %s\n", call.c_str(), added.error().text().c_str());
}

std::optional<outside::Action> fault(std::string_view call) {
  if (state().control == nullptr) return std::nullopt;
  auto taken = state().control->faults().take(call);
  if (!taken) {
    std::fprintf(stderr, "HotSync.exe: cannot read its fault rules: %s\n", taken.error().text().c_str());
    return std::nullopt;
  }
  return *taken;
}

// Starts closing: destroys the window now or after the delay. Returns the journal result.
std::string beginClose(ui::HWND hwnd) {
  int64_t delay = 0;
  if (auto f = fault("hsm.close")) {
    if (f->name == "ignore") return "ignored";
    if (f->name == "delay") delay = f->number().valueOr(0);
  } else if (state().control != nullptr) {
    delay = state().control->settings().getInt("close.delay-ms", 0).valueOr(0);
  }
  if (state().closing) return "closing already";
  state().closing = true;
  if (delay <= 0) {
    (void)ui::destroyWindow(hwnd);
  } else {
    ui::setTimer(hwnd, kCloseTimer, static_cast<uint32_t>(delay));
  }
  return "closing delay=" + std::to_string(delay < 0 ? 0 : delay);
}

bool userAgreesToExit(ui::HWND hwnd) {
  auto key = platform::reg::Key::open(platform::reg::Root::CurrentUser,
                                           "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager",
                                           platform::reg::Access::Read);
  if (key && key->getDword("DontAskExit").valueOr(0) == 1) return true;
  if (auto f = fault("hsm.ask")) return f->name != "No";
  return ui::messageBox(hwnd, "Exit HotSync Manager?", "HotSync Manager", ui::MB_YESNO | ui::MB_ICONQUESTION) !=
         ui::IDNO;
}

// Runs every pending request and stores its result; a request that cannot run stores the failure as its result,
// so the one waiting for it learns why at once.
void runPending() {
  auto pending = state().control->takePending();
  if (!pending) {
    std::fprintf(stderr, "HotSync.exe: cannot read the pending requests: %s\n", pending.error().text().c_str());
    return;
  }
  for (const auto& [id, request] : *pending) {
    auto ran = outside::hotsync::runHotSync(request, *state().resident);
    outside::hotsync::RunResult result;
    if (ran) {
      result = std::move(*ran);
    } else {
      result.status = static_cast<int32_t>(ran.error().code);
      result.note = ran.error().text();
    }
    journal("sync", request.user, "type=" + std::to_string(request.type),
            std::to_string(result.status) + " " + result.note);
    if (auto stored = state().control->storeResult(id, result); !stored)
      std::fprintf(stderr, "HotSync.exe: cannot store the result of request %lld: %s\n", static_cast<long long>(id),
                   stored.error().text().c_str());
  }
}

ui::LRESULT windowProc(ui::HWND hwnd, uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  if (message != 0 && message == state().syncNow) {
    runPending();
    return 0;
  }
  switch (message) {
    case kCloseMessage:
      if (wParam == 1) journal("close", "0xBEC5", "", beginClose(hwnd));
      return 0;
    case ui::WM_CLOSE:
      if (!userAgreesToExit(hwnd)) {
        journal("close", "WM_CLOSE", "", "refused");
        return 0;
      }
      journal("close", "WM_CLOSE", "", beginClose(hwnd));
      return 0;
    case ui::WM_TIMER:
      if (wParam == kCloseTimer) {
        ui::killTimer(hwnd, kCloseTimer);
        (void)ui::destroyWindow(hwnd);
      }
      return 0;
    case ui::WM_DESTROY:
      ui::postQuitMessage(0);
      return 0;
    default:
      return ui::defWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto control = outside::hotsync::Fixture::open(platform::Home::current());
  if (!control) {
    std::fprintf(stderr, "HotSync.exe: cannot open its control store: %s\n", control.error().text().c_str());
    return 1;
  }
  state().control = &*control;
  (void)platform::process::registerSelf();
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string pid = std::to_string(::getpid());
  const int show = platform::process::startupShowState();
  journal("start", pid, args, "show=" + std::to_string(show));

  // Its own libraries and the stores each HotSync reads are taken once, at its start, before its window
  // shows that it runs.
  outside::hotsync::Resident resident;
  state().resident = &resident;
  resident.load();

  state().syncNow = ui::registerWindowMessage(outside::hotsync::kSyncNowMessage);
  if (auto registered = ui::registerClass(outside::hotsync::kWindowClass, windowProc); !registered) {
    std::fprintf(stderr, "HotSync.exe: %s\n", registered.error().text().c_str());
    return 1;
  }
  auto hwnd = ui::createWindow(ui::CreateParams{outside::hotsync::kWindowClass, outside::hotsync::kWindowTitle});
  if (!hwnd) {
    std::fprintf(stderr, "HotSync.exe: cannot open its window: %s\n", hwnd.error().text().c_str());
    return 1;
  }
  ui::showWindow(*hwnd, show);
  ui::MSG msg;
  while (ui::getMessage(msg)) ui::translateAndDispatch(msg);
  state().resident = nullptr;
  journal("exit", pid, "", "0");
  return 0;
}
