// The handheld choices record (see handheld_choices.h).
#include "connectors/common/handheld_choices.h"

#include <string>

namespace connectors {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Little-endian: bytes 01 02 00 00 give 0x201 (513). The caller must make sure four bytes exist at
// at.
uint32_t readU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Appends v low byte first, the byte order readU32 reads.
void writeU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Takes uint64_t so a size_t entry count is compared without narrowing. Entries may not outnumber
// creator slots, and slots may not exceed kMaxHandheldChoices. Because of both bounds, the entry
// count is also at most kMaxHandheldChoices.
Result<void> checkCounts(uint64_t entries, uint64_t creators) {
  if (entries > creators) {
    return Error(errc::kBadParameter, "handheld choices: " + std::to_string(entries) + " entries but only " +
                                          std::to_string(creators) + " creator slots");
  }
  if (creators > kMaxHandheldChoices) {
    return Error(errc::kBadParameter, "handheld choices: " + std::to_string(creators) +
                                          " creator slots, more than " + std::to_string(kMaxHandheldChoices));
  }
  return platform::success();
}

}  // namespace

Result<std::vector<uint8_t>> encodeHandheldChoices(const HandheldChoices& choices) {
  RETURN_IF_ERROR(checkCounts(choices.entries.size(), choices.creatorCount));
  std::vector<uint8_t> out;
  // The header is three words: entry count, creator slots, then a zero. Each entry is three words:
  // code, enabled as 1 or 0, then a zero. Fewer entries than creator slots is allowed.
  out.reserve(kChoicesHeaderSize + choices.entries.size() * kChoiceEntrySize);
  writeU32(out, static_cast<uint32_t>(choices.entries.size()));
  writeU32(out, choices.creatorCount);
  writeU32(out, 0);
  for (const HandheldChoice& e : choices.entries) {
    writeU32(out, e.code);
    writeU32(out, e.enabled ? 1 : 0);
    writeU32(out, 0);
  }
  return out;
}

Result<HandheldChoices> decodeHandheldChoices(std::span<const uint8_t> bytes) {
  if (bytes.size() < kChoicesHeaderSize) {
    return Error(errc::kBadFormat, "handheld choices: the header needs 12 bytes, " + std::to_string(bytes.size()) +
                                       " given");
  }
  // The counts are checked before need is computed, so need is bounded by kMaxHandheldChoices
  // entries. Bytes past need are ignored.
  const uint32_t count = readU32(bytes, 0);
  HandheldChoices out;
  out.creatorCount = readU32(bytes, 4);
  RETURN_IF_ERROR(checkCounts(count, out.creatorCount));
  const size_t need = kChoicesHeaderSize + size_t{count} * kChoiceEntrySize;
  if (bytes.size() < need) {
    return Error(errc::kBadFormat, "handheld choices: " + std::to_string(count) + " entries need " +
                                       std::to_string(need) + " bytes, " + std::to_string(bytes.size()) + " given");
  }
  out.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kChoicesHeaderSize + size_t{i} * kChoiceEntrySize;
    HandheldChoice e;
    // Only the low 16 bits of the code word are kept, and any nonzero enabled word reads as true.
    // The third word of each entry is not read.
    e.code = static_cast<uint16_t>(readU32(bytes, at) & 0xFFFF);
    e.enabled = readU32(bytes, at + 4) != 0;
    out.entries.push_back(e);
  }
  return out;
}

Result<HandheldChoices> readHandheldChoices(const void* record) {
  if (record == nullptr) return Error(errc::kBadParameter, "handheld choices: no record given");
  const auto* bytes = static_cast<const uint8_t*>(record);
  // The header is read straight from the record to learn its length. Then checkCounts bounds the
  // span handed to decodeHandheldChoices, which repeats the same checks.
  std::span<const uint8_t> header(bytes, kChoicesHeaderSize);
  const uint32_t count = readU32(header, 0);
  RETURN_IF_ERROR(checkCounts(count, readU32(header, 4)));
  return decodeHandheldChoices(std::span<const uint8_t>(bytes, kChoicesHeaderSize + size_t{count} * kChoiceEntrySize));
}

}  // namespace connectors
