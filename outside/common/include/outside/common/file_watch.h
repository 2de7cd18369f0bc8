// File: outside/common/include/outside/common/file_watch.h
// What tells whether another connection changed a SQLite file since a look before. A file in write-ahead
// mode (every store platform::Db opens is, until its owner sets another journal mode) has a shared index whose
// header every commit rewrites (its change counter among it); the header is mapped once and compared, so a
// look costs no system call: a stand-in is driven tens of thousands of times a run and asks at every call.
// Without an index to map (not there yet, or too short), the sizes and change times of the file and its
// write-ahead log stand in, asked with fstat on files held open (a path's stat walks every folder of it). The
// index is never shrunk while a connection of this process has the file open, and every watch lives no longer
// than that connection.
#pragma once

#include <cstdint>
#include <string>

namespace outside {

struct FileStamp {
  uint8_t header[48] = {};
  int64_t size[2] = {-1, -1};
  int64_t changed[2] = {-1, -1};
  bool operator==(const FileStamp&) const = default;
};

class FileWatch {
 public:
  explicit FileWatch(std::string path) : paths_{path, path + "-wal"}, indexPath_(path + "-shm") {}
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  const std::string& path() const { return paths_[0]; }

  // The file as it is now; two equal stamps mean no commit came between them (a header being rewritten reads
  // as a change at worst).
  FileStamp stamp();
  // Whether the stamps come from the shared index (every commit changes them) rather than the files' sizes and
  // change times (which two commits close together may leave alike).
  bool indexed() const { return index_ != nullptr; }

 private:
  // The index's two header copies and its checkpoint block: what a file in use always has.
  static constexpr size_t kIndexMapped = 136;
  static constexpr int kMapAttempts = 3;

  void mapIndex();

  std::string paths_[2];
  std::string indexPath_;
  int fds_[2] = {-1, -1};
  void* index_ = nullptr;
  int mapAttempts_ = 0;
};

}  // namespace outside
