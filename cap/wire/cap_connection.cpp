// Connection mode: connection records, the one send queue, connecting and disconnecting, the identity, sending a
// finished request, and CAP_ProcessEvents, the call that waits for and moves bytes. Sockets are plain POSIX:
// non-blocking, waited on with poll (never select, which fails for descriptors above 1023), written with
// MSG_NOSIGNAL so a closed peer gives an error instead of SIGPIPE; every wait has a time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cap/wire/internal/cap_connection.h"
#include "cap/wire/internal/cap_internal.h"

namespace cap {
namespace {

constexpr size_t kReceiveSize = 4000;       // one recv at most
constexpr int kConnectTimeoutMs = 10000;    // connect() may take this long
// A peer that takes no bytes for this long blocks the send: the bytes stay and the connection answers 3006
// until the socket has room again.
int g_sendStallTimeoutMs = 30000;
constexpr size_t kMaxWaitSockets = 64;

// The send queue: one per process, owned by the newest connection.
struct SendQueue {
  Chunk* head = nullptr;
  Chunk* tail = nullptr;
  uint32_t count = 0;
};
constinit SendQueue g_queue{};

void freeQueue() {
  for (Chunk* ch = g_queue.head; ch != nullptr;) {
    Chunk* next = ch->next;
    releaseBlock(ch);
    ch = next;
  }
  g_queue = SendQueue{};
}

int32_t copyText(const char* text, char** out) {
  *out = nullptr;
  if (text == nullptr) return kCapOk;
  size_t n = std::strlen(text);
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(n + 1), &block); rc != kCapOk) return rc;
  std::memcpy(block, text, n + 1);
  *out = static_cast<char*>(block);
  return kCapOk;
}

void freeIdentity(CAPConnection* c) {
  releaseBlock(const_cast<char*>(c->identity.other1));
  releaseBlock(const_cast<char*>(c->identity.other2));
  releaseBlock(const_cast<char*>(c->identity.userName));
  releaseBlock(const_cast<char*>(c->identity.clientName));
  releaseBlock(c->identityLine);
  c->identity = CAPIdentity{};
  c->identityLine = nullptr;
}

}  // namespace

int32_t buildIdentityLine(CAPConnection* c) {
  const char* kind = c->identity.userName != nullptr ? "User" : "Client";
  const char* name = c->identity.userName != nullptr ? c->identity.userName : c->identity.clientName;
  size_t n = std::strlen(kind) + 1 + std::strlen(name) + 2;
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(n + 1), &block); rc != kCapOk) return rc;
  char* line = static_cast<char*>(block);
  std::strcpy(line, kind);
  std::strcat(line, " ");
  std::strcat(line, name);
  std::strcat(line, "\r\n");
  releaseBlock(c->identityLine);
  c->identityLine = line;
  return kCapOk;
}

namespace {

// Waits at most `timeoutMs` for `events` on one socket: 1 ready, 0 time-out, -1 error.
int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    return 1;
  }
}

// Opens a non-blocking TCP socket to the connection's server or proxy (F3: a failed connect always closes it).
int32_t openSocket(CAPConnection* c) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (c->proxyAddress != nullptr) {
    if (::inet_pton(AF_INET, c->proxyAddress, &addr.sin_addr) != 1) return kCapBadArgument;
    addr.sin_port = htons(c->port);
  } else {
    UrlParts parts;
    if (int32_t rc = parseServerUrl(c->url, parts); rc != kCapOk) return rc;
    char host[256];
    if (parts.host.size() >= sizeof host) return kCapHostNotFound;
    std::memcpy(host, parts.host.data(), parts.host.size());
    host[parts.host.size()] = 0;
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return kCapHostNotFound;
      addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      ::freeaddrinfo(found);
    }
    addr.sin_port = htons(c->port);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kCapConnectFailed;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof err;
    if (waitFor(fd, POLLOUT, kConnectTimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0)
      rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return kCapConnectFailed;
  }
  int one = 1;
  int zero = 0;
  // No send buffering asked of the stack (the system then keeps its smallest buffer): a peer that stops reading
  // shows as a blocked send at once rather than after a large buffer filled.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  c->fd = fd;
  c->peerClosed = 0;
  c->sendBlocked = 0;
  return kCapOk;
}

void freeConnection(CAPConnection* c) {
  closeSocket(c);
  c->raw.release();
  c->decoded.release();
  freeIdentity(c);
  releaseBlock(c->url);
  releaseBlock(c->proxyAddress);
  c->self = nullptr;
  releaseBlock(c);
}

// A request whose head or chunks could not all be sent can never be completed on the wire: its queued bytes are
// dropped, the socket that may carry a part of it is closed, and the connection is idle again, so the caller can
// write the request anew (CAP_SendMessage opens a new socket).
void abandonRequest(CAPConnection* c) {
  closeSocket(c);
  freeQueue();
  c->raw.release();
  c->queued = 0;
  c->queuedTotal = 0;
  c->sendBlocked = 0;
  c->state = kIdle;
}

// Puts bytes a blocked send left back at the front of the send queue, so they go before the rest.
int32_t requeueFront(const uint8_t* bytes, size_t n) {
  if (n == 0) return kCapOk;
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(offsetof(Chunk, bytes) + n), &block); rc != kCapOk) return rc;
  Chunk* ch = static_cast<Chunk*>(block);
  ch->length = static_cast<uint32_t>(n);
  std::memcpy(ch->bytes, bytes, n);
  ch->next = g_queue.head;
  g_queue.head = ch;
  if (g_queue.tail == nullptr) g_queue.tail = ch;
  ++g_queue.count;
  return kCapOk;
}

// Sends the next queued chunk through the raw buffer (grown to the chunk's size first); an empty queue ends the
// request (state idle, waiting for the reply). A send that blocks keeps the bytes not sent at the front of the
// queue and gives 3006.
int32_t sendNextChunk(CAPConnection* c) {
  if (c->sendBlocked) return kCapBlocked;
  if (c->raw.size != 0) return kCapBadState;
  if (g_state.queueOwner != c) return kCapUnknownConnection;
  size_t size = 0;
  int32_t rc = takeChunk(c->raw.data, c->raw.capacity, &size);
  if (rc == kCapChunkTooLarge) {
    rc = c->raw.reserve(size);
    if (rc == kCapOk) rc = takeChunk(c->raw.data, c->raw.capacity, &size);
  }
  if (rc == kCapQueueEmpty) {
    c->state = kIdle;
    return kCapOk;
  }
  if (rc != kCapOk) {
    abandonRequest(c);
    return rc;
  }
  c->raw.size = size;
  const uint64_t before = c->queued;
  rc = sendOrKeep(c, c->raw.data, size);
  // What went: the chunk, less what a blocked send put back in front of the queue.
  const uint64_t kept = rc == kCapBlocked && g_queue.head != nullptr ? g_queue.head->length : 0;
  c->queued = before - std::min<uint64_t>(before, size - kept);
  c->raw.release();
  if (rc == kCapBlocked) return rc;
  if (rc != kCapOk) {
    abandonRequest(c);
    return rc;
  }
  if (g_queue.head == nullptr) c->state = kIdle;
  return kCapOk;
}

uint16_t progressOf(const CAPConnection* c) {
  if (c->queuedTotal == 0) return 100;
  uint64_t p = (c->queuedTotal - c->queued) * 100 / c->queuedTotal;
  return static_cast<uint16_t>(p == 0 ? 1 : p);
}

// A socket that reported an error (a reset, most often) can carry nothing more: it is closed, so that the next
// request opens a new one instead of failing on the dead one. 3041.
int32_t socketFailed(CAPConnection* c, int err) {
  closeSocket(c);
  c->peerClosed = err == ECONNRESET || err == EPIPE ? 1 : 0;
  return kCapReceiveFailed;
}

// Reads what arrived on a readable socket into the raw buffer.
int32_t receive(CAPConnection* c) {
  if (int32_t rc = c->raw.reserve(c->raw.size + kReceiveSize); rc != kCapOk) return rc;
  ssize_t n;
  do {
    n = ::recv(c->fd, c->raw.data + c->raw.size, kReceiveSize, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    closeSocket(c);
    c->peerClosed = 1;
    return c->closeAfterReply ? kCapCallAgain : kCapPeerClosed;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kCapCallAgain : socketFailed(c, errno);
  c->raw.size += static_cast<size_t>(n);
  return kCapOk;
}

// A chunked reply may still be arriving when the caller stops reading it (the end marker came before the zero
// chunk, or a new request is written first). Its buffered rest is parsed; when the reply is still not complete,
// its last bytes would arrive in front of the next reply and be taken for its status line, so the socket is
// closed and the next request opens a new one.
void finishChunkedReply(CAPConnection* c) {
  if (c->transfer != kTransferChunked || c->fd < 0) return;
  if (!c->replyDone) (void)httpReadResponse(c);
  if (!c->replyDone) closeSocket(c);
}

bool waitsForReply(const CAPConnection* c) { return c->state <= kCapBody && c->fd >= 0; }

// Runs the reply parser until `want` decoded bytes are held, the reply is complete, or it needs more bytes.
int32_t ensureDecoded(CAPConnection* c, size_t want) {
  for (;;) {
    if (c->decoded.size >= want) return kCapOk;
    if (c->replyDone) return kCapOk;  // the caller sees fewer bytes than it wants: a truncated reply
    size_t before = c->decoded.size;
    int32_t rc = httpReadResponse(c);
    if (rc == kCapOk) continue;  // reply complete; loop to report what it holds
    if (rc != kCapMoreData) return rc;
    if (c->decoded.size == before) {
      // With the socket closed no further byte can arrive: the reply was cut short, and asking for more would
      // keep the caller waiting for ever.
      if (c->fd < 0) return c->peerClosed ? kCapPeerClosed : kCapSocketClosed;
      return kCapMoreData;
    }
  }
}

}  // namespace

// ---- Buffers ------------------------------------------------------------------------------------------------------

int32_t ByteBuffer::reserve(size_t need) {
  if (need <= capacity) return kCapOk;
  size_t cap = (need / 256 + 1) * 256;
  if (cap > UINT32_MAX) return kCapBadArgument;  // blocks are sized in 32 bits
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(cap), &block); rc != kCapOk) return rc;
  if (size > 0) std::memcpy(block, data, size);
  releaseBlock(data);
  data = static_cast<uint8_t*>(block);
  capacity = cap;
  return kCapOk;
}

int32_t ByteBuffer::append(const uint8_t* bytes, size_t n) {
  if (n == 0) return kCapOk;
  if (int32_t rc = reserve(size + n); rc != kCapOk) return rc;
  std::memcpy(data + size, bytes, n);
  size += n;
  return kCapOk;
}

int32_t ByteBuffer::drop(size_t n) {
  if (n > size) return kCapBufferUnderflow;
  std::memmove(data, data + n, size - n);
  size -= n;
  if (size == 0) release();
  return kCapOk;
}

void ByteBuffer::release() {
  releaseBlock(data);
  data = nullptr;
  size = 0;
  capacity = 0;
}

// ---- Shared pieces -------------------------------------------------------------------------------------------------

int32_t parseServerUrl(std::string_view url, UrlParts& out) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  size_t hostEnd = rest.find_first_of("/:");
  if (hostEnd == std::string_view::npos) return kCapBadUrl;
  out.host = rest.substr(0, hostEnd);
  out.port = 80;
  size_t slash = rest.find('/');
  std::string_view hostPart = rest.substr(0, slash);
  size_t colon = hostPart.find(':');
  if (colon != std::string_view::npos && slash != std::string_view::npos) {
    // atoi: leading digits only.
    unsigned port = 0;
    for (size_t i = colon + 1; i < hostPart.size() && hostPart[i] >= '0' && hostPart[i] <= '9'; ++i)
      port = std::min(port * 10 + static_cast<unsigned>(hostPart[i] - '0'), 65535u);
    out.port = static_cast<uint16_t>(port);
  }
  return kCapOk;
}

int32_t flushRaw(CAPConnection* c) {
  if (c->raw.size == 0) return kCapOk;
  if (g_state.queueOwner != c) return kCapUnknownConnection;
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(offsetof(Chunk, bytes) + c->raw.size), &block); rc != kCapOk)
    return rc;
  Chunk* ch = static_cast<Chunk*>(block);
  ch->next = nullptr;
  ch->length = static_cast<uint32_t>(c->raw.size);
  std::memcpy(ch->bytes, c->raw.data, c->raw.size);
  if (g_queue.tail != nullptr) {
    g_queue.tail->next = ch;
  } else {
    g_queue.head = ch;
  }
  g_queue.tail = ch;
  ++g_queue.count;
  c->queued += c->raw.size;
  c->queuedTotal += c->raw.size;
  c->raw.release();
  return kCapOk;
}

int32_t sendAll(CAPConnection* c, const uint8_t* bytes, size_t n, size_t* sentOut) {
  size_t done = 0;
  if (sentOut != nullptr) *sentOut = 0;
  if (c->fd < 0) return kCapSocketClosed;
  while (done < n) {
    ssize_t sent = ::send(c->fd, bytes + done, n - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      if (sentOut != nullptr) *sentOut = done;
      continue;
    }
    if (sent == 0) {
      closeSocket(c);
      return kCapPeerClosed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int ready = waitFor(c->fd, POLLOUT, g_sendStallTimeoutMs);
      if (ready == 0) {
        c->sendBlocked = 1;
        return kCapBlocked;
      }
      if (ready < 0) return kCapSendFailed;
      continue;
    }
    // A send that fails is 3042, a peer that closed (EPIPE, reset) included: the socket can carry nothing more.
    if (errno == EPIPE || errno == ECONNRESET) {
      closeSocket(c);
      c->peerClosed = 1;
    }
    return kCapSendFailed;
  }
  return kCapOk;
}

int32_t sendOrKeep(CAPConnection* c, const uint8_t* bytes, size_t n) {
  size_t sent = 0;
  int32_t rc = sendAll(c, bytes, n, &sent);
  if (rc == kCapBlocked && requeueFront(bytes + sent, n - sent) != kCapOk) rc = kCapSendFailed;
  return rc;
}

int32_t takeChunk(uint8_t* block, size_t capacity, size_t* size) {
  *size = 0;
  Chunk* ch = g_queue.head;
  if (ch == nullptr) return kCapQueueEmpty;
  *size = ch->length;
  if (ch->length > capacity || block == nullptr) return kCapChunkTooLarge;
  std::memcpy(block, ch->bytes, ch->length);
  g_queue.head = ch->next;
  if (g_queue.head == nullptr) g_queue.tail = nullptr;
  --g_queue.count;
  releaseBlock(ch);
  return kCapOk;
}

namespace testing {
void setSendStallTimeoutMs(int ms) { g_sendStallTimeoutMs = ms; }
}  // namespace testing

void closeSocket(CAPConnection* c) {
  if (c->fd < 0) return;
  // No 20-second linger: close() returns at once and the kernel still delivers what was sent.
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  c->fd = -1;
}

void closeAllConnections() {
  while (g_state.connections != nullptr) {
    CAPConnection* c = g_state.connections;
    g_state.connections = c->next;
    freeConnection(c);
  }
  freeQueue();
  g_state.queueOwner = nullptr;
}

int32_t findConnection(CAPConnection* c) {
  for (CAPConnection* p = g_state.connections; p != nullptr; p = p->next)
    if (p == c && p->self == c) return kCapOk;
  return kCapUnknownConnection;
}

int32_t connectionWrite(CAPConnection* c, const uint8_t* bytes, size_t n) {
  if (!c->authenticated) return kCapNotAuthenticated;
  if (g_state.queueOwner != c) return kCapUnknownConnection;
  if (c->sendBlocked) return kCapBlocked;
  if (c->state == kIdle) {
    // Whatever is left of an earlier reply is dropped, so it can never go out as part of this request.
    c->raw.release();
    c->decoded.release();
    c->queued = 0;
    c->queuedTotal = 0;
    c->state = kWriting;
  } else if (c->state == kChunkSize) {
    // A chunked reply is still being read: take what is buffered, then drop the rest of that reply.
    finishChunkedReply(c);
    c->raw.release();
    c->decoded.release();
    c->state = kWriting;
  }
  if (c->state != kWriting) return kCapBadState;
  if (c->quotedPrintable) return qpEncode(bytes, n, c);
  if (int32_t rc = c->raw.append(bytes, n); rc != kCapOk) return rc;
  return c->raw.size > kFlushThreshold ? flushRaw(c) : kCapOk;
}

int32_t connectionSendMessage(CAPConnection* c, const uint8_t* raw, uint32_t rawCount) {
  if (!c->authenticated) return kCapNotAuthenticated;
  if (g_state.queueOwner != c) return kCapUnknownConnection;
  if (c->sendBlocked) return kCapBlocked;
  if (c->fd < 0) {
    if (int32_t rc = openSocket(c); rc != kCapOk) return rc;
  }
  if (rawCount > 0) {
    if (int32_t rc = connectionWrite(c, raw, rawCount); rc != kCapOk) return rc;
  }
  const uint8_t marker[kHeaderSize] = {kOpEndMarker, 0, 0, 0, 0};
  if (int32_t rc = connectionWrite(c, marker, sizeof marker); rc != kCapOk) return rc;
  if (c->state != kWriting) return kCapBadState;
  if (int32_t rc = flushRaw(c); rc != kCapOk) return rc;
  // A new reply follows this request.
  c->decoded.release();
  c->replyDone = 0;
  c->closeAfterReply = 0;
  c->state = kSending;
  if (int32_t rc = httpWriteRequest(c, c->queuedTotal); rc != kCapOk) {
    if (rc != kCapBlocked) abandonRequest(c);
    return rc;
  }
  return sendNextChunk(c);
}

int32_t connectionPeekBytes(CAPConnection* c, size_t want, const uint8_t** begin, const uint8_t** end) {
  if (!c->authenticated) return kCapNotAuthenticated;
  if (c->sendBlocked) return kCapBlocked;  // the request has not gone out: no reply can be read
  if (int32_t rc = ensureDecoded(c, want); rc != kCapOk) return rc;
  if (c->decoded.size == 0) return kCapTooShort;  // the reply ended without an end marker
  *begin = c->decoded.data;
  *end = c->decoded.data + c->decoded.size;
  return kCapOk;
}

int32_t connectionNextMessage(CAPConnection* c, const uint8_t** begin, const uint8_t** end) {
  const uint8_t* b = nullptr;
  const uint8_t* e = nullptr;
  if (int32_t rc = connectionPeekBytes(c, kHeaderSize, &b, &e); rc != kCapOk) return rc;
  if (e - b < static_cast<ptrdiff_t>(kHeaderSize)) return kCapTooShort;
  if (b[0] == kOpEndMarker) {
    if (int32_t skipped = connectionConsume(c, kHeaderSize); skipped != kCapOk) return skipped;
    connectionEndOfReply(c);
    return kCapEndMarker;
  }
  uint64_t total = uint64_t{loadBe32(b + 1)} + kHeaderSize;
  if (total > UINT32_MAX) return kCapTooShort;
  if (int32_t rc = connectionPeekBytes(c, static_cast<size_t>(total), &b, &e); rc != kCapOk) return rc;
  if (static_cast<uint64_t>(e - b) < total) return kCapTooShort;  // the reply ended inside the message
  *begin = b;
  *end = b + total;
  return kCapOk;
}

int32_t connectionConsume(CAPConnection* c, size_t n) {
  if (n > c->decoded.size) return kCapNotDecoded;  // bytes not decoded yet cannot be skipped
  return c->decoded.drop(n);
}

void connectionEndOfReply(CAPConnection* c) {
  finishChunkedReply(c);
  if (c->transfer == kTransferChunked) c->raw.release();
  c->decoded.release();
  c->state = kIdle;
  c->replyDone = 0;
  if (c->closeAfterReply) closeSocket(c);
}

}  // namespace cap

using namespace cap;

extern "C" {

int32_t CAP_Connect(const char* url, const char* proxyAddress, uint16_t proxyPort, CAPConnection** handle) {
  if (!started()) return kCapNotStarted;
  if (url == nullptr || handle == nullptr) return kCapBadArgument;
  *handle = nullptr;
  UrlParts parts;
  if (proxyAddress == nullptr) {
    if (int32_t rc = parseServerUrl(url, parts); rc != kCapOk) return rc;
  } else {
    in_addr a;
    if (::inet_pton(AF_INET, proxyAddress, &a) != 1) return kCapBadArgument;
  }
  void* block = nullptr;
  if (int32_t rc = allocBlock(sizeof(CAPConnection), &block); rc != kCapOk) return rc;
  CAPConnection* c = new (block) CAPConnection{};
  c->self = c;
  c->fd = -1;
  c->quotedPrintable = 1;
  c->remaining = -1;
  c->port = proxyAddress != nullptr ? proxyPort : parts.port;
  int32_t rc = copyText(url, &c->url);
  if (rc == kCapOk) rc = copyText(proxyAddress, &c->proxyAddress);
  if (rc == kCapOk) rc = openSocket(c);
  if (rc != kCapOk) {
    freeConnection(c);
    return rc;
  }
  // The new connection owns a new send queue; what the previous owner had queued can never be sent.
  freeQueue();
  g_state.queueOwner = c;
  c->next = g_state.connections;
  g_state.connections = c;
  *handle = c;
  return kCapOk;
}

int32_t CAP_Disconnect(CAPConnection* handle) {
  if (!started()) return kCapNotStarted;
  if (findConnection(handle) != kCapOk) return kCapUnknownConnection;
  CAPConnection** link = &g_state.connections;
  while (*link != nullptr && *link != handle) link = &(*link)->next;
  if (*link == nullptr) return kCapRecordNotListed;
  *link = handle->next;
  bool owner = g_state.queueOwner == handle;
  if (owner) {
    freeQueue();
    g_state.queueOwner = nullptr;
  }
  freeConnection(handle);
  return owner ? kCapOk : kCapUnknownConnection;
}

int32_t CAP_Authenticate(CAPConnection* handle, const CAPIdentity* identity) {
  if (!started()) return kCapNotStarted;
  if (findConnection(handle) != kCapOk) return kCapUnknownConnection;
  if (handle->authenticated) return kCapOk;
  if (identity == nullptr || (identity->userName == nullptr) == (identity->clientName == nullptr))
    return kCapBadArgument;
  freeIdentity(handle);
  char* texts[4] = {};
  int32_t rc = copyText(identity->other1, &texts[0]);
  if (rc == kCapOk) rc = copyText(identity->other2, &texts[1]);
  if (rc == kCapOk) rc = copyText(identity->userName, &texts[2]);
  if (rc == kCapOk) rc = copyText(identity->clientName, &texts[3]);
  handle->identity.other1 = texts[0];
  handle->identity.other2 = texts[1];
  handle->identity.userName = texts[2];
  handle->identity.clientName = texts[3];
  std::memcpy(handle->identity.data, identity->data, sizeof identity->data);
  if (rc == kCapOk) rc = buildIdentityLine(handle);
  if (rc != kCapOk) {
    freeIdentity(handle);
    return rc;
  }
  handle->authenticated = 1;
  return kCapOk;
}

int32_t CAP_ProcessEvents(CAPConnection* handle, uint32_t timeoutMs, uint16_t* progress) {
  if (!started()) return kCapNotStarted;
  if (progress != nullptr) *progress = 0;
  if (handle != nullptr && findConnection(handle) != kCapOk) return kCapUnknownConnection;

  // Sending comes first: one chunk per call, progress reported, "call again" while the request goes out.
  bool sent = false;
  for (CAPConnection* c = g_state.connections; c != nullptr; c = c->next) {
    if ((handle != nullptr && c != handle) || c->state != kSending) continue;
    if (progress != nullptr) *progress = progressOf(c);
    if (c->sendBlocked) {
      // A blocked send goes on once the socket has room again, waited for at most the time-out.
      const int ready = waitFor(c->fd, POLLOUT, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
      if (ready == 0) return kCapBlocked;
      c->sendBlocked = 0;
      if (ready < 0) {
        abandonRequest(c);
        return kCapSendFailed;
      }
    }
    if (int32_t rc = sendNextChunk(c); rc != kCapOk) return rc;
    sent = true;
  }
  if (sent) return kCapCallAgain;

  pollfd fds[kMaxWaitSockets];
  CAPConnection* owners[kMaxWaitSockets];
  nfds_t count = 0;
  for (CAPConnection* c = g_state.connections; c != nullptr && count < kMaxWaitSockets; c = c->next) {
    if ((handle != nullptr && c != handle) || !waitsForReply(c)) continue;
    fds[count] = pollfd{c->fd, POLLIN, 0};
    owners[count++] = c;
  }
  if (count == 0) return kCapCallAgain;
  int n;
  do {
    n = ::poll(fds, count, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kCapReceiveFailed;
  if (n == 0) return kCapCallAgain;
  int32_t result = kCapOk;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0 && (fds[i].revents & POLLIN) == 0) {
      int err = 0;
      socklen_t len = sizeof err;
      (void)::getsockopt(owners[i]->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      return socketFailed(owners[i], err);
    }
    int32_t rc = receive(owners[i]);
    if (rc != kCapOk) result = rc;
  }
  return result;
}

int32_t CC_ProcessEvents(CAPConnection* handle, uint32_t timeoutMs, uint16_t* progress) {
  return CAP_ProcessEvents(handle, timeoutMs, progress);
}

}  // extern "C"
