// File: cvutil/files.cpp
// FileOpen and friends over platform::fs::File.
#include "cvutil/files.h"

#include <cstring>

namespace cvutil {

// Maps each FileMode to an access and disposition pair and always shares the file for reading
// only. sourceFile and line are accepted but unused.
int32_t FileOpen(const char* path, int32_t mode, FileError& error, platform::fs::File& file,
                 const char* /*sourceFile*/, int32_t /*line*/) {
  using platform::fs::Access;
  using platform::fs::Disposition;
  // Closing first keeps the header's promise: on every failure path below, the caller's file is
  // left closed, even when it held an earlier handle.
  file.close();
  Access access;
  Disposition disposition;
  switch (mode) {
    case kFileRead: access = Access::Read; disposition = Disposition::OpenExisting; break;
    case kFileCreate: access = Access::Write; disposition = Disposition::CreateAlways; break;
    case kFileAppend: access = Access::Write; disposition = Disposition::OpenAlways; break;
    case kFileReadWrite: access = Access::ReadWrite; disposition = Disposition::OpenExisting; break;
    // An unknown mode is refused before the path is looked at, so mode 5 reports kBadParameter
    // even for a valid path.
    default:
      error.systemError = static_cast<uint16_t>(platform::errc::kBadParameter);
      return -1;
  }
  if (path == nullptr || path[0] == '\0') {
    error.systemError = static_cast<uint16_t>(platform::errc::kBadParameter);
    return -1;
  }
  auto opened = platform::fs::File::open(path, access, disposition, platform::fs::Share::Read);
  if (!opened) {
    error.systemError = static_cast<uint16_t>(opened.code());
    return -1;
  }
  // OpenAlways keeps the existing contents, so append mode must seek to the end itself. If the
  // seek fails, file stays closed.
  if (mode == kFileAppend) {
    auto end = opened->seek(0, platform::fs::Origin::End);
    if (!end) {
      error.systemError = static_cast<uint16_t>(end.code());
      return -1;
    }
  }
  // The caller's file receives the handle only after every step has succeeded.
  file = std::move(*opened);
  return 0;
}

// A null text is -1 and an empty text is 0 without any write call. A short write counts as a
// failure just like an error.
int32_t FileWriteText(const char* text, platform::fs::File& file) {
  if (text == nullptr) return -1;
  size_t length = std::strlen(text);
  if (length == 0) return 0;
  auto written = file.write(text, length);
  return written && *written == length ? 0 : -1;
}

void FileClose(platform::fs::File& file, const char* /*sourceFile*/, int32_t /*line*/) { file.close(); }

}  // namespace cvutil
