/*
 * Splits a CAP request body into framed messages, decodes the fields of each request the server
 * answers, and writes the bytes of its status and record replies. decode slices each message from
 * its five-byte header. It checks the length against the body and against minimumLength for the
 * operation. It then gives the payload to a Reader that decodeFields walks field by field, so
 * every read is bounded by that one message. The writers build each reply from statusHead plus
 * big-endian integers and S8 strings, and work out the header length with s8Size before writing
 * the fields. qpEncode and qpDecode convert between raw bytes and the quoted-printable form.
 */
#include "outside/nimbo/codec.h"

#include "outside/common/text.h"
#include "platform/base/text.h"

namespace outside::nimbo::wire {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// A bounded reader over one message's payload.
class Reader {
 public:
  // where_ is copied into every error text, so a failure names the message and offset that decode
  // composed for it.
  Reader(std::string_view bytes, std::string where) : bytes_(bytes), where_(std::move(where)) {}
  // pos_ never exceeds bytes_.size(), because every advance is preceded by need or counted, and
  // rest jumps exactly to the end.
  size_t left() const { return bytes_.size() - pos_; }

  // Each read first checks that enough bytes remain and returns kBadFormat without moving pos_
  // otherwise, so a failed read leaves the reader where it was.
  Result<uint8_t> u8(const char* field) {
    RETURN_IF_ERROR(need(1, field));
    return static_cast<uint8_t>(bytes_[pos_++]);
  }
  Result<uint16_t> u16(const char* field) {
    RETURN_IF_ERROR(need(2, field));
    // Big-endian: bytes 0x01 0x02 give 0x0102 = 258.
    uint16_t v = static_cast<uint16_t>(byte(0) << 8 | byte(1));
    pos_ += 2;
    return v;
  }
  // Big-endian over four bytes, most significant first: 00 00 00 96 gives 150.
  Result<uint32_t> u32(const char* field) {
    RETURN_IF_ERROR(need(4, field));
    uint32_t v = static_cast<uint32_t>(byte(0)) << 24 | static_cast<uint32_t>(byte(1)) << 16 |
                 static_cast<uint32_t>(byte(2)) << 8 | byte(3);
    pos_ += 4;
    return v;
  }
  // Reads the same four bytes as u32 and reinterprets them as signed, so FF FF FF FF gives -1.
  Result<int32_t> i32(const char* field) {
    ASSIGN_OR_RETURN(uint32_t v, u32(field));
    return static_cast<int32_t>(v);
  }
  // S8 is a one-byte count followed by that many bytes, so the longest S8 is 255 bytes; an empty
  // S8 is the single byte 0.
  Result<std::string> s8(const char* field) {
    ASSIGN_OR_RETURN(uint8_t n, u8(field));
    return counted(n, field);
  }
  // S16 has a two-byte big-endian count, as used for the password and extra fields of
  // ClientInstance.
  Result<std::string> s16(const char* field) {
    ASSIGN_OR_RETURN(uint16_t n, u16(field));
    return counted(n, field);
  }
  // Takes everything still unread and marks the reader exhausted; Add and Modify use it for the
  // record text, whose length comes only from the message length.
  std::string rest() {
    std::string out(bytes_.substr(pos_));
    pos_ = bytes_.size();
    return out;
  }

 private:
  // Unchecked access relative to pos_; callers call need first so that i stays inside the
  // remaining bytes.
  uint8_t byte(size_t i) const { return static_cast<uint8_t>(bytes_[pos_ + i]); }
  // An empty Result means enough bytes remain; the error text reports both the needed and the
  // remaining count.
  Result<void> need(size_t n, const char* field) {
    if (left() >= n) return {};
    return Error(errc::kBadFormat, where_ + ": " + field + " needs " + std::to_string(n) + " bytes, " +
                                       std::to_string(left()) + " remain");
  }
  // Checks the count taken from the wire against the bytes left before copying, so a count of 20
  // with 7 bytes left fails instead of reading past the message.
  Result<std::string> counted(size_t n, const char* field) {
    if (left() < n) {
      return Error(errc::kBadFormat, where_ + ": " + field + " of " + std::to_string(n) + " bytes is longer than the " +
                                         std::to_string(left()) + " bytes left");
    }
    std::string out(bytes_.substr(pos_, n));
    pos_ += n;
    return out;
  }

  // A view into the caller's body; the Reader must not outlive the string that decode was given.
  std::string_view bytes_;
  size_t pos_ = 0;
  std::string where_;
};

// Minimum payload length of each request operation; -1 for operations the server does not decode.
int minimumLength(uint8_t op, uint8_t subOp) {
  // These minimums are checked by decode before decodeFields runs, using the header length alone;
  // the field reads still check each string count against what is left.
  switch (op) {
    case kAdd:
    case kModify:
    case kAdvertise:
      return 7;
    case kDelete:
      return 6;
    case kDeleteAll:
    case kCancel:
      return 0;
    case kGetServerDeltas:
      return 8;
    case kOfferClientDeltas:
    case kGetServerState:
    case kResetServerState:
      return 4;
    case kDuplicateElimination:
      return 14;
    case kClientInstance:
      // Sub-operation 1 (remove) has a shorter minimum than 0 (assign) and 2 (recover); decode has
      // already read subOp from the payload so this choice can be made.
      return subOp == 1 ? 3 : 5;
    default:
      return -1;
  }
}

// Fills only the members of m that belong to m.op; operations with a minimum but no case here,
// such as DeleteAll, Cancel and Advertise, return with only op and raw set.
Result<void> decodeFields(Message& m, Reader& r) {
  switch (m.op) {
    case kAdd:
    case kModify: {
      ASSIGN_OR_RETURN(m.cn, r.i32("change number"));
      ASSIGN_OR_RETURN(m.id, r.s8("item id"));
      m.data = r.rest();
      return {};
    }
    case kDelete: {
      ASSIGN_OR_RETURN(m.cn, r.i32("change number"));
      ASSIGN_OR_RETURN(m.id, r.s8("item id"));
      return {};
    }
    case kGetServerDeltas: {
      ASSIGN_OR_RETURN(m.client, r.s8("client name"));
      ASSIGN_OR_RETURN(m.classCode, r.s8("class"));
      ASSIGN_OR_RETURN(m.since, r.i32("since-number"));
      return {};
    }
    case kOfferClientDeltas: {
      ASSIGN_OR_RETURN(m.client, r.s8("client name"));
      ASSIGN_OR_RETURN(m.classCode, r.s8("class"));
      // An offer with nothing after the class sets leaveOut; exactly four bytes more are read as
      // the number; any other remainder is left unread, so number stays 0 and leaveOut stays
      // false.
      if (r.left() == 0) {
        m.leaveOut = true;
      } else if (r.left() == 4) {
        ASSIGN_OR_RETURN(m.number, r.u32("number"));
      }
      return {};
    }
    case kGetServerState:
    case kResetServerState:
    case kDuplicateElimination: {
      ASSIGN_OR_RETURN(m.client, r.s8("client name"));
      ASSIGN_OR_RETURN(m.classCode, r.s8("class"));
      return {};
    }
    case kClientInstance: {
      // The byte is read again only to move past it; its value was stored in m.subOp by decode.
      RETURN_IF_ERROR(r.u8("sub-operation"));  // already read by the header check
      if (m.subOp == 1) {
        ASSIGN_OR_RETURN(m.id, r.s8("instance id"));
        return {};
      }
      ASSIGN_OR_RETURN(m.user, r.s8("user name"));
      ASSIGN_OR_RETURN(m.password, r.s16("password"));
      ASSIGN_OR_RETURN(m.major, r.u16("major version"));
      ASSIGN_OR_RETURN(m.minor, r.u16("minor version"));
      ASSIGN_OR_RETURN(m.revision, r.u16("revision"));
      // The extra S16 is optional: when the version fields end the payload, hasExtra stays false,
      // and describe leaves out the extra text.
      if (r.left() > 0) {
        ASSIGN_OR_RETURN(m.extra, r.s16("extra"));
        m.hasExtra = true;
      }
      return {};
    }
    default:
      return {};
  }
}

// Writers append to out and never fail; u32 writes the most significant byte first, matching
// Reader::u32.
void u8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
void u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}
// Strings over 255 bytes are cut to 255 so that the count fits its one byte; s8Size applies the
// same cap so the declared lengths match what s8 writes.
void s8(std::string& out, std::string_view s) {
  if (s.size() > 255) s = s.substr(0, 255);
  u8(out, static_cast<uint8_t>(s.size()));
  out += s;
}
// Header of a status message: operation 0, the payload length (which counts the status head), status and
// answered operation.
void statusHead(std::string& out, uint32_t length, uint8_t status, uint8_t answered) {
  u8(out, kStatus);
  u32(out, length);
  u8(out, status);
  u8(out, answered);
}
// A 20-byte client name gives 21, and an empty string gives 1.
uint32_t s8Size(std::string_view s) { return 1 + static_cast<uint32_t>(std::min<size_t>(s.size(), 255)); }

}  // namespace

// Unknown bytes get a numeric name, so a message that cannot be decoded can still be named in
// errors and in describe.
std::string opName(uint8_t op) {
  switch (op) {
    case kStatus: return "Status";
    case kAdd: return "Add";
    case kDelete: return "Delete";
    case kDeleteAll: return "DeleteAll";
    case kModify: return "Modify";
    case kCancel: return "Cancel";
    case kAdvertise: return "AdvertiseProperties";
    case kGetServerDeltas: return "GetServerDeltas";
    case kOfferClientDeltas: return "OfferClientDeltas";
    case kGetServerState: return "GetServerState";
    case kDuplicateElimination: return "DuplicateElimination";
    case kClientInstance: return "ClientInstance";
    case kResetServerState: return "ResetServerState";
    case kEnd: return "End";
    default: return "op " + std::to_string(op);
  }
}

// Builds one journal line from the fields decodeFields filled; operations without a case here are
// shown as the hex of their whole raw message.
std::string Message::describe() const {
  using text::word;
  std::string out = opName(op);
  // A one-byte class is printed as its number (class byte 3 prints "3"); longer class strings are
  // quoted through word.
  auto classText = [](const std::string& c) {
    return c.size() == 1 ? std::to_string(static_cast<uint8_t>(c[0])) : word(c);
  };
  switch (op) {
    case kAdd:
    case kModify:
      return out + " cn=" + std::to_string(cn) + " id=" + word(id) + " data=" + word(data);
    case kDelete:
      return out + " cn=" + std::to_string(cn) + " id=" + word(id);
    case kGetServerDeltas:
      return out + " client=" + word(client) + " class=" + classText(classCode) + " since=" + std::to_string(since);
    case kOfferClientDeltas:
      return out + " client=" + word(client) + " class=" + classText(classCode) +
             (leaveOut ? std::string(" leave-out") : " number=" + std::to_string(number));
    case kGetServerState:
    case kResetServerState:
    case kDuplicateElimination:
      return out + " client=" + word(client) + " class=" + classText(classCode);
    case kClientInstance:
      if (subOp == 1) return out + " remove id=" + word(id);
      return out + (subOp == 2 ? " recover" : " assign") + " user=" + word(user) + " major=" +
             std::to_string(major) + " minor=" + std::to_string(minor) + " revision=" + std::to_string(revision) +
             (hasExtra ? " extra=" + word(extra) : std::string());
    default:
      return out + " raw=" + text::hex(raw);
  }
}

// Each pass reads one header, checks it, cuts out the payload and advances pos past the whole
// message before decoding, so the next pass starts at the next header even when this message is
// only collected. An empty body yields an empty vector.
Result<std::vector<Message>> decode(std::string_view body) {
  std::vector<Message> out;
  size_t pos = 0;
  while (pos < body.size()) {
    // Messages are counted from 1 in errors; the second message starting at byte 22 is named
    // "message 2 at offset 22".
    const std::string where = "message " + std::to_string(out.size() + 1) + " at offset " + std::to_string(pos);
    const size_t left = body.size() - pos;
    // Four trailing bytes after a whole message fail here as a partial header rather than being
    // dropped.
    if (left < 5) {
      return Error(errc::kBadFormat, where + ": partial header of " + std::to_string(left) + " bytes");
    }
    Reader head(body.substr(pos, 5), where);
    Message m;
    // Dereferencing without a check relies on head spanning exactly the five header bytes that the
    // test above proved are present.
    m.op = *head.u8("operation");
    const uint32_t length = *head.u32("length");
    // Compared against left - 5, which cannot underflow after the check above; a length of 64 with
    // one byte following is refused here.
    if (length > left - 5) {
      return Error(errc::kBadFormat, where + ": length " + std::to_string(length) + " runs past the body (" +
                                         std::to_string(left - 5) + " bytes follow the header)");
    }
    // payload spans only this message, so the Reader built from it cannot see into the next
    // message.
    std::string_view payload = body.substr(pos + 5, length);
    // raw keeps header and payload together for describe and for journalling messages that are not
    // decoded.
    m.raw = std::string(body.substr(pos, 5 + length));
    pos += 5 + length;
    // The end marker stops decoding; any bytes after it are not examined.
    if (m.op == kEnd) {
      if (length != 0) return Error(errc::kBadFormat, where + ": end marker with length " + std::to_string(length));
      break;
    }
    // The sub-operation is taken before minimumLength because it chooses between the minimums 3
    // and 5; a length of 0 would leave payload[0] out of range, hence the check first.
    if (m.op == kClientInstance) {
      if (length == 0) return Error(errc::kBadFormat, where + ": ClientInstance without its sub-operation");
      m.subOp = static_cast<uint8_t>(payload[0]);
      if (m.subOp > 2) {
        return Error(errc::kBadFormat, where + ": ClientInstance sub-operation " + std::to_string(m.subOp) +
                                           " is not 0, 1 or 2");
      }
    }
    // For operations other than ClientInstance, subOp is still 0 here and minimumLength ignores
    // it.
    const int minimum = minimumLength(m.op, m.subOp);
    if (minimum < 0) {  // status messages and operations this server does not take
      out.push_back(std::move(m));
      continue;
    }
    // The cast is safe because minimum is non-negative here; a GetServerDeltas of length 7 fails
    // against its minimum of 8.
    if (length < static_cast<uint32_t>(minimum)) {
      return Error(errc::kBadFormat, where + ": " + opName(m.op) + " length " + std::to_string(length) +
                                         " is below its minimum " + std::to_string(minimum));
    }
    // The Reader's context adds the operation name, so a field error reads as "message 1 at offset
    // 0 (GetServerDeltas): ...".
    Reader r(payload, where + " (" + opName(m.op) + ")");
    RETURN_IF_ERROR(decodeFields(m, r));
    out.push_back(std::move(m));
  }
  return out;
}

// Payload length is status and answered (2), the sub-operation byte 0 (1) and the S8 id; an 8-byte
// id gives 3 + 9 = 12.
void writeClientInstanceStatus(std::string& out, uint8_t status, std::string_view instanceId) {
  statusHead(out, 3 + s8Size(instanceId), status, kClientInstance);
  u8(out, 0);
  s8(out, instanceId);
}

void writeGetServerDeltasStatus(std::string& out, uint8_t status, std::string_view client,
                                std::string_view classCode, uint32_t first, uint32_t second) {
  // With a 20-byte client and a one-byte class the length is 2 + 21 + 2 + 8 = 33.
  statusHead(out, 2 + s8Size(client) + s8Size(classCode) + 8, status, kGetServerDeltas);
  s8(out, client);
  s8(out, classCode);
  u32(out, first);
  u32(out, second);
}

void writeOfferClientDeltasStatus(std::string& out, uint8_t status, std::string_view client,
                                  std::string_view classCode, uint32_t number) {
  statusHead(out, 2 + s8Size(client) + s8Size(classCode) + 4, status, kOfferClientDeltas);
  s8(out, client);
  s8(out, classCode);
  u32(out, number);
}

void writeServerStateStatus(std::string& out, uint8_t answered, uint8_t status, std::string_view client,
                            std::string_view classCode, uint32_t number) {
  statusHead(out, 2 + s8Size(client) + s8Size(classCode) + 4, status, answered);
  s8(out, client);
  s8(out, classCode);
  u32(out, number);
}

void writeDuplicateEliminationStatus(std::string& out, uint8_t status, std::string_view client,
                                     std::string_view classCode) {
  statusHead(out, 2 + s8Size(client) + s8Size(classCode) + 1, status, kDuplicateElimination);
  s8(out, client);
  s8(out, classCode);
  u8(out, 0);
}

// An empty secondId selects the short form of only the item id; otherwise the second id and change
// number follow, e.g. ids of 6 and 7 bytes give 2 + 7 + 8 + 4 = 21.
void writeAddStatus(std::string& out, uint8_t status, std::string_view itemId, std::string_view secondId,
                    int32_t cn) {
  if (secondId.empty()) {
    statusHead(out, 2 + s8Size(itemId), status, kAdd);
    s8(out, itemId);
    return;
  }
  statusHead(out, 2 + s8Size(itemId) + s8Size(secondId) + 4, status, kAdd);
  s8(out, itemId);
  s8(out, secondId);
  u32(out, static_cast<uint32_t>(cn));
}

void writeModifyStatus(std::string& out, uint8_t status, std::string_view itemId, int32_t cn) {
  // The four-byte number is both counted in the length and written only when cn is non-zero, so a
  // zero cn cannot be sent in the long form.
  statusHead(out, 2 + s8Size(itemId) + (cn != 0 ? 4 : 0), status, kModify);
  s8(out, itemId);
  if (cn != 0) u32(out, static_cast<uint32_t>(cn));
}

void writeDeleteStatus(std::string& out, uint8_t status, std::string_view itemId) {
  statusHead(out, 2 + s8Size(itemId), status, kDelete);
  s8(out, itemId);
}

// A bare status with no fields: length 2, holding only the status and the answered operation.
void writeReturnStatus(std::string& out, uint8_t answered, uint8_t status) { statusHead(out, 2, status, answered); }

// Writes a record message the client reads: change number, S8 id, then record text that fills the
// rest of the length.
void writeRecord(std::string& out, uint8_t op, int32_t cn, std::string_view id, std::string_view data) {
  // Delete records never carry text, whatever data was passed in.
  if (op == kDelete) data = {};
  u8(out, op);
  // Length = 4 for the change number + the S8 id + the text; a 7-byte id and 8 bytes of text give
  // 4 + 8 + 8 = 20.
  u32(out, static_cast<uint32_t>(4 + s8Size(id) + data.size()));
  u32(out, static_cast<uint32_t>(cn));
  s8(out, id);
  out += data;
}

// Byte 61 ('=') is left out of the pass-through ranges so that '=' always starts an escape; byte
// 10 becomes "=0A" and byte 255 becomes "=FF".
std::string qpEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    // The printable ranges here must match those in qpDecode, or encoded text would fail to
    // decode.
    if ((c >= 32 && c <= 60) || (c >= 62 && c <= 126)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Accepts exactly the output form of qpEncode: an escape or a pass-through byte at every position,
// and no soft line breaks.
Result<std::string> qpDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // A missing character counts the same as a non-hex one, so a trailing "=" or "=4" is refused
      // instead of reading past the end.
      int high = i + 1 < text.size() ? platform::text::hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? platform::text::hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Error(errc::kBadFormat, "quoted-printable body: '=' at offset " + std::to_string(i) +
                                           " is not followed by two hex digits");
      }
      // "=4A" gives 4 * 16 + 10 = 74; i then skips the two digits, and the loop's increment moves
      // past the '='.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if ((c >= 32 && c <= 60) || (c >= 62 && c <= 126)) {
      out += static_cast<char>(c);
    } else {
      return Error(errc::kBadFormat, "quoted-printable body: raw byte 0x" + text::hex(std::string(1, static_cast<char>(c))) +
                                         " at offset " + std::to_string(i));
    }
  }
  return out;
}

}  // namespace outside::nimbo::wire
