// File: organizer/api/verdel_api_test.cpp
// VerdelApi through COM against the orgapi32 stand-in, with the engine's IUtility and ILegacyErrorLog as the
// log: the session, the choice of a section, the data file and the stored passwords.
#include "organizer/api/verdel_api.h"
#include "organizer/api/verdel_api_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/services.h"
#include "organizer/api/internal/labels.h"
#include "outside/common/control.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/env.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace organizer {
namespace {

using testing_fixture::VerdelApiTest;
namespace com = platform::com;
namespace reg = platform::reg;
namespace orgfx = outside::orgapi32;
using com::ComPtr;

TEST_F(VerdelApiTest, SectionKindsAndRecordTypes) {
  const struct {
    int32_t type, sub, code;
  } rows[] = {{0, 0, 256}, {0, 1, 1536}, {0, 2, 512}, {0, 7, 256}, {3, 0, 1024}, {4, 0, 768},
              {4, 9, 1792},  {6, 0, 1296}, {5, 0, 0},    {-1, 0, 0}};
  auto a = api();
  for (const auto& r : rows) {
    int32_t code = -5;
    EXPECT_EQ(a->ToOrgSectionType(r.type, r.sub, &code), S_OK);
    EXPECT_EQ(code, r.code) << r.type << "/" << r.sub;
    const bool accepted = r.type == 0 || r.type == 3 || r.type == 4 || r.type == 6;
    EXPECT_EQ(a->SetRecordType(r.type, r.sub, nullptr, 0), accepted ? S_OK : E_FAIL) << r.type;
  }
  int32_t mode = 7;
  EXPECT_EQ(a->SetSyncMode(123, &mode), S_OK);
  EXPECT_EQ(mode, 0);
  int32_t count = 9;
  EXPECT_EQ(a->GetRecordCount(&count), S_OK);
  EXPECT_EQ(count, 0) << "no section open";
  EXPECT_EQ(a->CreateRecord(), S_OK);
  EXPECT_EQ(a->EndCleanseRecord(), S_OK);
  EXPECT_EQ(a->GetRecordID(nullptr), E_POINTER);
  EXPECT_EQ(com::toString(IVerdelApi::kIid), "{CAA24AF1-D73F-11D2-BBAB-00105A0D3A46}");
  CLSID clsid{};
  EXPECT_EQ(com::clsidFromProgId("api.api", &clsid), S_OK);
  EXPECT_EQ(com::toString(clsid), "{20A127C8-D73F-11D2-BBAB-00105A0D3A46}");
}

// One matching section is opened without a dialog and written back; a second object in the same session only
// opens the section; a repeated StartUp of one object opens nothing again.
TEST_F(VerdelApiTest, SessionOpensTheOnlyMatchingSectionOnce) {
  ASSERT_TRUE(file().add("Calendar", {{8, orgfx::textValue("Dentist")}}));
  ASSERT_TRUE(file().add("Calendar", {{8, orgfx::textValue("Lunch")}}));
  ComPtr<IVerdelApi> first;
  ASSERT_EQ(start(first, 0, 0), S_OK);
  EXPECT_STREQ(session_.szSection, "Calendar");
  EXPECT_NE(session_.hApiSession, 0);
  EXPECT_NE(session_.hDataFile, 0);
  int32_t count = 0;
  EXPECT_EQ(first->GetRecordCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(calls("org.101"), 1u);
  EXPECT_EQ(calls("org.300"), 2u) << "the section and \"__REMINDER\"";
  ASSERT_EQ(hub_->log().size(), 1u);
  EXPECT_EQ(hub_->log()[0].kind, cvengine::LogEntry::Kind::kTrace);

  EXPECT_EQ(first->StartUp(nullptr, nullptr, &session_, 0, utility_.get()), S_OK);
  EXPECT_EQ(calls("org.300"), 2u) << "the open section is used again";
  EXPECT_EQ(first->ShutDown(0), S_OK);
  EXPECT_EQ(calls("org.303"), 2u);

  ComPtr<IVerdelApi> second;
  ASSERT_EQ(start(second, 0, 0), S_OK);
  EXPECT_EQ(calls("org.101"), 1u) << "a live session is not started again";
  EXPECT_EQ(calls("org.200"), 1u);
  EXPECT_EQ(calls("org.300"), 4u);
  EXPECT_EQ(second->ShutDown(0), S_OK);
  EXPECT_EQ(second->CloseApi(), S_OK);
  EXPECT_EQ(calls("org.204"), 1u);
  EXPECT_EQ(calls("org.102"), 1u);
}

// Several matching sections: the first when unattended, the dialog's choice when attended; no match ends with
// 4017 and no dialog; Cancel, OK without a name and a dialog that cannot be shown end the choice.
TEST_F(VerdelApiTest, SectionChoice) {
  ASSERT_TRUE(file().addSection("Work", "Calendar"));
  ASSERT_TRUE(file().db().exec("DELETE FROM sections WHERE name = 'Anniversary'"));
  struct Row {
    const char* name;
    int32_t type, sub;
    bool unattended;
    const char* rule;  // "" = no rule (a dialog would fail the test)
    HRESULT result;
    const char* section;
  };
  const Row rows[] = {
      {"unattended takes the first", 0, 0, true, "", S_OK, "Calendar"},
      {"attended asks", 0, 0, false, "dialog SECTION module=VerdelApi.DLL select 302 \"Work\" press OK", S_OK, "Work"},
      {"attended takes the preselected first", 0, 0, false, "dialog SECTION press OK", S_OK, "Calendar"},
      {"OK with nothing selected counts as Cancel", 0, 0, false, "dialog SECTION unselect 302 press OK",
       reported(4017), ""},
      {"cancel", 0, 0, false, "dialog SECTION press Cancel", reported(4017), ""},
      {"closed", 0, 0, false, "dialog SECTION close", reported(4017), ""},
      {"cannot show", 0, 0, false, "dialog SECTION cannot-show", reported(4031), ""},
      {"no match, attended", 0, 1, false, "", reported(4017), ""},
      {"no match, unattended", 0, 1, true, "", reported(4017), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (*r.rule) answer(r.rule);
    session_.bUnattended = r.unattended;
    session_.szSection[0] = '\0';
    ComPtr<IVerdelApi> a;
    EXPECT_EQ(start(a, r.type, r.sub), r.result);
    EXPECT_STREQ(session_.szSection, r.section);
    if (r.result != S_OK) {
      EXPECT_EQ(lastId(), r.result == reported(4017) ? 4017 : 4031);
    }
    a->ShutDown(0);
  }
  EXPECT_EQ(platform::ui::testing::unansweredCount(), 0);
}

TEST_F(VerdelApiTest, SectionListFailureAndSectionFaults) {
  file();
  ASSERT_TRUE(control_->faults().add("fault org.706 1 value=-1"));
  EXPECT_EQ(start(0, 0), reported(4033));
  EXPECT_EQ(lastId(), 4033);
  ASSERT_TRUE(control_->faults().add("fault org.300 1 fail"));
  EXPECT_EQ(start(0, 0), reported(4033));
  ASSERT_TRUE(control_->faults().add("fault org.406 1 value=0"));
  EXPECT_EQ(start(0, 0), reported(4005));
  EXPECT_EQ(start(0, 0), S_OK);
}

// Labels: a table label first, in table order, then the synthetic ones; renaming through cvxorggs.cfg in the
// current folder.
TEST_F(VerdelApiTest, LabelsAndRenaming) {
  // The index the object keeps answers as the plain look-up does.
  const std::vector<std::string> table = {"UniqID", "Completed", "Subject", "Subject"};
  const std::vector<std::string> none;
  const internal::LabelIndex index(table), empty(none);
  struct Case {
    const internal::LabelIndex& index;
    const std::vector<std::string>& table;
    const char* label;
    int32_t at;
  };
  for (const Case& c :
       {Case{index, table, "Completed", 1},  // a field wins over the synthetic label
        Case{index, table, "Subject", 2}, Case{index, table, "subject", -1}, Case{index, table, "AlarmDate", 1001},
        Case{index, table, "Mobile Phone", 1031}, Case{empty, none, "Completed", 1009}}) {
    EXPECT_EQ(internal::lookupLabel(c.table, c.label), c.at) << c.label;
    EXPECT_EQ(c.index.find(c.label), c.at) << c.label;
  }

  // An empty NOTESVER occurs in any FIXVERSIONS, so renaming is on.
  ASSERT_TRUE(platform::fs::writeFile(root() + "/cvxorggs.cfg",
                                      "[VERSION]\nNOTESVER=\n[REMAPFLDS]\nFIXVERSIONS=5.0\n"
                                      "FLDINDEX=(Subject)(Owner)\nSubject=Description\nOwner=\n"));
  file();
  ComPtr<IVerdelApi> a;
  ASSERT_EQ(start(a, 4, 0), S_OK);
  auto check = [&](const char* label) {
    return a->ValidateSingleTodoDate(reinterpret_cast<unsigned char*>(const_cast<char*>(label)));
  };
  EXPECT_EQ(check("Description"), S_OK);
  EXPECT_EQ(check("Subject"), cvengine::logResult(4094, 4094)) << "renamed away";
  EXPECT_EQ(hub_->log().back().text, "Subject");
  EXPECT_EQ(check("Owner"), S_OK) << "an empty new label keeps the old one";
  EXPECT_EQ(check("OrgPriority"), S_OK) << "synthetic";

  ASSERT_TRUE(platform::fs::writeFile(root() + "/cvxorggs.cfg",
                                      "[VERSION]\nNOTESVER=4.6\n[REMAPFLDS]\nFIXVERSIONS=5.0\n"
                                      "FLDINDEX=(Subject)\nSubject=Description\n"));
  ComPtr<IVerdelApi> b;
  ASSERT_EQ(start(b, 4, 0), S_OK);
  EXPECT_EQ(b->ValidateSingleTodoDate(reinterpret_cast<unsigned char*>(const_cast<char*>("Subject"))), S_OK)
      << "renaming is off for a version not listed";
}

TEST_F(VerdelApiTest, ApiInitFailures) {
  file();
  const struct {
    const char* kind;
    int error;
    int32_t id;
  } rows[] = {{"@#$%", 5, 4108}, {"@#$%", -2, 4107}, {"97GS", 0, 4107}, {"97GSNSF", 5, 4176}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    ASSERT_TRUE(control_->faults().add("fault org.101 1 error=" + std::to_string(r.error)));
    std::strcpy(session_.szInstallType, r.kind);
    EXPECT_EQ(start(0, 0), cvengine::logResult(r.id, E_FAIL));
    EXPECT_EQ(lastId(), r.id);
    EXPECT_EQ(hub_->log().back().text,
              "OrgAPIInit(\"\", \"\", 0) failed, lOrgError=" + std::to_string(r.error));
    EXPECT_EQ(session_.hApiSession, 0);
  }
}

TEST_F(VerdelApiTest, OpenErrorsAsMessages) {
  const struct {
    int32_t error, plain, notes;
  } rows[] = {{7, 4039, 4039},   {21, 4039, 4039},  {9, 4031, 4031},   {19, 4031, 4031},  {22, 4031, 4031},
              {10, 4017, 4017},  {13, 4017, 4017},  {18, 4005, 4176},  {54, 4005, 4176},  {63, 4005, 4176},
              {68, 4005, 4176},  {90, 4005, 4176},  {44, 4076, 4076},  {89, 4076, 4076},  {45, 4027, 4027},
              {0, 4146, 4146},   {1, 4146, 4146},   {14, 4146, 4146},  {0x10007, 4039, 4039}};
  for (const auto& r : rows) {
    EXPECT_EQ(openErrorMessage(r.error, false), r.plain) << r.error;
    EXPECT_EQ(openErrorMessage(r.error, true), r.notes) << r.error;
  }
  file();
  ASSERT_TRUE(control_->faults().add("fault org.200 1 error=45"));
  EXPECT_EQ(start(0, 0), reported(4027));
  EXPECT_EQ(session_.hDataFile, 0);
  // The session lives on without a file; the next pass opens it.
  EXPECT_NE(session_.hApiSession, 0);
  EXPECT_EQ(start(0, 0), S_OK);
  EXPECT_NE(session_.hDataFile, 0);
  EXPECT_EQ(calls("org.101"), 1u);
}

// A file in use opens in mode 3 before an import and mode 2 otherwise.
TEST_F(VerdelApiTest, FileInUseRetriesInAnotherMode) {
  file();
  for (char backup : {char{1}, char{0}}) {
    ASSERT_TRUE(control_->faults().add("fault org.200 1 error=7"));
    ComPtr<IVerdelApi> a;
    ASSERT_EQ(start(a, 0, 0, backup), S_OK);
    auto opens = journal("org.200");
    ASSERT_GE(opens.size(), 2u);
    EXPECT_EQ(opens.back().args, backup ? "mode=3" : "mode=2");
    endSession(a);
  }
}

TEST_F(VerdelApiTest, ConversionStateReopensTheFile) {
  ASSERT_TRUE(file().setNeedsConversion(4));
  ASSERT_EQ(start(0, 0), S_OK);
  EXPECT_EQ(session_.nFileState, 4);
  EXPECT_EQ(calls("org.206"), 1u);
  EXPECT_EQ(calls("org.204"), 1u);
  EXPECT_EQ(calls("org.200"), 2u);
}

TEST_F(VerdelApiTest, TemplatesByInstallKind) {
  const struct {
    const char* kind;
    const char* made;  // nullptr: none
    HRESULT result;
  } rows[] = {{"@#$%", "plain", S_OK}, {"97GS", "97GS", S_OK}, {"97GSNSF", nullptr, reported(4176)}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    (void)platform::fs::deleteFile(path_);
    std::strcpy(session_.szInstallType, r.kind);
    ComPtr<IVerdelApi> a;
    EXPECT_EQ(start(a, 0, 0), r.result);
    if (r.made) {
      auto f = orgfx::OrgFile::open(path_);
      ASSERT_TRUE(f);
      EXPECT_EQ(*f->kind(), r.made);
    } else {
      EXPECT_FALSE(platform::fs::attributes(path_).exists);
    }
    endSession(a);
  }
  // A template that cannot be copied ends the opening with the system's error as code.
  std::strcpy(session_.szInstallType, "@#$%");
  std::strcpy(session_.szDataFile, (home() + "/gone/diary.or5").c_str());
  EXPECT_EQ(start(0, 0), cvengine::logResult(4104, 3));
  EXPECT_EQ(hub_->log().back().text, "CopyFile failed");
  EXPECT_EQ(hub_->log().back().hr, 3);
  session_.hApiSession = 0;
  std::strcpy(session_.szDataFile, path_.c_str());

  // An existing file is never replaced by a template.
  ASSERT_TRUE(file().add("Calendar", {}));
  std::strcpy(session_.szInstallType, "97GS");
  ASSERT_EQ(start(0, 0), S_OK);
  EXPECT_EQ(file().records("Calendar")->size(), 1u);
  EXPECT_EQ(*file().kind(), "plain");
}

TEST_F(VerdelApiTest, BackupNamesAndWhen) {
  EXPECT_EQ(backupPath("/a/b/diary.or5"), "/a/b/diary.bak");
  EXPECT_EQ(backupPath("/a/b.c/diary.2026.or5"), "/a/b.c/diary.bak");
  EXPECT_EQ(backupPath("/a/diary"), "/a/diarybak");
  EXPECT_EQ(backupPath("C:\\org\\x.bak"), "C:\\org\\x.bak");

  // One object opens the file for the export (no backup), then serves the import: the backup comes at the
  // import's StartUp, once per session.
  ASSERT_TRUE(file().add("Calendar", {{8, orgfx::textValue("kept")}}));
  const std::string bak = home() + "/diary.bak";
  ComPtr<IVerdelApi> a;
  ASSERT_EQ(start(a, 0, 0, 0), S_OK);
  EXPECT_FALSE(platform::fs::attributes(bak).exists);
  ASSERT_EQ(a->ShutDown(0), S_OK);
  ASSERT_EQ(start(a, 0, 0, 1), S_OK);
  ASSERT_TRUE(platform::fs::attributes(bak).exists);
  {
    auto copy = orgfx::OrgFile::open(bak);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->records("Calendar")->size(), 1u);
  }
  ASSERT_TRUE(platform::fs::deleteFile(bak));
  ASSERT_EQ(start(0, 0, 1), S_OK);
  EXPECT_FALSE(platform::fs::attributes(bak).exists) << "one backup per session";
  endSession(a);

  // A data file named as its own backup is left as it is.
  path_ = home() + "/x.bak";
  std::strcpy(session_.szDataFile, path_.c_str());
  {
    auto f = orgfx::OrgFile::create(path_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->add("Calendar", {{8, orgfx::textValue("mine")}}));
  }
  EXPECT_EQ(start(0, 0, 1), S_OK) << "a backup that cannot be made does not stop the opening";
  auto f = orgfx::OrgFile::open(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->records("Calendar")->size(), 1u);
  bool reportedBackup = false;
  for (const auto& e : hub_->log()) reportedBackup = reportedBackup || e.messageId == 4132;
  EXPECT_TRUE(reportedBackup);
}

TEST_F(VerdelApiTest, PasswordRounds) {
  ASSERT_TRUE(file().setPassword("pw"));
  // Three wrong answers: 4146, and each confirmed password was stored (the last one stays).
  answer("dialog 201 module=VerdelApi.DLL type 202 \"a\" press OK");
  answer("dialog 201 type 202 \"b\" press OK");
  answer("dialog 201 type 202 \"c\" press OK");
  ComPtr<IVerdelApi> a;
  EXPECT_EQ(start(a, 0, 0), reported(4146));
  EXPECT_EQ(storedPassword(), scramble("c"));
  EXPECT_EQ(calls("org.200"), 4u);
  endSession(a);

  answer("dialog 201 press Cancel");
  EXPECT_EQ(start(a, 0, 0), reported(4017));
  endSession(a);

  // The prompt shows the stored password; the right one opens and is kept for the next session.
  answer("dialog 201 type 202 \"pw\" press OK");
  EXPECT_EQ(start(a, 0, 0), S_OK);
  EXPECT_EQ(storedPassword(), scramble("pw"));
  endSession(a);
  EXPECT_EQ(start(a, 0, 0), S_OK) << "no prompt: the stored password opens it";
  endSession(a);

  // A password byte 0xCF is stored as NUL and read back by length.
  ASSERT_TRUE(file().setPassword("x\xCFy"));
  answer("dialog 201 type 202 \"x\\xCFy\" press OK");
  EXPECT_EQ(start(a, 0, 0), S_OK);
  EXPECT_EQ(storedPassword(), std::string("\xB7\x00\xB6", 3));
  endSession(a);
  EXPECT_EQ(start(a, 0, 0), S_OK);
  endSession(a);

  // No answer at all (an unattended run): the prompt counts as not shown.
  ASSERT_TRUE(file().setPassword("new"));
  platform::ui::testing::allowUnanswered();
  session_.bUnattended = 1;
  EXPECT_EQ(start(a, 0, 0), reported(4031));
}

TEST_F(VerdelApiTest, UnregistrationRemovesStoredPasswords) {
  ASSERT_TRUE(file().setPassword("pw"));
  answer("dialog 201 type 202 \"pw\" press OK");
  ASSERT_EQ(start(0, 0), S_OK);
  ASSERT_TRUE(storedPassword());
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_TRUE(storedPassword()) << "registering again keeps them";
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, kPasswordKey));
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}"));
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, "api.api.2"));
  EXPECT_EQ(DllUnregisterServer(), S_OK) << "always";
}

TEST(ScrambleTest, TwiceIsTheText) {
  const std::string text = "Pa\xCF\x30\xFF word";
  EXPECT_EQ(scramble(scramble(text)), text);
  EXPECT_EQ(scramble("A"), "\x8E");
}

}  // namespace
}  // namespace organizer
