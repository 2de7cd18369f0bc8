// End to end: the engine's synchronisation core runs a pair of the online connector (CapGate, then the CAP
// server stand-in on loopback) and MemLink over contacts. After each run the server's store and the local
// records are compared field by field.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

// First sync with a record on both sides; then adds, changes (merged when they touch different fields, a
// conflict when they touch the same one), change against delete, delete against delete; a run without
// changes; deletions; a full resynchronisation.
TEST_F(OnlineEndToEnd, ContactsBothWaysThenChangesThenAFullResync) {
  pairConnectors();
  for (const std::vector<outside::nimbo::Pair>& pairs :
       std::vector<std::vector<outside::nimbo::Pair>>{{{"Family-Name", "Roe"}, {"Given-Name", "Sam"}, {"Org-Name", "Acme"}},
                                                      {{"Family-Name", "Ng"}, {"Given-Name", "Lu"}, {"Org-Name", "Initech"}},
                                                      {{"Family-Name", "Cho"}, {"Given-Name", "Bo"}}}) {
    ASSERT_TRUE(fx_.seed(kUser, kContactClass, pairs).ok());
  }
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "pat@example.com"}}).ok());
    ASSERT_TRUE(s.add({{"Last", "Ng"}, {"First", "Lu"}, {"Company", "Initech"}}).ok());  // on both sides already
    ASSERT_TRUE(s.add({{"Last", "Dee"}, {"First", "Di"}}).ok());
  }
  // First sync both ways: the record both sides hold is matched, not added twice.
  cvengine::sync::RunReport firstRun;
  ASSERT_EQ(run(&firstRun), 0);
  const std::set<Contact> first = {{"Lee", "Pat", "", "pat@example.com"}, {"Roe", "Sam", "Acme", ""},
                                   {"Ng", "Lu", "Initech", ""}, {"Cho", "Bo", "", ""}, {"Dee", "Di", "", ""}};
  EXPECT_EQ(serverContacts(), first);
  EXPECT_EQ(localContacts(), first);
  EXPECT_EQ(fx_.items(kUser, kContactClass)->size(), 5u);
  EXPECT_EQ(local().liveCount(), 5u);
  EXPECT_EQ(firstRun.writes[0], 2u) << logOf(firstRun);
  EXPECT_EQ(firstRun.writes[1], 2u) << logOf(firstRun);

  // Changes on each side.
  const std::string roe = serverId(3, "Roe"), ng = serverId(3, "Ng"), cho = serverId(3, "Cho"), dee = serverId(3, "Dee");
  ASSERT_FALSE(dee.empty());
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kContactClass, roe, {{"Org-Name", "Globex"}}).ok());       // same field
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kContactClass, ng, {{"E-Mail-Work", "ng@example.com"}}).ok());
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kContactClass, dee, {{"E-Mail-Work", "dee@example.com"}}).ok());
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kContactClass, cho).ok());
  ASSERT_TRUE(fx_.seed(kUser, kContactClass, {{"Family-Name", "Kim"}, {"Given-Name", "Jo"}}).ok());
  {
    memlink::Store s = local();
    const std::string lee = localUid(3, "Lee");
    ASSERT_TRUE(s.put(lee, {{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(s.put(localUid(3, "Roe"), {{"Last", "Roe"}, {"First", "Sam"}, {"Company", "Umbrella"}}).ok());
    ASSERT_TRUE(s.put(localUid(3, "Ng"), {{"Last", "Ng"}, {"First", "Lu"}, {"Company", "Initech Ltd"}}).ok());
    ASSERT_TRUE(s.remove(localUid(3, "Dee")).ok());  // changed on the server: restored here
    ASSERT_TRUE(s.remove(localUid(3, "Cho")).ok());  // deleted on both sides
    ASSERT_TRUE(s.add({{"Last", "Fox"}, {"First", "Al"}}).ok());
  }
  cvengine::sync::RunReport second;
  ASSERT_EQ(run(&second), 0);
  const std::set<Contact> changed = {{"Lee", "Pat", "", "lee@example.com"},  {"Roe", "Sam", "Globex", ""},
                                     {"Ng", "Lu", "Initech Ltd", "ng@example.com"}, {"Dee", "Di", "", "dee@example.com"},
                                     {"Kim", "Jo", "", ""},                     {"Fox", "Al", "", ""}};
  EXPECT_EQ(serverContacts(), changed);
  EXPECT_EQ(localContacts(), changed);
  EXPECT_EQ(second.conflicts, 1u) << "the company of Roe, changed on both sides; the service's value wins unattended\n"
                                  << logOf(second);
  {
    auto q = store_->db().prepare("SELECT loser_side, loser FROM sync_conflicts WHERE pair = ?");
    ASSERT_TRUE(q.ok());
    q->bind(1, contacts_);
    ASSERT_TRUE(q->step().valueOr(false)) << "the losing version is journalled";
    EXPECT_EQ(q->int64(0), 1) << "the local side lost";
    EXPECT_NE(q->text(1).find("Umbrella"), std::string::npos) << q->text(1);
  }

  // A run without changes writes nothing on either side and sends the service nothing.
  const size_t sent = clientChanges();
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(run(&quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);
  EXPECT_EQ(serverContacts(), changed);
  EXPECT_EQ(localContacts(), changed);

  // Deletions on each side.
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kContactClass, roe).ok());
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.remove(localUid(3, "Lee")).ok());
  }
  ASSERT_EQ(run(), 0);
  const std::set<Contact> third = {{"Ng", "Lu", "Initech Ltd", "ng@example.com"}, {"Dee", "Di", "", "dee@example.com"},
                                   {"Kim", "Jo", "", ""}, {"Fox", "Al", "", ""}};
  EXPECT_EQ(serverContacts(), third);
  EXPECT_EQ(localContacts(), third);

  // The service asks for a full resynchronisation: nothing is duplicated on either side.
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(run(&resync), 0);
  EXPECT_EQ(resync.read[0], 4u) << "the service's records are read again in full";
  EXPECT_EQ(resync.writes[0] + resync.writes[1], 0u) << "the links are re-attached, nothing rewritten\n" << logOf(resync);
  EXPECT_EQ(serverContacts(), third);
  EXPECT_EQ(localContacts(), third);
  EXPECT_EQ(fx_.items(kUser, kContactClass)->size(), 4u);
  EXPECT_EQ(local().liveCount(), 4u);
}

// Another client of the same account writes while this pair's run is between reading the service and sending
// to it: that client's add, change and deletion are numbered below what the service then gives this run's own
// changes, and the next run must still fetch them, and a deletion of what this run added; this run's own
// changes must not come back as the service's.
TEST_F(OnlineEndToEnd, ChangesAnotherClientMakesBetweenThisRunsFetchAndSendAreFetchedNext) {
  pairConnectors();
  for (const char* last : {"Roe", "Ng", "Cho"})
    ASSERT_TRUE(fx_.seed(kUser, kContactClass, {{"Family-Name", last}}).ok());
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.add({{"Last", "Lee"}}).ok());
    ASSERT_TRUE(s.add({{"Last", "Dee"}}).ok());
  }
  ASSERT_EQ(run(), 0);
  const std::string roe = serverId(3, "Roe"), cho = serverId(3, "Cho");
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.put(localUid(3, "Lee"), {{"Last", "Lee"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(s.remove(localUid(3, "Dee")).ok());
    ASSERT_TRUE(s.add({{"Last", "Fox"}}).ok());
  }
  cvengine::sync::RunHooks otherClient;
  otherClient.afterExport = [&] {
    ASSERT_TRUE(fx_.seed(kUser, kContactClass, {{"Family-Name", "Kim"}}).ok());
    ASSERT_TRUE(fx_.editAsOtherClient(kUser, kContactClass, roe, {{"Org-Name", "Globex"}}).ok());
    ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kContactClass, cho).ok());
  };
  cvengine::sync::RunReport between;
  ASSERT_EQ(cvengine::sync::runPairStandalone(*store_, contacts_, "default", otherClient, &between), 0)
      << logOf(between);
  EXPECT_EQ(serverContacts(), (std::set<Contact>{{"Lee", "", "", "lee@example.com"},
                                                 {"Roe", "", "Globex", ""},
                                                 {"Ng", "", "", ""},
                                                 {"Kim", "", "", ""},
                                                 {"Fox", "", "", ""}}));
  // The other client also deletes the contact this run added: created after where the next fetch starts, its
  // deletion is not listed, but the contact is no longer either.
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kContactClass, serverId(3, "Fox")).ok());
  const std::set<Contact> settled = {
      {"Lee", "", "", "lee@example.com"}, {"Roe", "", "Globex", ""}, {"Ng", "", "", ""}, {"Kim", "", "", ""}};

  const size_t sent = clientChanges();
  cvengine::sync::RunReport next;
  ASSERT_EQ(run(&next), 0);
  EXPECT_EQ(localContacts(), settled) << "the other client's adds, change and deletions reach this side";
  EXPECT_EQ(next.writes[0], 0u) << "nothing goes back to the service\n" << logOf(next);
  EXPECT_EQ(next.writes[1], 4u) << "this run's own changes are not taken for the service's\n" << logOf(next);
  EXPECT_EQ(clientChanges(), sent);

  cvengine::sync::RunReport quiet;
  ASSERT_EQ(run(&quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);
  EXPECT_EQ(serverContacts(), settled);
  EXPECT_EQ(localContacts(), settled);
}

// The service applies a local change and a local deletion but its reply gives them no status: the run fails and
// its log names both, kind and service id, so the user sees what may not have reached the service.
TEST_F(OnlineEndToEnd, ChangesTheServiceLeftUnansweredAreNamedInTheRunLog) {
  pairConnectors();
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.add({{"Last", "Lee"}, {"First", "Pat"}}).ok());
    ASSERT_TRUE(s.add({{"Last", "Dee"}, {"First", "Di"}}).ok());
  }
  ASSERT_EQ(run(), 0);
  const std::string lee = serverId(3, "Lee"), dee = serverId(3, "Dee");
  ASSERT_FALSE(lee.empty());
  ASSERT_FALSE(dee.empty());
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.put(localUid(3, "Lee"), {{"Last", "Lee"}, {"First", "Pat"}, {"Company", "Acme"}}).ok());
    ASSERT_TRUE(s.remove(localUid(3, "Dee")).ok());
  }
  ASSERT_TRUE(fx_.faults().add("fault cap.item.status 1 match=modify drop").ok());
  ASSERT_TRUE(fx_.faults().add("fault cap.item.status 1 match=delete drop").ok());
  cvengine::sync::RunReport failed;
  EXPECT_NE(run(&failed, true), 0);
  const std::string log = logOf(failed);
  EXPECT_NE(log.find("no status for 2 of the 2 changes sent"), std::string::npos) << log;
  EXPECT_NE(log.find("Modify " + lee), std::string::npos) << log;
  EXPECT_NE(log.find("Delete " + dee), std::string::npos) << log;
  EXPECT_NE(log.find("failed in the service's reply"), std::string::npos) << log;
  EXPECT_NE(log.find("The service received the request"), std::string::npos) << log;
}

// A send whose exchange fails (HTTP 500, a reply that never came) is a failed write, told as such: the step,
// the reason, and that the service may have applied it; never "reading failed, nothing was written".
TEST_F(OnlineEndToEnd, AFailedSendSaysWhichStepFailedAndThatItMayHaveReachedTheService) {
  pairConnectors();
  ASSERT_EQ(runSection(3), 0);
  const size_t idle = fx_.requests()->size();
  ASSERT_EQ(runSection(3), 0);
  const size_t perRun = fx_.requests()->size() - idle;  // sign-in and fetch of a run with nothing to send
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.add({{"Last", "Lee"}, {"First", "Pat"}}).ok());
  }
  // The fetch fails (the data object's error 904): nothing was sent.
  ASSERT_TRUE(fx_.faults().clear().ok());
  ASSERT_TRUE(fx_.faults().add("fault http " + std::to_string(perRun) + " status=500").ok());
  cvengine::sync::RunReport fetch;
  EXPECT_EQ(runSection(3, &fetch, true), 904);
  EXPECT_NE(logOf(fetch).find("fetching the changes of the Nimbo service failed: "), std::string::npos) << logOf(fetch);
  EXPECT_NE(logOf(fetch).find("nothing was sent"), std::string::npos) << logOf(fetch);
  // The send fails (error 911).
  ASSERT_TRUE(fx_.faults().clear().ok());
  ASSERT_TRUE(fx_.faults().add("fault http " + std::to_string(perRun + 1) + " status=500").ok());
  cvengine::sync::RunReport failed;
  EXPECT_EQ(runSection(3, &failed, true), 911);
  const std::string log = logOf(failed);
  EXPECT_NE(log.find("sending 1 change to the Nimbo service failed in the exchange with the service"),
            std::string::npos) << log;
  EXPECT_NE(log.find("may have reached the service"), std::string::npos) << log;
  EXPECT_EQ(log.find("Reading"), std::string::npos) << log;
  // The next run sends it.
  ASSERT_TRUE(fx_.faults().clear().ok());
  ASSERT_EQ(runSection(3), 0);
  EXPECT_FALSE(serverId(3, "Lee").empty());
}

}  // namespace
}  // namespace online_test
