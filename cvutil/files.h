// File: cvutil/files.h
// Raw file opening and writing for the session log and the modules' own files. Every mode shares the file
// for reading only (a second writer is refused at once) and gives a handle that started processes do not
// inherit.
#pragma once

#include <cstdint>

#include "platform/base/fs.h"

namespace cvutil {

// Where a failed FileOpen leaves its reason.
struct FileError {
  uint16_t kind = 0;         // unused by FileOpen, kept for callers that carry their own code here
  uint16_t systemError = 0;  // the platform error number (errc), cut to 16 bits
};

enum FileMode : int32_t {
  kFileRead = 1,       // read an existing file
  kFileCreate = 2,     // write; created, or emptied when it exists
  kFileAppend = 3,     // write; opened or created, positioned at the end
  kFileReadWrite = 4,  // read and write an existing file
};

// Opens path in mode into file. 0, or -1 with the reason in error.systemError and file closed (an unknown
// mode gives errc::kBadParameter). sourceFile and line name the caller for diagnostics only.
int32_t FileOpen(const char* path, int32_t mode, FileError& error, platform::fs::File& file,
                 const char* sourceFile, int32_t line);
// Writes text without its terminator. 0, or -1 when the write fails or is short.
int32_t FileWriteText(const char* text, platform::fs::File& file);
// Closes the file.
void FileClose(platform::fs::File& file, const char* sourceFile, int32_t line);

}  // namespace cvutil
