// The password prompt, headless, with the template and strings of the contact-manager translator's resource
// library.
#include "translator/runtime/prompt.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/base/home.h"
#include "platform/module/module.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/home.h"

namespace translator {
namespace {

namespace ui = platform::ui;

// Each test loads the resource library from the build's binary folder and frees it in TearDown;
// Record wraps it in a bundle per prompt, leaving owner 0 and the help file empty unless a test
// sets them.
class PromptTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto module = platform::module::load(std::string(NIMBO_BIN_DIR) + "/cvxact3res.dll");
    ASSERT_TRUE(module.ok()) << module.error().text();
    resources_ = *module;
  }
  void TearDown() override { platform::module::free(resources_); }
  PromptRecord Record(int16_t mode, const char* dataFile) {
    PromptRecord r;
    r.resources = platform::res::Bundle::of(resources_).value();
    r.module = "cvxact3res.dll";
    r.mode = mode;
    r.dataFile = dataFile;
    return r;
  }
  TranslatorEnv env_;
  platform::module::Handle resources_ = nullptr;
};

// Each row queues a driver that runs when "PASSWORD" opens: it captures the title and the prompt
// text (4103), checks that the mode's entry is the visible one, types 26 letters and presses OK.
TEST_F(PromptTest, TitlesTextsAndAnswers) {
  struct Row {
    int16_t mode;
    const char* file;
    const char* title;
    const char* prompt;
    int32_t entry;
  } rows[] = {
      {0, "/data/Contacts.dbf", "Password for CONTACTS.DBF", "Enter the password of the data file.", 4101},
      {0, "C:\\data\\work.tmp", "Password for the temporary file", "Enter the password of the data file.", 4101},
      {1, "", "User Name", "Enter your user name.", 4104},
      {2, "", "Log In", "Enter your login password.", 4101},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    std::string title, prompt;
    ui::script().add(ui::driveDialog("PASSWORD", [&](ui::DialogDriver& d) {
      title = ui::getWindowText(d.hwnd());
      prompt = d.text(4103);
      EXPECT_TRUE(d.visible(r.entry));
      ASSERT_TRUE(d.type(r.entry, "abcdefghijklmnopqrstuvwxyz").ok());
      ASSERT_TRUE(d.press(ui::IDOK).ok());
    }));
    PromptRecord record = Record(r.mode, r.file);
    // Mode 1 goes through PromptForUserName, which sets the mode itself; the other modes go
    // through PromptForPassword.
    EXPECT_EQ(r.mode == 1 ? PromptForUserName(env_, record) : PromptForPassword(env_, record), 0);
    EXPECT_EQ(title, r.title);
    EXPECT_EQ(prompt, r.prompt);
    EXPECT_STREQ(record.text, "abcdefghijklmnopqrstuvwx");  // 24 characters, all kept
  }
}

// One cancelled prompt, one suppressed by flag 0x2000, and one user-name prompt whose entry starts
// with the record's text.
TEST_F(PromptTest, CancelAndNoUserInterface) {
  ui::script().add(ui::driveDialog("PASSWORD", [](ui::DialogDriver& d) { ASSERT_TRUE(d.press(ui::IDCANCEL).ok()); }));
  PromptRecord record = Record(0, "/data/Contacts.dbf");
  // Cancel answers 4017, the same code as the session with no user interface below, so the two
  // differ only in whether a dialog opened.
  EXPECT_EQ(PromptForPassword(env_, record), kPromptCancelled);
  env_.settingsFlags |= 0x2000;
  // No dialog at all: no rule is needed and none is used.
  EXPECT_EQ(PromptForPassword(env_, record), kPromptCancelled);
  PromptRecord user = Record(1, "");
  std::strcpy(user.text, "ann");
  // Clearing the flag again lets the next prompt open.
  env_.settingsFlags = 0;
  std::string shown;
  ui::script().add(ui::driveDialog("PASSWORD", [&](ui::DialogDriver& d) {
    shown = d.text(4104);
    ASSERT_TRUE(d.press(ui::IDOK).ok());
  }));
  EXPECT_EQ(PromptForUserName(env_, user), 0);
  // The plain entry (4104) opened with "ann" copied from the record.
  EXPECT_EQ(shown, "ann");
}

// The progress window owns the prompt: it takes no input while the prompt shows, hears the help topic, and
// gets the focus back after OK; the help button opens the help file at the prompt's "HelpNo" topic.
TEST_F(PromptTest, TheProgressWindowAndHelp) {
  std::vector<ui::WPARAM> topics;
  // The window class records the wParam of every message 1231 it receives, so the test sees which
  // topic each prompt announced.
  ASSERT_TRUE(ui::registerClass("PromptTestProgress", [&](ui::HWND h, uint32_t m, ui::WPARAM wp, ui::LPARAM lp) -> ui::LRESULT {
    if (m == 1231) topics.push_back(wp);
    return ui::defWindowProc(h, m, wp, lp);
  }).ok());
  ui::CreateParams params;
  params.className = "PromptTestProgress";
  params.style = ui::WS_VISIBLE;
  auto progress = ui::createWindow(params);
  ASSERT_TRUE(progress);
  // Stores the window handle in the pointer field the runtime reads as the progress dialog, the
  // reverse of WindowOf.
  env_.progressDialog = reinterpret_cast<void*>(static_cast<uintptr_t>(*progress));
  // Both answers run the same driver, so each pass announces the topic once and opens help once;
  // the totals after the loop expect two of each.
  for (const int answer : {ui::IDOK, ui::IDCANCEL}) {
    SCOPED_TRACE(answer);
    bool enabledMeanwhile = true;
    std::optional<int64_t> helpNo;
    std::string typed;
    ui::script().add(ui::driveDialog("PASSWORD", [&](ui::DialogDriver& d) {
      // Read inside the driver, while the prompt is up, to see that the progress window is
      // disabled.
      enabledMeanwhile = ui::isWindowEnabled(*progress);
      helpNo = ui::getProp(d.hwnd(), "HelpNo");
      ASSERT_TRUE(d.type(4101, "abcdefghijklmnopqrstuvwxyz").ok());
      typed = d.text(4101);
      // Clicking help (4102) before answering writes one "help" line to the UI record with the
      // file and topic.
      ASSERT_TRUE(d.click(4102).ok());
      ASSERT_TRUE(d.press(answer).ok());
    }));
    PromptRecord record = Record(0, "/data/Contacts.dbf");
    record.owner = *progress;
    record.helpFile = "/help/contacts.hlp";
    EXPECT_EQ(PromptForPassword(env_, record), answer == ui::IDOK ? 0 : kPromptCancelled);
    EXPECT_FALSE(enabledMeanwhile);
    EXPECT_TRUE(ui::isWindowEnabled(*progress));  // after Cancel too
    EXPECT_EQ(helpNo, 78);
    EXPECT_EQ(typed, "abcdefghijklmnopqrstuvwx");  // the entry takes 24 characters, what the record keeps
    if (answer == ui::IDOK) {
      // Focus is checked only after OK, the one answer on which the prompt moves it.
      EXPECT_EQ(ui::getFocus(), *progress);
    }
  }
  EXPECT_EQ(topics, (std::vector<ui::WPARAM>{78, 78}));
  // The UI record under the test's home keeps one line per help request; each must name the
  // record's help file and topic 78.
  auto lines = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(lines);
  int helps = 0;
  for (const auto& l : *lines) {
    if (l.event != "help") continue;
    ++helps;
    EXPECT_EQ(l.field("file"), "/help/contacts.hlp");
    EXPECT_EQ(l.field("data"), "78");
  }
  EXPECT_EQ(helps, 2);
}

}  // namespace
}  // namespace translator
