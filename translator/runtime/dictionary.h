// File: translator/runtime/dictionary.h
// The standard field dictionary: one constant table per record kind, giving each standard field id (map code)
// its class mask, attribute flags, type letter and display name. The default field matcher reads it to
// decide which fields of two systems correspond.
#pragma once

#include <cstdint>
#include <span>

namespace translator {

struct StandardField {
  int32_t id;           // map code, ascending within a table
  uint32_t classMask;   // 0x04 may take a free field; 0x200 key field, 0x400 data field (kind 1)
  uint32_t attributes;  // 0x01000000 hidden, 0x00200000 identifier, 0x00000800 hidden but matched
  char type;            // 'A' text, 'D' date, 'T' time, 'N' number, 'B' flag
  const char* name;
};

inline constexpr uint32_t kClassTakesFreeField = 0x04;
inline constexpr uint32_t kClassKeyField = 0x200;
inline constexpr uint32_t kClassDataField = 0x400;
inline constexpr uint32_t kAttrHidden = 0x01000000;
inline constexpr uint32_t kAttrIdentifier = 0x00200000;
inline constexpr uint32_t kAttrMatchedWhenHidden = 0x00000800;
inline constexpr uint32_t kAttrInvertedFlag = 0x00400000;

inline constexpr int32_t kApplicationSpecific = 17000;
inline constexpr int32_t kFreeField = 17001;

// The table of a record kind: kinds 2, 5 and 8 share the placeholder table; a kind above 9 (or negative) has
// none (empty span).
std::span<const StandardField> StandardFieldTable(int32_t kind);

// The dictionary cursor: the selected table and the row of the last successful lookup.
class StandardFieldDictionary {
 public:
  // 0, or -1 for a kind without a table (the cursor is then unchanged). The current row becomes 0.
  int32_t SelectKind(int32_t kind);
  // The row index of id in the selected table, or -1 (logged; the current row is then unchanged).
  int32_t FindStandardField(int32_t id);

  int32_t kind() const { return kind_; }
  int32_t currentRow() const { return current_; }
  // The current row; null before a table is selected.
  const StandardField* current() const;
  std::span<const StandardField> table() const { return table_; }

 private:
  std::span<const StandardField> table_;
  int32_t current_ = 0;
  int32_t kind_ = -1;
};

}  // namespace translator

namespace translator {
// The row of id in the table of kind, or null; unlike FindStandardField it logs nothing (the matcher asks
// about every field of a list, most of which are not standard fields).
const StandardField* LookupStandardField(int32_t kind, int32_t id);
}  // namespace translator
