// The password prompt, headless: the test program carries the template and strings.
#include "translator/runtime/prompt.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/home.h"

namespace translator {
namespace {

namespace ui = platform::ui;

class PromptTest : public ::testing::PlatformHomeTest {
 protected:
  PromptRecord Record(int16_t mode, const char* dataFile) {
    PromptRecord r;
    r.resources = platform::res::Bundle::of(nullptr).value();
    r.module = "cvxact3res.dll";
    r.mode = mode;
    r.dataFile = dataFile;
    return r;
  }
  TranslatorEnv env_;
};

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
    EXPECT_EQ(r.mode == 1 ? PromptForUserName(env_, record) : PromptForPassword(env_, record), 0);
    EXPECT_EQ(title, r.title);
    EXPECT_EQ(prompt, r.prompt);
    EXPECT_STREQ(record.text, "abcdefghijklmnopqrstuvwx");  // 24 characters, all kept
  }
}

TEST_F(PromptTest, CancelAndNoUserInterface) {
  ui::script().add(ui::driveDialog("PASSWORD", [](ui::DialogDriver& d) { ASSERT_TRUE(d.press(ui::IDCANCEL).ok()); }));
  PromptRecord record = Record(0, "/data/Contacts.dbf");
  EXPECT_EQ(PromptForPassword(env_, record), kPromptCancelled);
  env_.settingsFlags |= 0x2000;
  // No dialog at all: no rule is needed and none is used.
  EXPECT_EQ(PromptForPassword(env_, record), kPromptCancelled);
  PromptRecord user = Record(1, "");
  std::strcpy(user.text, "ann");
  env_.settingsFlags = 0;
  std::string shown;
  ui::script().add(ui::driveDialog("PASSWORD", [&](ui::DialogDriver& d) {
    shown = d.text(4104);
    ASSERT_TRUE(d.press(ui::IDOK).ok());
  }));
  EXPECT_EQ(PromptForUserName(env_, user), 0);
  EXPECT_EQ(shown, "ann");
}

}  // namespace
}  // namespace translator
