// NimboXlatorUtil through its exports: the flags, start-up without NimboUtil1, the bounded connect loop and the
// prompted one, authentication against the CAP server stand-in (broadcast, resynchronisation, message
// 61004), the end of a session, and the two account dialogs driven headless.
#include "account/test_support.h"
#include "account/xlator_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_settings.h"
#include "account/password_cipher.h"
#include "connectors/common/codes.h"
#include "engine/services.h"
#include "engine/store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/http/http.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/home.h"

namespace account {
namespace {

namespace ui = platform::ui;
namespace reg = platform::reg;
using platform::com::ComPtr;

using account::test::kProductKey;
// Scope under which the hub is built and under which every helper reads and writes "UserInfo", so
// values put here are the ones the exports see through storage_.
constexpr const char* kScope = "1/A/kim";
// Section types passed to IsResyncRequired and SetSyncComplete, paired by index with
// kCompleteNames: type 0 goes with ApptSyncComplete, 3 with ContactSyncComplete, 4 with
// TaskSyncComplete and 6 with MemoSyncComplete.
constexpr int32_t kSections[4] = {0, 3, 4, 6};
// UserInfo keys holding each section's completion mark; the tests store 1 for complete, and a
// resynchronisation request from the server sets them to 0.
constexpr const char* kCompleteNames[4] = {"ApptSyncComplete", "ContactSyncComplete", "TaskSyncComplete",
                                           "MemoSyncComplete"};

// Each test gets a fresh home with a Nimbo fixture holding the account Ann/pw, a running CAP test
// server, a settings file that points at it, and an engine store whose ServiceHub and
// IEngineStorage wrapper share kScope with the helpers below.
class XlatorUtil : public ::testing::PlatformHomeTest {
 protected:
  // The order matters: the server must be started before writeSettings, because the settings file
  // embeds port_, and the store is opened before hub_ and storage_, which are built on its
  // storage.
  void SetUp() override {
    ASSERT_TRUE(fx_.status().ok());
    ASSERT_TRUE(fx_.addAccount("Ann", "pw").ok());
    // The port is chosen when the server starts; a failure stops SetUp with the server's error
    // text.
    auto port = server_.start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    // Connect and receive timeouts are set in the platform settings for every export this test
    // calls.
    platform::Settings s = platform::settings();
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    platform::testing::setSettings(s);
    writeSettings(true);
    // store_ is declared before hub_ and storage_, so it is destroyed after them; the hub keeps a
    // pointer to the store's storage.
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), kScope);
    // storage_ is the interface handed to the exports as storage_.get(); tests pass nullptr
    // instead when the account should come from the registry.
    storage_ = cvengine::makeStorage(hub_);
  }

  // The settings file beside the modules; without the server's name no connection can be opened.
  void writeSettings(bool withServer) {
    std::string text = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n";
    // Without these lines the file names no server, so every connection attempt fails; with a port
    // of 50123 the file would read "Port=50123".
    if (withServer) text += "Server URL=127.0.0.1\nPort=" + std::to_string(port_) + "\nURI=/cap\n";
    text += "Use Secure Connection=0\n";
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg", text).ok());
  }

  void putText(const std::string& key, const std::string& text) {
    ASSERT_TRUE(store_->storage().set(kScope, "UserInfo", key, cvengine::StoredValue::ofText(text)).ok());
  }
  void putInt(const std::string& key, int64_t n) {
    ASSERT_TRUE(store_->storage().set(kScope, "UserInfo", key, cvengine::StoredValue::ofNumber(n)).ok());
  }
  // Yields nullopt both when the read fails and when the key is absent, since the get result
  // itself wraps an optional.
  std::optional<cvengine::StoredValue> stored(const std::string& key) {
    auto v = store_->storage().get(kScope, "UserInfo", key);
    return v.ok() ? *v : std::nullopt;
  }
  static std::optional<std::string> regString(const std::string& section, const std::string& name) {
    return account::test::regString(section, name);
  }
  static std::optional<uint32_t> regDword(const std::string& section, const std::string& name) {
    return account::test::regDword(section, name);
  }
  // Writes Login ID and the enciphered password under the product's Connection key; the tests that
  // call the exports with nullptr storage depend on this account.
  static void putRegistryAccount(const std::string& user, const std::string& password) {
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\Connection");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setString("Login ID", user).ok());
    ASSERT_TRUE(key->setString("Password", encipherText(password)).ok());
  }

  // Record lines of one event.
  static std::vector<ui::RecordLine> events(const std::string& name) {
    std::vector<ui::RecordLine> out;
    auto lines = ui::readRecord(home() + "/ui/record");
    if (!lines) return out;
    for (auto& line : *lines) {
      if (line.event == name) out.push_back(line);
    }
    return out;
  }
  // Each match adds one through the bool; a line without a text field is read as empty, so it
  // never matches non-empty text.
  static size_t debugLinesContaining(const std::string& text) {
    size_t n = 0;
    for (const auto& line : events("debug")) n += line.field("text").value_or("").find(text) != std::string::npos;
    return n;
  }

  // Holds the server's accounts and the fault rules that make the next matching request answer
  // with a chosen status.
  outside::nimbo::Fixture fx_;
  outside::nimbo::Server server_;
  uint16_t port_ = 0;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  ComPtr<IEngineStorage> storage_;
};

// The setters return the previous value: Set(1) after a start of 0 returns 0, and Set(0) then
// returns 1.
TEST_F(XlatorUtil, FlagsAndEntries) {
  EXPECT_EQ(XlatorUtil_SetPromptForUserInfo(1), 0);
  EXPECT_EQ(XlatorUtil_SetPromptForUserInfo(0), 1);
  EXPECT_EQ(XlatorUtil_GetPromptForUserInfo(), 0);
  EXPECT_EQ(XlatorUtil_SetInvokedByRVN(7), 0);
  EXPECT_EQ(XlatorUtil_GetInvokedByRVN(), 1) << "any nonzero value is 1";
  EXPECT_EQ(XlatorUtil_SetInvokedByRVN(0), 1);

  // A dialog type other than 0 (user) and 1 (connection) returns 2 and opens nothing.
  EXPECT_EQ(XlatorUtil_DisplayDialog(5, storage_.get()), 2);
  EXPECT_TRUE(events("dialog-open").empty());

  // Callers reach the entries by the decorated names and by ordinal.
  platform::module::Handle h = platform::module::findLoaded("NimboXlatorUtil.dll");
  ASSERT_NE(h, nullptr);
  struct Row {
    const char* decorated;
    uint16_t ordinal;
    void* entry;
  } rows[] = {
      {"_XlatorUtil_AuthenticateUser@4", 1, reinterpret_cast<void*>(&XlatorUtil_AuthenticateUser)},
      {"_XlatorUtil_Connect@4", 2, reinterpret_cast<void*>(&XlatorUtil_Connect)},
      {"_XlatorUtil_DisplayDialog@8", 4, reinterpret_cast<void*>(&XlatorUtil_DisplayDialog)},
      {"_XlatorUtil_SendEndSession@4", 8, reinterpret_cast<void*>(&XlatorUtil_SendEndSession)},
      {"_XlatorUtil_UpdateLastSyncUser@4", 12, reinterpret_cast<void*>(&XlatorUtil_UpdateLastSyncUser)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.decorated);
    auto byName = platform::module::symbol(h, r.decorated);
    ASSERT_TRUE(byName.ok()) << byName.error().text();
    EXPECT_EQ(*byName, r.entry);
    auto byOrdinal = platform::module::symbol(h, r.ordinal);
    ASSERT_TRUE(byOrdinal.ok());
    EXPECT_EQ(*byOrdinal, r.entry);
  }
}

// The library is deleted before any export runs, so each entry returns its failure value: Connect
// 0, AuthenticateUser 0, DisplayDialog -1, and IsResyncRequired 1. SetSyncComplete writes no force
// flag, no box appears, and at least one debug line names the missing library.
TEST_F(XlatorUtil, WithoutNimboUtil1TheModuleDoesNoWork) {
  ASSERT_TRUE(platform::fs::deleteFile(bin() + "/NimboUtil1.dll").ok());
  putRegistryAccount("Ann", "pw");
  EXPECT_EQ(XlatorUtil_Connect(nullptr), 0);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  EXPECT_EQ(XlatorUtil_DisplayDialog(0, nullptr), -1);
  EXPECT_EQ(XlatorUtil_IsResyncRequired(0, nullptr), 1) << "unknown state: a full resynchronisation is safe";
  XlatorUtil_SetSyncComplete(0, 0, nullptr);
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Appointments"), std::nullopt);
  EXPECT_TRUE(events("box").empty()) << "this failure shows nothing";
  EXPECT_GE(debugLinesContaining("NimboUtil1.dll"), 1u);
  // The flags work regardless.
  EXPECT_EQ(XlatorUtil_SetPromptForUserInfo(1), 0);
  EXPECT_EQ(XlatorUtil_GetPromptForUserInfo(), 1);
}

// Every attempt fails, so Connect uses up all kConnectAttempts. The manual clock advances with
// each pause instead of waiting, and there is one pause between attempts but none after the last:
// with 3 attempts 1000 ms apart the clock would move 2000 ms.
TEST_F(XlatorUtil, ConnectWithoutPromptEndsAfterTheBound) {
  writeSettings(false);  // every attempt fails: no server to connect to
  putRegistryAccount("Ann", "pw");
  platform::clock::testing::useManualClock(1'800'000'000);
  const uint64_t start = platform::clock::tickMs();
  EXPECT_EQ(XlatorUtil_Connect(nullptr), 0);
  EXPECT_EQ(debugLinesContaining("connection attempt"), static_cast<size_t>(kConnectAttempts));
  // Each failure is logged with its attempt number and the value returned by RVN_CAP_InitializeEx.
  EXPECT_EQ(debugLinesContaining("connection attempt 3 failed: RVN_CAP_InitializeEx returned 0x80004005"), 1u);
  EXPECT_EQ(platform::clock::tickMs() - start, uint64_t{kConnectPauseMs} * (kConnectAttempts - 1));
  EXPECT_TRUE(events("dialog-open").empty());

  // The same account with a reachable server connects at the first attempt.
  writeSettings(true);
  EXPECT_EQ(XlatorUtil_Connect(nullptr), 1);
  EXPECT_EQ(debugLinesContaining("connection attempt"), static_cast<size_t>(kConnectAttempts));
}

// Each row starts with the server removed from the settings, so the first attempt fails and the
// prompt opens dialog 203. The dialog's answer decides whether Connect tries again; the OK row
// restores the server inside the driver, so the retry succeeds with the account typed in.
TEST_F(XlatorUtil, ConnectWithPromptUsesTheDialogsAnswer) {
  XlatorUtil_SetPromptForUserInfo(1);
  struct Row {
    const char* name;
    const char* answer;  // "ok", "cancel", "none" (the dialog cannot be shown)
    uint8_t result;
  } rows[] = {
      {"cancel ends the attempts", "cancel", 0},
      {"a dialog that cannot be shown ends them", "none", 0},
      {"OK tries again with the account entered", "ok", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeSettings(false);
    // The record accumulates across rows, so the count is taken before each call.
    const size_t opened = events("dialog-open").size();
    // Copied into a std::string so that the lambda compares contents; comparing the const char*
    // directly would compare addresses.
    const std::string answer = r.answer;
    if (answer == "none") {
      // Lets the dialog go unanswered, which the row treats as a dialog that cannot be shown.
      ui::testing::allowUnanswered(true);
    } else {
      // In dialog 203, control 1012 takes the user name and 1013 the password.
      ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
        if (answer == "cancel") {
          EXPECT_TRUE(d.press(ui::IDCANCEL).ok());
          return;
        }
        writeSettings(true);  // the network is back
        EXPECT_TRUE(d.type(1012, "Ann").ok());
        EXPECT_TRUE(d.type(1013, "pw").ok());
        EXPECT_TRUE(d.press(ui::IDOK).ok());
      }));
    }
    EXPECT_EQ(XlatorUtil_Connect(storage_.get()), r.result);
    // Cancel and an unshown dialog stop the attempts after one dialog; OK leads to a retry that
    // succeeds, so no second dialog opens.
    EXPECT_EQ(events("dialog-open").size(), opened + 1) << "one dialog per failure";
    // Reset after every row so that a later dialog without a script rule is not silently allowed.
    ui::testing::allowUnanswered(false);
  }
  // The account entered went to the storage, and the server accepts it.
  EXPECT_EQ(decipherText(stored("UserName")->text), "Ann");
  EXPECT_EQ(XlatorUtil_AuthenticateUser(storage_.get()), 1);
}

// A listener window collects the wParam of each registered "NimboTranslatorMessage". A status-39
// fault on the first instance request makes the server report a new client instance;
// authentication still returns 1 and the broadcast carries 1. The test pumps messages for up to
// 5000 ms until the broadcast arrives.
TEST_F(XlatorUtil, NewClientInstanceIsBroadcast) {
  const uint32_t message = ui::registerWindowMessage("NimboTranslatorMessage");
  ASSERT_NE(message, 0u);
  std::vector<ui::WPARAM> seen;
  ASSERT_TRUE(ui::registerClass("XlatorListener", [&](ui::HWND h, uint32_t m, ui::WPARAM w, ui::LPARAM l) {
                if (m == message) seen.push_back(w);
                return ui::defWindowProc(h, m, w, l);
              }).ok());
  auto listener = ui::createWindow({.className = "XlatorListener", .title = "listener"});
  ASSERT_TRUE(listener.ok());

  putRegistryAccount("Ann", "pw");
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=39").ok());
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 1) << "a new client instance is still a success";
  EXPECT_TRUE(platform::clock::waitUntil(5000, [&] {
    ui::MSG msg;
    while (ui::peekMessage(msg)) ui::dispatchMessage(msg);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<ui::WPARAM>{1});
  EXPECT_TRUE(ui::destroyWindow(*listener).ok());
}

// LastUserName equals UserName and every mark is 1, so at first no section needs a
// resynchronisation. A status-28 fault on the first instance request must then zero all four marks
// through the engine storage.
TEST_F(XlatorUtil, ResyncRequestMarksTheFourSections) {
  putText("UserName", encipherText("Ann"));
  putText("Password", encipherText("pw"));
  putText("LastUserName", encipherText("Ann"));
  for (const char* name : kCompleteNames) putInt(name, 1);
  for (int32_t type : kSections) EXPECT_EQ(XlatorUtil_IsResyncRequired(type, storage_.get()), 0);

  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  ASSERT_EQ(XlatorUtil_Connect(storage_.get()), 1);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(storage_.get()), 1);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kCompleteNames[i]);
    EXPECT_EQ(stored(kCompleteNames[i])->number, 0);
    EXPECT_EQ(XlatorUtil_IsResyncRequired(kSections[i], storage_.get()), 1);
  }
  // A completed section is recorded again.
  XlatorUtil_SetSyncComplete(1, 3, storage_.get());
  EXPECT_EQ(XlatorUtil_IsResyncRequired(3, storage_.get()), 0);
  EXPECT_EQ(XlatorUtil_IsResyncRequired(0, storage_.get()), 1);
}

// A reset of the service's state heard without engine storage (the desktop authenticates so) is kept beside the
// "Force Resync" flags and handed to the engine storage when the connector starts the resynchronisation.
TEST_F(XlatorUtil, ServiceResetHeardByTheDesktopReachesTheEngine) {
  // With InvokedByRVN set and no engine storage, a status-28 reset is recorded as a registry DWORD
  // per section ("Service Reset 3", "Service Reset 0"). TakeServiceReset(3) copies a mark of 1
  // into the engine storage under stateResetKey(3), with an empty section, and zeroes only section
  // 3's registry value.
  putRegistryAccount("Ann", "pw");
  XlatorUtil_SetInvokedByRVN(1);
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 1);
  EXPECT_EQ(regDword("Sync Settings", "Service Reset 3"), 1u);
  const std::string key = connectors::stateResetKey(3);
  EXPECT_FALSE(store_->storage().get(kScope, "", key)->has_value());
  XlatorUtil_TakeServiceReset(3, storage_.get());
  auto mark = store_->storage().get(kScope, "", key);
  ASSERT_TRUE(mark.ok() && mark->has_value());
  EXPECT_EQ((*mark)->asNumber(), 1);
  EXPECT_EQ(regDword("Sync Settings", "Service Reset 3"), 0u) << "handed over once";
  EXPECT_EQ(regDword("Sync Settings", "Service Reset 0"), 1u) << "the other sections keep theirs";
  XlatorUtil_SetInvokedByRVN(0);
}

TEST_F(XlatorUtil, FailedAuthenticationShowsMessageOnlyWhenPrompting) {
  putRegistryAccount("Ann", "wrong");
  // Connect returns 1 even with the wrong password. Without prompting, a refusal returns 0
  // silently; with prompting it shows exactly one box.
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1) << "opening the session does not check the password";
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  EXPECT_TRUE(events("box").empty());

  XlatorUtil_SetPromptForUserInfo(1);
  // Answers with OK the box whose text matches the pattern, so the call does not block.
  ui::script().add(ui::Rule::message("The Nimbo service did not accept*", ui::IDOK));
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  auto boxes = events("box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].field("flags"), "0x30") << "OK with the exclamation icon";
}

// A service that gives no answer says nothing about the password: it is told as a service not reached, with
// CapGate's reason, and the caller can tell it from a refusal.
TEST_F(XlatorUtil, AServiceWithoutAnAnswerIsNotToldAsAWrongPassword) {
  putRegistryAccount("Ann", "wrong");
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  EXPECT_EQ(XlatorUtil_GetLastAuthResult(), static_cast<int32_t>(0x80040FE9u)) << "the service refused the account";

  putRegistryAccount("Ann", "pw");
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1);
  // Added only after Connect has returned 1.
  ASSERT_TRUE(fx_.faults().add("fault http 1 status=500").ok());
  XlatorUtil_SetPromptForUserInfo(1);
  ui::script().add(ui::Rule::message("The Nimbo service could not be reached*", ui::IDOK));
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  EXPECT_EQ(XlatorUtil_GetLastAuthResult(), static_cast<int32_t>(0x80040FEAu));
  auto boxes = events("box");
  ASSERT_EQ(boxes.size(), 1u);
  const std::string text = boxes[0].field("text").value_or("");
  EXPECT_EQ(text.find("did not accept"), std::string::npos) << text;
  EXPECT_NE(text.find("500"), std::string::npos) << "the reason: " << text;
}

// Once authenticated, AuthenticateUser returns 1 without asking the server again, so a password
// changed on the server goes unnoticed. SendEndSession, even with a nonzero flag, clears that
// state, and the next authentication is refused with the old password.
TEST_F(XlatorUtil, EndSessionAlwaysForgetsTheAuthentication) {
  putRegistryAccount("Ann", "pw");
  ASSERT_EQ(XlatorUtil_Connect(nullptr), 1);
  ASSERT_EQ(XlatorUtil_AuthenticateUser(nullptr), 1);
  // Gives Ann a new password on the server; the password in the registry stays "pw".
  ASSERT_TRUE(fx_.addAccount("Ann", "changed").ok());
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 1) << "still authenticated: nothing exchanged";
  // A failed run (flag not 0) ends the session too: the next authentication exchanges again.
  EXPECT_EQ(XlatorUtil_SendEndSession(1), 1);
  EXPECT_EQ(XlatorUtil_AuthenticateUser(nullptr), 0);
  EXPECT_EQ(XlatorUtil_Disconnect(), 1);
}

// ---- Dialogs ---------------------------------------------------------------------------------------------------

// The horizontal centre of control id against the dialog's client area (0 when centred).
int offCentre(const ui::DialogDriver& d, int32_t id) {
  ui::Rect r = ui::getWindowRect(ui::getDlgItem(d.hwnd(), id));
  return (r.left + r.right) / 2 - ui::getClientRect(d.hwnd()).width() / 2;
}

// InvokedByRVN chooses where the account lives: the registry (force flags under Sync Settings) or
// the engine storage (completion marks). A new user name forces a resynchronisation in all four
// sections, while a new password alone changes neither. Each row clears both places first so that
// no earlier row leaves a flag behind.
TEST_F(XlatorUtil, UserChangeForcesResyncPasswordChangeDoesNot) {
  struct Row {
    const char* name;
    bool registry;
    const char* newUser;
    bool forced;
  } rows[] = {
      {"registry: another user", true, "Bob", true},
      {"registry: password only", true, "Ann", false},
      {"storage: another user", false, "Bob", true},
      {"storage: password only", false, "Ann", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    XlatorUtil_SetInvokedByRVN(r.registry ? 1 : 0);
    putRegistryAccount("Ann", "pw");
    auto sync = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\Sync Settings");
    ASSERT_TRUE(sync.ok());
    ASSERT_TRUE(sync->deleteTree("").ok());
    // Deletes every stored value, so each storage row begins with no completion marks at all.
    ASSERT_TRUE(store_->db().exec("DELETE FROM storage").ok());
    putText("UserName", encipherText("Ann"));
    putText("Password", encipherText("pw"));
    ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
      EXPECT_EQ(d.text(1012), "Ann");
      EXPECT_EQ(d.text(1013), "pw");
      // With a user name already filled in, the password field gets the focus and control 1011 is
      // hidden; controls 1010 and 1006 sit centred within one pixel.
      EXPECT_EQ(d.focus(), 1013) << "a user name is shown: the password takes the focus";
      EXPECT_FALSE(d.visible(1011));
      EXPECT_LE(std::abs(offCentre(d, 1010)), 1);
      EXPECT_LE(std::abs(offCentre(d, 1006)), 1);
      EXPECT_TRUE(d.type(1012, r.newUser).ok());
      EXPECT_TRUE(d.type(1013, "new-pw").ok());
      EXPECT_TRUE(d.press(ui::IDOK).ok());
    }));
    EXPECT_EQ(XlatorUtil_DisplayDialog(0, storage_.get()), ui::IDOK);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(kCompleteNames[i]);
      if (r.registry) {
        static constexpr const char* kForce[4] = {"Force Resync Appointments", "Force Resync Contacts",
                                                  "Force Resync ToDos", "Force Resync Memos"};
        EXPECT_EQ(regDword("Sync Settings", kForce[i]).value_or(0), r.forced ? 1u : 0u);
      } else {
        auto v = stored(kCompleteNames[i]);
        // An absent mark reads as 2. A forced row must find a written 0, and a row that is not
        // forced must find that nothing was written.
        EXPECT_EQ(v ? v->number : 2, r.forced ? 0 : 2);
      }
    }
    if (r.registry) {
      EXPECT_EQ(regString("Connection", "Login ID"), r.newUser);
      EXPECT_EQ(decipherText(*regString("Connection", "Password")), "new-pw");
    } else {
      EXPECT_EQ(decipherText(stored("UserName")->text), r.newUser);
      EXPECT_EQ(decipherText(stored("Password")->text), "new-pw");
      // In the storage rows the registry's Login ID keeps the value seeded by putRegistryAccount.
      EXPECT_EQ(regString("Connection", "Login ID"), "Ann") << "the registry account is not the source";
    }
  }
}

// Button 1021 opens help. The file and context depend on InvokedByRVN: cvengine.hlp with 520 when
// it is set, NimboConnector_gen.hlp with 510 when it is not. With no user name the focus starts on
// 1012, and Cancel discards the typed "Zed".
TEST_F(XlatorUtil, UserDialogFocusHelpAndCancel) {
  struct Row {
    bool invokedBy;
    const char* file;
    uint64_t context;
  } rows[] = {{true, "cvengine.hlp", 520}, {false, "NimboConnector_gen.hlp", 510}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    XlatorUtil_SetInvokedByRVN(r.invokedBy);
    ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
      EXPECT_EQ(d.focus(), 1012) << "no user name yet";
      EXPECT_TRUE(d.click(1021).ok());
      EXPECT_TRUE(d.type(1012, "Zed").ok());
      EXPECT_TRUE(d.press(ui::IDCANCEL).ok());
    }));
    EXPECT_EQ(XlatorUtil_DisplayDialog(0, nullptr), ui::IDCANCEL);
    auto help = events("help");
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back().field("file"), bin() + "/" + r.file);
    EXPECT_EQ(help.back().field("data"), std::to_string(r.context));
  }
  EXPECT_EQ(regString("Connection", "Login ID"), std::nullopt) << "Cancel saves nothing";
}

// Dialog 204 shows the stored proxy host; the stored port "0" shows as empty. Checkbox 1014
// enables or disables 1012, 1013, 1015 and 1016 together.
TEST_F(XlatorUtil, ConnectionDialogToggleAndPort) {
  XlatorUtil_SetInvokedByRVN(1);
  {
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\Connection");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setString("Proxy Server", "stored.proxy").ok());
    ASSERT_TRUE(key->setString("Proxy Port", "0").ok());
  }
  // A system proxy exists, but a stored host means no discovery.
  platform::Settings s = platform::settings();
  s.proxyServer = "system.proxy:3128";
  platform::testing::setSettings(s);
  // Queued before the dialog runs, to answer the one box raised by the refused port.
  ui::script().add(ui::Rule::message("The proxy port must be*", ui::IDOK));
  ui::script().add(ui::driveDialog("204", [&](ui::DialogDriver& d) {
    EXPECT_EQ(d.text(1012), "stored.proxy");
    EXPECT_EQ(d.text(1013), "") << "port 0 shows as empty";
    EXPECT_FALSE(d.checked(1014));
    EXPECT_EQ(d.focus(), 1014);
    for (int32_t id : {1012, 1013, 1015, 1016}) EXPECT_FALSE(d.enabled(id)) << id;
    EXPECT_TRUE(d.click(1014).ok());
    for (int32_t id : {1012, 1013, 1015, 1016}) EXPECT_TRUE(d.enabled(id)) << id;
    EXPECT_TRUE(d.click(1014).ok());
    for (int32_t id : {1012, 1013, 1015, 1016}) EXPECT_FALSE(d.enabled(id)) << id;
    // The third click leaves 1014 checked, which is why OK saves Use Proxy Info as 1.
    EXPECT_TRUE(d.click(1014).ok());
    // A port outside 0-65535 is refused and the dialog stays.
    EXPECT_TRUE(d.type(1013, "65536").ok());
    EXPECT_TRUE(d.press(ui::IDOK).ok());
    // 65536 is one past the largest port, so OK keeps the dialog open after the box.
    EXPECT_TRUE(d.isOpen());
    EXPECT_TRUE(d.type(1013, "8080").ok());
    EXPECT_TRUE(d.press(ui::IDOK).ok());
  }));
  EXPECT_EQ(XlatorUtil_DisplayDialog(1, nullptr), ui::IDOK);
  EXPECT_EQ(events("box").size(), 1u);
  EXPECT_EQ(regString("Connection", "Proxy Port"), "8080");
  EXPECT_EQ(regDword("Connection", "Use Proxy Info"), 1u);
  EXPECT_EQ(regString("Connection", "Proxy Server"), "stored.proxy");
}

// No proxy host is stored here, so the dialog proposes one. For a list such as "http=sys:8080
// ftp=f:21" it takes the http entry; a bare "sys:3128" applies to all; an empty setting leaves the
// fields empty without asking the browser; only a failed query falls back to the browser's
// registry values.
TEST_F(XlatorUtil, ConnectionDialogProposesAProxy) {
  auto browser = [](const char* host) {
    auto main = reg::Key::create(reg::Root::CurrentUser, "Software\\Netscape\\Netscape Navigator\\Main");
    ASSERT_TRUE(main.ok());
    ASSERT_TRUE(main->setString("Install Directory", "C:\\Program Files\\Netscape").ok());
    auto info = reg::Key::create(reg::Root::CurrentUser, "Software\\Netscape\\Netscape Navigator\\Proxy Information");
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->setDword("Proxy Type", 1).ok());
    ASSERT_TRUE(info->setString("HTTP_Proxy", host).ok());
    ASSERT_TRUE(info->setDword("http_ProxyPort", 8000).ok());
  };
  browser("browser.proxy");
  struct Row {
    const char* name;
    const char* system;  // nullptr: the query fails
    const char* host;
    const char* port;
    bool useProxy;
    // The focus goes to 1012 only when the proxy is on and no host was found; otherwise it goes to
    // 1014.
    int32_t focus;
  } rows[] = {
      {"system list", "http=sys:8080 ftp=f:21", "sys", "8080", false, 1014},
      {"system proxy for all", "sys:3128", "sys", "3128", false, 1014},
      {"no system proxy: empty, the browser is not asked", "", "", "", false, 1014},
      {"no system proxy, proxy on: the host takes the focus", "", "", "", true, 1012},
      {"query fails: the browser's", nullptr, "browser.proxy", "8000", true, 1014},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\Connection");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setDword("Use Proxy Info", r.useProxy ? 1 : 0).ok());
    platform::Settings s = platform::settings();
    s.proxyServer = r.system ? r.system : "";
    platform::testing::setSettings(s);
    platform::http::testing::failProxyQuery(r.system == nullptr);
    ui::script().add(ui::driveDialog("204", [&](ui::DialogDriver& d) {
      EXPECT_EQ(d.text(1012), r.host);
      EXPECT_EQ(d.text(1013), r.port);
      EXPECT_EQ(d.focus(), r.focus);
      EXPECT_TRUE(d.press(ui::IDCANCEL).ok());
    }));
    EXPECT_EQ(XlatorUtil_DisplayDialog(1, nullptr), ui::IDCANCEL);
  }
  // Reset so that later tests query the system proxy normally.
  platform::http::testing::failProxyQuery(false);
}

// Button 1010 of the user dialog opens the connection dialog while the user dialog is still open.
// The OK of each dialog saves its own values: the proxy host and port, then the Login ID.
TEST_F(XlatorUtil, UserDialogOpensTheConnectionDialog) {
  XlatorUtil_SetInvokedByRVN(1);
  ui::script().add(ui::driveDialog("204", [&](ui::DialogDriver& d) {
    EXPECT_TRUE(d.click(1014).ok());
    EXPECT_TRUE(d.type(1012, "nested.proxy").ok());
    EXPECT_TRUE(d.type(1013, "81").ok());
    EXPECT_TRUE(d.press(ui::IDOK).ok());
  }));
  ui::script().add(ui::driveDialog("203", [&](ui::DialogDriver& d) {
    EXPECT_TRUE(d.click(1010).ok());
    EXPECT_TRUE(d.type(1012, "Ann").ok());
    EXPECT_TRUE(d.press(ui::IDOK).ok());
  }));
  EXPECT_EQ(XlatorUtil_DisplayDialog(0, nullptr), ui::IDOK);
  EXPECT_EQ(regString("Connection", "Proxy Server"), "nested.proxy");
  EXPECT_EQ(regString("Connection", "Proxy Port"), "81");
  EXPECT_EQ(regString("Connection", "Login ID"), "Ann");
}

}  // namespace
}  // namespace account
