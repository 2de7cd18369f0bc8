// The field-list block codec.
#include "translator/runtime/field_list.h"

#include <algorithm>
#include <cstring>

#include "translator/runtime/dictionary.h"
#include "translator/runtime/internal/bytes.h"

namespace translator {

using internal::FieldReader;
using internal::FieldWriter;

namespace {
// Reads at most N bytes and stops at the first NUL, so a 32-byte name holding "ABC" and then zeros
// gives "ABC", and an array with no NUL gives all N bytes.
template <size_t N>
std::string textOf(const std::array<char, N>& a) {
  return std::string(a.data(), strnlen(a.data(), N));
}
template <size_t N>
void setText(std::array<char, N>& a, std::string_view s) {
  // Clearing the whole array first means no stale bytes from an earlier, longer text remain after
  // the copy.
  a.fill(0);
  // Copies at most N - 1 bytes, so the last byte always stays NUL; a 40-character text stored in a
  // 32-byte name keeps only its first 31 characters.
  std::memcpy(a.data(), s.data(), std::min(s.size(), N - 1));
}
}  // namespace

std::string FieldRow::nameText() const { return textOf(name); }
void FieldRow::setName(std::string_view text) { setText(name, text); }
void FieldRow::setDisplayName(std::string_view text) { setText(displayName, text); }
bool FieldRow::hidden() const {
  // A row with the hidden bit counts as visible again when the matched-when-hidden bit is also
  // set.
  return (attributes & kAttrHidden) != 0 && (attributes & kAttrMatchedWhenHidden) == 0;
}

std::string FieldList::nameText() const { return textOf(name); }
void FieldList::setName(std::string_view text) { setText(name, text); }

// A linear scan where the first row with the code wins, so later duplicates of a code are never
// found.
int32_t FieldList::findCode(int32_t code) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].mapCode == code) return static_cast<int32_t>(i);
  }
  return -1;
}

std::vector<uint8_t> FieldList::encode() const {
  // The buffer is zero-filled and sized from the row count, so any byte the writer does not touch
  // stays zero.
  std::vector<uint8_t> out(blockSize(), 0);
  FieldWriter w(out);
  w.s16(0, static_cast<int16_t>(rows.size()));
  w.s16(2, systemId);
  w.s16(4, sectionId);
  w.s16(6, sectionType);
  // Copies all 64 bytes of the name array, including the NUL padding after the text.
  w.raw(8, name.data(), name.size());
  w.raw(72, kept.data(), kept.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const FieldRow& r = rows[i];
    // Row i starts after the head at 76 + 164 x i; row 2, for example, starts at byte 404.
    size_t at = kFieldListHeadSize + kFieldRowSize * i;
    w.raw(at, r.name.data(), 32);
    w.raw(at + 32, r.displayName.data(), 32);
    w.s16(at + 64, r.part);
    w.s16(at + 66, r.partner);
    w.u8(at + 68, static_cast<uint8_t>(r.type));
    w.u8(at + 69, r.separator);
    w.s16(at + 70, r.tag);
    w.s32(at + 72, r.maxLength);
    w.raw(at + 76, r.kept.data(), r.kept.size());
    w.s32(at + 152, r.mapCode);
    w.u32(at + 156, r.attributes);
    w.s32(at + 160, r.link);
  }
  return out;
}

std::optional<FieldList> FieldList::decode(std::span<const uint8_t> block) {
  FieldReader r(block);
  int16_t n = r.s16(0);
  // The count is read first, and the block is refused unless its size is exactly the head plus one
  // row per counted field; a count of 3 needs exactly 76 + 3 x 164 = 568 bytes.
  if (r.failed() || block.size() < kFieldListHeadSize || n < 0 ||
      block.size() != kFieldListHeadSize + kFieldRowSize * static_cast<size_t>(n)) {
    return std::nullopt;
  }
  FieldList list;
  list.systemId = r.s16(2);
  list.sectionId = r.s16(4);
  list.sectionType = r.s16(6);
  r.raw(8, list.name.data(), 64);
  r.raw(72, list.kept.data(), 4);
  // The rows are default-constructed here and then every field of each row is overwritten from the
  // block.
  list.rows.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < list.rows.size(); ++i) {
    FieldRow& row = list.rows[i];
    size_t at = kFieldListHeadSize + kFieldRowSize * i;
    r.raw(at, row.name.data(), 32);
    r.raw(at + 32, row.displayName.data(), 32);
    row.part = r.s16(at + 64);
    row.partner = r.s16(at + 66);
    row.type = static_cast<char>(r.u8(at + 68));
    row.separator = r.u8(at + 69);
    row.tag = r.s16(at + 70);
    row.maxLength = r.s32(at + 72);
    r.raw(at + 76, row.kept.data(), 76);
    row.mapCode = r.s32(at + 152);
    row.attributes = r.u32(at + 156);
    row.link = r.s32(at + 160);
  }
  return list;
}

int16_t FieldListChecksum(std::span<const uint8_t> block) {
  uint16_t h = 0;
  // Each byte is sign-extended before it is added, so 0xFF adds 0xFFFF (that is, -1); the sum
  // wraps at 16 bits. For the bytes {1, 2}, h goes 1, then 31 + 2 = 33.
  for (uint8_t b : block) h = static_cast<uint16_t>(h * 31u + static_cast<uint16_t>(static_cast<int8_t>(b)));
  return static_cast<int16_t>(h);
}

}  // namespace translator
