// Field map, canonical values, hashes, keys and the history's byte form.
#include "engine/sync/records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "translator/runtime/field_list.h"
#include "translator/runtime/field_matcher.h"

namespace cvengine::sync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

// Linear search that returns the index of the first slot with this map code, or -1 when none has
// it; callers test for >= 0 and against the values' size before they index.
int FieldMap::slotOfCode(int32_t mapCode) const {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].mapCode == mapCode) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// A row can be paired only when it is part 1 (a whole field or the head of a split one), its map
// code is neither 0 nor the system-specific code, and its label does not start with an underscore.
bool mappable(const connectors::table::Field& f) {
  return f.part == 1 && f.mapCode != connectors::table::kSystemSpecificMapCode && f.mapCode != 0 &&
         !(f.label.size() > 0 && f.label[0] == '_');
}

}  // namespace

// The slots of whole fields paired by exact map code.
FieldMap wholeFieldMap(const connectors::table::FieldList& a, const connectors::table::FieldList& b) {
  FieldMap map;
  // usedB lets each b row join at most one slot. Because a's rows are walked in order, slots
  // follow a's row order and the first free b row with the same code wins. For example, with two a
  // rows of code 5 and one b row of code 5, only the first a row gets a slot.
  std::vector<bool> usedB(b.fields.size(), false);
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const connectors::table::Field& fa = a.fields[i];
    if (!mappable(fa)) continue;
    for (size_t j = 0; j < b.fields.size(); ++j) {
      const connectors::table::Field& fb = b.fields[j];
      if (usedB[j] || !mappable(fb) || fb.mapCode != fa.mapCode) continue;
      usedB[j] = true;
      Slot s;
      s.mapCode = fa.mapCode;
      s.type = fa.type;
      s.label[0] = fa.label;
      s.label[1] = fb.label;
      s.row[0] = i;
      s.row[1] = j;
      map.slots.push_back(std::move(s));
      break;
    }
  }
  return map;
}

// Appends the piece slots: each part 2..n of a split field whose part-1 row holds no slot, paired with the
// other side's whole field of its map code when that one holds none either. They come after the whole fields'
// slots, so the positions of those in histories kept before stay.
void addPieceSlots(FieldMap& map, const connectors::table::FieldList& a, const connectors::table::FieldList& b) {
  const connectors::table::FieldList* lists[2] = {&a, &b};
  // Runs once for each side, so the pieces of a split field on either list can be paired. Slots
  // pushed while handling side A already count as taken for side B.
  for (int side = 0; side < 2; ++side) {
    const auto& own = lists[side]->fields;
    const auto& other = lists[1 - side]->fields;
    // Tells whether any slot already uses this row on side s; it scans every slot on each call.
    auto taken = [&](int s, size_t row) {
      return std::any_of(map.slots.begin(), map.slots.end(), [&](const Slot& slot) { return slot.row[s] == row; });
    };
    for (size_t first = 0; first < own.size(); ++first) {
      // Only split fields whose head row holds no slot are handled here, so a field already paired
      // whole never has its parts mapped separately.
      if (own[first].part != 1 || taken(side, first)) continue;
      // A field's pieces are the rows right after its head with part > 1 and the same label; the
      // loop stops at the first row that breaks that run.
      for (size_t p = first + 1; p < own.size() && own[p].part > 1 && own[p].label == own[first].label; ++p) {
        const auto& piece = own[p];
        // Pieces are filtered by code alone, because mappable would reject every piece for having
        // part > 1.
        if (piece.mapCode == 0 || piece.mapCode == connectors::table::kSystemSpecificMapCode) continue;
        for (size_t j = 0; j < other.size(); ++j) {
          if (!mappable(other[j]) || other[j].mapCode != piece.mapCode || taken(1 - side, j)) continue;
          Slot s;
          s.mapCode = piece.mapCode;
          // The slot's type always comes from side A's row, whichever side holds the piece.
          s.type = side == kSideA ? piece.type : other[j].type;
          s.label[side] = piece.label;
          s.label[1 - side] = other[j].label;
          s.row[side] = p;
          s.row[1 - side] = j;
          map.slots.push_back(std::move(s));
          // Each piece takes at most one partner, the first free one in the other list's order.
          break;
        }
      }
    }
  }
}

FieldMap defaultFieldMap(const connectors::table::FieldList& a, const connectors::table::FieldList& b) {
  // Whole-field slots come first and piece slots after them, so adding pieces never moves a whole
  // field's slot index.
  FieldMap map = wholeFieldMap(a, b);
  addPieceSlots(map, a, b);
  return map;
}

// Copies each connector row into the translator's row form in the same order, so row i refers to
// the same field in both lists. Ids and part are narrowed to 16 bits and the separator to 8 bits.
translator::FieldList translatorList(const connectors::table::FieldList& in) {
  translator::FieldList out;
  out.systemId = static_cast<int16_t>(in.systemId);
  out.sectionId = static_cast<int16_t>(in.sectionId);
  out.sectionType = static_cast<int16_t>(in.sectionType);
  out.setName(in.name);
  for (const auto& f : in.fields) {
    translator::FieldRow row;
    row.setName(f.label);
    row.setDisplayName(f.name);
    row.part = static_cast<int16_t>(f.part);
    row.type = f.type;
    row.separator = static_cast<uint8_t>(f.separator);
    row.mapCode = f.mapCode;
    row.attributes = f.attributes;
    out.rows.push_back(row);
  }
  return out;
}

FieldMap matchedFieldMap(const connectors::table::FieldList& a, const connectors::table::FieldList& b) {
  translator::FieldList la = translatorList(a), lb = translatorList(b);
  // Whenever the section types differ or the matcher returns non-zero, the exact map-code pairing
  // of defaultFieldMap is used instead.
  if (a.sectionType != b.sectionType || translator::MatchFieldLists(la, lb) != 0) return defaultFieldMap(a, b);
  // The matcher's partners of whole rows; a row it pairs with a part of a split field, or leaves alone, keeps
  // its exact map-code partner (the engine carries split fields whole and splits them itself).
  std::vector<int> partner(a.fields.size(), -1);
  std::vector<bool> takenB(b.fields.size(), false);
  // Keeps the matcher's partner for each a row, but drops partners that are out of range or that
  // sit on a row mappable rejects, such as a part of a split field.
  for (size_t i = 0; i < a.fields.size() && i < la.rows.size(); ++i) {
    const int16_t j = la.rows[i].partner;
    if (j < 0 || size_t(j) >= b.fields.size() || !mappable(a.fields[i]) || !mappable(b.fields[size_t(j)])) continue;
    partner[i] = j;
    takenB[size_t(j)] = true;
  }
  // Exact map-code pairs fill only the a rows the matcher left unpaired, and only while the b row
  // is still free. If the matcher paired a0 with b2, an exact pair a1–b2 is skipped, while a1–b3
  // is added.
  for (const Slot& exact : wholeFieldMap(a, b).slots) {
    if (partner[exact.row[0]] < 0 && !takenB[exact.row[1]]) {
      partner[exact.row[0]] = static_cast<int>(exact.row[1]);
      takenB[exact.row[1]] = true;
    }
  }
  FieldMap map;
  // Slots are built in a's row order, and their map code and type are taken from the a row.
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (partner[i] < 0) continue;
    const size_t j = size_t(partner[i]);
    Slot s;
    s.mapCode = a.fields[i].mapCode;
    s.type = a.fields[i].type;
    s.label[0] = a.fields[i].label;
    s.label[1] = b.fields[j].label;
    s.row[0] = i;
    s.row[1] = j;
    map.slots.push_back(std::move(s));
  }
  addPieceSlots(map, a, b);
  return map;
}

// The repeat slot never counts as a piece. Any other slot is a piece on this side when its row
// there exists and has part > 1.
bool isPieceSlot(const Slot& slot, const connectors::table::FieldList& list, int side) {
  const size_t row = slot.row[side];
  return slot.mapCode != kRepeatSlotCode && row < list.fields.size() && list.fields[row].part > 1;
}

// Groups one side's piece slots by their split field. Each group holds the head row, the
// separators of parts 2..n, and the slot index of each part, or -1 for a part with no slot.
std::vector<PieceGroup> pieceGroups(const FieldMap& map, const connectors::table::FieldList& list, int side) {
  std::vector<PieceGroup> groups;
  const auto& rows = list.fields;
  for (size_t s = 0; s < map.slots.size(); ++s) {
    if (!isPieceSlot(map.slots[s], list, side)) continue;
    const size_t partRow = map.slots[s].row[side];
    size_t first = partRow;
    while (first > 0 && rows[first].part > 1) --first;
    // Steps back to the head row first; a piece whose run does not start at a part-1 row with the
    // same label is skipped.
    if (rows[first].part != 1 || rows[first].label != rows[partRow].label) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const PieceGroup& x) { return x.row == first; });
    // A group is built the first time one of its pieces is seen, with every part set to -1, so
    // parts without a slot stay -1.
    if (g == groups.end()) {
      PieceGroup n;
      n.row = first;
      for (size_t p = first + 1; p < rows.size() && rows[p].part > 1 && rows[p].label == rows[first].label; ++p) {
        n.separators.push_back(rows[p].separator);
        n.slots.push_back(-1);
      }
      groups.push_back(std::move(n));
      g = groups.end() - 1;
    }
    // The row right after the head is index 0. For example, with the head at row 4, the piece at
    // row 6 has index 1.
    const size_t index = partRow - first - 1;
    if (index < g->slots.size()) g->slots[index] = static_cast<int>(s);
  }
  return groups;
}

namespace {

// The character a part's separator stands for in canonical text: the line separator is a line end.
char separatorChar(int32_t separator) {
  return separator == connectors::table::kLineSeparator ? '\n' : static_cast<char>(separator);
}

}  // namespace

// Cuts the text into exactly separators.size() pieces; piece k ends at the first character of
// separators[k] after the cursor. The last piece, or one with a zero separator, takes the rest,
// and pieces past the end of the text stay empty. For example, "a,b,c" with separators {',', ','}
// gives "a" and "b,c".
std::vector<std::string> splitPieces(std::string_view whole, const std::vector<int32_t>& separators) {
  std::vector<std::string> pieces(separators.size());
  size_t cursor = 0;
  for (size_t k = 0; k < separators.size() && cursor < whole.size(); ++k) {
    const bool last = k + 1 == separators.size() || separators[k] == 0;
    const size_t end = last ? std::string_view::npos : whole.find(separatorChar(separators[k]), cursor);
    if (end == std::string_view::npos) {
      pieces[k] = whole.substr(cursor);
      break;
    }
    pieces[k] = whole.substr(cursor, end - cursor);
    cursor = end + 1;
  }
  return pieces;
}

std::string joinPieces(const std::vector<std::string>& pieces, const std::vector<int32_t>& separators) {
  // Trailing empty pieces are dropped, but inner empty ones are kept so that later pieces stay in
  // their positions.
  size_t used = pieces.size();
  while (used > 0 && pieces[used - 1].empty()) --used;
  std::string whole;
  for (size_t k = 0; k < used; ++k) {
    if (k > 0) {
      // The text between piece k-1 and piece k is separators[k-1], matching splitPieces; a zero or
      // missing separator joins with a line end. For example, {"a","","c",""} with {',', ';', ','}
      // gives "a,;c".
      const int32_t sep = k - 1 < separators.size() ? separators[k - 1] : 0;
      whole += sep == 0 ? '\n' : separatorChar(sep);
    }
    whole += pieces[k];
  }
  return whole;
}

void readPieces(const FieldMap& map, const PieceGroup& group, std::string_view whole, Values& values) {
  // The whole value is canonicalised as text before it is split, and each mapped piece is then
  // canonicalised as its own slot's type. Parts without a slot are read and discarded.
  const std::vector<std::string> pieces = splitPieces(canonical('A', whole), group.separators);
  for (size_t k = 0; k < group.slots.size(); ++k) {
    const int slot = group.slots[k];
    if (slot >= 0 && size_t(slot) < values.size()) values[size_t(slot)] = canonical(map.slots[size_t(slot)].type, pieces[k]);
  }
}

std::string joinedWhole(const PieceGroup& group, std::string_view held, const Values& values,
                        const std::vector<bool>* delta, bool* changed) {
  // Starts from the held value's pieces, so parts that have no slot keep their held text while
  // mapped parts take the new values.
  std::vector<std::string> pieces = splitPieces(canonical('A', held), group.separators);
  for (size_t k = 0; k < group.slots.size(); ++k) {
    const int slot = group.slots[k];
    if (slot < 0 || size_t(slot) >= values.size()) continue;
    pieces[k] = values[size_t(slot)];
    // Sets *changed when delta marks any slot of the group but never clears it, so the caller must
    // clear it first. Either pointer may be null.
    if (changed && delta && size_t(slot) < delta->size() && (*delta)[size_t(slot)]) *changed = true;
  }
  return joinPieces(pieces, group.separators);
}

void applyMapChanges(FieldMap& map, const connectors::table::FieldList& a, const connectors::table::FieldList& b,
                     const std::vector<std::pair<std::string, std::string>>& changes) {
  // Labels are looked up only among part-1 rows; a change whose A label, or non-empty B label, has
  // no such row is skipped.
  auto rowOf = [](const connectors::table::FieldList& list, const std::string& label) -> int {
    for (size_t i = 0; i < list.fields.size(); ++i) {
      if (list.fields[i].label == label && list.fields[i].part == 1) return static_cast<int>(i);
    }
    return -1;
  };
  for (const auto& change : changes) {
    const std::string& labelA = change.first;  // named references: lambdas below use them
    const std::string& labelB = change.second;
    const int ra = rowOf(a, labelA);
    const int rb = labelB.empty() ? -1 : rowOf(b, labelB);
    if (ra < 0 || (!labelB.empty() && rb < 0)) continue;
    // Removes every non-repeat slot that uses labelA on side A, or labelB on side B when pairing,
    // so each label ends up in at most one slot.
    std::erase_if(map.slots, [&](const Slot& s) {
      return s.mapCode != kRepeatSlotCode && (s.label[0] == labelA || (rb >= 0 && s.label[1] == labelB));
    });
    // An empty B label only unpairs the A field.
    if (rb < 0) continue;
    Slot s;
    s.mapCode = a.fields[ra].mapCode;
    s.type = a.fields[ra].type;
    s.label[0] = labelA;
    s.label[1] = labelB;
    s.row[0] = static_cast<size_t>(ra);
    s.row[1] = static_cast<size_t>(rb);
    // The new slot goes before the first non-repeat slot with a later A row, or at the end when
    // there is none, which keeps the A-row order the builders make.
    auto at = std::find_if(map.slots.begin(), map.slots.end(),
                           [&](const Slot& o) { return o.mapCode != kRepeatSlotCode && o.row[0] > s.row[0]; });
    map.slots.insert(at, std::move(s));
  }
}

void addRepeatSlot(FieldMap& map) {
  // At most one repeat slot exists; it is appended last and its rows are not set here. Its type
  // 'R' falls through to the default case of canonicalInto.
  if (map.slotOfCode(kRepeatSlotCode) >= 0) return;
  Slot s;
  s.mapCode = kRepeatSlotCode;
  s.type = 'R';
  s.label[0] = s.label[1] = kRepeatSlotLabel;
  map.slots.push_back(std::move(s));
}

std::string canonical(char type, std::string_view raw) {
  std::string out;
  canonicalInto(out, type, raw);
  return out;
}

// Writes into the caller's string so its buffer can be reused across many values.
void canonicalInto(std::string& out, char type, std::string_view raw) {
  // Most fields of a record are empty: their canonical value at once (a flag's is "0").
  if (raw.empty()) {
    if (type == 'B') {
      out.assign(1, '0');
    } else {
      out.clear();
    }
    return;
  }
  // Line ends become "\n" ("\r\n" and a lone "\r" alike); a value without a carriage return is copied whole.
  if (std::memchr(raw.data(), '\r', raw.size()) == nullptr) {
    out.assign(raw);
  } else {
    out.clear();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        out += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        out += raw[i];
      }
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t')) out.pop_back();
  switch (type) {
    // Any text other than empty, "0", "false" or "no" (in any case) becomes "1". For example, "No"
    // gives "0" and " yes" gives "1".
    case 'B': {
      std::string lower = out;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool off = lower.empty() || lower == "0" || lower == "false" || lower == "no";
      out.assign(1, off ? '0' : '1');
      return;
    }
    // Leading spaces are skipped. If the rest parses wholly as a long long, it is rewritten in
    // plain form: "007" gives "7" and "-0" gives "0". Text that does not fully parse, or
    // overflows, is kept with its leading spaces.
    case 'N': {
      size_t start = out.find_first_not_of(' ');
      if (start == std::string::npos) {
        out.clear();
        return;
      }
      long long v = 0;
      auto [p, ec] = std::from_chars(out.data() + start, out.data() + out.size(), v);
      if (ec == std::errc() && p == out.data() + out.size()) out = std::to_string(v);
      return;
    }
    default:
      return;
  }
}

std::string rawValue(std::string_view text, std::string_view lineTerm) {
  std::string out;
  rawValueInto(out, text, lineTerm);
  return out;
}

// Turns the canonical "\n" line ends into lineTerm, so "a\nb" with "\r\n" gives "a\r\nb". Text is
// copied unchanged when lineTerm is "\n" or the text has no line end.
void rawValueInto(std::string& out, std::string_view text, std::string_view lineTerm) {
  if (lineTerm == "\n" || std::memchr(text.data(), '\n', text.size()) == nullptr) {
    out.assign(text);
    return;
  }
  out.clear();
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += lineTerm;
    } else {
      out += c;
    }
  }
}

// Uses FNV-1a over each value's bytes and mixes in 0x1f after every value, so value boundaries
// count: {"ab",""} and {"a","b"} hash differently. hashOne must stay the same step.
uint64_t hashValues(const Values& values) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string& v : values) {
    for (unsigned char c : v) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0x1f;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// Calls each(value) for the values held in a byte form (encodeValues), the first `most` of them; the count of
// values it was called for, or nullopt for bytes that are not such a form (the values past `most` are checked too,
// as decodeValues checks them).
template <typename Each>
std::optional<size_t> forEachEncoded(std::string_view bytes, size_t most, const Each& each) {
  size_t i = 0, count = 0;
  while (i < bytes.size()) {
    size_t colon = bytes.find(':', i);
    // Each value is written as a decimal length of 1 to 10 digits, a colon, and then that many
    // bytes. For example, "3:abc0:" holds "abc" and "".
    if (colon == std::string_view::npos || colon == i || colon - i > 10) return std::nullopt;
    size_t n = 0;
    auto [p, ec] = std::from_chars(bytes.data() + i, bytes.data() + colon, n);
    // The digits must parse completely, and the stated length must fit in the bytes that remain.
    if (ec != std::errc() || p != bytes.data() + colon || n > bytes.size() - colon - 1) return std::nullopt;
    if (count < most) {
      each(bytes.substr(colon + 1, n));
      ++count;
    }
    i = colon + 1 + n;
  }
  return count;
}

void hashOne(uint64_t& h, std::string_view v) {
  for (unsigned char c : v) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= 0x1f;
  h *= 1099511628211ull;
}

}  // namespace

// Gives the same hash as hashValues over the decoded values without building the strings, and
// nullopt for malformed bytes.
std::optional<uint64_t> hashEncoded(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  if (!forEachEncoded(bytes, SIZE_MAX, [&](std::string_view v) { hashOne(h, v); })) return std::nullopt;
  return h;
}

// Hashes as if the bytes had been decoded to `slots` values, matching decodeValues' resize: values
// past `slots` are dropped and missing ones hash as empty. Two stored values with slots = 4 add
// two empty values.
std::optional<uint64_t> hashEncoded(std::string_view bytes, size_t slots) {
  uint64_t h = 1469598103934665603ull;
  auto count = forEachEncoded(bytes, slots, [&](std::string_view v) { hashOne(h, v); });
  if (!count) return std::nullopt;
  for (size_t i = *count; i < slots; ++i) hashOne(h, {});
  return h;
}

// Marks every non-empty value as set and every empty one as not set.
std::vector<bool> addDelta(const Values& values) {
  std::vector<bool> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = !values[i].empty();
  return out;
}

namespace {

// Lower-cases ASCII letters, drops leading and trailing whitespace and collapses each inner run of
// blanks to one space; bytes of 0x80 and above are kept. For example, "  Ann \t Lee\n" gives "ann
// lee".
std::string normalise(std::string_view v) {
  std::string out;
  bool blank = false;
  for (unsigned char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  }
  return out;
}

}  // namespace

// Each of the section's codes adds its normalised value followed by 0x1f, and a code with no slot
// adds an empty part. When every part is empty the key is "", and section types not listed have no
// codes at all.
std::string matchKey(const FieldMap& map, int32_t sectionType, const Values& values) {
  std::vector<int32_t> codes;
  switch (sectionType) {
    case 3: codes = {21020, 21035, 21000, 21720}; break;
    case 0: codes = {17020, 17030, 17230}; break;
    case 4: codes = {19200, 19020}; break;
    case 6: codes = {24040}; break;
    default: break;
  }
  std::string key;
  bool any = false;
  for (int32_t code : codes) {
    int slot = map.slotOfCode(code);
    std::string part;
    if (slot >= 0 && static_cast<size_t>(slot) < values.size()) part = normalise(values[slot]);
    any = any || !part.empty();
    key += part;
    key += '\x1f';
  }
  // A calendar record's key ends with its repeat type (the first number of the repeat's text; "" none).
  if (sectionType == 0) {
    int slot = map.slotOfCode(kRepeatSlotCode);
    if (slot >= 0 && static_cast<size_t>(slot) < values.size()) {
      const std::string& r = values[slot];
      // Takes the text up to the first comma, or the whole text when there is none, without
      // normalising it. It is not counted in `any`, so it cannot make a key on its own.
      key += r.substr(0, r.find(','));
    }
    key += '\x1f';
  }
  // A memo without a title is keyed by the first line of its text.
  if (sectionType == 6 && !any) {
    int body = map.slotOfCode(24030);
    if (body >= 0 && static_cast<size_t>(body) < values.size()) {
      std::string_view text = values[body];
      std::string part = normalise(text.substr(0, text.find('\n')));
      any = !part.empty();
      key += part;
    }
  }
  return any ? key : std::string();
}

// Builds a looser key from fewer codes. Type 3 uses the first two codes, or 21000 alone when both
// are empty. Type 0 gives "" unless 17230 has text. Type 6 falls back to the first line of 24030.
std::string nameKey(const FieldMap& map, int32_t sectionType, const Values& values) {
  auto part = [&](int32_t code) {
    int slot = map.slotOfCode(code);
    return slot >= 0 && static_cast<size_t>(slot) < values.size() ? normalise(values[slot]) : std::string();
  };
  // Uses the same joining as matchKey: each part is followed by 0x1f, and the result is "" when
  // all parts are empty.
  auto join = [](std::initializer_list<std::string> parts) {
    std::string key;
    bool any = false;
    for (const std::string& p : parts) {
      any = any || !p.empty();
      key += p;
      key += '\x1f';
    }
    return any ? key : std::string();
  };
  switch (sectionType) {
    case 3: {
      std::string key = join({part(21020), part(21035)});
      return key.empty() ? join({part(21000)}) : key;
    }
    case 0: {
      std::string subject = part(17230);
      return subject.empty() ? std::string() : join({part(17020), subject});
    }
    case 4: return join({part(19200)});
    case 6: {
      std::string key = join({part(24040)});
      if (!key.empty()) return key;
      int body = map.slotOfCode(24030);
      if (body < 0 || static_cast<size_t>(body) >= values.size()) return key;
      std::string_view text = values[body];
      return join({normalise(text.substr(0, text.find('\n')))});
    }
    default: return std::string();
  }
}

// Gives the exact length of encodeValues' output: for each value, the digits of its length, a
// colon and its bytes. For example, {"", "hello world"} gives 2 + 14 = 16 bytes.
size_t encodedSize(const Values& values) {
  size_t size = 0;
  for (const std::string& v : values) {
    size_t digits = 1;
    for (size_t n = v.size(); n >= 10; n /= 10) ++digits;
    size += digits + 1 + v.size();
  }
  return size;
}

std::string encodeValues(const Values& values) {
  // Sized once: a large run keeps one such string per record and side (no room left over from doubling).
  const size_t size = encodedSize(values);
  // Written in place: each value's length, its colon and its bytes, with no check of room per piece.
  std::string out(size, '\0');
  char* at = out.data();
  for (const std::string& v : values) {
    // Writes the length digits; encodedSize has already counted room for them.
    at = std::to_chars(at, out.data() + size, v.size()).ptr;
    *at++ = ':';
    // An empty value writes no bytes, so memcpy is skipped for it.
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    at += v.size();
  }
  return out;
}

Result<Values> decodeValues(std::string_view bytes, size_t slots) {
  Values out;
  out.reserve(slots);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t colon = bytes.find(':', i);
    // Uses the same format checks as forEachEncoded, but reports the byte offset where the bad
    // length starts.
    if (colon == std::string_view::npos || colon == i || colon - i > 10) {
      return Error(errc::kBadFormat, "history values: bad length at byte " + std::to_string(i));
    }
    size_t n = 0;
    auto [p, ec] = std::from_chars(bytes.data() + i, bytes.data() + colon, n);
    if (ec != std::errc() || p != bytes.data() + colon || n > bytes.size() - colon - 1) {
      return Error(errc::kBadFormat, "history values: bad length at byte " + std::to_string(i));
    }
    out.emplace_back(bytes.substr(colon + 1, n));
    i = colon + 1 + n;
  }
  // Extra values are dropped and missing ones come back empty, so bytes written with fewer slots
  // read back with the newer slots empty.
  out.resize(slots);
  return out;
}

}  // namespace cvengine::sync
