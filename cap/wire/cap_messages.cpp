// The payload of every request and status message, each described once as a list of field descriptors. One
// generic writer, one generic reader and one length formula walk those lists, so the three cannot disagree.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "cap/wire/cap.h"
#include "cap/wire/internal/cap_internal.h"

namespace cap {
namespace {

// ---- Field descriptors ----------------------------------------------------------------------------------------

enum class Kind : uint8_t {
  kU8,          // byte field
  kU16,         // uint16 field, big-endian on the wire
  kI32,         // int32 or uint32 field, big-endian on the wire
  kS8,          // pointer to a CAPString8
  kS16,         // pointer to a CAPString16 (memory form: host-order length, then the bytes)
  // The reader takes every byte left in the message as data, so a kData field only works as the
  // last field of its list. It stores a pointer at offset and the byte count as an int32 at aux.
  kData,        // pointer at offset, int32 length at aux: the rest of the payload
  kLeaveOut,    // byte flag: no wire bytes; the reader sets it when no payload byte is left
  // The writer puts no tuple bytes out; only their byte count, read from tupleBytes, enters the
  // header's length. The reader fills tuples and tupleBytes from the wire.
  kTuples,      // duplicate-elimination tuples (count and sizes in CAPDuplicateEliminationData)
  kList,        // pointer at offset to count (uint32 at aux) CAPString8s back to back
  kRaw,         // raw bytes held in the record from offset on, uint32 count at aux: the rest of the payload
  kAdvertise,   // the AdvertiseProperties item list
};

// Each condition tests the record field at `control`, and the writer and the length formula both
// use it. kNonEmptyS8 reads the counted string's length byte, and a null pointer counts as empty.
enum class WriteIf : uint8_t { kAlways, kNonZero8, kNonZero32, kZero8, kNonNull, kNonEmptyS8 };
// Conditions depend only on how many payload bytes are left. For example, OfferClientDeltas reads
// `number` only when exactly 4 bytes remain after the class code.
enum class ReadIf : uint8_t { kAlways, kAnyLeft, kExactlyLeft };

// `offset` and `control` are held in a byte, so every described member must lie within the first
// 256 bytes of its record; OFF casts offsetof to uint8_t.
struct Field {
  Kind kind;
  uint8_t offset;
  // For kData, aux is the offset of the int32 length. For kList and kRaw, it is the offset of the
  // uint32 count.
  uint8_t aux = 0;
  WriteIf writeIf = WriteIf::kAlways;
  uint8_t control = 0;  // offset of the record field the write condition tests
  ReadIf readIf = ReadIf::kAlways;
  uint8_t exactly = 0;  // the byte count kExactlyLeft wants
};

struct Message {
  int32_t code;
  uint8_t op;            // wire operation; 0 for status messages
  // When not -1, the payload opens with two bytes: the status, then the answered operation. The -2
  // case takes the answered operation from the record's answeredOperation field instead of from
  // this entry.
  int16_t answered;      // status: the answered operation; -2: taken from the record; -1: a request
  // When 0 or more, this one byte follows the status head on the wire. The reader steps over it
  // without storing it.
  int8_t subOp;          // client-instance family: 0-2; else -1
  // The reader zeroes this many bytes before reading, so any optional field it does not read stays
  // zero.
  uint16_t recordSize;   // the fixed part of the record, cleared by the reader
  std::span<const Field> fields;
  // Only payloadLength consults this, so writers and CAP_EncodedSize refuse an inconsistent
  // record. The reader never calls it.
  bool (*refuse)(const uint8_t* record);  // true: the record is inconsistent (3033); may be null
};

// ---- Record field access (records arrive as bytes; memcpy keeps every access free of aliasing issues) ----------

template <typename T>
T get(const uint8_t* rec, size_t off) {
  // The value is copied out byte by byte, because a record's fields may sit at any alignment
  // within the byte buffer.
  T v;
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}
template <typename T>
void put(uint8_t* rec, size_t off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}
// Reads a pointer that the caller stored in the record, such as a CAPString8 or a data buffer.
const uint8_t* getPtr(const uint8_t* rec, size_t off) { return get<const uint8_t*>(rec, off); }

// A CAPString8 starts with its length byte. A null pointer counts as length 0, so it is written as
// a single zero byte.
size_t s8Length(const uint8_t* s) { return s == nullptr ? 0 : s[0]; }
// Unlike the wire, where it is big-endian, the memory form keeps the 16-bit length in host order.
size_t s16Length(const uint8_t* s) { return s == nullptr ? 0 : loadHost16(s); }

// ---- The descriptors ------------------------------------------------------------------------------------------

#define OFF(type, member) static_cast<uint8_t>(offsetof(type, member))

// ADD and MODIFY share this list and differ only in their op byte. `data` takes the rest of the
// payload, so it must stay last.
constexpr Field kAddFields[] = {
    {Kind::kI32, OFF(CAPAddData, changeNumber)},
    {Kind::kS8, OFF(CAPAddData, itemId)},
    {Kind::kData, OFF(CAPAddData, data), OFF(CAPAddData, dataLength)},
};
constexpr Field kDeleteFields[] = {
    {Kind::kI32, OFF(CAPDeleteData, changeNumber)},
    {Kind::kS8, OFF(CAPDeleteData, itemId)},
};
// Offset 0: the AdvertiseProperties item list reads and writes the whole record through its own
// code.
constexpr Field kAdvertiseFields[] = {{Kind::kAdvertise, 0}};
constexpr Field kGetServerDeltasFields[] = {
    {Kind::kS8, OFF(CAPGetServerDeltasData, clientName)},
    {Kind::kS8, OFF(CAPGetServerDeltasData, classCode)},
    {Kind::kI32, OFF(CAPGetServerDeltasData, since)},
};
// The writer sends `number` only when leaveOut is 0. The reader sets leaveOut to 1 if nothing is
// left after the class code. It reads `number` only when exactly 4 bytes remain; otherwise
// `number` stays 0 from the clearing.
constexpr Field kOfferClientDeltasFields[] = {
    {Kind::kS8, OFF(CAPOfferClientDeltasData, clientName)},
    {Kind::kS8, OFF(CAPOfferClientDeltasData, classCode)},
    {Kind::kLeaveOut, OFF(CAPOfferClientDeltasData, leaveOut)},
    {Kind::kI32, OFF(CAPOfferClientDeltasData, number), 0, WriteIf::kZero8, OFF(CAPOfferClientDeltasData, leaveOut),
     ReadIf::kExactlyLeft, 4},
};
constexpr Field kServerStateFields[] = {
    {Kind::kS8, OFF(CAPServerStateData, clientName)},
    {Kind::kS8, OFF(CAPServerStateData, classCode)},
};
// tupleCount goes out with the head. The tuples themselves follow as separate CAP_DEHashTuple
// writes, and only their size is counted here.
constexpr Field kDuplicateEliminationFields[] = {
    {Kind::kS8, OFF(CAPDuplicateEliminationData, clientName)},
    {Kind::kS8, OFF(CAPDuplicateEliminationData, classCode)},
    {Kind::kI32, OFF(CAPDuplicateEliminationData, tupleCount)},
    {Kind::kTuples, 0},
};
// `extra` is written only when its pointer is non-null, and read back only when bytes remain after
// `revision`.
constexpr Field kClientInstanceFields[] = {
    {Kind::kS8, OFF(CAPClientInstanceData, userName)},
    {Kind::kS16, OFF(CAPClientInstanceData, password)},
    {Kind::kU16, OFF(CAPClientInstanceData, major)},
    {Kind::kU16, OFF(CAPClientInstanceData, minor)},
    {Kind::kU16, OFF(CAPClientInstanceData, revision)},
    {Kind::kS16, OFF(CAPClientInstanceData, extra), 0, WriteIf::kNonNull, OFF(CAPClientInstanceData, extra),
     ReadIf::kAnyLeft},
};
constexpr Field kInstanceIdFields[] = {{Kind::kS8, OFF(CAPInstanceIdData, instanceId)}};
// Both optional fields depend on secondId being non-empty. On reading, each is taken only while
// bytes remain, so a reply that carries just itemId leaves secondId null and changeNumber 0.
constexpr Field kAddStatusFields[] = {
    {Kind::kS8, OFF(CAPAddStatusData, itemId)},
    {Kind::kS8, OFF(CAPAddStatusData, secondId), 0, WriteIf::kNonEmptyS8, OFF(CAPAddStatusData, secondId),
     ReadIf::kAnyLeft},
    {Kind::kI32, OFF(CAPAddStatusData, changeNumber), 0, WriteIf::kNonEmptyS8, OFF(CAPAddStatusData, secondId),
     ReadIf::kAnyLeft},
};
constexpr Field kDeleteStatusFields[] = {{Kind::kS8, OFF(CAPDeleteStatusData, itemId)}};
// A zero changeNumber is not sent at all. It still reads back as 0, because the reader clears the
// record first.
constexpr Field kModifyStatusFields[] = {
    {Kind::kS8, OFF(CAPModifyStatusData, itemId)},
    {Kind::kI32, OFF(CAPModifyStatusData, changeNumber), 0, WriteIf::kNonZero32,
     OFF(CAPModifyStatusData, changeNumber), ReadIf::kAnyLeft},
};
// `flag` is sent only when non-zero and read only when exactly one byte remains after `second`.
constexpr Field kGetServerDeltasStatusFields[] = {
    {Kind::kS8, OFF(CAPGetServerDeltasStatusData, clientName)},
    {Kind::kS8, OFF(CAPGetServerDeltasStatusData, classCode)},
    {Kind::kI32, OFF(CAPGetServerDeltasStatusData, first)},
    {Kind::kI32, OFF(CAPGetServerDeltasStatusData, second)},
    {Kind::kU8, OFF(CAPGetServerDeltasStatusData, flag), 0, WriteIf::kNonZero8, OFF(CAPGetServerDeltasStatusData, flag),
     ReadIf::kExactlyLeft, 1},
};
constexpr Field kOfferClientDeltasStatusFields[] = {
    {Kind::kS8, OFF(CAPOfferClientDeltasStatusData, clientName)},
    {Kind::kS8, OFF(CAPOfferClientDeltasStatusData, classCode)},
    {Kind::kI32, OFF(CAPOfferClientDeltasStatusData, number)},
    {Kind::kU8, OFF(CAPOfferClientDeltasStatusData, flag), 0, WriteIf::kNonZero8,
     OFF(CAPOfferClientDeltasStatusData, flag), ReadIf::kExactlyLeft, 1},
};
constexpr Field kServerStateStatusFields[] = {
    {Kind::kS8, OFF(CAPServerStateStatusData, clientName)},
    {Kind::kS8, OFF(CAPServerStateStatusData, classCode)},
    {Kind::kI32, OFF(CAPServerStateStatusData, number)},
};
// `count` and the list are both sent only when count is non-zero. When the count is absent, it
// stays 0 after clearing, so the list reader takes no strings.
constexpr Field kDuplicateEliminationStatusFields[] = {
    {Kind::kS8, OFF(CAPDuplicateEliminationStatusData, clientName)},
    {Kind::kS8, OFF(CAPDuplicateEliminationStatusData, classCode)},
    {Kind::kU8, OFF(CAPDuplicateEliminationStatusData, flag)},
    {Kind::kI32, OFF(CAPDuplicateEliminationStatusData, count), 0, WriteIf::kNonZero32,
     OFF(CAPDuplicateEliminationStatusData, count), ReadIf::kAnyLeft},
    {Kind::kList, OFF(CAPDuplicateEliminationStatusData, list), OFF(CAPDuplicateEliminationStatusData, count),
     WriteIf::kNonZero32, OFF(CAPDuplicateEliminationStatusData, count)},
};
constexpr Field kInstanceIdStatusFields[] = {{Kind::kS8, OFF(CAPInstanceIdStatusData, instanceId)}};
// The bytes are held inside the record itself, from `bytes` on. The record size is that offset, so
// the reader clears only the fixed head.
constexpr Field kReturnStatusFields[] = {
    {Kind::kRaw, OFF(CAPReturnStatusData, bytes), OFF(CAPReturnStatusData, byteCount)},
};

// The writer leaves changeNumber out whenever secondId is empty. A record with a number but no
// secondId is therefore refused rather than sent without its number.
bool refuseAddStatus(const uint8_t* rec) {
  return get<int32_t>(rec, offsetof(CAPAddStatusData, changeNumber)) != 0 &&
         s8Length(getPtr(rec, offsetof(CAPAddStatusData, secondId))) == 0;
}
// Zero tuples are refused. So is a negative tupleBytes, which the length formula would otherwise
// read as a huge unsigned size.
bool refuseDuplicateElimination(const uint8_t* rec) {
  return get<uint32_t>(rec, offsetof(CAPDuplicateEliminationData, tupleCount)) == 0 ||
         get<int32_t>(rec, offsetof(CAPDuplicateEliminationData, tupleBytes)) < 0;
}
// A negative dataLength would become a huge unsigned length in fieldWireSize and writeMessage, so
// it is refused.
bool refuseAdd(const uint8_t* rec) { return get<int32_t>(rec, offsetof(CAPAddData, dataLength)) < 0; }
// This is declared ahead because kMessages names it before the AdvertiseProperties code below
// defines it.
bool refuseAdvertise(const uint8_t* rec);

// A record size of 0 marks messages with no record. The reader then clears nothing, and the entry
// points accept a null record.
constexpr uint16_t kNoRecord = 0;

// There is one row per public code. ADD and MODIFY share a record type. The three client-instance
// requests share op 52 and differ only in their subOp byte, as do their three status replies.
// Every status row has op 0.
constexpr Message kMessages[] = {
    {CAP_OP_ADD, 1, -1, -1, sizeof(CAPAddData), kAddFields, refuseAdd},
    {CAP_OP_MODIFY, 4, -1, -1, sizeof(CAPAddData), kAddFields, refuseAdd},
    {CAP_OP_DELETE, 2, -1, -1, sizeof(CAPDeleteData), kDeleteFields, nullptr},
    {CAP_OP_DELETE_ALL, 3, -1, -1, kNoRecord, {}, nullptr},
    {CAP_OP_CANCEL, 8, -1, -1, kNoRecord, {}, nullptr},
    {CAP_OP_ADVERTISE_PROPERTIES, 10, -1, -1, sizeof(CAPAdvertiseData), kAdvertiseFields, refuseAdvertise},
    {CAP_OP_GET_SERVER_DELTAS, 48, -1, -1, sizeof(CAPGetServerDeltasData), kGetServerDeltasFields, nullptr},
    {CAP_OP_OFFER_CLIENT_DELTAS, 49, -1, -1, sizeof(CAPOfferClientDeltasData), kOfferClientDeltasFields, nullptr},
    {CAP_OP_GET_SERVER_STATE, 50, -1, -1, sizeof(CAPServerStateData), kServerStateFields, nullptr},
    {CAP_OP_RESET_SERVER_STATE, 53, -1, -1, sizeof(CAPServerStateData), kServerStateFields, nullptr},
    {CAP_OP_DUPLICATE_ELIMINATION, 51, -1, -1, sizeof(CAPDuplicateEliminationData), kDuplicateEliminationFields,
     refuseDuplicateElimination},
    {CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, 52, -1, 0, sizeof(CAPClientInstanceData), kClientInstanceFields, nullptr},
    {CAP_OP_REMOVE_CLIENT_INSTANCE_ID, 52, -1, 1, sizeof(CAPInstanceIdData), kInstanceIdFields, nullptr},
    {CAP_OP_RECOVER_CLIENT_INSTANCE_ID, 52, -1, 2, sizeof(CAPClientInstanceData), kClientInstanceFields, nullptr},
    {CAP_OP_ADD_STATUS, 0, 1, -1, sizeof(CAPAddStatusData), kAddStatusFields, refuseAddStatus},
    {CAP_OP_DELETE_STATUS, 0, 2, -1, sizeof(CAPDeleteStatusData), kDeleteStatusFields, nullptr},
    {CAP_OP_MODIFY_STATUS, 0, 4, -1, sizeof(CAPModifyStatusData), kModifyStatusFields, nullptr},
    {CAP_OP_GET_SERVER_DELTAS_STATUS, 0, 48, -1, sizeof(CAPGetServerDeltasStatusData), kGetServerDeltasStatusFields,
     nullptr},
    {CAP_OP_OFFER_CLIENT_DELTAS_STATUS, 0, 49, -1, sizeof(CAPOfferClientDeltasStatusData),
     kOfferClientDeltasStatusFields, nullptr},
    {CAP_OP_GET_SERVER_STATE_STATUS, 0, 50, -1, sizeof(CAPServerStateStatusData), kServerStateStatusFields, nullptr},
    {CAP_OP_RESET_SERVER_STATE_STATUS, 0, 53, -1, sizeof(CAPServerStateStatusData), kServerStateStatusFields,
     nullptr},
    {CAP_OP_DUPLICATE_ELIMINATION_STATUS, 0, 51, -1, sizeof(CAPDuplicateEliminationStatusData),
     kDuplicateEliminationStatusFields, nullptr},
    {CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, 0, 52, 0, sizeof(CAPInstanceIdStatusData), kInstanceIdStatusFields,
     nullptr},
    {CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, 0, 52, 1, sizeof(CAPStatusData), {}, nullptr},
    {CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS, 0, 52, 2, sizeof(CAPInstanceIdStatusData), kInstanceIdStatusFields,
     nullptr},
    {CAP_OP_RETURN_STATUS, 0, -2, -1, offsetof(CAPReturnStatusData, bytes), kReturnStatusFields, nullptr},
};

// The decoded-size constants of the operation table, repeated here so the compiler can check the fit below.
constexpr uint32_t kDecodedConstants[][2] = {
    {CAP_OP_ADD, 45}, {CAP_OP_MODIFY, 45}, {CAP_OP_DELETE, 37}, {CAP_OP_DELETE_ALL, 25}, {CAP_OP_CANCEL, 25},
    {CAP_OP_ADVERTISE_PROPERTIES, 45}, {CAP_OP_GET_SERVER_DELTAS, 41}, {CAP_OP_OFFER_CLIENT_DELTAS, 41},
    {CAP_OP_GET_SERVER_STATE, 37}, {CAP_OP_RESET_SERVER_STATE, 37}, {CAP_OP_DUPLICATE_ELIMINATION, 45},
    {CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, 45}, {CAP_OP_REMOVE_CLIENT_INSTANCE_ID, 33},
    {CAP_OP_RECOVER_CLIENT_INSTANCE_ID, 45}, {CAP_OP_ADD_STATUS, 45}, {CAP_OP_DELETE_STATUS, 37},
    {CAP_OP_MODIFY_STATUS, 41}, {CAP_OP_GET_SERVER_DELTAS_STATUS, 49}, {CAP_OP_OFFER_CLIENT_DELTAS_STATUS, 45},
    {CAP_OP_GET_SERVER_STATE_STATUS, 45}, {CAP_OP_RESET_SERVER_STATE_STATUS, 45},
    {CAP_OP_DUPLICATE_ELIMINATION_STATUS, 49}, {CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, 37},
    {CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, 29}, {CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS, 37},
    {CAP_OP_RETURN_STATUS, 41},
};

// Every wire byte a reader copies into the block takes exactly one byte there (counted strings keep their count,
// tuples and lists their wire size), so a record fits the decoded size length + constant whenever its fixed part
// fits the constant. AdvertiseProperties is the one exception (an entry grows by 2 bytes in memory): its reader
// checks the block at run time.
consteval bool everyRecordFitsItsDecodedSize() {
  // Compile-time check: every message needs a matching decoded-size constant, and its fixed record
  // part must not be larger than that constant.
  for (const Message& m : kMessages) {
    bool found = false;
    for (const auto& c : kDecodedConstants) {
      if (static_cast<int32_t>(c[0]) != m.code) continue;
      found = true;
      if (m.recordSize > c[1]) return false;
    }
    if (!found) return false;
  }
  return true;
}
static_assert(everyRecordFitsItsDecodedSize(), "a record's fixed part outgrows its decoded-size constant");
static_assert(std::size(kMessages) == 26, "one description per message of the operation table");

// Searches the table linearly. It returns null for a code outside the table, which
// CAP_ParseBounded and CAP_EncodedSize check.
const Message* messageForCode(int32_t code) {
  for (const Message& m : kMessages)
    if (m.code == code) return &m;
  return nullptr;
}

// ---- AdvertiseProperties ----------------------------------------------------------------------------------------

constexpr uint8_t kItemPair = 0;
constexpr uint8_t kItemText = 1;

// In memory an entry is laid out as: kind byte, zero byte, host-order 16-bit length, the n bytes,
// then a terminating zero. So the stride is n + 5; an entry of 3 bytes takes 8.
size_t entryStride(const uint8_t* entry) { return size_t{loadHost16(entry + 2)} + 5; }

// The wire size of the item list, or 0 for a record the writer refuses.
uint64_t advertisePayload(const CAPAdvertiseData& r) {
  // The item count goes out as a single byte, so it is limited to 255 items.
  size_t items = (r.pair != nullptr ? 1 : 0) + (r.text != nullptr ? 1 : 0) + r.entryCount;
  if (items == 0 || items > 255 || (r.entryCount > 0 && r.entries == nullptr)) return 0;
  // Starts at 1 for the count byte. A pair item adds 5: kind, 16-bit length 2, and the two bytes.
  uint64_t len = 1;
  if (r.pair != nullptr) len += 5;
  // The text item is: kind, outer length, the bytes 0 and 1, inner length, the text, and its NUL,
  // which is t + 8 in all. For "ab" that is 10 wire bytes with an outer length of 7, and the outer
  // length must fit in 16 bits.
  if (r.text != nullptr) {
    size_t t = std::strlen(r.text);
    if (t + 5 > UINT16_MAX) return 0;
    len += t + 8;
  }
  const uint8_t* e = r.entries;
  for (unsigned i = 0; i < r.entryCount; ++i) {
    // On the wire an entry is its kind, a 16-bit length and n bytes. The pointer walks the memory
    // form using its stride.
    len += 3 + loadHost16(e + 2);
    e += entryStride(e);
  }
  return len;
}

// The record is copied into a local struct because the byte pointer may not be aligned for
// CAPAdvertiseData.
bool refuseAdvertise(const uint8_t* rec) {
  CAPAdvertiseData r;
  std::memcpy(&r, rec, sizeof r);
  return advertisePayload(r) == 0;
}

// Writes the items in the fixed order pair, text, entries. It relies on advertisePayload having
// accepted the record, so the count fits a byte and the buffer was sized from the same formula.
uint8_t* writeAdvertise(const CAPAdvertiseData& r, uint8_t* w) {
  *w++ = static_cast<uint8_t>((r.pair != nullptr ? 1 : 0) + (r.text != nullptr ? 1 : 0) + r.entryCount);
  if (r.pair != nullptr) {
    *w++ = kItemPair;
    w = storeBe16(w, 2);
    *w++ = r.pair[0];
    *w++ = r.pair[1];
  }
  if (r.text != nullptr) {
    size_t t = std::strlen(r.text);
    *w++ = kItemText;
    w = storeBe16(w, static_cast<uint16_t>(t + 5));
    *w++ = 0;
    *w++ = 1;
    w = storeBe16(w, static_cast<uint16_t>(t + 1));
    // Copies t + 1 bytes so that the text's NUL goes out, matching the inner length of t + 1.
    std::memcpy(w, r.text, t + 1);
    w += t + 1;
  }
  const uint8_t* e = r.entries;
  for (unsigned i = 0; i < r.entryCount; ++i) {
    uint16_t n = loadHost16(e + 2);
    *w++ = e[0];
    w = storeBe16(w, n);
    std::memcpy(w, e + 4, n);
    w += n;
    e += entryStride(e);
  }
  return w;
}

// Two passes over the items, so the entries land back to back in the block whatever order the items come in.
int32_t readAdvertise(WireReader& in, uint8_t* rec, Block& block) {
  // Pass 0 takes the pair and text items, and pass 1 takes the other entries. The entries then sit
  // back to back from r.entries, which the stride walk in advertisePayload and writeAdvertise
  // depends on. Each pass restarts from a copy of `in`.
  CAPAdvertiseData r{};
  uint8_t count = 0;
  if (int32_t rc = in.u8(count); rc != kCapOk) return rc;
  for (int pass = 0; pass < 2; ++pass) {
    WireReader items = in;
    for (unsigned i = 0; i < count; ++i) {
      uint8_t kind = 0;
      uint16_t n = 0;
      const uint8_t* bytes = nullptr;
      if (int32_t rc = items.u8(kind); rc != kCapOk) return rc;
      if (int32_t rc = items.u16(n); rc != kCapOk) return rc;
      if (int32_t rc = items.counted(n, bytes); rc != kCapOk) return rc;
      // A kind-1 item counts as text only if its first byte is 0. Any other kind-1 item, including
      // an empty one, is kept as an ordinary entry.
      bool isText = kind == kItemText && n >= 1 && bytes[0] == 0;
      if (kind == kItemPair) {
        // A pair item must carry exactly two bytes. If a second pair or text item arrives, it
        // takes new block space and replaces the earlier pointer.
        if (n != 2) return kCapStringTooLong;
        if (pass == 0) {
          uint8_t* p = block.take(2);
          if (p == nullptr) return kCapTooShort;
          std::memcpy(p, bytes, 2);
          r.pair = p;
        }
      } else if (isText) {
        if (n < 2 || bytes[1] != 1) return kCapStringTooLong;
        // The text item is parsed within its own bounds. Its inner length cannot reach past the n
        // bytes of the item.
        WireReader item(bytes + 2, bytes + n);
        uint16_t t = 0;
        const uint8_t* text = nullptr;
        if (int32_t rc = item.u16(t); rc != kCapOk) return rc;
        if (int32_t rc = item.counted(t, text); rc != kCapOk) return rc;
        if (pass == 0) {
          // One byte more than the text, so the copy can be NUL-terminated for r.text.
          uint8_t* p = block.take(size_t{t} + 1);
          if (p == nullptr) return kCapTooShort;
          std::memcpy(p, text, t);
          p[t] = 0;
          r.text = reinterpret_cast<const char*>(p);
        }
      } else if (pass == 1) {
        // An entry grows by 2 bytes in memory: this is where a block of the decoded size can run out.
        uint8_t* p = block.take(size_t{n} + 5);
        if (p == nullptr) return kCapTooShort;
        // This builds the memory form that entryStride expects: kind, a zero pad byte, a
        // host-order length, the bytes, then a zero.
        p[0] = kind;
        p[1] = 0;
        storeHost16(p + 2, n);
        std::memcpy(p + 4, bytes, n);
        p[4 + n] = 0;
        if (r.entries == nullptr) r.entries = p;
        ++r.entryCount;
      }
    }
    // The caller's reader advances only after the second pass, so both passes start from the same
    // item.
    if (pass == 1) in = items;
  }
  // The record is filled through memcpy, like every other record access here.
  std::memcpy(rec, &r, sizeof r);
  return kCapOk;
}

// ---- Length formula -------------------------------------------------------------------------------------------

bool shouldWrite(const Field& f, const uint8_t* rec) {
  switch (f.writeIf) {
    case WriteIf::kAlways: return true;
    case WriteIf::kNonZero8: return get<uint8_t>(rec, f.control) != 0;
    case WriteIf::kNonZero32: return get<uint32_t>(rec, f.control) != 0;
    case WriteIf::kZero8: return get<uint8_t>(rec, f.control) == 0;
    case WriteIf::kNonNull: return getPtr(rec, f.control) != nullptr;
    case WriteIf::kNonEmptyS8: return s8Length(getPtr(rec, f.control)) != 0;
  }
  // This is reached only for a condition value outside the enum.
  return false;
}

// This must give, for each kind, exactly the byte count writeMessage emits. Otherwise the header's
// length and the bytes that follow disagree.
uint64_t fieldWireSize(const Field& f, const uint8_t* rec) {
  switch (f.kind) {
    case Kind::kU8: return 1;
    case Kind::kU16: return 2;
    case Kind::kI32: return 4;
    case Kind::kS8: return 1 + s8Length(getPtr(rec, f.offset));
    case Kind::kS16: return 2 + s16Length(getPtr(rec, f.offset));
    // The int32 length is read as unsigned. refuseAdd keeps negative values from reaching here for
    // ADD and MODIFY.
    case Kind::kData: return static_cast<uint32_t>(get<int32_t>(rec, f.aux));
    case Kind::kLeaveOut: return 0;
    case Kind::kTuples:  // announced in the header's length, written by CAP_DEHashTuple
      return static_cast<uint32_t>(get<int32_t>(rec, offsetof(CAPDuplicateEliminationData, tupleBytes)));
    // Each counted string takes its length byte plus its bytes. The walk stops early at a null
    // list pointer.
    case Kind::kList: {
      uint64_t n = 0;
      const uint8_t* s = getPtr(rec, f.offset);
      uint32_t count = get<uint32_t>(rec, f.aux);
      for (uint32_t i = 0; i < count && s != nullptr; ++i) {
        n += 1 + s[0];
        s += 1 + s[0];
      }
      return n;
    }
    case Kind::kRaw: return get<uint32_t>(rec, f.aux);
    case Kind::kAdvertise: {
      CAPAdvertiseData r;
      std::memcpy(&r, rec, sizeof r);
      return advertisePayload(r);
    }
  }
  return 0;
}

// The value of the header's length field, or UINT64_MAX for a refused record.
uint64_t payloadLength(const Message& m, const uint8_t* rec) {
  // A refused record gets no length at all, so writers and CAP_EncodedSize report it rather than
  // sizing it.
  if (m.refuse != nullptr && m.refuse(rec)) return UINT64_MAX;
  // This counts the two-byte status head and the subOp byte before the fields. For example,
  // ModifyStatus with itemId "abc" and changeNumber 7 gives 2 + 4 + 4 = 10, and with changeNumber
  // 0 it gives 6.
  uint64_t len = (m.answered != -1 ? 2 : 0) + (m.subOp >= 0 ? 1 : 0);
  for (const Field& f : m.fields)
    if (shouldWrite(f, rec)) len += fieldWireSize(f, rec);
  // The header's length field is 32 bits, so a longer payload is treated like a refused record.
  return len > UINT32_MAX ? UINT64_MAX : len;
}

// ---- Generic writer -------------------------------------------------------------------------------------------

uint8_t* writeS8(uint8_t* w, const uint8_t* s) {
  // A null string is written as a single zero length byte, as s8Length counts it.
  size_t n = s8Length(s);
  *w++ = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(w, s + 1, n);
  return w + n;
}

uint8_t* writeS16(uint8_t* w, const uint8_t* s) {
  size_t n = s16Length(s);
  // The length is big-endian on the wire, though it is host order in the memory form.
  w = storeBe16(w, static_cast<uint16_t>(n));
  if (n > 0) std::memcpy(w, s + 2, n);
  return w + n;
}

// Writes the op byte and the 32-bit big-endian payload length, then the status head, the subOp
// byte and each field that passes its write condition. The buffer at `w` needs payloadLength +
// kHeaderSize bytes, which is the figure CAP_EncodedSize reports.
int32_t writeMessage(const Message& m, const uint8_t* rec, uint8_t* w, uint8_t** out) {
  uint64_t len = payloadLength(m, rec);
  if (len == UINT64_MAX) return kCapBadRecord;
  *w++ = m.op;
  w = storeBe32(w, static_cast<uint32_t>(len));
  if (m.answered != -1) {
    *w++ = static_cast<uint8_t>(get<int32_t>(rec, offsetof(CAPStatusData, status)));
    *w++ = m.answered == -2 ? static_cast<uint8_t>(get<int32_t>(rec, offsetof(CAPReturnStatusData, answeredOperation)))
                            : static_cast<uint8_t>(m.answered);
  }
  if (m.subOp >= 0) *w++ = static_cast<uint8_t>(m.subOp);
  for (const Field& f : m.fields) {
    if (!shouldWrite(f, rec)) continue;
    switch (f.kind) {
      case Kind::kU8: *w++ = get<uint8_t>(rec, f.offset); break;
      case Kind::kU16: w = storeBe16(w, get<uint16_t>(rec, f.offset)); break;
      // kI32 goes out as the field's raw 32 bits, whether it holds an int32 or a uint32.
      case Kind::kI32: w = storeBe32(w, get<uint32_t>(rec, f.offset)); break;
      case Kind::kS8: w = writeS8(w, getPtr(rec, f.offset)); break;
      case Kind::kS16: w = writeS16(w, getPtr(rec, f.offset)); break;
      case Kind::kData: {
        size_t n = static_cast<uint32_t>(get<int32_t>(rec, f.aux));
        if (n > 0) std::memcpy(w, getPtr(rec, f.offset), n);
        w += n;
        break;
      }
      // Neither kind produces bytes here: the leave-out flag has none, and tuples follow through
      // CAP_DEHashTuple.
      case Kind::kLeaveOut:
      case Kind::kTuples: break;
      case Kind::kList: {
        const uint8_t* s = getPtr(rec, f.offset);
        uint32_t count = get<uint32_t>(rec, f.aux);
        for (uint32_t i = 0; i < count && s != nullptr; ++i) {
          // Each string is copied with its own length byte. The next one starts directly after it
          // in memory.
          w = writeS8(w, s);
          s += 1 + s[0];
        }
        break;
      }
      case Kind::kRaw: {
        uint32_t n = get<uint32_t>(rec, f.aux);
        // The bytes come from inside the record, not through a pointer.
        if (n > 0) std::memcpy(w, rec + f.offset, n);
        w += n;
        break;
      }
      case Kind::kAdvertise: {
        CAPAdvertiseData r;
        std::memcpy(&r, rec, sizeof r);
        w = writeAdvertise(r, w);
        break;
      }
    }
  }
  *out = w;
  // `*out` now points just past the message, where the next one can be written.
  return kCapOk;
}

// ---- Generic reader -------------------------------------------------------------------------------------------

bool shouldRead(const Field& f, const WireReader& in) {
  switch (f.readIf) {
    case ReadIf::kAlways: return true;
    // kAnyLeft reads a field if at least one byte is left, even when that is fewer than the field
    // needs. The read then returns the reader's failure code.
    case ReadIf::kAnyLeft: return in.left() > 0;
    case ReadIf::kExactlyLeft: return in.left() == f.exactly;
  }
  return false;
}

// Copies the string into the block in memory form, a length byte and then the bytes with no
// terminator, and hands back its address.
int32_t readS8(WireReader& in, Block& block, const uint8_t*& out) {
  uint8_t n = 0;
  const uint8_t* bytes = nullptr;
  if (int32_t rc = in.u8(n); rc != kCapOk) return rc;
  if (int32_t rc = in.counted(n, bytes); rc != kCapOk) return rc;
  uint8_t* p = block.take(size_t{n} + 1);
  if (p == nullptr) return kCapTooShort;
  p[0] = n;
  std::memcpy(p + 1, bytes, n);
  out = p;
  return kCapOk;
}

int32_t readField(const Field& f, WireReader& in, uint8_t* rec, Block& block) {
  switch (f.kind) {
    case Kind::kU8: {
      uint8_t v = 0;
      if (int32_t rc = in.u8(v); rc != kCapOk) return rc;
      put(rec, f.offset, v);
      return kCapOk;
    }
    case Kind::kU16: {
      uint16_t v = 0;
      if (int32_t rc = in.u16(v); rc != kCapOk) return rc;
      put(rec, f.offset, v);
      return kCapOk;
    }
    // Stored as uint32 bits; an int32 member receives the same bytes.
    case Kind::kI32: {
      uint32_t v = 0;
      if (int32_t rc = in.u32(v); rc != kCapOk) return rc;
      put(rec, f.offset, v);
      return kCapOk;
    }
    case Kind::kS8: {
      const uint8_t* s = nullptr;
      if (int32_t rc = readS8(in, block, s); rc != kCapOk) return rc;
      put(rec, f.offset, s);
      return kCapOk;
    }
    case Kind::kS16: {
      uint16_t n = 0;
      const uint8_t* bytes = nullptr;
      if (int32_t rc = in.u16(n); rc != kCapOk) return rc;
      if (int32_t rc = in.counted(n, bytes); rc != kCapOk) return rc;
      // The memory form is a host-order length followed by the bytes, which s16Length and writeS16
      // read back.
      uint8_t* p = block.take(size_t{n} + 2);
      if (p == nullptr) return kCapTooShort;
      storeHost16(p, n);
      std::memcpy(p + 2, bytes, n);
      put(rec, f.offset, static_cast<const uint8_t*>(p));
      return kCapOk;
    }
    case Kind::kData:
    case Kind::kRaw: {
      // Takes every byte left in the message. Counting exactly the remaining bytes cannot run out,
      // so its result is not checked.
      size_t n = in.left();
      const uint8_t* bytes = nullptr;
      (void)in.counted(n, bytes);
      uint8_t* p = block.take(n);
      if (p == nullptr) return kCapTooShort;
      if (n > 0) std::memcpy(p, bytes, n);
      if (f.kind == Kind::kData) {
        put(rec, f.offset, static_cast<const uint8_t*>(p));
        put(rec, f.aux, static_cast<int32_t>(n));
      } else {
        // kRaw records only the count. Its bytes are placed through the block, and no pointer is
        // stored.
        put(rec, f.aux, static_cast<uint32_t>(n));
      }
      return kCapOk;
    }
    case Kind::kLeaveOut:
      // Reads no bytes. The flag becomes 1 only at the end of the payload; otherwise it stays 0
      // from the clearing.
      if (in.left() == 0) put(rec, f.offset, uint8_t{1});
      return kCapOk;
    case Kind::kTuples: {
      // Each tuple takes at least 3 wire bytes, so a hostile count ends at the message's end.
      uint32_t count = get<uint32_t>(rec, offsetof(CAPDuplicateEliminationData, tupleCount));
      int64_t bytesTotal = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t n = 0;
        uint16_t hash = 0;
        const uint8_t* text = nullptr;
        if (int32_t rc = in.u8(n); rc != kCapOk) return rc;
        if (int32_t rc = in.counted(n, text); rc != kCapOk) return rc;
        if (int32_t rc = in.u16(hash); rc != kCapOk) return rc;
        // The memory form of a tuple is a host-order hash, the length byte, then the text: 3 + n
        // bytes, the same size as on the wire.
        uint8_t* p = block.take(size_t{n} + 3);
        if (p == nullptr) return kCapTooShort;
        storeHost16(p, hash);
        p[2] = n;
        std::memcpy(p + 3, text, n);
        // Only the first tuple's address is stored. The rest follow it in the block.
        if (i == 0) put(rec, offsetof(CAPDuplicateEliminationData, tuples), static_cast<const uint8_t*>(p));
        bytesTotal += 3 + n;
      }
      // This is the total memory size of the tuples, which equals their wire size and is the
      // figure fieldWireSize sends back out.
      put(rec, offsetof(CAPDuplicateEliminationData, tupleBytes), static_cast<int32_t>(bytesTotal));
      return kCapOk;
    }
    case Kind::kList: {
      uint32_t count = get<uint32_t>(rec, f.aux);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* s = nullptr;
        if (int32_t rc = readS8(in, block, s); rc != kCapOk) return rc;
        // The record keeps the address of the first string only, as the list writer expects.
        if (i == 0) put(rec, f.offset, s);
      }
      return kCapOk;
    }
    case Kind::kAdvertise: return readAdvertise(in, rec, block);
  }
  return kCapOk;
}

// Reads the message of `m` at `position`. `end` bounds every read (the buffer's end, or the message's own end for
// the unbounded entry points), `blockSize` every write into the record's block.
int32_t readMessage(const Message& m, const uint8_t* position, const uint8_t* end, uint8_t* rec, size_t blockSize,
                    const uint8_t** cursor) {
  *cursor = position;
  // The op byte and length must be present before the length can be read.
  if (end - position < static_cast<ptrdiff_t>(kHeaderSize)) return kCapTooShort;
  // The 32-bit big-endian length follows the op byte.
  uint32_t length = loadBe32(position + 1);
  const OpRow* row = rowForCode(m.code);
  // A length below the operation table's minimum fails before any field is read, which is why the
  // status head reads below go unchecked.
  if (length < row->minLength) return kCapTooShort;
  // The whole message must lie within `end`, so every field read is bounded by messageEnd.
  if (static_cast<uint64_t>(end - position) < uint64_t{length} + kHeaderSize) return kCapTooShort;
  const uint8_t* messageEnd = position + kHeaderSize + length;
  // Clearing gives every field that is not read the value zero or null. A block smaller than the
  // fixed part fails here.
  if (m.recordSize > 0) {
    if (blockSize < m.recordSize) return kCapTooShort;
    std::memset(rec, 0, m.recordSize);
  }
  WireReader in(position + kHeaderSize, messageEnd);
  if (m.answered != -1) {
    uint8_t status = 0;
    uint8_t answered = 0;
    (void)in.u8(status);  // the minimum length guarantees the status head
    (void)in.u8(answered);
    put(rec, offsetof(CAPStatusData, status), int32_t{status});
    if (m.answered == -2) put(rec, offsetof(CAPReturnStatusData, answeredOperation), int32_t{answered});
  }
  if (m.subOp >= 0) {
    uint8_t sub = 0;
    (void)in.u8(sub);  // passed over
  }
  // With a null record the block is given no room, so any field that needs space fails with
  // kCapTooShort.
  Block block(rec, rec != nullptr ? blockSize : 0, m.recordSize);
  for (const Field& f : m.fields) {
    if (!shouldRead(f, in)) continue;
    if (int32_t rc = readField(f, in, rec, block); rc != kCapOk) {
      *cursor = in.pos();
      return rc;
    }
  }
  *cursor = messageEnd;  // whatever the reader did not know is skipped
  // Success leaves the cursor at messageEnd even when the field list did not use every byte.
  return kCapOk;
}

// ---- Entry points -----------------------------------------------------------------------------------------------

int32_t writeEntry(const Message& m, CAPConnection* c, uint8_t* position, const void* record, uint8_t** out) {
  // There are two modes. With no connection, the message is written at `position` and `*out` gets
  // its end. With a connection, it is encoded into a block of exact size and passed to
  // connectionWrite.
  if (!started()) return kCapNotStarted;
  const uint8_t* rec = static_cast<const uint8_t*>(record);
  if (rec == nullptr && m.recordSize > 0) return kCapBadArgument;
  static constexpr uint8_t kEmpty[8] = {};
  // Messages allowed a null record have no record fields, so these zero bytes only give
  // payloadLength and writeMessage something to read.
  if (rec == nullptr) rec = kEmpty;
  if (c == nullptr) {
    if (position == nullptr || out == nullptr) return kCapBadArgument;
    return writeMessage(m, rec, position, out);
  }
  if (int32_t rc = findConnection(c); rc != kCapOk) return rc;
  uint64_t len = payloadLength(m, rec);
  if (len == UINT64_MAX) return kCapBadRecord;
  void* temp = nullptr;
  // The block is exactly payload plus header. writeMessage fills it to `stop`.
  if (int32_t rc = allocBlock(static_cast<uint32_t>(len + kHeaderSize), &temp); rc != kCapOk) return rc;
  uint8_t* stop = nullptr;
  int32_t rc = writeMessage(m, rec, static_cast<uint8_t*>(temp), &stop);
  if (rc == kCapOk) rc = connectionWrite(c, static_cast<uint8_t*>(temp), static_cast<size_t>(stop - static_cast<uint8_t*>(temp)));
  // The block is released whether or not the write succeeded.
  releaseBlock(temp);
  return rc;
}

// With no connection, this reads the message at `position` and bounds it by its own length. With a
// connection, it reads the next buffered message and then consumes it.
int32_t readEntry(const Message& m, CAPConnection* c, const uint8_t* position, void* record,
                  const uint8_t** cursor) {
  if (!started()) return kCapNotStarted;
  if (record == nullptr && m.recordSize > 0) return kCapBadArgument;
  uint8_t* rec = static_cast<uint8_t*>(record);
  // The record's block is the payload length plus this per-operation constant.
  uint32_t constant = rowForCode(m.code)->decodedConstant;
  if (c == nullptr) {
    if (position == nullptr || cursor == nullptr) return kCapBadArgument;
    // Without the caller's buffer end the message's own length is the bound, and the block is the decoded size
    // the peek reported for it.
    uint32_t length = loadBe32(position + 1);
    // The only bound is the message's own length field. For example, a length of 20 with a
    // constant of 45 gives a 65-byte block.
    const uint8_t* end = position + kHeaderSize + length;
    return readMessage(m, position, end, rec, size_t{length} + constant, cursor);
  }
  if (int32_t rc = findConnection(c); rc != kCapOk) return rc;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  if (int32_t rc = connectionNextMessage(c, &begin, &end); rc != kCapOk) return rc;
  size_t total = static_cast<size_t>(end - begin);
  const uint8_t* stop = nullptr;
  // The block size is the payload length (total minus header) plus the constant, as the peek
  // reports.
  int32_t rc = readMessage(m, begin, end, rec, total - kHeaderSize + constant, &stop);
  // The message is consumed even when parsing failed. A parse failure takes precedence over the
  // consume result.
  const int32_t skipped = connectionConsume(c, total);
  return rc != kCapOk ? rc : skipped;
}

// Dereferences the lookup without checking. It is called only from the generated entry points
// below, each with a code present in kMessages.
const Message& msg(int32_t code) { return *messageForCode(code); }

}  // namespace
}  // namespace cap

using namespace cap;

extern "C" {

// Unlike the CAP_Parse entry points, the caller supplies both the buffer end and the block size,
// and no connection is involved.
int32_t CAP_ParseBounded(int32_t code, const uint8_t* position, const uint8_t* end, void* record,
                         uint32_t blockSize, const uint8_t** cursor) {
  if (!started()) return kCapNotStarted;
  const Message* m = messageForCode(code);
  // The message code must be known, and `end` must not precede `position`.
  if (m == nullptr || position == nullptr || end == nullptr || end < position || cursor == nullptr)
    return kCapBadArgument;
  if (record == nullptr && m->recordSize > 0) return kCapBadArgument;
  return readMessage(*m, position, end, static_cast<uint8_t*>(record), blockSize, cursor);
}

// Returns header plus payload, or 0 for an unknown code, a missing record, a refused record, or a
// total beyond 32 bits. With the ModifyStatus example above, that is 10 + kHeaderSize.
uint32_t CAP_EncodedSize(int32_t code, const void* record) {
  const Message* m = messageForCode(code);
  if (m == nullptr || (record == nullptr && m->recordSize > 0)) return 0;
  static constexpr uint8_t kEmpty[8] = {};
  uint64_t len = payloadLength(*m, record != nullptr ? static_cast<const uint8_t*>(record) : kEmpty);
  if (len == UINT64_MAX || len + kHeaderSize > UINT32_MAX) return 0;
  return static_cast<uint32_t>(len + kHeaderSize);
}

// Generates CAP_<name>, which writes to a connection or to a caller's buffer depending on whether
// a connection is given.
#define CAP_WRITER(name, type, code)                                                                          \
  int32_t CAP_##name(CAPConnection* connection, uint8_t* position, const type* record, uint8_t** outPosition) { \
    return writeEntry(msg(code), connection, position, record, outPosition);                                  \
  }
// Generates CAP_Parse<name>, which reads from a connection or from `position` depending on whether
// a connection is given.
#define CAP_READER(name, type, code)                                                                   \
  int32_t CAP_Parse##name(CAPConnection* connection, const uint8_t* position, type* record,            \
                          const uint8_t** cursor) {                                                    \
    return readEntry(msg(code), connection, position, record, cursor);                                 \
  }
#define CAP_MESSAGE(name, type, code) CAP_WRITER(name, type, code) CAP_READER(name, type, code)

// Each line defines a writer and a reader for one table row. DuplicateElimination differs: its
// writer, CAP_DuplicateEliminationHdr, sends only the head and tupleCount, and the tuples follow
// through CAP_DEHashTuple.
CAP_MESSAGE(Add, CAPAddData, CAP_OP_ADD)
CAP_MESSAGE(Modify, CAPAddData, CAP_OP_MODIFY)
CAP_MESSAGE(Delete, CAPDeleteData, CAP_OP_DELETE)
CAP_MESSAGE(DeleteAll, void, CAP_OP_DELETE_ALL)
CAP_MESSAGE(Cancel, void, CAP_OP_CANCEL)
CAP_MESSAGE(AdvertiseProperties, CAPAdvertiseData, CAP_OP_ADVERTISE_PROPERTIES)
CAP_MESSAGE(GetServerDeltas, CAPGetServerDeltasData, CAP_OP_GET_SERVER_DELTAS)
CAP_MESSAGE(OfferClientDeltas, CAPOfferClientDeltasData, CAP_OP_OFFER_CLIENT_DELTAS)
CAP_MESSAGE(GetServerState, CAPServerStateData, CAP_OP_GET_SERVER_STATE)
CAP_MESSAGE(ResetServerState, CAPServerStateData, CAP_OP_RESET_SERVER_STATE)
CAP_WRITER(DuplicateEliminationHdr, CAPDuplicateEliminationData, CAP_OP_DUPLICATE_ELIMINATION)
CAP_READER(DuplicateElimination, CAPDuplicateEliminationData, CAP_OP_DUPLICATE_ELIMINATION)
CAP_MESSAGE(AssignClientInstanceID, CAPClientInstanceData, CAP_OP_ASSIGN_CLIENT_INSTANCE_ID)
CAP_MESSAGE(RemoveClientInstanceID, CAPInstanceIdData, CAP_OP_REMOVE_CLIENT_INSTANCE_ID)
CAP_MESSAGE(RecoverClientInstanceID, CAPClientInstanceData, CAP_OP_RECOVER_CLIENT_INSTANCE_ID)
CAP_MESSAGE(AddStatus, CAPAddStatusData, CAP_OP_ADD_STATUS)
CAP_MESSAGE(DeleteStatus, CAPDeleteStatusData, CAP_OP_DELETE_STATUS)
CAP_MESSAGE(ModifyStatus, CAPModifyStatusData, CAP_OP_MODIFY_STATUS)
CAP_MESSAGE(GetServerDeltasStatus, CAPGetServerDeltasStatusData, CAP_OP_GET_SERVER_DELTAS_STATUS)
CAP_MESSAGE(OfferClientDeltasStatus, CAPOfferClientDeltasStatusData, CAP_OP_OFFER_CLIENT_DELTAS_STATUS)
CAP_MESSAGE(GetServerStateStatus, CAPServerStateStatusData, CAP_OP_GET_SERVER_STATE_STATUS)
CAP_MESSAGE(ResetServerStateStatus, CAPServerStateStatusData, CAP_OP_RESET_SERVER_STATE_STATUS)
CAP_MESSAGE(DuplicateEliminationStatus, CAPDuplicateEliminationStatusData, CAP_OP_DUPLICATE_ELIMINATION_STATUS)
CAP_MESSAGE(AssignClientInstanceIDStatus, CAPInstanceIdStatusData, CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS)
CAP_MESSAGE(RemoveClientInstanceIDStatus, CAPStatusData, CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS)
CAP_MESSAGE(RecoverClientInstanceIDStatus, CAPInstanceIdStatusData, CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS)
CAP_MESSAGE(ReturnStatus, CAPReturnStatusData, CAP_OP_RETURN_STATUS)

#undef CAP_MESSAGE
#undef CAP_READER
#undef CAP_WRITER

int32_t CAP_DEHashTuple(CAPConnection* connection, uint8_t* position, const CAPHashTuple* record,
                        uint8_t** outPosition) {
  // Writes one tuple as length byte, text, and big-endian hash, the order the kTuples reader
  // expects.
  if (!started()) return kCapNotStarted;
  if (record == nullptr) return kCapBadArgument;
  // The text length is one byte, so a tuple is at most 3 + 255 bytes.
  uint8_t bytes[3 + 255];
  // record->text is a counted string; its first byte gives the number of text bytes copied.
  uint8_t n = record->text[0];
  bytes[0] = n;
  std::memcpy(bytes + 1, &record->text[1], n);
  storeBe16(bytes + 1 + n, record->hash);
  // For a 4-byte text, total is 7: one length byte, four text bytes and two hash bytes.
  size_t total = size_t{n} + 3;
  if (connection == nullptr) {
    if (position == nullptr || outPosition == nullptr) return kCapBadArgument;
    // The caller's buffer must have room for `total` bytes. `*outPosition` gets the byte after
    // them.
    std::memcpy(position, bytes, total);
    *outPosition = position + total;
    return kCapOk;
  }
  if (int32_t rc = findConnection(connection); rc != kCapOk) return rc;
  return connectionWrite(connection, bytes, total);
}

// With no connection, copies `raw` to `position` and then appends an end-marker header: the marker
// byte and a zero 32-bit length. With a connection, it hands `raw` to connectionSendMessage.
int32_t CAP_SendMessage(CAPConnection* connection, uint8_t* position, uint8_t** outPosition, const uint8_t* raw,
                        uint32_t rawCount) {
  if (!started()) return kCapNotStarted;
  if (rawCount > 0 && raw == nullptr) return kCapBadArgument;
  if (connection == nullptr) {
    if (position == nullptr || outPosition == nullptr) return kCapBadArgument;
    if (rawCount > 0) std::memcpy(position, raw, rawCount);
    // The end marker goes right after the raw bytes. A rawCount of 0 writes the marker alone.
    uint8_t* w = position + rawCount;
    *w++ = kOpEndMarker;
    w = storeBe32(w, 0);
    *outPosition = w;
    return kCapOk;
  }
  if (int32_t rc = findConnection(connection); rc != kCapOk) return rc;
  return connectionSendMessage(connection, raw, rawCount);
}

}  // extern "C"
