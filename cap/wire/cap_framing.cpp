// Start and stop, the operation table, header decoding, the peek and the whole-message copy.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "cap/wire/cap.h"
#include "cap/wire/internal/cap_internal.h"

namespace cap {

// constinit makes the state zero at load, so starts is 0 and no callbacks are set before the first
// CAP_Init.
constinit LibraryState g_state{};

// A size of 0 is allocated and zeroed as 1 byte, so success always yields a non-null block. *block
// stays nullptr on any failure.
int32_t allocBlock(uint32_t size, void** block) {
  *block = nullptr;
  void* p = nullptr;
  int32_t rc = g_state.allocate(size == 0 ? 1 : size, &p);
  if (rc != kCapOk) return rc;
  // An allocator that reports success but hands back nullptr is turned into kCapBadArgument.
  if (p == nullptr) return kCapBadArgument;
  std::memset(p, 0, size == 0 ? 1 : size);
  *block = p;
  return kCapOk;
}

void releaseBlock(void* block) {
  if (block != nullptr) g_state.release(block);
}

namespace {

// Rows with answered -1 are requests, looked up by op. Status rows have op 0 and are looked up by
// the operation they answer. subOp -1 means the row has no sub-operation. The -2 row must stay
// last, because statusRow falls back to it by position.
constexpr OpRow kRows[] = {
    {1, -1, -1, CAP_OP_ADD, 7, 45},
    {2, -1, -1, CAP_OP_DELETE, 6, 37},
    {3, -1, -1, CAP_OP_DELETE_ALL, 0, 25},
    {4, -1, -1, CAP_OP_MODIFY, 7, 45},
    {8, -1, -1, CAP_OP_CANCEL, 0, 25},
    {10, -1, -1, CAP_OP_ADVERTISE_PROPERTIES, 7, 45},
    {48, -1, -1, CAP_OP_GET_SERVER_DELTAS, 8, 41},
    {49, -1, -1, CAP_OP_OFFER_CLIENT_DELTAS, 4, 41},
    {50, -1, -1, CAP_OP_GET_SERVER_STATE, 4, 37},
    {53, -1, -1, CAP_OP_RESET_SERVER_STATE, 4, 37},
    {51, -1, -1, CAP_OP_DUPLICATE_ELIMINATION, 14, 45},
    {52, -1, 0, CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, 5, 45},
    {52, -1, 1, CAP_OP_REMOVE_CLIENT_INSTANCE_ID, 3, 33},
    {52, -1, 2, CAP_OP_RECOVER_CLIENT_INSTANCE_ID, 5, 45},
    {0, 1, -1, CAP_OP_ADD_STATUS, 4, 45},
    {0, 2, -1, CAP_OP_DELETE_STATUS, 4, 37},
    {0, 4, -1, CAP_OP_MODIFY_STATUS, 4, 41},
    {0, 48, -1, CAP_OP_GET_SERVER_DELTAS_STATUS, 11, 49},
    {0, 49, -1, CAP_OP_OFFER_CLIENT_DELTAS_STATUS, 10, 45},
    {0, 50, -1, CAP_OP_GET_SERVER_STATE_STATUS, 10, 45},
    {0, 53, -1, CAP_OP_RESET_SERVER_STATE_STATUS, 10, 45},
    {0, 51, -1, CAP_OP_DUPLICATE_ELIMINATION_STATUS, 6, 49},
    {0, 52, 0, CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, 5, 37},
    {0, 52, 1, CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, 3, 29},
    {0, 52, 2, CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS, 5, 37},
    {0, -2, -1, CAP_OP_RETURN_STATUS, 2, 41},
};

// A linear search over request rows only. It returns nullptr for an op not in the table.
const OpRow* requestRow(uint8_t op, int subOp) {
  for (const OpRow& r : kRows)
    if (r.answered == -1 && r.op == op && r.subOp == subOp) return &r;
  return nullptr;
}

// answered is a byte, so it never matches the -1 request rows or the -2 fallback row. An unlisted
// answered operation therefore reaches the fallback.
const OpRow* statusRow(uint8_t answered, int subOp) {
  for (const OpRow& r : kRows)
    if (r.answered == answered && r.subOp == subOp) return &r;
  return &kRows[std::size(kRows) - 1];  // ReturnStatus answers every other operation
}

// A null end means the caller vouches that the bytes are present. Otherwise at least n bytes must
// remain before end.
bool fits(const uint8_t* p, const uint8_t* end, size_t n) {
  return end == nullptr || static_cast<size_t>(end - p) >= n;
}

// The length counts only the payload and is compared with the row's minimum.
int32_t checkMinimum(const Header& h) { return h.length < h.row->minLength ? kCapTooShort : kCapOk; }

}  // namespace

// Linear search by public code; nullptr when no row has it.
const OpRow* rowForCode(int32_t code) {
  for (const OpRow& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

uint32_t decodedConstantFor(int32_t code) {
  const OpRow* r = rowForCode(code);
  return r != nullptr ? r->decodedConstant : kUnknownDecodedConstant;
}

// Fills h from the 5-byte header and, for a status or a sub-operation, from the first payload
// bytes. It returns kCapTooShort when bytes are missing or the length is below the minimum.
int32_t decodeHeader(const uint8_t* p, const uint8_t* end, Header& h) {
  if (p == nullptr) return kCapBadArgument;
  if (!fits(p, end, kHeaderSize)) return kCapTooShort;
  // Reset first, so no field from an earlier decode survives on an early return.
  h = Header{};
  h.op = p[0];
  // Big-endian length after the op byte. The payload starts at kHeaderSize.
  h.length = loadBe32(p + 1);
  const uint8_t* payload = p + kHeaderSize;
  if (h.op == kOpStatus) {
    // A status needs at least the status byte and the answered-operation byte.
    if (h.length < 2) return kCapTooShort;
    if (!fits(payload, end, 2)) return kCapTooShort;
    h.status = payload[0];
    h.answered = payload[1];
    int subOp = -1;
    if (h.answered == kOpClientInstance) {
      if (h.length < 3) return kCapTooShort;
      if (!fits(payload, end, 3)) return kCapTooShort;
      // Sub-operations above 2 are refused before any table lookup.
      subOp = payload[2];
      if (subOp > 2) return kCapBadSubOperation;
    }
    h.row = statusRow(h.answered, subOp);
    return checkMinimum(h);
  }
  if (h.op == kOpClientInstance) {
    if (h.length == 0) return kCapTooShort;
    if (!fits(payload, end, 1)) return kCapTooShort;
    if (payload[0] > 2) return kCapBadSubOperation;
    h.row = requestRow(h.op, payload[0]);
    return checkMinimum(h);
  }
  // The end marker has no row and is reported only by its return code.
  if (h.op == kOpEndMarker) return kCapEndMarker;
  h.row = requestRow(h.op, -1);
  if (h.row == nullptr) return kCapOk;  // not in the table: no code, the caller passes over it
  return checkMinimum(h);
}

}  // namespace cap

using namespace cap;

namespace {

// Every output pointer is optional. status and answered are written only for a status message.
void reportPeek(const Header& h, int32_t* code, int32_t* status, int32_t* answered, uint32_t* decoded,
                uint32_t* total) {
  if (h.row != nullptr) {
    if (code != nullptr) *code = h.row->code;
    if (h.op == kOpStatus) {
      if (status != nullptr) *status = h.status;
      if (answered != nullptr) *answered = h.answered;
    }
  }
  // An unknown operation leaves the caller's code alone; its decoded size follows whatever the caller held.
  int32_t effective = h.row != nullptr ? h.row->code : (code != nullptr ? *code : 0);
  // Summed in 64 bits and clamped. A wire length of 0xFFFFFFF0 plus a constant of 49 would wrap in
  // 32 bits, so it is reported as UINT32_MAX.
  uint64_t dec = uint64_t{h.length} + decodedConstantFor(effective);
  uint64_t tot = uint64_t{h.length} + kHeaderSize;
  if (decoded != nullptr) *decoded = static_cast<uint32_t>(std::min<uint64_t>(dec, UINT32_MAX));
  if (total != nullptr) *total = static_cast<uint32_t>(std::min<uint64_t>(tot, UINT32_MAX));
}

}  // namespace

extern "C" {

int32_t CAP_Init(const CAPInitData* init) {
  // Nested starts only count, and the init argument of later calls is not even checked. Each start
  // needs a matching shutdown.
  if (g_state.starts > 0) {
    ++g_state.starts;
    return kCapOk;
  }
  // The first start needs both callbacks, since every block is allocated and released through
  // them.
  if (init == nullptr || init->allocate == nullptr || init->release == nullptr) return kCapBadArgument;
  g_state.allocate = init->allocate;
  g_state.release = init->release;
  g_state.starts = 1;  // POSIX sockets need no start-up
  return kCapOk;
}

int32_t CAP_Shutdown(void) {
  if (g_state.starts == 0) return kCapNotStarted;
  // Only the shutdown that brings the count to zero closes connections and forgets the callbacks.
  if (--g_state.starts == 0) {
    // Open connections are closed while the release callback is still known, so nothing is left behind.
    closeAllConnections();
    g_state.allocate = nullptr;
    g_state.release = nullptr;
  }
  return kCapOk;
}

int32_t CAP_PeekNextOperationCode(CAPConnection* connection, const uint8_t* buffer, int32_t* code, int32_t* status,
                                  int32_t* answeredOperation, uint32_t* decodedSize, uint32_t* totalSize) {
  if (!started()) return kCapNotStarted;
  Header h;
  // Without a connection, the buffer is decoded with no bound, so the caller must hold the whole
  // header.
  if (connection == nullptr) {
    int32_t rc = decodeHeader(buffer, nullptr, h);
    if (rc != kCapOk) return rc;
    reportPeek(h, code, status, answeredOperation, decodedSize, totalSize);
    return kCapOk;
  }
  if (int32_t rc = findConnection(connection); rc != kCapOk) return rc;
  // The header decision needs the 5 header bytes, then for a status the status head and for the client-instance
  // family the sub-operation byte.
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  // If the connection cannot yet supply the bytes, its result is passed to the caller unchanged,
  // and nothing is consumed.
  if (int32_t rc = connectionPeekBytes(connection, kHeaderSize, &begin, &end); rc != kCapOk) return rc;
  uint32_t length = loadBe32(begin + 1);
  // A status needs up to 3 more bytes and a client-instance message 1. The min with the length
  // keeps a short message from waiting for bytes beyond itself; for example, a status of length 2
  // peeks 2 extra bytes.
  size_t extra = begin[0] == kOpStatus ? std::min<uint32_t>(length, 3) : begin[0] == kOpClientInstance ? std::min<uint32_t>(length, 1) : 0;
  if (extra > 0) {
    // Peeked again for the larger count, and begin is reread because the bytes may have moved.
    if (int32_t rc = connectionPeekBytes(connection, kHeaderSize + extra, &begin, &end); rc != kCapOk) return rc;
  }
  int32_t rc = decodeHeader(begin, end, h);
  // Only the end marker is consumed by a peek, and the end of the reply is recorded. Any other
  // message stays buffered for the parse that follows.
  if (rc == kCapEndMarker) {
    if (int32_t skipped = connectionConsume(connection, kHeaderSize); skipped != kCapOk) return skipped;
    connectionEndOfReply(connection);
    return rc;
  }
  if (rc != kCapOk) return rc;
  reportPeek(h, code, status, answeredOperation, decodedSize, totalSize);
  return kCapOk;
}

int32_t CAP_PeekBounded(const uint8_t* buffer, const uint8_t* end, int32_t* code, int32_t* status,
                        int32_t* answeredOperation, uint32_t* decodedSize, uint32_t* totalSize) {
  if (!started()) return kCapNotStarted;
  if (buffer == nullptr || end == nullptr || end < buffer) return kCapBadArgument;
  Header h;
  int32_t rc = decodeHeader(buffer, end, h);
  if (rc != kCapOk) return rc;
  // A message that runs past the buffer is a decode failure, so a wire length never sizes a block beyond the
  // bytes present.
  if (uint64_t{h.length} + kHeaderSize > static_cast<uint64_t>(end - buffer)) return kCapTooShort;
  reportPeek(h, code, status, answeredOperation, decodedSize, totalSize);
  return kCapOk;
}

// destination must hold the whole message, header included. In buffer mode the copy runs to the
// wire length with no bound.
int32_t CAP_ParseOperation(CAPConnection* connection, const uint8_t* buffer, uint8_t* destination,
                           const uint8_t** sourcePosition, uint8_t** end) {
  if (!started()) return kCapNotStarted;
  if (destination == nullptr || end == nullptr) return kCapBadArgument;
  if (connection == nullptr) {
    if (buffer == nullptr) return kCapBadArgument;
    Header h;
    int32_t rc = decodeHeader(buffer, nullptr, h);
    if (rc != kCapOk) return rc;
    size_t total = size_t{h.length} + kHeaderSize;
    std::memcpy(destination, buffer, total);
    if (sourcePosition != nullptr) *sourcePosition = buffer;
    *end = destination + total;
    return kCapOk;
  }
  if (int32_t rc = findConnection(connection); rc != kCapOk) return rc;
  const uint8_t* begin = nullptr;
  const uint8_t* stop = nullptr;
  // Yields the span of the next complete message. It is copied first and consumed only after the
  // copy.
  int32_t rc = connectionNextMessage(connection, &begin, &stop);
  if (rc != kCapOk) return rc;
  size_t total = static_cast<size_t>(stop - begin);
  std::memcpy(destination, begin, total);
  if (int32_t skipped = connectionConsume(connection, total); skipped != kCapOk) return skipped;
  // Bytes from a connection have no position in a caller buffer, so nullptr is reported.
  if (sourcePosition != nullptr) *sourcePosition = nullptr;
  *end = destination + total;
  return kCapOk;
}

}  // extern "C"

// Copies the single value_ and returns *this, so assignments can be chained. Self-assignment
// changes nothing.
CCAP& CCAP::operator=(const CCAP& other) {
  value_ = other.value_;
  return *this;
}
