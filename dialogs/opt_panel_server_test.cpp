// File: dialogs/opt_panel_server_test.cpp
// OptPanelServer.dll registered in a fresh registry and created by its ProgID in the test's process, its dialog
// played by answers-file rules: what OK and Cancel keep in win.ini (the stored values are the edits' start),
// the write failures, help with and without the help file's key, and unregistration.
#include "dialogs/opt_panel_server.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/interfaces.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace optpanel {
namespace {

namespace ui = platform::ui;
namespace reg = platform::reg;
namespace com = platform::com;
namespace profile = platform::profile;
using ::testing::PlatformHomeTest;

// Registry path of the server's class under ClassesRoot; the registration test reads its default
// value and its subkeys, and expects the whole key gone after unregistration.
constexpr const char* kClassKey = "CLSID\\{1F71D2C3-7CD1-11D2-AA48-00104BCD442D}";
// The class whose HelpFile value the dialog's Help reads; the help test deletes its whole tree for
// each row and recreates HelpFile only when the row names a file.
constexpr const char* kHelpClass = "{5615A2E0-5E21-11D2-9CB5-006008928F3E}";

class OptPanelServerTest : public PlatformHomeTest {
 protected:
  // Registers the server before every test so runDialog can resolve the ProgID; a fatal ASSERT
  // here makes gtest skip the test body.
  void SetUp() override {
    module_ = serverModule();
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(entry("DllRegisterServer")(), S_OK);
  }

  // The server stays loaded once created, as in a program; it is loaded once from the build's program folder
  // (the same file as each test's bin/), so its resources are read from a file that outlives every test.
  static platform::module::Handle serverModule() {
    // The lambda runs once per process; if the load fails it records the error and returns
    // nullptr, so each later SetUp stops at its ASSERT_NE.
    static const platform::module::Handle kept = [] {
      auto h = platform::module::load(::testing::home::buildBin() + "/OptPanelServer.dll");
      EXPECT_TRUE(h) << h.error().text();
      return h ? *h : nullptr;
    }();
    return kept;
  }
  // Looks up a no-argument HRESULT export of the loaded server by name; a missing symbol records a
  // failure and yields nullptr.
  HRESULT (*entry(const char* name))() {
    auto fn = platform::module::symbol(module_, name);
    EXPECT_TRUE(fn) << fn.error().text();
    return fn ? reinterpret_cast<HRESULT (*)()>(*fn) : nullptr;
  }

  // Creates the class by its ProgID, as the Organizer connector does, and runs the dialog.
  static HRESULT runDialog() {
    // The CLSID comes from the registry written by SetUp, not from kDoOptionsDlgClsid, so each run
    // also checks the ProgID registration.
    CLSID clsid{};
    HRESULT hr = com::clsidFromProgId(kProgId, &clsid);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return hr;
    com::ComPtr<IDoOptionsDlg> dialog;
    hr = com::createInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IDoOptionsDlg::kIid,
                             reinterpret_cast<void**>(dialog.put()));
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return hr;
    // Sentinel for the result slot: DoOptionsDlg takes pLresult but never writes it, so the value
    // must come back unchanged.
    int32_t untouched = 0x5A5A5A5A;
    hr = dialog->DoOptionsDlg(&untouched);
    EXPECT_EQ(untouched, 0x5A5A5A5A) << "the result slot is never written";
    return hr;
  }

  // Parses the rules under the source name "test" and appends each to the shared script; a parse
  // error fails the test and adds no rules.
  static void answer(const std::string& text) {
    auto rules = ui::parseAnswers(text, "test");
    ASSERT_TRUE(rules) << rules.error().text();
    for (auto& rule : *rules) ui::script().add(std::move(rule));
  }

  // Writes all three keys; the dialog's edits start from these values.
  static void store(const char* name, const char* account, const char* password) {
    ASSERT_TRUE(profile::writeString(profile::winIni(), kSection, kDatabaseNameKey, name));
    ASSERT_TRUE(profile::writeString(profile::winIni(), kSection, kUserAccountKey, account));
    ASSERT_TRUE(profile::writeString(profile::winIni(), kSection, kPasswordKey, password));
  }
  // Reads at most 1 << 20 = 1048576 bytes; a missing or unreadable file gives nullopt, so two
  // snapshots of an absent file compare equal.
  static std::optional<std::string> winIniText() {
    auto text = platform::fs::readFile(profile::winIni(), 1 << 20);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // Returns the three keys in kFields order; "<missing>" tells a key never written apart from one
  // written empty.
  static std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const char* key : {kDatabaseNameKey, kUserAccountKey, kPasswordKey})
      out.push_back(profile::getString(profile::winIni(), kSection, key, "<missing>"));
    return out;
  }

  // Keeps only the record lines of the given event; with no record file the list is empty.
  static std::vector<ui::RecordLine> events(const std::string& name) {
    std::vector<ui::RecordLine> out;
    auto lines = ui::readRecord(home() + "/ui/record");
    if (!lines) return out;
    for (auto& line : *lines) {
      if (line.event == name) out.push_back(line);
    }
    return out;
  }
  // Formats each box as "caption: text"; the help boxes have an empty caption, hence the leading
  // ": " in the expected rows.
  static std::vector<std::string> boxTexts() {
    std::vector<std::string> out;
    for (const auto& b : events("box"))
      out.push_back(b.field("caption").value_or("?") + ": " + b.field("text").value_or(""));
    return out;
  }

  platform::module::Handle module_ = nullptr;
};

// Table of OK and Cancel cases; each row starts from a deleted win.ini and optionally the stored
// triple.
TEST_F(OptPanelServerTest, OkAndCancelKeepWhatTheUserMeant) {
  struct Row {
    const char* name;
    bool storedBefore;  // "Notes.nsf", "kim", "pw" stored first
    std::string rule;
    std::vector<std::string> after;  // the three keys; "<missing>" when never written
    // True where the dialog must not touch win.ini at all, so the whole file, not just the keys,
    // is compared.
    bool fileUnchanged;
  };
  const Row rows[] = {
      {"OK with nothing touched writes nothing", true, "dialog 102 press OK", {"Notes.nsf", "kim", "pw"}, true},
      {"OK with nothing touched and nothing stored writes nothing", false, "dialog 102 press OK",
       {"<missing>", "<missing>", "<missing>"}, true},
      {"one field edited keeps the stored others", true, "dialog 102 type 202 \"lee\" press OK",
       {"Notes.nsf", "lee", "pw"}, false},
      {"a cleared field is written empty", true, "dialog 102 type 203 \"\" press OK", {"Notes.nsf", "kim", ""}, false},
      {"a first edit writes all three", false, "dialog 102 type 201 \"Mail.nsf\" press OK", {"Mail.nsf", "", ""},
       false},
      {"Cancel after edits writes nothing", true, "dialog 102 type 201 \"Other.nsf\" type 203 \"\" press Cancel",
       {"Notes.nsf", "kim", "pw"}, true},
  };
  // Each row's rules are appended to the script before its run, and each run consumes its own
  // "dialog 102" rule.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)platform::fs::deleteFile(profile::winIni());
    if (row.storedBefore) store("Notes.nsf", "kim", "pw");
    // Snapshot after store and before the dialog, so an unchanged file means no write happened.
    const auto before = winIniText();
    answer(row.rule);

    EXPECT_EQ(runDialog(), S_OK);

    // Example, "a first edit writes all three": nothing is stored, so the edits start empty.
    // Typing in 201 sets changed_, and OK writes "Mail.nsf", "" and "", so none of the keys reads
    // "<missing>".
    EXPECT_EQ(stored(), row.after);
    // Rows that write keys may change file layout, so only their key values are checked.
    if (row.fileUnchanged) {
      EXPECT_EQ(winIniText(), before);
    }
  }
  // Across all rows no write failed and no help was asked for, so no box appeared.
  EXPECT_TRUE(events("box").empty());
}

// Cancel writes nothing, so only the opened dialog's recorded control state is checked.
TEST_F(OptPanelServerTest, EditsStartFromTheStoredValuesAndThePasswordIsHidden) {
  store("Notes.nsf", "kim", "pw");
  answer("dialog 102 press Cancel");
  EXPECT_EQ(runDialog(), S_OK);
  auto opened = events("dialog-open");
  ASSERT_EQ(opened.size(), 1u);
  // The module name given to the Dialog base by OptionsDialog's constructor.
  EXPECT_EQ(opened[0].field("module"), std::optional<std::string>("OptPanelServer.dll"));
  // The record shows each control's state; the password edit as "***".
  std::string line;
  // The fields are joined as "key=value " so a plain substring search finds stored values. The
  // trailing space in "pw " matches the password only as a whole value, which must not appear
  // because the password edit is recorded as "***".
  for (const auto& [key, value] : opened[0].fields) line += key + "=" + value + " ";
  EXPECT_NE(line.find("Notes.nsf"), std::string::npos) << line;
  EXPECT_NE(line.find("kim"), std::string::npos) << line;
  EXPECT_EQ(line.find("pw "), std::string::npos) << line;
}

TEST_F(OptPanelServerTest, EachFailedWriteIsToldInOrder) {
  // A folder where win.ini should be: nothing can be written.
  ASSERT_TRUE(platform::makeFolders(profile::winIni()));
  // Typing in one edit is enough to set changed_, so OK writes all three keys. The repeating
  // message rule answers every failure box.
  answer("dialog 102 type 201 \"Mail.nsf\" press OK\n"
         "message \"*wasn't written to win.ini.\" answer OK repeat\n");

  EXPECT_EQ(runDialog(), S_OK);

  // The order follows kFields. A failed write does not stop the loop, so each key gets its own
  // box.
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Status: The Lotus Notes Database Name wasn't written to win.ini.",
                            "Status: The Lotus Notes User Account wasn't written to win.ini.",
                            "Status: The Lotus Notes Password wasn't written to win.ini.",
                        }));
}

// Three rows of help outcomes; the "help ok"/"help fail" rule decides whether the help request
// itself succeeds.
TEST_F(OptPanelServerTest, HelpOpensTheConnectorsHelpFileOrSaysWhyNot) {
  struct Row {
    const char* name;
    const char* helpFile;  // nullptr: no HelpFile key
    bool helpFails;
    std::vector<std::string> boxes;
    // Each entry joins the recorded file, command and data; 233 is kHelpContext.
    std::vector<std::string> helps;  // "file command data" of each help request
  };
  const Row rows[] = {
      {"help file registered", "/opt/nimbo/NimboConnector.hlp", false, {}, {"/opt/nimbo/NimboConnector.hlp 0x1 233"}},
      {"no help file key: both messages",
       nullptr,
       false,
       {": Couldn't locate the Connector's Help File address in the Registry.",
        ": Couldn't display the Options Dialog Context Help."},
       {}},
      {"help cannot be shown", "/opt/nimbo/NimboConnector.hlp", true,
       {": Couldn't display the Options Dialog Context Help."}, {"/opt/nimbo/NimboConnector.hlp 0x1 233"}},
  };
  // Each row truncates the record and resets the help class key, so boxes and help requests from
  // earlier rows are not counted.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::makeFolders(home() + "/ui"));
    ASSERT_TRUE(platform::fs::writeFile(home() + "/ui/record", ""));
    // Deletes the help class tree if CLSID exists, so a row without helpFile really has no
    // HelpFile key.
    if (auto classes = reg::Key::open(reg::Root::ClassesRoot, "CLSID")) (void)classes->deleteTree(kHelpClass);
    if (row.helpFile) {
      auto key = reg::Key::create(reg::Root::ClassesRoot, std::string("CLSID\\") + kHelpClass + "\\HelpFile");
      ASSERT_TRUE(key);
      ASSERT_TRUE(key->setString("", row.helpFile));
    }
    // Clicking 204 runs showHelp, and Cancel then closes without writing. The message rule answers
    // each "Couldn't" box.
    answer(std::string("dialog 102 click 204 press Cancel\nmessage \"Couldn't*\" answer OK repeat\n") +
           (row.helpFails ? "help fail\n" : "help ok\n"));

    EXPECT_EQ(runDialog(), S_OK);

    // With no key, showHelp tells the missing address and, because the file name is empty, skips
    // winHelp and tells the display failure. That is why that row has two boxes and no help
    // request.
    EXPECT_EQ(boxTexts(), row.boxes);
    std::vector<std::string> helps;
    for (const auto& h : events("help"))
      helps.push_back(h.field("file").value_or("") + " " + h.field("command").value_or("") + " " +
                      h.field("data").value_or(""));
    EXPECT_EQ(helps, row.helps);
    // Clears the rules so this row's leftovers cannot answer the next row's dialog.
    ui::script().clear();
  }
}

TEST_F(OptPanelServerTest, RegistrationWritesTheClassAndItsProgIdsAndUnregistrationRemovesThem) {
  // Reads a value under ClassesRoot; a missing key gives "<no key>" and a missing value gives "<no
  // value>".
  auto text = [](const std::string& path, const std::string& value = "") -> std::string {
    auto key = reg::Key::open(reg::Root::ClassesRoot, path, reg::Access::Read);
    if (!key) return "<no key>";
    return key->getString(value).valueOr("<no value>");
  };
  const std::string cls = kClassKey;
  EXPECT_EQ(text(cls), "DoOptionsDlg Class");
  EXPECT_EQ(text(cls + "\\ProgID"), kProgId);
  EXPECT_EQ(text(cls + "\\VersionIndependentProgID"), kVersionIndependentProgId);
  // The in-process server path is the loaded module's own file path.
  EXPECT_EQ(text(cls + "\\InprocServer32"), platform::module::filePath(module_));
  EXPECT_EQ(text(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(text(cls + "\\TypeLib"), com::toString(kTypeLibraryId));
  EXPECT_EQ(text("CreateOptionsDialog.1\\CLSID"), com::toString(kDoOptionsDlgClsid));
  EXPECT_EQ(text("CreateOptionsDialog\\CurVer"), kProgId);
  EXPECT_EQ(text("TypeLib\\" + com::toString(kTypeLibraryId) + "\\1.0"), "OptPanelServer 1.0 Type Library");
  CLSID viaCurrentVersion{};
  // The version-independent ProgID resolves through its CurVer to the same CLSID.
  EXPECT_EQ(com::clsidFromProgId(kVersionIndependentProgId, &viaCurrentVersion), S_OK);
  EXPECT_EQ(com::toString(viaCurrentVersion), com::toString(kDoOptionsDlgClsid));

  // Calls the export directly; success is required before the removals are checked.
  ASSERT_EQ(entry("DllUnregisterServer")(), S_OK);
  for (const std::string& gone : {cls, std::string("CreateOptionsDialog.1"), std::string("CreateOptionsDialog"),
                                  "TypeLib\\" + com::toString(kTypeLibraryId)})
    EXPECT_EQ(text(gone), "<no key>") << gone;
  // Unregistration removes only the server's own subtrees, not the shared CLSID parent.
  EXPECT_TRUE(reg::Key::open(reg::Root::ClassesRoot, "CLSID", reg::Access::Read)) << "CLSID itself stays";
  CLSID none{};
  EXPECT_NE(com::clsidFromProgId(kProgId, &none), S_OK);
}

}  // namespace
}  // namespace optpanel
