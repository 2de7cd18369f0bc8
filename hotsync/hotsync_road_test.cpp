// File: hotsync/hotsync_road_test.cpp
// The HotSync road end to end: HotSync Manager (HotSync.exe, resident, started by the test) runs a HotSync of
// a UserData user on request; its notifier CondNotify and the six conduits, the link server created by its
// class identifier, the engine, HandLink over the Sync Manager's handheld and NimboXlator over the CAP server
// stand-in on loopback synchronise four sections; mail and expense have no pair.
#include <algorithm>

#include "account/password_cipher.h"
#include "cvutil/hotsync_registry.h"
#include "hotsync/bridge.h"
#include "outside/hotsync/fixture.h"
#include "outside/nimbo/api.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/sync20/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace hotsync::testing {
namespace {

namespace reg = platform::reg;
using outside::hotsync::RunResult;

constexpr const char* kUser = "Ann";
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

struct HandheldDb {
  const char* name;
  uint32_t creator;
};
constexpr HandheldDb kDatabases[] = {{"DatebookDB", creatorCode("date")}, {"AddressDB", creatorCode("addr")},
                                     {"ToDoDB", creatorCode("todo")},     {"MemoDB", creatorCode("memo")},
                                     {"MailDB", creatorCode("mail")},     {"ExpenseDB", creatorCode("exps")}};

class HotSyncRoad : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "intercept_tls_get_addr=0").c_str(), 1);
    // The service, its account, and the product's account and connection settings.
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.addAccount(kUser, "pw").ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kAppointments,
                          {{"SUMMARY", "Dentist"}, {"DTSTART", "20250310T090000"}, {"DTEND", "20250310T100000"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kAppointments,
                          {{"SUMMARY", "Review"}, {"DTSTART", "20250311T140000"}, {"DTEND", "20250311T150000"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kContacts, {{"Family-Name", "Roe"}, {"Given-Name", "Sam"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kContacts, {{"Family-Name", "Ng"}, {"Given-Name", "Lu"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kTasks, {{"SUMMARY", "Buy milk"}, {"PRIORITY", "3"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kTasks, {{"SUMMARY", "Water plants"}, {"PRIORITY", "4"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kNotes, {{"BODY", "Gate code 4711"}}).ok());
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kNotes, {{"BODY", "Packing list"}}).ok());
    }
    auto port = server_.start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    ::testing::recovery::writeServerSettings(bin(), *port);
    {
      auto key = reg::Key::create(reg::Root::CurrentUser, "Software\\Wrenfield\\Nimbo Desktop\\Connection");
      ASSERT_TRUE(key && key->setString("Login ID", kUser) && key->setString("Password", account::encipherText("pw")));
      auto timeouts = reg::Key::create(reg::Root::CurrentUser, platform::kSettingsKey);
      ASSERT_TRUE(timeouts && timeouts->setDword("ConnectTimeoutMs", 30000) && timeouts->setDword("ReceiveTimeoutMs", 30000));
    }
    // The connectors and the link server registered; the engine pairs the service with the handheld.
    for (const std::string& cmd :
         {std::string("comreg NimboXlator.dll"), std::string("comreg HandLink.dll"), std::string("comreg NimboLinkServer.dll"),
          "cvengine-tool register " + platform::com::toString(kOnlineManager),
          std::string("cvengine-tool register ") + "{7EBB4A80-E772-11D2-9068-00104B94F2FF}"}) {
      auto run = ::testing::runTool(cmd);
      ASSERT_EQ(run.status, 0) << cmd << ": " << run.out;
    }
    ASSERT_TRUE(platform::fs::writeFile(root() + "/pair.txt", "pair add 235 170 on\n"));
    auto paired = ::testing::runTool("cvengine-sync-run --settings " + root() + "/pair.txt");
    ASSERT_EQ(paired.status, 0) << paired.out;
    // A HotSync user with a handheld of six databases.
    auto users = outside::userdata::Store::open();
    ASSERT_TRUE(users && users->addUser(kUser, "AnnF"));
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok());
    for (const HandheldDb& db : kDatabases)
      ASSERT_TRUE(handheld->addDatabase({db.name, 0, db.creator}).ok()) << db.name;
    // HotSync Manager installed with the vendor's own conduits, then the product's set-up: the notifier, the
    // product's conduit keys naming the link server, the vendor's entries turned off.
    auto hotsync = outside::hotsync::Fixture::open();
    ASSERT_TRUE(hotsync);
    outside::hotsync::InstallOptions options;
    options.programSource = bin();
    options.vendorEntries = true;
    auto program = hotsync->install(options);
    ASSERT_TRUE(program) << program.error().text();
    program_ = *program;
    ASSERT_EQ(cvutil::RegisterSyncNotifier(bin().c_str()), 0);
    const std::string guid = linkServerClsid();
    ASSERT_FALSE(guid.empty());
    std::vector<uint32_t> creators;
    for (int32_t app : {cvutil::kAppDateBook, cvutil::kAppAddressBook, cvutil::kAppTodoList, cvutil::kAppMemoPad,
                        cvutil::kAppMail, cvutil::kAppExpense}) {
      ASSERT_EQ(cvutil::InstallProductConduit(app, bin().c_str(), guid.c_str(), kUser, true), 0);
      creators.push_back(cvutil::CreatorForApplication(app));
    }
    (void)cvutil::DisableOtherConduits(creators.data(), static_cast<int32_t>(creators.size()));
    hotsync_.emplace(std::move(*hotsync));
    auto started = platform::process::start(program_, "", platform::process::kShowDefault, false);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(platform::clock::waitUntil(30000, [] { return outside::hotsync::Fixture::isRunning(); }));
  }
  void TearDown() override {
    if (hotsync_) {
      for (const auto& s : hotsync_->starts().valueOr({}))
        if (auto p = platform::process::open(std::stoi(s.subject))) (void)p->terminate(1);
    }
  }

  // The class identifier of the program folder's link server, as its registration wrote it.
  std::string linkServerClsid() {
    auto module = platform::module::load(bin() + "/NimboLinkServer.dll");
    if (!module) return {};
    CLSID id{};
    auto fn = platform::module::symbol(*module, "GetDynamicClsID");
    const HRESULT hr = fn ? reinterpret_cast<HRESULT (*)(CLSID*)>(*fn)(&id) : E_FAIL;
    platform::module::free(*module);
    return SUCCEEDED(hr) ? platform::com::toString(id) : std::string();
  }

  RunResult hotSync(int type = 0) {
    auto r = hotsync_->requestSync({kUser, type, false, true}, 120000);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RunResult{};
  }
  static std::string results(const RunResult& r) {
    std::string out;
    for (const auto& c : r.conduits) out += c.key + "=" + c.result + " ";
    return out;
  }

  // The service's items of the four classes as text, in a fixed order.
  static std::string serviceText() {
    outside::nimbo::Fixture fx;
    std::vector<std::string> lines;
    for (int cls : {outside::nimbo::kAppointments, outside::nimbo::kTasks, outside::nimbo::kContacts, outside::nimbo::kNotes}) {
      for (const auto& item : fx.items(kUser, cls).valueOr({})) {
        std::string line = std::to_string(cls) + ":";
        auto pairs = item.pairs;
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& p : pairs) line += " " + p.name + "=" + p.value;
        lines.push_back(line);
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  static std::string handheldText() {
    auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    return fx ? fx->dump().valueOr("") : std::string();
  }
  static size_t handheldRecords(const char* db) {
    auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    return fx ? fx->records(db).valueOr({}).size() : 0;
  }

  outside::nimbo::Server server_;
  std::string program_;
  std::optional<outside::hotsync::Fixture> hotsync_;
};

TEST_F(HotSyncRoad, FourSectionsTravelAndASecondHotSyncMovesNothing) {
  RunResult first = hotSync();
  EXPECT_EQ(first.status, 0) << first.note << "\n" << first.text();
  ASSERT_EQ(first.conduits.size(), 6u) << first.text();
  for (const auto& c : first.conduits) {
    EXPECT_EQ(c.result, "0") << c.key;
    EXPECT_EQ(c.version, 512) << c.key;
  }
  for (const char* db : {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"}) EXPECT_EQ(handheldRecords(db), 2u) << db;
  for (const char* db : {"MailDB", "ExpenseDB"}) EXPECT_EQ(handheldRecords(db), 0u) << db;

  // A memo deleted on the handheld goes to the service; then a HotSync changes nothing on either side.
  {
    auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(fx.ok());
    auto memos = fx->records("MemoDB");
    ASSERT_TRUE(memos.ok() && !memos->empty());
    ASSERT_TRUE(fx->handheldDelete("MemoDB", memos->front().uid).ok());
  }
  RunResult second = hotSync();
  EXPECT_EQ(second.status, 0) << second.text();
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 1u);
  const std::string service = serviceText(), handheld = handheldText();
  RunResult third = hotSync();
  EXPECT_EQ(third.status, 0) << third.text();
  EXPECT_EQ(serviceText(), service);
  EXPECT_EQ(handheldText(), handheld);
}

// The date book fails in the engine (the handheld refuses to open its database): the failure is HotSync
// Manager's result, the later conduits stay quiet (a memo deleted on the handheld is not synchronised), and
// the next HotSync runs every section again.
TEST_F(HotSyncRoad, EngineFailureInTheDateBookQuietsTheRestUntilTheNextHotSync) {
  ASSERT_EQ(hotSync().status, 0);
  auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
  ASSERT_TRUE(fx.ok());
  auto memos = fx->records("MemoDB");
  ASSERT_TRUE(memos.ok() && !memos->empty());
  ASSERT_TRUE(fx->handheldDelete("MemoDB", memos->front().uid).ok());
  ASSERT_TRUE(fx->faults().add("fault sync.26 * match=DatebookDB fail").ok());

  RunResult failed = hotSync();
  EXPECT_NE(failed.status, 0) << failed.text();
  EXPECT_NE(failed.note.find("ApplicationCorvaneDateBook"), std::string::npos) << failed.note;
  for (const auto& c : failed.conduits)
    if (c.key != "ApplicationCorvaneDateBook") EXPECT_EQ(c.result, "0") << c.key;
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 2u)
      << "the memo pad ran after the failure";

  ASSERT_TRUE(fx->faults().clear().ok());
  RunResult next = hotSync();
  EXPECT_EQ(next.status, 0) << next.text();
  EXPECT_EQ(outside::nimbo::Fixture().items(kUser, outside::nimbo::kNotes).valueOr({}).size(), 1u);
}

}  // namespace
}  // namespace hotsync::testing
