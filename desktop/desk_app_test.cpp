// File: desktop/desk_app_test.cpp
// NimboDesk's start-up cases (the program in its own process) and its about box (in this process).
#include "desktop/desk_app.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "account/account_settings.h"
#include "account/xlator_util.h"
#include "connectors/common/codes.h"
#include "connectors/common/engine_binding.h"
#include "desktop/account_dialog.h"
#include "desktop/conduits.h"
#include "desktop/start_line.h"
#include "desktop/takeover.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/rtf.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"

namespace nimbodesk {
namespace {

namespace ui = platform::ui;
namespace process = platform::process;
namespace fs = platform::fs;
using ::testing::PlatformHomeTest;

constexpr const char* kSettings =
    "[Common]\r\nCompany Name=Nimbo\r\nProduct Name=NimboDesk\r\nWindow Class=NimboDeskWnd\r\n";

// The settings file installed beside the program: a complete [Common], and no saved CAP messages (they hold
// the account's exchanges); an absent key would save them.
TEST(ShippedSettingsTest, NamesTheWindowClassAndSavesNoCapMessages) {
  const std::string file = NIMBO_SHIPPED_SETTINGS;
  ASSERT_TRUE(fs::readFile(file, 1 << 16).ok()) << file;
  for (const char* key : {"Company Name", "Product Name", "Window Class"})
    EXPECT_NE(platform::profile::getString(file, "Common", key, ""), "") << key;
  EXPECT_EQ(platform::profile::getString(file, "Connection", "Save CAP Messages", "<absent>"), "0");
}

TEST(OnlineConnectorModuleTest, IsTheRegisteredServerOfTheConnectorClass) {
  EXPECT_EQ(onlineConnectorModule(), "") << "not registered";
  const std::string key = std::string("CLSID\\") + kOnlineConnectorClsid + "\\InprocServer32";
  EXPECT_FALSE(platform::reg::Key::open(platform::reg::Root::ClassesRoot, key, platform::reg::Access::Read))
      << "the look-up makes no key";
  auto made = platform::reg::Key::create(platform::reg::Root::ClassesRoot, key);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(made->setString("", "/opt/nimbo/NimboXlator.dll").ok());
  EXPECT_EQ(onlineConnectorModule(), "/opt/nimbo/NimboXlator.dll");
}

TEST(VersionTextTest, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {{"1, 2, 3, 4", "1.2.3.4"}, {"1,2,3,4", "1.2.3.4"}, {"1, 2,3, 4", "1.2.3.4"},
                      {"2.5", "2.5"},             {"", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(versionText(row.in), row.out);
  }
  EXPECT_EQ(formatVersion("Version %s (build %s)", "1.2", "77"), "Version 1.2 (build 77)");
  // Conversions beyond the two texts, or of another kind, are written as they stand.
  EXPECT_EQ(formatVersion("%s %s %s %d 100%%", "a", "b"), "a b %s %d 100%");
  EXPECT_EQ(formatVersion("trailing %", "a", "b"), "trailing %");
  EXPECT_EQ(formatTexts("&About %s...", {"NimboDesk"}), "&About NimboDesk...");
  EXPECT_EQ(formatTexts("%s and %s", {"one"}), "one and %s");
}

// The start timer's line as NimboDesk writes it reads back to the same moments (the nanoseconds kept to the
// double's precision); an older NimboDesk's line, which has no set moment, still gives its end and processor time.
TEST(StartLineTest, ReadsTheLineWrittenAndAnOlderOne) {
  const std::string line = start_line::format({812, 123456789}, {811, 973012345}, 0.021);
  const std::string log = "NimboDesk: phase pumped 3.1\n" + line + "NimboDesk: phase run-start\n";
  auto m = start_line::read(log);
  ASSERT_TRUE(m.has_value()) << log;
  EXPECT_NEAR(m->ended, 812.123456789, 1e-9);
  EXPECT_NEAR(m->set, 811.973012345, 1e-9);
  EXPECT_NEAR(m->processorSeconds, 0.021, 1e-9);

  m = start_line::read(
      "NimboDesk: start timer ended, monotonic 90.5 s; start-up processor time 0.030000 s\n"
      "NimboDesk: set at monotonic 1.0 s\n");  // another line's words are not this line's
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ended, 90.5);
  EXPECT_EQ(m->set, -1);
  EXPECT_EQ(m->processorSeconds, 0.030);

  EXPECT_FALSE(start_line::read("NimboDesk: phase pumped 3.1\n").has_value());
}

TEST(AboutItemTest, JoinsTheSystemMenuOnlyWithAText) {
  ASSERT_TRUE(ui::registerClass("AboutItemFrame", ui::defWindowProc));
  struct Row {
    const char* name;
    const char* text;
    size_t added;
  };
  const Row rows[] = {{"with a text: separator and item", "&About NimboDesk...", 2}, {"empty text: nothing", "", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto frame = ui::createWindow(ui::CreateParams{"AboutItemFrame", "NimboDesk"});
    ASSERT_TRUE(frame);
    const size_t standard = ui::menuItems(ui::getSystemMenu(*frame)).size();
    EXPECT_TRUE(addAboutItem(*frame, row.text));
    auto items = ui::menuItems(ui::getSystemMenu(*frame));
    ASSERT_EQ(items.size(), standard + row.added);
    if (row.added != 0) {
      EXPECT_EQ(items[standard].flags, ui::MF_SEPARATOR);
      EXPECT_EQ(items.back(), (ui::MenuItem{ui::MF_STRING, kSysCommandAbout, row.text}));
    }
  }
  EXPECT_FALSE(addAboutItem(0x7FFFFF00, "&About"));
}

class LastActivePopupTest : public PlatformHomeTest {};

// A second start brings forward the box or dialog the running program shows, not the window behind it.
TEST_F(LastActivePopupTest, IsTheTopmostVisibleWindowOfTheSameProgram) {
  ASSERT_TRUE(ui::registerClass("PopupTestFrame", ui::defWindowProc));
  auto frame = ui::createWindow(ui::CreateParams{"PopupTestFrame", "Frame", ui::WS_VISIBLE});
  ASSERT_TRUE(frame);
  EXPECT_EQ(lastActivePopup(*frame), *frame) << "no popup: the window itself";
  auto hidden = ui::createWindow(ui::CreateParams{"PopupTestFrame", "Hidden", 0, *frame});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(lastActivePopup(*frame), *frame) << "a hidden window is no active popup";
  auto popup = ui::createWindow(ui::CreateParams{"PopupTestFrame", "Popup", ui::WS_VISIBLE, *frame});
  ASSERT_TRUE(popup);
  EXPECT_EQ(lastActivePopup(*frame), *popup);
  ASSERT_TRUE(ui::bringWindowToTop(*frame));
  EXPECT_EQ(lastActivePopup(*frame), *popup) << "still the program's popup when the window is above it";
}

class AboutBoxTest : public PlatformHomeTest {};

TEST_F(AboutBoxTest, ShowsTheVersionBlockAndTheRtfFile) {
  auto resources = platform::res::Bundle::fromFile(bin() + "/NimboUtil1.dll");
  ASSERT_TRUE(resources) << resources.error().text();
  const std::string folder = root() + "/";
  const std::string rtf = "{\\rtf1\\ansi Nimbo {\\b Desk}\\par}";
  for (bool withFile : {true, false}) {
    SCOPED_TRACE(withFile ? "with NimboAbout.rtf" : "without it");
    if (withFile) {
      ASSERT_TRUE(fs::writeFile(folder + "NimboAbout.rtf", rtf));
    } else {
      ASSERT_TRUE(fs::deleteFile(folder + "NimboAbout.rtf"));
    }
    std::string version, text;
    ui::script().add(ui::driveDialog("200", [&](ui::DialogDriver& d) {
      version = d.text(1025);
      text = d.text(1012);
      EXPECT_TRUE(d.press(ui::IDOK));
    }));
    AboutBox about(*resources, 0, bin() + "/NimboDesk", folder);
    EXPECT_EQ(about.doModal(), ui::IDOK);
    EXPECT_EQ(version, "Version 1.0.0.1 (build dev)");
    EXPECT_EQ(text, withFile ? "Nimbo Desk\r\n" : "") << "the document's text, not its markup";
  }
}

// The file installed beside the program reads as text with the product's name.
TEST(AboutRtfTest, TheShippedFileIsRichText) {
  auto rtf = fs::readFile(NIMBO_SHIPPED_ABOUT, 1 << 20);
  ASSERT_TRUE(rtf.ok()) << NIMBO_SHIPPED_ABOUT;
  EXPECT_EQ(rtf->rfind("{\\rtf1", 0), 0u);
  const std::string text = ui::rtfText(*rtf);
  EXPECT_NE(text.find("Nimbo"), std::string::npos) << text;
  EXPECT_EQ(text.find('\\'), std::string::npos) << text;
}

class AccountDialogTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
    ASSERT_TRUE(app_.EnsureInitialized());
    auto resources = platform::res::Bundle::fromFile(bin() + "/NimboUtil1.dll");
    ASSERT_TRUE(resources) << resources.error().text();
    resources_ = *resources;
  }
  void store(const std::string& user, const std::string& password) {
    account::AccountSettings account(true, nullptr, app_);
    account.SetUserName(user);
    account.SetPassword(password);
    for (int32_t t : kSections) account.SetForceResync(0, t);
  }
  static constexpr int32_t kSections[] = {0, 3, 4, 6};
  account::CSettingsApp app_;
  platform::res::Bundle resources_;
};

TEST_F(AccountDialogTest, OkSavesAndForcesAResyncOnlyWhenTheUserChanged) {
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    bool forced;
  };
  const Row rows[] = {{"password only", "ann", "new secret", false},
                      {"another user", "bob", "pw", true},
                      {"user name differs in case only", "Ann", "pw", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store("ann", "pw");
    int32_t focus = 0;
    std::string shown;
    ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
      focus = d.focus();
      shown = d.text(1012);
      EXPECT_TRUE(d.type(1012, row.user));
      EXPECT_TRUE(d.type(1013, row.password));
      EXPECT_TRUE(d.press(ui::IDOK));
    }));
    AccountDialog dialog(resources_, 0, app_, root() + "/", {});
    EXPECT_EQ(dialog.doModal(), ui::IDOK);
    EXPECT_EQ(focus, 1013);
    EXPECT_EQ(shown, "ann");
    account::AccountSettings after(true, nullptr, app_);
    EXPECT_EQ(after.GetUserName(), row.user);
    EXPECT_EQ(after.GetPassword(), row.password);
    for (int32_t t : kSections) EXPECT_EQ(after.IsResyncRequired(t), row.forced) << "section " << t;
  }
}

TEST_F(AccountDialogTest, EmptyUserFocusesTheNameAndHelpOpensTheEngineHelp) {
  store("", "");
  int32_t focus = 0;
  ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
    focus = d.focus();
    EXPECT_TRUE(d.click(1021));
    EXPECT_TRUE(d.press(ui::IDCANCEL));
  }));
  AccountDialog dialog(resources_, 0, app_, root() + "/", {});
  EXPECT_EQ(dialog.doModal(), ui::IDCANCEL);
  EXPECT_EQ(focus, 1012);
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(record) << record.error().text();
  int helps = 0;
  for (const auto& line : *record) {
    if (line.event != "help") continue;
    ++helps;
    EXPECT_EQ(line.field("file").value_or(""), root() + "/cvengine.hlp");
    EXPECT_EQ(line.field("data").value_or(""), "520");
  }
  EXPECT_EQ(helps, 1);
}

// The program binds the account utilities from their module by name: the entries are the module's own, the one
// this test links.
TEST(AccountServicesTest, BoundFromTheModuleAreItsOwnEntries) {
  auto account = xlatorAccountServices();
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->setInvokedBy, &XlatorUtil_SetInvokedByRVN);
  EXPECT_EQ(account->setPrompt, &XlatorUtil_SetPromptForUserInfo);
  EXPECT_EQ(account->connect, &XlatorUtil_Connect);
  EXPECT_EQ(account->authenticate, &XlatorUtil_AuthenticateUser);
  EXPECT_EQ(account->sendEndSession, &XlatorUtil_SendEndSession);
  EXPECT_EQ(account->setSyncComplete, &XlatorUtil_SetSyncComplete);
  EXPECT_EQ(account->lastAuthResult, &XlatorUtil_GetLastAuthResult);
  EXPECT_EQ(account->errorText, &XlatorUtil_GetErrorText);
  EXPECT_EQ(account->displayDialog, &XlatorUtil_DisplayDialog);
}

// The settings command as the main frame runs it: the online connector's options (inside the engine's dialog)
// switch the account source to the engine's storage; once the dialog returned, the desktop's account source
// is the registry profile again, whatever the dialog's answer. Without the dialog nothing is switched back.
TEST_F(AccountDialogTest, EngineSettingsPutTheAccountSourceBack) {
  struct Row {
    const char* name;
    int32_t productRc;  // SetProductName's result; non-zero: no dialog
    int32_t showRc;     // the dialog's answer
    uint8_t invokedByAfter;
  };
  const Row rows[] = {{"dialog accepted", 0, 0, 1}, {"dialog cancelled", 0, 2, 1}, {"no dialog", 1, 0, 0}};
  static const Row* current = nullptr;
  static std::vector<std::string> calls;
  connectors::EngineApi api;
  api.beginSession = [](ui::HWND, platform::module::Handle, const char*, int32_t) { return 0; };
  api.loadConfiguration = [](int32_t) { return 0; };
  api.getPairCount = []() { return 0; };
  api.getPair = [](int32_t, uint8_t*, int32_t) { return 1; };
  api.setOptionFlags = [](uint64_t, uint64_t) { return 0; };
  api.setProductName = [](const char*) { return current->productRc; };
  api.showSettings = [](const char*, int32_t, const char*) {
    calls.push_back("ShowSettings");
    XlatorUtil_SetInvokedByRVN(0);  // what the online connector's options do
    return current->showRc;
  };
  api.endSession = []() { return 0; };
  api.getErrorText = [](int32_t, char* buffer, int32_t size) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    current = &row;
    calls.clear();
    XlatorUtil_SetInvokedByRVN(0);
    auto out = runSettingsCommand(desktopSettingsContext(api, 0, app_, "NimboDesk", root() + "/"));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(calls.size(), row.productRc == 0 ? 1u : 0u);
    EXPECT_EQ(XlatorUtil_GetInvokedByRVN(), row.invokedByAfter);
  }
  current = nullptr;
}

// Writes <home>/ui/answers, which the program under test reads.
platform::Result<void> writeAnswers(std::string_view text) {
  ASSIGN_OR_RETURN(std::string folder, platform::Home::current().sub("ui"));
  return fs::writeFile(folder + "/answers", text);
}

class StartupTest : public PlatformHomeTest {
 protected:
  // Starts NimboDesk; the guard ends it when the test ends.
  ::testing::helper::ChildGuard& start() {
    auto p = process::start(bin() + "/NimboDesk", "NimboDesk", process::kShowDefault, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    guards_.push_back(std::make_unique<::testing::helper::ChildGuard>(*p));
    return *guards_.back();
  }
  // Waits for the program to end and returns its exit code (-1 when it did not end in time).
  static int64_t exitCodeOf(::testing::helper::ChildGuard& g) {
    if ((*g).wait(20000) != platform::sync::WaitResult::Object) return -1;
    return (*g).exitCode().valueOr(1000);
  }
  // Starts NimboDesk with the answers written, waits until its account dialog (203) has closed (the answers'
  // dialogs opened from it are done then), and exits the program through its main window.
  void runUntilTheAccountDialogClosedThenExit();
  std::vector<std::unique_ptr<::testing::helper::ChildGuard>> guards_;
};

TEST_F(StartupTest, EndsWithoutItsResourcesOrWindowClass) {
  enum class Library { kPresent, kMissing, kCut };
  struct Row {
    const char* name;
    const char* settings;
    Library library;
    int code;
  };
  const Row rows[] = {
      {"no NimboUtil1 beside the program", kSettings, Library::kMissing, kExitNoResources},
      {"NimboUtil1 cut short", kSettings, Library::kCut, kExitNoResources},
      {"empty window class", "[Common]\r\nCompany Name=Nimbo\r\nProduct Name=NimboDesk\r\nWindow Class=\r\n",
       Library::kPresent, kExitNoWindowClass},
      {"no product key", "[Common]\r\nWindow Class=NimboDeskWnd\r\n", Library::kPresent, kExitSettings},
  };
  // The settings base tells the user when the product key cannot be read.
  ASSERT_TRUE(writeAnswers("program=NimboDesk message \"Cannot get product registry key*\" answer OK repeat\n"
                           "program=NimboDesk message \"NimboDesk cannot start*\" answer OK repeat\n"));
  const std::string library = bin() + "/NimboUtil1.dll";
  const std::string aside = root() + "/NimboUtil1.dll";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", row.settings));
    if (row.library != Library::kPresent) {
      ASSERT_TRUE(fs::moveFile(library, aside));
    }
    if (row.library == Library::kCut) {
      auto bytes = fs::readFile(aside, 1 << 20);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(fs::writeFile(library, bytes->substr(0, bytes->size() / 2)));
    }
    EXPECT_EQ(exitCodeOf(start()), row.code);
    EXPECT_EQ(ui::findWindow(std::string_view("NimboDeskWnd"), std::nullopt), 0u);
    if (row.library == Library::kCut) {
      ASSERT_TRUE(fs::deleteFile(library));
    }
    if (row.library != Library::kPresent) {
      ASSERT_TRUE(fs::moveFile(aside, library));
    }
  }
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(record.ok());
  // The missing window class was told, with the file that lacks it; a resource library that could not be read
  // shows no box (the program has no texts without it), and its debug line names the file and the reason.
  size_t told = 0, missing = 0, cut = 0;
  for (const auto& line : *record) {
    const std::string text = line.field("text").value_or("");
    if (line.event == "box" && text.find(bin() + "/NimboSettings.cfg") != std::string::npos &&
        text.find("\"Window Class\"") != std::string::npos)
      ++told;
    if (line.event == "debug" && text.find("'" + library + "'") != std::string::npos) {
      if (text.find("No such file") != std::string::npos) ++missing;
      if (text.find("outside the file") != std::string::npos) ++cut;
    }
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(cut, 1u);
}

// NimboDesk's main window, once it exists (0 when it did not come within 20 s): the program creates it after its
// start-up dialogs, so a test that saw a dialog close must still wait for the window.
ui::HWND mainWindow() {
  ui::HWND window = 0;
  (void)platform::clock::waitUntil(20000, [&] {
    window = ui::findWindow(std::string_view("NimboDeskWnd"), std::nullopt);
    return window != 0;
  });
  return window;
}

TEST_F(StartupTest, ASecondInstanceBringsTheFirstForwardAndEnds) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  auto& first = start();
  const ui::HWND window = mainWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(ui::getWindowText(window), "NimboDesk");
  // The program shows its window after making it: minimised before that, the show would restore it.
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return ui::isWindowVisible(window); }));
  ui::showWindow(window, ui::SW_SHOWMINIMIZED);
  ASSERT_TRUE(ui::isIconic(window));

  EXPECT_EQ(exitCodeOf(start()), kExitOk);
  EXPECT_FALSE(ui::isIconic(window));
  EXPECT_EQ(ui::getForegroundWindow(), window);
  EXPECT_EQ((*first).wait(0), platform::sync::WaitResult::Timeout);  // the first one still runs
  EXPECT_EQ(ui::topLevelWindows().size(), 1u);
}

namespace reg = platform::reg;

void takenOver() {
  auto t = reg::Key::create(reg::Root::CurrentUser, std::string(kTrueSyncKey) + "\\Component0");
  ASSERT_TRUE(t && t->setString("Conduit", "/palm/date.dll"));
  auto p = reg::Key::create(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\Component0");
  ASSERT_TRUE(p && p->setString("Conduit", " "));
}

std::string recordText() {
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  std::string out;
  if (!record) return out;
  for (const auto& line : *record) {
    out += line.program + " " + line.event;
    for (const auto& f : line.fields) out += " " + f.first + "=" + f.second;
    out += "\n";
  }
  return out;
}

void StartupTest::runUntilTheAccountDialogClosedThenExit() {
  auto accountClosed = [] {
    if (auto record = ui::readRecord(platform::Home::current().file("ui/record")))
      for (const auto& line : *record)
        if (line.event == "dialog-close" && line.field("template") == "203") return true;
    return false;
  };
  auto& desk = start();
  ASSERT_TRUE(platform::clock::waitUntil(20000, accountClosed)) << recordText();
  const ui::HWND window = mainWindow();
  ASSERT_NE(window, 0u) << recordText();
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0));
  EXPECT_EQ(exitCodeOf(desk), kExitOk);
}

TEST_F(StartupTest, TakeoverAnsweredOkRestoresAndTheFrameRunsItsCommands) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  ASSERT_TRUE(writeAnswers(
                            "program=NimboDesk message \"Another product*\" answer OK\n"
                            "program=NimboDesk dialog 200 press OK repeat\n"));
  takenOver();
  auto& desk = start();
  // The restore deletes the other product's key last.
  ASSERT_TRUE(platform::clock::waitUntil(
      20000, [] { return !reg::Key::open(reg::Root::CurrentUser, kTrueSyncKey).ok(); })) << recordText();
  EXPECT_FALSE(checkTakeover().found);
  const ui::HWND window = mainWindow();
  ASSERT_NE(window, 0u);
  // The frame's system menu ends with a separator and the about item; picking it opens the about box, as the
  // about command does.
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(record) << record.error().text();
  std::vector<std::string> menu;
  for (const auto& line : *record)
    if (line.event == "menu" && line.field("hwnd") == std::to_string(window))
      menu.push_back(line.field("flags").value_or("") + " " + line.field("id").value_or("") + " " +
                     line.field("text").value_or(""));
  EXPECT_EQ(menu, (std::vector<std::string>{"0x800 0 ", "0x0 57664 &About NimboDesk..."}));
  auto aboutBoxesClosed = [] {
    const std::string text = recordText();
    size_t closed = 0;
    for (size_t at = text.find("dialog-close template=200"); at != std::string::npos;
         at = text.find("dialog-close template=200", at + 1))
      ++closed;
    return closed;
  };
  ASSERT_TRUE(ui::chooseSystemMenuItem(window, kSysCommandAbout));
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return aboutBoxesClosed() == 1; })) << recordText();
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdAbout, 0));
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return aboutBoxesClosed() == 2; })) << recordText();
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0));
  EXPECT_EQ(exitCodeOf(desk), kExitOk) << recordText();
}

TEST_F(StartupTest, TakeoverDeclinedEndsAndKeepsTheKeys) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  ASSERT_TRUE(writeAnswers(
                            "program=NimboDesk message \"Another product*\" answer Cancel\n"));
  takenOver();
  EXPECT_EQ(exitCodeOf(start()), kExitTakeoverDeclined) << recordText();
  EXPECT_TRUE(checkTakeover().found);
}

// The Synchronize command in the program, against the engine module beside it.
TEST_F(StartupTest, SynchronizeWithoutLoginOrPairsTellsTheUser) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  ASSERT_TRUE(writeAnswers("program=NimboDesk message \"*\" answer OK repeat\n"));
  auto resources = platform::res::Bundle::fromFile(bin() + "/NimboUtil1.dll");
  ASSERT_TRUE(resources);
  auto boxes = [] {
    std::vector<std::string> out;
    if (auto record = ui::readRecord(platform::Home::current().file("ui/record")))
      for (const auto& line : *record)
        if (line.event == "box") out.push_back(line.field("text").value_or(""));
    return out;
  };
  auto& desk = start();
  const ui::HWND window = mainWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdSynchronize, 0));
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return boxes().size() == 1; })) << recordText();
  EXPECT_EQ(boxes()[0], resources->string(kStrNoLogin).valueOr("?"));

  auto connection = reg::Key::create(reg::Root::CurrentUser, "Software\\Nimbo\\NimboDesk\\Connection");
  ASSERT_TRUE(connection && connection->setString("Login ID", "ann"));
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdSynchronize, 0));
  ASSERT_TRUE(platform::clock::waitUntil(20000, [&] { return boxes().size() == 2; })) << recordText();
  EXPECT_EQ(boxes()[1], resources->string(kStrNoPair).valueOr("?")) << recordText();
  ASSERT_TRUE(ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0));
  EXPECT_EQ(exitCodeOf(desk), kExitOk);
}

// Account, then Settings…, opens the engine's settings dialog: a pair added there, with two of its sections
// enabled, is what the engine holds once the user pressed OK.
TEST_F(StartupTest, AccountSettingsOpensTheEngineDialogAndItsPairsAreSaved) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  ASSERT_EQ(::testing::runTool("comreg MemLink.dll").status, 0);
  ASSERT_TRUE(writeAnswers("program=NimboDesk dialog 201 click 1001\n"
                           "program=NimboDesk dialog 203 click 1011 press Cancel\n"
                           "program=NimboDesk dialog 300 module=cvengineres.dll click 1001 click 1003 press OK\n"
                           "program=NimboDesk dialog 301 select 1101 \"MemLink A\" select 1102 \"MemLink B\" press OK\n"
                           "program=NimboDesk dialog 302 select 1201 \"Address Book\" click 1202 "
                           "select 1201 Notepad click 1202 press OK\n"));
  ASSERT_NO_FATAL_FAILURE(runUntilTheAccountDialogClosedThenExit());
  auto pairs = ::testing::runTool("cvengine-tool pairs");
  ASSERT_EQ(pairs.status, 0) << pairs.out;
  std::vector<std::string> enabled;
  std::istringstream in(pairs.out);
  for (std::string line; std::getline(in, line);)
    if (line.find("\tenabled\t") != std::string::npos) enabled.push_back(line.substr(line.find("section type")));
  EXPECT_EQ(enabled, (std::vector<std::string>{"section type 3\t\"MemLink B\"\tenabled\ttwo-way",
                                               "section type 6\t\"MemLink B\"\tenabled\ttwo-way"}))
      << pairs.out;
}

// A partner chosen in the engine's field map, through NimboDesk's answers file: the next run keeps each contact
// once on each side, fills the newly paired field from the side that holds it, and loses no value.
TEST_F(StartupTest, AFieldMapChangedInTheSettingsDialogDuplicatesNothing) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg", kSettings));
  ASSERT_EQ(::testing::runTool("comreg MemLink.dll").status, 0);
  const std::string store[2] = {root() + "/a.mls", root() + "/b.mls"};
  {
    auto a = memlink::Store::open(store[0]);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(a->add({{"Last", "Lee"}, {"First", "Ann"}, {"Company", "Acme"}, {"Notes", "n-lee"}}).ok());
    ASSERT_TRUE(a->add({{"Last", "Kim"}, {"First", "Bo"}, {"Notes", "n-kim"}}).ok());
    ASSERT_TRUE(a->add({{"Last", "Roe"}, {"First", "Cy"}, {"Company", "Roe Inc"}}).ok());
  }
  auto tool = [](const std::string& args) {
    auto run = ::testing::runTool("cvengine-tool " + args);
    EXPECT_EQ(run.status, 0) << args << ": " << run.out;
  };
  tool("discover");
  ASSERT_TRUE(fs::writeFile(root() + "/pair.txt", "pair add 951 952 on\ndatafile 1 A \"" + store[0] +
                                                      "\"\ndatafile 1 B \"" + store[1] + "\"\n"));
  tool("settings " + root() + "/pair.txt");
  tool("sync 1");
  ASSERT_TRUE(writeAnswers("program=NimboDesk dialog 201 click 1001\n"
                           "program=NimboDesk dialog 203 click 1011 press Cancel\n"
                           "program=NimboDesk dialog 300 module=cvengineres.dll click 1007 press OK\n"
                           "program=NimboDesk dialog 304 module=cvengineres.dll select 1402 \"Company = Company\" "
                           "select 1403 Notes click 1404 press OK\n"));
  ASSERT_NO_FATAL_FAILURE(runUntilTheAccountDialogClosedThenExit());
  tool("sync 1");

  // Each side: its three contacts once, by last name, with the value of each field.
  std::map<std::string, memlink::Fields> side[2];
  for (int s = 0; s < 2; ++s) {
    auto st = memlink::Store::open(store[s]);
    ASSERT_TRUE(st.ok()) << st.error().text();
    for (const memlink::Record& r : st->all()) {
      if (r.deleted) continue;
      const std::string last(r.fields.at("Last"));
      EXPECT_EQ(side[s].count(last), 0u) << last << " twice on side " << s;
      side[s][last] = r.fields;
    }
    EXPECT_EQ(side[s].size(), 3u);
  }
  // B's Notes took A's Company (A's wins the conflict with Lee's note, which A still holds in its Notes).
  EXPECT_EQ(side[1]["Lee"]["Notes"], "Acme");
  EXPECT_EQ(side[1]["Lee"]["Company"], "Acme") << "a field no longer paired keeps its value";
  EXPECT_EQ(side[0]["Lee"]["Notes"], "n-lee");
  EXPECT_EQ(side[1]["Roe"]["Notes"], "Roe Inc");
  // A's Company took B's Notes where A had none.
  EXPECT_EQ(side[0]["Kim"]["Company"], "n-kim");
  EXPECT_EQ(side[1]["Kim"]["Notes"], "n-kim");
}

}  // namespace
}  // namespace nimbodesk
