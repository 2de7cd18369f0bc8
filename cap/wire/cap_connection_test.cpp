// The connection mode over real sockets, against a scripted peer on 127.0.0.1 written here: the request head and
// its Quoted-Printable body, chunked and unframed replies, the refusals of the reply parser, a large request sent
// in chunks, a peer that closed, and the bookkeeping of connections (older handles, failed connects, shutdown).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"
#include "cap/wire/internal/cap_connection.h"

namespace {

using cap::testing::hex;
using Clock = std::chrono::steady_clock;
// Bounds every wait in the scripted peer and in pump, so a library that stops answering fails the
// test instead of hanging it.
constexpr int kPeerTimeoutMs = 5000;

// ---- The scripted peer --------------------------------------------------------------------------------------------

struct Request {
  std::string head;  // up to and including the empty line
  std::string body;
};

// Reads until `done(buffer)` or the deadline; false on time-out or close.
bool readUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& done) {
  // The deadline is fixed once, so the whole read is bounded however many partial receives it
  // takes.
  auto deadline = Clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  while (!done(buf)) {
    // The remaining time is worked out again on each round, so poll never waits past the deadline.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out (0) and a poll error (negative) both end the read with false.
    if (::poll(&p, 1, left) <= 0) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A return of 0 means the client closed. Callers whose predicate is always false use this to
    // wait until the client disconnects.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads the head up to the blank line, then exactly Content-Length body bytes. It returns nullopt
// on a time-out, on a close, or when no Content-Length header lies in the head. Any bytes after
// the body are dropped.
std::optional<Request> readRequest(int fd) {
  std::string buf;
  if (!readUntil(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
    return std::nullopt;
  // The +4 skips the blank line, so headEnd indexes the first body byte.
  size_t headEnd = buf.find("\r\n\r\n") + 4;
  size_t at = buf.find("Content-Length: ");
  // A "Content-Length: " found only past the head belongs to the body and is not taken as the
  // header.
  if (at == std::string::npos || at > headEnd) return std::nullopt;
  // 16 is the length of "Content-Length: ". stoul stops at the CR that follows the digits.
  size_t length = std::stoul(buf.substr(at + 16));
  // For example, a 120-byte head with Content-Length 30 waits until buf holds at least 150 bytes.
  if (!readUntil(fd, buf, [&](const std::string& b) { return b.size() >= headEnd + length; })) return std::nullopt;
  return Request{buf.substr(0, headEnd), buf.substr(headEnd, length)};
}

// send may write only part of the bytes, so it loops. MSG_NOSIGNAL turns a write to a closed
// client into an error return instead of SIGPIPE. On an error it simply stops and leaves the
// test's own checks to notice.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Listens on 127.0.0.1 at an ephemeral port and serves `connections` accepted sockets in turn on a thread.
class Peer {
 public:
  using Serve = std::function<void(int fd, int index)>;
  // The zeroed address has port 0, so the kernel picks a free port on loopback, and getsockname
  // reads it back. Any bind or listen failure aborts the test process.
  Peer(int connections, Serve serve) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 8) != 0) std::abort();
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread captures this, so the Peer must outlive it, which the destructor ensures by
    // joining first. If no client arrives within kPeerTimeoutMs, the thread ends early. Each
    // accepted socket is closed as soon as serve returns.
    thread_ = std::thread([this, connections, serve] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, kPeerTimeoutMs) <= 0) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd, i);
        ::close(fd);
      }
    });
  }
  // Joins before closing the listening socket, so the thread never polls a closed descriptor.
  ~Peer() {
    join();
    ::close(listen_);
  }
  // Can be called more than once. Tests join explicitly before reading variables that serve wrote
  // on the peer thread, which orders those writes before the reads.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cap"; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The wire's Quoted-Printable, written independently of the library.
std::string qp(const std::vector<uint8_t>& bytes) {
  // Encodes each byte on its own. The printable bytes 32..126 pass through, except '=' (61), which
  // would begin an escape. Every other byte, CR and LF included, becomes "=" and two uppercase hex
  // digits; for example byte 0x0E becomes "=0E" and '=' becomes "=3D".
  std::string out;
  // Four chars hold '=', two hex digits and the terminating NUL.
  char esc[4];
  for (uint8_t b : bytes) {
    if ((b >= 32 && b <= 60) || (b >= 62 && b <= 126)) {
      out += static_cast<char>(b);
    } else {
      std::snprintf(esc, sizeof esc, "=%02X", b);
      out += esc;
    }
  }
  return out;
}

// Takes the left side by value and appends the right, so goldens can be joined as in kStatus +
// kEndMarker.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<uint8_t> kEndMarker = hex("80 00 00 00 00");
// The status reply the peers send; exchange checks its two decoded fields as 100 and 110.
const std::vector<uint8_t> kStatus = hex("00 | 00 00 00 0E | 00 30 | 01 'C' | 01 03 | 00 00 00 64 | 00 00 00 6E");
const std::string kCapLine = "Accept-Language: CAP/1.0\r\n";  // 26 bytes, 0x1a

// Has neither Content-Length nor chunking, so the client must read the body until the peer closes,
// which Peer does once serve returns.
std::string unframedReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

// ---- Fixture ----------------------------------------------------------------------------------------------------

int openDescriptors() {
  // Counts the entries of /proc/self/fd. "." and "..", and the directory's own descriptor, are
  // counted too, but that overhead is the same on every call, so only differences between two
  // counts are meaningful.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// Each test starts the library in SetUp. TearDown checks that the final shutdown returns every
// allocated block.
class CapConnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CAP_Init(&cap::testing::kTestInit), kCapOk); }
  void TearDown() override {
    EXPECT_EQ(CAP_Shutdown(), kCapOk);
    EXPECT_EQ(cap::testing::g_liveBlocks, 0) << "the last shutdown frees every connection";
  }

  // Connects and authenticates as user "bob". Failures are recorded with EXPECT, but the pointer
  // is still returned, possibly null.
  CAPConnection* connect(const std::string& url) {
    CAPConnection* c = nullptr;
    EXPECT_EQ(CAP_Connect(url.c_str(), nullptr, 0, &c), kCapOk);
    CAPIdentity id{};
    id.userName = "bob";
    EXPECT_EQ(CAP_Authenticate(c, &id), kCapOk);
    return c;
  }

  // Repeats `attempt` while it says more bytes are needed, receiving in between, for at most a few seconds.
  int32_t pump(CAPConnection* c, const std::function<int32_t()>& attempt) {
    // Bounds the retries to kPeerTimeoutMs. After that, the last kCapMoreData is returned to the
    // caller.
    auto deadline = Clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    int32_t rc = attempt();
    // Between attempts, ProcessEvents waits up to 50 ms for more bytes. Its own result is ignored;
    // only the attempt's result decides.
    while (rc == kCapMoreData && Clock::now() < deadline) {
      (void)CAP_ProcessEvents(c, 50, nullptr);
      rc = attempt();
    }
    return rc;
  }

  int32_t peek(CAPConnection* c, int32_t* code) {
    return pump(c, [&] { return CAP_PeekNextOperationCode(c, nullptr, code, nullptr, nullptr, nullptr, nullptr); });
  }

  // Sends the GetServerDeltas golden as a request and reads the GetServerDeltasStatus of the reply, then (when
  // `endFollows`) the end marker.
  void exchange(CAPConnection* c, bool endFollows = true) {
    // name_ and cls_ are the length-prefixed fields of the request golden, and the third field is
    // 0.
    CAPGetServerDeltasData req{name_, cls_, 0};
    ASSERT_EQ(CAP_GetServerDeltas(c, nullptr, &req, nullptr), kCapOk);
    // The operation is only queued by CAP_GetServerDeltas. SendMessage with no extra data sends it
    // as one request.
    ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk);
    int32_t code = 0;
    ASSERT_EQ(peek(c, &code), kCapOk);
    EXPECT_EQ(code, CAP_OP_GET_SERVER_DELTAS_STATUS);
    // Raw 8-byte-aligned storage serves as the destination for the decoded status structure.
    alignas(8) uint8_t block[128];
    auto* status = reinterpret_cast<CAPGetServerDeltasStatusData*>(block);
    ASSERT_EQ(pump(c, [&] { return CAP_ParseGetServerDeltasStatus(c, nullptr, status, nullptr); }), kCapOk);
    EXPECT_EQ(status->first, 100u);
    EXPECT_EQ(status->second, 110u);
    if (endFollows) {
      // The end marker is reported through the return code, not through code.
      EXPECT_EQ(peek(c, &code), kCapEndMarker);
    }
  }

  // The leading 20 is the count of the characters that follow: "Nimbo Desktop Client" is 20
  // characters.
  const uint8_t name_[21] = {20, 'N', 'i', 'm', 'b', 'o', ' ', 'D', 'e', 's', 'k', 't', 'o', 'p', ' ',
                             'C', 'l', 'i', 'e', 'n', 't'};
  const uint8_t cls_[2] = {1, 3};
};

// ---- URLs ----------------------------------------------------------------------------------------------------------

TEST(CapUrl, HostAndPortFollowTheUrlRules) {
  struct Row {
    const char* url;
    int32_t result;
    const char* host;
    uint16_t port;
  };
  // A URL without a port gets 80. A URL with no path after the host is refused.
  const Row rows[] = {
      {"http://cap.example/cap", kCapOk, "cap.example", 80},
      {"http://cap.example:8080/cap", kCapOk, "cap.example", 8080},
      {"http://cap.example:8080", kCapOk, "cap.example", 80},  // a ':' without a following '/'
      {"https://10.0.0.1:443/x", kCapOk, "10.0.0.1", 443},
      {"http://cap.example", kCapBadUrl, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    // On a refused URL, continue skips the field checks, since parts holds nothing to compare.
    cap::UrlParts parts{};
    ASSERT_EQ(cap::parseServerUrl(r.url, parts), r.result);
    if (r.result != kCapOk) continue;
    EXPECT_EQ(parts.host, r.host);
    EXPECT_EQ(parts.port, r.port);
  }
}

// ---- Exchanges ---------------------------------------------------------------------------------------------------

TEST_F(CapConnection, ChunkedReplyWithExtensionsIsDecoded) {
  // Filled on the peer thread and read only after peer.join().
  std::optional<Request> seen;
  std::string body = qp(kStatus + kEndMarker);
  Peer peer(1, [&](int fd, int) {
    seen = readRequest(fd);
    // The first chunk is exactly the CAP line (0x1a bytes) with an extension; the QP text is split inside an
    // escape to exercise the decoder's state across chunks; a discarded line precedes the CAP line.
    std::string extra = "X-Note: ignored\r\n";
    // The end marker's five bytes all encode as escapes, 15 characters in all. Cutting 7 from the
    // end leaves "=0" at the end of first, so second begins with "0=00=00".
    std::string first = body.substr(0, body.size() - 7);
    std::string second = body.substr(body.size() - 7);
    char size[16];
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // extra is 17 bytes, so this size line reads "11" in lowercase hex.
    std::snprintf(size, sizeof size, "%zx", extra.size());
    reply += std::string(size) + "\r\n" + extra + "\r\n";
    reply += "1a;name=value\r\n" + kCapLine + "\r\n";
    // Uppercase hex digits here, so the chunk-size parser is exercised in both cases.
    std::snprintf(size, sizeof size, "%zX", first.size());
    reply += std::string(size) + "\r\n" + first + "\r\n";
    std::snprintf(size, sizeof size, "%zx", second.size());
    // A chunk extension after "; ", then the zero-size last chunk and an empty trailer end the
    // body.
    reply += std::string(size) + "; last\r\n" + second + "\r\n0\r\n\r\n";
    writeAll(fd, reply);
    std::string rest;
    (void)readUntil(fd, rest, [](const std::string&) { return false; });  // wait for the client to close
  });
  CAPConnection* c = connect(peer.url());
  ASSERT_NO_FATAL_FAILURE(exchange(c));
  // Disconnecting closes the socket, which ends the peer's wait and lets join return.
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  peer.join();

  ASSERT_TRUE(seen.has_value());
  // The request golden followed by the end marker that the client appends, both Quoted-Printable
  // encoded.
  std::string expectBody = qp(hex("30 00 00 00 1B 14 'Nimbo Desktop Client' 01 03 00 00 00 00") + kEndMarker);
  // The exact order of header lines is checked. The POST target is the full URL, Host carries no
  // port, User-Agent is built from the user name, and Content-Length counts the encoded bytes.
  EXPECT_EQ(seen->head, "POST " + peer.url() + " HTTP/1.1\r\n" + "Host: 127.0.0.1\r\n" +
                            "User-Agent: User bob\r\n" + "Content-Length: " + std::to_string(expectBody.size()) +
                            "\r\n" + "Content-Encoding: Quoted-Printable\r\n" + "Accept-Language: CAP/1.0\r\n\r\n");
  EXPECT_EQ(seen->body, expectBody);
}

TEST_F(CapConnection, UnframedReplyIsReadUntilThePeerCloses) {
  Peer peer(1, [&](int fd, int) {
    (void)readRequest(fd);
    // Two statuses then the end marker, so the first exchange must not expect the marker.
    writeAll(fd, unframedReply(kCapLine + qp(kStatus + kStatus + kEndMarker)));
  });
  CAPConnection* c = connect(peer.url());
  ASSERT_NO_FATAL_FAILURE(exchange(c, false));  // reads the first status
  // The second status is copied whole, header included; then the end marker.
  std::vector<uint8_t> copy(kStatus.size());
  uint8_t* end = nullptr;
  // With a connection, ParseOperation copies the next whole message and consumes it from the
  // reply.
  ASSERT_EQ(pump(c, [&] { return CAP_ParseOperation(c, nullptr, copy.data(), nullptr, &end); }), kCapOk);
  EXPECT_EQ(copy, kStatus);
  // end points one past the last copied byte.
  EXPECT_EQ(end, copy.data() + copy.size());
  // The next message is the end marker, which comes back as kCapEndMarker.
  EXPECT_EQ(pump(c, [&] { return CAP_ParseOperation(c, nullptr, copy.data(), nullptr, &end); }), kCapEndMarker);
  peer.join();
}

TEST_F(CapConnection, WaitsEndAtTheirTimeOutAndStatesAreKept) {
  Peer peer(1, [&](int fd, int) {
    std::string rest;
    (void)readUntil(fd, rest, [](const std::string&) { return false; });
  });
  CAPConnection* c = connect(peer.url());
  auto t0 = Clock::now();
  uint16_t progress = 7;
  // The peer only reads, so nothing arrives. The call waits out its 30 ms and asks to be called
  // again.
  EXPECT_EQ(CAP_ProcessEvents(c, 30, &progress), kCapCallAgain) << "nothing arrived";
  // 25 ms rather than 30 leaves slack for timer granularity.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(25));
  // The 7 preset by the caller is overwritten with 0 when nothing was sent.
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(CC_ProcessEvents(nullptr, 0, nullptr), kCapCallAgain);
  // A pointer that CAP_Connect never returned is refused as an unknown connection.
  EXPECT_EQ(CAP_ProcessEvents(reinterpret_cast<CAPConnection*>(&progress), 0, nullptr), kCapUnknownConnection);
  // A request in the middle of being sent cannot take another message.
  std::vector<uint8_t> data(40000, 'q');
  ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, data.data(), static_cast<uint32_t>(data.size())), kCapOk);
  CAPDeleteData req{1, name_};
  EXPECT_EQ(CAP_Delete(c, nullptr, &req, nullptr), kCapBadState);
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  peer.join();
}

TEST_F(CapConnection, RefusedRepliesGiveTheirCodes) {
  struct Row {
    const char* name;
    std::string reply;
    int32_t result;
  };
  const Row rows[] = {
      {"HTTP/1.0 status line", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + kCapLine + qp(kStatus + kEndMarker),
       kCapNotHttp11},
      {"status 500", "HTTP/1.1 500 Server Error\r\nConnection: close\r\n\r\nbroken", kCapHttpStatus},
      {"CAP version 1.1", unframedReply("Accept-Language: CAP/1.1\r\n" + qp(kStatus + kEndMarker)), kCapBadVersion},
      {"raw line break in the QP body", unframedReply(kCapLine + "=00=00\r\n=00"), kCapBadEncoding},
      {"bad hex after '='", unframedReply(kCapLine + "=0G"), kCapBadEncoding},
      {"bad chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kCapBadEncoding},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The peer captures r by reference. It is joined before the loop moves on, so r stays valid
    // while the thread uses it.
    Peer peer(1, [&](int fd, int) {
      (void)readRequest(fd);
      writeAll(fd, r.reply);
    });
    CAPConnection* c = connect(peer.url());
    CAPDeleteData req{1, name_};
    ASSERT_EQ(CAP_Delete(c, nullptr, &req, nullptr), kCapOk);
    ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk);
    int32_t code = 0;
    EXPECT_EQ(peek(c, &code), r.result);
    EXPECT_EQ(code, 0) << "no message was decoded";
    // The peer closes right after writing, so it is joined before the client disconnects.
    peer.join();
    EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  }
}

TEST_F(CapConnection, Status401AsksForTheRequestAgain) {
  std::optional<Request> seen[2];
  Peer peer(2, [&](int fd, int index) {
    // Each accepted connection records its request under its own index.
    seen[index] = readRequest(fd);
    if (index == 0) {
      // The 401 has an empty body. The peer then keeps the first socket open until the client
      // closes it.
      writeAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      std::string rest;
      (void)readUntil(fd, rest, [](const std::string&) { return false; });
      return;
    }
    writeAll(fd, unframedReply(kCapLine + qp(kStatus + kEndMarker)));
  });
  CAPConnection* c = connect(peer.url());
  CAPGetServerDeltasData req{name_, cls_, 0};
  ASSERT_EQ(CAP_GetServerDeltas(c, nullptr, &req, nullptr), kCapOk);
  ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapOk);
  int32_t code = 0;
  // After a 401, the peek asks the caller to send the request again. exchange queues and sends it
  // anew over a new socket.
  EXPECT_EQ(peek(c, &code), kCapReauthenticated);
  // The same request again: the socket is opened anew and the second answer is read.
  ASSERT_NO_FATAL_FAILURE(exchange(c));
  peer.join();
  ASSERT_TRUE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value()) << "the second request announced its own length";
  // Identical heads prove the resent request carries the same headers and the same Content-Length.
  EXPECT_EQ(seen[1]->head, seen[0]->head);
  EXPECT_EQ(seen[1]->body, seen[0]->body);
}

TEST_F(CapConnection, LargeRequestGoesOutInChunksWithRisingProgress) {
  for (size_t size : {size_t{20000}, size_t{50000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    // Only letters a to z, so the Quoted-Printable form has exactly as many bytes as the data.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
    std::optional<Request> seen;
    Peer peer(1, [&](int fd, int) {
      seen = readRequest(fd);
      writeAll(fd, unframedReply(kCapLine + qp(kStatus + kEndMarker)));
    });
    CAPConnection* c = connect(peer.url());
    ASSERT_EQ(CAP_SendMessage(c, nullptr, nullptr, data.data(), static_cast<uint32_t>(data.size())), kCapOk);
    std::vector<uint16_t> progress;
    int32_t rc = kCapCallAgain;
    // Each call may send one chunk. The loop ends when the reply is complete, or after 100 calls.
    for (int calls = 0; calls < 100 && rc == kCapCallAgain; ++calls) {
      uint16_t p = 0;
      rc = CAP_ProcessEvents(c, 1000, &p);
      // Calls that sent nothing report 0 and are not recorded.
      if (p != 0) progress.push_back(p);
    }
    EXPECT_EQ(rc, kCapOk) << "the reply arrived once the queue was empty";
    // The data's length plus 15, the five escapes of the end marker.
    size_t encoded = size + qp(kEndMarker).size();
    // With 16,384-byte chunks, 20,000 data bytes encode to 20,015, which is 2 chunks and so 1
    // recorded progress value. 50,000 encode to 50,015, which is 4 chunks and so 3 values.
    ASSERT_EQ(progress.size(), (encoded + 16383) / 16384 - 1) << "one chunk per call after the first";
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    // Progress is a percentage of the encoded bytes, so progress times encoded over 100 estimates
    // the bytes sent by then.
    EXPECT_GT(progress.front() * encoded / 100, 14500u) << "the first chunk holds more than 14,500 bytes";
    EXPECT_LE(progress.back(), 100);
    int32_t code = 0;
    EXPECT_EQ(peek(c, &code), kCapOk);
    EXPECT_EQ(code, CAP_OP_GET_SERVER_DELTAS_STATUS);
    peer.join();
    ASSERT_TRUE(seen.has_value());
    // The body the peer received must be the data followed by the end marker, all encoded.
    EXPECT_EQ(seen->body, qp(data + kEndMarker));
    EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  }
}

TEST_F(CapConnection, ClosedPeerDoesNotKillTheProcess) {
  // serve does nothing, so the thread closes the accepted socket at once.
  Peer peer(1, [](int, int) {});  // accepts and closes at once
  CAPConnection* c = connect(peer.url());
  // Joining guarantees the peer's socket is already closed before any byte is sent.
  peer.join();
  // 200,000 bytes is well beyond the socket buffers, so sending goes on until the closed peer
  // refuses it.
  std::vector<uint8_t> data(200000, 'x');
  int32_t rc = CAP_SendMessage(c, nullptr, nullptr, data.data(), static_cast<uint32_t>(data.size()));
  for (int calls = 0; calls < 100 && (rc == kCapOk || rc == kCapCallAgain); ++calls)
    rc = CAP_ProcessEvents(c, 100, nullptr);
  EXPECT_EQ(rc, kCapSendFailed) << "a send refused by the closed peer (EPIPE, reset) fails, it does not signal";
}

// A peer that takes no bytes: once the socket stays full for the send stall time-out, the send is blocked (3006),
// the bytes stay, and so does every read and new request until the peer reads again; then the request goes on
// where it stopped and arrives whole.
TEST_F(CapConnection, AFullSocketBlocksTheSendUntilThePeerReads) {
  // A 100 ms stall time-out makes the blocked state arrive quickly. The default of 30,000 ms is
  // set back at the end of the test.
  cap::testing::setSendStallTimeoutMs(100);
  // The peer does not read until go is set, so the client's socket fills.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::optional<Request> seen;
  Peer peer(1, [&](int fd, int) {
    started.wait();
    seen = readRequest(fd);
    writeAll(fd, unframedReply(kCapLine + qp(kStatus + kEndMarker)));
  });
  CAPConnection* c = connect(peer.url());
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  // The connection's descriptor is reachable through the internal header.
  ASSERT_EQ(::getsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_LE(sndbuf, 8192) << "SO_SNDBUF 0: the system's smallest send buffer";
  // 2 MiB is far more than the send and receive buffers can hold.
  std::vector<uint8_t> data(size_t{2} << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
  int32_t rc = CAP_SendMessage(c, nullptr, nullptr, data.data(), static_cast<uint32_t>(data.size()));
  for (int calls = 0; calls < 1000 && (rc == kCapOk || rc == kCapCallAgain); ++calls) rc = CAP_ProcessEvents(c, 100, nullptr);
  ASSERT_EQ(rc, kCapBlocked);
  int32_t code = 0;
  // While the send is blocked, a peek is refused with the same code.
  EXPECT_EQ(CAP_PeekNextOperationCode(c, nullptr, &code, nullptr, nullptr, nullptr, nullptr), kCapBlocked);
  EXPECT_EQ(CAP_SendMessage(c, nullptr, nullptr, nullptr, 0), kCapBlocked) << "no new request meanwhile";
  // Releases the peer, which now reads the whole request and answers.
  go.set_value();
  auto deadline = Clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  // Loops through the blocked and call-again results until the reply has arrived or the deadline
  // has passed.
  do {
    rc = CAP_ProcessEvents(c, 100, nullptr);
  } while ((rc == kCapBlocked || rc == kCapCallAgain) && Clock::now() < deadline);
  EXPECT_EQ(rc, kCapOk) << "the reply arrived once the request had gone out";
  EXPECT_EQ(peek(c, &code), kCapOk);
  EXPECT_EQ(code, CAP_OP_GET_SERVER_DELTAS_STATUS);
  peer.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->body, qp(data + kEndMarker)) << "every byte once, in order";
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  cap::testing::setSendStallTimeoutMs(30000);
}

// The send queue hands out its first chunk only into a block that holds it (3009 with the size needed), and says
// when it is empty (3059).
TEST_F(CapConnection, TheSendQueueTakesWholeChunks) {
  Peer peer(1, [](int fd, int) {
    std::string rest;
    (void)readUntil(fd, rest, [](const std::string&) { return false; });
  });
  CAPConnection* c = connect(peer.url());
  size_t size = 99;
  // An empty queue reports kCapQueueEmpty and sets the size to 0, even with no block.
  EXPECT_EQ(cap::takeChunk(nullptr, 0, &size), kCapQueueEmpty);
  EXPECT_EQ(size, 0u);
  std::vector<uint8_t> text(20000, 'x');
  CAPAddData add{1, name_, text.data(), static_cast<int32_t>(text.size())};
  // The Add alone exceeds the 14,500-byte threshold, so a chunk is queued without calling
  // SendMessage.
  ASSERT_EQ(CAP_Add(c, nullptr, &add, nullptr), kCapOk);  // more than 14,500 bytes: a chunk is queued
  std::vector<uint8_t> block(16);
  // A 16-byte block is too small. The chunk stays queued, and size reports the bytes it needs.
  EXPECT_EQ(cap::takeChunk(block.data(), block.size(), &size), kCapChunkTooLarge);
  EXPECT_GT(size, 14500u);
  // Resized to exactly the size needed, which is enough.
  block.resize(size);
  EXPECT_EQ(cap::takeChunk(block.data(), block.size(), &size), kCapOk);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 5), "=01=0") << "the Add's encoded header first";
  // The only chunk has been taken.
  EXPECT_EQ(cap::takeChunk(block.data(), block.size(), &size), kCapQueueEmpty);
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  peer.join();
}

// ---- Bookkeeping ------------------------------------------------------------------------------------------------

TEST_F(CapConnection, OnlyTheNewestConnectionOwnsTheSendQueue) {
  // The second connect succeeds from the listen backlog while the thread still serves the first
  // socket.
  Peer peer(2, [](int fd, int) {
    std::string rest;
    (void)readUntil(fd, rest, [](const std::string&) { return false; });
  });
  CAPConnection* older = connect(peer.url());
  CAPConnection* newer = connect(peer.url());
  CAPDeleteData req{1, name_};
  // After a newer connection exists, operations on the older handle are refused.
  EXPECT_EQ(CAP_Delete(older, nullptr, &req, nullptr), kCapUnknownConnection);
  EXPECT_EQ(CAP_Disconnect(older), kCapUnknownConnection) << "freed, but the queue belongs to another";
  EXPECT_EQ(CAP_Disconnect(older), kCapUnknownConnection) << "no longer known";
  EXPECT_EQ(CAP_Disconnect(newer), kCapOk);
  peer.join();
}

TEST_F(CapConnection, IdentityRules) {
  Peer peer(1, [](int fd, int) {
    std::string rest;
    (void)readUntil(fd, rest, [](const std::string&) { return false; });
  });
  CAPConnection* c = nullptr;
  // Connected but not authenticated, so operations are refused until CAP_Authenticate succeeds.
  ASSERT_EQ(CAP_Connect(peer.url().c_str(), nullptr, 0, &c), kCapOk);
  CAPDeleteData req{1, name_};
  EXPECT_EQ(CAP_Delete(c, nullptr, &req, nullptr), kCapNotAuthenticated);
  CAPIdentity both{};
  both.userName = "bob";
  both.clientName = "desk";
  // Exactly one of the user name and the client name must be set; both, or neither, is a bad
  // argument.
  EXPECT_EQ(CAP_Authenticate(c, &both), kCapBadArgument);
  CAPIdentity neither{};
  EXPECT_EQ(CAP_Authenticate(c, &neither), kCapBadArgument);
  CAPIdentity client{};
  client.clientName = "desk";
  EXPECT_EQ(CAP_Authenticate(c, &client), kCapOk);
  EXPECT_EQ(CAP_Authenticate(c, &both), kCapOk) << "already authenticated: nothing changes";
  EXPECT_EQ(CAP_Delete(c, nullptr, &req, nullptr), kCapOk);
  EXPECT_EQ(CAP_Disconnect(c), kCapOk);
  peer.join();
}

TEST_F(CapConnection, FailedConnectLeavesNoSocketOpen) {
  // A port nobody listens on: bound once, then released.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 picks a free port. Closing the socket releases it, and nothing listens
  // there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cap";

  int before = openDescriptors();
  // Preset to a non-null value, to show that a failed connect writes nullptr.
  CAPConnection* c = reinterpret_cast<CAPConnection*>(1);
  EXPECT_EQ(CAP_Connect(url.c_str(), nullptr, 0, &c), kCapConnectFailed);
  EXPECT_EQ(c, nullptr);
  // The same count as before: the failed connect closed the socket it opened.
  EXPECT_EQ(openDescriptors(), before);
  // A URL with no path fails before any socket is opened.
  EXPECT_EQ(CAP_Connect("http://cap.example", nullptr, 0, &c), kCapBadUrl);
  EXPECT_EQ(CAP_Connect(url.c_str(), "not-dotted", 80, &c), kCapBadArgument);
}

TEST_F(CapConnection, LastShutdownClosesOpenConnections) {
  // The peer's own descriptor comes and goes on its thread, so descriptors are counted once the peer is done; it
  // is done early only when it saw the library close the connection.
  std::atomic<bool> sawClose{false};
  // Reads until the client closes (a recv of 0 sets sawClose), until an error occurs, or until 5 s
  // pass with nothing to read.
  Peer peer(1, [&](int fd, int) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, kPeerTimeoutMs) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        sawClose = n == 0;
        return;
      }
    }
  });
  int before = openDescriptors();
  CAPConnection* c = connect(peer.url());
  ASSERT_NE(c, nullptr);
  // SetUp made the only CAP_Init, so this shutdown is the last one, and it must close c.
  ASSERT_EQ(CAP_Shutdown(), kCapOk);
  EXPECT_EQ(cap::testing::g_liveBlocks, 0);
  peer.join();
  EXPECT_TRUE(sawClose) << "the last shutdown closed the socket";
  EXPECT_EQ(openDescriptors(), before);
  // Starts the library again, so the fixture's TearDown shutdown still returns kCapOk.
  ASSERT_EQ(CAP_Init(&cap::testing::kTestInit), kCapOk);  // for the fixture's own shutdown
}

}  // namespace
