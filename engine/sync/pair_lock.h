// File: engine/sync/pair_lock.h
// One run of a section pair at a time, across processes. A run takes the pair's lock before either side is
// read and holds it until its commit: an exclusive lock on <engine folder>/locks/pair-<id>.lock, taken through
// the platform's file sharing (a lock the kernel drops when its process ends, so a killed run never leaves the
// pair locked). A second run of the pair, from this process or another (the tool, NimboDesk, a HotSync's
// conduits), ends at once, having read and written nothing, with a text that names the pair and says that
// another run holds it. Runs of different pairs never wait for each other.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/fs.h"
#include "platform/base/result.h"

namespace cvengine::sync {

class PairLock {
 public:
  // Takes the lock of section pair `pair` in engineFolder (the folder of engine.db). errc::kSharingViolation
  // when another run holds it, its text naming pairName and, when the holder wrote it, its process id; another
  // error when the lock file cannot be made (its path and the reason).
  static platform::Result<PairLock> take(const std::string& engineFolder, int64_t pair, const std::string& pairName);

  PairLock() = default;
  PairLock(PairLock&&) noexcept = default;
  PairLock& operator=(PairLock&&) noexcept = default;
  // Lets go of the lock.
  ~PairLock() = default;

  bool held() const { return file_.isOpen(); }
  void release() { file_.close(); }

 private:
  explicit PairLock(platform::fs::File file) : file_(std::move(file)) {}
  platform::fs::File file_;
};

}  // namespace cvengine::sync
