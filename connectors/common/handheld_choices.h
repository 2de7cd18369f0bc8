// File: connectors/common/handheld_choices.h
// The choices record the engine hands the handheld connector's options (IConnectorOptions2::
// ApplyHandheldOptions): which handheld applications the product synchronises. Both sides use this one codec.
//
// Layout, little-endian as the 32-bit host writes it:
//   u32 entry count
//   u32 creator count   slots of the creator list the options build; at least the entry count
//   u32 (not read)      written 0
//   entry count entries of 12 bytes each:
//     u16 application code (0 date book, 3 address book, 4 to-do list, 6 memo pad, 7 mail, 9 expense),
//         padded with two zero bytes to 32 bits
//     u32 enabled flag (non-zero: the product synchronises this application)
//     u32 (not read)    written 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"

namespace connectors {

struct HandheldChoice {
  uint16_t code = 0;  // application code
  bool enabled = false;
  bool operator==(const HandheldChoice&) const = default;
};

struct HandheldChoices {
  uint32_t creatorCount = 0;  // at least entries.size()
  std::vector<HandheldChoice> entries;
  bool operator==(const HandheldChoices&) const = default;
};

inline constexpr size_t kChoicesHeaderSize = 12;
inline constexpr size_t kChoiceEntrySize = 12;
// More entries or creator slots than a handheld has applications many times over is refused, so a wild count
// never drives a read or an allocation.
inline constexpr uint32_t kMaxHandheldChoices = 64;

// The record's bytes. Errors (errc::kBadParameter, naming the numbers): a creator count below the entry count,
// or either above kMaxHandheldChoices.
platform::Result<std::vector<uint8_t>> encodeHandheldChoices(const HandheldChoices& choices);

// Reads a record of bytes.size() bytes. Errors: errc::kBadFormat when the bytes end before the header or
// before the last entry the count announces; errc::kBadParameter for an entry count above the creator count
// or either above kMaxHandheldChoices. Bytes after the last entry are not read.
platform::Result<HandheldChoices> decodeHandheldChoices(std::span<const uint8_t> bytes);

// Reads a record given only by its address (the COM call carries no size): the header first, its counts
// checked as above, then exactly the entries it announces. A null record: errc::kBadParameter.
platform::Result<HandheldChoices> readHandheldChoices(const void* record);

}  // namespace connectors
