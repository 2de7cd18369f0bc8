// File: platform/registry/profile.h
// Private-profile files ("settings.ini", win.ini): sections of "key=value" lines, read and written by name.
//
//   [Connection]          ; a section header; the name ends at the first ']'
//   Port = 8080           ; blanks and tabs around the key and the value are dropped
//   URI="/cap"            ; one matching pair of surrounding " or ' is removed after that
//
// Rules shared by every call:
// - Section and key names compare without regard to ASCII case, after trimming blanks and tabs (the names
//   given by the caller are trimmed too). The first matching section holds the keys; in it the first matching
//   key wins. Lines are separated by LF, a CR before the LF is dropped; lines starting with ';' are comments.
// - The file path is resolved like every product file (platform::fs::resolve: '\' accepted, the on-disk
//   spelling of each part found ignoring case); a bare name lies in the current folder.
// - Files are input, never trusted: a file larger than kMaxFileBytes, a folder, or anything else that is not
//   a readable regular file reads as a missing file (the fallback); bytes are bytes (NUL included), and text
//   is never transcoded.
// - Writes rewrite the whole file through a temporary file beside it and a rename, under a lock held across
//   processes, so a reader sees the old or the new file, never a part, and no concurrent write is lost.
// - A file read before is not read again while it is unchanged: its text is kept with its identity (device,
//   inode, size, modification and change times), which a stat compares at each read; any change, a
//   replacement or a removal is seen at the next read. Only a path given in its on-disk spelling, and a file
//   last changed before the current tick of the file system's clock, is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::profile {

// The largest profile file read or rewritten, in bytes.
inline constexpr size_t kMaxFileBytes = 1u << 20;

// Copies the value of key in section of file into buffer, cut to buffer.size() - 1 bytes and terminated with
// a NUL, and returns the number of bytes copied before the NUL. A missing file, section or key gives fallback
// (cut the same way). In code page 932 the cut never leaves a lead byte without its trail byte (the cut moves
// one byte back instead). An empty buffer is left untouched and 0 is returned.
NIMBO_EXPORT size_t getString(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view fallback, std::span<char> buffer);

// The whole value of key in section of file, or fallback when the file, section or key is missing.
NIMBO_EXPORT std::string getString(std::string_view file, std::string_view section, std::string_view key,
                                   std::string_view fallback);

// The value of key in section of file as a number. Missing or empty: fallback. Otherwise optional blanks and
// tabs, an optional '+' or '-', then the leading decimal digits ("12abc" is 12); no digit gives 0; a number
// beyond the 32-bit range gives INT32_MAX or INT32_MIN.
NIMBO_EXPORT int32_t getInt(std::string_view file, std::string_view section, std::string_view key, int32_t fallback);

// Sets key in section of file to value. The first matching key line is replaced; else a line is added after
// the last key line of the first matching section (or its header); else the section is added at the end of
// the file. Every other byte of the file is kept; added lines end like the file's first line (LF or CR LF;
// CR LF for a file without a line end, and for a new file). A missing file is created (mode 0644 less the
// umask); a rewritten file keeps its mode.
// Refused with errc::kBadParameter, leaving the file untouched: a CR, LF or NUL in any of section, key or
// value; '=' in the key, or a key that is empty or starts with '[' or ';' (it could not be read back); ']' in
// the section, or a section ending in a lead byte without its trail byte.
// Other errors: errc::kPathNotFound (missing folder), errc::kAccessDenied (read-only file or folder, or a
// folder at the path), errc::kBadFormat (file larger than kMaxFileBytes, or another kind of non-regular
// file), errc::kSharingViolation (another writer held the file's lock for more than 10 seconds), or the code
// of the failed system call. Error texts name the file, the section and the key.
NIMBO_EXPORT Result<void> writeString(std::string_view file, std::string_view section, std::string_view key,
                                      std::string_view value);

// The path of win.ini: <home>/windows/win.ini. The folder <home>/windows is created when missing, so the
// file itself can be written at once.
NIMBO_EXPORT std::string winIni();

// The text forms of the calls above, on file contents held in memory (used by them; exposed for tests and
// fuzzing).
//
// The value of key in section of text, trimmed and unquoted as above; nullopt when the section or key is
// missing. The view points into text.
NIMBO_EXPORT std::optional<std::string_view> findValue(std::string_view text, std::string_view section,
                                                       std::string_view key);
// text with key in section set to value, by the rules of writeString (including its refusals, with
// errc::kBadParameter).
NIMBO_EXPORT Result<std::string> setValue(std::string_view text, std::string_view section, std::string_view key,
                                          std::string_view value);

}  // namespace platform::profile
