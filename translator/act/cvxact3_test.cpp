// CVXACT3.dll driven through its ordinals as the engine drives it, over the record-store stand-in and the
// "ACTOLE.DATABASE" stand-in: the session gate, the settings file, the callbacks of a pass and the login prompt.
// And the plug-in's refusal to load without its resource library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/cvtif32/api.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/home.h"
#include "testing/translator/plugin_session.h"
#include "translator/act/act3data.h"
#include "translator/act/act_settings.h"
#include "translator/runtime/cipher.h"
#include "translator/runtime/context.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/test_fields.h"
#include "translator/runtime/test_log.h"

namespace translator::act {
namespace {

namespace ui = platform::ui;
using outside::actole::ActDb;
using test_fields::Entry;

class Cvxact3Test : public testing_translator::PluginSessionTest {
 protected:
  void SetUp() override {
    a_ = {Entry("CF_LastName"), Entry("CF_FirstName"), Entry("CF_Phone", 'P'), Entry("_UniqueID", 'A', 0x1200000)};
    b_ = a_;
    DescribeSession(3, "ACT3");
    env_.sessionKind = 10;
    env_.secondPass = 1;
    db_ = root() + "/contacts.dbf";
    std::snprintf(env_.targetDataPath, sizeof env_.targetDataPath, "%s", db_.c_str());
    auto db = ActDb::create(db_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->addContact({{79, "Lee"}, {78, "Pat"}, {26, "Pat Lee"}, {35, "+44 (207) 9460018"}}).ok());
    auto fixture = outside::actole::Fixture::open();
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(fixture->installInProcess().ok());
    ASSERT_NO_FATAL_FAILURE(LoadPlugin(NIMBO_BIN_DIR, "CVXACT3.dll"));
  }
  void TearDown() override {
    PluginSessionTest::TearDown();
    EXPECT_EQ(platform::com::initializeCount(), 0) << "OLE starts and stops are balanced";
  }
  // One step of the export side.
  int32_t Step() { return entries_[0](&env_); }
  // Runs the export side from phase 600 to the end of its finish; the first failure, or 0.
  int32_t RunExport() { return RunSide(entries_[0]); }
  std::string Settings() const { return root() + "/ACT3.CFG"; }

  std::string db_;
};

// The record store's entries under their own ordinals (5..58), by name too.
TEST_F(Cvxact3Test, ForwardsTheRecordStoresEntries) {
  for (uint16_t ordinal = 5; ordinal <= 58; ++ordinal) EXPECT_TRUE(platform::module::symbol(xlat_, ordinal).ok()) << ordinal;
  EXPECT_FALSE(platform::module::symbol(xlat_, uint16_t{59}).ok());
  EXPECT_EQ(platform::module::symbol(xlat_, uint16_t{17}).value(), platform::module::symbol(xlat_, "CVTIFFieldChanged").value());
  EXPECT_EQ(platform::module::symbol(xlat_, uint16_t{35}).value(), platform::module::symbol(xlat_, "CVTIFNewEpoch").value());
}

TEST_F(Cvxact3Test, ExportsContactsInTheEnginesPhoneForm) {
  ASSERT_EQ(entries_[2](&env_), 0);  // CVBeginSession
  ASSERT_EQ(RunExport(), 0);
  ASSERT_EQ(script_.records.size(), 1u);
  EXPECT_EQ(script_.records[0].cleansed["CF_LastName"], "Lee");
  EXPECT_EQ(script_.records[0].cleansed["CF_Phone"], "[44] (207) 9460018");
  EXPECT_EQ(entries_[3](&env_), 0);  // CVEndSession
  EXPECT_EQ(entries_[3](&env_), 0);  // twice: nothing left to free
  // The pass wrote the settings back: the default record's name, the carrier, an empty login.
  auto text = platform::fs::readFile(Settings(), 4096);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("DefaultRecord=Default Contact"), std::string::npos) << *text;
  EXPECT_NE(text->find("UserPassword="), std::string::npos) << *text;
}

// A contact not edited since the last synchronisation is handed over by its unique id alone.
TEST_F(Cvxact3Test, AnUnchangedContactIsItsUniqueIdAlone) {
  env_.lastSyncStamp = static_cast<int32_t>(CAct3Api::ChangeStampOf(outside::actole::localNow() + 1.0));
  ASSERT_EQ(RunExport(), 0);
  ASSERT_EQ(script_.records.size(), 1u);
  EXPECT_EQ(script_.records[0].cleansed.size(), 1u);
  EXPECT_FALSE(script_.records[0].cleansed["_UniqueID"].empty());
}

// Write action 0 adds the new version and deletes the one it replaces; a replaced record already deleted in the
// contact manager counts as deleted, so the new version stands and is not refused (nor added again next run).
TEST_F(Cvxact3Test, ReplacingARecordAlreadyGone) {
  std::string lee, gone;
  {
    auto db = ActDb::open(db_);
    lee = db->all(outside::actole::Kind::kContact).value().at(0);
    gone = db->addContact({{79, "Old"}, {26, "Old"}}).value();
    ASSERT_TRUE(db->remove(gone).ok());
  }
  TranslationState st;
  CAct3Data data(env_, nullptr);
  st.data = &data;
  ASSERT_EQ(data.Open(env_, st), 0);
  for (const auto& [replaced, last] : {std::pair{gone, "Ray"}, std::pair{lee, "Kim"}}) {
    SCOPED_TRACE(last);
    ASSERT_EQ(data.BeginWrite(env_, st, kWriteAdd, -1), 0);
    ASSERT_EQ(data.api().WriteField("CF_LastName", last), 0);
    st.uniqueId = replaced;
    EXPECT_EQ(data.EndWrite(env_, st, kWriteAdd, -1), 0);
    EXPECT_NE(st.uniqueId, replaced);  // the new version's id
  }
  EXPECT_EQ(data.CloseDatabase(env_, st), 0);
  auto db = ActDb::open(db_);
  std::vector<std::string> names;
  const std::vector<std::string> ids = db->all(outside::actole::Kind::kContact).value();
  for (const std::string& uid : ids) names.push_back(db->field(uid, 79).value().text);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kim", "Ray"}));
}

// A value longer than the value limit is cut there and noted (4010); the record goes on.
TEST_F(Cvxact3Test, ALongNoteIsCutAndNoted) {
  {
    auto db = ActDb::open(db_);
    const std::string lee = db->all(outside::actole::Kind::kContact).value().at(0);
    ASSERT_TRUE(db->addNote(lee, std::string(40000, 'n'), outside::actole::localNow()).ok());
  }
  env_.writeSummary = 1;
  TranslationState st;
  CAct3Data data(env_, nullptr);
  st.data = &data;
  st.value.assign(size_t(data.valueBufferSize), '\0');
  ASSERT_EQ(data.Open(env_, st), 0);
  ASSERT_EQ(data.CountRecords(env_, st), 0);
  ASSERT_EQ(data.ReadNextRecord(env_, st), 0);
  CCVField notes;
  notes.name = "Notes";
  notes.mapped = true;
  EXPECT_EQ(data.ReadField(env_, st, notes), 0);
  EXPECT_EQ(st.valueLength, kValueLimit - 1);
  EXPECT_EQ(env_.truncationCount, 1);
  CCVField last;
  last.name = "CF_LastName";
  last.mapped = true;
  EXPECT_EQ(data.ReadField(env_, st, last), 0);
  EXPECT_STREQ(st.value.data(), "Lee");
  EXPECT_EQ(data.CloseDatabase(env_, st), 0);
}

// A callback without its translator object answers 4009; Close swaps entry 8 and clears the slot; the end of
// the records (4006) is not logged.
TEST_F(Cvxact3Test, CallbacksOfAPass) {
  env_.phase = kPhaseOpen;
  ASSERT_EQ(Step(), 0);
  ASSERT_NE(env_.callbacks.open, nullptr);
  void* none = nullptr;
  EXPECT_EQ(env_.callbacks.open(&env_, &none), 4009);
  EXPECT_EQ(env_.callbacks.exportNext(&env_, &none), 4009);
  EXPECT_EQ(env_.callbacks.writeRecord(&env_, &none), 4009);
  EXPECT_EQ(env_.callbacks.recordDone(&env_, &none, nullptr), 4009);
  EXPECT_EQ(env_.callbacks.onEmptyTarget(&env_, &none), 0);
  const RecordDoneCallback whileOpen = env_.callbacks.recordDone;
  ASSERT_NE(env_.translatorObject, nullptr);
  for (int guard = 0; guard < 100 && env_.phase != kPhaseFinish; ++guard) ASSERT_EQ(Step(), 0);
  ASSERT_EQ(Step(), 0);  // the finish: Close
  EXPECT_NE(env_.callbacks.recordDone, whileOpen);
  EXPECT_EQ(env_.translatorObject, nullptr);
  EXPECT_EQ(env_.callbacks.recordDone(&env_, &env_.translatorObject, nullptr), 4009);
  EXPECT_EQ(test_log::LogCount(".4006 "), 0u) << test_log::Log();
}

TEST_F(Cvxact3Test, LoginPrompt) {
  {
    auto db = ActDb::open(db_);
    ASSERT_TRUE(db->addUser({"Ann", "secret", ""}).ok());
  }
  struct Row {
    const char* name;
    std::vector<const char*> answers;  // per prompt: name or password typed, "" cancels
    int32_t result;
  } rows[] = {
      {"name and password typed", {"Ann", "secret"}, 0},
      {"cancelled", {""}, 4017},
      {"refused again", {"Ann", "wrong"}, 4197},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)platform::fs::deleteFile(Settings());
    for (const char* answer : r.answers) {
      ui::script().add(ui::driveDialog("PASSWORD", [answer](ui::DialogDriver& d) {
        if (*answer == '\0') {
          ASSERT_TRUE(d.press(ui::IDCANCEL).ok());
          return;
        }
        ASSERT_TRUE(d.type(d.visible(4104) ? 4104 : 4101, answer).ok());
        ASSERT_TRUE(d.press(ui::IDOK).ok());
      }));
    }
    EXPECT_EQ(RunExport(), r.result);
    if (env_.phase != kPhaseFinish || r.result != 0) {
      env_.phase = kPhaseFinish;
      (void)Step();
    }
    const std::string user = platform::profile::getString(Settings(), "Settings", "UserName", "?");
    const std::string stored = platform::profile::getString(Settings(), "Settings", "UserPassword", "?");
    if (r.result == 0) {
      // Kept for the next session, the password enciphered.
      EXPECT_EQ(user, "Ann");
      char plain[64] = {};
      ASSERT_EQ(DecryptPasswordText(stored.c_str(), plain, sizeof plain), 0) << stored;
      EXPECT_STREQ(plain, "secret");
      EXPECT_EQ(stored.find("secret"), std::string::npos);
    } else {
      EXPECT_EQ(user, "");
    }
  }
  EXPECT_EQ(test_log::LogCount(".4017 "), 0u) << test_log::Log();
}

TEST_F(Cvxact3Test, SessionGateAgainstARunningContactManager) {
  struct Row {
    const char* setting;  // nullptr: absent
    bool running;
    int32_t result;
  } rows[] = {{nullptr, false, 0}, {nullptr, true, 4160}, {"0", true, 4160}, {"1", true, 0},
              {"7", true, 0},     {"abc", true, 4160},   {"0", false, 0}};
  auto cls = ui::registerClass("ACT3.0FrameClass", [](ui::HWND h, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
    return ui::defWindowProc(h, m, w, l);
  });
  ASSERT_TRUE(cls.ok());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.setting ? r.setting : "absent") + (r.running ? " running" : ""));
    (void)platform::fs::deleteFile(root() + "/cvxact3.cfg");
    if (r.setting) {
      ASSERT_TRUE(
          platform::profile::writeString(root() + "/cvxact3.cfg", "Engineering", "ACTcanberunning", r.setting).ok());
    }
    ui::HWND frame = 0;
    if (r.running) {
      auto w = ui::createWindow(ui::CreateParams{"ACT3.0FrameClass", "ACT!"});
      ASSERT_TRUE(w.ok());
      frame = *w;
    }
    EXPECT_EQ(entries_[2](&env_), r.result);
    EXPECT_EQ(entries_[3](&env_), 0);
    if (frame) {
      ASSERT_TRUE(ui::destroyWindow(frame).ok());
    }
  }
}

TEST(ActSettingsPaths, SessionAndSystemFiles) {
  const std::string root = ::testing::PlatformHomeTest::root();
  ASSERT_TRUE(platform::makeFolders(root + "/s/Work.CFG").ok());
  struct Row {
    std::string folder, profile, expected;
  } rows[] = {{root + "/s", "", root + "/s/cvxact3.cfg"},
              {root + "/s/", "", root + "/s/cvxact3.cfg"},
              {root + "/s", "Work", root + "/s/Work.CFG/cvxact3.cfg"},
              {root + "/s/", "Home", root + "/s/cvxact3.cfg"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder + " " + r.profile);
    EXPECT_EQ(SessionSettingsPath(r.folder, r.profile), r.expected);
  }
  TranslatorEnv env;
  EXPECT_EQ(SystemSettingsPath(env), "cvxact3.cfg");  // no folder
  std::snprintf(env.sessionFolder, sizeof env.sessionFolder, "%s/s", root.c_str());
  std::strcpy(env.importSideName, "ACT3");
  EXPECT_EQ(SystemSettingsPath(env), root + "/s/ACT3.CFG");
  env.profileInUse = 1;
  std::strcpy(env.profileName, "Work");
  EXPECT_EQ(SystemSettingsPath(env), root + "/s/Work.CFG/ACT3.CFG");
  env.direction = 1;  // the export side's name, none here
  EXPECT_EQ(SystemSettingsPath(env), "cvxact3.cfg");
}

TEST(ActSettingsFile, DefaultsWriteBackAndTheStoredPassword) {
  const std::string path = ::testing::PlatformHomeTest::root() + "/ACT3.CFG";
  ActSettings fresh = ActSettings::Load(path, "Default Contact");
  EXPECT_EQ(fresh.defaultCountryCode, "1");
  EXPECT_EQ(fresh.database.phoneFormat, 3);
  EXPECT_EQ(fresh.database.exportEmailCarrier, 1);
  EXPECT_EQ(fresh.database.defaultRecord, "Default Contact");
  EXPECT_EQ(platform::profile::getString(path, "Default", "DefaultRecord", ""), "Default Contact");
  EXPECT_EQ(platform::profile::getString(path, "Settings", "DefaultEmailCarrier", ""), "Other");

  struct Row {
    std::string password;
    size_t digits;  // of the stored form
  } rows[] = {{"", 0}, {"12345678", 16}, {"123456789", 32}, {std::string(120, 'p'), 240}, {std::string(121, 'p'), 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.password.size());
    ActSettings s = fresh;
    s.userName = "Ann";
    s.password = r.password;
    s.SaveLogin(path);
    EXPECT_EQ(platform::profile::getString(path, "Settings", "UserPassword", "?").size(), r.digits);
    EXPECT_EQ(ActSettings::Load(path, "").password, r.digits ? r.password : "");
  }
  EXPECT_EQ(platform::fs::attributes(path).exists, true);
  // A stored form that does not decipher is no password; a number that is not one is 0; a name from the file
  // wins over the resource library's.
  ASSERT_TRUE(platform::profile::writeString(path, "Settings", "UserPassword", "0123456789abcdef01234567").ok());
  ASSERT_TRUE(platform::profile::writeString(path, "Default", "PhoneFormat", "abc").ok());
  ASSERT_TRUE(platform::profile::writeString(path, "Default", "DefaultRecord", "  Ours  ").ok());
  ActSettings odd = ActSettings::Load(path, "Default Contact");
  EXPECT_EQ(odd.password, "");
  EXPECT_EQ(odd.database.phoneFormat, 0);
  EXPECT_EQ(odd.database.defaultRecord, "Ours");
}

TEST(Cvxact3Module, RefusesToLoadWithoutItsResourceLibrary) {
  const std::string lone = ::testing::PlatformHomeTest::root() + "/lone";
  ASSERT_TRUE(platform::makeFolders(lone).ok());
  ASSERT_TRUE(platform::fs::copyFile(std::string(NIMBO_BIN_DIR) + "/CVXACT3.dll", lone + "/CVXACT3.dll", false).ok());
  ui::testing::allowUnanswered();
  auto loaded = platform::module::load(lone + "/CVXACT3.dll");
  EXPECT_FALSE(loaded.ok());
  // The box names the library and the reason.
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(record.ok());
  bool shown = false;
  for (const auto& line : *record) {
    auto text = line.field("text");
    if (line.event == "box" && text && text->rfind("cvxact3res.dll: ", 0) == 0) shown = true;
  }
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace translator::act
