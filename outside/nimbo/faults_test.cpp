// Each fault rule of the CAP server drives the answer it names. Requests and expected bytes are typed by hand.
#include <functional>

#include <gtest/gtest.h>

#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/nimbo/test_client.h"

namespace outside::nimbo::faults_test {
namespace {

using testing::gatePost;
using testing::parse;
using testing::RawReply;
using testing::Reply;
using testing::sendRaw;

using testing::B;
using testing::kClient;
// AssignClientInstanceID: Ann, "pw", 4.0.1, empty extra.
const std::string kInstance = B({0x34, 0, 0, 0, 0x11, 0x00, 0x03, 'A', 'n', 'n', 0x00, 0x02, 'p', 'w', 0, 4, 0, 0, 0, 1, 0, 0});
// GetServerDeltas of contacts since 0.
const std::string kFetch = B({0x30, 0, 0, 0, 0x1b, 0x14}) + kClient + B({0x01, 0x03, 0, 0, 0, 0});
// OfferClientDeltas of contacts, then an Add of "{G-01}" and a Modify of S3-0001.
const std::string kPut = B({0x31, 0, 0, 0, 0x17, 0x14}) + kClient + B({0x01, 0x03}) +
                         B({0x01, 0, 0, 0, 0x14, 0, 0, 0, 5, 0x06}) + "{G-01}" + "\"N\":\"Cy\";" +
                         B({0x04, 0, 0, 0, 0x15, 0, 0, 0, 6, 0x07}) + "S3-0001" + "\"N\":\"Bo\";";
// The AssignClientInstanceIDStatus "CI-Ann-1" with status s.
std::string instanceStatus(int s) {
  // Builds the expected reply to kInstance: a fixed header around the status byte s, then the
  // instance name "CI-Ann-1". Rows that fault cap.instance pass their forced status here.
  return B({0x00, 0, 0, 0, 0x0c, s, 0x34, 0x00, 0x08}) + "CI-Ann-1";
}

// Quoted-printable as the socket client writes it: 32-60 and 62-126 plain, the rest =XX.
std::string qp(std::string_view bytes) {
  // Upper-case digits, so an escape reads like the tests' expectations (byte 0x0C becomes "=0C").
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // 61 ('=') is left out of the plain range, so a literal '=' is always escaped and every '=' in
    // the output starts an escape. Control bytes and bytes from 127 up are also escaped.
    if ((c >= 32 && c <= 60) || (c >= 62 && c <= 126)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      // High nibble, then low nibble: 0x80 gives '8' then '0', so the end marker's first byte is
      // written "=80".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A socket-envelope request; keepAlive leaves out "Connection: close", as the socket client does.
std::string socketPost(uint16_t port, std::string_view messages, bool keepAlive = false,
                       std::string_view path = "/cap") {
  // The end marker is appended before encoding, and Content-Length counts the encoded body, not
  // the raw messages.
  const std::string body = qp(std::string(messages) + B({0x80, 0, 0, 0, 0}));
  // The request target is in absolute form (scheme, host and port). The journal's absoluteForm
  // flag is checked against this in the authentication test.
  return "POST http://127.0.0.1:" + std::to_string(port) + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: User Ann\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Encoding: Quoted-Printable\r\nAccept-Language: CAP/1.0\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Each test gets a fresh fixture with Ann's account and its own started server. The port is taken
// from start(), so requests never assume a fixed port.
class NimboFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.addAccount("Ann", "pw").ok());
    auto p = server.start();
    // The error text is streamed into the failure message, so a server that cannot start says why.
    ASSERT_TRUE(p.ok()) << p.error().text();
    port = *p;
  }
  Fixture fx;
  Server server;
  uint16_t port = 0;
};

// Every row resets the store, the account and the fault rules before it runs. A row's outcome
// therefore never depends on an earlier row's rule or writes.
TEST_F(NimboFaults, EachRuleDrivesTheAnswerItNames) {
  const std::string gateFetch = gatePost(kInstance + kFetch);
  const std::string gatePut = gatePost(kInstance + kPut);
  const std::string sockFetch = socketPost(port, kInstance + kFetch);
  // The normal socket reply body: version line, then the quoted-printable messages and end marker.
  const std::string qpInstanceOk = qp(instanceStatus(0));

  // check gets both the raw bytes and their parse. Faults such as close and badchunk are only
  // visible in the raw bytes, while status faults are easiest to check on the parse.
  struct Row {
    const char* rule;
    std::string request;
    std::function<void(const RawReply&, const Reply&)> check;
  };
  const Row rows[] = {
      {"fault http 1 status=500", gateFetch, [](auto&, const Reply& r) { EXPECT_EQ(r.status, 500); }},
      {"fault http 1 status=401", gateFetch, [](auto&, const Reply& r) { EXPECT_EQ(r.status, 401); }},
      {"fault http 1 status=404", gateFetch, [](auto&, const Reply& r) { EXPECT_EQ(r.status, 404); }},
      {"fault http 1 stats=500", gateFetch,
       [](auto&, const Reply& r) {
         EXPECT_EQ(r.status, 500) << "a misspelt action is reported, not ignored";
         // The server answers a misspelt action with a 500 whose body quotes the action text. It
         // does not fall back to a normal answer.
         EXPECT_TRUE(contains(r.body, "unknown or malformed action 'stats=500'"));
       }},
      {"fault http 1 empty", gateFetch,
       [](auto&, const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.complete);
         EXPECT_EQ(r.body, "");
       }},
      {"fault http 1 truncate=6", gateFetch,
       [](auto&, const Reply& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(r.complete) << "Content-Length promises more than arrives";
         // truncate=6 sends exactly six body bytes: the four of "CAP:" plus two more, while
         // Content-Length still counts the full reply.
         EXPECT_EQ(r.body, "CAP:" + B({0, 0}));
       }},
      {"fault http 1 close", gateFetch,
       [](const RawReply& raw, auto&) {
         // The connection ends without a single byte, yet the read finishes before its timeout, so
         // the server closed the connection rather than stalling.
         EXPECT_EQ(raw.bytes, "");
         EXPECT_FALSE(raw.timedOut);
       }},
      {"fault http 1 chunked", gatePost(kInstance),
       [](auto&, const Reply& r) {
         EXPECT_TRUE(contains(r.head, "Transfer-Encoding: chunked"));
         EXPECT_TRUE(r.complete);
         EXPECT_EQ(r.body, "CAP:" + instanceStatus(0));
       }},
      {"fault cap.reply 1 raw=00000000020007", gateFetch,
       [](auto&, const Reply& r) { EXPECT_EQ(r.body, "CAP:" + B({0, 0, 0, 0, 2, 0, 7})); }},
      {"fault cap.reply 1 body=3c68746d6c3e", gateFetch, [](auto&, const Reply& r) { EXPECT_EQ(r.body, "<html>"); }},
      {"fault cap.instance * match=Ann status=5", gateFetch,
       [](auto&, const Reply& r) { EXPECT_EQ(r.body, "CAP:" + instanceStatus(5)) << "the fetch is ignored"; }},
      {"fault cap.deltas.status 1 status=3", gateFetch,
       [](auto&, const Reply& r) {
         // Only the fetch's status is replaced: the instance status before it is unchanged, and
         // the status carries the seeded current number and a zero record count.
         EXPECT_EQ(r.body, "CAP:" + instanceStatus(0) + B({0x00, 0, 0, 0, 0x21, 0x03, 0x30, 0x14}) + kClient +
                               B({0x01, 0x03, 0, 0, 0, 110, 0, 0, 0, 0}))
             << "status 3, the current number, no records";
       }},
      {"fault cap.offer.status 1 status=4", gatePut,
       [](auto&, const Reply& r) {
         EXPECT_EQ(r.body, "CAP:" + instanceStatus(0) + B({0x00, 0, 0, 0, 0x1d, 0x04, 0x31, 0x14}) + kClient +
                               B({0x01, 0x03, 0, 0, 0, 110}))
             << "only the refused offer's status";
       }},
      {"fault cap.item.status 1 match=modify status=9", gatePut,
       [](auto&, const Reply& r) {
         // match=modify selects by the item's kind, so only the Modify of S3-0001 gets the forced
         // status 9. The Add in the same offer is applied and answered normally.
         EXPECT_TRUE(r.body.ends_with(B({0x00, 0, 0, 0, 0x0a, 0x09, 0x04, 0x07}) + "S3-0001")) << "modify status 9";
         EXPECT_TRUE(contains(r.body, B({0x00, 0, 0, 0, 0x15, 0x00, 0x01, 0x06}) + "{G-01}")) << "the add passes";
       }},
      {"fault cap.addstatus 1 unknown-id", gatePut,
       [](auto&, const Reply& r) {
         // The Add is still stored and gets the next server id after the seeded S3-0001. Only its
         // echoed client id gains the "unknown-" prefix.
         EXPECT_TRUE(contains(r.body, B({0x00, 0, 0, 0, 0x1d, 0x00, 0x01, 0x0e}) + "unknown-{G-01}" + B({0x07}) + "S3-0002"));
       }},
      {"fault cap.addstatus 1 empty-second-id", gatePut,
       [](auto&, const Reply& r) {
         EXPECT_TRUE(contains(r.body, B({0x00, 0, 0, 0, 0x09, 0x00, 0x01, 0x06}) + "{G-01}" +
                                          B({0x00, 0, 0, 0, 0x0e, 0x00, 0x04})))
             << "AddStatus of length 9 with no second id, then the ModifyStatus";
       }},
      {"fault qp 1 statusline=HTTP/1.0", sockFetch,
       [](auto&, const Reply& r) { EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK"); }},
      {"fault qp 1 version=1.1", sockFetch,
       [](auto&, const Reply& r) { EXPECT_TRUE(r.body.starts_with("Accept-Language: CAP/1.1\r\n")) << r.body; }},
      {"fault qp 1 rawcrlf", sockFetch,
       [](auto&, const Reply& r) {
         // Skips the version line the socket envelope puts before the quoted-printable text.
         const std::string rest = r.body.substr(std::string("Accept-Language: CAP/1.0\r\n").size());
         EXPECT_TRUE(contains(rest, "\r\n")) << "a raw line break inside the quoted-printable text";
       }},
      {"fault qp 1 badchunk", sockFetch,
       [](const RawReply& raw, const Reply& r) {
         EXPECT_FALSE(r.complete);
         // The reply ends with the end marker's escapes followed by "XX", where a chunk's CR LF
         // should be, so the parser never sees a complete body.
         EXPECT_TRUE(raw.bytes.ends_with("=00=00=00=00XX")) << "chunk data not followed by CR LF";
       }},
      {"fault qp 1 status=500", sockFetch,
       [](const RawReply& raw, const Reply& r) {
         EXPECT_EQ(r.status, 500);
         EXPECT_TRUE(contains(r.head, "Connection: close"));
       }},
      {"fault qp 1 framing=close", sockFetch,
       [&](const RawReply& raw, const Reply& r) {
         // With framing=close the body is ended by closing the connection rather than by chunks.
         // It must still end with the encoded end marker.
         EXPECT_FALSE(contains(r.head, "Transfer-Encoding"));
         EXPECT_TRUE(contains(r.head, "Connection: close"));
         EXPECT_TRUE(r.body.ends_with("=80=00=00=00=00"));
       }},
      {"fault qp 1 framing=chunk-ext", sockFetch,
       [](const RawReply& raw, const Reply& r) {
         EXPECT_TRUE(contains(raw.bytes, ";ext=1\r\n"));
         EXPECT_TRUE(r.complete);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // The account is reloaded on each pass, before the seed, so every row starts from the same
    // store.
    ASSERT_TRUE(fx.load("account Ann password=pw\n").ok());
    ASSERT_TRUE(fx.seed("Ann", kContacts, {{"N", "X"}}).ok());  // S3-0001 at 110
    // Clearing first leaves exactly one rule active for each row.
    ASSERT_TRUE(fx.faults().clear().ok());
    ASSERT_TRUE(fx.faults().add(std::string_view(row.rule)).ok());
    RawReply raw = sendRaw(port, row.request);
    row.check(raw, parse(raw.bytes));
    auto requests = fx.requests();
    ASSERT_TRUE(requests.ok() && !requests->empty());
    const std::string rule = row.rule;
    // Takes the word after "fault " up to the next space. For "fault cap.deltas.status 1 status=3"
    // that is "cap.deltas.status:", the call prefix the handler writes into the journal note
    // before the action text.
    const std::string call = rule.substr(6, rule.find(' ', 6) - 6) + ":";
    EXPECT_TRUE(contains(requests->back().note, call))
        << "the journal names the fault: " << requests->back().note;
  }
}

TEST_F(NimboFaults, SocketEnvelopeAnswersQuotedPrintableAndAsksForAuthenticationOnce) {
  // Only the first socket request is answered with 401. The second identical request gets a normal
  // 200.
  ASSERT_TRUE(fx.faults().add("fault qp 1 status=401").ok());
  EXPECT_EQ(parse(sendRaw(port, socketPost(port, kInstance)).bytes).status, 401);

  Reply r = parse(sendRaw(port, socketPost(port, kInstance)).bytes);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.complete);
  // 00 00 00 00 0c 00 34 00 08 "CI-Ann-1" 80 00 00 00 00 in quoted-printable: '4' (0x34) travels plain.
  EXPECT_EQ(r.body, "Accept-Language: CAP/1.0\r\n=00=00=00=00=0C=004=00=08CI-Ann-1=80=00=00=00=00");
  auto requests = fx.requests();
  ASSERT_TRUE(requests.ok());
  // The journal records which envelope carried the request and whether its target was in absolute
  // form.
  EXPECT_EQ(requests->back().envelope, "socket");
  EXPECT_TRUE(requests->back().absoluteForm);
}

TEST_F(NimboFaults, SocketEnvelopeClosesAfterEveryReplyThatIsNotChunked) {
  // The socket client ignores Content-Length: a plain reply that left the connection open would keep it waiting
  // for the end of a body that never comes.
  struct Row {
    const char* name;
    const char* rule;  // none when empty
    std::string request;
    int status;
  };
  // keepAlive is set so that only the server's own close can end the read.
  std::string badQp = socketPost(port, kInstance, true);
  // rfind lands on the end marker, which socketPost appends last. 'Z' is not a hex digit, so the
  // quoted-printable text cannot be decoded.
  badQp.replace(badQp.rfind("=80"), 3, "=8Z");
  const Row rows[] = {
      {"200 without a body", "fault http 1 empty", socketPost(port, kInstance, true), 200},
      {"fault status", "fault http 1 status=503", socketPost(port, kInstance, true), 503},
      {"misspelt rule", "fault qp 1 stats=500", socketPost(port, kInstance, true), 500},
      {"unknown path", "", socketPost(port, kInstance, true, "/other"), 404},
      {"bad quoted-printable", "", badQp, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fx.faults().clear().ok());
    // An empty rule runs the row with no fault, which tests the server's own answers (404, 400).
    if (*row.rule) {
      ASSERT_TRUE(fx.faults().add(std::string_view(row.rule)).ok());
    }
    // A 3000 ms limit is long enough that a timeout can only mean the server left the connection
    // open.
    RawReply raw = sendRaw(port, row.request, /*timeoutMs=*/3000);
    EXPECT_FALSE(raw.timedOut) << "the server closed the connection after the reply";
    Reply r = parse(raw.bytes);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(contains(r.head, "Connection: close")) << r.head;
  }
  // A gate request keeps its connection: the reply's Content-Length frames it.
  ASSERT_TRUE(fx.faults().clear().ok());
  ASSERT_TRUE(fx.faults().add("fault http 1 empty").ok());
  std::string gate = gatePost(kInstance);
  // Dropping the header makes the gate request ask to keep the connection alive.
  gate.replace(gate.find("Connection: close\r\n"), std::string("Connection: close\r\n").size(), "");
  // Here the short timeout is expected to expire: the server keeps the connection open, yet the
  // whole reply has already arrived.
  RawReply raw = sendRaw(port, gate, /*timeoutMs=*/300);
  EXPECT_TRUE(raw.timedOut) << "kept alive";
  EXPECT_EQ(parse(raw.bytes).status, 200);
}

TEST_F(NimboFaults, SocketRequestWithBadQuotedPrintableOrNoEndMarkerGets400) {
  std::string bad = socketPost(port, kInstance);
  // An invalid escape in the end marker must be refused with 400, not decoded.
  bad.replace(bad.rfind("=80"), 3, "=8Z");
  EXPECT_EQ(parse(sendRaw(port, bad).bytes).status, 400);
  std::string noEnd = socketPost(port, kInstance);
  // Removes the 15 characters of the encoded end marker.
  noEnd.replace(noEnd.rfind("=80=00=00=00=00"), 15, "");
  // Overwrites the header name plus the old value's two digits with the length of the body that
  // remains.
  noEnd.replace(noEnd.find("Content-Length: "), std::string("Content-Length: ").size() + 2,
                "Content-Length: " + std::to_string(qp(kInstance).size()));
  EXPECT_EQ(parse(sendRaw(port, noEnd).bytes).status, 400);
}

TEST_F(NimboFaults, DelayBeyondTheClientTimeOutNeverHangsTheServer) {
  // The delay of 60000 ms is far longer than the client's 300 ms wait.
  ASSERT_TRUE(fx.faults().add("fault http 1 delay=60000").ok());
  RawReply raw = sendRaw(port, gatePost(kInstance), /*timeoutMs=*/300);
  EXPECT_TRUE(raw.timedOut);
  EXPECT_EQ(raw.bytes, "");
  // stop() must not wait for the pending delay to run out.
  server.stop();  // returns although the delay has most of a minute left
  // After stop() the port no longer accepts connections.
  EXPECT_FALSE(sendRaw(port, gatePost(kInstance), 300).connected);
}

TEST_F(NimboFaults, SlowClientGets408AfterTheReadTimeOut) {
  // A short read limit, so the test waits about 200 ms rather than the server's usual limit.
  ASSERT_TRUE(fx.settings().set("limit.read-ms", "200").ok());
  // Content-Length promises 10 bytes but only the 4 of "CAP:" are sent. The server should time out
  // the read, answer 408 and close well within the client's 5000 ms.
  RawReply raw = sendRaw(port, "POST /cap HTTP/1.1\r\nContent-Length: 10\r\n\r\nCAP:", 5000);
  EXPECT_EQ(parse(raw.bytes).status, 408);
  EXPECT_FALSE(raw.timedOut);
}

}  // namespace
}  // namespace outside::nimbo::faults_test
