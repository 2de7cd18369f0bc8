// File: translator/runtime/field_list.h
// A field list as the translation-table file stores it: a 76-byte head and one 164-byte row per field, with
// its explicit codec. The matcher reads and writes the part number, partner, map code and attributes; every
// other byte of a row is carried unchanged.
//
// Block (76 + 164 x n bytes, little-endian): +0 s16 n, +2 s16 system id, +4 s16 section id, +6 s16 section
// type, +8 char[64] name, +72 4 bytes kept as read.
// Row (164 bytes): +0 char[32] field name, +32 char[32] display name, +64 s16 part number (1 whole or first
// part), +66 s16 partner (-1 none), +68 char type letter, +69 u8 part separator, +70 s16 tag, +72 s32 maximum
// length, +76 76 bytes kept as read, +152 s32 map code, +156 u32 attributes, +160 s32 link (index of the field
// a number field counts from, -1 none).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace translator {

inline constexpr size_t kFieldListHeadSize = 76;
inline constexpr size_t kFieldRowSize = 164;
inline constexpr uint32_t kAttrSplitPairable = 0x80;  // first part of a split field, pairable part by part

struct FieldRow {
  std::array<char, 32> name{};
  std::array<char, 32> displayName{};
  int16_t part = 1;
  int16_t partner = -1;
  char type = 'A';
  uint8_t separator = 0;
  int16_t tag = 0;
  int32_t maxLength = 0;
  std::array<uint8_t, 76> kept{};
  int32_t mapCode = 0;
  uint32_t attributes = 0;
  int32_t link = -1;

  std::string nameText() const;
  void setName(std::string_view text);
  void setDisplayName(std::string_view text);
  bool hidden() const;  // 0x01000000 without 0x800
};

struct FieldList {
  int16_t systemId = 0;
  int16_t sectionId = 0;
  int16_t sectionType = 0;
  std::array<char, 64> name{};
  std::array<uint8_t, 4> kept{};
  std::vector<FieldRow> rows;

  std::string nameText() const;
  void setName(std::string_view text);
  size_t blockSize() const { return kFieldListHeadSize + kFieldRowSize * rows.size(); }
  std::vector<uint8_t> encode() const;
  // The list of a block: nullopt when the block is shorter than its count says, the count is negative, or
  // extra bytes follow.
  static std::optional<FieldList> decode(std::span<const uint8_t> block);
  // Index of the first row with this map code, or -1.
  int32_t findCode(int32_t code) const;
};

// The field-list checksum: h = h x 31 + b over every byte (b as a signed byte), kept to 16 bits.
int16_t FieldListChecksum(std::span<const uint8_t> block);

}  // namespace translator
