// Dialogs from templates, the driver, the answers file, nested loops and questions nobody answered.
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/clock.h"
#include "platform/module/bundle_text.h"
#include "platform/ui/box.h"
#include "platform/ui/record.h"
#include "testing/home.h"

namespace platform::ui {
namespace {

using ::testing::PlatformHomeTest;

// Template 130 holds one control of each kind the tests drive. 201 starts the radio group and the
// GROUP on 301 ends it, so the group is 201–202. 4101 is a password edit limited to 5 characters,
// 1010 is hidden and 1011 is disabled. The named template PROGRESS serves the timer and
// cannot-show tests.
constexpr const char* kBundle = R"(LANGUAGE 0x0409
DIALOG 130 0 0 220 140 "Sample User"
  LISTBOX 1001 8 8 140 90
  RADIO 201 8 104 60 10 "Synchronize" GROUP
  RADIO 202 8 116 60 10 "Do nothing"
  CHECK 301 8 128 60 10 "Remember" GROUP
  EDIT 4101 80 104 60 12 PASSWORD LIMIT 5
  EDIT 4102 80 118 60 12
  BUTTON 1010 160 60 50 14 "Help" HIDDEN
  BUTTON 1011 160 78 50 14 "Later" DISABLED
  PROGRESS 501 160 96 50 8
  DEFBUTTON 1 160 8 50 14 "OK"
  BUTTON 2 160 26 50 14 "Cancel"
END
DIALOG "PROGRESS" 0 0 100 40 "Working"
  PROGRESS 501 4 4 92 8
  BUTTON 2 25 20 50 14 "Cancel"
END
)";

res::Bundle bundle() {
  // A compile failure is reported through EXPECT, and an empty bundle is returned so the test goes
  // on and its dialog then fails to find its template.
  auto compiled = res::compileBundle(kBundle, "dialog_test.res", ".");
  EXPECT_TRUE(compiled.ok()) << (compiled ? "" : compiled.error().text());
  return res::Bundle::fromEntries(compiled ? compiled->entries : std::vector<res::Entry>{}, "dialog_test.res");
}

// The sample dialog with data exchange and a log of its notifications.
class UserDialog : public Dialog {
 public:
  // Uses template 130 by id from the program's own module (the default "").
  explicit UserDialog(HWND owner = 0) : Dialog(bundle(), 130, owner) {}
  std::vector<std::string> log;
  std::string password, name = "initial";
  // choice 0 is why radio 201 starts checked.
  int choice = 0, user = -1;
  bool remember = true;

 protected:
  // Items are added before the base call, and the log is cleared on both sides, so notifications
  // from filling the list or from the base initialisation never reach the rows' expected logs.
  bool onInitDialog() override {
    addListItem(1001, "Alice");
    addListItem(1001, "Bob");
    log.clear();  // setting the texts below is the program's own doing
    bool r = Dialog::onInitDialog();
    log.clear();
    return r;
  }
  // Logs every command other than OK and Cancel as "id:code". For example, EN_CHANGE (0x0300) from
  // edit 4102 becomes "4102:768".
  bool onCommand(int32_t id, uint32_t code) override {
    log.push_back(std::to_string(id) + ":" + std::to_string(code));
    return true;
  }
  // Pairs each control with its member. updateData runs this in both directions, so onOk moves the
  // driven values into the members that doModal's caller checks.
  void doDataExchange(bool save) override {
    exchangeText(save, 4101, password);
    exchangeText(save, 4102, name);
    exchangeRadio(save, 201, choice);
    exchangeCheck(save, 301, remember);
    exchangeList(save, 1001, user);
  }
};

// Creates the ui folder under the test home and overwrites its answers file.
void writeAnswers(const std::string& text) {
  std::filesystem::create_directories(PlatformHomeTest::home() + "/ui");
  std::ofstream(PlatformHomeTest::home() + "/ui/answers") << text;
}

// Returns the record's lines for one event, in order. A record that cannot be read yields none.
std::vector<RecordLine> recordEvents(const std::string& event) {
  std::vector<RecordLine> out;
  auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
  if (!lines) return out;
  for (auto& l : *lines)
    if (l.event == event) out.push_back(l);
  return out;
}

// Counts unanswered questions for one test instead of failing it; puts the test main's handler back after.
struct CountUnanswered {
  std::vector<std::string> what;
  std::function<void(const std::string&)> previous;
  // Installs a collecting handler and keeps the one it replaced, so the destructor can restore it.
  CountUnanswered() {
    previous = testing::setUnansweredHandler([this](const std::string& w) { what.push_back(w); });
  }
  ~CountUnanswered() { (void)testing::setUnansweredHandler(previous); }
};

TEST(DialogTest, DriverActsLikeTheUser) {
  UserDialog dlg;
  script().add(driveDialog("130", [&](DialogDriver& d) {
    // Focus starts on list box 1001, the first control in template 130.
    EXPECT_EQ(d.focus(), 1001);  // the first control that takes the focus
    EXPECT_TRUE(d.checked(201));
    EXPECT_FALSE(d.visible(1010));
    EXPECT_EQ(d.items(1001), (std::vector<std::string>{"Alice", "Bob"}));

    struct Row {
      const char* name;
      std::function<Result<void>()> act;
      uint32_t code;
      std::vector<std::string> log;
    };
    // Each row holds an action, its expected error code (0 for success) and the notifications the
    // dialog must log: BN_CLICKED is 0, EN_CHANGE 768, LBN_SELCHANGE 1 and LBN_DBLCLK 2. Failing
    // actions reach no control, so their logs stay empty. "bob" finds "Bob", so item matching
    // ignores case.
    const std::vector<Row> rows = {
        {"typing sends EN_CHANGE", [&] { return d.type(4102, "hello"); }, 0, {"4102:768"}},
        {"the limit cuts typing", [&] { return d.type(4101, "secretword"); }, 0, {"4101:768"}},
        {"a radio unchecks its group", [&] { return d.click(202); }, 0, {"202:0"}},
        {"a check box toggles", [&] { return d.uncheck(301); }, 0, {"301:0"}},
        {"double click selects, then notifies", [&] { return d.dblclick(1001, "bob"); }, 0, {"1001:1", "1001:2"}},
        {"a hidden button cannot be pressed", [&] { return d.press(1010); }, errc::kAccessDenied, {}},
        {"a disabled button cannot be clicked", [&] { return d.click(1011); }, errc::kAccessDenied, {}},
        {"a missing control", [&] { return d.click(999); }, errc::kNotFound, {}},
        {"a missing list item", [&] { return d.select(1001, "Carol"); }, errc::kNotFound, {}},
        {"an edit is not a check box", [&] { return d.check(4102); }, errc::kBadParameter, {}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      dlg.log.clear();
      // Each driver action returns only after the dialog handled it, so the log is complete when
      // compared.
      EXPECT_EQ(row.act().code(), row.code);
      EXPECT_EQ(dlg.log, row.log);
    }
    // The limit of 5 cut "secretword" to "secre".
    EXPECT_EQ(d.text(4101), "secre");
    EXPECT_TRUE(d.checked(202));
    EXPECT_FALSE(d.checked(201));
    EXPECT_FALSE(d.checked(301));
    EXPECT_EQ(d.selection(1001), 1);
    // None of the driver's actions moved the focus.
    EXPECT_EQ(d.focus(), 1001);
    // Pressing OK runs onOk: updateData(true) fills the members, then endDialog(IDOK) closes the
    // window before press returns.
    EXPECT_TRUE(d.press(IDOK).ok());
    EXPECT_FALSE(d.isOpen());
    // A closed dialog answers every action with kBadHandle.
    EXPECT_EQ(d.press(IDOK).code(), errc::kBadHandle);
  }));
  EXPECT_EQ(dlg.doModal(), IDOK);
  EXPECT_EQ(dlg.name, "hello");
  EXPECT_EQ(dlg.password, "secre");
  // 202 is index 1 of the group starting at 201, and Bob is list index 1.
  EXPECT_EQ(dlg.choice, 1);
  EXPECT_FALSE(dlg.remember);
  EXPECT_EQ(dlg.user, 1);
  EXPECT_FALSE(dlg.isOpen());

  auto closes = recordEvents("dialog-close");
  ASSERT_EQ(closes.size(), 1u);
  // Password edits are masked in the record, hidden controls say so, and result 1 is IDOK.
  EXPECT_EQ(closes[0].field("c4101"), "EDIT;text=***");
  EXPECT_EQ(closes[0].field("c4102"), "EDIT;text=hello");
  EXPECT_EQ(closes[0].field("c1001"), "LISTBOX;items=2;sel=Bob");
  EXPECT_EQ(closes[0].field("c1010"), "BUTTON;hidden");
  EXPECT_EQ(closes[0].field("result"), "1");
}

TEST(DialogTest, ModalDialogDisablesItsOwnerAndCentresOnIt) {
  ASSERT_TRUE(registerClass("Owner", defWindowProc).ok());
  auto owner = createWindow(CreateParams{"Owner", "Main", WS_VISIBLE, 0, 0, Rect{100, 100, 700, 500}});
  ASSERT_TRUE(owner.ok());
  struct Case {
    const char* name;
    int show;
    Rect expected;  // 220×140 units = 330×227 pixels
  };
  // The owner is 600×400 at (100,100) with its centre at (400,300). A 330×227 dialog then gets
  // left 400−165 = 235, top 186, right 235+330 = 565 and bottom 186+227 = 413.
  for (const Case& c : {Case{"normal owner", SW_RESTORE, Rect{235, 186, 565, 413}},
                        Case{"minimised owner: the desktop", SW_MINIMIZE, Rect{347, 270, 677, 497}}}) {
    SCOPED_TRACE(c.name);
    (void)showWindow(*owner, c.show);
    UserDialog dlg(*owner);
    script().add(driveDialog("130", [&](DialogDriver& d) {
      EXPECT_EQ(d.rect(), c.expected);
      // The owner stays disabled while the modal loop runs and is enabled again once doModal
      // returns.
      EXPECT_FALSE(isWindowEnabled(*owner));
      EXPECT_TRUE(d.press(IDCANCEL).ok());
    }));
    EXPECT_EQ(dlg.doModal(), IDCANCEL);
    EXPECT_TRUE(isWindowEnabled(*owner));
  }
}

TEST(DialogTest, AnswersFileRuleTypesSelectsAndPresses) {
  // The first rule answers 130 by id. The second answers the PROGRESS template, named in lower
  // case, with cannot-show.
  writeAnswers("dialog 130  select 1001 \"Alice\"  click 202  type 4101 \"pw\"  press OK\n"
               "dialog progress  cannot-show\n");
  UserDialog dlg;
  EXPECT_EQ(dlg.doModal(), IDOK);
  // Alice is list index 0, and the click on 202 makes choice 1.
  EXPECT_EQ(dlg.user, 0);
  EXPECT_EQ(dlg.choice, 1);
  EXPECT_EQ(dlg.password, "pw");
  auto opens = recordEvents("dialog-open");
  ASSERT_EQ(opens.size(), 1u);
  // The rule's origin is the answers file and its line.
  EXPECT_EQ(opens[0].field("rule"), "ui/answers:1");
  // At open the password edit is empty, so its text field is empty.
  EXPECT_EQ(opens[0].field("c4101"), "EDIT;text=");

  Dialog progress(bundle(), "PROGRESS");
  // cannot-show makes doModal return −1 and is recorded as the answer.
  EXPECT_EQ(progress.doModal(), -1);
  EXPECT_EQ(recordEvents("dialog-open").back().field("answer"), "cannot-show");
}

// The work is posted before the dialog's scripted actions, so "work" comes before the driver runs.
// "pressed" precedes the result because the driver finishes before doModal returns.
TEST(DialogTest, QueuedPostRunsBeforeTheScriptedOkInANestedLoop) {
  std::vector<std::string> log;
  const uint32_t kWork = WM_USER + 7;
  ASSERT_TRUE(registerClass("Frame", [&](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 1) {
      // Inside the outer loop: the program posts work, then opens a modal dialog (a nested loop).
      EXPECT_TRUE(postMessage(h, kWork, 0, 0).ok());
      UserDialog dlg(h);
      script().add(driveDialog("130", [&](DialogDriver& d) {
        log.push_back("driver");
        EXPECT_TRUE(d.press(IDOK).ok());
        log.push_back("pressed");
      }));
      log.push_back("result " + std::to_string(dlg.doModal()));
      // Ends the outer loop once the nested one has returned.
      postQuitMessage(0);
      return 0;
    }
    if (m == kWork) log.push_back("work");
    return defWindowProc(h, m, w, l);
  }).ok());
  auto frame = createWindow(CreateParams{"Frame", "Frame", WS_VISIBLE, 0, 0, {}});
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(postMessage(*frame, WM_USER + 1, 0, 0).ok());
  EXPECT_FALSE(runLoopUntil({}));
  EXPECT_EQ(log, (std::vector<std::string>{"work", "driver", "pressed", "result 1"}));
}

TEST(DialogTest, UnansweredDialogFailsInsteadOfHanging) {
  CountUnanswered unanswered;
  {
    UserDialog dlg;  // no rule at all: not shown
    // With no rule the dialog is not shown. The handler gets one report naming template 130, and
    // the record's answer is "unanswered".
    EXPECT_EQ(dlg.doModal(), -1);
    ASSERT_EQ(unanswered.what.size(), 1u);
    EXPECT_NE(unanswered.what[0].find("dialog template=130"), std::string::npos);
    EXPECT_EQ(recordEvents("dialog-open").back().field("answer"), "unanswered");
  }
  {
    UserDialog dlg;  // a rule that never closes the dialog
    // The rule types but never closes. Once its actions are spent and nothing is pending, the
    // dialog ends with −1 and a "still open" report.
    script().add(driveDialog("130", [](DialogDriver& d) { EXPECT_TRUE(d.type(4102, "x").ok()); }));
    EXPECT_EQ(dlg.doModal(), -1);
    ASSERT_EQ(unanswered.what.size(), 2u);
    EXPECT_NE(unanswered.what[1].find("still open"), std::string::npos);
  }
  {
    writeAnswers("dialog 130  press 1010\n");  // a hidden button
    // Clears the rules added in code, so the answers file's rule is the one for 130.
    script().clear();
    UserDialog dlg;
    EXPECT_EQ(dlg.doModal(), -1);
    ASSERT_EQ(unanswered.what.size(), 4u);  // the failed action, then the dialog left open
    EXPECT_NE(unanswered.what[2].find("hidden"), std::string::npos);
  }
}

// Under the manual clock a 150 ms timer fires four times. Each tick adds 25 to the progress and
// the fourth ends the dialog, so exactly 600 ms pass and the record shows 25, 50, 75, 100.
TEST(DialogTest, ProgressDialogEndsOnTimersUnderTheManualClock) {
  clock::testing::useManualClock(1700000000);
  struct ProgressDialog : Dialog {
    ProgressDialog() : Dialog(bundle(), "PROGRESS") {}
    int ticks = 0;
    std::optional<LRESULT> onMessage(uint32_t m, WPARAM, LPARAM) override {
      // Only WM_TIMER is handled here; every other message gets the default handling.
      if (m != WM_TIMER) return std::nullopt;
      setProgress(501, ++ticks * 25);
      if (ticks == 4) endDialog(IDOK);
      return 0;
    }
    bool onInitDialog() override {
      (void)setTimer(hwnd(), 1, 150);
      return true;
    }
  } dlg;
  // The driver runs before the first tick, while the position is still 0. The pending timer then
  // keeps the dialog from being ended as unanswered.
  script().add(driveDialog("progress", [](DialogDriver& d) { EXPECT_EQ(d.progress(501), 0); }));
  const uint64_t start = clock::tickMs();
  EXPECT_EQ(dlg.doModal(), IDOK);
  EXPECT_EQ(clock::tickMs() - start, 600u);
  EXPECT_EQ(recordEvents("dialog-close").back().field("c501"), "PROGRESS;pos=100");
  std::vector<std::string> percents;
  for (const auto& line : recordEvents("progress")) percents.push_back(line.field("percent").value_or("?"));
  EXPECT_EQ(percents, (std::vector<std::string>{"25", "50", "75", "100"}));
}

TEST(DialogTest, ModelessDialogLivesInTheProgramsLoop) {
  UserDialog dlg;
  // Returns at once with the window shown; no modal loop runs.
  auto h = dlg.createModeless();
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_TRUE(isWindowVisible(*h));
  DialogDriver d(*h);
  EXPECT_TRUE(d.type(4102, "later").ok());
  // OK exchanges the data, and endDialog destroys a modeless window, so the handle is gone when
  // press returns.
  EXPECT_TRUE(d.press(IDOK).ok());
  EXPECT_FALSE(isWindow(*h));
  EXPECT_EQ(dlg.name, "later");
}

TEST(DialogTest, BoxDispatchesWhatIsQueuedBeforeAnswering) {
  std::vector<std::string> log;
  ASSERT_TRUE(registerClass("Busy", [&](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) log.push_back("queued");
    return defWindowProc(h, m, w, l);
  }).ok());
  // The Busy window is never shown. The message posted to it is still dispatched before the
  // scripted IDYES is given.
  auto h = createWindow(CreateParams{"Busy", "Busy", 0, 0, 0, {}});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(postMessage(*h, WM_USER, 0, 0).ok());
  // Answers the box whose text is "Go?" with IDYES.
  script().add(Rule::message("Go?", IDYES));
  EXPECT_EQ(messageBox(*h, "Go?", "Nimbo", MB_YESNO), IDYES);
  EXPECT_EQ(log, (std::vector<std::string>{"queued"}));
}

}  // namespace
}  // namespace platform::ui
