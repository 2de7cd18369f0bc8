// File: platform/ui/framework.h
// The application framework's pieces the one single-document program and the plug-ins need: the application
// object with its start-up, message loop, idle processing and exit; the frame window; and the form view, a
// dialog template shown inside the frame.
//
//   class App : public platform::fw::Application {
//     bool initInstance() override { …create the frame, setMainWindow(&frame_)…; return true; }
//   };
//   int main() { App app; return app.run(); }
//
// run() reads the platform settings (so the code page reaches the text layer), enters the process in the home's
// process table (so others can open it once they found its window), records a "start" event, calls
// initInstance (false: exitInstance at once), runs the loop until WM_QUIT calling onIdle while the queue is
// empty, and returns exitInstance(). Closing the main window posts WM_QUIT. The framework's start-up calls
// (control hosting, rich edit, 3-D controls, recent files) do nothing and succeed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/module/resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace platform::fw {

using ui::HWND;
using ui::LPARAM;
using ui::LRESULT;
using ui::WPARAM;

class FrameWindow;

class NIMBO_EXPORT Application {
 public:
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application object of the process (the last one constructed and not yet destroyed), nullptr when none.
  static Application* current();

  // Start-up, loop and exit (see the file comment). Returns the exit code.
  int run();

  // Framework start-up calls: nothing to do headless; they succeed.
  bool enableControlContainer() { return true; }
  bool initRichEdit() { return true; }
  void enable3dControls() {}
  void loadStdProfileSettings(unsigned maxRecentFiles = 4) { (void)maxRecentFiles; }
  // The system is never Windows 95.
  bool isWindows95() const { return false; }

  void setMainWindow(FrameWindow* frame) { main_ = frame; }
  FrameWindow* mainWindow() const { return main_; }
  // The code WM_QUIT carried (the exit code exitInstance returns by default).
  int quitCode() const { return quitCode_; }

 protected:
  virtual bool initInstance() { return true; }
  virtual int exitInstance() { return quitCode_; }
  // Called while the queue is empty, count from 0 after each message; true asks for another call.
  virtual bool onIdle(int count) { (void)count; return false; }

 public:
  // Runs the idle processing until it reports no more work (a loop of the program's own, pumping messages
  // while a long call works, calls this once the queue is empty).
  void idleUntilDone() {
    for (int count = 0; onIdle(count); ++count) {
    }
  }

 private:
  FrameWindow* main_ = nullptr;
  int quitCode_ = 0;
  Application* previous_ = nullptr;
};

class NIMBO_EXPORT FrameWindow {
 public:
  FrameWindow();
  virtual ~FrameWindow();
  FrameWindow(const FrameWindow&) = delete;
  FrameWindow& operator=(const FrameWindow&) = delete;

  // Creates the (hidden) frame, a top-level window of className, registered on first use, with title. Errors
  // of createWindow.
  Result<HWND> create(std::string_view className, std::string_view title,
                      const ui::Rect& rect = ui::Rect{0, 0, 640, 480});
  // Shows the frame; SW_SHOWDEFAULT applies the show state the process was started with.
  void show(int command = ui::SW_SHOWDEFAULT);
  HWND hwnd() const { return hwnd_; }

 protected:
  // WM_CREATE: the window exists (hwnd() is set) and is not shown yet; false refuses the creation, and create
  // fails with errc::kInitFailed.
  virtual bool onCreate() { return true; }
  // Messages of the frame; nullopt gives the default handling below.
  virtual std::optional<LRESULT> onMessage(uint32_t message, WPARAM wParam, LPARAM lParam);
  // WM_COMMAND from a menu, accelerator or the view's controls; true when handled.
  virtual bool onCommand(int32_t id, uint32_t code);
  // WM_TIMER of the frame's timers.
  virtual void onTimer(uint32_t id);
  // WM_CLOSE: destroys the frame.
  virtual void onClose();
  // WM_DESTROY: the main window's end posts WM_QUIT.
  virtual void onDestroy();

 private:
  friend LRESULT frameProc(HWND, uint32_t, WPARAM, LPARAM);
  LRESULT handle(uint32_t message, WPARAM wParam, LPARAM lParam);
  HWND hwnd_ = 0;
};

// A dialog template shown as the frame's client: controls, data exchange and commands as in ui::Dialog; the
// view's notifications go to onCommand here, which passes what it does not handle to the frame.
class NIMBO_EXPORT FormView : public ui::Dialog {
 public:
  FormView(res::Bundle resources, res::Key templateKey);
  // Creates the view inside frame and calls onInitialUpdate.
  Result<HWND> create(FrameWindow& frame);

 protected:
  // After creation: loads members into the controls (updateData(false)).
  virtual void onInitialUpdate();
  bool onInitDialog() override { return true; }
  bool onCommand(int32_t id, uint32_t code) override;
  // A view does not end: OK and Cancel go to the frame as commands.
  void onOk() override { (void)onCommand(ui::IDOK, ui::BN_CLICKED); }
  void onCancel() override { (void)onCommand(ui::IDCANCEL, ui::BN_CLICKED); }

 private:
  FrameWindow* frame_ = nullptr;
};

}  // namespace platform::fw
