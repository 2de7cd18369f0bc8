/*
 * Gives file access that treats names as equal regardless of ASCII case and reports failures as
 * "cannot <operation> '<path>': <reason>". Each public entry point first passes its path through
 * resolveFor, which keeps the spelling given when it exists and otherwise walks the folders
 * matching each component case-insensitively. File wraps a descriptor and imitates share modes
 * with advisory flock locks. Whole-file writes and copies fill a uniquely named sibling and rename
 * it over the target.
 */
#include "platform/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/home.h"
#include "platform/base/path.h"

namespace platform::fs {
namespace {

// Wraps path in single quotes without escaping; every error message names its path this way.
std::string quoted(std::string_view path) {
  std::string out = "'";
  out += path;
  out += '\'';
  return out;
}

// "cannot <operation> '<path>': <reason from errno>", with the code errno maps to.
Error failure(int err, std::string_view operation, std::string_view path) {
  // EWOULDBLOCK comes from a refused non-blocking flock in File::open, so it gets a sharing text;
  // the code still comes from codeFromErrno.
  std::string reason = err == EWOULDBLOCK ? "sharing violation: another handle has it open"
                                          : Error::systemText(err);
  return Error(Error::codeFromErrno(err), "cannot " + std::string(operation) + " " + quoted(path) + ": " + reason);
}

// For failures with no errno behind them: the caller chooses both the code and the reason.
Error failure(uint32_t code, std::string_view operation, std::string_view path, std::string_view reason) {
  return Error(code, "cannot " + std::string(operation) + " " + quoted(path) + ": " + std::string(reason));
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters fold; other bytes, such as those of UTF-8 letters, must match exactly.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

// The first entry of folder, in byte order, whose name matches name ignoring ASCII case; "" when none does
// or the folder cannot be read.
std::string caseInsensitiveMatch(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::string best;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view candidate(entry->d_name);
    if (!sameIgnoringCase(candidate, name)) continue;
    // The smallest match in byte order is kept, so the result does not depend on readdir's order:
    // with "readme" and "README" in the folder, a search for "ReadMe" gives "README", since 'R'
    // sorts before 'r'.
    if (best.empty() || candidate < best) best = std::string(candidate);
  }
  ::closedir(dir);
  return best;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// Creates a new file beside target for writing its next contents ("<folder>.<name>.<pid>-<n>.part"),
// exclusively, with the given mode (less the umask).
Result<std::pair<int, std::string>> createSibling(const std::string& target, mode_t mode) {
  // Shared by all threads; fetch_add gives each call its own number, and the pid keeps processes
  // apart.
  static std::atomic<unsigned> counter{0};
  const std::string folder = path::folderOf(target);
  const std::string name = path::nameOf(target);
  // Only EEXIST, a name already taken, moves on to the next number; after 100 taken names the call
  // gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_pair(fd, std::move(temp));
    if (errno != EEXIST) return failure(errno, "create a temporary file beside", target);
  }
  return failure(errc::kFileExists, "create a temporary file beside", target, "every name is in use");
}

// Loops over short writes and retries EINTR; a write that returns 0 is reported as ENOSPC so the
// loop cannot spin.
Result<void> writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure(n < 0 ? errno : ENOSPC, "write", path);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return success();
}

// Renames from to to, failing with EEXIST when to exists. Falls back to link and unlink on file systems
// without RENAME_NOREPLACE.
int renameNoReplace(const char* from, const char* to) {
  // Without RENAME_NOREPLACE support the call fails with EINVAL or ENOSYS; link then refuses an
  // existing target with EEXIST as the rename would. The unlink result is not checked: once the
  // link exists the call returns 0.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

// Fills the sibling file fd/temp with contents and moves it to target: over it, or only when target is
// absent (noReplace). The sibling is removed on failure.
Result<void> finishSibling(int fd, const std::string& temp, const std::string& target, bool noReplace,
                           std::string_view operation) {
  Result<void> result = success();
  // The data is synced before the rename, so the target name never points at contents held only in
  // memory; a close failure is reported only when nothing failed before it.
  if (flushesToDisk() && ::fsync(fd) != 0) result = failure(errno, operation, target);
  if (::close(fd) != 0 && result.ok()) result = failure(errno, operation, target);
  if (result.ok()) {
    // rename replaces target in one step; renameNoReplace leaves an existing target alone.
    int rc = noReplace ? renameNoReplace(temp.c_str(), target.c_str()) : ::rename(temp.c_str(), target.c_str());
    if (rc != 0) {
      result = errno == EEXIST ? failure(errc::kFileExists, operation, target, "the file exists")
                               : failure(errno, operation, target);
    }
  }
  // Every failure, the rename included, removes the sibling, so no .part file is left behind.
  if (!result.ok()) ::unlink(temp.c_str());
  return result;
}

// True when a and b name one directory entry: the same file, in folders that are the same, under names that
// differ at most in case. (A hard link in the same folder has the inode but not the name.)
bool sameEntry(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {}, fa {}, fb {};
  // lstat compares the entries themselves, not what symbolic links point to. Example: when
  // "d/ReadMe" and "d/README" reach one inode, the names match ignoring case and the folders
  // agree, so true; a hard link "d/Other" shares the inode but fails the name test.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
  if (!sameIgnoringCase(path::nameOf(a), path::nameOf(b))) return false;
  const std::string folderA = path::folderOf(a), folderB = path::folderOf(b);
  if (::stat(folderA.empty() ? "." : folderA.c_str(), &fa) != 0) return false;
  if (::stat(folderB.empty() ? "." : folderB.c_str(), &fb) != 0) return false;
  return fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

const char* accessWord(Access access) {
  switch (access) {
    case Access::Read: return "reading";
    case Access::Write: return "writing";
    case Access::ReadWrite: return "reading and writing";
  }
  return "?";
}

// resolve(), with errors that name the operation the path was resolved for ("open for writing").
Result<std::string> resolveFor(std::string_view path, std::string_view operation) {
  if (path.empty()) return Error(errc::kBadParameter, "cannot " + std::string(operation) + " an empty path");
  if (path.find('\0') != std::string_view::npos) {
    return failure(errc::kBadParameter, operation, path, "the path holds a NUL byte");
  }
  std::vector<std::string_view> parts;
  // Empty components from repeated or trailing separators are dropped: "a//b/" gives {"a", "b"}
  // with trailing set.
  for (size_t pos = 0; pos < path.size();) {
    size_t end = pos;
    while (end < path.size() && !path::isSeparator(path[end])) ++end;
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  const bool absolute = path::isSeparator(path.front());
  const bool trailing = path::isSeparator(path.back());

  // Most paths name an entry that exists as spelled: one look at the whole path then stands for a look at each
  // component (the system walked every folder of it), and the spelling is the one the walk below would give.
  std::string exact = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    exact += parts[i];
    if (i + 1 < parts.size()) exact += '/';
  }
  if (trailing && (exact.empty() || exact.back() != '/')) exact += '/';
  // stat follows links and needs every folder on the way to exist. A bare "/" has no parts, skips
  // this test and leaves the walk below with "/".
  if (struct stat st{}; !parts.empty() && ::stat(exact.c_str(), &st) == 0) return exact;

  // Example walk: for "docs/ReadMe.TXT" when folder "Docs" holds "readme.txt", "docs" fails lstat
  // and becomes "Docs/", then the last part becomes "Docs/readme.txt".
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    std::string candidate = out + std::string(part);
    // "." and ".." are kept as spelled, never matched by case.
    if (part != "." && part != "..") {
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) != 0) {
        // A name too long cannot be helped by another spelling, so that error is returned
        // directly.
        if (errno == ENAMETOOLONG) return failure(errno, operation, path);
        std::string match = caseInsensitiveMatch(out.empty() ? "." : out, part);
        if (!match.empty()) {
          candidate = out + match;
        } else if (!last) {
          // A missing folder ends the walk; a missing last component falls through with the
          // spelling given, so a file to be created gets that name.
          return failure(errc::kPathNotFound, operation, path,
                         "no folder " + quoted(part) + " in " + quoted(out.empty() ? "." : out));
        }
      }
    }
    if (!last) {
      // Each inner component must be a folder, links to folders included; appending '/' keeps out
      // ending in a separator before the next part is added.
      if (!isFolder(candidate)) {
        return failure(errc::kPathNotFound, operation, path, quoted(candidate) + " is not a folder");
      }
      candidate += '/';
    }
    out = std::move(candidate);
  }
  if (trailing && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

}  // namespace

Result<std::string> resolve(std::string_view path) { return resolveFor(path, "resolve"); }

// ---- File ----

Result<File> File::open(std::string_view path, Access access, Disposition disposition, Share share) {
  const std::string operation = std::string("open for ") + accessWord(access);
  ASSIGN_OR_RETURN(std::string resolved, resolveFor(path, operation));
  const bool writes = access != Access::Read;

  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  flags |= access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  bool truncate = false;
  // CreateAlways and TruncateExisting do not use O_TRUNC; truncation waits until the sharing lock
  // is held. OpenExisting and TruncateExisting lack O_CREAT, so a missing file fails with ENOENT.
  switch (disposition) {
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways: flags |= O_CREAT; truncate = true; break;
    case Disposition::OpenExisting: break;
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::TruncateExisting:
      if (!writes) {
        return failure(errc::kBadParameter, operation, resolved, "truncating needs write access");
      }
      truncate = true;
      break;
    default: return failure(errc::kBadParameter, operation, resolved, "unknown creation disposition");
  }

  int fd;
  do {
    fd = ::open(resolved.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return failure(errc::kFileExists, operation, resolved, "the file exists");
    return failure(errno, operation, resolved);
  }
  // Built before the checks below so that any early return closes fd through the destructor.
  File file(fd, resolved, access);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno, operation, resolved);
  // Opening a folder read-only succeeds, so folders are refused here.
  if (S_ISDIR(st.st_mode)) return failure(errc::kAccessDenied, operation, resolved, "it is a folder");
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return failure(errc::kAccessDenied, operation, resolved, "it is not a regular file");
  }
  // O_NONBLOCK only kept the open itself from waiting; reads and writes block as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // Sharing is kept for regular files only. A device (/dev/null, /dev/full, a terminal) is one node for every
  // process of the machine: a lock on it would refuse unrelated programs that open it at the same time.
  int lock = 0;
  // Share::None takes an exclusive lock; Share::Read takes a shared lock for a reader and an
  // exclusive one for a writer; Share::ReadWrite takes none. Two readers with Share::Read coexist,
  // while a later writer asking Share::Read is refused as a sharing violation. Only openers that
  // lock are refused.
  if (share == Share::None) lock = LOCK_EX;
  if (share == Share::Read) lock = writes ? LOCK_EX : LOCK_SH;
  if (lock != 0 && S_ISREG(st.st_mode)) {
    int rc;
    do {
      rc = ::flock(fd, lock | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure(errno, operation, resolved);
  }
  // Truncate only once the lock is held: an opener refused for sharing must not have emptied the file.
  if (truncate && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    return failure(errno, operation, resolved);
  }
  return file;
}

// The moved-from File gets -1, so its destructor closes nothing.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), access_(other.access_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps close() from shutting the descriptor being taken over.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    access_ = other.access_;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  // Errors from ::close are not reported; fd_ is -1 afterwards, so a second close does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> File::read(std::span<std::byte> buffer) { return read(buffer.data(), buffer.size()); }

Result<size_t> File::read(void* buffer, size_t bytes) {
  if (fd_ < 0) return failure(errc::kBadHandle, "read", path_, "the file is not open");
  if (access_ == Access::Write) return failure(errc::kAccessDenied, "read", path_, "not opened for reading");
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  // Reads until the buffer is full or end of file: asking 100 bytes with 40 left returns 40, and
  // the next call returns 0. Once some bytes are in, a later error returns them instead.
  while (done < bytes) {
    ssize_t n = ::read(fd_, out + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done > 0) break;
      Error e = failure(errno, "read", path_);
      // Any read error gets kReadFault, replacing the code errno mapped to.
      e.code = errc::kReadFault;
      return e;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> File::write(std::span<const std::byte> data) { return write(data.data(), data.size()); }

Result<size_t> File::write(const void* data, size_t bytes) {
  if (fd_ < 0) return failure(errc::kBadHandle, "write", path_, "the file is not open");
  if (access_ == Access::Read) return failure(errc::kAccessDenied, "write", path_, "not opened for writing");
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(fd_, in + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    // Space and size limits map to kDiskFull; errors that map to kBadParameter become kWriteFault;
    // other codes are kept.
    if (n <= 0) {
      if (done > 0) break;  // a short write; the next call reports why
      const int err = n < 0 ? errno : ENOSPC;
      Error e = failure(err, "write", path_);
      if (err == ENOSPC || err == EDQUOT || err == EFBIG) e.code = errc::kDiskFull;
      else if (e.code == errc::kBadParameter) e.code = errc::kWriteFault;
      return e;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<uint64_t> File::seek(int64_t offset, Origin origin) {
  if (fd_ < 0) return failure(errc::kBadHandle, "seek in", path_, "the file is not open");
  // The result is the new offset from the start: End with -10 on a 100-byte file gives 90.
  const int whence = origin == Origin::Begin ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    // Every lseek failure is reported as kBadParameter; EINVAL, a position before the start, gets
    // its own text.
    return failure(errc::kBadParameter, "seek in", path_,
                   errno == EINVAL ? "the position would be before the start" : Error::systemText(errno));
  }
  return static_cast<uint64_t>(pos);
}

Result<uint64_t> File::position() const {
  if (fd_ < 0) return failure(errc::kBadHandle, "seek in", path_, "the file is not open");
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return failure(errno, "seek in", path_);
  return static_cast<uint64_t>(pos);
}

Result<uint64_t> File::size() const {
  if (fd_ < 0) return failure(errc::kBadHandle, "get the size of", path_, "the file is not open");
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failure(errno, "get the size of", path_);
  return static_cast<uint64_t>(st.st_size);
}

Result<void> File::setEnd() {
  if (fd_ < 0) return failure(errc::kBadHandle, "set the end of", path_, "the file is not open");
  if (access_ == Access::Read) {
    return failure(errc::kAccessDenied, "set the end of", path_, "not opened for writing");
  }
  // Cuts or extends the file at the current position; an error from position() is returned
  // unchanged.
  ASSIGN_OR_RETURN(uint64_t pos, position());
  if (::ftruncate(fd_, static_cast<off_t>(pos)) != 0) return failure(errno, "set the end of", path_);
  return success();
}

Result<void> File::flush() {
  if (fd_ < 0) return failure(errc::kBadHandle, "flush", path_, "the file is not open");
  // With flushesToDisk false nothing is synced. EINVAL and EROFS, from files or file systems that
  // cannot be synced, count as success.
  if (flushesToDisk() && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    Error e = failure(errno, "flush", path_);
    e.code = errc::kWriteFault;
    return e;
  }
  return success();
}

// ---- Operations on paths ----

Attributes attributes(std::string_view path) {
  Attributes a;
  // Any failure, an unresolvable path included, gives a default-constructed Attributes. readOnly
  // reflects only the owner's write bit, and size is 0 for anything but a regular file.
  Result<std::string> resolved = resolve(path);
  if (!resolved) return a;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return a;
  a.exists = true;
  a.directory = S_ISDIR(st.st_mode);
  a.readOnly = (st.st_mode & S_IWUSR) == 0;
  a.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return a;
}

Result<void> setReadOnly(std::string_view path, bool readOnly) {
  const char* operation = readOnly ? "make read-only" : "make writable";
  ASSIGN_OR_RETURN(std::string resolved, resolveFor(path, operation));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return failure(errno, operation, resolved);
  mode_t mode = st.st_mode & 07777;
  // Read-only clears the write bits of owner, group and others; writable sets only the owner's.
  // Example: 0664 becomes 0444, and back 0644.
  mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (::chmod(resolved.c_str(), mode) != 0) return failure(errno, operation, resolved);
  return success();
}

Result<void> copyFile(std::string_view from, std::string_view to, bool failIfExists) {
  ASSIGN_OR_RETURN(std::string source, resolveFor(from, "copy"));
  const std::string operation = "copy " + quoted(source) + " to";
  ASSIGN_OR_RETURN(std::string target, resolveFor(to, operation));

  // O_NONBLOCK keeps the open from waiting on a FIFO; the regular-file check follows and blocking
  // is restored.
  int in;
  do {
    in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (in < 0 && errno == EINTR);
  if (in < 0) return failure(errno, "copy", source);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  struct stat src {};
  if (::fstat(in, &src) != 0) return failure(errno, "copy", source);
  if (!S_ISREG(src.st_mode)) return failure(errc::kAccessDenied, "copy", source, "it is not a regular file");
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

  struct stat dst {};
  if (::stat(target.c_str(), &dst) == 0) {
    // Checked before failIfExists, so copying a file onto itself always gets this error.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      return failure(errc::kSharingViolation, operation, target, "source and target are the same file");
    }
    if (failIfExists) return failure(errc::kFileExists, operation, target, "the file exists");
    if (S_ISDIR(dst.st_mode)) return failure(errc::kAccessDenied, operation, target, "it is a folder");
    if ((dst.st_mode & S_IWUSR) == 0) return failure(errc::kAccessDenied, operation, target, "it is read-only");
  }

  // 0600 keeps the half-written copy private; the source's mode is applied with fchmod once the
  // data is written.
  ASSIGN_OR_RETURN(auto sibling, createSibling(target, 0600));
  auto [out, temp] = std::move(sibling);
  Result<void> result = success();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failure(errno, "copy", source);
      break;
    }
    if (n == 0) break;
    result = writeAll(out, buffer.data(), static_cast<size_t>(n), target);
    if (!result) break;
  }
  if (result && ::fchmod(out, src.st_mode & 07777) != 0) result = failure(errno, operation, target);
  if (!result) {
    ::close(out);
    ::unlink(temp.c_str());
    return result;
  }
  // noReplace follows failIfExists, so a target that appeared during the copy is still not
  // overwritten.
  return finishSibling(out, temp, target, failIfExists, operation);
}

Result<void> moveFile(std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(std::string source, resolveFor(from, "move"));
  const std::string operation = "move " + quoted(source) + " to";
  ASSIGN_OR_RETURN(std::string target, resolveFor(to, operation));
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) return failure(errno, "move", source);
  // When both paths reach one entry under names differing only in case, the move is a rename to
  // the spelling given.
  if (sameEntry(source, target)) {
    // The target named the source, in another case: a rename to the new spelling.
    std::string given(to);
    // Backslashes become '/' so that nameOf sees '/' separators in the given spelling.
    std::replace(given.begin(), given.end(), '\\', '/');
    const std::string renamed = path::folderOf(source) + path::nameOf(given);
    if (path::nameOf(given) == path::nameOf(source)) return success();
    if (::rename(source.c_str(), renamed.c_str()) != 0) return failure(errno, operation, renamed);
    return success();
  }
  if (renameNoReplace(source.c_str(), target.c_str()) == 0) return success();
  if (errno == EEXIST) return failure(errc::kAlreadyExists, operation, target, "the file exists");
  // Only a move across file systems (EXDEV) of something other than a folder falls back to copy
  // then delete. If the delete fails, the copy stays at the target.
  if (errno != EXDEV || S_ISDIR(src.st_mode)) return failure(errno, operation, target);
  RETURN_IF_ERROR(copyFile(source, target, true));
  if (::unlink(source.c_str()) != 0) return failure(errno, "delete the moved file", source);
  return success();
}

Result<void> deleteFile(std::string_view path) {
  ASSIGN_OR_RETURN(std::string resolved, resolveFor(path, "delete"));
  struct stat st {};
  // lstat, so a symbolic link is deleted itself; read-only is checked only for regular files.
  if (::lstat(resolved.c_str(), &st) != 0) return failure(errno, "delete", resolved);
  if (S_ISDIR(st.st_mode)) return failure(errc::kAccessDenied, "delete", resolved, "it is a folder");
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    return failure(errc::kAccessDenied, "delete", resolved, "it is read-only");
  }
  if (::unlink(resolved.c_str()) != 0) return failure(errno, "delete", resolved);
  return success();
}

std::string currentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    // Doubles from 256 bytes; past 1 MiB, or on any other error, "." is returned. The largest
    // buffer tried is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> setCurrentDirectory(std::string_view path) {
  ASSIGN_OR_RETURN(std::string resolved, resolveFor(path, "change the current folder to"));
  if (::chdir(resolved.c_str()) != 0) return failure(errno, "change the current folder to", resolved);
  return success();
}

Result<std::vector<std::string>> listFolder(std::string_view folder) {
  ASSIGN_OR_RETURN(std::string resolved, resolveFor(folder, "list"));
  DIR* dir = ::opendir(resolved.c_str());
  if (!dir) return failure(errno, "list", resolved);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readFile(std::string_view path, size_t maxBytes) {
  // Share::ReadWrite takes no lock, so this read never refuses a writer.
  ASSIGN_OR_RETURN(File file, File::open(path, Access::Read, Disposition::OpenExisting, Share::ReadWrite));
  ASSIGN_OR_RETURN(uint64_t size, file.size());
  if (size > maxBytes) {
    return failure(errc::kBadFormat, "read", file.path(),
                   "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
                       " allowed");
  }
  // Read one byte past the limit to notice a file that grew after the size was taken.
  std::string data(static_cast<size_t>(size) + 1, '\0');
  ASSIGN_OR_RETURN(size_t got, file.read(data.data(), data.size()));
  // Example: maxBytes 10 and size 8 read up to 9 bytes; 9 passes since it is within 10. Size 10
  // reads up to 11, and 11 fails.
  if (got > maxBytes) {
    return failure(errc::kBadFormat, "read", file.path(),
                   "it holds more than the " + std::to_string(maxBytes) + " bytes allowed");
  }
  data.resize(got);
  return data;
}

Result<void> writeFile(std::string_view path, std::string_view data) {
  ASSIGN_OR_RETURN(std::string target, resolveFor(path, "write"));
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return failure(errc::kAccessDenied, "write", target, "it is a folder");
  if (exists && (st.st_mode & S_IWUSR) == 0) return failure(errc::kAccessDenied, "write", target, "it is read-only");
  // The new contents go to a sibling renamed over the target, so readers see either the old file
  // or the whole new one; an existing file's mode is carried over.
  ASSIGN_OR_RETURN(auto sibling, createSibling(target, 0644));
  auto [fd, temp] = std::move(sibling);
  Result<void> result = writeAll(fd, data.data(), data.size(), target);
  if (result && exists && ::fchmod(fd, st.st_mode & 07777) != 0) result = failure(errno, "write", target);
  if (!result) {
    ::close(fd);
    ::unlink(temp.c_str());
    return result;
  }
  return finishSibling(fd, temp, target, false, "write");
}

// ---- Temporary files ----

std::string tempFolder() {
  Home home = Home::current();
  Result<std::string> folder = home.sub("tmp");
  // When sub("tmp") fails, the path from file("tmp") is used instead; the result always ends in
  // '/'.
  return (folder ? *folder : home.file("tmp")) + "/";
}

namespace {

// The next number to try for a temporary name, 1..0xFFFF. The sequence starts from a seed of this process,
// taken again after a fork, so that two processes of one home start far apart.
unsigned nextTempNumber() {
  static std::mutex mutex;
  static pid_t seededPid = 0;
  static unsigned next = 0;
  // The mutex covers the statics; a new pid, on the first call or after a fork, reseeds from the
  // pid and the steady clock.
  std::lock_guard lock(mutex);
  const pid_t pid = ::getpid();
  if (pid != seededPid) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    uint64_t mix = static_cast<uint64_t>(pid) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(now);
    mix ^= mix >> 29;
    next = static_cast<unsigned>(mix % 0xFFFF);
    seededPid = pid;
  }
  // next stays in 0..0xFFFE and the result is next + 1, never 0: next 0xFFFE gives 0xFFFF and
  // wraps next to 0.
  const unsigned value = next % 0xFFFF + 1;
  next = (next + 1) % 0xFFFF;
  return value;
}

}  // namespace

Result<std::string> createTempFile(std::string_view folder, std::string_view prefix) {
  std::string base;
  // An empty folder means tempFolder(); a given folder must resolve to an existing folder.
  if (folder.empty()) {
    base = tempFolder();
  } else {
    Result<std::string> resolved = resolve(folder);
    if (!resolved || !isFolder(*resolved)) {
      return failure(errc::kPathNotFound, "create a temporary file in", folder, "no such folder");
    }
    base = *resolved;
    if (base.back() != '/') base += '/';
  }
  // Names are "<prefix><4 hex digits>.tmp" with at most 3 prefix bytes: prefix "nimbo" and number
  // 26 give "nim001A.tmp".
  prefix = prefix.substr(0, std::min<size_t>(prefix.size(), 3));
  if (prefix.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return failure(errc::kBadParameter, "create a temporary file in", base,
                   "the prefix " + quoted(prefix) + " holds a separator or NUL");
  }
  // Each attempt takes the next number; taken names and EINTR move on. The file is closed, so
  // callers reopen it by name.
  for (unsigned attempt = 0; attempt < 0xFFFF; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", nextTempNumber());
    std::string name = base + std::string(prefix) + digits + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return failure(errno, "create a temporary file in", base);
    }
    // The umask may only take bits away; the owner must still be able to write the file.
    int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      ::unlink(name.c_str());
      return failure(err, "create temporary file", name);
    }
    return name;
  }
  return failure(errc::kFileExists, "create a temporary file in", base, "all 65,535 names are in use");
}

bool flushesToDisk() {
#if defined(__SANITIZE_ADDRESS__)
  // Read at each call: a test sets it in its own process, and a flush costs far more than the look-up.
  const char* skip = std::getenv("NIMBO_TEST_NO_DISK_FLUSH");
  // Only the exact value "1" turns flushing off, read from the real environment through getenv
  // rather than the overlay. In other builds flushing is always on.
  return !(skip && std::string_view(skip) == "1");
#else
  return true;
#endif
}

}  // namespace platform::fs
