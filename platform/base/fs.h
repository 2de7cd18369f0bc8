// File: platform/base/fs.h
// Files and folders. Every product file is opened through here.
//
// Path spelling: every call below first runs its path through resolve(), so "CONDNOTIFY.DLL" finds
// "CondNotify.dll", "dir\name" finds "dir/name", and a file created as "TABLES.ITB" next to an existing
// "tables.itb" opens that file instead of making a second one. Relative paths use the real current folder.
//
// Sharing: a File opened with Share::Read holds a non-blocking flock on its own open file: a writer holds it
// exclusively, a reader shared. A second opener that conflicts fails at once with errc::kSharingViolation,
// also from another process; closing the File releases the lock.
//
// Errors name the path, the operation and the reason ("cannot open 'a/x.cfg' for writing: sharing
// violation").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::fs {

// The on-disk spelling of path. '\' is accepted as a separator and the result uses '/'; repeated separators
// collapse and a trailing separator is kept. Each component takes the entry of that exact name, else the
// first entry in byte order that matches it ignoring ASCII case. A missing last component keeps the given
// spelling (so that a file can be created under it); a missing or non-folder middle component gives
// errc::kPathNotFound. "." and ".." are kept as given. An empty path gives errc::kBadParameter.
NIMBO_EXPORT Result<std::string> resolve(std::string_view path);

enum class Access { Read, Write, ReadWrite };

// The creation dispositions, with their Windows numbers.
enum class Disposition {
  CreateNew = 1,         // create; errc::kFileExists when the file exists
  CreateAlways = 2,      // create, or truncate an existing file
  OpenExisting = 3,      // open; errc::kNotFound when missing
  OpenAlways = 4,        // open, or create when missing
  TruncateExisting = 5,  // open and truncate; errc::kNotFound when missing; needs write access
};

// What other openers may do while this File is open (see the file comment). None: any other opener that asks
// for sharing fails; Read: other readers may open, writers fail; ReadWrite: no lock is taken.
enum class Share { None, Read, ReadWrite };

enum class Origin { Begin, Current, End };

// An open file. Movable, not copyable; closes itself (and drops its lock) when destroyed. Handles are not
// inherited by started processes.
class NIMBO_EXPORT File {
 public:
  // Opens path (resolved as above). Created files get mode 0644 less the umask. Opening a folder gives
  // errc::kAccessDenied; a missing folder on the way gives errc::kPathNotFound.
  static Result<File> open(std::string_view path, Access access, Disposition disposition,
                           Share share = Share::Read);

  File() = default;  // a closed file: every call fails with errc::kBadHandle
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return fd_ >= 0; }
  // The resolved path the file was opened under.
  const std::string& path() const { return path_; }

  // Reads up to buffer.size() bytes from the current position; fewer only at the end of the file (0 there).
  Result<size_t> read(std::span<std::byte> buffer);
  Result<size_t> read(void* buffer, size_t bytes);
  // Writes data at the current position and returns the count written. A count below data.size() is a
  // short write (disk full, file too large): the bytes before it are on disk and the next write reports
  // the reason. Nothing written at all is an error (errc::kDiskFull, kWriteFault…).
  Result<size_t> write(std::span<const std::byte> data);
  Result<size_t> write(const void* data, size_t bytes);
  Result<size_t> write(std::string_view text) { return write(text.data(), text.size()); }
  // Moves the position and returns the new one. A position before the start gives errc::kBadParameter.
  Result<uint64_t> seek(int64_t offset, Origin origin = Origin::Begin);
  // The current position.
  Result<uint64_t> position() const;
  // The file's size in bytes.
  Result<uint64_t> size() const;
  // Cuts or extends the file to the current position.
  Result<void> setEnd();
  // Writes the file's data through to the disk.
  Result<void> flush();
  // Closes the file; a closed file stays closed.
  void close();

 private:
  File(int fd, std::string path, Access access) : fd_(fd), path_(std::move(path)), access_(access) {}
  int fd_ = -1;
  std::string path_;
  Access access_ = Access::Read;
};

struct Attributes {
  bool exists = false;
  bool directory = false;
  bool readOnly = false;  // the owner may not write it
  uint64_t size = 0;      // 0 for folders and missing files
};

// What is at path; exists is false when nothing is (or the path cannot be reached). Symbolic links are
// followed.
NIMBO_EXPORT Attributes attributes(std::string_view path);

// Sets or clears the read-only attribute (the write permission bits).
NIMBO_EXPORT Result<void> setReadOnly(std::string_view path, bool readOnly);

// Copies the contents of from to to. The copy is written to a temporary file beside the target and renamed
// over it, so a failed copy leaves the target as it was. Copying a file onto itself (same device and inode,
// under any spelling) gives errc::kSharingViolation, as on Windows, and leaves it untouched. failIfExists: an
// existing target gives errc::kFileExists; a read-only or folder target gives errc::kAccessDenied. The copy
// keeps the source's permission bits. A missing source gives errc::kNotFound; a folder source
// errc::kAccessDenied.
NIMBO_EXPORT Result<void> copyFile(std::string_view from, std::string_view to, bool failIfExists);

// Renames from to to. An existing target gives errc::kAlreadyExists (delete it first). Works across file
// systems (copy, then delete the source).
NIMBO_EXPORT Result<void> moveFile(std::string_view from, std::string_view to);

// Deletes a file. Missing: errc::kNotFound; a folder or a read-only file: errc::kAccessDenied.
NIMBO_EXPORT Result<void> deleteFile(std::string_view path);

// The real current folder, without a trailing '/'.
NIMBO_EXPORT std::string currentDirectory();
// Changes the real current folder (process-wide).
NIMBO_EXPORT Result<void> setCurrentDirectory(std::string_view path);

// The names in folder (not "." and ".."), sorted in byte order.
NIMBO_EXPORT Result<std::vector<std::string>> listFolder(std::string_view folder);

// Reads a whole file of at most maxBytes; a larger file gives errc::kBadFormat and nothing is read past
// the limit.
NIMBO_EXPORT Result<std::string> readFile(std::string_view path, size_t maxBytes);
// Replaces a file's contents with data through a temporary file and rename: readers see the old or the new
// contents, never a part. The file keeps its permission bits; a read-only file or a folder gives
// errc::kAccessDenied. Neither call takes a sharing lock.
NIMBO_EXPORT Result<void> writeFile(std::string_view path, std::string_view data);

// The temporary folder <home>/tmp/, with a trailing '/', created (mode 0700) when missing.
NIMBO_EXPORT std::string tempFolder();

// Creates a new empty file <folder>/<prefix cut to 3 bytes><4 upper-case hex digits>.tmp, exclusively and
// with mode 0600 (the file may come to hold secrets), and returns its path. The numbers start from a seed of
// this process and count up; after 65,535 names in use the call fails with errc::kFileExists. An empty folder
// means tempFolder(). A missing folder gives errc::kPathNotFound.
NIMBO_EXPORT Result<std::string> createTempFile(std::string_view folder, std::string_view prefix);

// Whether writes are taken through to the disk where the code asks for it (File::flush, a file written whole, the
// databases' commits). Always, except in the sanitized test tree with NIMBO_TEST_NO_DISK_FLUSH=1 in the
// environment: the test main sets it, because a flush guards against losing the power, and no test cuts the power
// (the crash matrices kill processes, whose writes the kernel keeps); each flush there only waits for the disk.
// A build without the sanitizers ignores the variable.
NIMBO_EXPORT bool flushesToDisk();

}  // namespace platform::fs
