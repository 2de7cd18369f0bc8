// HandLink's options over the engine's own objects, a fresh registry and the stand-ins of UserData and HotSync
// Manager: DoOptions, ApplyHandheldOptions, CheckHotSyncSetup and GetErrorText, and the engine's
// `handheld apply` around them.
#include "connectors/handheld/handlink_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "connectors/common/handheld_choices.h"
#include "connectors/handheld/handheld_setup_fixture.h"
#include "connectors/handheld/handlink_manager.h"
#include "cvutil/hotsync_registry.h"
#include "cvutil/hotsync_restart.h"
#include "platform/ui/script.h"

namespace handheld {
namespace {

namespace com = platform::com;
namespace reg = platform::reg;
namespace ui = platform::ui;
namespace fs = platform::fs;
namespace process = platform::process;
using outside::hotsync::Fixture;
using outside::userdata::creator;

using setup_test::dword;
using setup_test::kLinkClass;
using setup_test::kModules;
using setup_test::kSettingsKey;
using setup_test::pilot;
using setup_test::text;

// The six applications as the engine lists them, each enabled or not.
connectors::HandheldChoices choicesOf(std::initializer_list<int> enabled) {
  // The codes are listed in the engine's order; code 0 is the date book and 7 is mail in the tests
  // below.
  connectors::HandheldChoices c;
  for (uint16_t code : {0, 3, 4, 6, 7, 9}) {
    c.entries.push_back({code, std::find(enabled.begin(), enabled.end(), code) != enabled.end()});
  }
  // creatorCount equals the entry count, so the record passes the choices reader.
  c.creatorCount = static_cast<uint32_t>(c.entries.size());
  return c;
}

// SetUp gets the options object from the manager and queries it for both interfaces but leaves
// Initialize to each test, so a test can change the files or the registry first.
class HandLinkOptionsTest : public setup_test::HandheldSetUpFixture {
 protected:
  void SetUp() override {
    HandheldSetUpFixture::SetUp();
    if (HasFatalFailure()) return;
    auto manager = com::create<IConnectorManager>(kHandLinkClsid);
    ASSERT_TRUE(manager) << manager.error().text();
    manager_ = *manager;
    com::ComPtr<IConnectorOptions> options;
    ASSERT_EQ(manager_->GetConnectorOptions(&IConnectorOptions::kIid, 0, 0, options.put()), S_OK);
    ASSERT_EQ(options->QueryInterface(IConnectorOptions2::kIid, options_.putVoid()), S_OK);
    ASSERT_EQ(options->QueryInterface(IErrorText::kIid, errorText_.putVoid()), S_OK);
  }
  void TearDown() override {
    // Cleanup runs before the pointers are released so the options object drops its engine
    // interfaces and library.
    if (options_) (void)options_->Cleanup();
    options_.reset();
    errorText_.reset();
    manager_.reset();
    HandheldSetUpFixture::TearDown();
  }

  HRESULT initialize() {
    services_ = cvengine::makeServices(hub_, cvengine::ServiceObject::kOptionsServices);
    return options_->Initialize(static_cast<IConnectorOptionsServices*>(services_.get()));
  }
  // Every apply goes through the encoded record and the GUID parsed from kLinkClass, with the user
  // name "Ann" unless another is given.
  HRESULT apply(const connectors::HandheldChoices& choices, const std::string& userName = "Ann") {
    auto bytes = connectors::encodeHandheldChoices(choices);
    EXPECT_TRUE(bytes) << bytes.error().text();
    GUID linkClass{};
    EXPECT_EQ(com::guidFromString(kLinkClass, &linkClass), S_OK);
    return options_->ApplyHandheldOptions(bytes->data(), 0, userName.c_str(), &linkClass);
  }
  // The texts reported to the engine's log since the test began (traces left out).
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const cvengine::LogEntry& e : hub_->log()) {
      if (e.kind != cvengine::LogEntry::Kind::kTrace && e.kind != cvengine::LogEntry::Kind::kWarning)
        out.push_back(e.text);
    }
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const cvengine::LogEntry& e : hub_->log()) {
      if (e.kind == cvengine::LogEntry::Kind::kWarning) out.push_back(e.text);
    }
    return out;
  }
  // UserData's conduit-setting calls, as "<ordinal> <user> <creator hex> <value>".
  std::vector<std::string> settingCalls(uint32_t onlyCreator = 0) {
    std::vector<std::string> out;
    auto entries = users_->journal().entries();
    EXPECT_TRUE(entries);
    if (!entries) return out;
    char want[16];
    std::snprintf(want, sizeof want, "%08x", onlyCreator);
    for (const auto& e : *entries) {
      if (e.call != "userdata.113" && e.call != "userdata.114") continue;
      // Filtering is a substring search for the creator's eight-digit hex form in the call's
      // arguments.
      if (onlyCreator != 0 && e.args.find(want) == std::string::npos) continue;
      out.push_back(e.call.substr(9) + " " + e.subject + " " + e.args);
    }
    return out;
  }
  std::optional<outside::userdata::Setting> setting(uint32_t user, uint32_t c) {
    auto s = users_->setting(user, c);
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
  com::ComPtr<IServices> services_;
  com::ComPtr<IConnectorManager> manager_;
  com::ComPtr<IConnectorOptions2> options_;
  com::ComPtr<IErrorText> errorText_;
};

// ---- ApplyHandheldOptions ----------------------------------------------------------------------------------------

TEST_F(HandLinkOptionsTest, ApplyTable) {
  struct Case {
    const char* name;
    std::initializer_list<int> enabled;
    const char* mailSystem;
    const char* dateFile0;  // File0 of the product's date-book key
    bool notifier;          // the notify module registered
    bool vendorMail;        // the vendor's mail and expense entries written back
    int32_t mailAction;     // the user's database action for 'mail' afterwards
  };
  // Each row sets which entries are enabled and the mail system in Ann's sync.ini; for example
  // "only the date book" with no System gives File0 "1", a registered notifier, the vendor's mail
  // back, and mail action 3.
  const Case cases[] = {
      {"every entry disabled", {}, "", "0", false, true, 3},
      {"only the date book", {0}, "", "1", true, true, 3},
      {"mail, sync.ini without System", {7}, "", "0", true, false, 0},
      {"mail not enabled, sync.ini with System", {}, "cc:Mail", "0", false, true, 0},
  };
  // A single user whose folder AnnF holds the sync.ini the cases write.
  const uint32_t ann = addUser("Ann", "AnnF");
  ASSERT_EQ(initialize(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start: the registry of HotSync Manager as its install left it, a notifier of an earlier apply, and
    // other vendors' date-book and address-book conduits.
    ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
    install(4);
    // A notifier registered beforehand lets the cases with nothing enabled show that the apply
    // removes it.
    ASSERT_EQ(cvutil::RegisterSyncNotifier(bin().c_str()), 0);
    for (auto [key, c4] : {std::pair{"Application7", "date"}, std::pair{"Application8", "addr"}}) {
      auto k = reg::Key::create(reg::Root::CurrentUser, pilot(key));
      ASSERT_TRUE(k && k->setDword("Creator", creator(c4 == std::string("date") ? "date" : "addr")) &&
                  k->setString("Module", "other.dll") && k->setString("Conduit", "other.dll"));
    }
    (void)fs::deleteFile(hotSyncFolder_ + "AnnF/sync.ini");
    if (*c.mailSystem) {
      ASSERT_TRUE(platform::profile::writeString(hotSyncFolder_ + "AnnF/sync.ini", "Mail", "System", c.mailSystem));
    }

    EXPECT_EQ(apply(choicesOf(c.enabled)), S_OK);

    EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), "File0"), c.dateFile0);
    EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), "GUID"), kLinkClass);
    EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneAddressBook"), "File0"), "0");
    std::string notifier;
    EXPECT_EQ(cvutil::FindSyncNotifier(notifier), c.notifier ? 1 : 0);
    // Another vendor's date-book conduit gives way only to an enabled date book; the address book's stays.
    const bool date = std::find(c.enabled.begin(), c.enabled.end(), 0) != c.enabled.end();
    // DisableOtherConduits clears another vendor's date-book Creator only when the date book is
    // enabled; the address book is never enabled here, so its vendor keeps its Creator.
    EXPECT_EQ(dword(reg::Root::CurrentUser, pilot("Application7"), "Creator"), date ? 0u : creator("date"));
    EXPECT_EQ(dword(reg::Root::CurrentUser, pilot("Application8"), "Creator"), creator("addr"));
    // The vendor's mail entry is written back where mail is not the product's.
    bool vendorMail = false;
    // The vendor's mail entry may be written under any Application number, so the first twenty are
    // searched.
    for (int n = 0; n < 20; ++n) {
      vendorMail = vendorMail || text(reg::Root::CurrentUser, pilot("Application" + std::to_string(n)), "Conduit") ==
                                     std::optional<std::string>("Mail20.dll");
    }
    EXPECT_EQ(vendorMail, c.vendorMail);
    auto mail = setting(ann, creator("mail"));
    ASSERT_TRUE(mail);
    // Both conduit-setting calls must leave the same action.
    EXPECT_EQ(mail->a, c.mailAction);
    EXPECT_EQ(mail->b, c.mailAction);
    EXPECT_EQ(dword(reg::Root::ClassesRoot, kSettingsKey, "RestartNeeded"), 0u);
  }
  // No case may report a failure; the streamed reports()[0] is evaluated only when the expectation
  // fails.
  EXPECT_TRUE(reports().empty()) << reports()[0];
}

TEST_F(HandLinkOptionsTest, ChosenUserAgainstEveryUser) {
  // The per-user preparation is off (the address book keeps the vendor's conduits), so the journal holds only
  // the date book's database actions.
  redirector("AddressBook", "1");
  const uint32_t ann = addUser("Ann", "AnnF");
  const uint32_t bob = addUser("Bob", "BobF");
  ASSERT_EQ(initialize(), S_OK);
  auto dateCalls = [](std::vector<uint32_t> users) {
    std::vector<std::string> out;
    for (uint32_t u : users) {
      for (const char* o : {"113", "114"}) out.push_back(std::string(o) + " " + std::to_string(u) + " creator=64617465 value=0");
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: nothing stored
    std::vector<uint32_t> users;
  };
  // The stored name is looked up exactly: a different case or an over-long name matches nobody,
  // and then no database action is written for the date book.
  const Case cases[] = {
      {"nothing stored: every user", std::nullopt, {ann, bob}},
      {"Bob chosen", "Bob", {bob}},
      {"a name no HotSync user has: nobody", "Zed", {}},
      {"case counts", "bob", {}},
      {"a name over 259 characters: cut, and nobody", std::string(300, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is cleared per case, but the stored name stays from the previous case unless the
    // case stores a new one.
    ASSERT_TRUE(users_->journal().clear());
    if (c.stored) storeUserName(*c.stored);
    EXPECT_EQ(apply(choicesOf({0})), S_OK);
    EXPECT_EQ(settingCalls(creator("date")), dateCalls(c.users));
  }
  // Three warnings: "Zed", "bob" and the cut name; the third holds exactly 259 'x'.
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_NE(warnings()[0].find("\"Zed\" is not one of HotSync Manager's users"), std::string::npos) << warnings()[0];
  EXPECT_NE(warnings()[2].find("\"" + std::string(259, 'x') + "\""), std::string::npos) << warnings()[2];
}

TEST_F(HandLinkOptionsTest, PreparationSetsTheProductActionWhereNoProductKeyIsYet) {
  // Ann has no mail system, so mail is left out of her preparation; Bob's sync.ini names one, so
  // his list ends with mail.
  const uint32_t ann = addUser("Ann", "AnnF");            // no mail system: mail left out
  const uint32_t bob = addUser("Bob", "BobF", "cc:Mail");
  // The existing memo-pad product key removes the memo pad from both users' preparation.
  ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, pilot("ApplicationCorvaneMemoPad")));
  ASSERT_EQ(initialize(), S_OK);
  // An empty record: step 6 has no entries, and with nothing enabled the notifier is removed.
  ASSERT_EQ(apply({0, {}}), S_OK);  // no entries: only the preparation and the notifier's removal
  auto calls = [](uint32_t user, std::vector<uint32_t> creators) {
    std::vector<std::string> out;
    for (uint32_t c : creators) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", c);
      for (const char* o : {"113", "114"}) out.push_back(std::string(o) + " " + std::to_string(user) + " creator=" + hex + " value=3");
    }
    return out;
  };
  // The expected calls follow the preparation order with the memo pad left out, both calls per
  // creator with value 3, users in index order.
  auto expected = calls(ann, {creator("addr"), creator("date"), creator("todo"), creator("exps")});
  auto bobs = calls(bob, {creator("addr"), creator("date"), creator("todo"), creator("exps"), creator("mail")});
  expected.insert(expected.end(), bobs.begin(), bobs.end());
  EXPECT_EQ(settingCalls(), expected);
}

TEST_F(HandLinkOptionsTest, MalformedChoicesAndAMissingConduitFolderChangeNothing) {
  addUser("Ann", "AnnF");
  // HotSync Manager is started first so each case can check that the failed apply neither closed
  // nor restarted it.
  ASSERT_NE(startHotSync(), 0u);
  ASSERT_EQ(initialize(), S_OK);
  const std::string before = registryState();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<uint8_t> record;  // empty: the six applications, date book enabled
    const char* says;
  };
  auto setFolder = [](std::optional<std::string> value) {
    auto key = reg::Key::create(reg::Root::ClassesRoot, kSettingsKey);
    ASSERT_TRUE(key);
    if (value) {
      ASSERT_TRUE(key->setString("InstallPath", *value));
    } else {
      (void)key->deleteValue("InstallPath");
    }
  };
  // The original conduit folder is kept and put back after each case.
  const std::string folder = *text(reg::Root::ClassesRoot, kSettingsKey, "InstallPath");
  std::vector<uint8_t> moreEntries = *connectors::encodeHandheldChoices(choicesOf({0}));
  moreEntries[4] = 2;  // creator count below the entry count
  const Case cases[] = {
      {"entry count above the creator count", [] {}, moreEntries, "6 entries but only 2 creator slots"},
      {"conduit folder missing", [&] { setFolder(std::nullopt); }, {}, "value \"InstallPath\") cannot be read"},
      {"conduit folder empty", [&] { setFolder(""); }, {}, "the value is empty"},
      {"conduit folder over 260", [&] { setFolder(std::string(261, 'f')); }, {}, "261 characters, more than 260"},
  };
  size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The snapshot is taken after the arrangement, so the comparison checks only what the apply
    // wrote.
    const std::string arranged = registryState();
    GUID linkClass{};
    ASSERT_EQ(com::guidFromString(kLinkClass, &linkClass), S_OK);
    const std::vector<uint8_t> record = c.record.empty() ? *connectors::encodeHandheldChoices(choicesOf({0})) : c.record;
    EXPECT_EQ(options_->ApplyHandheldOptions(record.data(), 0, "Ann", &linkClass), E_FAIL);
    // reported counts across cases, so each case adds exactly one report.
    ASSERT_EQ(reports().size(), ++reported) << "reported once";
    EXPECT_NE(reports().back().find(c.says), std::string::npos) << reports().back();
    EXPECT_EQ(registryState(), arranged);
    EXPECT_TRUE(settingCalls().empty());
    EXPECT_TRUE(closes().empty()) << "HotSync Manager was not asked to close";
    // The window must still belong to the process started at the beginning.
    EXPECT_EQ(Fixture::window() != 0 ? ui::windowProcessId(Fixture::window()) : 0u,
              static_cast<uint32_t>((**guard_).pid()));
    setFolder(folder);
  }
  // After the last case restores the folder, the registry must match its state before the first
  // case.
  EXPECT_EQ(registryState(), before);
}

TEST_F(HandLinkOptionsTest, HotSyncManagerTable) {
  addUser("Ann", "AnnF");
  ASSERT_EQ(initialize(), S_OK);
  struct Case {
    const char* name;
    bool running;
    const char* closeRule;  // a fault rule of the stand-in, or ""
    uint64_t waitedMs;      // on the manual clock; 0: closes on its own, timed on the real clock
    uint32_t exitCode;      // of the first HotSync Manager; 99 when none ran
    size_t startsAfter;     // starts journalled in all
  };
  // startsAfter counts the test's own start plus the restart; "not running" has neither, since the
  // journal is cleared per case.
  const Case cases[] = {
      {"closes in time", true, "", 0, 0, 2},
      {"does not close: ended after 5 s", true, "fault hsm.close * ignore", cvutil::kHotSyncCloseWaitMs, 0, 2},
      {"not running", false, "", 0, 99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hotSync_->journal().clear());
    ASSERT_TRUE(hotSync_->faults().clear());
    if (*c.closeRule) {
      ASSERT_TRUE(hotSync_->faults().add(c.closeRule));
    }
    if (c.running) {
      ASSERT_NE(startHotSync(), 0u);
    }
    // A HotSync Manager that closes is waited for on the real clock: how soon it ends is up to the machine,
    // and the manual clock would count a process still ending as one that never closes.
    if (c.waitedMs != 0) platform::clock::testing::useManualClock(1'800'000'000);
    const uint64_t before = platform::clock::tickMs();
    EXPECT_EQ(apply(choicesOf({0})), S_OK);
    const uint64_t waited = platform::clock::tickMs() - before;
    platform::clock::testing::useRealClock();
    if (c.waitedMs != 0) {
      // Under the manual clock the apply waits exactly kHotSyncCloseWaitMs before ending the
      // process by force.
      EXPECT_EQ(waited, c.waitedMs);
    } else if (c.running) {
      // It closed because it was asked to: how long its process then takes to end is up to the machine's load.
      const auto asked = closes();
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back().result, "closing delay=0");
    }
    if (c.running) {
      EXPECT_EQ((**guard_).wait(20000), platform::sync::WaitResult::Object);
      // The first process ends with code 0 both when it closed on request and when it was ended by
      // force, matching kHotSyncForcedExitCode.
      EXPECT_EQ((**guard_).exitCode().valueOr(99), c.exitCode);
      const uint32_t first = static_cast<uint32_t>((**guard_).pid());
      // The restart is recognised by a window whose process differs from the first one.
      ASSERT_TRUE(platform::clock::waitUntil(20000, [first] {
        return Fixture::window() != 0 && ui::windowProcessId(Fixture::window()) != first;
      }));
      // The program shows its window minimised just after creating it: the window can be found a moment before.
      EXPECT_TRUE(platform::clock::waitUntil(20000, [] { return ui::isIconic(Fixture::window()); }))
          << "started again minimised";
      EXPECT_EQ(starts().back().result, "show=2");
      // The restarted process is ended so the next case starts with no HotSync Manager running.
      if (auto p = process::open(static_cast<int>(ui::windowProcessId(Fixture::window())))) (void)p->terminate(1);
      ASSERT_TRUE(platform::clock::waitUntil(20000, [] { return Fixture::window() == 0; }));
    } else {
      EXPECT_EQ(Fixture::window(), 0u) << "not started when it was not running";
    }
    EXPECT_EQ(starts().size(), c.startsAfter);
    // The closed note is removed after every apply, whether or not HotSync Manager was running.
    EXPECT_EQ(dword(reg::Root::ClassesRoot, kSettingsKey, cvutil::kHotSyncClosedValue), std::nullopt);
  }
}

TEST_F(HandLinkOptionsTest, AnApplyEndedWhileHotSyncManagerWasClosedLeavesANoteTheNextApplyHonours) {
  addUser("Ann", "AnnF");
  ASSERT_EQ(initialize(), S_OK);
  // What an apply ended between the close and the restart leaves: the note, and the exit question off.
  auto key = reg::Key::create(reg::Root::ClassesRoot, kSettingsKey);
  // The state an interrupted apply leaves: the closed note, the ask value, and DontAskExit set to
  // 1.
  ASSERT_TRUE(key && key->setDword(cvutil::kHotSyncClosedValue, 1) && key->setDword(cvutil::kHotSyncAskValue, 1));
  ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, cvutil::kHotSyncManagerKey)->setDword("DontAskExit", 1));

  // HotSync Manager is not running here; the note alone makes the apply start it.
  EXPECT_EQ(apply(choicesOf({0})), S_OK);

  ASSERT_TRUE(platform::clock::waitUntil(20000, [] { return Fixture::window() != 0; }));
  EXPECT_EQ(starts().back().result, "show=2");
  // The restart restores DontAskExit to 0 and removes the note.
  EXPECT_EQ(dword(reg::Root::CurrentUser, cvutil::kHotSyncManagerKey, "DontAskExit"), 0u) << "the question is back";
  EXPECT_EQ(dword(reg::Root::ClassesRoot, kSettingsKey, cvutil::kHotSyncClosedValue), std::nullopt);
}

// ---- CheckHotSyncSetup and GetErrorText --------------------------------------------------------------------------

TEST_F(HandLinkOptionsTest, CheckHotSyncSetupTable) {
  ASSERT_EQ(initialize(), S_OK);
  struct Case {
    const char* name;
    int version;  // 0: not installed
    HRESULT result;
    const char* text;
  };
  // Version 0 means nothing is installed; versions 3 and 4 pass and version 1 is too old.
  const Case cases[] = {
      {"4.0", 4, S_OK, ""},
      {"3.0", 3, S_OK, ""},
      {"1.0", 1, kHotSyncTooOld, "HotSync Manager 1 is too old: version 2 or later is needed."},
      {"none", 0, kHotSyncNotInstalled, "HotSync Manager is not installed: version 2 or later is needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The install tree is removed before each case, and only a nonzero version is installed again.
    ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
    if (c.version != 0) install(c.version);
    const size_t before = reports().size();
    EXPECT_EQ(options_->CheckHotSyncSetup(), c.result);
    // A passing check reports nothing.
    if (c.result == S_OK) {
      EXPECT_EQ(reports().size(), before);
      continue;
    }
    ASSERT_EQ(reports().size(), before + 1);
    EXPECT_EQ(reports().back(), c.text);
    char buffer[256] = {};
    int32_t size = sizeof buffer;
    // GetErrorText gives back the text with its inserts, kept when the check failed.
    EXPECT_EQ(errorText_->GetErrorText(c.result, &size, buffer), S_OK);
    EXPECT_STREQ(buffer, c.text) << "the stored text, with its inserts";
  }
}

TEST_F(HandLinkOptionsTest, GetErrorTextTable) {
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
  // Makes kHotSyncNotInstalled the last error, so only that code gets the stored text.
  ASSERT_EQ(options_->CheckHotSyncSetup(), kHotSyncNotInstalled);
  const std::string stored = "HotSync Manager is not installed: version 2 or later is needed.";
  const std::string table = "HotSync Manager %1 is too old: version %2 or later is needed.";
  struct Case {
    const char* name;
    HRESULT code;
    int32_t size;
    HRESULT result;
    std::string text;
    int32_t sizeAfter;
  };
  const int32_t s = static_cast<int32_t>(stored.size()), t = static_cast<int32_t>(table.size());
  // The stored text serves kHotSyncNotInstalled; kHotSyncTooOld, not the last error, gets the
  // table pattern with %1 and %2 unfilled. A code absent from the table answers E_FAIL with the
  // size unchanged, and size 0 is refused before any text is looked up.
  const Case cases[] = {
      {"stored, exact", kHotSyncNotInstalled, s + 1, S_OK, stored, s + 1},
      {"stored, one byte short", kHotSyncNotInstalled, s, kErrorTextTooSmall, "", s + 1},
      {"table, exact", kHotSyncTooOld, t + 1, S_OK, table, t + 1},
      {"table, one byte short", kHotSyncTooOld, t, kErrorTextTooSmall, "", t + 1},
      {"not in the table", static_cast<HRESULT>(0xC3E80999), 256, E_FAIL, "", 256},
      {"size 0", kHotSyncTooOld, 0, kErrorTextTooSmall, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(300, 'x');
    int32_t size = c.size;
    EXPECT_EQ(errorText_->GetErrorText(c.code, &size, buffer.data()), c.result);
    EXPECT_EQ(size, c.sizeAfter);
    // With size 0 nothing is written, so the buffer still holds 'x' and is not checked.
    if (c.size > 0) {
      EXPECT_EQ(std::string(buffer.data()), c.text);
    }
  }
  int32_t size = 10;
  // A null text buffer is refused with kErrorTextTooSmall even though a size is given.
  EXPECT_EQ(errorText_->GetErrorText(kHotSyncTooOld, &size, nullptr), kErrorTextTooSmall);
}

// ---- DoOptions and Initialize ------------------------------------------------------------------------------------

TEST_F(HandLinkOptionsTest, DoOptionsTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool user;           // a HotSync user exists
    const char* stored;  // "PilotUserName" afterwards (nullptr: none)
    const char* warns;   // a warning of the log ("": none)
  };
  const std::string noUserDlg = std::string(kModules) + "/nouserdlg/HandUi.dll";
  // Rows cover no user (no dialog), a scripted dialog choosing Ann, a missing HandUi, a HandUi
  // without UserDlg, and a missing server key, which ends quietly.
  const Case cases[] = {
      {"no HotSync user: no dialog", [] {}, false, nullptr, ""},
      {"users: the dialog stores the choice",
       [] {
         auto rules = ui::parseAnswers("dialog 130 select 1001 \"Ann\" click 202 press OK", "test");
         ASSERT_TRUE(rules);
         for (auto& rule : *rules) ui::script().add(std::move(rule));
       },
       true, "Ann", ""},
      {"HandUi missing", [] { ASSERT_TRUE(fs::deleteFile(bin() + "/HandUi.dll")); }, true, nullptr, "HandUi.dll"},
      {"HandUi without UserDlg",
       [&] {
         (void)fs::deleteFile(bin() + "/HandUi.dll");
         ASSERT_TRUE(fs::copyFile(noUserDlg, bin() + "/HandUi.dll", true));
       },
       true, nullptr, "UserDlg"},
      {"class key unreadable",
       [] {
         ASSERT_TRUE(reg::Key::open(reg::Root::ClassesRoot, "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}")
                         ->deleteTree("InprocServer32"));
       },
       true, nullptr, ""},
  };
  ASSERT_EQ(initialize(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user is added once and kept for the later cases.
    if (c.user && users_->users()->empty()) addUser("Ann", "AnnF");
    // Each case starts with an empty stored name, so "none" reads back as empty text.
    storeUserName("");
    const size_t warned = warnings().size();
    c.arrange();
    EXPECT_EQ(options_->DoOptions(), S_OK);
    auto v = store_->storage().get(kScope, "", kUserNameKey);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->asText(), c.stored ? c.stored : "");
    if (*c.warns) {
      ASSERT_EQ(warnings().size(), warned + 1);
      EXPECT_NE(warnings().back().find(c.warns), std::string::npos) << warnings().back();
    } else {
      EXPECT_EQ(warnings().size(), warned);
    }
  }
  // None of the DoOptions cases may report a failure; missing modules are only warnings.
  EXPECT_TRUE(reports().empty());
}

TEST_F(HandLinkOptionsTest, InitializeWithoutHandLinkresFailsReportedOnce) {
  ASSERT_TRUE(fs::deleteFile(bin() + "/HandLinkres.dll"));
  // Without the resource library Initialize answers E_FAIL and reports "<path>: <reason>" once.
  EXPECT_EQ(initialize(), E_FAIL);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_NE(reports()[0].find("HandLinkres.dll: "), std::string::npos) << reports()[0];
}

// ---- The engine's handheld apply ---------------------------------------------------------------------------------

class HandheldApplyTest : public HandLinkOptionsTest {
 protected:
  void SetUp() override {
    HandLinkOptionsTest::SetUp();
    if (HasFatalFailure()) return;
    // Every engine apply in these tests uses a pair with only the date book enabled.
    pair_ = addHandheldPair({0});
  }
  testing::ToolRun applyWith(const std::string& module) { return HandheldSetUpFixture::applyWith(pair_, module); }
  int64_t pair_ = 0;
};

TEST_F(HandheldApplyTest, AppliesTheEnabledSectionsWithTheLinkServersClass) {
  addUser("Ann", "AnnF");
  // The chosen user is stored in the pair's own storage scope, where the engine's apply reads it.
  ASSERT_TRUE(store_->storage().set(cvengine::storageScope(pair_, 'B', "default"), "", kUserNameKey,
                                    cvengine::StoredValue::ofText("Ann")));
  auto run = applyWith(std::string(kModules) + "/NimboLinkServer.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("handheld set-up applied"), std::string::npos) << run.out;
  EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), "File0"), "1");
  EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), "GUID"), kLinkClass);
  // The user name the engine passes is written into the product's date-book key.
  EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), "UserName"), "Ann");
  EXPECT_EQ(text(reg::Root::CurrentUser, pilot("ApplicationCorvaneAddressBook"), "File0"), "0");
  std::string notifier;
  EXPECT_EQ(cvutil::FindSyncNotifier(notifier), 1);
}

TEST_F(HandheldApplyTest, ALinkServerThatGivesNoClassIsNamedAndNothingIsWritten) {
  const std::string before = registryState();
  struct Case {
    const char* name;
    std::string module;
    const char* forced;  // NIMBO_LINK_SERVER_RESULT
    const char* says;
  };
  // Each failure is in the link server step, before the options are reached, and must name the
  // module without changing the registry.
  const Case cases[] = {
      {"cannot be loaded", root() + "/NoSuchLinkServer.dll", "", "cannot load the link server module"},
      {"without the export", bin() + "/NoEntry.dll", "", "has no GetDynamicClsID"},
      {"failing it", std::string(kModules) + "/NimboLinkServer.dll", "80004005", "GetDynamicClsID of the link server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NIMBO_LINK_SERVER_RESULT", c.forced, 1);
    auto run = applyWith(c.module);
    ::unsetenv("NIMBO_LINK_SERVER_RESULT");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.module), std::string::npos) << "the module is named: " << run.out;
    EXPECT_EQ(registryState(), before);
  }
}

TEST_F(HandheldApplyTest, ARefusalOfTheConnectorIsToldOnceInItsWords) {
  // Without the install tree CheckHotSyncSetup fails, and the engine must print its text once and
  // write no product key.
  ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
  auto run = applyWith(std::string(kModules) + "/NimboLinkServer.dll");
  EXPECT_EQ(run.status, 1) << run.out;
  const std::string text = "HotSync Manager is not installed: version 2 or later is needed.";
  const size_t at = run.out.find(text);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(text, at + 1), std::string::npos) << "told once: " << run.out;
  EXPECT_FALSE(reg::Key::open(reg::Root::CurrentUser, pilot("ApplicationCorvaneDateBook"), reg::Access::Read));
}

}  // namespace
}  // namespace handheld
