// File: engine/sync/value_spool.h
// A run's scratch file of record byte forms. A large run keeps each exported record's values, and each image it
// makes for the history, on the disk rather than in memory: SharedBytes (reconcile.h) made while a spool is in
// scope on the thread are appended to it and held as an offset and a length, and read back when a record is
// compared field by field, written to the other side or committed.
//
// The file is unnamed and owner-only (0600) in the given folder: nothing of it stays once the spool is
// destroyed or the process ends, whatever way it ends. Appends are buffered; a buffer that cannot be written
// (a full disk) stays in memory, and later byte forms are then kept in memory too, so nothing is lost. A read
// the disk refuses throws SpoolError: the run stops before its commit and the next run starts from the history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace cvengine::sync {

// A spooled byte form could not be read back.
class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueSpool {
 public:
  // Largest byte form a spool takes (a longer one stays in memory).
  static constexpr size_t kMaxBytes = (size_t{1} << 15) - 1;
  // Largest file a spool grows to (offsets past it stay in memory).
  static constexpr uint64_t kMaxOffset = (uint64_t{1} << 40) - 1;

  // A spool in `folder` (the platform's temporary folder when empty), registered under a number of its own so
  // SharedBytes can find it; fails when no file can be made there or every number is taken.
  static platform::Result<std::unique_ptr<ValueSpool>> open(std::string_view folder);
  ~ValueSpool();
  ValueSpool(const ValueSpool&) = delete;
  ValueSpool& operator=(const ValueSpool&) = delete;

  // Appends bytes (at most kMaxBytes) and gives their offset; nullopt when the spool no longer takes any (a
  // write the disk refused before, or the file at its largest): the caller keeps the bytes itself.
  std::optional<uint64_t> append(std::string_view bytes);
  // The bytes at [offset, offset + size) that append gave, as a view into the spool's own buffers, valid until
  // the next call on this spool. Throws SpoolError when the disk refuses the read.
  std::string_view read(uint64_t offset, size_t size);

  uint8_t id() const { return id_; }
  // The spool registered under id (nullptr when none).
  static ValueSpool* at(uint8_t id);
  // The spool in scope on this thread (SpoolScope), nullptr when none.
  static ValueSpool* current();

 private:
  ValueSpool(int fd, uint8_t id, std::string path);
  bool flush();

  int fd_ = -1;
  uint8_t id_ = 0;
  std::string path_;      // for messages: the folder the file lives in
  std::string pending_;   // appended bytes not yet written; they start at offset written_
  uint64_t written_ = 0;  // bytes in the file
  bool stuck_ = false;    // a write failed: pending_ stays in memory and nothing more is taken
  std::string cache_;     // the last window read from the file
  uint64_t cacheAt_ = 0;  // its offset
};

// Makes `spool` the one SharedBytes made on this thread go to, until the scope ends (then the one before).
class SpoolScope {
 public:
  explicit SpoolScope(ValueSpool* spool);
  ~SpoolScope();
  SpoolScope(const SpoolScope&) = delete;
  SpoolScope& operator=(const SpoolScope&) = delete;

 private:
  ValueSpool* previous_;
};

}  // namespace cvengine::sync
