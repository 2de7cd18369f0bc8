// File: platform/base/scratch.h
// Scratch files: an unnamed owner-only (0600) file in a folder, for bytes a process keeps on the disk rather than
// in memory while it works (a spooled reply, a run's record byte forms). Nothing of it stays once it is closed,
// whatever way the process ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/fs.h"

namespace platform::fs {

// Opens an unnamed file (mode 0600) in folder for reading and writing. Where the file system has no unnamed
// files, a named one (prefix cut to 3 bytes, as createTempFile makes it) is made and unlinked at once. -1 with
// errno set when neither can be made.
inline int openScratchFile(const std::string& folder, std::string_view prefix) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  auto path = createTempFile(folder, prefix);
  if (!path) {
    errno = EACCES;
    return -1;
  }
  fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  const int saved = errno;
  (void)::unlink(path->c_str());
  errno = saved;
  return fd;
}

// Writes bytes whole at offset of fd, again after an interrupted or short write. False when the file refuses
// them: what reached it of bytes is then not to be trusted.
inline bool writeAllAt(int fd, std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform::fs
