// File: platform/ui/backend.h
// Where the windows of the process are drawn. The window system keeps every window's state itself (handles,
// queues, timers, desktop.db rows, the record); a back end only shows that state to a person and turns what the
// person does into the input the script would give. Two back ends:
//   headless  nothing is drawn; dialogs and boxes are answered by the script (the default);
//   visible   real windows on the X display, drawn by the optional library libplatform_ui_visible.so (Qt 6
//             Widgets), loaded only when chosen, so a headless process never maps the toolkit.
//
// The choice is made once per process, at its first window or box: NIMBO_UI=headless or NIMBO_UI=visible
// decides; without it the process is visible when DISPLAY is set and the home has no answers file
// (<home>/ui/answers), headless otherwise. A visible choice that cannot be had (the library is not built, the
// display does not open) falls back to headless with one line on stderr naming the reason.
//
// The visible back end draws the windows of one thread, the first that made a window: the program's user
// interface thread. Its message loop waits inside the toolkit (Backend::wait), so the toolkit's events and the
// platform's messages are served by one blocking wait, never by polling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/module/resources.h"
#include "platform/ui/types.h"

namespace platform::ui {

struct Action;  // platform/ui/script.h

class NIMBO_EXPORT Backend {
 public:
  virtual ~Backend();
  // A window's state changed (created, destroyed, shown, enabled, moved, its text or its control state).
  // Called on any thread; the drawing happens on the user interface thread at its next pump or wait.
  virtual void changed(HWND hwnd) = 0;
  // User interface thread: draws what changed and handles the toolkit's pending events, without waiting.
  virtual void pump() = 0;
  // User interface thread: draws what changed, then waits until fd is readable, timeoutMs passed (−1: no
  // limit) or the toolkit had events to handle (handled here).
  virtual void wait(int fd, int timeoutMs) = 0;
  // User interface thread: shows a message box to the person and returns the button chosen (IDOK…); 0 when
  // the box could not be shown.
  virtual int messageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t flags) = 0;
};

// "headless" or "visible": the back end of this process (chosen now if not yet).
NIMBO_EXPORT std::string_view backendName();
// The visible back end when the calling thread is the one it draws; nullptr otherwise (headless).
NIMBO_EXPORT Backend* drawingBackend();

// What the visible back end needs to know of a dialog control (nullopt: hwnd is no dialog control).
struct ControlView {
  res::ControlKind kind = res::ControlKind::kStatic;
  bool password = false;
  uint32_t limit = 0;
  int check = 0;
  std::vector<std::string> items;
  int selection = -1;
  int position = 0, low = 0, high = 100;
};
NIMBO_EXPORT std::optional<ControlView> controlView(HWND control);
// Runs a person's action on a dialog of the calling thread at once, as the script's driver does (the same
// notifications follow). Posted as input by the visible back end.
NIMBO_EXPORT bool performAction(HWND dialog, const Action& action);

// True for a child window of this process (a control, a form view); false for a top-level window, whose
// getParent is its owner.
NIMBO_EXPORT bool isChildWindow(HWND hwnd);

namespace internal {
// Tells the back end, if one draws, that hwnd changed. Cheap when headless.
NIMBO_EXPORT void noteChanged(HWND hwnd);
// Writes the window rows a RowBatch holds, if any (the record calls it before each event). Cheap when none.
void writeHeldRows();
// No moment to wait for: waitForInput waits for fd alone.
inline constexpr uint64_t kNoDue = UINT64_MAX;
// The wait of a message loop: until fd is readable or the monotonic clock (clock::tickUs, real clock) reaches
// dueUs, whichever comes first; never ends for the moment before it is due, but may end early for other
// reasons (input, a signal, the toolkit's events), so the caller checks the clock again. The back end's wait
// on the user interface thread; elsewhere poll on fd with a timerfd of the thread armed at dueUs, which wakes
// at the moment itself (a poll time-out counts whole milliseconds and the kernel adds 0.1% of the wait).
// There the wait also ends when also (when not -1) is readable, and tells whether it was; the back end's wait
// does not look at it.
NIMBO_EXPORT bool waitForInput(int fd, uint64_t dueUs, int also = -1);
// True when the process draws its windows (visible back end running).
NIMBO_EXPORT bool visible();
}  // namespace internal

}  // namespace platform::ui
