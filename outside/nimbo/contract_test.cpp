// Contract tests of the CAP server: requests and expected replies are typed byte by byte from the protocol's
// message tables, never produced by the server's own codec.
#include <gtest/gtest.h>

#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/nimbo/test_client.h"
#include "platform/registry/app_profile.h"

namespace outside::nimbo {
namespace {

using testing::sendRaw;
using testing::gatePost;
using testing::parse;

using testing::B;
using testing::kClient;

// AssignClientInstanceID of Ann with password "pw", version 4.0.1, empty extra string.
const std::string kInstanceAnn = B({
    0x34,                    // operation 52
    0x00, 0x00, 0x00, 0x11,  // length 17 = 12 + user 3 + password 2
    0x00,                    // sub-operation 0: assign
    0x03, 'A', 'n', 'n',     // user S8
    0x00, 0x02, 'p', 'w',    // password S16
    0x00, 0x04,              // major 4
    0x00, 0x00,              // minor 0
    0x00, 0x01,              // revision 1
    0x00, 0x00,              // extra S16, empty
});

// AssignClientInstanceIDStatus with the given status and instance id "CI-Ann-<n>".
std::string instanceStatus(int status, char n = '1') {
  // The length 12 is the status and answered bytes (2), the sub-operation (1) and the S8
  // "CI-Ann-n" (1 + 8); only the last character of the id varies between calls.
  return B({0x00,                    // status message
            0x00, 0x00, 0x00, 0x0c,  // length 12 = 4 + id 8
            status,                  // status
            0x34,                    // answering 52
            0x00,                    // sub-operation 0
            0x08, 'C', 'I', '-', 'A', 'n', 'n', '-', n});
}

// GetServerDeltas of contacts (class 3).
std::string getDeltas(int since) {
  // Length 27 is the client S8 (21), the class S8 (2) and the four-byte since number, split most
  // significant byte first, so since 130 is written 00 00 00 82.
  return B({0x30, 0x00, 0x00, 0x00, 0x1b, 0x14}) +  // operation 48, length 27, client name S8 of 20
         kClient + B({0x01, 0x03,                      // class S8: 3
                      since >> 24 & 0xff, since >> 16 & 0xff, since >> 8 & 0xff, since & 0xff});
}

std::string deltasStatus(int first, int second) {
  // Length 33 is the status head (2), client S8 (21), class S8 (2) and the two four-byte numbers
  // (8). Only the low 16 bits of first and second are written, with zero upper bytes, so the
  // helper covers numbers below 65536.
  return B({0x00, 0x00, 0x00, 0x00, 0x21,  // status message, length 33 = 12 + 20 + 1
            0x00, 0x30, 0x14}) +           // status 0, answering 48, client name S8
         kClient + B({0x01, 0x03,          // class
                      0x00, 0x00, first >> 8, first & 0xff,      // first: the class's current number
                      0x00, 0x00, second >> 8, second & 0xff});  // second: records that follow
}

// A server record with a 7-character id; data "\"N\":\"<v>\";".
std::string record(int op, int cn, const char* id, std::string_view value = {}) {
  // Deletes (op 2) carry no text; for other ops the value "A" gives text "N":"A"; of 8 bytes.
  std::string data = op == 2 ? std::string() : "\"N\":\"" + std::string(value) + "\";";
  // Length is the change number (4), the id count byte (1), the 7-character id and the text, so an
  // Add of "A" has length 20 and a delete has length 12.
  const int length = 4 + 1 + 7 + static_cast<int>(data.size());
  // The length goes in the last header byte and the change number in its last two, so this helper
  // covers lengths under 256 and numbers under 65536.
  return B({op, 0x00, 0x00, 0x00, length, 0x00, 0x00, cn >> 8, cn & 0xff, 0x07}) + id + data;
}

// Hex digits without a prefix, as a chunk-size line of a chunked body needs them.
std::string hexSize(size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

class NimboContract : public ::testing::Test {
 protected:
  // Order matters: the fixture must be usable before the account is added, and the server is
  // started last so every test can send to port at once.
  void SetUp() override {
    ASSERT_TRUE(fx.status().ok()) << fx.status().error().text();
    ASSERT_TRUE(fx.addAccount("Ann", "pw").ok());
    auto p = server.start();
    ASSERT_TRUE(p.ok()) << p.error().text();
    port = *p;
  }

  // Posts "CAP:" + messages and returns the reply body after checking it is a whole 200.
  std::string post(const std::string& messages) {
    // EXPECT rather than ASSERT, so a failing status is reported and the body still comes back for
    // the byte comparison that follows.
    auto raw = sendRaw(port, gatePost(messages));
    auto reply = parse(raw.bytes);
    EXPECT_EQ(reply.status, 200) << raw.bytes;
    EXPECT_TRUE(reply.complete);
    return reply.body;
  }

  // Seeds one contact for Ann with one N pair; on failure the test is marked failed and an empty
  // id comes back, so later id comparisons fail too.
  std::string seed(const char* value, int64_t cn = 0) {
    auto id = fx.seed("Ann", kContacts, {{"N", value}}, cn);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.valueOr("");
  }

  Fixture fx;
  Server server;
  uint16_t port = 0;
};

// Each row sets the account password, the new-on-first-contact setting and at most one rule
// through faults(), then expects exactly one ClientInstance status; the request always offers
// "pw", so only the row with "xx" is refused.
TEST_F(NimboContract, ClientInstanceStatusesFollowPasswordSettingAndFaults) {
  struct Row {
    const char* name;
    const char* password;
    const char* setting;  // instance.new-on-first-contact
    const char* fault;
    int status;
  };
  const Row rows[] = {
      {"accepted", "pw", nullptr, nullptr, 0},
      {"wrong password refused", "xx", nullptr, nullptr, 1},
      {"resync asked", "pw", nullptr, "fault cap.instance 1 match=Ann status=28", 28},
      {"new instance asked", "pw", nullptr, "fault cap.instance 1 match=Ann status=39", 39},
      {"new on first contact", "pw", "on", nullptr, 39},
  };
  // Each row clears the rules of earlier rows and sets the setting back to "off", so a row sees
  // only its own setup; every row expects the id ending in '1'.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx.load("account Ann password=" + std::string(row.password) + "\n").ok());
    ASSERT_TRUE(fx.faults().clear().ok());
    ASSERT_TRUE(fx.settings().set(kSettingNewOnFirstContact, row.setting ? row.setting : "off").ok());
    if (row.fault) {
      ASSERT_TRUE(fx.faults().add(std::string_view(row.fault)).ok());
    }
    // The account's password is "pw" in the request; the row sets what the server expects.
    EXPECT_EQ(text::hex(post(kInstanceAnn)), text::hex("CAP:" + instanceStatus(row.status)));
  }
  // kInstanceAnn sends 4, 0, 1 in its version fields, so the last version recorded for Ann is
  // 4.0.1.
  auto seen = fx.versionsSeen();
  ASSERT_TRUE(seen.ok());
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back(), (Version{"Ann", 4, 0, 1}));
}

// Setting Ann's password to "other" makes the "pw" in the request wrong; the reply then ends after
// the refusal, and the GetServerDeltas after it gets no status at all.
TEST_F(NimboContract, RefusedClientInstanceEndsTheAnswer) {
  ASSERT_TRUE(fx.addAccount("Ann", "other").ok());
  seed("A");
  EXPECT_EQ(text::hex(post(kInstanceAnn + getDeltas(0))), text::hex("CAP:" + instanceStatus(1)));
}

// Seeds take numbers in steps of 10 from 110. The fetch from 0 sends each live item as an Add in
// ascending order of its current number: C 130, A2 140, D 160. B and E are gone, and the head
// reports the last number 180 and three records.
TEST_F(NimboContract, FetchSinceZeroSendsLiveItemsAsAddsAndSinceNSendsChangesByNumber) {
  const std::string a = seed("A");  // 110
  const std::string b = seed("B");  // 120
  seed("C");                        // 130
  ASSERT_EQ(a, "S3-0001");
  ASSERT_EQ(*fx.editAsOtherClient("Ann", kContacts, a, {{"N", "A2"}}), 140);
  ASSERT_EQ(*fx.deleteAsOtherClient("Ann", kContacts, b), 150);
  EXPECT_EQ(seed("D"), "S3-0004");  // 160
  const std::string e = seed("E");  // 170, deleted at 180: born after since, so never sent
  ASSERT_EQ(*fx.deleteAsOtherClient("Ann", kContacts, e), 180);

  EXPECT_EQ(text::hex(post(kInstanceAnn + getDeltas(0))),
            text::hex("CAP:" + instanceStatus(0) + deltasStatus(180, 3) +  //
                      record(1, 130, "S3-0003", "C") +                     // ascending change numbers
                      record(1, 140, "S3-0001", "A2") +                    //
                      record(1, 160, "S3-0004", "D")));

  // The fetch since 130 sends only numbers above 130: A's modify at 140, B's delete at 150 and D's
  // add at 160. E, created at 170 and deleted at 180, is left out entirely, and C at exactly 130
  // is not resent.
  EXPECT_EQ(text::hex(post(kInstanceAnn + getDeltas(130))),
            text::hex("CAP:" + instanceStatus(0, '2') + deltasStatus(180, 3) +  //
                      record(4, 140, "S3-0001", "A2") +                         // modified after 130
                      record(2, 150, "S3-0002") +                               // deleted after 130
                      record(1, 160, "S3-0004", "D")));                         // created after 130

  // What tools read of the store without its records: the last number, the live records, and what changed
  // after a number (tombstones included, the one born and deleted since too), by server id.
  EXPECT_EQ(*fx.lastChangeNumber("Ann", kContacts), 180);
  // changedSince lists, in order of server id, each record with its creation number, its last
  // change and whether it is live; E appears as {170, 180, false} although fetches never send it.
  EXPECT_EQ(*fx.liveRecords("Ann", kContacts), 3u);
  using Stamps = Fixture::RecordStamps;
  EXPECT_EQ(*fx.changedSince("Ann", kContacts, 130),
            (std::vector<Stamps>{{110, 140, true}, {120, 150, false}, {160, 160, true}, {170, 180, false}}));
  // The comparison is strictly after: nothing changed after the last number 180, and the notes
  // class has no changes at all.
  EXPECT_TRUE(fx.changedSince("Ann", kContacts, 180)->empty());
  EXPECT_EQ(*fx.lastChangeNumber("Ann", kNotes), 0);
}

// A fetch from nothing is answered from the section the server keeps in memory; any change to an item, by another
// connection, by the server's own (a put) or by a statement that leaves the change numbers as they were, is
// in the next fetch.
TEST_F(NimboContract, AFetchFromNothingSeesEveryChangeToItsItems) {
  // Each fetch posts a new ClientInstance request, so the lambda counts the instance id up by one
  // per call.
  seed("A");  // S3-0001, 110
  seed("B");  // S3-0002, 120
  char instance = '0';
  auto fetchAll = [&] { return text::hex(post(kInstanceAnn + getDeltas(0))); };
  auto expected = [&](int last, const std::string& records) {
    return text::hex("CAP:" + instanceStatus(0, ++instance) + deltasStatus(last, 2) + records);
  };
  // Both fetches before any change must send the same two Adds, ordered by number 110 then 120.
  const std::string before = record(1, 110, "S3-0001", "A") + record(1, 120, "S3-0002", "B");
  EXPECT_EQ(fetchAll(), expected(120, before));
  EXPECT_EQ(fetchAll(), expected(120, before)) << "kept and sent again";

  // After another connection edits A at 130, A moves behind B because records are ordered by
  // number.
  ASSERT_EQ(*fx.editAsOtherClient("Ann", kContacts, "S3-0001", {{"N", "A2"}}), 130);
  EXPECT_EQ(fetchAll(), expected(130, record(1, 120, "S3-0002", "B") + record(1, 130, "S3-0001", "A2")))
      << "another connection's change";

  // The offer's length 23 is the client S8 (21) and the class S8 (2) with no number. The modify's
  // length 21 is 4 + 1 + 7 plus the 9-byte text "N":"Bo";.
  const std::string offer = B({0x31, 0x00, 0x00, 0x00, 0x17, 0x14}) + kClient + B({0x01, 0x03});
  const std::string modify =
      B({0x04, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x06, 0x07}) + "S3-0002" + "\"N\":\"Bo\";";
  // That post also took an instance id, so the counter is moved on before the next expected reply.
  post(kInstanceAnn + offer + modify);
  ++instance;
  EXPECT_EQ(fetchAll(), expected(140, record(1, 130, "S3-0001", "A2") + record(1, 140, "S3-0002", "Bo")))
      << "the server's own change";

  // The direct UPDATE changes A's text but not its number, and the next fetch must still send Z at
  // 130.
  ASSERT_TRUE(
      fx.control().db().exec("UPDATE items SET pairs = CAST('\"N\":\"Z\";' AS BLOB) WHERE server_id = 'S3-0001'").ok());
  EXPECT_EQ(fetchAll(), expected(140, record(1, 130, "S3-0001", "Z") + record(1, 140, "S3-0002", "Bo")))
      << "a change without a new number";
}

// One put carries an Add, a Modify, a Delete and a Delete of an id that does not exist, in that
// order, after an offer with no number.
TEST_F(NimboContract, PutOfAddsModificationsAndDeletionsAnswersStatusesAndNewNumbers) {
  seed("X");  // S3-0001, 110
  seed("Y");  // S3-0002, 120
  const std::string offer = B({0x31, 0x00, 0x00, 0x00, 0x17, 0x14}) + kClient +  // 49, length 23
                            B({0x01, 0x03});                                     // class 3, no number
  // Add length 20 is the client change number (4), the S8 of the six-character client id "{G-01}"
  // (7) and the 9-byte text.
  const std::string add = B({0x01, 0x00, 0x00, 0x00, 0x14,  // Add, length 20 = 4 + 7 + 9
                             0x00, 0x00, 0x00, 0x05,        // client change number 5
                             0x06}) + "{G-01}" + "\"N\":\"Cy\";";
  const std::string modify = B({0x04, 0x00, 0x00, 0x00, 0x15,  // Modify, length 21
                                0x00, 0x00, 0x00, 0x06, 0x07}) + "S3-0001" + "\"N\":\"Bo\";";
  const std::string remove = B({0x02, 0x00, 0x00, 0x00, 0x0c,  // Delete, length 12
                                0x00, 0x00, 0x00, 0x07, 0x07}) + "S3-0002";
  const std::string removeUnknown = B({0x02, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x08, 0x07}) + "S3-0099";

  // The offer status reports 150, the number after all four changes, although it comes first in
  // the reply. The new item is S3-0003 at 130, the modify takes 140 and the delete 150, and the
  // unknown id gets status 2 with no number. Lengths: offer 2+21+2+4 = 29, Add 2+7+8+4 = 21,
  // Modify 2+8+4 = 14, Delete 2+8 = 10.
  const std::string expected =
      "CAP:" + instanceStatus(0) +
      B({0x00, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x31, 0x14}) + kClient +  // offer status, length 29
      B({0x01, 0x03, 0x00, 0x00, 0x00, 0x96}) +                         // class, number 150
      B({0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x01, 0x06}) + "{G-01}" +  // AddStatus, length 21
      B({0x07}) + "S3-0003" + B({0x00, 0x00, 0x00, 0x82}) +             // new id, number 130
      B({0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x04, 0x07}) + "S3-0001" +  // ModifyStatus, length 14
      B({0x00, 0x00, 0x00, 0x8c}) +                                      // number 140
      B({0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x02, 0x07}) + "S3-0002" +  // DeleteStatus, length 10
      B({0x00, 0x00, 0x00, 0x00, 0x0a, 0x02, 0x02, 0x07}) + "S3-0099";   // status 2: unknown id
  EXPECT_EQ(text::hex(post(kInstanceAnn + offer + add + modify + remove + removeUnknown)), text::hex(expected));

  // Item fields run account, class, server id, creation number, current number, deleted flag and
  // pairs; the deleted S3-0002 keeps its last text "Y" with its new number 150.
  auto items = fx.items("Ann", kContacts, true);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (Item{"Ann", 3, "S3-0003", 130, 130, false, {{"N", "Cy"}}, {}}));
  EXPECT_EQ((*items)[1], (Item{"Ann", 3, "S3-0001", 110, 140, false, {{"N", "Bo"}}, {}}));
  EXPECT_EQ((*items)[2], (Item{"Ann", 3, "S3-0002", 120, 150, true, {{"N", "Y"}}, {}}));
  // There are four entries for the four change messages, the unknown delete included, and the
  // first keeps the client's own id and change number 5.
  auto log = fx.clientChanges();
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].id, "{G-01}");
  EXPECT_EQ((*log)[0].clientCn, 5);
}

// None of these requests may change data: the state reports 110 and the other operations get fixed
// statuses.
TEST_F(NimboContract, ServerStateDuplicatesAdvertiseAndOtherOperationsGetTheirFixedAnswers) {
  seed("A");  // the contacts' counter is now 110
  const std::string state = B({0x32, 0x00, 0x00, 0x00, 0x17, 0x14}) + kClient + B({0x01, 0x03});  // 50, length 23
  // Length 33 is the client S8 (21), the class S8 (2), a four-byte count of 1 (4), a text S8 "abc"
  // (4) and two bytes after it (2).
  const std::string duplicates = B({0x33, 0x00, 0x00, 0x00, 0x21, 0x14}) + kClient +  // 51, length 33
                                 B({0x01, 0x03, 0x00, 0x00, 0x00, 0x01,               // class, one tuple
                                    0x03, 'a', 'b', 'c', 0x01, 0x02});                // text S8, hash
  const std::string advertise = B({0x0a, 0x00, 0x00, 0x00, 0x07,  // 10, length 7
                                   0x01, 0x02, 0x00, 0x03, 'x', 'y', 'z'});  // one entry of kind 2
  const std::string deleteAll = B({0x03, 0x00, 0x00, 0x00, 0x00});  // 3, length 0
  const std::string addOutsideOffer = record(1, 5, "S3-0001", "Z");

  // The state status (length 29) carries the current number 110 (0x6e). The duplicate status
  // (2+21+2+1 = 26) ends with the zero flag of an empty list. Advertise gets status 0, DeleteAll
  // status 1, and the Add sent without an offer before it gets status 1 answering 1.
  const std::string expected =
      "CAP:" + instanceStatus(0) +
      B({0x00, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x32, 0x14}) + kClient +  // GetServerStateStatus, length 29
      B({0x01, 0x03, 0x00, 0x00, 0x00, 0x6e}) +                         // current number 110
      B({0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x33, 0x14}) + kClient +  // DuplicateEliminationStatus, 26
      B({0x01, 0x03, 0x00}) +                                           // no list
      B({0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0a}) +                   // ReturnStatus 0 answering 10
      B({0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03}) +                   // ReturnStatus 1 answering 3
      B({0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01});                    // an Add outside an offer
  EXPECT_EQ(text::hex(post(kInstanceAnn + state + duplicates + advertise + deleteAll + addOutsideOffer)),
            text::hex(expected));
  EXPECT_EQ(*fx.currentCn("Ann", kContacts), 110) << "nothing changed";
}

// Values may hold ';' and ':' inside quotes and doubled quotes for a quote, and writeRecordText
// must give back the exact input text.
TEST_F(NimboContract, RecordsKeepQuotedSeparatorsAndOrderAndAModifyClearsEmptyValues) {
  const std::string text = "\"N\":\"a;b:c\";\"NOTE\":\"say \"\"hi\"\"\";\"EMAIL\":\"x@y\";";
  auto pairs = parseRecord(text);
  ASSERT_EQ(pairs, (std::vector<Pair>{{"N", "a;b:c"}, {"NOTE", "say \"hi\""}, {"EMAIL", "x@y"}}));
  EXPECT_EQ(writeRecordText(pairs), text);
  // A name with no ':' part gives an empty value, and an empty name drops that pair and every pair
  // after it, the "B" pair included.
  EXPECT_EQ(parseRecord("\"A\";\"B\":\"1\";"), (std::vector<Pair>{{"A", ""}, {"B", "1"}}));
  EXPECT_EQ(parseRecord("\"\":\"x\";\"B\":\"1\";"), std::vector<Pair>{}) << "an empty name ends the record";

  auto id = fx.seed("Ann", kContacts, pairs);
  ASSERT_TRUE(id.ok());
  // The edit sets NOTE to empty, which removes it, replaces N where it stood and appends the new
  // TEL at the end, so the order becomes N, EMAIL, TEL.
  ASSERT_TRUE(fx.editAsOtherClient("Ann", kContacts, *id, {{"NOTE", ""}, {"N", "z"}, {"TEL", "1"}}).ok());
  auto item = fx.item("Ann", kContacts, *id);
  ASSERT_TRUE(item.ok() && *item);
  EXPECT_EQ((*item)->pairs, (std::vector<Pair>{{"N", "z"}, {"EMAIL", "x@y"}, {"TEL", "1"}}));
}

// Each malformed request must get its HTTP error and one journal entry whose note holds the given
// text, and a good request must still be answered after it.
TEST_F(NimboContract, MalformedRequestsGetHttpErrorsAndTheServerGoesOn) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* reason;  // part of the journalled note
  };
  // A whole message followed by three header bytes, one framing error for each row: short header,
  // length 64 with one byte after it, sub-operation 3, and an S8 count of 20 with 7 bytes left in
  // a GetServerDeltas whose length 8 meets its minimum.
  const std::string partial = kInstanceAnn + B({0x30, 0x00, 0x00});
  const std::string pastEnd = B({0x30, 0x00, 0x00, 0x00, 0x40, 0x14});
  const std::string badSub = B({0x34, 0x00, 0x00, 0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00});
  const std::string shortString = B({0x30, 0x00, 0x00, 0x00, 0x08, 0x14, 0, 0, 0, 0, 0, 0, 0});
  const Row rows[] = {
      {"partial trailing header", gatePost(partial), 400, "partial header"},
      {"length past the body", gatePost(pastEnd), 400, "runs past the body"},
      {"sub-operation 3", gatePost(badSub), 400, "sub-operation 3"},
      {"string longer than the bytes left", gatePost(shortString), 400, "longer than"},
      {"no CAP: prefix", "POST /cap HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 400, "CAP:"},
      {"other path", gatePost(kInstanceAnn, "/other"), 404, "no service"},
      {"garbage request line", "HELLO\r\n\r\n", 400, "request line"},
      {"bad content length", "POST /cap HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "Content-Length"},
      {"body over the limit", "POST /cap HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413, "larger than"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx.clearRequests().ok());
    // clearRequests before each row lets the size check below see only this row's entry.
    auto reply = parse(sendRaw(port, row.request).bytes);
    EXPECT_EQ(reply.status, row.status);
    auto requests = fx.requests();
    ASSERT_TRUE(requests.ok());
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_NE(requests->back().note.find(row.reason), std::string::npos) << requests->back().note;
    // The server still answers a good request afterwards.
    EXPECT_EQ(text::hex(post(kInstanceAnn)).substr(0, 10), text::hex(std::string("CAP:") + '\0'));
  }
}

// The body arrives chunked in four pieces (5, 0x20 with a ";x=y" extension, 1, then the rest),
// after Expect: 100-continue and with an absolute-form target, to the URI changed to /sync.
TEST_F(NimboContract, JournalKeepsMethodTargetHeadersBodyAndDecodedMessages) {
  ASSERT_TRUE(fx.settings().set(kSettingUri, "/sync").ok());
  ASSERT_TRUE(fx.settings().set(kSettingJournalBodies, "on").ok());
  const std::string body = "CAP:" + kInstanceAnn + getDeltas(0);
  const std::string request = "PUT http://127.0.0.1:" + std::to_string(port) +
                              "/sync HTTP/1.1\r\nUser-Agent: VoVoriro\r\nAccept: */*\r\nExpect: 100-continue\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              "5\r\n" + body.substr(0, 5) + "\r\n" +
                              B({'2', '0'}) + ";x=y\r\n" + body.substr(5, 32) + "\r\n" +
                              "1\r\n" + body.substr(37, 1) + "\r\n" +
                              hexSize(body.size() - 38) + "\r\n" + body.substr(38) + "\r\n0\r\n\r\n";
  auto raw = sendRaw(port, request);
  // The interim 100 Continue must come first, followed directly by the final 200.
  EXPECT_EQ(raw.bytes.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << raw.bytes;
  auto requests = fx.requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(fx.requestCount().valueOr(-1), 1);
  const RequestRecord& r = requests->front();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_TRUE(r.absoluteForm);
  EXPECT_EQ(r.envelope, "gate");
  // Header names are looked up without regard to case: "user-agent" finds User-Agent.
  EXPECT_EQ(r.header("user-agent"), "VoVoriro");
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.body, body);
  // With journal bodies on, the whole reassembled body is kept, and each message is journalled in
  // the form Message::describe writes.
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "ClientInstance assign user=Ann major=4 minor=0 revision=1 extra=\"\"",
                            "GetServerDeltas client=\"Nimbo Desktop Client\" class=3 since=0"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reply.substr(0, 4), "CAP:");
}

// Removing "Connection: close\r\n" (19 characters) from the first two requests keeps the
// connection open; the third still has it, so the server closes afterwards and sendRaw returns.
TEST_F(NimboContract, KeptAliveConnectionServesSeveralRequests) {
  std::string one = gatePost(kInstanceAnn);
  one.replace(one.find("Connection: close\r\n"), 19, "");
  auto raw = sendRaw(port, one + one + gatePost(kInstanceAnn));
  size_t first = raw.bytes.find("HTTP/1.1 200 OK");
  size_t second = raw.bytes.find("HTTP/1.1 200 OK", first + 1);
  size_t third = raw.bytes.find("HTTP/1.1 200 OK", second + 1);
  EXPECT_NE(third, std::string::npos) << raw.bytes;
  EXPECT_FALSE(raw.timedOut);
}

// Server ids: the count of the class + 1, found once per fixture and then carried on, so ids stay dense and
// unique when two fixtures (the server's and a test's) seed the same class, and start again after a load.
TEST_F(NimboContract, SeedIdsStayUniqueAcrossFixturesAndRestartAfterALoad) {
  EXPECT_EQ(seed("A"), "S3-0001");
  Fixture other;
  auto b = other.seed("Ann", kContacts, {{"N", "B"}});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "S3-0002");
  EXPECT_EQ(seed("C"), "S3-0003") << "the number the other fixture took is skipped";
  ASSERT_TRUE(fx.load("account Ann password=pw seen=0\nitem Ann 3 S3-0001 created=110 cn=110\n").ok());
  EXPECT_EQ(seed("D"), "S3-0002");
}

// Both calls that give an empty first name or port 0 must be refused with kBadParameter.
TEST_F(NimboContract, InstallWritesTheConnectionOverrides) {
  ASSERT_TRUE(fx.settings().set(kSettingUri, "/cap2").ok());
  ASSERT_TRUE(fx.install("Wrenfield", "Nimbo Desktop", 4321).ok());
  platform::fw::AppProfile profile;
  profile.setRegistryKey("Wrenfield", "Nimbo Desktop");
  EXPECT_EQ(profile.getString("Connection", "Server URL", "-"), "127.0.0.1");
  EXPECT_EQ(profile.getString("Connection", "Port", "-"), "4321");
  EXPECT_EQ(profile.getString("Connection", "URI", "-"), "/cap2");
  EXPECT_EQ(profile.getInt("Connection", "SecureSession", -1), 0);
  EXPECT_EQ(fx.install("", "Nimbo Desktop", 4321).code(), platform::errc::kBadParameter);
  EXPECT_EQ(fx.install("Wrenfield", "Nimbo Desktop", 0).code(), platform::errc::kBadParameter);
}

// ---- Hostile input and many clients ---------------------------------------------------------------------------

TEST_F(NimboContract, OversizedHeadsAndAmbiguousFramingAreRefusedAndTheServerGoesOn) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* reason;  // part of the journalled note
  };
  const std::string post = "POST /cap HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string manyLines;
  // 99 lines of about 708 bytes each, each line far below the 9 KB one-line case, add up to about
  // 69 KB in the head.
  for (int i = 0; i < 99; ++i) manyLines += "X-" + std::to_string(i) + ": " + std::string(700, 'v') + "\r\n";
  const Row rows[] = {
      {"a header line of 70 KB", post + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431, "line longer"},
      {"a header line of 9 KB", post + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431, "line longer"},
      {"a head of 69 KB in short lines", post + manyLines + "\r\n", 431, "head longer"},
      {"a head that never ends", post + manyLines, 431, "head longer"},
      {"Content-Length repeated", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nCAP", 400, "more than once"},
      {"Content-Length conflicting", post + "Content-Length: 3\r\ncontent-length: 4\r\n\r\nCAP:", 400,
       "more than once"},
      {"Content-Length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "both"},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nabc", 400, "chunked"},
      {"a signed Content-Length", post + "Content-Length: +3\r\n\r\nabc", 400, "not a number"},
      {"a chunk size that is not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "chunk-size"},
      {"a chunk without CR LF after it", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nCAPxx", 400, "CR LF"},
      {"a chunk over the body limit", post + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n", 413, "larger"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx.clearRequests().ok());
    auto raw = sendRaw(port, row.request);
    EXPECT_FALSE(raw.timedOut);
    auto reply = parse(raw.bytes);
    EXPECT_EQ(reply.status, row.status) << raw.bytes.substr(0, 200);
    EXPECT_TRUE(reply.complete);
    auto requests = fx.requests();
    ASSERT_TRUE(requests.ok());
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_NE(requests->back().note.find(row.reason), std::string::npos) << requests->back().note;
    // this-> is needed because the local string post hides the member function of the same name.
    EXPECT_EQ(text::hex(this->post(kInstanceAnn)).substr(0, 10), text::hex(std::string("CAP:") + '\0'));
  }
}

// 300 pipelined requests to unknown paths, then one good request; each search starts where the
// previous one matched, so the 404 texts must appear in sending order.
TEST_F(NimboContract, ManyPipelinedRequestsAreAnsweredInOrder) {
  std::string requests;
  for (int i = 0; i < 300; ++i) requests += "GET /other-" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  auto raw = sendRaw(port, requests + gatePost(kInstanceAnn));
  EXPECT_FALSE(raw.timedOut);
  size_t at = 0;
  for (int i = 0; i < 300; ++i) {
    at = raw.bytes.find("no service at '/other-" + std::to_string(i) + "'", at);
    ASSERT_NE(at, std::string::npos) << "request " << i;
  }
  EXPECT_NE(raw.bytes.find("HTTP/1.1 200 OK", at), std::string::npos);
}

// With the body limit at 1000, a 4 MiB upload must still end in a complete 413 that closes the
// connection.
TEST_F(NimboContract, ARefusedUploadIsReadAndDroppedSoTheClientReadsThe413) {
  ASSERT_TRUE(fx.settings().set("limit.body", "1000").ok());
  const std::string body(4 * 1024 * 1024, 'u');
  auto raw = sendRaw(port, "POST /cap HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto reply = parse(raw.bytes);
  EXPECT_EQ(reply.status, 413) << raw.bytes.substr(0, 200);
  EXPECT_TRUE(reply.complete);
  EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
}

// 40 idle connections and 16 that stopped inside their head must not delay a new client. The
// fourth slow connection then sends the rest of a gatePost request and reads until the server
// closes it.
TEST_F(NimboContract, IdleAndHalfSentConnectionsDoNotHoldUpOtherClients) {
  // More idle connections than a pool of threads would have, and as many that stopped inside their head.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(testing::connectTo(port));
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(testing::connectTo(port));
    ASSERT_TRUE(testing::sendAll(slow.back(), "POST /cap HTTP/1.1\r\nHost: 127."));
  }
  for (int fd : held) ASSERT_GE(fd, 0);
  // A new client is answered at once, before any of them sends another byte.
  EXPECT_EQ(text::hex(post(kInstanceAnn)).substr(0, 10), text::hex(std::string("CAP:") + '\0'));
  // A slow one that finishes its request is answered too.
  std::string rest = gatePost(kInstanceAnn);
  // Only the part of the request not yet sent is kept, so slow[3] completes exactly one request.
  rest.erase(0, std::string_view("POST /cap HTTP/1.1\r\nHost: 127.").size());
  ASSERT_TRUE(testing::sendAll(slow[3], rest));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(slow[3], buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(parse(got).status, 200) << got;
  for (int fd : held) ::close(fd);
  for (int fd : slow) ::close(fd);
}

// With both deadlines at 50 ms, a body short of its Content-Length gets 408, and a connection that
// sends nothing is closed with no reply bytes.
TEST_F(NimboContract, AHalfSentRequestGets408AndAnIdleConnectionIsClosedAtItsDeadline) {
  ASSERT_TRUE(fx.settings().set("limit.read-ms", "50").ok());
  ASSERT_TRUE(fx.settings().set("limit.idle-ms", "50").ok());
  auto half = sendRaw(port, "POST /cap HTTP/1.1\r\nContent-Length: 10\r\n\r\nCAP:");
  EXPECT_FALSE(half.timedOut);
  EXPECT_EQ(parse(half.bytes).status, 408) << half.bytes;
  auto idle = sendRaw(port, "");
  EXPECT_FALSE(idle.timedOut) << "the server closes a connection that sends nothing";
  EXPECT_EQ(idle.bytes, "");
}

// The first request is journalled as a summary with one decoded message. The second meets the rule
// added through faults() (status 39), so its body and reply are kept, with the instance id ending
// in '2'.
TEST_F(NimboContract, JournalKeepsSummariesBodiesOnlyWhenAskedAndDropsTheOldest) {
  post(kInstanceAnn);
  ASSERT_TRUE(fx.faults().add("fault cap.instance 1 status=39").ok());
  post(kInstanceAnn);
  auto requests = fx.requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].body, "") << "a summary by default";
  EXPECT_EQ((*requests)[0].reply, "");
  EXPECT_EQ((*requests)[0].messages.size(), 1u);
  EXPECT_EQ((*requests)[0].status, 200);
  EXPECT_EQ((*requests)[1].body, "CAP:" + kInstanceAnn) << "a request that met a fault rule keeps its body";
  EXPECT_EQ((*requests)[1].reply, "CAP:" + instanceStatus(39, '2'));

  // With the limit at 3, five more posts (seq 3 to 7) leave the entries 5, 6 and 7 in the requests
  // list and in the journal.
  ASSERT_TRUE(fx.settings().set(kSettingJournalLimit, "3").ok());
  for (int i = 0; i < 5; ++i) post(kInstanceAnn);
  requests = fx.requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 3u);
  EXPECT_EQ(requests->back().seq, 7);
  EXPECT_EQ(requests->front().seq, 5);
  EXPECT_EQ(fx.journal().entries().valueOr({}).size(), 3u);
}

// A fetch of megabytes (its reply reserved as far as the budget goes, its pages faulted in a quarter megabyte at a
// time as the records reach them) holds every record once, in order; past a budget it reaches only after it grew
// past its first steps, it is refused with no record in it.
TEST_F(NimboContract, ALargeFetchHoldsEveryRecordOrIsRefusedWhole) {
  constexpr int kRecords = 1500;  // about 1.5 MB of records
  // A server record as record() writes it, with a value of more than 255 bytes.
  auto longRecord = [](int cn, const std::string& id, const std::string& value) {
    const std::string data = "\"N\":\"" + value + "\";";
    const int length = 4 + 1 + 7 + static_cast<int>(data.size());
    return B({0x01, 0x00, 0x00, length >> 8, length & 0xff, 0x00, 0x00, cn >> 8, cn & 0xff, 0x07}) + id + data;
  };
  const std::string value(1000, 'v');
  std::string records;
  {
    // One transaction around all 1500 seeds; the change numbers are still 110 + 10i, matching the
    // expected records.
    auto tx = platform::Transaction::begin(fx.control().db());
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < kRecords; ++i) {
      const std::string mine = value + std::to_string(i);
      records += longRecord(110 + 10 * i, seed(mine.c_str()), mine);
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  // 110 + 10 * 1499 = 15100, which still fits the 16 bits deltasStatus writes.
  const int last = 110 + 10 * (kRecords - 1);
  struct Row {
    const char* name;
    const char* budget;  // limit.reply; nullptr: the default
    bool refused;
  };
  const Row rows[] = {{"within the default budget", nullptr, false}, {"past a budget of 1 MB", "1000000", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.budget) {
      ASSERT_TRUE(fx.settings().set("limit.reply", row.budget).ok());
    }
    const std::string reply = post(kInstanceAnn + getDeltas(0));
    const std::string head = "CAP:" + instanceStatus(0, row.refused ? '2' : '1');
    if (!row.refused) {
      ASSERT_EQ(reply.size(), head.size() + deltasStatus(last, kRecords).size() + records.size());
      EXPECT_TRUE(reply == head + deltasStatus(last, kRecords) + records) << "the records as stored, in order";
    } else {
      // A refused fetch is a status of length 33 with status 1 answering 48, the same size as
      // deltasStatus(0, 0), so the reply size check proves that no records follow.
      const std::string refused = B({0x00, 0x00, 0x00, 0x00, 0x21, 0x01, 0x30, 0x14}) + kClient;
      EXPECT_EQ(reply.substr(0, head.size()), head);
      EXPECT_EQ(reply.size(), head.size() + deltasStatus(0, 0).size()) << "no records";
      EXPECT_NE(reply.find(refused), std::string::npos);
    }
  }
}

// Three 100-character records exceed a 250-byte reply budget. Both fetches in the request get the
// status-1 refusal, and the journal note names the reply budget.
TEST_F(NimboContract, AFetchPastTheReplyBudgetIsRefusedWithStatus1) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fx.seed("Ann", 3, {{"N", std::string(100, 'x')}}).ok());
  ASSERT_TRUE(fx.settings().set("limit.reply", "250").ok());
  const std::string reply = post(kInstanceAnn + getDeltas(0) + getDeltas(0));
  const std::string refused = B({0x00, 0x00, 0x00, 0x00, 0x21, 0x01, 0x30, 0x14}) + kClient;
  EXPECT_EQ(reply.substr(0, 4 + instanceStatus(0).size()), "CAP:" + instanceStatus(0));
  const size_t first = reply.find(refused);
  ASSERT_NE(first, std::string::npos) << text::hex(reply);
  EXPECT_NE(reply.find(refused, first + 1), std::string::npos) << "every later fetch is refused too";
  EXPECT_EQ(reply.size(), 4 + instanceStatus(0).size() + 2 * deltasStatus(0, 0).size()) << "no records";
  auto requests = fx.requests();
  ASSERT_TRUE(requests.ok() && !requests->empty());
  EXPECT_NE(requests->back().note.find("reply budget"), std::string::npos) << requests->back().note;
}

}  // namespace
}  // namespace outside::nimbo

namespace outside::nimbo {
namespace {

// Only a loopback IPv4 address with an explicit port in range is accepted, and the error context
// repeats the rejected text. Starting a server twice, or on a port already in use, gives
// kAlreadyExists.
TEST(NimboServer, StartRefusesAddressesThatAreNotLoopbackOrMalformed) {
  const char* bad[] = {"0.0.0.0:0", "192.168.1.1:0", "localhost:0", "127.0.0.1", "127.0.0.1:70000"};
  for (const char* listen : bad) {
    SCOPED_TRACE(listen);
    Server server;
    auto port = server.start(listen);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().code, platform::errc::kBadParameter);
    EXPECT_NE(port.error().context.find(listen), std::string::npos);
  }
  Server first, second;
  auto port = first.start();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(first.start().code(), platform::errc::kAlreadyExists);
  EXPECT_EQ(second.start("127.0.0.1:" + std::to_string(*port)).code(), platform::errc::kAlreadyExists);
}

}  // namespace
}  // namespace outside::nimbo
