// File: connectors/common/itb_table.cpp
// Reader and writer of the field-definition table text.
#include "connectors/common/itb_table.h"

#include <cctype>
#include <limits>
#include <optional>

#include "platform/base/text.h"
#include "platform/com/com.h"

namespace connectors {

namespace errc = platform::errc;
using platform::Error;

namespace {

// 1 MiB (1048576 bytes), checked before the text is split into lines.
constexpr size_t kMaxTableSize = 1u << 20;

// The cast to unsigned char keeps bytes above 127 valid arguments for std::toupper; keys are
// matched in upper case, so the case used in the text does not matter.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A number: optional '-', decimal digits or "0X" hex digits, optional trailing 'L'. nullopt for anything
// else or a value outside [min, max].
std::optional<int64_t> parseNumber(std::string_view s, int64_t min, int64_t max) {
  // Exactly one trailing L or l is dropped, e.g. "0x10L" becomes "0x10"; parseInteger then checks
  // both the syntax and the range.
  if (!s.empty() && (s.back() == 'L' || s.back() == 'l')) s.remove_suffix(1);
  return platform::text::parseInteger(s, min, max);
}

struct Line {
  // Blank lines are skipped but still counted, so this is the line number in the original text and
  // appears in error messages.
  size_t number = 0;  // 1-based
  std::string key;    // upper case
  std::string value;
};

// A single cursor over the parsed lines: each block reader consumes its lines in the fixed order
// SYSTEM, FIELDS, MAPS, CHARMAP, TABLE, and every error names the line at pos_.
class Reader {
 public:
  explicit Reader(std::vector<Line> lines) : lines_(std::move(lines)) {}

  Result<ItbTable> read();

 private:
  // The value is cut to 60 characters; callers that have already advanced step pos_ back first so
  // the message names the line at fault.
  Error fail(const std::string& reason) const {
    if (pos_ < lines_.size()) {
      const Line& l = lines_[pos_];
      return Error(errc::kBadFormat, "field-definition table line " + std::to_string(l.number) + " (" + l.key +
                                         "=" + l.value.substr(0, 60) + "): " + reason);
    }
    return Error(errc::kBadFormat, "field-definition table ends early: " + reason);
  }
  bool atEnd() const { return pos_ >= lines_.size(); }
  const Line& cur() const { return lines_[pos_]; }
  bool peekKey(std::string_view key) const { return !atEnd() && cur().key == key; }

  // The value of the current line, which must have this key; advances.
  Result<std::string> take(std::string_view key) {
    if (atEnd()) return fail("'" + std::string(key) + "=' expected");
    if (cur().key != key) return fail("'" + std::string(key) + "=' expected");
    // The post-increment returns the current value and then moves past it.
    return lines_[pos_++].value;
  }
  Result<int64_t> takeNumber(std::string_view key, int64_t min, int64_t max) {
    if (atEnd() || cur().key != key) return fail("'" + std::string(key) + "=' expected");
    // On failure the cursor stays put, so the error cites the bad line; it advances only after a
    // valid number.
    auto v = parseNumber(cur().value, min, max);
    if (!v) return fail("'" + cur().value + "' is not a number in " + std::to_string(min) + ".." + std::to_string(max));
    ++pos_;
    return *v;
  }
  // Splits the current line's value into columns, removing quotes.
  Result<std::vector<std::string>> columns(size_t expected);
  // i is 1-based, matching the column numbers in the error messages; emptyIsZero lets optional
  // numeric columns be left blank.
  Result<int64_t> column(const std::vector<std::string>& cols, size_t i, int64_t min, int64_t max,
                         bool emptyIsZero = false) {
    // Callers pass i no larger than the column count they required from columns().
    const std::string& s = cols[i - 1];
    if (s.empty() && emptyIsZero) return 0;
    auto v = parseNumber(s, min, max);
    if (!v) return fail("column " + std::to_string(i) + " '" + s + "' is not a number in " + std::to_string(min) +
                        ".." + std::to_string(max));
    return *v;
  }
  Result<void> openBlock(std::string_view type);
  Result<void> readSystem(ItbTable& t);
  Result<void> readFields(ItbTable& t);
  Result<void> readEmptyBlock(std::string_view type);
  Result<void> readTable(ItbTable& t);
  Result<connectors::ProductSet> masks(const std::vector<std::string>& cols);

  std::vector<Line> lines_;
  size_t pos_ = 0;
};

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

// A quoted column runs to the next quote, with no escape, so commas inside it are kept; e.g.
// 1,"a,b", splits into "1", "a,b" and "", and an empty value gives one empty column.
Result<std::vector<std::string>> Reader::columns(size_t expected) {
  std::vector<std::string> out;
  std::string_view v = cur().value;
  size_t i = 0;
  while (true) {
    std::string col;
    if (i < v.size() && v[i] == '"') {
      size_t close = v.find('"', i + 1);
      if (close == std::string_view::npos) return fail("a quoted text is not closed");
      col.assign(v.substr(i + 1, close - i - 1));
      i = close + 1;
      // Only a comma or the end of the value may follow a closing quote.
      if (i < v.size() && v[i] != ',') return fail("text after a closing quote");
    } else {
      size_t comma = v.find(',', i);
      if (comma == std::string_view::npos) comma = v.size();
      col.assign(v.substr(i, comma - i));
      i = comma;
    }
    out.push_back(std::move(col));
    if (i >= v.size()) break;
    ++i;  // the comma
  }
  // expected 0 accepts any number of columns, for the variable-length mask lines.
  if (expected != 0 && out.size() != expected) {
    return fail(std::to_string(out.size()) + " columns, " + std::to_string(expected) + " expected");
  }
  return out;
}

Result<void> Reader::openBlock(std::string_view type) {
  if (atEnd() || cur().key != "TYPE") return fail("'TYPE=" + std::string(type) + "' expected");
  // The block name is compared in upper case, so the TYPE value is matched case-insensitively; the
  // cursor then moves past the TYPE line.
  if (upper(cur().value) != type) return fail("block 'TYPE=" + std::string(type) + "' expected");
  ++pos_;
  return platform::success();
}

// Column 1 is the mask count, and exactly that many 32-bit masks must follow; e.g. "2,5,7" becomes
// the words {2, 5, 7} given to fromWords.
Result<connectors::ProductSet> Reader::masks(const std::vector<std::string>& cols) {
  ASSIGN_OR_RETURN(int64_t count, column(cols, 1, 0, connectors::ProductSet::kMaxMasks));
  if (cols.size() != static_cast<size_t>(count) + 1) {
    return fail("count " + std::to_string(count) + " but " + std::to_string(cols.size() - 1) + " masks");
  }
  std::vector<uint32_t> words{static_cast<uint32_t>(count)};
  for (size_t i = 2; i <= cols.size(); ++i) {
    ASSIGN_OR_RETURN(int64_t m, column(cols, i, 0, kU32Max));
    words.push_back(static_cast<uint32_t>(m));
  }
  return connectors::ProductSet::fromWords(words.data(), words.size());
}

// Expects, in order: COUNT=1, SYSTEM with 18 columns, SYSTEMEX1 masks, SYSTEMEX2 holding the
// CLSID, SYSTEMEX3, and then as many SECTION lines as SYSTEM column 18 announces.
Result<void> Reader::readSystem(ItbTable& t) {
  RETURN_IF_ERROR(openBlock("SYSTEM"));
  ASSIGN_OR_RETURN(int64_t count, takeNumber("COUNT", 0, kI32Max));
  if (count != 1) return fail("the SYSTEM block holds " + std::to_string(count) + " systems, 1 expected");
  if (!peekKey("SYSTEM")) return fail("'SYSTEM=' expected");
  ASSIGN_OR_RETURN(t.system.columns, columns(18));
  const auto& sc = t.system.columns;
  ASSIGN_OR_RETURN(int64_t id, column(sc, 1, kI32Min, kI32Max));
  ASSIGN_OR_RETURN(int64_t id2, column(sc, 12, kI32Min, kI32Max));
  if (id != id2) {
    return fail("system id " + std::to_string(id) + " in column 1 but " + std::to_string(id2) + " in column 12");
  }
  ASSIGN_OR_RETURN(int64_t flags, column(sc, 15, 0, kU32Max));
  ASSIGN_OR_RETURN(int64_t sectionCount, column(sc, 18, 0, 1000));
  t.system.id = static_cast<int32_t>(id);
  // Indices are 0-based: sc[3] is column 4 and sc[4] is column 5.
  t.system.displayName = sc[3];
  t.system.tag = sc[4];
  t.system.flags = static_cast<uint32_t>(flags);
  t.system.sectionCount = static_cast<int32_t>(sectionCount);
  ++pos_;

  if (!peekKey("SYSTEMEX1")) return fail("'SYSTEMEX1=' expected");
  ASSIGN_OR_RETURN(auto ex1, columns(0));
  ASSIGN_OR_RETURN(t.systemProducts, masks(ex1));
  ++pos_;

  if (!peekKey("SYSTEMEX2")) return fail("'SYSTEMEX2=' expected");
  ASSIGN_OR_RETURN(auto ex2, columns(7));
  // Seven columns with an empty seventh mean the value ends in a comma right after the CLSID in
  // column 6.
  if (!ex2[6].empty()) return fail("SYSTEMEX2 must end with a comma after the CLSID");
  if (FAILED(platform::com::guidFromString(ex2[5], &t.clsid))) {
    return fail("column 6 '" + ex2[5] + "' is not a CLSID in braces");
  }
  ++pos_;

  if (!peekKey("SYSTEMEX3")) return fail("'SYSTEMEX3=' expected");
  // The SYSTEMEX3 line must be present, but its value is not examined.
  ++pos_;

  // SECTION lines are read until another key appears; an empty column 9 gives sub-type 0.
  while (peekKey("SECTION")) {
    ItbSection s;
    ASSIGN_OR_RETURN(s.columns, columns(11));
    ASSIGN_OR_RETURN(int64_t sid, column(s.columns, 1, kI32Min, kI32Max));
    ASSIGN_OR_RETURN(int64_t type, column(s.columns, 2, kI32Min, kI32Max));
    ASSIGN_OR_RETURN(int64_t sub, column(s.columns, 9, kI32Min, kI32Max, true));
    // Section ids must be unique, because field lists refer to sections by id.
    for (const ItbSection& other : t.sections) {
      if (other.id == sid) return fail("section id " + std::to_string(sid) + " is defined twice");
    }
    s.id = static_cast<int32_t>(sid);
    s.type = static_cast<int32_t>(type);
    // Columns 3, 6 and 10, counted from 1.
    s.name = s.columns[2];
    s.filePattern = s.columns[5];
    s.subType = static_cast<int32_t>(sub);
    s.defaultPath = s.columns[9];
    t.sections.push_back(std::move(s));
    ++pos_;
  }
  // A mismatch is reported at the first line after the SECTION lines.
  if (static_cast<int64_t>(t.sections.size()) != sectionCount) {
    return fail("SYSTEM column 18 announces " + std::to_string(sectionCount) + " sections, " +
                std::to_string(t.sections.size()) + " SECTION lines found");
  }
  return platform::success();
}

// Each list header has the keys LISTID, APP, SECID, SECTYPE, NAME and COUNT in this order,
// followed by its FIELD lines.
Result<void> Reader::readFields(ItbTable& t) {
  RETURN_IF_ERROR(openBlock("FIELDS"));
  ASSIGN_OR_RETURN(int64_t listCount, takeNumber("COUNT", 0, 10000));
  for (int64_t n = 0; n < listCount; ++n) {
    ItbFieldList list;
    ASSIGN_OR_RETURN(int64_t listId, takeNumber("LISTID", kI32Min, kI32Max));
    ASSIGN_OR_RETURN(int64_t app, takeNumber("APP", kI32Min, kI32Max));
    if (app != t.system.id) {
      // Steps back onto the APP line so the error cites it, not the line after it.
      --pos_;
      return fail("APP " + std::to_string(app) + " is not the system id " + std::to_string(t.system.id));
    }
    ASSIGN_OR_RETURN(int64_t secId, takeNumber("SECID", kI32Min, kI32Max));
    bool known = false;
    // SECID must name a section read by readSystem, which therefore has to run first.
    for (const ItbSection& s : t.sections) known = known || s.id == secId;
    if (!known) {
      --pos_;
      return fail("SECID " + std::to_string(secId) + " names no SECTION of the table");
    }
    ASSIGN_OR_RETURN(int64_t secType, takeNumber("SECTYPE", kI32Min, kI32Max));
    ASSIGN_OR_RETURN(list.name, take("NAME"));
    ASSIGN_OR_RETURN(int64_t fieldCount, takeNumber("COUNT", 0, 10000));
    list.listId = static_cast<int32_t>(listId);
    list.app = static_cast<int32_t>(app);
    list.sectionId = static_cast<int32_t>(secId);
    list.sectionType = static_cast<int32_t>(secType);
    // Fields are numbered 1..count, and column 1 must equal the field's position.
    for (int64_t i = 1; i <= fieldCount; ++i) {
      if (!peekKey("FIELD")) {
        return fail("list " + std::to_string(listId) + " announces " + std::to_string(fieldCount) +
                    " fields, " + std::to_string(i - 1) + " found");
      }
      ItbField f;
      ASSIGN_OR_RETURN(f.columns, columns(12));
      const auto& c = f.columns;
      ASSIGN_OR_RETURN(int64_t index, column(c, 1, kI32Min, kI32Max));
      if (index != i) return fail("field index " + std::to_string(index) + ", " + std::to_string(i) + " expected");
      // Part 1 is a whole field; parts 2 to 4 continue the field before them under the same label.
      ASSIGN_OR_RETURN(int64_t part, column(c, 4, 1, 4));
      if (c[4].size() != 1 || std::string_view("ADTBNP").find(c[4][0]) == std::string_view::npos) {
        return fail("type '" + c[4] + "' is not one of A, D, T, B, N, P");
      }
      ASSIGN_OR_RETURN(int64_t split, column(c, 7, kI32Min, kI32Max, true));
      ASSIGN_OR_RETURN(int64_t attributes, column(c, 10, 0, kU32Max));
      ASSIGN_OR_RETURN(int64_t mapCode, column(c, 12, kI32Min, kI32Max));
      f.index = static_cast<int32_t>(index);
      f.label = c[1];
      f.name = c[2];
      f.part = static_cast<int32_t>(part);
      f.type = c[4][0];
      f.splitFlag = static_cast<int32_t>(split);
      f.defaultValue = c[8];
      f.attributes = static_cast<uint32_t>(attributes);
      f.mapCode = static_cast<int32_t>(mapCode);
      if (f.label.empty()) return fail("the field has no label");
      // The chain rules in column 7: a part followed by another part holds 31, and the last part
      // and a whole field hold 0; e.g. parts 1, 2, 3 of one label need 0, 31, 0, and a two-part
      // label needs 0, 0.
      if (f.part > 1) {
        const ItbField* prev = list.fields.empty() ? nullptr : &list.fields.back();
        if (!prev || prev->part != f.part - 1 || prev->label != f.label) {
          return fail("part " + std::to_string(f.part) + " of '" + f.label + "' does not follow part " +
                      std::to_string(f.part - 1) + " of the same label");
        }
        if (prev->part > 1 && prev->splitFlag != 31) {
          return fail("part " + std::to_string(prev->part) + " of '" + f.label +
                      "' is followed by another part but its column 7 is not 31");
        }
      } else if (!list.fields.empty() && list.fields.back().part > 1 && list.fields.back().splitFlag != 0) {
        return fail("the last part of '" + list.fields.back().label + "' has column 7 " +
                    std::to_string(list.fields.back().splitFlag) + ", 0 expected");
      }
      if (f.part == 1 && f.splitFlag != 0) {
        return fail("a whole field has column 7 " + std::to_string(f.splitFlag) + ", 0 expected");
      }
      list.fields.push_back(std::move(f));
      ++pos_;
    }
    // The end of the list also closes a chain; stepping back makes the error cite the last FIELD
    // line.
    if (!list.fields.empty() && list.fields.back().part > 1 && list.fields.back().splitFlag != 0) {
      --pos_;
      return fail("the last part of '" + list.fields.back().label + "' has column 7 " +
                  std::to_string(list.fields.back().splitFlag) + ", 0 expected");
    }
    // FIELD lines beyond the announced count are rejected instead of being read as the next list.
    if (peekKey("FIELD")) {
      return fail("list " + std::to_string(listId) + " announces " + std::to_string(fieldCount) +
                  " fields, more found");
    }
    t.lists.push_back(std::move(list));
  }
  return platform::success();
}

Result<void> Reader::readEmptyBlock(std::string_view type) {
  RETURN_IF_ERROR(openBlock(type));
  // Only the literal text "0" avoids this message; takeNumber below still requires the COUNT line
  // to exist.
  if (peekKey("COUNT") && cur().value != "0") {
    return fail("the " + std::string(type) + " block of a connector table holds no records");
  }
  ASSIGN_OR_RETURN(int64_t count, takeNumber("COUNT", 0, 0));
  (void)count;
  return platform::success();
}

Result<void> Reader::readTable(ItbTable& t) {
  RETURN_IF_ERROR(openBlock("TABLE"));
  bool products = false;
  // Reads until the next TYPE line or the end; every accepted line, ENABLEDPRODUCTS included, is
  // kept in tableValues in its original order.
  while (!atEnd() && cur().key != "TYPE") {
    const Line& l = cur();
    if (l.key == "ENABLEDPRODUCTS") {
      ASSIGN_OR_RETURN(auto cols, columns(0));
      // If ENABLEDPRODUCTS appears twice, the last line's masks are kept.
      ASSIGN_OR_RETURN(t.enabledProducts, masks(cols));
      products = true;
    } else if (l.key != "MAINSYSTEM" && l.key != "MAINCLASS" && l.key != "PRODUCTID" && l.key != "BUNDLEDFLAG" &&
               l.key != "COUNT") {
      return fail("unknown key in the TABLE block");
    }
    t.tableValues.emplace_back(l.key, l.value);
    ++pos_;
  }
  if (!products) return fail("the TABLE block has no 'ENABLEDPRODUCTS=' line");
  return platform::success();
}

Result<ItbTable> Reader::read() {
  ItbTable t;
  RETURN_IF_ERROR(readSystem(t));
  RETURN_IF_ERROR(readFields(t));
  RETURN_IF_ERROR(readEmptyBlock("MAPS"));
  RETURN_IF_ERROR(readEmptyBlock("CHARMAP"));
  RETURN_IF_ERROR(readTable(t));
  // readTable stops at a TYPE line, so a further block after TABLE ends up here.
  if (!atEnd()) return fail("unexpected line after the TABLE block");
  return t;
}

}  // namespace

// The decimal number in front of the first dot: "1.First Name" gives 1, while "Name" or ".x" gives
// -1.
int32_t ItbField::labelKey() const {
  size_t dot = label.find('.');
  // At most 9 digits, so the value always fits in int32_t.
  if (dot == 0 || dot == std::string::npos || dot > 9) return -1;
  auto v = parseNumber(std::string_view(label).substr(0, dot), 0, kI32Max);
  // parseNumber would accept a sign or a hex prefix, so a leading '-' or an 'x' in second place is
  // rejected here.
  if (!v || label[0] == '-' || (label.size() > 1 && (label[1] == 'x' || label[1] == 'X'))) return -1;
  return static_cast<int32_t>(*v);
}

// The first list with this section type, or null when there is none.
const ItbFieldList* ItbTable::listForSectionType(int32_t sectionType) const {
  for (const ItbFieldList& l : lists) {
    if (l.sectionType == sectionType) return &l;
  }
  return nullptr;
}

Result<ItbTable> parseItbTable(std::string_view text) {
  if (text.size() > kMaxTableSize) {
    return Error(errc::kBadFormat, "field-definition table of " + std::to_string(text.size()) +
                                       " bytes: larger than " + std::to_string(kMaxTableSize));
  }
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<Line> lines;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // A final line without '\n' is still read, because end is set to the text's size.
    start = end + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // CRLF and LF endings are both accepted; blank lines are skipped but still counted.
    if (raw.empty()) continue;
    auto prefix = [&] { return "field-definition table line " + std::to_string(number) + ": "; };
    if (raw.find('\0') != std::string_view::npos) {
      return Error(errc::kBadFormat, prefix() + "a NUL byte inside the text");
    }
    // The key is everything before the first '=', so a value may itself contain '='.
    size_t eq = raw.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Error(errc::kBadFormat, prefix() + "'" + std::string(raw.substr(0, 60)) + "' is not KEY=value");
    }
    lines.push_back(Line{number, upper(raw.substr(0, eq)), std::string(raw.substr(eq + 1))});
  }
  // Rejects text that held only blank lines or NULs.
  if (lines.empty()) return Error(errc::kBadFormat, "field-definition table is empty");
  return Reader(std::move(lines)).read();
}

// Writes KEY=value lines ending in CRLF, followed by two NULs that parseItbTable strips again;
// values are written as given, with no quoting.
std::string formatItbLines(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string out;
  for (const auto& [key, value] : lines) {
    out += key;
    out += '=';
    out += value;
    out += "\r\n";
  }
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

}  // namespace connectors
