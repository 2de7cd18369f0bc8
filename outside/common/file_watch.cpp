/*
 * Gives FileWatch its stamps. When the "-shm" index can be mapped, stamp copies its header;
 * otherwise it fstats the database and "-wal" files through descriptors opened once and kept open.
 * The destructor unmaps the index and closes those descriptors.
 */
#include "outside/common/file_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace outside {

FileWatch::~FileWatch() {
  if (index_ != nullptr) ::munmap(index_, kIndexMapped);
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

FileStamp FileWatch::stamp() {
  FileStamp out;
  if (index_ == nullptr) mapIndex();
  if (index_ != nullptr) {
    std::memcpy(out.header, index_, sizeof out.header);
    return out;
  }
  // A file that cannot be opened or stat-ed keeps -1 in its slots, and a failed open is tried
  // again at the next stamp.
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0) fds_[i] = ::open(paths_[i].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fds_[i] >= 0 && ::fstat(fds_[i], &st) == 0) {
      out.size[i] = static_cast<int64_t>(st.st_size);
      out.changed[i] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  return out;
}

void FileWatch::mapIndex() {
  // Mapping is tried at most kMapAttempts times per watch; after that, every stamp falls back to
  // the files' sizes and change times.
  if (mapAttempts_ >= kMapAttempts) return;
  ++mapAttempts_;
  const int fd = ::open(indexPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kIndexMapped)) {
    void* p = ::mmap(nullptr, kIndexMapped, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) index_ = p;
  }
  ::close(fd);
}

}  // namespace outside
