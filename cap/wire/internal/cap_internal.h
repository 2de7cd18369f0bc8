// File: cap/wire/internal/cap_internal.h
// What the parts of RVNNimboCAP share and nothing outside the library includes: the process-wide state, block
// allocation through the caller's callbacks, the operation table, header decoding, the bounded byte reader and
// the hooks between the codec and the connection mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cap/wire/cap.h"

namespace cap {

// ---- Library state (constant-initialised, trivially destructible: safe across module load and unload) ----------
struct LibraryState {
  int32_t starts = 0;
  CAPAllocateFn allocate = nullptr;
  CAPReleaseFn release = nullptr;
  CAPConnection* connections = nullptr;  // newest first
  CAPConnection* queueOwner = nullptr;   // the connection whose send queue exists (the newest)
};
extern constinit LibraryState g_state;

inline bool started() { return g_state.starts > 0; }

// A zero-filled block from the allocate callback; 0 or the callback's code.
int32_t allocBlock(uint32_t size, void** block);
void releaseBlock(void* block);

// Closes and frees every connection (the last CAP_Shutdown).
void closeAllConnections();

// ---- Operation table --------------------------------------------------------------------------------------------
inline constexpr uint8_t kOpStatus = 0;
inline constexpr uint8_t kOpClientInstance = 52;
inline constexpr uint8_t kOpEndMarker = 128;
inline constexpr uint32_t kHeaderSize = 5;
inline constexpr uint32_t kUnknownDecodedConstant = 25;

struct OpRow {
  uint8_t op;          // wire operation (0 for status rows)
  int16_t answered;    // status rows: the answered operation; -1 for requests, -2 for ReturnStatus (any other)
  int8_t subOp;        // 0-2 for the client-instance family, else -1
  int32_t code;        // CAPOperationCode
  uint32_t minLength;  // smallest accepted length field (0: none)
  uint32_t decodedConstant;
};

// The row of a message code, or null.
const OpRow* rowForCode(int32_t code);
// The decoded-size constant for a code (25 for a value outside the table).
uint32_t decodedConstantFor(int32_t code);

struct Header {
  uint8_t op = 0;
  uint32_t length = 0;
  uint8_t status = 0;
  uint8_t answered = 0;
  const OpRow* row = nullptr;  // null for an operation the table does not hold
};

// Decodes the header at p in the fixed decision order. `end` bounds every byte read (null: the header bytes are
// trusted, for the unbounded entry points). 0 with row set, 0 with row null (unknown operation), or 3008, 3034,
// 3035.
int32_t decodeHeader(const uint8_t* p, const uint8_t* end, Header& h);

// ---- Byte order ---------------------------------------------------------------------------------------------------
inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t loadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint8_t* storeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
inline uint8_t* storeBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
// Host-order 16-bit values at any alignment (the CAPString16 memory form, entry lengths).
inline uint16_t loadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void storeHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// ---- Bounded payload reader ---------------------------------------------------------------------------------------
// Reads the payload of one message; `end_` is the end of the message (never past the caller's buffer).
class WireReader {
 public:
  WireReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  int32_t u8(uint8_t& v) {
    if (left() < 1) return kCapTooShort;
    v = *p_++;
    return kCapOk;
  }
  int32_t u16(uint16_t& v) {
    if (left() < 2) return kCapTooShort;
    v = loadBe16(p_);
    p_ += 2;
    return kCapOk;
  }
  int32_t u32(uint32_t& v) {
    if (left() < 4) return kCapTooShort;
    v = loadBe32(p_);
    p_ += 4;
    return kCapOk;
  }
  // n bytes whose count came from the wire: 3058 when fewer are left.
  int32_t counted(size_t n, const uint8_t*& bytes) {
    if (left() < n) return kCapStringTooLong;
    bytes = p_;
    p_ += n;
    return kCapOk;
  }
  void skipRest() { p_ = end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The caller's decode block: the record, then the strings and bytes it points to. Refuses to grow past its size.
class Block {
 public:
  Block(uint8_t* base, size_t size, size_t fixed) : pos_(base + fixed), end_(base + size) {}
  // n bytes of the block, or null when they do not fit.
  uint8_t* take(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) return nullptr;
    uint8_t* p = pos_;
    pos_ += n;
    return p;
  }

 private:
  uint8_t* pos_;
  uint8_t* end_;
};

// ---- Connection hooks (cap_connection.cpp) ------------------------------------------------------------------------
// Looks the handle up: 0, or 3005.
int32_t findConnection(CAPConnection* c);
// Appends encoded message bytes to the request being written on the connection (the writing primitive).
int32_t connectionWrite(CAPConnection* c, const uint8_t* bytes, size_t n);
// Makes the connection's next whole message available as [*begin, *end) of decoded bytes (3048 while more must be
// received; 3034 after consuming the end marker). The bytes stay until connectionConsume.
int32_t connectionNextMessage(CAPConnection* c, const uint8_t** begin, const uint8_t** end);
// Makes at least `want` decoded bytes available for a peek (fewer when the reply is complete).
int32_t connectionPeekBytes(CAPConnection* c, size_t want, const uint8_t** begin, const uint8_t** end);
// Drops n decoded bytes; 3010 (nothing dropped) when fewer are decoded.
int32_t connectionConsume(CAPConnection* c, size_t n);
// Called when the end marker was read: resets the connection for the next request.
void connectionEndOfReply(CAPConnection* c);
// Finishes and sends the request on the connection (CAP_SendMessage).
int32_t connectionSendMessage(CAPConnection* c, const uint8_t* raw, uint32_t rawCount);

}  // namespace cap
