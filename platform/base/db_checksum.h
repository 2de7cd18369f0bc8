// File: platform/base/db_checksum.h
// Page checksums for SQLite files (internal to db.cpp).
//
// Every database the platform opens goes through one file layer ("nimbo-checksum") in front of SQLite's own:
// in a file whose header reserves kChecksumBytes at the end of each page, every page written (to the file or
// to its write-ahead log) gets a checksum of its other bytes in those last bytes, and every page read is
// checked against it, so a damaged page fails the statement that reads it (SQLITE_IOERR_DATA) before anything
// is built on it. Files without that reserve pass through unchanged. Memory-mapped reads are turned off, so no
// page is reached without the check.
#pragma once

struct sqlite3_vfs;

namespace platform::detail {

inline constexpr int kChecksumBytes = 8;
inline constexpr const char* kChecksumVfsName = "nimbo-checksum";

// Registers the layer once (not as the default); false when SQLite refused it.
bool registerChecksumVfs();

}  // namespace platform::detail
