// File: platform/module/nres.h
// The "NRES" resource container written by rescomp and embedded in a module's ".nimbo_res" ELF section, and
// the reader that finds that section in a file without loading it. Both treat their input as untrusted: every
// count, offset and length is checked against the bytes at hand before use.
//
// Container layout (all numbers little-endian):
//   0   "NRES"
//   4   u16 format version (1)
//   6   u16 reserved (0)
//   8   u32 entry count
//   12  u32 container size in bytes (the section may be longer: padding)
//   16  entries, 24 bytes each:
//         u16 kind, u16 language, u32 id (used when the name is empty),
//         u32 name offset, u32 name length, u32 data offset, u32 data size   (offsets from byte 0)
//   then names and data
// Entries are unique by kind, language and id or name (names compare ignoring ASCII case).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::res {

// Resource kinds, with their Windows numbers where they have one.
enum class Kind : uint16_t {
  kBitmap = 2,
  kIcon = 3,
  kDialog = 5,
  kString = 6,
  kRcdata = 10,
  kMessage = 11,
  kVersion = 16,
  kRegistry = 256,  // a registrar script (".rgs")
  kTypelib = 257,
};

// The keyword of a kind in bundle text and listings ("RCDATA"); "KIND<n>" for an unknown number.
NIMBO_EXPORT std::string kindName(Kind kind);

// One resource.
struct Entry {
  Kind kind = Kind::kRcdata;
  uint16_t language = 0;  // 0 = neutral
  uint32_t id = 0;        // when name is empty
  std::string name;       // non-empty for named resources
  std::string data;
};

inline constexpr uint16_t kContainerVersion = 1;
inline constexpr size_t kContainerHeaderSize = 16;
inline constexpr size_t kContainerEntrySize = 24;
// The largest container read from a file.
inline constexpr uint64_t kMaxContainerSize = 64u << 20;

// Writes entries as a container. Fails with errc::kBadParameter when it would exceed kMaxContainerSize.
NIMBO_EXPORT Result<std::string> encodeContainer(const std::vector<Entry>& entries);

// Reads a container. Errors (errc::kBadFormat) name the entry and the field: "resource container: entry 3:
// data (offset 200, size 90) runs past the end (240 bytes)".
NIMBO_EXPORT Result<std::vector<Entry>> decodeContainer(std::string_view bytes);

// Reads up to length bytes at offset of some file; fewer only at its end.
using ReadAt = std::function<Result<std::string>(uint64_t offset, size_t length)>;

// The contents of the section named section of a 64-bit little-endian ELF file of fileSize bytes, read through
// readAt. Returns an empty text when the file has no such section. A file that is not ELF, or is another class
// or byte order, gives errc::kBadFormat; header fields that point outside the file give errc::kBadFormat.
NIMBO_EXPORT Result<std::string> readElfSection(const ReadAt& readAt, uint64_t fileSize, std::string_view section);

// The resources of a file's bytes: an ELF file's ".nimbo_res" section (none: an empty list), or a bare
// container. Anything else gives errc::kBadFormat.
NIMBO_EXPORT Result<std::vector<Entry>> readResources(const ReadAt& readAt, uint64_t fileSize);

}  // namespace platform::res
