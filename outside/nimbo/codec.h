// File: outside/nimbo/codec.h
// The server's own CAP codec: splits a request body into messages and decodes the requests it answers, and
// writes the status and record messages of its replies. Deliberately independent of the client's wire
// library, so that a mistake made on both sides cannot hide. Every read is bounded by the body; a message
// whose header or length runs past the body is an error, never a read past it.
//
// Framing: each message is an operation byte and a big-endian uint32 length of the payload that follows.
// Status messages (operation 0) begin their payload with the status byte and the answered operation; the
// client-instance family (operation 52) carries a sub-operation byte first (after the status head in a
// status). Operation 128 with length 0 ends a request stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace outside::nimbo::wire {

// Operation bytes.
inline constexpr uint8_t kStatus = 0;
inline constexpr uint8_t kAdd = 1;
inline constexpr uint8_t kDelete = 2;
inline constexpr uint8_t kDeleteAll = 3;
inline constexpr uint8_t kModify = 4;
inline constexpr uint8_t kCancel = 8;
inline constexpr uint8_t kAdvertise = 10;
inline constexpr uint8_t kGetServerDeltas = 48;
inline constexpr uint8_t kOfferClientDeltas = 49;
inline constexpr uint8_t kGetServerState = 50;
inline constexpr uint8_t kDuplicateElimination = 51;
inline constexpr uint8_t kClientInstance = 52;
inline constexpr uint8_t kResetServerState = 53;
inline constexpr uint8_t kEnd = 128;

// The five bytes that end a request stream on the socket envelope.
inline constexpr std::string_view kEndMarker{"\x80\x00\x00\x00\x00", 5};

// One decoded request message. Only the fields of its operation are filled.
struct Message {
  uint8_t op = 0;
  uint8_t subOp = 0;       // client-instance family: 0 assign, 1 remove, 2 recover
  std::string raw;         // the whole message, header included
  // client instance
  std::string user, password, extra;
  bool hasExtra = false;
  uint16_t major = 0, minor = 0, revision = 0;
  // deltas, offer, server state, duplicate elimination
  std::string client, classCode;
  int32_t since = 0;
  uint32_t number = 0;
  bool leaveOut = false;
  // add, modify, delete
  int32_t cn = 0;
  std::string id;
  std::string data;  // record text of add and modify

  // One line for the journal: "GetServerDeltas client=\"Nimbo Desktop Client\" class=3 since=0".
  std::string describe() const;
};

// Splits body into messages and decodes each. Decoding stops after an end marker (which must have length 0).
// Errors (errc::kBadFormat) name the message index, its offset and the reason: a partial header, a length
// past the body, a length below the operation's minimum, a sub-operation other than 0-2, a field beyond the
// bytes left, a counted string longer than the bytes left. A status message or an operation the server does
// not know is returned with only op and raw filled (the server answers it with a refusal).
platform::Result<std::vector<Message>> decode(std::string_view body);

// The name of an operation byte ("GetServerDeltas", "op 7").
std::string opName(uint8_t op);

// Reply writers: each appends one whole message to out. Strings longer than a counted string can hold are
// cut to 255 bytes (S8) — the server only writes ids it made or received in an S8.
void writeClientInstanceStatus(std::string& out, uint8_t status, std::string_view instanceId);
void writeGetServerDeltasStatus(std::string& out, uint8_t status, std::string_view client,
                                std::string_view classCode, uint32_t first, uint32_t second);
void writeOfferClientDeltasStatus(std::string& out, uint8_t status, std::string_view client,
                                  std::string_view classCode, uint32_t number);
// answered = kGetServerState or kResetServerState.
void writeServerStateStatus(std::string& out, uint8_t answered, uint8_t status, std::string_view client,
                            std::string_view classCode, uint32_t number);
// An empty list: client, class and a zero flag.
void writeDuplicateEliminationStatus(std::string& out, uint8_t status, std::string_view client,
                                     std::string_view classCode);
// secondId empty: the short form without second id and number.
void writeAddStatus(std::string& out, uint8_t status, std::string_view itemId, std::string_view secondId,
                    int32_t cn);
// cn 0: the short form without the number.
void writeModifyStatus(std::string& out, uint8_t status, std::string_view itemId, int32_t cn);
void writeDeleteStatus(std::string& out, uint8_t status, std::string_view itemId);
void writeReturnStatus(std::string& out, uint8_t answered, uint8_t status);
// op = kAdd or kModify: change number, id, record text; kDelete: change number and id.
void writeRecord(std::string& out, uint8_t op, int32_t cn, std::string_view id, std::string_view data = {});

// Quoted-printable as the socket envelope uses it: bytes 32-60 and 62-126 as they are, every other byte as
// '=' and two upper-case hex digits, no soft line breaks.
std::string qpEncode(std::string_view bytes);
// The reverse; any byte outside 32-60 and 62-126, or '=' not followed by two hex digits, gives
// errc::kBadFormat naming the offset.
platform::Result<std::string> qpDecode(std::string_view text);

}  // namespace outside::nimbo::wire
