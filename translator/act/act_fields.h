// File: translator/act/act_fields.h
// The contact manager's field vocabulary: field names to the server's 16-bit field ids (FieldIdOf), the
// pseudo-fields the database object computes, and the value encodings at the server boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/automation.h"

namespace translator::act {

// FieldIdOf's answer for a name that is not in the table.
inline constexpr int32_t kUnknownFieldName = 3104;

// The id of a field name (case-sensitive; pseudo-fields, then CF_, CVF_, AF_, NHF_ and NHVF_ names, first
// match wins), or kUnknownFieldName.
int32_t FieldIdOf(std::string_view name);

// The end date that stands for a recurrence without end, and the start of an undated to-do.
inline constexpr const char* kNoEndDate = "20091230";
inline constexpr const char* kUndatedToDoDate = "20150101";
// Words that may stand before a first name in a full name.
inline constexpr const char* kTitleWords = "Dr.,Mr.,Miss,Mrs.,Ms.,Prof.,Rev.";

// Public/private: a value starting with "1" is stored as "2", anything else as "1"; read back, a server
// value starting with "2" is "1", anything else "0".
const char* EncodePublicPrivate(std::string_view value);
const char* DecodePublicPrivate(std::string_view serverValue);
// The activity type (field 25) of record kinds 0, 4 and 7: "1", "2", "0"; nullptr for any other kind.
const char* ActivityTypeOfKind(int32_t kind);
// The index of the banner colour of a priority text (0 high, 1 medium, 2 low): its decimal value capped at 2;
// a text that does not start with a digit (a negative or a word) is low.
int32_t PriorityColorIndex(std::string_view priority);

// "%d%02d%02d" and "%02d%02d" of a date value (rounded to the second); empty texts for an invalid date.
std::string DateTextOf(DATE date);
std::string TimeTextOf(DATE date);

// A phone value split at its extension marker: the upper-cased value is searched for "EXT.", else "EXT", else
// "X"; the part before (one trailing blank removed) is the phone, the rest the extension. Without a marker the
// whole upper-cased value is the phone and the extension is empty.
struct PhoneParts {
  std::string phone;
  std::string extension;
};
PhoneParts SplitPhone(std::string_view value);
// The extension field of a phone field (35 -> 80 …), or 0.
int16_t ExtensionFieldOf(int16_t phoneField);

}  // namespace translator::act
