// The connection mode of RVNNimboCAP against the CAP server stand-in (outside::nimbo::Server, in this process on
// 127.0.0.1): every request goes through the library's exported functions and the server's own codec, so the
// two sides only meet on the wire. The stand-in's fault rules make the faulty replies; its request journal shows
// what crossed the wire. Only the connection record's socket is looked at directly, to see which replies close it.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"
#include "cap/wire/internal/cap_connection.h"
#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using outside::nimbo::kContacts;
using outside::nimbo::Pair;
using outside::nimbo::RequestRecord;

// No single wait of these tests may take longer; a hang shows as a failure, not as a stuck test.
constexpr auto kDeadline = std::chrono::seconds(5);

// A CAPString8 in its memory form: length byte, then the bytes.
std::vector<uint8_t> s8(std::string_view s) {
  std::vector<uint8_t> out{static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A CAPString16 in its memory form: 16-bit length in host order, then the bytes.
std::vector<uint8_t> s16(std::string_view s) {
  std::vector<uint8_t> out(2);
  uint16_t n = static_cast<uint16_t>(s.size());
  std::memcpy(out.data(), &n, 2);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::string text(const uint8_t* s8) {
  if (s8 == nullptr) return "-";
  return std::string(reinterpret_cast<const char*>(s8) + 1, s8[0]);
}

std::string num(int64_t n) { return std::to_string(n); }

// The messages with the server's instance id "CI-Ann-<n>" spelt "CI-Ann-*": n counts Ann's contacts.
std::vector<std::string> masked(std::vector<std::string> messages) {
  for (std::string& m : messages) {
    if (size_t at = m.find(" CI-Ann-"); at != std::string::npos) m = m.substr(0, at) + " CI-Ann-*";
  }
  return messages;
}

const std::vector<uint8_t> kClient = s8("Nimbo Desktop Client");
const std::vector<uint8_t> kContactsClass = s8("\x03");

// What one reply held: a line per message, and the code that ended the reading (3034 after the end marker).
struct Reply {
  std::vector<std::string> messages;
  int32_t end = 0;
};

// Reads the message of `code` from the connection into `block` and spells it as one line.
int32_t parseOne(CAPConnection* c, int32_t code, void* block, std::string& line) {
  int32_t rc = kCapBadArgument;
  switch (code) {
    case CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS: {
      auto* r = static_cast<CAPInstanceIdStatusData*>(block);
      rc = CAP_ParseAssignClientInstanceIDStatus(c, nullptr, r, nullptr);
      if (rc == kCapOk) line = "InstanceStatus " + num(r->status) + " " + text(r->instanceId);
      break;
    }
    case CAP_OP_GET_SERVER_DELTAS_STATUS: {
      auto* r = static_cast<CAPGetServerDeltasStatusData*>(block);
      rc = CAP_ParseGetServerDeltasStatus(c, nullptr, r, nullptr);
      if (rc == kCapOk)
        line = "DeltasStatus " + num(r->status) + " first=" + num(r->first) + " second=" + num(r->second);
      break;
    }
    case CAP_OP_OFFER_CLIENT_DELTAS_STATUS: {
      auto* r = static_cast<CAPOfferClientDeltasStatusData*>(block);
      rc = CAP_ParseOfferClientDeltasStatus(c, nullptr, r, nullptr);
      if (rc == kCapOk) line = "OfferStatus " + num(r->status) + " number=" + num(r->number);
      break;
    }
    case CAP_OP_ADD:
    case CAP_OP_MODIFY: {
      auto* r = static_cast<CAPAddData*>(block);
      rc = code == CAP_OP_ADD ? CAP_ParseAdd(c, nullptr, r, nullptr) : CAP_ParseModify(c, nullptr, r, nullptr);
      if (rc == kCapOk)
        line = std::string(code == CAP_OP_ADD ? "Add" : "Modify") + " cn=" + num(r->changeNumber) + " " +
               text(r->itemId) + " " + std::string(reinterpret_cast<const char*>(r->data), r->dataLength);
      break;
    }
    case CAP_OP_DELETE: {
      auto* r = static_cast<CAPDeleteData*>(block);
      rc = CAP_ParseDelete(c, nullptr, r, nullptr);
      if (rc == kCapOk) line = "Delete cn=" + num(r->changeNumber) + " " + text(r->itemId);
      break;
    }
    case CAP_OP_ADD_STATUS: {
      auto* r = static_cast<CAPAddStatusData*>(block);
      rc = CAP_ParseAddStatus(c, nullptr, r, nullptr);
      if (rc == kCapOk)
        line = "AddStatus " + num(r->status) + " " + text(r->itemId) + " " + text(r->secondId) +
               " cn=" + num(r->changeNumber);
      break;
    }
    case CAP_OP_RETURN_STATUS: {
      auto* r = static_cast<CAPReturnStatusData*>(block);
      rc = CAP_ParseReturnStatus(c, nullptr, r, nullptr);
      if (rc == kCapOk) line = "ReturnStatus " + num(r->status);
      break;
    }
    default: line = "unexpected message code " + num(code);
  }
  return rc;
}

class CapStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CAP_Init(&cap::testing::kTestInit), kCapOk);
    ASSERT_TRUE(fx_.status().ok()) << fx_.status().error().text();
    ASSERT_TRUE(fx_.addAccount("Ann", "pw").ok());
    // The tests read the request bodies the server received.
    ASSERT_TRUE(fx_.settings().set(outside::nimbo::kSettingJournalBodies, "on").ok());
    auto port = server_.start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().text();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/cap";
  }

  void TearDown() override {
    server_.stop();
    EXPECT_EQ(CAP_Shutdown(), kCapOk);
    EXPECT_EQ(cap::testing::g_liveBlocks, 0) << "the last shutdown frees every connection";
  }

  CAPConnection* connect() {
    CAPConnection* c = nullptr;
    EXPECT_EQ(CAP_Connect(url_.c_str(), nullptr, 0, &c), kCapOk);
    CAPIdentity id{};
    id.userName = "Ann";
    EXPECT_EQ(CAP_Authenticate(c, &id), kCapOk);
    return c;
  }

  // Repeats `attempt` while it says more bytes are needed, moving bytes in between, until the deadline.
  static int32_t pump(CAPConnection* c, const std::function<int32_t()>& attempt) {
    const auto deadline = Clock::now() + kDeadline;
    int32_t rc = attempt();
    while (rc == kCapMoreData && Clock::now() < deadline) {
      (void)CAP_ProcessEvents(c, 50, nullptr);
      rc = attempt();
    }
    return rc;
  }

  // Reads messages until the end marker or a failure.
  static Reply readReply(CAPConnection* c) {
    Reply r;
    for (int i = 0; i < 10000; ++i) {
      int32_t code = 0;
      uint32_t decoded = 0;
      r.end = pump(c, [&] {
        return CAP_PeekNextOperationCode(c, nullptr, &code, nullptr, nullptr, &decoded, nullptr);
      });
      if (r.end != kCapOk) return r;
      std::vector<uint64_t> block(decoded / 8 + 1);
      std::string line;
      r.end = pump(c, [&] { return parseOne(c, code, block.data(), line); });
      if (r.end != kCapOk) return r;
      r.messages.push_back(line);
    }
    return r;
  }

  // The client-instance request of Ann, version 4.0.1, without the extra text.
  static void writeInstance(CAPConnection* c) {
    auto user = s8("Ann");
    auto pw = s16("pw");
    CAPClientInstanceData d{user.data(), pw.data(), nullptr, 4, 0, 1};
    ASSERT_EQ(CAP_AssignClientInstanceID(c, nullptr, &d, nullptr), kCapOk);
  }

  static void writeFetch(CAPConnection* c, int32_t since) {
    CAPGetServerDeltasData d{kClient.data(), kContactsClass.data(), since};
    ASSERT_EQ(CAP_GetServerDeltas(c, nullptr, &d, nullptr), kCapOk);
  }

  static void writeOffer(CAPConnection* c, int32_t number) {
    CAPOfferClientDeltasData d{kClient.data(), kContactsClass.data(), number, 0};
    ASSERT_EQ(CAP_OfferClientDeltas(c, nullptr, &d, nullptr), kCapOk);
  }

  static void writeAdd(CAPConnection* c, int32_t cn, std::string_view id, std::string_view data) {
    auto sid = s8(id);
    CAPAddData d{cn, sid.data(), reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())};
    ASSERT_EQ(CAP_Add(c, nullptr, &d, nullptr), kCapOk);
  }

  // The client-instance check and a full fetch of the contacts, sent and answered.
  Reply fetchAll(CAPConnection* c) {
    writeInstance(c);
    writeFetch(c, 0);
    EXPECT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk);
    return readReply(c);
  }

  std::vector<RequestRecord> requests() {
    auto r = fx_.requests();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<RequestRecord>{};
  }

  // The request head the library must send, as the journal keeps it.
  void expectSocketHead(const RequestRecord& rec) {
    EXPECT_EQ(rec.envelope, "socket");
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.target, url_);
    EXPECT_TRUE(rec.absoluteForm);
    EXPECT_EQ(rec.header("Host"), "127.0.0.1");
    EXPECT_EQ(rec.header("User-Agent"), "User Ann");
    EXPECT_EQ(rec.header("Content-Encoding"), "Quoted-Printable");
    EXPECT_EQ(rec.header("Accept-Language"), "CAP/1.0");
    EXPECT_EQ(rec.header("Content-Length"), std::to_string(rec.body.size()));
    EXPECT_TRUE(rec.body.ends_with("=80=00=00=00=00")) << "the end marker, quoted-printable";
  }

  outside::nimbo::Fixture fx_;
  outside::nimbo::Server server_;
  std::string url_;
};

// ---- The main road -------------------------------------------------------------------------------------------------

TEST_F(CapStandIn, AuthenticatesFetchesTheContactsAndPutsAnAdd) {
  // The third record is long and full of line breaks: its quoted-printable text spans several 4,000-byte chunks of
  // the reply, with escapes cut at chunk and receive boundaries. The fourth holds every byte value but '"'.
  std::string note;
  for (int i = 0; i < 1500; ++i) note += "line " + std::to_string(i) + "\r\n";
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    if (b != '"') bytes += static_cast<char>(b);
  }
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"N", "Ada"}, {"TEL", "555"}}).ok());  // S3-0001 at 110
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"N", "Bo \"B\" = 1"}}).ok());         // S3-0002 at 120
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"NOTE", note}}).ok());                 // S3-0003 at 130
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"BIN", bytes}}).ok());                 // S3-0004 at 140

  CAPConnection* c = connect();
  Reply fetch = fetchAll(c);
  EXPECT_EQ(fetch.end, kCapEndMarker);
  ASSERT_EQ(fetch.messages.size(), 6u);
  EXPECT_EQ(fetch.messages[0], "InstanceStatus 0 CI-Ann-1");
  EXPECT_EQ(fetch.messages[1], "DeltasStatus 0 first=140 second=4");
  EXPECT_EQ(fetch.messages[2], "Add cn=110 S3-0001 \"N\":\"Ada\";\"TEL\":\"555\";");
  EXPECT_EQ(fetch.messages[3], "Add cn=120 S3-0002 \"N\":\"Bo \"\"B\"\" = 1\";");
  EXPECT_EQ(fetch.messages[4], "Add cn=130 S3-0003 \"NOTE\":\"" + note + "\";");
  EXPECT_EQ(fetch.messages[5], "Add cn=140 S3-0004 \"BIN\":\"" + bytes + "\";");

  // The put goes over the same handle; the second Add carries every byte value.
  std::string all(256, 0);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  writeOffer(c, 5);
  writeAdd(c, 7, "{G-01}", "\"N\":\"Cy\";\"TEL\":\"=1\";");
  writeAdd(c, 8, "{G-02}", all);
  ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk);
  Reply put = readReply(c);
  EXPECT_EQ(put.end, kCapEndMarker);
  EXPECT_EQ(put.messages, (std::vector<std::string>{"OfferStatus 0 number=160", "AddStatus 0 {G-01} S3-0005 cn=150",
                                                    "AddStatus 0 {G-02} S3-0006 cn=160"}));
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);

  // What crossed the wire, as the stand-in decoded it with its own codec.
  auto recs = requests();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    SCOPED_TRACE(rec.seq);
    expectSocketHead(rec);
    EXPECT_EQ(rec.status, 200);
  }
  ASSERT_EQ(recs[0].messages.size(), 2u);
  EXPECT_EQ(recs[0].messages[0], "ClientInstance assign user=Ann major=4 minor=0 revision=1");
  EXPECT_EQ(recs[0].messages[1], "GetServerDeltas client=\"Nimbo Desktop Client\" class=3 since=0");
  ASSERT_EQ(recs[1].messages.size(), 3u);
  EXPECT_EQ(recs[1].messages[0], "OfferClientDeltas client=\"Nimbo Desktop Client\" class=3 number=5");
  EXPECT_EQ(recs[1].messages[1], "Add cn=7 id={G-01} data=" + outside::text::word("\"N\":\"Cy\";\"TEL\":\"=1\";"));
  EXPECT_EQ(recs[1].messages[2], "Add cn=8 id={G-02} data=" + outside::text::word(all));
  EXPECT_NE(recs[1].body.find("\"TEL\":\"=3D1\";"), std::string::npos) << "'=' travels as =3D";

  auto versions = fx_.versionsSeen();
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(*versions, (std::vector<outside::nimbo::Version>{{"Ann", 4, 0, 1}}));
  auto stored = fx_.item("Ann", kContacts, "S3-0005");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->pairs, (std::vector<Pair>{{"N", "Cy"}, {"TEL", "=1"}}));
  EXPECT_EQ((*stored)->cn, 150);
}

// ---- The envelope's variants and refusals --------------------------------------------------------------------------

TEST_F(CapStandIn, EnvelopeVariantsAndRefusalsThenTheNextRequestIsAnswered) {
  struct Row {
    const char* name;
    const char* rule;
    int32_t end;        // the code that ends reading the faulty reply
    bool closesSocket;  // the library closed its socket on that reply
  };
  const Row rows[] = {
      {"chunked with extensions", "fault qp 1 framing=chunk-ext", kCapEndMarker, false},
      {"unframed until the server closes", "fault qp 1 framing=close", kCapEndMarker, true},
      {"401: identity rebuilt, send again", "fault qp 1 status=401", kCapReauthenticated, true},
      {"HTTP/1.0 status line", "fault qp 1 statusline=HTTP/1.0", kCapNotHttp11, true},
      {"CAP version 1.1", "fault qp 1 version=1.1", kCapBadVersion, true},
      {"raw line break in the quoted-printable body", "fault qp 1 rawcrlf", kCapBadEncoding, true},
      {"chunk data not followed by CR LF", "fault qp 1 badchunk", kCapBadEncoding, true},
      {"status 500", "fault qp 1 status=500", kCapHttpStatus, true},
      {"200 without a body, then the server closes", "fault http 1 empty", kCapBadVersion, true},
  };
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"N", "Ada"}}).ok());  // S3-0001 at 110
  const std::vector<std::string> answer = {"InstanceStatus 0 CI-Ann-*", "DeltasStatus 0 first=110 second=1",
                                           "Add cn=110 S3-0001 \"N\":\"Ada\";"};
  CAPConnection* c = connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx_.faults().clear().ok());
    ASSERT_TRUE(fx_.clearRequests().ok());
    ASSERT_TRUE(fx_.faults().add(std::string_view(row.rule)).ok());
    Reply faulty = fetchAll(c);
    EXPECT_EQ(faulty.end, row.end);
    if (row.end == kCapEndMarker) {
      EXPECT_EQ(masked(faulty.messages), answer);
    }
    EXPECT_EQ(c->fd < 0, row.closesSocket);

    // The same request again on the same handle gets the whole answer (a closed socket is opened anew).
    Reply again = fetchAll(c);
    EXPECT_EQ(again.end, kCapEndMarker);
    EXPECT_EQ(masked(again.messages), answer);

    auto recs = requests();
    ASSERT_EQ(recs.size(), 2u);
    // "fault <call> 1 <action>" is noted as "<call>:<action>".
    const std::string rule = row.rule + 6;
    const std::string noted = rule.substr(0, rule.find(' ')) + ":" + rule.substr(rule.rfind(' ') + 1);
    EXPECT_NE(recs[0].note.find(noted), std::string::npos) << recs[0].note;
    EXPECT_EQ(recs[1].note, "") << "the rule applied once";
    for (const auto& rec : recs) expectSocketHead(rec);
    EXPECT_EQ(recs[1].body, recs[0].body) << "the request sent again is the same";
  }
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
}

// ---- Keep-alive ---------------------------------------------------------------------------------------------------

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST_F(CapStandIn, ChunkedReplyWhoseLastBytesComeAfterTheEndMarkerDoesNotSpoilTheNextReply) {
  // The reply's end marker can be read before the zero chunk that ends the HTTP reply has been received: the
  // library receives at most 4,000 bytes per call. This reply is one chunk of 3,944 bytes, 4,003 bytes with its
  // framing, so the first receive ends inside the "\r\n0\r\n\r\n" that follows the end marker. Whatever is left
  // of it must not be taken for the start of the next reply.
  const std::string messages = "=00=00=00=00=02=00=07=80=00=00=00=00";  // ReturnStatus 0 answering 7, end marker
  const std::string capLine = "Accept-Language: CAP/1.0\r\n";
  const size_t pad = 3944 - capLine.size() - messages.size() - std::string("X-Pad: \r\n").size();
  const std::string body = "X-Pad: " + std::string(pad, 'p') + "\r\n" + capLine + messages;
  ASSERT_EQ(body.size(), 3944u);
  ASSERT_TRUE(fx_.faults().add("fault cap.reply 1 body=" + hexOf(body)).ok());
  ASSERT_TRUE(fx_.seed("Ann", kContacts, {{"N", "Ada"}}).ok());

  CAPConnection* c = connect();
  Reply first = fetchAll(c);
  EXPECT_EQ(first.end, kCapEndMarker);
  EXPECT_EQ(first.messages, (std::vector<std::string>{"ReturnStatus 0"}));
  Reply second = fetchAll(c);
  EXPECT_EQ(second.end, kCapEndMarker);
  EXPECT_EQ(masked(second.messages), (std::vector<std::string>{"InstanceStatus 0 CI-Ann-*",
                                                               "DeltasStatus 0 first=110 second=1",
                                                               "Add cn=110 S3-0001 \"N\":\"Ada\";"}));
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
}

// ---- A large request -----------------------------------------------------------------------------------------------

TEST_F(CapStandIn, LargeRequestGoesOutInChunksWithRisingProgress) {
  // A 20,000-byte record of accented text with line breaks: its escapes make it about 37,000 bytes on the
  // wire, so the request leaves in three chunks or more.
  std::string value;
  while (value.size() + 14 <= 19990) value += "na\xC3\xAFve caf\xC3\xA9\r\n";
  value += std::string(19990 - value.size(), 'x');
  const std::string data = "\"NOTE\":\"" + value + "\";";
  ASSERT_EQ(data.size(), 20000u);
  CAPConnection* c = connect();
  writeOffer(c, 5);
  writeAdd(c, 7, "{G-02}", data);
  ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk) << "the head and the first chunk went";

  std::vector<uint16_t> progress;
  for (int calls = 0; calls < 100; ++calls) {
    uint16_t p = 0;
    int32_t rc = CAP_ProcessEvents(c, 0, &p);
    if (p == 0) break;  // the queue is empty: this call waited for the reply instead
    EXPECT_EQ(rc, kCapCallAgain) << "call again while chunks remain";
    progress.push_back(p);
  }
  ASSERT_GE(progress.size(), 2u) << "three chunks or more, one per call after the first";
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_LT(progress.back(), 100);

  Reply put = readReply(c);
  EXPECT_EQ(put.end, kCapEndMarker);
  EXPECT_EQ(put.messages, (std::vector<std::string>{"OfferStatus 0 number=110", "AddStatus 0 {G-02} S3-0001 cn=110"}));
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);

  auto recs = requests();
  ASSERT_EQ(recs.size(), 1u);
  expectSocketHead(recs[0]);
  const size_t total = recs[0].body.size();
  EXPECT_GT(total, 30000u);
  EXPECT_GT(progress.front(), 14500 * 100 / total) << "the first chunk holds more than 14,500 bytes";
  auto stored = fx_.item("Ann", kContacts, "S3-0001");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->pairs, (std::vector<Pair>{{"NOTE", value}})) << "every byte arrived, in order";
}

// ---- A peer that closed --------------------------------------------------------------------------------------------

TEST_F(CapStandIn, ClosedPeerDoesNotKillTheProcess) {
  CAPConnection* c = connect();
  {
    SCOPED_TRACE("the server closes without a reply");
    ASSERT_TRUE(fx_.faults().add("fault http 1 close").ok());
    Reply r = fetchAll(c);
    EXPECT_EQ(r.end, kCapPeerClosed) << "reading a reply the peer will never send ends, it does not wait";
    EXPECT_TRUE(r.messages.empty());
  }
  {
    SCOPED_TRACE("the server refuses a large body and closes while the request is still being sent");
    ASSERT_TRUE(fx_.settings().set("limit.body", "1000").ok());
    std::string data(200000, 'w');
    writeOffer(c, 5);
    writeAdd(c, 7, "{G-03}", data);
    int32_t rc = CAP_SendMessage(c, nullptr, nullptr, nullptr, 0);
    for (int calls = 0; calls < 100 && (rc == kCapOk || rc == kCapCallAgain); ++calls)
      rc = CAP_ProcessEvents(c, 100, nullptr);
    // Whether the reset is met by a send (3039) or by the wait for the reply (3041) depends on how much the
    // kernel buffered before it came; either way an error code, not SIGPIPE.
    EXPECT_TRUE(rc == kCapPeerClosed || rc == kCapReceiveFailed) << rc;
    EXPECT_LT(c->fd, 0) << "the dead socket is closed";
    auto recs = requests();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().status, 413) << recs.back().note;
  }
  {
    SCOPED_TRACE("the next request opens a new socket");
    ASSERT_TRUE(fx_.settings().set("limit.body", "1000000").ok());
    Reply r = fetchAll(c);
    EXPECT_EQ(r.end, kCapEndMarker);
    EXPECT_EQ(masked(r.messages),
              (std::vector<std::string>{"InstanceStatus 0 CI-Ann-*", "DeltasStatus 0 first=100 second=0"}));
  }
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
}

}  // namespace
