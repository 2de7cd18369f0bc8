// File: cap/gate/message_buffer.h
// One request or reply body of a CAP exchange and the reader of the message under its read position.
//
// An outgoing buffer gets the 4 bytes "CAP:" before its first message, so every request body begins with them;
// received bytes get no prefix, and reading starts after the first "CAP:" they hold. Messages are written
// through the wire library's writers at their exact encoded size and read through its bounded peek and reader,
// so nothing from the wire is read or written past the body or the decode block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cap/wire/cap.h"

namespace cap::gate {

// A CAPString8 in its memory form (length byte, then the bytes); false when the text is longer than 255.
bool MakeS8(std::string_view text, std::string& out);
// A CAPString16 in its memory form (host-order length, then the bytes); false when longer than 65,535.
bool MakeS16(std::string_view text, std::string& out);
// The text of a CAPString8 in memory form; empty for null.
std::string_view S8View(const uint8_t* s8);

// The message under a buffer's read position: its code, sizes and the zero-filled block it decodes into.
class CCAPMessageReader {
 public:
  int32_t Code() const { return code_; }
  int32_t Status() const { return status_; }
  uint32_t TotalSize() const { return totalSize_; }

  // Peeks at the message at position, bounded by end. 0 with the code, sizes and a zero-filled block of the
  // decoded size; otherwise the wire library's code (3034 at an end marker, 3035 for a message running past
  // end), with the code -1. A message of an operation the library does not know gives 0 with code -1.
  int32_t ReadNext(const uint8_t* position, const uint8_t* end);
  // Decodes the peeked message into the block; 0 or the wire library's code. The record stays valid until the
  // next ReadNext or Clear.
  int32_t Parse();
  // The decoded record (the block's start).
  template <typename Record>
  const Record& RecordAs() const {
    return *reinterpret_cast<const Record*>(block_.data());
  }
  void Clear();

 private:
  int32_t code_ = -1;
  int32_t status_ = 0;
  int32_t answered_ = 0;
  uint32_t decodedSize_ = 0;
  uint32_t totalSize_ = 0;
  const uint8_t* position_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::vector<uint64_t> block_;  // 8-byte aligned for the records' pointers
};

// What reading the next message found.
enum class ReadOutcome {
  kMessage,      // a message of a known code; the read position moved past it
  kEnd,          // the end of the body (or an end marker)
  kUnknown,      // an operation the wire library does not know; the read position stays
  kUndecodable,  // bytes remain that are no whole message (a partial header, a length past the body)
  kTooLarge,     // a whole message longer than kMaxMessageBytes; the read position stays, nothing was decoded
};

// The longest single message (one item with its values) a reply may hold: it is decoded in one block, so this
// bounds the memory one item costs however long the reply is.
inline constexpr uint32_t kMaxMessageBytes = uint32_t{32} << 20;

class CCAPMessageBuffer {
 public:
  CCAPMessageBuffer() = default;
  ~CCAPMessageBuffer();
  CCAPMessageBuffer(const CCAPMessageBuffer&) = delete;
  CCAPMessageBuffer& operator=(const CCAPMessageBuffer&) = delete;

  // Empties the body; reading starts again from the beginning and "CAP:" is searched again.
  void Reset();

  // Appends one message written by writer from record at the end of the body (after "CAP:" when the body is
  // empty and not received). False when the record cannot be written (CAP_EncodedSize 0, a writer error);
  // the body then keeps its length.
  template <typename Record>
  bool Write(int32_t code, const Record& record,
             int32_t (*writer)(CAPConnection*, uint8_t*, const Record*, uint8_t**)) {
    uint8_t* at = BeginWrite(CAP_EncodedSize(code, &record));
    if (at == nullptr) return false;
    uint8_t* out = nullptr;
    const int32_t rc = writer(nullptr, at, &record, &out);
    return EndWrite(rc, out);
  }

  // Appends bytes of a reply (no prefix).
  void AppendReceived(std::span<const char> bytes);
  // Takes the reply spooled into the file open as fd over as the body (no prefix), in place of what the buffer
  // held: the file is mapped read-only and fd closed (also on failure). Such a reply is read once, front to
  // back: as reading passes whole pages of it, they are given back to the system, so however long the reply,
  // only the pages of the message being read stay resident. False (with errno's reason in *why) when the file
  // cannot be mapped.
  bool TakeSpooled(int fd, std::string* why);
  // Takes a reply received whole in memory over as the body (no prefix), in place of what the buffer held.
  void TakeReceived(std::string&& bytes);
  // Empties the body as Reset does and gives its memory back, so a large reply is not kept once processed.
  void Release();

  // Finds the first "CAP:" (once per reset) and puts the read position after it. False when the body holds no
  // "CAP:"; the read position then stays.
  bool BeginReading();
  // Reads the message under the read position into reader (see ReadOutcome).
  ReadOutcome ReadNext(CCAPMessageReader& reader);
  // Reads the message at offset (a place ReadNext found one) into reader; the read position moves past it.
  // The pages of a taken reply before offset go back as reading passes them, as with ReadNext: reading goes
  // forward from there, and a page read again after it went back is read from the file again.
  ReadOutcome ReadAt(size_t offset, CCAPMessageReader& reader);

  std::string_view Bytes() const { return mapped_ ? std::string_view(mapped_, mappedSize_) : std::string_view(bytes_); }
  size_t Size() const { return Bytes().size(); }
  size_t ReadPosition() const { return readPosition_; }

 private:
  // Puts "CAP:" first into an empty outgoing body and makes room for size bytes at the end; their address, or
  // null when size is 0.
  uint8_t* BeginWrite(uint32_t size);
  // Keeps the bytes written when rc is 0 and the writer ended exactly at the room's end; else drops the room.
  bool EndWrite(int32_t rc, const uint8_t* writtenEnd);

  // Grows geometrically: a 10,000-item request is appended in linear time. A spooled reply is mapped instead.
  std::string bytes_;
  const char* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  const uint8_t* ReadData() const { return reinterpret_cast<const uint8_t*>(Bytes().data()); }
  // Gives back the pages of a taken reply that lie wholly before the read position (the message being read
  // starts there), once they are at least a step past what went back before.
  void ReleaseRead();
  void Unmap();

  bool incoming_ = false;
  bool releaseAsRead_ = false;  // a reply taken whole: its pages go back as reading passes them
  size_t released_ = 0;         // offset up to which pages went back
  int64_t messageStart_ = -1;
  size_t readPosition_ = 0;
  size_t writeStart_ = 0;
};

}  // namespace cap::gate
