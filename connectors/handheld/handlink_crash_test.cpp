// The crash matrix of the handheld road to the online service: contacts between NimboXlator (the CAP server
// stand-in on loopback) and HandLink, on a first sync and on a run with changes and a conflict on both sides,
// each run killed around the CAP requests, around the Sync Manager's writes, after either side's EndImport and
// before the commit, sampled as the test says (handlink_crash_fixture.h).
#include "connectors/handheld/handlink_crash_fixture.h"

namespace handheld::crash {
namespace {

// Contacts between the service and the handheld: a first sync (five contacts on the service, four on the
// handheld, one of them on both), then changes on both sides: a company changed on each (a conflict), e-mails
// changed on the service, a contact deleted on both, one deleted on the handheld and changed on the service,
// deletions and adds on each. The first sync's points and the changes' are two tests (CTest runs them side by
// side as handlink_crash_test and handlink_crash_changes_test); both start from the same prepared home.
class OnlineContactsMatrix : public HandheldCrashMatrix {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HandheldCrashMatrix::SetUp());
    online_ = true;
    nameA_ = "service";
    readA_ = [](const std::string& home) { return rec::serviceContacts(home, kUser); };
    readB_ = handheldContacts;
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.addAccount(kUser, "pw").ok());
    }
    ASSERT_NO_FATAL_FAILURE(registerModules({"NimboXlator.dll", "HandLink.dll"},
                                            {"{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}", cvengine::kHotSyncClsid}));
    pair_ = rec::pairOnlineContacts(root(), kHandheldSystem, kUser);
    ASSERT_NE(pair_, 0);
    rec::seedServiceContacts(kUser);
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx->addDatabase({"AddressDB", 0, notify_double::fourCc("addr"), notify_double::fourCc("DATA")}).ok());
    ASSERT_TRUE(fx->setCategories("AddressDB", {"Unfiled", "Business"}).ok());
    ASSERT_TRUE(notify_double::write({"AddressDB", "addr", "DATA", 1, 0, 0}));
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Lee", "Pat", "", "pat@example.com")).ok());
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Ng", "Lu", "Initech")).ok());
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Dee", "Di")).ok());
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Pak", "Yu")).ok());
    first_ = root() + "/first";
    rec::copyHome(template_, first_);
    firstRef_ = reference(first_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  // Sampled so that every kind of point is met: the changes run (a conflict, deletions both ways) kills each
  // CAP request before and after it is applied, the first sync only the last (the one that offers the
  // handheld's contacts); each kind of handheld write is met before its first occurrence and after its last in
  // the first run that writes it, and after its first in the changes run; either EndImport and the commit
  // are each met once.
  const Sampling firstSampling_{.everyRequest = false, .aborts = {" --abort-after-import B"}};
  std::string first_;
  Reference firstRef_;
};

TEST_F(OnlineContactsMatrix, FirstSyncConvergesAfterAKillAtEveryRequestAndWrite) {
  const int tried = crashMatrix(first_, firstRef_, "first", firstSampling_);
  std::printf("first sync: %d points (%d requests, %zu handheld writes)\n", tried, firstRef_.requests,
              firstRef_.writes.size());
}

TEST_F(OnlineContactsMatrix, ChangesConvergeAfterAKillAtEveryRequestAndWrite) {
  {
    outside::nimbo::Server server{platform::Home(template_)};
    serve(server);
    auto r = ::testing::runTool(command());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  ASSERT_EQ(rec::serviceContacts(template_, kUser), handheldContacts(template_));
  rec::changeServiceContacts(kUser);
  {
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok());
    auto uidOf = [&](const std::string& last) {  // the last name is the first text, after the 9-byte header
      for (const auto& r : fx->records("AddressDB").valueOr({})) {
        if (r.data.size() > 9 && r.data.compare(9, last.size() + 1, last + '\0') == 0) return r.uid;
      }
      return uint32_t{0};
    };
    ASSERT_TRUE(fx->handheldModify("AddressDB", uidOf("Lee"), addressRecord("Lee", "Pat", "", "lee@example.com")).ok());
    ASSERT_TRUE(fx->handheldModify("AddressDB", uidOf("Roe"), addressRecord("Roe", "Sam", "Umbrella")).ok());
    ASSERT_TRUE(fx->handheldModify("AddressDB", uidOf("Ng"), addressRecord("Ng", "Lu", "Initech Ltd")).ok());
    for (const char* last : {"Dee", "Cho", "Pak"})
      ASSERT_TRUE(fx->handheldDelete("AddressDB", uidOf(last)).ok()) << last;
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Fox", "Al")).ok());
    ASSERT_TRUE(fx->handheldAdd("AddressDB", addressRecord("Gus", "Ed", "Pied")).ok());
  }
  const Reference changesRef = reference(template_, "changes-reference");
  ::setenv("NIMBO_HOME", template_.c_str(), 1);
  (void)pointsOf(firstRef_, firstSampling_);  // the kinds of write the first sync's points meet
  const int tried =
      crashMatrix(template_, changesRef, "changes", {.aborts = {" --abort-after-import A", " --abort-before-commit"}});
  std::printf("changes: %d points (%d requests, %zu handheld writes)\n", tried, changesRef.requests,
              changesRef.writes.size());
}

}  // namespace
}  // namespace handheld::crash
