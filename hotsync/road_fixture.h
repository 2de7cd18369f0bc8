// File: hotsync/road_fixture.h
// The HotSync road's set-up, shared by its end-to-end test and its crash matrix: in the current home, a CAP
// server stand-in account with two items in each of four classes, the product's account and connection
// settings, the connectors and the link server registered, the engine pairing the service with the handheld,
// a UserData user "Ann" (folder "AnnF") whose handheld has the six databases, HotSync Manager installed with
// the vendor's conduits, and the product's set-up (notifier, conduit keys naming the link server, the vendor's
// entries turned off). Both stores read back as text.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/password_cipher.h"
#include "cvutil/hotsync_registry.h"
#include "hotsync/bridge.h"
#include "outside/hotsync/fixture.h"
#include "outside/nimbo/api.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/sync20/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace hotsync::testing {

namespace reg = platform::reg;

inline constexpr const char* kUser = "Ann";
inline constexpr CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

struct HandheldDb {
  const char* name;
  uint32_t creator;
};
inline constexpr HandheldDb kDatabases[] = {{"DatebookDB", creatorCode("date")}, {"AddressDB", creatorCode("addr")},
                                            {"ToDoDB", creatorCode("todo")},     {"MemoDB", creatorCode("memo")},
                                            {"MailDB", creatorCode("mail")},     {"ExpenseDB", creatorCode("exps")}};

// Children (HotSync Manager, the tools) run without the sanitizer's TLS interception (see the address-book
// road's crash matrix for why).
inline void childrenWithoutTlsInterception() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string now = asan ? asan : "";
  if (now.find("intercept_tls_get_addr=0") != std::string::npos) return;
  ::setenv("ASAN_OPTIONS", ((now.empty() ? "" : now + ":") + "intercept_tls_get_addr=0").c_str(), 1);
}

// Starts server on the current home's store and points the product's settings file (in bin) at it.
inline void serve(outside::nimbo::Server& server, const std::string& bin) {
  ::testing::recovery::startServer(server, bin);
}

// The class identifier of bin's link server, as its registration wrote it ("" when it cannot be read).
inline std::string linkServerClsid(const std::string& bin) {
  auto module = platform::module::load(bin + "/NimboLinkServer.dll");
  if (!module) return {};
  CLSID id{};
  auto fn = platform::module::symbol(*module, "GetDynamicClsID");
  const HRESULT hr = fn ? reinterpret_cast<HRESULT (*)(CLSID*)>(*fn)(&id) : E_FAIL;
  platform::module::free(*module);
  return SUCCEEDED(hr) ? platform::com::toString(id) : std::string();
}

// Sets the road up in the current home (see the head of the file); returns HotSync Manager's program path.
inline std::string setUpRoad(const std::string& bin, const std::string& root) {
  childrenWithoutTlsInterception();
  {
    outside::nimbo::Fixture fx;
    EXPECT_TRUE(fx.addAccount(kUser, "pw").ok());
    using outside::nimbo::Pair;
    const std::vector<std::pair<int, std::vector<Pair>>> items = {
        {outside::nimbo::kAppointments, {{"SUMMARY", "Dentist"}, {"DTSTART", "20250310T090000"}, {"DTEND", "20250310T100000"}}},
        {outside::nimbo::kAppointments, {{"SUMMARY", "Review"}, {"DTSTART", "20250311T140000"}, {"DTEND", "20250311T150000"}}},
        {outside::nimbo::kContacts, {{"Family-Name", "Roe"}, {"Given-Name", "Sam"}}},
        {outside::nimbo::kContacts, {{"Family-Name", "Ng"}, {"Given-Name", "Lu"}}},
        {outside::nimbo::kTasks, {{"SUMMARY", "Buy milk"}, {"PRIORITY", "3"}}},
        {outside::nimbo::kTasks, {{"SUMMARY", "Water plants"}, {"PRIORITY", "4"}}},
        {outside::nimbo::kNotes, {{"BODY", "Gate code 4711"}}},
        {outside::nimbo::kNotes, {{"BODY", "Packing list"}}}};
    for (const auto& [cls, pairs] : items) EXPECT_TRUE(fx.seed(kUser, cls, pairs).ok());
  }
  {
    auto key = reg::Key::create(reg::Root::CurrentUser, "Software\\Wrenfield\\Nimbo Desktop\\Connection");
    EXPECT_TRUE(key && key->setString("Login ID", kUser) && key->setString("Password", account::encipherText("pw")));
    // A refused or dropped exchange fails at once; the time-outs are generous for a machine under load.
    auto timeouts = reg::Key::create(reg::Root::CurrentUser, platform::kSettingsKey);
    EXPECT_TRUE(timeouts && timeouts->setDword("ConnectTimeoutMs", 30000) && timeouts->setDword("ReceiveTimeoutMs", 30000));
  }
  auto registered = ::testing::registerModules({"NimboXlator.dll", "HandLink.dll", "NimboLinkServer.dll"});
  EXPECT_EQ(registered.status, 0) << registered.out;
  for (const std::string& cmd : {"cvengine-tool register " + platform::com::toString(kOnlineManager),
                                 std::string("cvengine-tool register {7EBB4A80-E772-11D2-9068-00104B94F2FF}")}) {
    auto run = ::testing::runTool(cmd);
    EXPECT_EQ(run.status, 0) << cmd << ": " << run.out;
  }
  EXPECT_TRUE(platform::fs::writeFile(root + "/pair.txt", "pair add 235 170 on\n"));
  auto paired = ::testing::runTool("cvengine-sync-run --settings " + root + "/pair.txt");
  EXPECT_EQ(paired.status, 0) << paired.out;
  auto users = outside::userdata::Store::open();
  EXPECT_TRUE(users && users->addUser(kUser, "AnnF"));
  auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
  EXPECT_TRUE(handheld.ok());
  if (!handheld.ok()) return {};
  for (const HandheldDb& db : kDatabases) EXPECT_TRUE(handheld->addDatabase({db.name, 0, db.creator}).ok()) << db.name;
  auto hotsync = outside::hotsync::Fixture::open();
  EXPECT_TRUE(hotsync);
  if (!hotsync) return {};
  outside::hotsync::InstallOptions options;
  options.programSource = bin;
  options.vendorEntries = true;
  auto program = hotsync->install(options);
  EXPECT_TRUE(program) << program.error().text();
  EXPECT_EQ(cvutil::RegisterSyncNotifier(bin.c_str()), 0);
  const std::string guid = linkServerClsid(bin);
  EXPECT_FALSE(guid.empty());
  std::vector<uint32_t> creators;
  for (int32_t app : {cvutil::kAppDateBook, cvutil::kAppAddressBook, cvutil::kAppTodoList, cvutil::kAppMemoPad,
                      cvutil::kAppMail, cvutil::kAppExpense}) {
    EXPECT_EQ(cvutil::InstallProductConduit(app, bin.c_str(), guid.c_str(), kUser, true), 0);
    creators.push_back(cvutil::CreatorForApplication(app));
  }
  (void)cvutil::DisableOtherConduits(creators.data(), static_cast<int32_t>(creators.size()));
  return program ? *program : std::string();
}

// The service's items of the four classes in home as text (server ids left out), sorted.
inline std::string serviceText(const platform::Home& home = platform::Home::current()) {
  outside::nimbo::Fixture fx{home};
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

// The handheld's records in home as text: database, category, attributes and bytes (record ids left out),
// sorted per database.
inline std::string handheldText(const platform::Home& home = platform::Home::current()) {
  auto fx = outside::sync20::Fixture::open(home, kUser);
  if (!fx.ok()) return "unreadable\n";
  std::vector<std::string> lines;
  for (const HandheldDb& db : kDatabases) {
    for (const auto& r : fx->records(db.name).valueOr({})) {
      std::string hex;
      for (unsigned char c : r.data) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      lines.push_back(std::string(db.name) + " cat=" + std::to_string(r.category) + " attr=" +
                      std::to_string(r.attributes) + " " + hex);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline size_t handheldRecords(const char* db) {
  auto fx = outside::sync20::Fixture::open(platform::Home::current(), kUser);
  return fx.ok() ? fx->records(db).valueOr({}).size() : 0;
}

}  // namespace hotsync::testing
