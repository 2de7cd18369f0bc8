// The application loop with idle processing, the frame window and the form view.
#include "platform/ui/framework.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/module/bundle_text.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace platform::fw {
namespace {

using namespace platform::ui;

res::Bundle viewBundle() {
  // Compiles template 100, which has edit 1001 and button 1002.
  auto compiled = res::compileBundle(
      "LANGUAGE 0x0409\nDIALOG 100 0 0 200 100 \"\"\n  EDIT 1001 8 8 100 12\n  BUTTON 1002 8 30 50 14 \"Go\"\nEND\n",
      "framework_test.res", ".");
  EXPECT_TRUE(compiled.ok());
  // If compilation fails, an empty bundle lets the test go on, so the EXPECT above reports the
  // cause.
  return res::Bundle::fromEntries(compiled ? compiled->entries : std::vector<res::Entry>{}, "framework_test.res");
}

class View : public FormView {
 public:
  View() : FormView(viewBundle(), 100) {}
  std::string name = "Alice";

 protected:
  // Binds edit 1001 to name in both directions: save reads the control into name, otherwise name
  // is written into the control.
  void doDataExchange(bool save) override { exchangeText(save, 1001, name); }
};

class Frame : public FrameWindow {
 public:
  std::vector<std::string> log;

 protected:
  std::optional<LRESULT> onMessage(uint32_t message, WPARAM, LPARAM) override {
    // Logs the WM_USER that initInstance posts and answers it, so the base handling never sees it.
    if (message == WM_USER) {
      log.push_back("start");
      return 0;
    }
    return std::nullopt;
  }
  bool onCommand(int32_t id, uint32_t code) override {
    log.push_back("command " + std::to_string(id) + ":" + std::to_string(code));
    return true;
  }
};

class App : public Application {
 public:
  bool startOk = true;
  std::vector<int> idle;
  Frame frame;
  View view;

 protected:
  bool initInstance() override {
    if (!startOk) return false;
    EXPECT_TRUE(frame.create("TestFrame", "Test").ok());
    EXPECT_TRUE(view.create(frame).ok());
    frame.log.clear();  // the view's first data exchange set its edit
    setMainWindow(&frame);
    frame.show();
    // Start-up succeeds only if the WM_USER could be posted; that message is the first one the
    // loop dispatches.
    return postMessage(frame.hwnd(), WM_USER, 0, 0).ok();
  }
  bool onIdle(int count) override {
    idle.push_back(count);
    if (count < 2) return true;  // three calls in the first idle spell, then the frame closes
    (void)postMessage(frame.hwnd(), WM_CLOSE, 0, 0);
    return false;
  }
  // Different codes show which path run took.
  int exitInstance() override { return startOk ? 5 : 6; }
};

TEST(FrameworkTest, RunLoopsWithIdleUntilTheMainWindowCloses) {
  App app;
  EXPECT_EQ(Application::current(), &app);
  EXPECT_EQ(app.run(), 5);
  EXPECT_EQ(app.frame.log, (std::vector<std::string>{"start"}));
  // WM_USER is dispatched first, then the queue empties and idle runs with 0, 1 and 2; the third
  // call ends the idle spell and closes the frame.
  EXPECT_EQ(app.idle, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(app.frame.hwnd(), 0u);  // destroyed by WM_CLOSE
  auto lines = readRecord(::testing::PlatformHomeTest::home() + "/ui/record");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->front().event, "start");
  EXPECT_EQ(lines->back().event, "exit");
  EXPECT_EQ(lines->back().field("code"), "5");
}

TEST(FrameworkTest, FailedStartUpSkipsTheLoop) {
  App app;
  app.startOk = false;
  // initInstance returned false, so run goes straight to exitInstance.
  EXPECT_EQ(app.run(), 6);
  EXPECT_TRUE(app.idle.empty());
}

TEST(FrameworkTest, FormViewHandsItsCommandsToTheFrame) {
  Frame frame;
  ASSERT_TRUE(frame.create("TestFrame", "Test").ok());
  View view;
  auto h = view.create(frame);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(getParent(*h), frame.hwnd());
  // The view covers the frame's whole client area.
  EXPECT_EQ(getWindowRect(*h), getClientRect(frame.hwnd()));
  DialogDriver d(*h);
  EXPECT_EQ(d.text(1001), "Alice");
  // Filling the edit during creation sends a command, which the view forwards to the frame.
  EXPECT_EQ(frame.log, (std::vector<std::string>{"command 1001:768"}));  // the first data exchange
  frame.log.clear();
  // Hidden frame: the view's controls cannot be used yet.
  EXPECT_EQ(d.click(1002).code(), errc::kAccessDenied);
  frame.show(SW_SHOWNORMAL);
  EXPECT_TRUE(d.type(1001, "Bob").ok());
  EXPECT_TRUE(d.click(1002).ok());
  // OK goes through onOk to onCommand and reaches the frame as command 1; the view window stays
  // open.
  EXPECT_TRUE(d.press(IDOK).ok());  // a view does not end
  EXPECT_TRUE(isWindow(*h));
  EXPECT_EQ(frame.log, (std::vector<std::string>{"command 1001:768", "command 1002:0", "command 1:0"}));
  // Reads the typed text back into name.
  EXPECT_TRUE(view.updateData(true));
  EXPECT_EQ(view.name, "Bob");
}

// An unattended run presses a form's buttons with a rule for its template, once the program's loop runs.
TEST(FrameworkTest, ScriptRuleDrivesTheForm) {
  // One rule for template 100 types into the edit and clicks the button; the rule is named after
  // its source and line.
  auto rules = parseAnswers("dialog 100 type 1001 \"Carol\" click 1002", "answers");
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  for (Rule& r : *rules) script().add(std::move(r));
  App app;
  EXPECT_EQ(app.run(), 5);
  // The script's typing and click reach the frame as commands after the start message.
  EXPECT_EQ(app.frame.log, (std::vector<std::string>{"start", "command 1001:768", "command 1002:0"}));
  auto lines = readRecord(::testing::PlatformHomeTest::home() + "/ui/record");
  ASSERT_TRUE(lines.ok());
  auto open = std::find_if(lines->begin(), lines->end(), [](const RecordLine& l) { return l.event == "form-open"; });
  ASSERT_NE(open, lines->end());
  EXPECT_EQ(open->field("rule"), "answers:1");
}

// WM_CREATE reaches the frame with its window set; refusing it fails the creation.
class CreatingFrame : public FrameWindow {
 public:
  bool accept = true;
  HWND seen = 0;
  bool visibleAtCreate = true;

 protected:
  bool onCreate() override {
    // Records the handle and the visibility while WM_CREATE is being handled.
    seen = hwnd();
    visibleAtCreate = isWindowVisible(hwnd());
    if (accept) (void)appendMenu(getSystemMenu(hwnd()), MF_STRING, 0xE140, "About");
    return accept;
  }
};

TEST(FrameworkTest, FrameSeesItsCreationAndCanRefuseIt) {
  CreatingFrame frame;
  auto h = frame.create("CreatingFrame", "Made");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(frame.seen, *h);
  EXPECT_FALSE(frame.visibleAtCreate);
  EXPECT_EQ(menuItems(getSystemMenu(*h)).back().id, 0xE140u);

  CreatingFrame refusing;
  refusing.accept = false;
  // onCreate returns false, so WM_CREATE answers -1 and create fails with kInitFailed.
  auto refused = refusing.create("CreatingFrame", "Refused");
  EXPECT_EQ(refused.code(), errc::kInitFailed);
  EXPECT_NE(refusing.seen, 0u);
  // The frame did see a window, but create reset hwnd_, and that window no longer exists.
  EXPECT_EQ(refusing.hwnd(), 0u);
  EXPECT_FALSE(isWindow(refusing.seen));
}

}  // namespace
}  // namespace platform::fw
