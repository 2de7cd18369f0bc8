// File: cap/gate/message_buffer.cpp
#include "cap/gate/message_buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cap::gate {

bool MakeS8(std::string_view text, std::string& out) {
  // A one-byte length prefix: "abc" becomes the four bytes 3 'a' 'b' 'c'; 256 bytes or more cannot
  // be written.
  if (text.size() > 255) return false;
  out.assign(1, static_cast<char>(text.size()));
  out.append(text);
  return true;
}

bool MakeS16(std::string_view text, std::string& out) {
  if (text.size() > 0xFFFF) return false;
  const uint16_t n = static_cast<uint16_t>(text.size());
  // The two length bytes are copied in the machine's byte order: "ab" on a little-endian machine
  // becomes 2 0 'a' 'b'.
  out.assign(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
  return true;
}

std::string_view S8View(const uint8_t* s8) {
  if (s8 == nullptr) return {};
  // The length comes from the first byte, so the view ends s8[0] bytes after it.
  return {reinterpret_cast<const char*>(s8 + 1), s8[0]};
}

int32_t CCAPMessageReader::ReadNext(const uint8_t* position, const uint8_t* end) {
  // Clearing first leaves the reader empty whenever the peek fails.
  Clear();
  int32_t code = -1;
  int32_t status = 0;
  int32_t answered = 0;
  uint32_t decoded = 0;
  uint32_t total = 0;
  const int32_t rc = CAP_PeekBounded(position, end, &code, &status, &answered, &decoded, &total);
  if (rc != kCapOk) return rc;
  code_ = code;
  status_ = status;
  answered_ = answered;
  totalSize_ = total;
  // A message past the bound is not decoded: its block would be as long as it is.
  if (code_ == -1 || total > kMaxMessageBytes) return kCapOk;
  decodedSize_ = decoded;
  position_ = position;
  end_ = end;
  // One 64-bit word per 8 decoded bytes, rounded up, plus one: 20 decoded bytes give 4 words, 32
  // bytes for Parse.
  block_.assign((decoded + 7) / 8 + 1, 0);
  return kCapOk;
}

int32_t CCAPMessageReader::Parse() {
  // An unknown or oversized message set no position, so Parse refuses it.
  if (code_ == -1 || position_ == nullptr) return kCapBadArgument;
  const uint8_t* cursor = nullptr;
  return CAP_ParseBounded(code_, position_, end_, block_.data(),
                          static_cast<uint32_t>(block_.size() * sizeof(uint64_t)), &cursor);
}

void CCAPMessageReader::Clear() {
  code_ = -1;
  status_ = 0;
  answered_ = 0;
  decodedSize_ = 0;
  totalSize_ = 0;
  position_ = nullptr;
  end_ = nullptr;
  block_.clear();
}

CCAPMessageBuffer::~CCAPMessageBuffer() { Unmap(); }

void CCAPMessageBuffer::Unmap() {
  if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
}

void CCAPMessageBuffer::Reset() {
  Unmap();
  bytes_.clear();
  incoming_ = false;
  releaseAsRead_ = false;
  released_ = 0;
  messageStart_ = -1;
  readPosition_ = 0;
}

uint8_t* CCAPMessageBuffer::BeginWrite(uint32_t size) {
  // Only the first write into an empty outgoing buffer adds the "CAP:" prefix; received bodies
  // never get one.
  if (bytes_.empty() && !incoming_) bytes_.assign("CAP:");
  readPosition_ = 0;
  if (size == 0) return nullptr;
  writeStart_ = bytes_.size();
  bytes_.resize(writeStart_ + size);
  return Data() + writeStart_;
}

bool CCAPMessageBuffer::EndWrite(int32_t rc, const uint8_t* writtenEnd) {
  // The write is kept only when it succeeded and filled exactly the space BeginWrite reserved;
  // otherwise the body is cut back to its length before it.
  if (rc != kCapOk || writtenEnd != Data() + bytes_.size()) {
    bytes_.resize(writeStart_);
    return false;
  }
  return true;
}

void CCAPMessageBuffer::AppendReceived(std::span<const char> bytes) {
  if (mapped_ != nullptr) {
    // A mapped reply is first copied into bytes_, so appending no longer depends on the mapping
    // and pages need not go back as read.
    bytes_.assign(mapped_, mappedSize_);
    Unmap();
    releaseAsRead_ = false;
  }
  incoming_ = true;
  readPosition_ = 0;
  bytes_.append(bytes.data(), bytes.size());
}

void CCAPMessageBuffer::TakeReceived(std::string&& bytes) {
  Release();
  incoming_ = true;
  bytes_ = std::move(bytes);
}

bool CCAPMessageBuffer::TakeSpooled(int fd, std::string* why) {
  Release();
  incoming_ = true;
  struct stat st {};
  // A zero-length file succeeds with nothing mapped; a failed fstat or mmap reports errno's text
  // through why.
  bool ok = ::fstat(fd, &st) == 0;
  const size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
  if (ok && size > 0) {
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ok = at != MAP_FAILED;
    if (ok) {
      mapped_ = static_cast<const char*>(at);
      mappedSize_ = size;
      releaseAsRead_ = true;
      // Read once, front to back.
      (void)::madvise(at, size, MADV_SEQUENTIAL);
    }
  }
  if (!ok && why != nullptr) *why = std::strerror(errno);
  ::close(fd);
  return ok;
}

void CCAPMessageBuffer::ReleaseRead() {
  // In steps of 1 MiB, so a reply of many small messages costs few system calls.
  constexpr size_t kStep = size_t{1} << 20;
  if (!releaseAsRead_ || readPosition_ < released_ + kStep) return;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(ReadData());
  // from rounds up and to rounds down, so only pages wholly inside the part already read are
  // dropped, never a page shared with the current message.
  const uintptr_t from = (base + released_ + page - 1) / page * page;
  const uintptr_t to = (base + readPosition_) / page * page;
  // Whole pages inside the body only. Reading goes forward ("CAP:" was found before); a page read again (ReadAt
  // an earlier message) comes back from the mapped file.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  // released_ advances even when no whole page could go back.
  released_ = readPosition_;
}

void CCAPMessageBuffer::Release() {
  Reset();
  // Swapping with an empty string frees the capacity clear() keeps.
  std::string().swap(bytes_);
}

bool CCAPMessageBuffer::BeginReading() {
  // The "CAP:" search runs once; later calls rewind to the cached start just past the marker.
  if (messageStart_ == -1) {
    const size_t at = Bytes().find("CAP:");
    if (at == std::string::npos) return false;
    messageStart_ = static_cast<int64_t>(at) + 4;
  }
  readPosition_ = static_cast<size_t>(messageStart_);
  return true;
}

ReadOutcome CCAPMessageBuffer::ReadAt(size_t offset, CCAPMessageReader& reader) {
  // Read again from an earlier place: what goes back next is counted from there.
  if (offset < released_) released_ = offset;
  readPosition_ = offset;
  return ReadNext(reader);
}

ReadOutcome CCAPMessageBuffer::ReadNext(CCAPMessageReader& reader) {
  const size_t size = Size();
  // Reading past the end clears the reader and reports the end.
  if (readPosition_ >= size) {
    reader.Clear();
    return ReadOutcome::kEnd;
  }
  const uint8_t* at = ReadData() + readPosition_;
  const int32_t rc = reader.ReadNext(at, ReadData() + size);
  if (rc == kCapEndMarker) return ReadOutcome::kEnd;
  if (rc != kCapOk) return ReadOutcome::kUndecodable;
  if (reader.Code() == -1) return ReadOutcome::kUnknown;
  // For an unknown or oversized message the position stays on it, so the caller decides how to go
  // on.
  if (reader.TotalSize() > kMaxMessageBytes) return ReadOutcome::kTooLarge;
  // The messages before this one have been handled: their pages may go back. This one is parsed from here on.
  ReleaseRead();
  readPosition_ += reader.TotalSize();
  return ReadOutcome::kMessage;
}

}  // namespace cap::gate
