// Tests of the settings application base: the settings file beside the module, the product registry key, the
// sticky start-up outcome and the profile wrappers.
#include "account/settings_app.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/ui/box.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/types.h"
#include "testing/home.h"

namespace account {
namespace {

// Each test writes its own settings file beside the test program, whose folder serves as the
// module folder.
class SettingsAppTest : public ::testing::PlatformHomeTest {
 protected:
  // The test program's module folder is the test's program folder.
  static std::string settingsFile() { return bin() + "/NimboSettings.cfg"; }
  // The text is written exactly as given, so tests can use both CRLF and LF line ends.
  static void writeSettings(const std::string& text) {
    ASSERT_TRUE(platform::fs::writeFile(settingsFile(), text).ok());
  }
  static void expectKeyBox() {
    // Registers a rule pairing message texts that match this pattern with IDOK, for the box
    // InitSettings shows when the registry key is missing.
    platform::ui::script().add(platform::ui::Rule::message("Cannot get product registry key from *",
                                                           platform::ui::IDOK));
  }
  // The message boxes shown so far: their texts.
  static std::vector<std::string> boxTexts() {
    std::vector<std::string> texts;
    auto lines = platform::ui::readRecord(home() + "/ui/record");
    // An absent record gives an empty list, so no record and no boxes look the same.
    if (!lines) return texts;
    for (const auto& line : *lines) {
      // Only "box" events count, and each one must also carry the flags checked below.
      if (line.event != "box") continue;
      texts.push_back(line.field("text").value_or(""));
      EXPECT_EQ(line.field("flags").value_or(""), "0x40");  // OK button, information icon
    }
    return texts;
  }
};

// A complete file with both [Common] names for the registry key and a [Connection] Port for
// ReadSetting.
constexpr const char* kGoodSettings =
    "[Common]\r\nProduct Name=NimboDesk\r\nCompany Name=Nimbo\r\n[Connection]\r\nPort=8080\r\n";

TEST_F(SettingsAppTest, FindsTheFileBesideTheModuleAndSetsTheRegistryKey) {
  writeSettings(kGoodSettings);
  CSettingsApp app;
  // Here EnsureInitialized runs the base InitInstance, that is InitSettings(true, false).
  ASSERT_TRUE(app.EnsureInitialized().ok());
  EXPECT_EQ(app.SettingsPath(), settingsFile());
  EXPECT_EQ(app.ModuleFolder(), bin() + "/");
  EXPECT_TRUE(app.KeyReady());
  // The registry path joins the company name and then the product name below Software.
  EXPECT_EQ(app.Profile().registryPath(), "Software\\Nimbo\\NimboDesk");
  std::string port;
  EXPECT_TRUE(app.ReadSetting(port, "Port", "Connection"));
  EXPECT_EQ(port, "8080");
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(SettingsAppTest, MissingNamesShowTheFullPathAndStartUpFailsForGood) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: no settings file
  } rows[] = {
      {"no company name", "[Common]\nProduct Name=NimboDesk\n"},
      {"empty company name", "[Common]\nProduct Name=NimboDesk\nCompany Name=\n"},
      {"no product name", "[Common]\nCompany Name=Nimbo\n"},
      {"no settings file", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)platform::fs::deleteFile(settingsFile());
    if (r.file) writeSettings(r.file);
    // The record grows across rows, so the count is taken before each row and exactly one new box
    // is expected.
    size_t before = boxTexts().size();
    expectKeyBox();
    CSettingsApp app;
    platform::Result<void> started = app.EnsureInitialized();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.code(), platform::errc::kInitFailed);
    // The error text must contain the full settings path, which InitSettings puts into the reason.
    EXPECT_NE(started.error().context.find(settingsFile()), std::string::npos) << started.error().context;
    EXPECT_TRUE(app.InitFailed());
    EXPECT_FALSE(app.KeyReady());
    std::vector<std::string> boxes = boxTexts();
    ASSERT_EQ(boxes.size(), before + 1);
    EXPECT_EQ(boxes.back(), "Cannot get product registry key from " + settingsFile());

    // The outcome is kept: no second start-up, no second box, and every wrapper refuses.
    writeSettings(kGoodSettings);
    // Even with a good file now in place, the kept failure comes back and start-up is not run
    // again.
    EXPECT_EQ(app.EnsureInitialized().code(), platform::errc::kInitFailed);
    std::string value = "old";
    EXPECT_FALSE(app.ReadSetting(value, "Port", "Connection"));
    // ReadSetting clears out before refusing, so "old" becomes empty.
    EXPECT_EQ(value, "");
    int32_t n = 0;
    EXPECT_FALSE(app.GetProfileIntValue(n, 5, "SecureSession", "Connection"));
    // The refused read leaves the default 5 in n.
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(app.WriteProfileStringValue("x", "Login ID", "Connection"));
    // The unchanged box count confirms that start-up did not run a second time.
    EXPECT_EQ(boxTexts().size(), before + 1);
  }
}

// The file writes the section as "[connection]" and the key as "server url" with a quoted,
// blank-padded value, to check case-insensitive names and the removal of blanks and quotes.
TEST_F(SettingsAppTest, ReadSettingRules) {
  std::string longValue(200, 'v');
  writeSettings("[Common]\nProduct Name=NimboDesk\nCompany Name=Nimbo\n"
                "[connection]\nserver url = \"cap.example.com\" \nLong=" + longValue + "\nEmpty=\n");
  CSettingsApp app;
  // Calling InitSettings directly counts as start-up because the state was kNotStarted, so the
  // ReadSetting calls below pass Usable.
  ASSERT_TRUE(app.InitSettings(true, false));
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    std::string expected;
  } rows[] = {
      {"names ignore case, quotes and blanks removed", "CONNECTION", "Server URL", "cap.example.com"},
      {"200 characters cut to 127", "Connection", "Long", std::string(127, 'v')},
      {"empty value", "Connection", "Empty", ""},
      {"absent key", "Connection", "Verb", ""},
      {"absent section", "Options", "ShowFilters", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out = "previous";
    EXPECT_TRUE(app.ReadSetting(out, r.key, r.section));
    // An absent key, an absent section and an empty value all give "" with true, so ReadSetting's
    // result alone does not tell them apart.
    EXPECT_EQ(out, r.expected);
  }
}

TEST_F(SettingsAppTest, NamesAreCutToTheirBuffers) {
  // 200 and 100 characters exceed the limits of 127 and 63, so the registry path is built from the
  // cut names.
  std::string product(200, 'p');
  std::string company(100, 'c');
  writeSettings("[Common]\nProduct Name=" + product + "\nCompany Name=" + company + "\n");
  CSettingsApp app;
  ASSERT_TRUE(app.InitSettings(true, false));
  EXPECT_EQ(app.ProductName(), std::string(127, 'p'));
  EXPECT_EQ(app.CompanyName(), std::string(63, 'c'));
  EXPECT_EQ(app.Profile().registryPath(), "Software\\" + std::string(63, 'c') + "\\" + std::string(127, 'p'));
}

TEST_F(SettingsAppTest, ProfileWrappersUseTheProductKey) {
  writeSettings(kGoodSettings);
  CSettingsApp app;
  int32_t n = 0;
  std::string text;
  // The first wrapper call starts the application.
  EXPECT_TRUE(app.GetProfileIntValue(n, 7, "SecureSession", "Connection"));
  // No value exists yet, so the default 7 comes back with true.
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(app.WriteProfileIntValue(0, "SecureSession", "Connection"));
  EXPECT_TRUE(app.GetProfileIntValue(n, 7, "SecureSession", "Connection"));
  // After 0 is written, the read returns 0 instead of the default.
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(app.WriteProfileStringValue("alice", "Login ID", "Connection"));
  EXPECT_TRUE(app.GetProfileStringValue(text, "none", "Login ID", "Connection"));
  EXPECT_EQ(text, "alice");

  CSettingsApp other;  // another module of the same product sees the same values
  // other reads the same settings file, so its profile gets the same registry key.
  ASSERT_TRUE(other.EnsureInitialized().ok());
  EXPECT_TRUE(other.GetProfileStringValue(text, "none", "Login ID", "Connection"));
  EXPECT_EQ(text, "alice");

  EXPECT_TRUE(app.DeleteProfileValue("Login ID", "Connection"));
  EXPECT_TRUE(app.DeleteProfileValue("Login ID", "Connection"));  // already gone: still removed
  EXPECT_TRUE(app.GetProfileStringValue(text, "none", "Login ID", "Connection"));
  // After the deletion the read falls back to the default "none".
  EXPECT_EQ(text, "none");
}

TEST_F(SettingsAppTest, WithoutReadingTheKeyWritesFailButStartUpSucceeds) {
  CSettingsApp app;  // no settings file at all
  // With readKey false no registry key is set and no box is shown, yet start-up succeeds because
  // the key counts as ready.
  ASSERT_TRUE(app.InitSettings(false, false));
  EXPECT_TRUE(app.KeyReady());
  // The write fails because the profile has no registry key, while the read below still succeeds
  // with the default.
  EXPECT_FALSE(app.WriteProfileIntValue(1, "X", "Connection"));
  std::string text;
  EXPECT_TRUE(app.GetProfileStringValue(text, "dflt", "X", "Connection"));
  EXPECT_EQ(text, "dflt");
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(SettingsAppTest, KeepPathUsesTheGivenSettingsFile) {
  std::string elsewhere = root() + "/other.cfg";
  ASSERT_TRUE(platform::fs::writeFile(elsewhere, "[Common]\nProduct Name=P\nCompany Name=C\n").ok());
  CSettingsApp app;
  // The path is set before InitSettings with keepPath true. Without keepPath it would be replaced
  // by the file in the module folder.
  app.SetSettingsPath(elsewhere);
  ASSERT_TRUE(app.InitSettings(true, true));
  EXPECT_EQ(app.SettingsPath(), elsewhere);
  EXPECT_EQ(app.Profile().registryPath(), "Software\\C\\P");
}

TEST_F(SettingsAppTest, ResolveModulePath) {
  writeSettings(kGoodSettings);
  CSettingsApp app;
  ASSERT_TRUE(app.EnsureInitialized().ok());
  // A real file outside the module folder, whose path must stay unchanged.
  std::string existing = root() + "/here.cfg";
  ASSERT_TRUE(platform::fs::writeFile(existing, "x").ok());
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"existing file unchanged", existing, existing},
      {"missing Windows path", "C:\\missing\\a.cfg", bin() + "/a.cfg"},
      {"missing folder", root() + "/nowhere/b.dat", bin() + "/b.dat"},
      {"a folder is no file", root(), bin() + "/" + platform::path::nameOf(root())},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = r.in;
    // Every row returns true and only the path differs. A folder path is treated like a missing
    // file.
    EXPECT_TRUE(app.ResolveModulePath(path));
    EXPECT_EQ(path, r.out);
  }
}

// A derived application whose start-up counts its runs and fails before reading the settings.
class CountingApp : public CSettingsApp {
 public:
  // The start-up fails before InitSettings, so neither the settings file nor the registry key is
  // read and no box appears.
  bool InitInstance() override {
    ++runs;
    SetInitError("resource library 'NimboUtil1.dll' not found");
    return false;
  }
  int runs = 0;
};

TEST_F(SettingsAppTest, StartUpRunsOnceAndItsFailureIsKept) {
  CountingApp app;
  // Constructing the object runs nothing; start-up waits for the first call.
  EXPECT_FALSE(app.InitFailed());  // nothing runs before the first call
  EXPECT_EQ(app.runs, 0);
  platform::Result<void> first = app.EnsureInitialized();
  EXPECT_EQ(first.code(), platform::errc::kInitFailed);
  // The reason given through SetInitError appears in the kept error text.
  EXPECT_NE(first.error().context.find("NimboUtil1.dll"), std::string::npos) << first.error().context;
  std::string out;
  EXPECT_FALSE(app.ReadSetting(out, "Port", "Connection"));
  EXPECT_EQ(app.EnsureInitialized().code(), platform::errc::kInitFailed);
  // Two EnsureInitialized calls and one ReadSetting call ran InitInstance once.
  EXPECT_EQ(app.runs, 1);
  EXPECT_TRUE(boxTexts().empty());  // this failure shows nothing
}

}  // namespace
}  // namespace account
