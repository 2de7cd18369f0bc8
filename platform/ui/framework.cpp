// The framework pieces: application loop with idle, frame window, form view.
#include "platform/ui/framework.h"

#include <atomic>
#include <cstdio>

#include "platform/base/process.h"
#include "platform/registry/settings.h"
#include "platform/ui/phases.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"

namespace platform::fw {
namespace {
// Holds the most recently constructed Application that is not yet destroyed; each constructor
// swaps itself in and keeps the one it replaced.
std::atomic<Application*> gCurrent{nullptr};
// The frame whose window is being created on this thread: its first messages (WM_CREATE) find it here.
thread_local FrameWindow* tlsCreating = nullptr;
}  // namespace

// The exchange hands back the application that was current until now, so previous_ can restore it
// when this one is destroyed.
Application::Application() : previous_(gCurrent.exchange(this)) {}

Application::~Application() {
  // The copy is needed because compare_exchange_strong writes the value it found into its first
  // argument; the restore happens only while this object is still the current one, so a later
  // application that is still alive stays current.
  Application* self = this;
  (void)gCurrent.compare_exchange_strong(self, previous_);
}

Application* Application::current() { return gCurrent.load(); }

int Application::run() {
  (void)platform::settings();  // the code page and language reach the text layer before any text is handled
  ui::phaseMark("settings");
  // Other processes find the program's windows by class and then open its process (to wait for its end).
  if (auto r = process::registerSelf(); !r)
    std::fprintf(stderr, "%s: cannot enter the process table: %s\n", ui::programName().c_str(),
                 r.error().text().c_str());
  ui::phaseMark("process-table");
  ui::recorder().event("start", {{"show", std::to_string(process::startupShowState())}});
  ui::phaseMark("record-start");
  // A refused start-up still returns exitInstance()'s code, but the loop never runs, so no idle
  // call is made and quitCode_ stays 0.
  if (!initInstance()) {
    const int code = exitInstance();
    ui::recorder().event("exit", {{"code", std::to_string(code)}, {"reason", "start-up failed"}});
    return code;
  }
  // Counts the onIdle calls since the last real message; the test's onIdle sees 0, 1, 2 and then
  // returns false.
  int idleCount = 0;
  ui::MSG m;
  for (;;) {
    while (ui::queueIdle() && onIdle(idleCount)) ++idleCount;
    // A false result ends the loop, and m then holds the quit message, whose wParam carries the
    // code.
    if (!ui::getMessage(m)) break;
    // A WM_NULL wake-up does not restart the idle count, so onIdle continues from where it
    // stopped.
    if (m.message != ui::WM_NULL) idleCount = 0;
    ui::translateAndDispatch(m);
  }
  // Stored before exitInstance, whose default returns quitCode_.
  quitCode_ = static_cast<int>(m.wParam);
  ui::phaseMark("loop-end");
  const int code = exitInstance();
  ui::phaseMark("exit-instance");
  ui::recorder().event("exit", {{"code", std::to_string(code)}});
  return code;
}

// --- FrameWindow ---------------------------------------------------------------------------------------------

LRESULT frameProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // Before create has bound the window, its first messages, such as WM_CREATE, find the frame in
  // tlsCreating instead of in the user data.
  auto* f = static_cast<FrameWindow*>(ui::userData(hwnd));
  if (!f && tlsCreating != nullptr) {
    // The exchange clears the slot, so no other window created later on this thread claims the
    // same frame.
    f = std::exchange(tlsCreating, nullptr);
    // Set here so that onCreate already sees hwnd().
    f->hwnd_ = hwnd;
    ui::setUserData(hwnd, f);
  }
  // Windows with no bound frame get the default handling; this includes a window whose WM_DESTROY
  // has already unbound it.
  if (!f) return ui::defWindowProc(hwnd, message, wParam, lParam);
  return f->handle(message, wParam, lParam);
}

FrameWindow::FrameWindow() = default;

FrameWindow::~FrameWindow() {
  if (hwnd_) {
    const HWND h = std::exchange(hwnd_, 0);
    // The window is unbound first, so a WM_DESTROY sent while it is destroyed falls to
    // defWindowProc and does not reach a frame that is being destroyed.
    ui::setUserData(h, nullptr);
    (void)ui::destroyWindow(h);
  }
}

Result<HWND> FrameWindow::create(std::string_view className, std::string_view title, const ui::Rect& rect) {
  if (!ui::isClassRegistered(className)) RETURN_IF_ERROR(ui::registerClass(className, frameProc));
  tlsCreating = this;
  auto created = ui::createWindow(ui::CreateParams{std::string(className), std::string(title), 0, 0, 0, rect});
  // Cleared whether or not a message took it, so a failed creation leaves no stale frame behind
  // for the thread.
  tlsCreating = nullptr;
  if (!created) {
    // WM_CREATE may already have set hwnd_ before the creation failed, for example when onCreate
    // refused and returned -1.
    hwnd_ = 0;
    return created.error();
  }
  const HWND h = *created;
  hwnd_ = h;
  // Binds the window even when no message reached frameProc during creation.
  ui::setUserData(h, this);
  return h;
}

void FrameWindow::show(int command) {
  if (!hwnd_) return;
  if (command == ui::SW_SHOWDEFAULT) command = process::startupShowState();
  // A start state that is itself SW_SHOWDEFAULT falls back to SW_SHOWNORMAL.
  if (command == ui::SW_SHOWDEFAULT) command = ui::SW_SHOWNORMAL;
  (void)ui::showWindow(hwnd_, command);
}

std::optional<LRESULT> FrameWindow::onMessage(uint32_t, WPARAM, LPARAM) { return std::nullopt; }
bool FrameWindow::onCommand(int32_t, uint32_t) { return false; }
void FrameWindow::onTimer(uint32_t) {}
void FrameWindow::onClose() {
  if (hwnd_) (void)ui::destroyWindow(hwnd_);
}
void FrameWindow::onDestroy() {
  Application* app = Application::current();
  // Only the application's main window ends the loop; destroying any other frame posts nothing.
  if (app && app->mainWindow() == this) ui::postQuitMessage(0);
}

LRESULT FrameWindow::handle(uint32_t message, WPARAM wParam, LPARAM lParam) {
  // onMessage sees every message first, including WM_CREATE and WM_DESTROY; an override that
  // answers those skips onCreate or the unbinding below.
  if (auto r = onMessage(message, wParam, lParam)) return *r;
  switch (message) {
    case ui::WM_CREATE:
      // Returning -1 from WM_CREATE makes the creation fail.
      return onCreate() ? 0 : -1;
    case ui::WM_COMMAND:
      (void)onCommand(static_cast<int32_t>(ui::loWord(wParam)), ui::hiWord(wParam));
      return 0;
    case ui::WM_TIMER:
      onTimer(static_cast<uint32_t>(wParam));
      return 0;
    case ui::WM_CLOSE:
      onClose();
      return 0;
    case ui::WM_DESTROY: {
      const HWND h = hwnd_;
      hwnd_ = 0;
      // Unbinding before onDestroy means hwnd() reads 0 from here on, and later messages for the
      // dying window get the default handling.
      ui::setUserData(h, nullptr);
      onDestroy();
      return 0;
    }
    default:
      return ui::defWindowProc(hwnd_, message, wParam, lParam);
  }
}

// --- FormView ------------------------------------------------------------------------------------------------

FormView::FormView(res::Bundle resources, res::Key templateKey)
    : ui::Dialog(std::move(resources), std::move(templateKey)) {}

Result<HWND> FormView::create(FrameWindow& frame) {
  // Set before the child exists, so commands sent while the view is created or filled already
  // reach the frame.
  frame_ = &frame;
  ASSIGN_OR_RETURN(HWND h, createChild(frame.hwnd()));
  // Runs only when createChild succeeded; on an error the macro returns before this line.
  onInitialUpdate();
  return h;
}

void FormView::onInitialUpdate() { (void)updateData(false); }

bool FormView::onCommand(int32_t id, uint32_t code) {
  if (frame_ && frame_->hwnd())
    (void)ui::sendMessage(frame_->hwnd(), ui::WM_COMMAND, ui::makeWParam(static_cast<uint32_t>(id), code), 0);
  // Reports the command as handled even when there is no frame to take it.
  return true;
}

}  // namespace platform::fw
