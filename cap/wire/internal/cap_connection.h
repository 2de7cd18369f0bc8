// File: cap/wire/internal/cap_connection.h
// The connection record, its growable buffers and the send queue, shared by the connection code and the HTTP
// envelope. Every block comes from the library's allocate callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cap/wire/cap.h"
#include "platform/base/export.h"

namespace cap {

// Bytes in one block of the callbacks, grown to the next multiple of 256 above the need.
struct ByteBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  int32_t reserve(size_t need);
  int32_t append(const uint8_t* bytes, size_t n);
  // Removes n bytes from the front, moving the rest down (3007 when fewer are held).
  int32_t drop(size_t n);
  void release();  // empties the buffer and gives its block back
};

// One queued piece of a request.
struct Chunk {
  Chunk* next;
  uint32_t length;
  uint8_t bytes[1];
};

// Connection states.
enum : uint8_t {
  kIdle = 0,
  kReplyHeaders = 1,
  kChunkSize = 2,
  kBeforeCapLine = 3,
  kCapBody = 4,
  kWriting = 5,
  kSending = 6,
};

// A raw buffer above this becomes a chunk of the send queue.
constexpr size_t kFlushThreshold = 14500;

// Transfer modes of a reply.
enum : uint8_t { kTransferUnknown = 0, kTransferUnframed = 1, kTransferChunked = 2 };

// Quoted-Printable decoder states.
enum : uint8_t { kQpPlain = 0, kQpAfterEquals = 1, kQpAfterHigh = 2, kQpOff = 3 };

}  // namespace cap

struct CAPConnection {
  CAPConnection* self;  // the handle; compared on every lookup
  CAPConnection* next;
  int fd;               // -1 when closed
  char* url;
  char* proxyAddress;   // null when direct
  uint16_t port;
  uint8_t authenticated;
  uint8_t sendBlocked;  // the peer took no bytes within the send stall time-out: they stay, 3006 until it drains
  uint8_t quotedPrintable;
  uint8_t state;
  // Reply being read.
  int32_t httpStatus;
  uint8_t transfer;
  int64_t remaining;    // bytes left in the current chunk (chunked), -1 when unknown
  uint8_t closeAfterReply;
  uint8_t capBody;
  uint8_t peerClosed;
  uint8_t replyDone;    // the whole reply arrived (zero chunk, or the peer closed an unframed body)
  uint8_t qpState;
  uint8_t qpHigh;
  cap::ByteBuffer raw;      // request being written, or received bytes not yet decoded
  cap::ByteBuffer decoded;  // reply body after transfer and content decoding
  // Request being sent.
  uint64_t queued;
  uint64_t queuedTotal;
  // Identity.
  CAPIdentity identity;  // with its texts copied into blocks of their own
  char* identityLine;    // "User x\r\n" or "Client x\r\n"
};

namespace cap {

// The Quoted-Printable variant of the wire: bytes 32-60 and 62-126 as they are, every other byte as '=' and two
// upper-case hex digits, no soft line breaks. Appends to the connection's raw buffer, moving it to the send queue
// whenever it passes 14,500 bytes (checked after every piece of 4,096 input bytes).
int32_t qpEncode(const uint8_t* bytes, size_t n, CAPConnection* c);

// Builds and sends the request head for a body of `contentLength` bytes (3043 for a URL without a host end).
int32_t httpWriteRequest(CAPConnection* c, uint64_t contentLength);

// Advances the reply parser as far as the received bytes allow: 3048 when it needs more bytes, 0 when the reply
// is complete, or a failure code (3044, 3045, 3049, 3051, 3053, 3016).
int32_t httpReadResponse(CAPConnection* c);

// Moves the raw buffer into the send queue as one chunk.
int32_t flushRaw(CAPConnection* c);

// Sends all of `n` bytes, waiting for room in the socket at most the send stall time-out. 0, or 3039 (send took
// nothing), 3042 (send failed, a closed peer included); 3006 when the socket stayed full: the send-blocked flag is
// set and *sent says how many bytes went (the caller keeps the rest).
int32_t sendAll(CAPConnection* c, const uint8_t* bytes, size_t n, size_t* sent = nullptr);

// Sends all of `n` bytes; when the send blocks, the bytes not sent go to the front of the send queue (so they
// are sent first once the socket has room) and the result is 3006.
int32_t sendOrKeep(CAPConnection* c, const uint8_t* bytes, size_t n);

// Takes the first chunk of the send queue into `block` (room for `capacity` bytes): 0 with *size its length;
// 3009 with *size its length when it does not fit (nothing taken); 3059 when the queue is empty.
NIMBO_EXPORT int32_t takeChunk(uint8_t* block, size_t capacity, size_t* size);

namespace testing {
// The send stall time-out in milliseconds (30,000; tests shorten it).
NIMBO_EXPORT void setSendStallTimeoutMs(int ms);
}  // namespace testing

// (Re)builds the identity line from the stored identity: "User x\r\n" or "Client x\r\n".
int32_t buildIdentityLine(CAPConnection* c);

// Closes the connection's socket, if open.
void closeSocket(CAPConnection* c);

// The host and port of a server URL: host = text after "http://" or "https://" up to the first '/' or ':'
// (3043 when neither follows); port = the digits after the host part's ':' when a '/' follows them, else 80.
struct UrlParts {
  std::string_view host;
  uint16_t port;
};
NIMBO_EXPORT int32_t parseServerUrl(std::string_view url, UrlParts& out);

}  // namespace cap
