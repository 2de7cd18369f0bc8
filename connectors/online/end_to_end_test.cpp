// End to end: the engine's synchronisation core runs a pair of the online connector (CapGate, then the CAP
// server stand-in on loopback) and MemLink. After each run the server's store and the local records are compared
// field by field.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

TEST_F(OnlineEndToEnd, ContactsBothWaysThenChangesThenAFullResync) {
  pairConnectors();
  auto roe = fx_.seed(kUser, kContactClass, {{"Family-Name", "Roe"}, {"Given-Name", "Sam"}, {"Org-Name", "Acme"}});
  ASSERT_TRUE(roe.ok());
  std::string lee;
  {
    memlink::Store s = local();
    auto uid = s.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "pat@example.com"}});
    ASSERT_TRUE(uid.ok());
    lee = *uid;
  }
  // First sync both ways.
  ASSERT_EQ(run(), 0);
  const std::set<Contact> first = {{"Lee", "Pat", "", "pat@example.com"}, {"Roe", "Sam", "Acme", ""}};
  EXPECT_EQ(serverContacts(), first);
  EXPECT_EQ(localContacts(), first);

  // Changes on each side: the server edits Roe and adds Kim; the local side edits Lee and adds Fox.
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kContactClass, *roe, {{"Org-Name", "Globex"}}).ok());
  ASSERT_TRUE(fx_.seed(kUser, kContactClass, {{"Family-Name", "Kim"}, {"Given-Name", "Jo"}}).ok());
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.put(lee, {{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(s.add({{"Last", "Fox"}, {"First", "Al"}}).ok());
  }
  ASSERT_EQ(run(), 0);
  const std::set<Contact> second = {{"Lee", "Pat", "", "lee@example.com"}, {"Roe", "Sam", "Globex", ""},
                                    {"Kim", "Jo", "", ""}, {"Fox", "Al", "", ""}};
  EXPECT_EQ(serverContacts(), second);
  EXPECT_EQ(localContacts(), second);

  // Deletions on each side.
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kContactClass, *roe).ok());
  {
    memlink::Store s = local();
    ASSERT_TRUE(s.remove(lee).ok());
  }
  ASSERT_EQ(run(), 0);
  const std::set<Contact> third = {{"Kim", "Jo", "", ""}, {"Fox", "Al", "", ""}};
  EXPECT_EQ(serverContacts(), third);
  EXPECT_EQ(localContacts(), third);

  // The service asks for a full resynchronisation: nothing is duplicated on either side.
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(run(&resync), 0);
  EXPECT_EQ(resync.read[0], 2u) << "the service's records are read again in full";
  EXPECT_EQ(serverContacts(), third);
  EXPECT_EQ(localContacts(), third);
  EXPECT_EQ(fx_.items(kUser, kContactClass)->size(), 2u);
  EXPECT_EQ(local().liveCount(), 2u);

}

}  // namespace
}  // namespace online_test
