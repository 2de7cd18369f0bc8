// File: hotsync/conduit_test.cpp
// The conduits (the real CondDate.dll … CondMail.dll, CondNotify.dll and the vendor's conduit of the HotSync
// Manager stand-in) over registry fixtures, with a scripted link server.
#include <unistd.h>

#include "outside/hotsync/api.h"
#include "outside/hotsync/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"
#include "cvutil/hotsync_registry.h"
#include "hotsync/bridge_fixture.h"
#include "platform/base/text.h"

#include <set>

namespace hotsync::testing {
namespace {

using outside::hotsync::HotSyncProperties;

constexpr const char* kEnable = "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\\Enable PalmDesktop\\";

class ConduitTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    hs_ = root() + "/HS/";
    ASSERT_TRUE(platform::makeFolders(hs_ + "AnnF"));
    ASSERT_EQ(::symlink((bin() + "/VendorConduit.dll").c_str(), (hs_ + "datcn20.dll").c_str()), 0);
    ASSERT_EQ(::symlink((bin() + "/VendorConduit.dll").c_str(), (hs_ + "Mail20.dll").c_str()), 0);
    auto core = reg::Key::create(reg::Root::CurrentUser, std::string(kPilot) + "\\Core");
    ASSERT_TRUE(core && core->setString("HotSyncPath", hs_ + "HotSync.exe"));
    for (const char* app : {"DateBook", "MemoPad", "Email", "AddressBook", "TodoList", "Expense"})
      productKey(app, "Ann");
    conduitKey("Component0", creatorCode("date"), {{"Conduit", "datcn20.dll"}});
    conduitKey("ApplicationMail", creatorCode("mail"), {{"Conduit", "Mail20.dll"}});
    auto fx = outside::hotsync::Fixture::open();
    ASSERT_TRUE(fx);
    hotsync_.emplace(std::move(*fx));
    // HotSync Manager holds the notify module for the whole HotSync, as a notifier.
    notify_ = load("CondNotify.dll");
  }

  static void productKey(const std::string& app, const std::string& user) {
    conduitKey("ApplicationCorvane" + app, 0, {{"UserName", user}, {"GUID", platform::com::toString(kScriptedLinkClsid)}});
  }
  static void useRedirector(const char* app, std::optional<std::string> value) {
    if (auto clsid = reg::Key::create(reg::Root::ClassesRoot, "CLSID")) (void)clsid->deleteTree(std::string(kEnable + 6) + app);
    if (!value) return;
    auto k = reg::Key::create(reg::Root::ClassesRoot, std::string(kEnable) + app + "\\UseRedirector");
    ASSERT_TRUE(k && k->setString("", *value));
  }

  // One OpenConduit of conduit for a database; properties as HotSync Manager fills them.
  int32_t open(const char* conduit, uint32_t creator, const char* database, const char* file0, bool silent = true) {
    auto module = load(conduit);
    if (module == nullptr) return -1;
    props_ = HotSyncProperties{};
    std::snprintf(props_.userPath, sizeof props_.userPath, "%sAnnF/datebook/", hs_.c_str());
    std::snprintf(props_.fileName, sizeof props_.fileName, "%s", file0);
    std::snprintf(props_.userFolder, sizeof props_.userFolder, "AnnF");
    database_ = database;
    props_.databaseName = database_.c_str();
    props_.creator = creator;
    props_.silent = silent ? 1 : 0;
    return entry<OpenConduitFn>(module, "OpenConduit")(nullptr, &props_);
  }
  std::vector<std::string> vendorCalls() {
    std::vector<std::string> out;
    auto entries = hotsync_->journal().entries("vendor");
    if (entries)
      for (const auto& e : *entries) out.push_back(e.subject + " " + e.args + " -> " + e.result);
    (void)hotsync_->journal().clear();
    return out;
  }
  std::vector<std::string> translated() {
    std::vector<std::string> out;
    for (const std::string& c : link_.calls)
      if (c.rfind("TranslateSection", 0) == 0) out.push_back(c);
    link_.calls.clear();
    return out;
  }

  std::string hs_;
  platform::module::Handle notify_ = nullptr;
  HotSyncProperties props_;
  std::string database_;
  std::optional<outside::hotsync::Fixture> hotsync_;
};

// Whether a database goes to the vendor's conduit, is synchronised, or is left alone; byte 260 afterwards.
TEST_F(ConduitTest, RedirectMatrix) {
  struct Row {
    const char* name;
    uint32_t creator;
    const char* file0;
    std::optional<std::string> redirector;
    std::optional<std::string> mailSystem;
    const char* outcome;  // "chain", "sync" or "none"
    const char* file0After;
  };
  const uint32_t date = creatorCode("date"), mail = creatorCode("mail");
  const Row rows[] = {
      {"date book handed on", date, "0", "1", {}, "chain", "datebook.dat"},
      {"redirector off: synchronised", date, "0", "0", {}, "sync", "datebook.dat"},
      {"no redirector value: synchronised", date, "0", {}, {}, "sync", "datebook.dat"},
      {"\"10\" does not fit two bytes: synchronised", date, "0", "10", {}, "sync", "datebook.dat"},
      {"product enabled (\"1\"): synchronised", date, "1", "1", {}, "sync", "datebook.dat"},
      {"mail without a mail system: synchronised", mail, "0", "1", {}, "sync", "Mail.dat"},
      {"mail with one: handed on", mail, "0", "1", "Exchange", "chain", "Mail.dat"},
      {"mail with an empty one: synchronised", mail, "0", "1", "", "sync", "Mail.dat"},
      {"unknown creator, \"0\": left alone", creatorCode("abcd"), "0", "1", {}, "none", "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool isMail = row.creator == mail;
    useRedirector(isMail ? "Mail" : "DateBook", row.redirector);
    (void)::unlink((hs_ + "AnnF/sync.ini").c_str());
    if (row.mailSystem) {
      ASSERT_TRUE(platform::fs::writeFile(hs_ + "AnnF/sync.ini", "[Mail]\r\nSystem=" + *row.mailSystem + "\r\n"));
    }
    const int32_t r = open(isMail ? "CondMail.dll" : "CondDate.dll", row.creator, isMail ? "MailDB" : "DatebookDB", row.file0);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(props_.fileName, row.file0After);
    const std::string outcome = !vendorCalls().empty() ? "chain" : !translated().empty() ? "sync" : "none";
    EXPECT_EQ(outcome, row.outcome);
  }
}

// The vendor's conduit sees the rewritten record and its result is HotSync Manager's; with no earlier conduit of
// the creator the search ends (no key is created on the way) with 3060 and no box.
TEST_F(ConduitTest, ChainPassesTheVendorResultAndEndsWhenNoneMatches) {
  useRedirector("DateBook", "1");
  ASSERT_TRUE(hotsync_->settings().set("vendor.OpenConduit", "5"));
  EXPECT_EQ(open("CondDate.dll", creatorCode("date"), "DatebookDB", "0"), 5);
  EXPECT_EQ(vendorCalls(), std::vector<std::string>{"64617465 file=datebook.dat database=DatebookDB -> 5"});

  conduitKey("Component0", 0);  // the product disabled the vendor's entry
  conduitKey("Component1", creatorCode("addr"), {{"Conduit", "addcn20.dll"}});
  (void)boxes();
  EXPECT_EQ(open("CondDate.dll", creatorCode("date"), "DatebookDB", "0", false), 3060);
  EXPECT_TRUE(boxes().empty());
  EXPECT_FALSE(reg::Key::open(reg::Root::CurrentUser, std::string(kPilot) + "\\Component2"));
  EXPECT_TRUE(vendorCalls().empty());
}

// The user text the engine session is begun with. HotSync users are added row by row (users: those added
// before the row runs).
TEST_F(ConduitTest, UserTextTable) {
  struct Row {
    const char* name;
    const char* value;
    std::vector<std::string> users;
    std::string expected;  // "#n": the id of the n-th user added by the rows
  };
  const Row rows[] = {
      {"letters and digits kept", "Ann Lee-2!", {}, "AnnLee2"},
      {"punctuation only, no users", "!!!", {}, "7575"},
      {"punctuation only, no such user", "!!!", {"Bob"}, "!!!"},
      {"punctuation only, users of that name: the first", "--", {"--", "--"}, "#1"},
  };
  auto users = outside::userdata::Store::open();
  ASSERT_TRUE(users);
  std::vector<uint32_t> ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    productKey("DateBook", row.value);
    for (const std::string& u : row.users) ids.push_back(users->addUser(u, "F" + std::to_string(ids.size())).valueOr(0));
    link_.calls.clear();
    EXPECT_EQ(open("CondDate.dll", creatorCode("date"), "DatebookDB", "1"), 0);
    const std::string expected =
        row.expected[0] == '#' ? std::to_string(ids[static_cast<size_t>(row.expected[1] - '0')]) : row.expected;
    ASSERT_FALSE(link_.calls.empty());
    EXPECT_EQ(link_.calls[0].rfind("Startup " + expected + " ", 0), 0u) << link_.calls[0];
  }
}

// The database name picks the section and its report, whichever conduit runs it; byte 4 gives the user folder.
TEST_F(ConduitTest, DatabaseNamePicksTheSection) {
  struct Row {
    const char* database;
    const char* expected;
  };
  const Row rows[] = {
      {"AddressDB", "TranslateSection AnnF local=0 Address.log 8"},
      {"DatebookDB", "TranslateSection AnnF local=0 Datebook.log 1"},
      {"MemoDB", "TranslateSection AnnF local=0 Memo.log 64"},
      {"ToDoDB", "TranslateSection AnnF local=0 ToDo.log 16"},
      {"ExpenseDB", "TranslateSection AnnF local=0 Expense.log 512"},
      {"MailDB", "TranslateSection AnnF local=0 Mail.log 128"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.database);
    EXPECT_EQ(open("CondMemo.dll", creatorCode("date"), row.database, "1"), 0);
    EXPECT_EQ(translated(), std::vector<std::string>{row.expected});
  }
  (void)boxes();
  EXPECT_EQ(open("CondMemo.dll", creatorCode("date"), "datebookdb", "1", false), 3051) << "names compare with case";
  EXPECT_EQ(boxes(), std::vector<std::string>{"The handheld database is not one Nimbo synchronizes."});
  EXPECT_TRUE(translated().empty());
}

// A section failure: its box shows the engine's text unless the HotSync is silent (then local is 0 too); the
// failure is kept, and every later conduit of the HotSync returns 0 without running or showing anything.
TEST_F(ConduitTest, SectionFailureIsShownOnceAndQuietsTheRest) {
  link_.translate = static_cast<HRESULT>(0x80041234u);
  link_.errorText = "The date book could not be read.";
  (void)boxes();
  EXPECT_EQ(open("CondDate.dll", creatorCode("date"), "DatebookDB", "1", false), 0x1234);
  EXPECT_EQ(translated(), std::vector<std::string>{"TranslateSection AnnF local=1 Datebook.log 1"});
  EXPECT_EQ(boxes(), std::vector<std::string>{"The date book could not be read."});

  EXPECT_EQ(open("CondAddr.dll", creatorCode("addr"), "AddressDB", "1", false), 0);
  EXPECT_TRUE(translated().empty());
  EXPECT_TRUE(boxes().empty());

  // The notify module forgets the failure at the end of the HotSync; a silent HotSync shows nothing.
  entry<SetNotifyErrorFn>(notify_, "SetNotifyError")(0);
  EXPECT_EQ(open("CondDate.dll", creatorCode("date"), "DatebookDB", "1", true), 0x1234);
  EXPECT_EQ(translated(), std::vector<std::string>{"TranslateSection AnnF local=0 Datebook.log 1"});
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(link_.alive, 0) << "every conduit stops and releases its link server";
}

TEST_F(ConduitTest, NoHotSyncWindowAndNamesAndVersion) {
  dialog_.reset();
  EXPECT_EQ(open("CondTodo.dll", creatorCode("todo"), "ToDoDB", "1"), 3052);
  EXPECT_TRUE(translated().empty());

  auto module = load("CondExpe.dll");
  char name[64];
  EXPECT_EQ(entry<GetConduitNameFn>(module, "GetConduitName")(name, sizeof name), 0);
  EXPECT_STREQ(name, "Nimbo Expense");
  EXPECT_EQ(entry<GetConduitNameFn>(module, "GetConduitName")(name, 6), 0);
  EXPECT_STREQ(name, "Nimbo");
  EXPECT_EQ(entry<GetConduitVersionFn>(module, "GetConduitVersion")(), 512);
}

}  // namespace
}  // namespace hotsync::testing

namespace hotsync::testing {
namespace {

// CondRes names what the product's set-up writes: the keys, the values of a product conduit key, the
// notifier's file and the database names of the conduit keys.
TEST_F(BridgeTest, CondResNamesWhatTheSetUpWrites) {
  auto res = load("CondRes.dll");
  ASSERT_NE(res, nullptr);
  auto text = [&](uint32_t id) { return resString(res, id).value_or("<missing>"); };
  EXPECT_EQ(text(res::kConduitRoot), cvutil::kPilotDesktopKey);
  EXPECT_EQ(text(res::kPilotRoot), cvutil::kPilotDesktopKey);
  EXPECT_EQ(text(res::kHotSyncManagerKey), cvutil::kHotSyncManagerKey);
  EXPECT_TRUE(platform::text::equalNoCase(text(res::kNotifyModuleFile), cvutil::kNotifyModuleFile));

  std::set<std::string> remote, names;
  for (int32_t app : {cvutil::kAppDateBook, cvutil::kAppAddressBook, cvutil::kAppTodoList, cvutil::kAppMemoPad,
                      cvutil::kAppMail, cvutil::kAppExpense}) {
    SCOPED_TRACE(app);
    ASSERT_EQ(cvutil::InstallProductConduit(app, "/opt/nimbo", "{97D4C000-93C0-11D3-8B0F-00105A0D3AD9}", "Ann", true), 0);
    std::string key;
    ASSERT_EQ(cvutil::ConduitKeyName(app, false, key), 0);
    auto k = reg::Key::open(reg::Root::CurrentUser, text(res::kConduitRoot) + "\\" + key, reg::Access::Read);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->getString(text(res::kUserValue)).valueOr(""), "Ann");
    EXPECT_EQ(k->getString(text(res::kGuidValue)).valueOr(""), "{97D4C000-93C0-11D3-8B0F-00105A0D3AD9}");
    EXPECT_EQ(k->getString(text(res::kEnabledValue)).valueOr(""), "1");
    EXPECT_EQ(k->getDword(text(res::kCreatorValue)).valueOr(0), cvutil::CreatorForApplication(app));
    remote.insert(k->getString("Remote0").valueOr(""));
  }
  for (const Section& s : kSections) names.insert(text(s.databaseId));
  EXPECT_EQ(names, remote);
}

}  // namespace
}  // namespace hotsync::testing
