// ui-sample: a small single-document program on the framework that runs unattended from <home>/ui/answers and
// ends by itself. Its frame holds a form view; at start it opens the details dialog (modal), asks whether to
// save, then shows a modeless progress dialog that a 100 ms timer fills; when it is full the frame closes.
// Every step shows up in <home>/ui/record.
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/ui/box.h"
#include "platform/ui/framework.h"

namespace {

using namespace platform;
using namespace platform::ui;

// Posted by the app to its own frame once the frame is shown, so the dialogs and the question run
// from the message loop after initInstance has returned.
constexpr uint32_t kStart = WM_USER + 1;
// Id of the frame's only timer; onTimer ignores every other id.
constexpr uint32_t kTimerId = 1;

// Falls back to a default-constructed bundle when Bundle::of fails, so the view and every dialog
// are built from one bundle without an error path.
res::Bundle resources() { return res::Bundle::of(nullptr).valueOr(res::Bundle()); }

class DetailsDialog : public Dialog {
 public:
  explicit DetailsDialog(HWND owner) : Dialog(resources(), 200, owner) {}
  std::string password;
  int schedule = 0;
  // Stays -1 until the exchange writes the list's selection into it.
  int entry = -1;

 protected:
  bool onInitDialog() override {
    addListItem(2004, "Alpha");
    addListItem(2004, "Beta");
    setItemText(2005, "{\\rtf1 Details of the {\\b sample}.}");
    return Dialog::onInitDialog();
  }
  // The save flag picks the direction, so one mapping serves both loading the controls and reading
  // them back.
  void doDataExchange(bool save) override {
    exchangeText(save, 2001, password);
    exchangeRadio(save, 2002, schedule);
    exchangeList(save, 2004, entry);
  }
};

class ProgressDialog : public Dialog {
 public:
  explicit ProgressDialog(HWND owner) : Dialog(resources(), 300, owner) {}
};

class SampleView : public fw::FormView {
 public:
  SampleView() : FormView(resources(), 100) {}
  std::string name = "Alice";
  bool keepLog = true;

 protected:
  void doDataExchange(bool save) override {
    exchangeText(save, 1001, name);
    exchangeCheck(save, 1003, keepLog);
  }
};

class SampleFrame : public fw::FrameWindow {
 public:
  SampleView view;
  std::unique_ptr<ProgressDialog> progress;
  int ticks = 0;

 protected:
  // Only kStart is handled; any other message returns nullopt and goes to the framework's default
  // handling.
  std::optional<LRESULT> onMessage(uint32_t message, WPARAM, LPARAM) override {
    if (message != kStart) return std::nullopt;
    DetailsDialog details(hwnd());
    const int result = details.doModal();
    debugOutput("details result=" + std::to_string(result) + " schedule=" + std::to_string(details.schedule) +
                " entry=" + std::to_string(details.entry));
    const int save = messageBox(hwnd(), "Save the details?", "Nimbo Sample", MB_YESNO | MB_ICONQUESTION);
    debugOutput(std::string("save ") + (save == IDYES ? "yes" : "no"));
    // The modeless dialog is kept in a member so it outlives this handler. If it cannot be
    // created, WM_CLOSE is posted so the program still ends by itself.
    progress = std::make_unique<ProgressDialog>(hwnd());
    if (!progress->createModeless()) {
      (void)postMessage(hwnd(), WM_CLOSE, 0, 0);
      return 0;
    }
    (void)setTimer(hwnd(), kTimerId, 100);
    return 0;
  }
  // Each tick adds 25 percent, for example tick 3 shows 75 and returns. The fourth tick reaches
  // 100, stops the timer, ends the dialog and closes the frame.
  void onTimer(uint32_t id) override {
    if (id != kTimerId || !progress) return;
    ++ticks;
    progress->setProgress(3001, ticks * 25);
    if (ticks < 4) return;
    (void)killTimer(hwnd(), kTimerId);
    progress->endDialog(IDOK);
    (void)postMessage(hwnd(), WM_CLOSE, 0, 0);
  }
};

class SampleApp : public fw::Application {
 protected:
  bool initInstance() override {
    (void)enableControlContainer();
    (void)initRichEdit();
    if (!frame_.create("NimboSampleFrame", "Nimbo Sample")) return false;
    if (!frame_.view.create(frame_)) return false;
    setMainWindow(&frame_);
    frame_.show();
    return postMessage(frame_.hwnd(), kStart, 0, 0).ok();
  }
  // Only the first idle pass with count 0 is logged, however many idle passes follow.
  bool onIdle(int count) override {
    if (count == 0 && !idleSeen_) {
      idleSeen_ = true;
      debugOutput("idle");
    }
    return false;
  }
  // Runs after the frame has closed; the view's name is still readable because the frame is a
  // member of the app.
  int exitInstance() override {
    debugOutput("exit name=" + frame_.view.name);
    return quitCode();
  }

 private:
  // setMainWindow is given this member's address, so the frame must live as long as run().
  SampleFrame frame_;
  bool idleSeen_ = false;
};

}  // namespace

int main() {
  SampleApp app;
  return app.run();
}
