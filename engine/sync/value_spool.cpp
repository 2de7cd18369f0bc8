// File: engine/sync/value_spool.cpp
#include "engine/sync/value_spool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/fs.h"
#include "platform/base/scratch.h"

namespace cvengine::sync {
namespace {

// Appends are written in pieces of this size, and a read takes this much of the file at once: records are mostly
// read back in the order they were written.
constexpr size_t kWindow = 64 * 1024;

// Spools by number (0 is never used): a SharedBytes keeps a spool's number in its handle, not a pointer.
std::array<std::atomic<ValueSpool*>, 256> gSpools{};
// Guards picking a free number in open() and clearing it in the destructor, so two spools never
// share a number; at() reads the table without it.
std::mutex gSpoolsMutex;
thread_local ValueSpool* tCurrentSpool = nullptr;

}  // namespace

platform::Result<std::unique_ptr<ValueSpool>> ValueSpool::open(std::string_view folder) {
  std::string dir = folder.empty() ? platform::fs::tempFolder() : std::string(folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int fd = platform::fs::openScratchFile(dir, "spl");
  // errno is read right after the failed open, before any other call can change it.
  if (fd < 0) return platform::Error::fromErrno(errno, "cannot make the run's scratch file in " + dir);
  std::lock_guard<std::mutex> lock(gSpoolsMutex);
  // Number 0 is skipped, so numbers run 1 to 255; when all are taken the new file is closed and
  // open fails.
  for (size_t id = 1; id < gSpools.size(); ++id) {
    if (gSpools[id].load(std::memory_order_relaxed) != nullptr) continue;
    std::unique_ptr<ValueSpool> spool(new ValueSpool(fd, static_cast<uint8_t>(id), dir));
    // The release store pairs with the acquire load in at(), so another thread that finds the
    // pointer sees a fully built spool.
    gSpools[id].store(spool.get(), std::memory_order_release);
    return spool;
  }
  ::close(fd);
  return platform::Error(platform::errc::kNoMoreItems, "cannot make the run's scratch file: 255 are in use");
}

ValueSpool::ValueSpool(int fd, uint8_t id, std::string path) : fd_(fd), id_(id), path_(std::move(path)) {
  pending_.reserve(kWindow);
}

ValueSpool::~ValueSpool() {
  {
    std::lock_guard<std::mutex> lock(gSpoolsMutex);
    // The number is freed before the file is closed, so at() stops returning this spool first.
    gSpools[id_].store(nullptr, std::memory_order_release);
  }
  if (fd_ >= 0) ::close(fd_);
}

ValueSpool* ValueSpool::at(uint8_t id) { return gSpools[id].load(std::memory_order_acquire); }

ValueSpool* ValueSpool::current() { return tCurrentSpool; }

bool ValueSpool::flush() {
  // The buffer goes at offset written_, directly after what the file already holds.
  if (!platform::fs::writeAllAt(fd_, pending_, written_)) {
    // What was written of the buffer is not trusted: the whole buffer stays in memory and reads find it there.
    stuck_ = true;
    return false;
  }
  written_ += pending_.size();
  pending_.clear();
  return true;
}

std::optional<uint64_t> ValueSpool::append(std::string_view bytes) {
  if (stuck_ || bytes.size() > kMaxBytes) return std::nullopt;
  // Flushes only when the new bytes would overflow the window: with 60 KiB pending, an 8 KiB
  // append first writes those 60 KiB, then starts a fresh buffer.
  if (pending_.size() + bytes.size() > kWindow && !flush()) return std::nullopt;
  // Offsets count file and buffer together, so an offset stays the same whether its bytes are
  // still buffered or already written.
  const uint64_t at = written_ + pending_.size();
  if (at + bytes.size() > kMaxOffset) return std::nullopt;
  pending_.append(bytes);
  return at;
}

std::string_view ValueSpool::read(uint64_t offset, size_t size) {
  // Offsets at or past written_ still sit in pending_.
  if (offset >= written_) {
    const uint64_t from = offset - written_;
    if (from + size > pending_.size())
      throw SpoolError("the run's scratch file in " + path_ + " holds nothing at offset " + std::to_string(offset));
    return std::string_view(pending_).substr(static_cast<size_t>(from), size);
  }
  if (offset + size > written_)
    throw SpoolError("a record in the run's scratch file in " + path_ + " crosses its end at offset " +
                     std::to_string(offset));
  // On a miss the window is refilled from offset, at least kWindow long but never past the file's
  // end: with 100 KiB written, a read at 90 KiB caches 10 KiB.
  if (offset < cacheAt_ || offset + size > cacheAt_ + cache_.size()) {
    cache_.resize(static_cast<size_t>(std::min<uint64_t>(std::max(size, kWindow), written_ - offset)));
    cacheAt_ = offset;
    size_t done = 0;
    while (done < cache_.size()) {
      const ssize_t n = ::pread(fd_, cache_.data() + done, cache_.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte read means the file is shorter than written_, and it is reported as EIO.
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        // An emptied cache matches no later read, so the failed window is never served.
        cache_.clear();
        throw SpoolError("cannot read the run's scratch file in " + path_ + " at offset " + std::to_string(offset) +
                         ": " + std::strerror(err));
      }
      done += static_cast<size_t>(n);
    }
  }
  // The view points into cache_, which the next read that misses refills.
  return std::string_view(cache_).substr(static_cast<size_t>(offset - cacheAt_), size);
}

// Scopes nest: each one remembers the spool before it and restores that spool when it ends.
SpoolScope::SpoolScope(ValueSpool* spool) : previous_(tCurrentSpool) { tCurrentSpool = spool; }
SpoolScope::~SpoolScope() { tCurrentSpool = previous_; }

}  // namespace cvengine::sync
