// File: platform/base/db_checksum.h
// Page checksums for SQLite files (internal to db.cpp).
//
// Every database the platform opens goes through one file layer ("nimbo-checksum") in front of SQLite's own:
// in a file whose header reserves kChecksumBytes at the end of each page, every page written to the file gets
// a checksum of its other bytes in those last bytes, and every page read from it is checked against it, so a
// damaged page fails the statement that reads it (SQLITE_IOERR_DATA) before anything is built on it. The
// write-ahead log is passed through byte for byte: its frames carry the log's own checksums over exactly the
// bytes SQLite wrote (a frame changed on its way would read as torn, and a replay after a crash would drop it
// with every commit after it); a page gets its checksum when the checkpoint copies it into the file. Files
// without that reserve pass through unchanged. Memory-mapped reads are turned off, so no page of the file is
// reached without the check.
#pragma once

struct sqlite3_vfs;

namespace platform::detail {

inline constexpr int kChecksumBytes = 8;
inline constexpr const char* kChecksumVfsName = "nimbo-checksum";

// Registers the layer once (not as the default); false when SQLite refused it.
bool registerChecksumVfs();

}  // namespace platform::detail
