// File: cap/wire/cap.h
// The C interface of RVNNimboCAP.dll: the CAP wire codec (every request and status message written to and read
// from a memory buffer) and the connection mode (the same messages over HTTP/1.1 on a TCP socket).
//
// Every entry point returns 0 or one of the CAP codes below, and gives kCapNotStarted (3011) while the library
// is not started with CAP_Init. Every block the library needs comes from the allocate callback given to CAP_Init
// and goes back through its release callback. The library keeps process-wide state and takes no locks: use it
// from one thread at a time.
//
// Memory mode (connection argument null):
//   - a writer writes one message at `position` and stores the address just after it in `*outPosition`. The
//     caller must have room for CAP_EncodedSize-many bytes (5 + the message's length field);
//   - a reader reads the message that starts at `position`, fills `record` and the block after it with the
//     message's strings and bytes, and leaves `*cursor` just after the whole message, also when the payload held
//     bytes the reader does not know. The block must hold the decoded size CAP_PeekNextOperationCode reports.
//   The unbounded readers (CAP_ParseAdd …) trust the message's length field: use them only on a message that
//   CAP_PeekBounded accepted inside the caller's buffer. CAP_PeekBounded and CAP_ParseBounded take the end of the
//   caller's buffer and the block size, and never read or write past either: use them on bytes from the wire.
//
// Connection mode (a handle from CAP_Connect): writers append to the request being written, CAP_SendMessage
// sends it, CAP_ProcessEvents sends the rest and receives the reply, and readers take the reply's messages. A
// reader gives 3048 while more bytes must be received, 3034 at the end marker, and 3039 (peer closed) or 3015
// (socket closed after a refused reply) when the reply was cut short and no more bytes can come.
//
// In memory a CAPString8 is kept as on the wire (length byte, then the bytes) and handed around as a pointer to
// its length byte; a CAPString16 is a 16-bit length in host order followed by the bytes, at any alignment.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/base/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes ----------------------------------------------------------------------------------------------
enum {
  kCapOk = 0,
  kCapBadArgument = 3001,        // null position or cursor, missing callback, bad proxy address, bad identity
  kCapUnknownConnection = 3005,  // handle not in the list, or the send queue belongs to another connection
  kCapBlocked = 3006,            // sending or receiving blocked on the connection
  kCapBufferUnderflow = 3007,    // a buffer asked to drop more bytes than it holds
  kCapBadSubOperation = 3008,    // sub-operation byte other than 0, 1, 2
  kCapChunkTooLarge = 3009,      // a queued chunk larger than the caller's block
  kCapNotDecoded = 3010,         // skipping more bytes than are decoded
  kCapNotStarted = 3011,         // CAP_Init not called, or the last CAP_Shutdown done
  kCapSocketClosed = 3015,       // the connection's socket is closed
  kCapNotAuthenticated = 3016,   // connection not authenticated (also a 401 before CAP_Authenticate)
  kCapBadState = 3017,           // operation not allowed in the connection's state
  kCapRecordNotListed = 3023,    // the connection record was missing from the list at disconnect
  kCapConnectFailed = 3026,      // socket() or connect() failed
  kCapBadRecord = 3033,          // record inconsistent for its message
  kCapEndMarker = 3034,          // the next message is the end marker
  kCapTooShort = 3035,           // length below the minimum, a field past the bytes left, or a block too small
  kCapHostNotFound = 3036,       // host name not resolved
  kCapPeerClosed = 3039,         // the peer closed the connection
  kCapReceiveFailed = 3041,      // recv() or poll() failed, or the socket reported an error
  kCapSendFailed = 3042,         // send() failed
  kCapBadUrl = 3043,             // URL without a '/' or ':' after the host
  kCapNotHttp11 = 3044,          // reply does not begin with "HTTP/1.1"
  kCapHttpStatus = 3045,         // HTTP status other than 200 and 401
  kCapMoreData = 3048,           // more bytes must be received (normal while a reply arrives)
  kCapBadEncoding = 3049,        // bad chunk line or bad Quoted-Printable
  kCapSocketsFailed = 3050,      // the socket layer could not be started
  kCapReauthenticated = 3051,    // status 401: identity rebuilt, send the request again
  kCapBadVersion = 3053,         // CAP version other than "1.0"
  kCapCallAgain = 3057,          // nothing arrived within the time-out, or more to send: call again
  kCapStringTooLong = 3058,      // a counted string longer than the bytes left
  kCapQueueEmpty = 3059,         // send queue empty
};

// ---- Message codes (CAPOperationCode) ---------------------------------------------------------------------------
typedef enum CAPOperationCode {
  CAP_OP_RETURN_STATUS = 10000,
  CAP_OP_ADD_STATUS = 10001,
  CAP_OP_DELETE_STATUS = 10002,
  CAP_OP_MODIFY_STATUS = 10003,
  CAP_OP_GET_SERVER_DELTAS_STATUS = 10004,
  CAP_OP_OFFER_CLIENT_DELTAS_STATUS = 10005,
  CAP_OP_GET_SERVER_STATE_STATUS = 10006,
  CAP_OP_RESET_SERVER_STATE_STATUS = 10007,
  CAP_OP_DUPLICATE_ELIMINATION_STATUS = 10008,
  CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS = 10009,
  CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS = 10010,
  CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS = 10011,
  CAP_OP_ADD = 20000,
  CAP_OP_DELETE = 20001,
  CAP_OP_DELETE_ALL = 20002,
  CAP_OP_MODIFY = 20003,
  CAP_OP_CANCEL = 20004,
  CAP_OP_ADVERTISE_PROPERTIES = 20005,
  CAP_OP_GET_SERVER_DELTAS = 20006,
  CAP_OP_OFFER_CLIENT_DELTAS = 20007,
  CAP_OP_GET_SERVER_STATE = 20008,
  CAP_OP_RESET_SERVER_STATE = 20009,
  CAP_OP_DUPLICATE_ELIMINATION = 20010,
  CAP_OP_ASSIGN_CLIENT_INSTANCE_ID = 20011,
  CAP_OP_REMOVE_CLIENT_INSTANCE_ID = 20012,
  CAP_OP_RECOVER_CLIENT_INSTANCE_ID = 20013,
} CAPOperationCode;

// ---- Start and stop ---------------------------------------------------------------------------------------------
// Returns 0 or a code; fills *block with a new block of `size` bytes (the library zero-fills it).
typedef int32_t (*CAPAllocateFn)(uint32_t size, void** block);
typedef void (*CAPReleaseFn)(void* block);

typedef struct CAPInitData {
  CAPAllocateFn allocate;
  CAPReleaseFn release;
} CAPInitData;

// Counts starts. The first start needs both callbacks (else 3001, library stays stopped); later starts only count.
NIMBO_EXPORT int32_t CAP_Init(const CAPInitData* init);
// Counts down (3011 when stopped). The last stop closes and frees every open connection, then forgets the
// callbacks.
NIMBO_EXPORT int32_t CAP_Shutdown(void);

// ---- Records ----------------------------------------------------------------------------------------------------
// String fields point at a CAPString8 (or CAPString16 where named) in its memory form; null means absent.

typedef struct CAPAddData {  // Add and Modify
  int32_t changeNumber;
  const uint8_t* itemId;     // S8
  const uint8_t* data;       // dataLength raw bytes (the record text)
  int32_t dataLength;
} CAPAddData;

typedef struct CAPDeleteData {
  int32_t changeNumber;
  const uint8_t* itemId;  // S8
} CAPDeleteData;

typedef struct CAPGetServerDeltasData {
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8 (one byte: 1 appointments, 2 tasks, 3 contacts, 4 notes)
  int32_t since;
} CAPGetServerDeltasData;

typedef struct CAPOfferClientDeltasData {
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  int32_t number;             // sent only when leaveOut is 0
  uint8_t leaveOut;
} CAPOfferClientDeltasData;

typedef struct CAPServerStateData {  // GetServerState and ResetServerState
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
} CAPServerStateData;

// One duplicate-elimination tuple in memory: the hash (host order), then the text as a CAPString8. Tuples are
// stored back to back at a stride of 3 + text length, so the struct is packed.
typedef struct __attribute__((packed)) CAPHashTuple {
  uint16_t hash;
  uint8_t text[1];  // S8: length byte, then the bytes
} CAPHashTuple;

typedef struct CAPDuplicateEliminationData {
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  uint32_t tupleCount;        // must not be 0 for the writer
  int32_t tupleBytes;         // wire size of all tuples: the sum of 3 + text length
  const CAPHashTuple* tuples; // filled by the reader: the first of tupleCount tuples
} CAPDuplicateEliminationData;

typedef struct CAPClientInstanceData {  // AssignClientInstanceID and RecoverClientInstanceID
  const uint8_t* userName;  // S8
  const uint8_t* password;  // CAPString16
  const uint8_t* extra;     // CAPString16, null when absent
  uint16_t major;
  uint16_t minor;
  uint16_t revision;
} CAPClientInstanceData;

typedef struct CAPInstanceIdData {  // RemoveClientInstanceID request
  const uint8_t* instanceId;  // S8
} CAPInstanceIdData;

// AdvertiseProperties. An entry in memory: kind byte, a spare byte, a uint16 length (host order), the bytes and
// a spare byte; entries follow one another at a stride of length + 5.
typedef struct CAPAdvertiseData {
  const uint8_t* pair;  // 2 bytes, null when absent
  const char* text;     // zero-terminated, null when absent
  uint8_t entryCount;
  const uint8_t* entries;
} CAPAdvertiseData;

typedef struct CAPStatusData {  // the head of every status record; the low byte travels
  int32_t status;
} CAPStatusData;

typedef struct CAPAddStatusData {
  int32_t status;
  int32_t changeNumber;      // sent only with a non-empty second id
  const uint8_t* itemId;     // S8
  const uint8_t* secondId;   // S8, null or empty when absent
} CAPAddStatusData;

typedef struct CAPDeleteStatusData {
  int32_t status;
  const uint8_t* itemId;  // S8
} CAPDeleteStatusData;

typedef struct CAPModifyStatusData {
  int32_t status;
  int32_t changeNumber;   // sent only when not 0
  const uint8_t* itemId;  // S8
} CAPModifyStatusData;

typedef struct CAPGetServerDeltasStatusData {
  int32_t status;
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  uint32_t first;
  uint32_t second;
  uint8_t flag;  // sent only when not 0
} CAPGetServerDeltasStatusData;

typedef struct CAPOfferClientDeltasStatusData {
  int32_t status;
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  uint32_t number;
  uint8_t flag;  // sent only when not 0
} CAPOfferClientDeltasStatusData;

typedef struct CAPServerStateStatusData {  // GetServerStateStatus and ResetServerStateStatus
  int32_t status;
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  uint32_t number;
} CAPServerStateStatusData;

typedef struct CAPDuplicateEliminationStatusData {
  int32_t status;
  const uint8_t* clientName;  // S8
  const uint8_t* classCode;   // S8
  const uint8_t* list;        // count S8 strings back to back
  uint32_t count;             // the list is sent only when not 0
  uint8_t flag;
} CAPDuplicateEliminationStatusData;

typedef struct CAPInstanceIdStatusData {  // AssignClientInstanceIDStatus and RecoverClientInstanceIDStatus
  int32_t status;
  const uint8_t* instanceId;  // S8
} CAPInstanceIdStatusData;

typedef struct CAPReturnStatusData {
  int32_t status;
  int32_t answeredOperation;  // the wire operation answered (one byte travels)
  uint32_t byteCount;
  uint8_t bytes[1];  // byteCount bytes held in the record itself
} CAPReturnStatusData;

// ---- Framing ----------------------------------------------------------------------------------------------------
typedef struct CAPConnection CAPConnection;  // opaque; the handle CAP_Connect hands out

// Decodes the header at `buffer` (memory mode) or the connection's next header without consuming the message.
// Stores the code; for status messages also the status byte and the answered operation; total = length + 5 and
// decoded = length + the message's decoded-size constant. An operation byte the table does not hold gives 0,
// leaves *code untouched and still reports the sizes. The end marker gives 3034. Out pointers may be null.
NIMBO_EXPORT int32_t CAP_PeekNextOperationCode(CAPConnection* connection, const uint8_t* buffer, int32_t* code,
                                               int32_t* status, int32_t* answeredOperation, uint32_t* decodedSize,
                                               uint32_t* totalSize);
// As CAP_PeekNextOperationCode in memory mode, bounded by `end`: a header, or a whole message, that runs past
// `end` gives 3035, so `*decodedSize` never exceeds the bytes present plus the message's constant.
NIMBO_EXPORT int32_t CAP_PeekBounded(const uint8_t* buffer, const uint8_t* end, int32_t* code, int32_t* status,
                                     int32_t* answeredOperation, uint32_t* decodedSize, uint32_t* totalSize);
// Reads the message of `code` at `position`, bounded by `end` and by the block [record, record + blockSize):
// 3035 or 3058 instead of any read or write past them. `*cursor` ends after the message. Memory mode only.
NIMBO_EXPORT int32_t CAP_ParseBounded(int32_t code, const uint8_t* position, const uint8_t* end, void* record,
                                      uint32_t blockSize, const uint8_t** cursor);
// Copies the whole next message, header included, to `destination` (room for its total size) and sets *end just
// after the copy. In memory mode *sourcePosition receives `buffer`.
NIMBO_EXPORT int32_t CAP_ParseOperation(CAPConnection* connection, const uint8_t* buffer, uint8_t* destination,
                                        const uint8_t** sourcePosition, uint8_t** end);
// The exact number of bytes the writer of `code` writes for `record` (header included), or 0 for a record the
// writer would refuse. For CAP_OP_DUPLICATE_ELIMINATION: the header and the tuples it announces.
NIMBO_EXPORT uint32_t CAP_EncodedSize(int32_t code, const void* record);

// ---- Writers (connection, position, record, out position) -------------------------------------------------------
#define CAP_WRITER(name, type) \
  NIMBO_EXPORT int32_t CAP_##name(CAPConnection* connection, uint8_t* position, const type* record, \
                                  uint8_t** outPosition);
CAP_WRITER(Add, CAPAddData)
CAP_WRITER(Modify, CAPAddData)
CAP_WRITER(Delete, CAPDeleteData)
CAP_WRITER(AdvertiseProperties, CAPAdvertiseData)
CAP_WRITER(GetServerDeltas, CAPGetServerDeltasData)
CAP_WRITER(OfferClientDeltas, CAPOfferClientDeltasData)
CAP_WRITER(GetServerState, CAPServerStateData)
CAP_WRITER(ResetServerState, CAPServerStateData)
CAP_WRITER(DuplicateEliminationHdr, CAPDuplicateEliminationData)
CAP_WRITER(DEHashTuple, CAPHashTuple)
CAP_WRITER(AssignClientInstanceID, CAPClientInstanceData)
CAP_WRITER(RemoveClientInstanceID, CAPInstanceIdData)
CAP_WRITER(RecoverClientInstanceID, CAPClientInstanceData)
CAP_WRITER(AddStatus, CAPAddStatusData)
CAP_WRITER(DeleteStatus, CAPDeleteStatusData)
CAP_WRITER(ModifyStatus, CAPModifyStatusData)
CAP_WRITER(GetServerDeltasStatus, CAPGetServerDeltasStatusData)
CAP_WRITER(OfferClientDeltasStatus, CAPOfferClientDeltasStatusData)
CAP_WRITER(GetServerStateStatus, CAPServerStateStatusData)
CAP_WRITER(ResetServerStateStatus, CAPServerStateStatusData)
CAP_WRITER(DuplicateEliminationStatus, CAPDuplicateEliminationStatusData)
CAP_WRITER(AssignClientInstanceIDStatus, CAPInstanceIdStatusData)
CAP_WRITER(RemoveClientInstanceIDStatus, CAPStatusData)
CAP_WRITER(RecoverClientInstanceIDStatus, CAPInstanceIdStatusData)
CAP_WRITER(ReturnStatus, CAPReturnStatusData)
#undef CAP_WRITER
NIMBO_EXPORT int32_t CAP_DeleteAll(CAPConnection* connection, uint8_t* position, const void* record,
                                   uint8_t** outPosition);
NIMBO_EXPORT int32_t CAP_Cancel(CAPConnection* connection, uint8_t* position, const void* record,
                                uint8_t** outPosition);

// ---- Readers (connection, position, out record, in/out cursor) --------------------------------------------------
#define CAP_READER(name, type) \
  NIMBO_EXPORT int32_t CAP_Parse##name(CAPConnection* connection, const uint8_t* position, type* record, \
                                       const uint8_t** cursor);
CAP_READER(Add, CAPAddData)
CAP_READER(Modify, CAPAddData)
CAP_READER(Delete, CAPDeleteData)
CAP_READER(DeleteAll, void)
CAP_READER(Cancel, void)
CAP_READER(AdvertiseProperties, CAPAdvertiseData)
CAP_READER(GetServerDeltas, CAPGetServerDeltasData)
CAP_READER(OfferClientDeltas, CAPOfferClientDeltasData)
CAP_READER(GetServerState, CAPServerStateData)
CAP_READER(ResetServerState, CAPServerStateData)
CAP_READER(DuplicateElimination, CAPDuplicateEliminationData)
CAP_READER(AssignClientInstanceID, CAPClientInstanceData)
CAP_READER(RemoveClientInstanceID, CAPInstanceIdData)
CAP_READER(RecoverClientInstanceID, CAPClientInstanceData)
CAP_READER(AddStatus, CAPAddStatusData)
CAP_READER(DeleteStatus, CAPDeleteStatusData)
CAP_READER(ModifyStatus, CAPModifyStatusData)
CAP_READER(GetServerDeltasStatus, CAPGetServerDeltasStatusData)
CAP_READER(OfferClientDeltasStatus, CAPOfferClientDeltasStatusData)
CAP_READER(GetServerStateStatus, CAPServerStateStatusData)
CAP_READER(ResetServerStateStatus, CAPServerStateStatusData)
CAP_READER(DuplicateEliminationStatus, CAPDuplicateEliminationStatusData)
CAP_READER(AssignClientInstanceIDStatus, CAPInstanceIdStatusData)
CAP_READER(RemoveClientInstanceIDStatus, CAPStatusData)
CAP_READER(RecoverClientInstanceIDStatus, CAPInstanceIdStatusData)
CAP_READER(ReturnStatus, CAPReturnStatusData)
#undef CAP_READER

// Appends `rawCount` raw bytes (when not 0) and the end marker. Memory mode: at `position`, *outPosition after
// them. On a connection: the request head and the first chunk are sent (the socket reopened first when closed);
// CAP_ProcessEvents sends the rest. A send that fails (3039, 3042) drops the request and leaves the connection
// idle: write the request again.
NIMBO_EXPORT int32_t CAP_SendMessage(CAPConnection* connection, uint8_t* position, uint8_t** outPosition,
                                     const uint8_t* raw, uint32_t rawCount);

// ---- Connections ------------------------------------------------------------------------------------------------
// Identity of a connection: exactly one of userName and clientName.
typedef struct CAPIdentity {
  const char* other1;
  const char* other2;
  const char* userName;
  const char* clientName;
  uint8_t data[32];
} CAPIdentity;

// Opens a TCP connection to the server of `url` ("http://host[:port]/path"), or to the proxy at `proxyAddress`
// (dotted IPv4) and `proxyPort` when given. The new connection owns the send queue. 0 or 3001, 3026, 3036, 3043.
NIMBO_EXPORT int32_t CAP_Connect(const char* url, const char* proxyAddress, uint16_t proxyPort,
                                 CAPConnection** handle);
// Closes and frees the connection. 3005 for an unknown handle, and 3005 (after freeing) when another connection
// owns the send queue.
NIMBO_EXPORT int32_t CAP_Disconnect(CAPConnection* handle);
// Copies the identity and builds the identity line ("User x" or "Client x"). Already authenticated: 0, nothing
// changes. Both or neither name: 3001.
NIMBO_EXPORT int32_t CAP_Authenticate(CAPConnection* handle, const CAPIdentity* identity);
// Sends the next queued chunk (3057 while more remain; *progress 1-100) or waits at most `timeoutMs` for reply
// bytes on one connection or on all (null handle). 0 when bytes arrived; 3057 on time-out; 3039 peer closed;
// 3041 error. After 3039 or 3041 the socket is closed and the next CAP_SendMessage opens a new one.
NIMBO_EXPORT int32_t CAP_ProcessEvents(CAPConnection* handle, uint32_t timeoutMs, uint16_t* progress);
NIMBO_EXPORT int32_t CC_ProcessEvents(CAPConnection* handle, uint32_t timeoutMs, uint16_t* progress);

#ifdef __cplusplus
}  // extern "C"

// The library's one exported class member.
class NIMBO_EXPORT CCAP {
 public:
  CCAP& operator=(const CCAP& other);
  int32_t value_ = 0;
};
#endif
