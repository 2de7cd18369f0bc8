// File: engine/sync/records.h
// What the synchronisation core compares: the field map of a section pair (slots pairing a row of side A with
// a row of side B), canonical records (one canonical text per slot), their hashes and matching keys, and the
// byte form in which the history keeps them.
//
// Slots pair a part-1 row of A with a part-1 row of B, in A's list order: by exact map code (defaultFieldMap,
// the map of pairs made before new pairs were mapped by the matcher), or by the translator data layer's
// default matcher (matchedFieldMap, new pairs). Rows of system-specific fields (17000) and the engine's own rows
// (labels starting with '_') get no slot. The parts 2..n of a split field repeat its part-1 value and get no slot,
// but where the split field itself has no partner: then each part pairs with the other side's whole field of its
// map code (a piece slot: a note split into title and body on one side, a title and a body field on the other).
// Piece slots come after the whole fields' slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/common/field_table.h"
#include "platform/base/result.h"
#include "translator/runtime/field_list.h"

namespace cvengine::sync {

// Sides of a pair.
inline constexpr int kSideA = 0;
inline constexpr int kSideB = 1;

struct Slot {
  int32_t mapCode = 0;
  char type = 'A';          // A's type letter (the canonical form follows it)
  std::string label[2];     // the row's label on each side
  size_t row[2] = {0, 0};   // the row's position in each side's list
};

struct FieldMap {
  std::vector<Slot> slots;
  // Position of the slot of a map code, -1 when none.
  int slotOfCode(int32_t mapCode) const;
};

// The repeat of a calendar record counts as one more field: a slot with this code, type 'R' and labels no row
// has, holding the repeat's canonical text (side_driver.h), "" for none.
inline constexpr int32_t kRepeatSlotCode = -1;
inline constexpr const char* kRepeatSlotLabel = "\x01Repeat";
// Applies user-chosen partners over a map, in order: (labelA, labelB) makes the part-1 row labelA of a pair with
// the part-1 row labelB of b (a slot of either row is dropped first; the slot takes A's map code and type);
// (labelA, "") drops labelA's slot. Labels that are not part-1 rows of their list are skipped. The slots stay
// in A's list order.
void applyMapChanges(FieldMap& map, const connectors::table::FieldList& a, const connectors::table::FieldList& b,
                     const std::vector<std::pair<std::string, std::string>>& changes);

// Appends the repeat slot (maps of calendar sections).
void addRepeatSlot(FieldMap& map);

// The default map of two field lists (see the file comment).
FieldMap defaultFieldMap(const connectors::table::FieldList& a, const connectors::table::FieldList& b);
// The map the translator data layer's default matcher makes of two field lists (map codes, the rules of each
// record kind, split fields): the partners it gives part-1 rows of both lists that may hold a slot, in A's list
// order; a row it pairs with a part of a split field, or leaves alone, keeps its defaultFieldMap partner when
// that one is free (the engine carries split fields whole); piece slots follow as defaultFieldMap adds them.
// Lists the matcher cannot pair (different section types, a type without its table) get defaultFieldMap.
FieldMap matchedFieldMap(const connectors::table::FieldList& a, const connectors::table::FieldList& b);
// A field list in the translator data layer's form (the rows' names, parts, types, separators, map codes and
// attributes), as its matcher and table writer take it.
translator::FieldList translatorList(const connectors::table::FieldList& list);

// Canonical values of one record, one per slot.
using Values = std::vector<std::string>;

// Whether a slot pairs a part 2..n of a split field of `list` (side `side`): the side reads that part's piece of
// the field's whole value, and writes the whole value joined from the pieces.
bool isPieceSlot(const Slot& slot, const connectors::table::FieldList& list, int side);

// A split field of one side whose parts hold piece slots.
struct PieceGroup {
  size_t row = 0;                   // the split field's part-1 row (the whole value)
  std::vector<int32_t> separators;  // per part 2..n, its separator
  std::vector<int> slots;           // per part 2..n, its piece slot, -1 for a part without one
};
std::vector<PieceGroup> pieceGroups(const FieldMap& map, const connectors::table::FieldList& list, int side);

// The pieces of a split field's whole value (canonical text), one per part: a part whose separator is the line
// separator takes one line, the last part (or one without a separator) the rest; other separators cut at their
// character. joinPieces is its inverse: trailing empty pieces are left out, the others joined by their
// separators, so joinPieces(splitPieces(v)) == v for every canonical v (no trailing line end).
std::vector<std::string> splitPieces(std::string_view whole, const std::vector<int32_t>& separators);
std::string joinPieces(const std::vector<std::string>& pieces, const std::vector<int32_t>& separators);

// The piece slots of `group` in values, from the split field's whole value as the side holds it.
void readPieces(const FieldMap& map, const PieceGroup& group, std::string_view whole, Values& values);
// The whole value (canonical) to write for `group`: the pieces of values' slots over the pieces of the value
// the side holds (`held`, "" for a new record), so a part without a slot keeps its piece; *changed is set when
// delta flags one of the group's slots.
std::string joinedWhole(const PieceGroup& group, std::string_view held, const Values& values,
                        const std::vector<bool>* delta, bool* changed);

// The canonical text of a raw value of a field of type letter `type`: line ends "\n"; trailing blanks and
// line ends removed; flags "0"/"1" (empty, "0", "false", "no" are 0); numbers in plain decimal when they are
// one. Canonical forms serve comparison only.
std::string canonical(char type, std::string_view raw);
// canonical into out, whose room is reused (an export reads every field of every record through one string).
void canonicalInto(std::string& out, char type, std::string_view raw);
// A raw value to write from a canonical one: "\n" becomes the side's line terminator.
std::string rawValue(std::string_view canonicalText, std::string_view lineTerm);
// rawValue into out, whose room is reused.
void rawValueInto(std::string& out, std::string_view canonicalText, std::string_view lineTerm);

// 64-bit FNV-1a over the values, each followed by a separator: equal values give equal hashes.
uint64_t hashValues(const Values& values);

// hashValues of the values held in their byte form (encodeValues), without decoding them; nullopt for bytes
// that are not such a form.
std::optional<uint64_t> hashEncoded(std::string_view bytes);
// hashValues of the values held in their byte form once padded with "" or cut to `slots` (as decodeValues reads
// them); nullopt for bytes that are not such a form.
std::optional<uint64_t> hashEncoded(std::string_view bytes, size_t slots);

// The write delta of an add of values: every slot that holds a value.
std::vector<bool> addDelta(const Values& values);

// The matching key of a record of section type `sectionType`: the normalised values (trimmed, blanks folded,
// ASCII case folded) of the key slots, joined by '\x1f', a calendar record's followed by its repeat type; ""
// when every key slot is empty (no key match then).
std::string matchKey(const FieldMap& map, int32_t sectionType, const Values& values);

// The name fields of a record, normalised as matchKey does: a contact's last and first name (its company when
// both are empty), an event's start date and subject, a to-do's title, a memo's title (else its first line); ""
// when they are empty. Two records that agree on it are taken for one when nothing closer matches.
std::string nameKey(const FieldMap& map, int32_t sectionType, const Values& values);

// The byte form of values (length-prefixed texts) and back. decodeValues: errc::kBadFormat for bytes that
// are not such a form; a count different from `slots` is padded with "" or cut, so a map that gained or lost
// slots reads old history.
std::string encodeValues(const Values& values);
// The size of encodeValues(values), without making it.
size_t encodedSize(const Values& values);
platform::Result<Values> decodeValues(std::string_view bytes, size_t slots);

}  // namespace cvengine::sync
