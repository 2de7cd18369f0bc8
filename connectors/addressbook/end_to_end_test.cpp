// End to end: the engine's synchronisation core runs a pair of the online connector (NimboXlator, CapGate, the
// CAP server stand-in on loopback) and OexLink5 (the WAB32.DLL stand-in) over contacts. After each run both
// stores are dumped as text, one line per contact, and compared with the expected text. Beside it, a pair of
// OexLink5 and MemLink carries values longer than a contact holds.
#include <gtest/gtest.h>

#include <set>

#include "account/password_cipher.h"
#include "account/xlator_util.h"
#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/wab_values.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/wab32/fixture.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace addressbook {
namespace {

using namespace outside::wab32;
using testing::PlatformHomeTest;
constexpr const char* kUser = "Ann";
constexpr int kContacts = outside::nimbo::kContacts;
constexpr int32_t kNimboSystem = 235;
constexpr int32_t kAddressBookSystem = 166;
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// A pair of the address book and another connector in a fresh home: the modules registered, the address
// book installed, the engine's store with both connectors, the pair and its contacts section pair.
class AddressBookPair : public PlatformHomeTest {
 protected:
  // Returns the system pair made (0 when a step failed, reported).
  int64_t makePair(const char* otherModule, const CLSID& otherManager, int32_t systemA, int32_t systemB) {
    for (const char* module : {otherModule, "OexLink5.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      EXPECT_EQ(reg.status, 0) << reg.out;
    }
    EXPECT_TRUE(install(platform::Home::current(), NIMBO_STANDIN_DIR).ok());
    auto wab = Fixture::open();
    EXPECT_TRUE(wab.ok());
    if (!wab.ok()) return 0;
    wab_.emplace(std::move(*wab));
    auto st = cvengine::Store::open(platform::Home::current());
    EXPECT_TRUE(st.ok()) << st.error().text();
    if (!st.ok()) return 0;
    store_ = std::make_unique<cvengine::Store>(std::move(*st));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    for (const CLSID& c : {otherManager, kManagerClsid}) {
      auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub);
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, systemA, systemB, true);
    EXPECT_TRUE(pair.ok()) << pair.error().text();
    if (!pair.ok()) return 0;
    auto q = store_->db().prepare("SELECT id FROM section_pairs WHERE system_pair = ? AND type = 3");
    EXPECT_TRUE(q.ok());
    if (!q.ok()) return 0;
    q->bind(1, *pair);
    EXPECT_TRUE(q->step().valueOr(false)) << "no address-book section pair";
    contacts_ = q->int64(0);
    return *pair;
  }
  static std::string logOf(const cvengine::sync::RunReport& r) {
    std::string out;
    for (const std::string& l : r.log) out += l + "\n";
    return out;
  }

  std::optional<Fixture> wab_;
  std::unique_ptr<cvengine::Store> store_;
  int64_t contacts_ = 0;
};

class AddressBookEndToEnd : public AddressBookPair {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbo_.status().ok());
    ASSERT_TRUE(nimbo_.addAccount(kUser, "pw").ok());
    auto port = server_.start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    platform::Settings s = platform::settings();
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    platform::testing::setSettings(s);
    std::string cfg = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n"
                      "Server URL=127.0.0.1\nPort=" + std::to_string(*port) + "\nURI=/cap\nUse Secure Connection=0\n";
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg", cfg).ok());
    const int64_t pair = makePair("NimboXlator.dll", kOnlineManager, kNimboSystem, kAddressBookSystem);
    ASSERT_NE(pair, 0);
    // The account lives in the engine's storage of the online side.
    XlatorUtil_SetInvokedByRVN(0);
    const std::string scope = cvengine::storageScope(pair, 'A', "default");
    for (const char* key : {"UserName", "Password"}) {
      std::string plain = std::string(key) == "UserName" ? kUser : "pw";
      ASSERT_TRUE(store_->storage().set(scope, "UserInfo", key,
                                        cvengine::StoredValue::ofText(account::encipherText(plain))).ok());
    }
  }

  int32_t run(cvengine::sync::RunReport& report, bool expectFailure = false) {
    int32_t result = cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, &report);
    if (result != 0 && !expectFailure) {
      for (const std::string& line : report.log) ADD_FAILURE() << line;
    }
    return result;
  }

  // "surname|given|company|e-mail 1|e-mail 2|e-mail 3" per live contact, sorted.
  std::string serverText() {
    std::set<std::string> lines;
    auto items = nimbo_.items(kUser, kContacts);
    EXPECT_TRUE(items.ok());
    for (const auto& item : items.valueOr({})) {
      std::string line;
      for (const char* name : {"Family-Name", "Given-Name", "Org-Name", "E-Mail-Work", "E-Mail-Hone", "E-Mail-Other-1"}) {
        std::string value;
        for (const auto& p : item.pairs) {
          if (p.name == name) value = p.value;
        }
        line += (line.empty() && std::string(name) == "Family-Name" ? "" : "|") + value;
      }
      lines.insert(line);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string addressBookText() {
    std::set<std::string> lines;
    auto all = wab_->entries();
    EXPECT_TRUE(all.ok());
    for (const auto& [id, type] : all.valueOr({})) {
      if (type != MAPI_MAILUSER) continue;
      Props p = wab_->props(id).valueOr({});
      auto text = [&](uint32_t tag) {
        auto it = p.find(tag);
        return it == p.end() ? std::string() : std::get<std::string>(it->second);
      };
      std::vector<std::string> list;
      if (auto it = p.find(PR_CONTACT_EMAIL_ADDRESSES); it != p.end()) list = std::get<std::vector<std::string>>(it->second);
      lines.insert(text(PR_SURNAME) + "|" + text(PR_GIVEN_NAME) + "|" + text(PR_COMPANY_NAME) + "|" +
                   text(PR_EMAIL_ADDRESS) + "|" + (list.size() > 1 ? list[1] : "") + "|" +
                   (list.size() > 2 ? list[2] : ""));
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  Id contactNamed(const std::string& surname) {
    for (const auto& [id, type] : wab_->entries().valueOr({})) {
      Props p = wab_->props(id).valueOr({});
      auto it = p.find(PR_SURNAME);
      if (it != p.end() && std::get<std::string>(it->second) == surname) return id;
    }
    return {};
  }
  std::string serverId(const std::string& surname) {
    for (const auto& item : nimbo_.items(kUser, kContacts).valueOr({})) {
      for (const auto& p : item.pairs) {
        if (p.name == "Family-Name" && p.value == surname) return item.serverId;
      }
    }
    return {};
  }

  outside::nimbo::Fixture nimbo_;
  outside::nimbo::Server server_;
};

// First sync both ways; then adds, changes, a conflict and deletions on each side; a third run writes nothing;
// then a run without the address-book library fails with the connector's text and the service loses nothing.
TEST_F(AddressBookEndToEnd, ContactsBothWaysThenChangesThenAQuietRunThenAMissingLibrary) {
  ASSERT_TRUE(nimbo_.seed(kUser, kContacts, {{"Family-Name", "Roe"}, {"Given-Name", "Sam"}, {"Org-Name", "Acme"}}).ok());
  ASSERT_TRUE(nimbo_.seed(kUser, kContacts, {{"Family-Name", "Ng"}, {"Given-Name", "Lu"}, {"E-Mail-Work", "n1@x"},
                                             {"E-Mail-Hone", "n2@x"}, {"E-Mail-Other-1", "n3@x"}}).ok());
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Pat Lee")}, {PR_SURNAME, std::string("Lee")},
                                {PR_GIVEN_NAME, std::string("Pat")}, {PR_EMAIL_ADDRESS, std::string("pat@x")},
                                {PR_CONTACT_EMAIL_ADDRESSES, std::vector<std::string>{"pat@x"}}}).ok());
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Di Dee")}, {PR_SURNAME, std::string("Dee")},
                                {PR_GIVEN_NAME, std::string("Di")}, {PR_EMAIL_ADDRESS, std::string("d1@x")},
                                {PR_CONTACT_EMAIL_ADDRESSES, std::vector<std::string>{"d1@x", "d2@x", "d3@x"}}}).ok());
  ASSERT_TRUE(wab_->addList("Friends").ok());

  cvengine::sync::RunReport first;
  ASSERT_EQ(run(first), 0);
  const std::string afterFirst =
      "Dee|Di||d1@x|d2@x|d3@x\n"
      "Lee|Pat||pat@x||\n"
      "Ng|Lu||n1@x|n2@x|n3@x\n"
      "Roe|Sam|Acme|||\n";
  EXPECT_EQ(serverText(), afterFirst) << logOf(first);
  EXPECT_EQ(addressBookText(), afterFirst) << logOf(first);

  // Changes on each side; the company of Roe on both (a conflict the service wins unattended).
  ASSERT_TRUE(nimbo_.editAsOtherClient(kUser, kContacts, serverId("Roe"), {{"Org-Name", "Globex"}}).ok());
  ASSERT_TRUE(nimbo_.deleteAsOtherClient(kUser, kContacts, serverId("Ng")).ok());
  ASSERT_TRUE(nimbo_.seed(kUser, kContacts, {{"Family-Name", "Kim"}, {"Given-Name", "Jo"}}).ok());
  {
    Id roe = contactNamed("Roe");
    Props p = *wab_->props(roe);
    p[PR_COMPANY_NAME] = std::string("Umbrella");
    ASSERT_TRUE(wab_->save(roe, MAPI_MAILUSER, p).ok());
    Id lee = contactNamed("Lee");
    Props l = *wab_->props(lee);
    l[PR_EMAIL_ADDRESS] = std::string("lee@x");
    l[PR_CONTACT_EMAIL_ADDRESSES] = std::vector<std::string>{"lee@x", "lee2@x"};
    ASSERT_TRUE(wab_->save(lee, MAPI_MAILUSER, l).ok());
    ASSERT_TRUE(*wab_->remove(contactNamed("Dee")));
    ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Al Fox")}, {PR_SURNAME, std::string("Fox")},
                                  {PR_GIVEN_NAME, std::string("Al")}}).ok());
  }
  cvengine::sync::RunReport second;
  ASSERT_EQ(run(second), 0);
  const std::string afterSecond =
      "Fox|Al||||\n"
      "Kim|Jo||||\n"
      "Lee|Pat||lee@x|lee2@x|\n"
      "Roe|Sam|Globex|||\n";
  EXPECT_EQ(serverText(), afterSecond) << logOf(second);
  EXPECT_EQ(addressBookText(), afterSecond) << logOf(second);
  EXPECT_EQ(second.conflicts, 1u) << logOf(second);
  // A contact the engine wrote has a display name of its name parts.
  EXPECT_EQ(std::get<std::string>(wab_->props(contactNamed("Kim"))->at(PR_DISPLAY_NAME)), "Jo Kim");

  cvengine::sync::RunReport quiet;
  ASSERT_EQ(run(quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(serverText(), afterSecond);
  EXPECT_EQ(addressBookText(), afterSecond);

  // Without the library the pair fails with the connector's text, and no contact of the service goes.
  auto key = platform::reg::Key::open(platform::reg::Root::LocalMachine, "Software\\Microsoft\\WAB",
                                      platform::reg::Access::Full);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->deleteTree("DLLPath").ok());
  cvengine::sync::RunReport broken;
  EXPECT_NE(run(broken, true), 0);
  EXPECT_NE(logOf(broken).find("The address book could not be opened"), std::string::npos) << logOf(broken);
  EXPECT_EQ(serverText(), afterSecond);
}

// The address book beside MemLink, which keeps values of any length: a contact holds at most 65,534 characters
// of a value, and neither side's longer value is ever shortened by the other's cut one.
class AddressBookBesideMemLink : public AddressBookPair {
 protected:
  void SetUp() override {
    const int64_t pair = makePair("MemLink.dll", memlink::kClsidA, kAddressBookSystem, memlink::kSystemA);
    ASSERT_NE(pair, 0);
    memlinkPath_ = platform::Home::current().path() + "/memlink.mls";
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, pair, 1, memlinkPath_).ok());
  }
  cvengine::sync::RunReport run() {
    cvengine::sync::RunReport report;
    EXPECT_EQ(cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, &report), 0) << logOf(report);
    return report;
  }
  // The note of the contact with this last name on each side.
  std::string bookNote(const std::string& surname) {
    for (const auto& [id, type] : wab_->entries().valueOr({})) {
      Props p = wab_->props(id).valueOr({});
      auto it = p.find(PR_SURNAME);
      if (it == p.end() || std::get<std::string>(it->second) != surname) continue;
      auto note = p.find(PR_COMMENT);
      return note == p.end() ? "" : std::get<std::string>(note->second);
    }
    return "<no contact>";
  }
  std::string memlinkField(const std::string& last, const std::string& label) {
    auto s = memlink::Store::open(memlinkPath_);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return "";
    for (const auto& r : s->all()) {
      if (r.deleted || !r.fields.count("Last") || r.fields.at("Last") != last) continue;
      return r.fields.count(label) ? r.fields.at(label) : "";
    }
    return "<no record>";
  }

  std::string memlinkPath_;
};

TEST_F(AddressBookBesideMemLink, ALongValueIsNeverShortenedOnTheSideThatHoldsIt) {
  std::string longNote;
  for (int i = 0; longNote.size() < 100000; ++i) longNote += "line " + std::to_string(i) + "\r\n";
  longNote.resize(100000);
  const std::string wideNote = std::string(70000, 'w');
  {
    auto s = memlink::Store::open(memlinkPath_);
    ASSERT_TRUE(s.ok());
    memlink::Fields f;
    f.emplace("Last", "Long");
    f.emplace("Notes", longNote);
    ASSERT_TRUE(s->add(f).ok());
  }
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Wide")}, {PR_SURNAME, std::string("Wide")},
                                {PR_COMMENT, wideNote}}).ok());

  // The address book takes the first 65,534 characters and says so once; MemLink gets the address book's
  // value as the address book hands it out.
  const cvengine::sync::RunReport first = run();
  EXPECT_EQ(bookNote("Long"), longNote.substr(0, kMaxValue));
  EXPECT_EQ(memlinkField("Long", "Notes"), longNote);
  EXPECT_EQ(memlinkField("Wide", "Notes"), wideNote.substr(0, kMaxValue));
  const std::string log = logOf(first);
  const std::string warning = "a contact holds 65534";
  size_t warnings = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;

  // A change beside the long values: each side keeps its whole value.
  {
    auto s = memlink::Store::open(memlinkPath_);
    ASSERT_TRUE(s.ok());
    for (const auto& r : s->all()) {
      if (r.deleted || r.fields.at("Last") != "Wide") continue;
      memlink::Fields f(r.fields.begin(), r.fields.end());
      f["City"] = "Oslo";
      ASSERT_TRUE(s->put(r.uid, f).ok());
      break;
    }
  }
  const cvengine::sync::RunReport second = run();
  EXPECT_EQ(memlinkField("Long", "Notes"), longNote) << logOf(second);
  EXPECT_EQ(bookNote("Long"), longNote.substr(0, kMaxValue));
  EXPECT_EQ(bookNote("Wide"), wideNote) << logOf(second);
  EXPECT_EQ(memlinkField("Wide", "City"), "Oslo");

  const cvengine::sync::RunReport quiet = run();
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(memlinkField("Long", "Notes"), longNote);
  EXPECT_EQ(bookNote("Wide"), wideNote);
}

}  // namespace
}  // namespace addressbook
