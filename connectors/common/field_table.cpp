// File: connectors/common/field_table.cpp
// Field-definition table: reader and writer.
#include "connectors/common/field_table.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/base/text.h"
#include "platform/com/com.h"

namespace connectors::table {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Bounds on untrusted input: at most kMaxColumns columns per line, and kMaxListsOrFields for any
// COUNT= and for the number of sections.
constexpr size_t kMaxColumns = 64;
constexpr size_t kMaxListsOrFields = 4096;

// Every parse error carries kBadFormat and the physical line number, where 0 marks a fault of the
// table as a whole.
Error bad(size_t line, const std::string& why) {
  return Error(errc::kBadFormat, "field-definition table line " + std::to_string(line) + ": " + why);
}

// A value quoted in an error text, cut to 60 characters.
std::string excerpt(std::string_view s) {
  // Cuts to the first 60 bytes, and the trailing ... shows that a cut happened.
  return "'" + std::string(s.substr(0, 60)) + (s.size() > 60 ? "...'" : "'");
}

// One KEY=value line of the text.
struct Line {
  // key and value are views into the text given to parse, so a Line must not outlive it; the Table
  // copies what it keeps into strings.
  size_t number = 0;
  std::string_view key;
  std::string_view value;
};

// Splits value at commas outside double quotes. A quoted column loses its quotes; "" inside quotes is one
// quote. An unclosed quote or text after a closing quote is an error.
Result<std::vector<std::string>> columns(const Line& line) {
  // Always yields at least one column: an empty value gives one empty column, and a trailing comma
  // adds one more. Example: 1,"a,""b""",x gives the columns 1, a,"b" and x.
  std::vector<std::string> out;
  std::string_view v = line.value;
  size_t i = 0;
  while (true) {
    // Checked before each column, so 64 columns pass and a 65th is refused.
    if (out.size() >= kMaxColumns) return bad(line.number, "more than " + std::to_string(kMaxColumns) + " columns");
    std::string col;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        if (v[i] == '"') {
          if (i + 1 < v.size() && v[i + 1] == '"') {
            col.push_back('"');
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        col.push_back(v[i++]);
      }
      if (!closed) return bad(line.number, "unclosed quote in " + std::string(line.key));
      if (i < v.size() && v[i] != ',') return bad(line.number, "text after a closing quote in " + std::string(line.key));
    } else {
      size_t end = v.find(',', i);
      if (end == std::string_view::npos) end = v.size();
      col.assign(v.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(col));
    if (i >= v.size()) break;
    ++i;  // the comma
  }
  return out;
}

// A number: optional sign, decimal or 0X/0x-hex (digits in either case), optional trailing L or l.
std::optional<int64_t> number(std::string_view s) {
  // Trims the value, drops one trailing L or l, then one leading '+'. The range of plus or minus
  // 0xFFFFFFFF lets every uint32 mask written by hex() through, and callers narrow it further.
  s = platform::text::trim(s);
  if (!s.empty() && (s.back() == 'L' || s.back() == 'l')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // A '+' followed by '-' is refused, so a value carries at most one sign.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  return platform::text::parseInteger(s, -0xFFFFFFFFll, 0xFFFFFFFFll);
}

Result<int32_t> int32At(const Line& line, const std::vector<std::string>& cols, size_t i, const char* what) {
  if (i >= cols.size()) return bad(line.number, std::string(line.key) + " has no " + what);
  // An empty column reads as 0 rather than failing.
  if (cols[i].empty()) return 0;
  auto n = number(cols[i]);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    return bad(line.number,
               std::string(what) + " of " + std::string(line.key) + " is not a number: " + excerpt(cols[i]));
  }
  return static_cast<int32_t>(*n);
}

Result<uint32_t> uint32At(const Line& line, const std::vector<std::string>& cols, size_t i, const char* what) {
  if (i >= cols.size()) return bad(line.number, std::string(line.key) + " has no " + what);
  if (cols[i].empty()) return 0u;
  auto n = number(cols[i]);
  // Negative values are refused, and number already caps the value at 0xFFFFFFFF, so the cast
  // keeps it.
  if (!n || *n < 0) return bad(line.number, std::string(what) + " is not an unsigned number: " + excerpt(cols[i]));
  return static_cast<uint32_t>(*n);
}

// Reads the whole value as one number, without splitting at commas or removing quotes, for the
// single-value keys COUNT, LISTID, APP, SECID and SECTYPE.
Result<int32_t> singleInt(const Line& line) {
  auto n = number(line.value);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    return bad(line.number, std::string(line.key) + " is not a number: " + excerpt(line.value));
  }
  return static_cast<int32_t>(*n);
}

// The first column is the mask count and the rest are the masks: 2,0X81,0 gives {0x81, 0}, and
// 2L,0X81L,0X0L reads the same because number drops the L.
Result<std::vector<uint32_t>> masks(const Line& line) {
  ASSIGN_OR_RETURN(auto cols, columns(line));
  ASSIGN_OR_RETURN(uint32_t count, uint32At(line, cols, 0, "count"));
  // columns never returns an empty vector, so cols.size() - 1 cannot wrap.
  if (count != cols.size() - 1) {
    return bad(line.number, std::string(line.key) + " gives " + std::to_string(count) + " masks but holds " +
                                std::to_string(cols.size() - 1));
  }
  std::vector<uint32_t> out;
  for (size_t i = 1; i < cols.size(); ++i) {
    ASSIGN_OR_RETURN(uint32_t m, uint32At(line, cols, i, "mask"));
    out.push_back(m);
  }
  return out;
}

// Splits the text into lines, after cutting the trailing NULs. A NUL followed by anything but NULs, or a line
// without '=', is an error; empty lines are skipped.
Result<std::vector<Line>> splitLines(std::string_view text) {
  // The size check comes first, so an oversized table is refused before any scan.
  if (text.size() > kMaxTableBytes) {
    return Error(errc::kBadFormat, "field-definition table of " + std::to_string(text.size()) +
                                       " bytes is larger than the " + std::to_string(kMaxTableBytes) +
                                       " bytes allowed");
  }
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    // Only trailing NULs are allowed, as format ends its text with two; a NUL with other text
    // after it is refused.
    if (text.find_first_not_of('\0', nul) != std::string_view::npos) {
      return bad(0, "text continues after a NUL byte at offset " + std::to_string(nul));
    }
    text = text.substr(0, nul);
  }
  std::vector<Line> lines;
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // number counts every physical line, empty ones included, so error messages point at the line
    // as it stands in the text.
    ++number;
    // CRLF and LF endings are both accepted; a carriage return anywhere else in the line is
    // refused.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.find('\r') != std::string_view::npos) return bad(number, "carriage return inside a line");
    if (raw.empty()) continue;
    size_t eq = raw.find('=');
    // Only the first '=' splits the line, so a value may hold '='. An empty key is refused, and an
    // empty value is kept.
    if (eq == std::string_view::npos || eq == 0) return bad(number, "expected KEY=value, found " + excerpt(raw));
    lines.push_back(Line{number, raw.substr(0, eq), raw.substr(eq + 1)});
  }
  return lines;
}

// Keys compare case-insensitively, so count= matches COUNT.
bool isKey(const Line& line, std::string_view key) { return platform::text::equalNoCase(line.key, key); }

// The enumerators' order is the order the blocks must take in the text, and run compares them by
// it.
enum class Block { kNone, kSystem, kFields, kMaps, kCharmap, kTable };

std::optional<Block> blockOf(std::string_view name) {
  static const std::pair<const char*, Block> kBlocks[] = {
      {"SYSTEM", Block::kSystem}, {"FIELDS", Block::kFields}, {"MAPS", Block::kMaps},
      {"CHARMAP", Block::kCharmap}, {"TABLE", Block::kTable}};
  for (const auto& [n, b] : kBlocks) {
    if (platform::text::equalNoCase(name, n)) return b;
  }
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

  // Reads the text as a sequence of TYPE= blocks, each handed to its reader. A reader consumes
  // lines through i_ and stops on the next TYPE= line. Blocks must come in strictly ascending
  // Block order, so none repeats and any may be left out, but SYSTEM and FIELDS are required.
  Result<Table> run() {
    Block block = Block::kNone;
    bool sawFields = false;
    for (i_ = 0; i_ < lines_.size();) {
      const Line& line = lines_[i_];
      if (isKey(line, "TYPE")) {
        auto next = blockOf(line.value);
        if (!next) return bad(line.number, "unknown block TYPE=" + excerpt(line.value));
        // <= refuses a repeated block as well as one out of order: TYPE=FIELDS followed by
        // TYPE=SYSTEM fails here.
        if (*next <= block) return bad(line.number, "block TYPE=" + excerpt(line.value) + " out of order");
        block = *next;
        ++i_;
        switch (block) {
          case Block::kSystem: RETURN_IF_ERROR(system()); break;
          case Block::kFields: RETURN_IF_ERROR(fields()); sawFields = true; break;
          case Block::kTable: RETURN_IF_ERROR(tableBlock()); break;
          // Only MAPS and CHARMAP reach here, since blockOf never returns kNone.
          default: skipBlock(); break;
        }
        continue;
      }
      // Only the first line can reach this, because every block reader stops on a TYPE= line or at
      // the end.
      return bad(line.number, "expected TYPE=, found " + std::string(line.key) + "=");
    }
    // block stays kNone only for a table without lines, and a table whose blocks leave out SYSTEM
    // keeps sawSystem_ false.
    if (block == Block::kNone || !sawSystem_) return bad(0, "no TYPE=SYSTEM block");
    if (!sawFields) return bad(0, "no TYPE=FIELDS block");
    return std::move(table_);
  }

 private:
  // Null at the end of the lines, which ends every reader loop.
  const Line* next() { return i_ < lines_.size() ? &lines_[i_] : nullptr; }
  // The last line's number, used for errors found at the end of the text.
  size_t lastNumber() const { return lines_.empty() ? 0 : lines_.back().number; }

  // MAPS and CHARMAP carry nothing the reader keeps.
  void skipBlock() {
    while (i_ < lines_.size() && !isKey(lines_[i_], "TYPE")) ++i_;
  }

  // The TABLE block: its ENABLEDPRODUCTS masks must be well formed (they repeat SYSTEMEX1); the other lines
  // carry nothing the reader keeps.
  Result<void> tableBlock() {
    // The masks are checked for form only, not compared with SYSTEMEX1.
    while (const Line* line = next()) {
      if (isKey(*line, "TYPE")) break;
      ++i_;
      if (isKey(*line, "ENABLEDPRODUCTS")) RETURN_IF_ERROR(masks(*line));
    }
    return platform::success();
  }

  // COUNT= right after the block opening.
  Result<int32_t> count(const char* what) {
    // COUNT= must be the very next line; anything else, or the end of the text, is reported at
    // that line or at the last one.
    const Line* line = next();
    if (!line || !isKey(*line, "COUNT")) return bad(line ? line->number : lastNumber(), std::string("expected COUNT= of ") + what);
    ++i_;
    ASSIGN_OR_RETURN(int32_t n, singleInt(*line));
    // The range 0 to kMaxListsOrFields bounds every count taken from the text.
    if (n < 0 || static_cast<size_t>(n) > kMaxListsOrFields) return bad(line->number, "COUNT=" + std::to_string(n) + " out of range");
    return n;
  }

  Result<void> system() {
    ASSIGN_OR_RETURN(int32_t n, count("systems"));
    // lines_[i_ - 1] is the COUNT= line that count just consumed.
    if (n != 1) return bad(lines_[i_ - 1].number, "a table holds one system, COUNT=" + std::to_string(n));
    // Stays -1 until SYSTEM= is read; a block without SYSTEM= is refused before the comparison
    // below.
    int32_t declaredSections = -1;
    size_t systemLine = 0;
    while (const Line* line = next()) {
      if (isKey(*line, "TYPE")) break;
      ++i_;
      if (isKey(*line, "SYSTEM")) {
        if (sawSystem_) return bad(line->number, "second SYSTEM= line");
        sawSystem_ = true;
        systemLine = line->number;
        ASSIGN_OR_RETURN(auto cols, columns(*line));
        // Of the 18 columns only 0, 3, 4, 11, 13, 14 and 17 are kept, and the messages number
        // columns from 1.
        if (cols.size() != 18) return bad(line->number, "SYSTEM= has " + std::to_string(cols.size()) + " columns, expected 18");
        ASSIGN_OR_RETURN(table_.systemId, int32At(*line, cols, 0, "system id"));
        // Column 11 repeats the system id and must agree with column 0.
        ASSIGN_OR_RETURN(int32_t again, int32At(*line, cols, 11, "system id"));
        if (again != table_.systemId) {
          return bad(line->number, "system id " + std::to_string(table_.systemId) + " in column 1 but " +
                                       std::to_string(again) + " in column 12");
        }
        table_.systemName = cols[3];
        table_.tag = cols[4];
        table_.flagDigits = cols[13];
        ASSIGN_OR_RETURN(table_.systemFlags, uint32At(*line, cols, 14, "flags"));
        ASSIGN_OR_RETURN(declaredSections, int32At(*line, cols, 17, "section count"));
        if (table_.systemId <= 0) return bad(line->number, "system id " + std::to_string(table_.systemId) + " is not positive");
        if (table_.systemName.empty()) return bad(line->number, "the system has no name");
      } else if (isKey(*line, "SYSTEMEX1")) {
        // A later SYSTEMEX1= line replaces the masks of an earlier one.
        ASSIGN_OR_RETURN(table_.enabledProducts, masks(*line));
      } else if (isKey(*line, "SYSTEMEX2")) {
        ASSIGN_OR_RETURN(auto cols, columns(*line));
        for (const std::string& c : cols) {
          // Every column that starts with '{' is read as a CLSID; when there are several, the last
          // one is kept.
          if (c.empty() || c.front() != '{') continue;
          if (FAILED(platform::com::guidFromString(c, &table_.clsid))) {
            return bad(line->number, "bad CLSID " + excerpt(c));
          }
          table_.hasClsid = true;
        }
        if (!table_.hasClsid) return bad(line->number, "SYSTEMEX2= names no CLSID");
      } else if (isKey(*line, "SECTION")) {
        if (!sawSystem_) return bad(line->number, "SECTION= before SYSTEM=");
        ASSIGN_OR_RETURN(auto cols, columns(*line));
        if (cols.size() != 11) return bad(line->number, "SECTION= has " + std::to_string(cols.size()) + " columns, expected 11");
        Section s;
        ASSIGN_OR_RETURN(s.id, int32At(*line, cols, 0, "section id"));
        ASSIGN_OR_RETURN(s.type, int32At(*line, cols, 1, "section type"));
        s.name = cols[2];
        s.filePattern = cols[5];
        ASSIGN_OR_RETURN(s.subType, int32At(*line, cols, 8, "sub-type"));
        s.defaultPath = cols[9];
        // Section ids are unique, which makes Table::section and the SECID lookups of the field
        // lists unambiguous.
        if (table_.section(s.id)) return bad(line->number, "section id " + std::to_string(s.id) + " given twice");
        if (table_.sections.size() >= kMaxListsOrFields) return bad(line->number, "too many sections");
        table_.sections.push_back(std::move(s));
      }
      // SYSTEMEX3= and unknown keys carry nothing the engine uses.
    }
    if (!sawSystem_) return bad(lastNumber(), "the SYSTEM block has no SYSTEM= line");
    // The section count given in SYSTEM= must equal the number of SECTION= lines actually read.
    if (declaredSections != static_cast<int32_t>(table_.sections.size())) {
      return bad(systemLine, "SYSTEM= gives " + std::to_string(declaredSections) + " sections but the block holds " +
                                 std::to_string(table_.sections.size()));
    }
    return platform::success();
  }

  Result<void> fields() {
    // run only orders the blocks, so a text that opens with TYPE=FIELDS gets here without a
    // system; lines_[i_ - 1] is that TYPE= line.
    if (!sawSystem_) return bad(lines_[i_ - 1].number, "TYPE=FIELDS before TYPE=SYSTEM");
    // Taken before count advances i_, so a mismatch below names the COUNT= line.
    size_t countLine = i_ < lines_.size() ? lines_[i_].number : lastNumber();
    ASSIGN_OR_RETURN(int32_t lists, count("field lists"));
    while (const Line* line = next()) {
      if (isKey(*line, "TYPE")) break;
      // Every line of the block belongs to a list, and each list opens with LISTID=.
      if (!isKey(*line, "LISTID")) return bad(line->number, "expected LISTID=, found " + std::string(line->key) + "=");
      RETURN_IF_ERROR(list());
    }
    if (static_cast<size_t>(lists) != table_.lists.size()) {
      return bad(countLine, "COUNT=" + std::to_string(lists) + " field lists, but the block holds " +
                                std::to_string(table_.lists.size()));
    }
    return platform::success();
  }

  // One list: LISTID, APP, SECID, SECTYPE, NAME, COUNT in this order, then its FIELD= lines.
  Result<void> list() {
    FieldList l;
    // lines_ is not changed while parsing, so this reference stays valid.
    const Line& head = lines_[i_];
    const char* const keys[] = {"LISTID", "APP", "SECID", "SECTYPE", "NAME"};
    // The null target marks NAME, whose value is kept as text rather than read as a number.
    int32_t* const targets[] = {&l.listId, &l.systemId, &l.sectionId, &l.sectionType, nullptr};
    for (size_t k = 0; k < 5; ++k) {
      const Line* line = next();
      if (!line || !isKey(*line, keys[k])) {
        return bad(line ? line->number : lastNumber(), std::string("expected ") + keys[k] + "= in the list of line " +
                                                           std::to_string(head.number));
      }
      ++i_;
      if (targets[k]) {
        ASSIGN_OR_RETURN(*targets[k], singleInt(*line));
      } else {
        l.name.assign(line->value);
      }
    }
    // This COUNT= follows NAME= and bounds the FIELD= lines read below.
    ASSIGN_OR_RETURN(int32_t n, count("fields"));
    if (l.systemId != table_.systemId) {
      return bad(head.number, "list " + std::to_string(l.listId) + " belongs to system " + std::to_string(l.systemId) +
                                  ", not to " + std::to_string(table_.systemId));
    }
    // Sections come from the SYSTEM block read earlier, so a list may only name a section declared
    // there.
    const Section* section = table_.section(l.sectionId);
    if (!section) return bad(head.number, "list " + std::to_string(l.listId) + " names section " + std::to_string(l.sectionId) + ", which the table lacks");
    // SECTYPE repeats the section's type and must agree with it.
    if (section->type != l.sectionType) {
      return bad(head.number, "list " + std::to_string(l.listId) + " has SECTYPE=" + std::to_string(l.sectionType) +
                                  " but its section has type " + std::to_string(section->type));
    }
    // List ids are unique and each section has at most one list, so Table::listOf finds at most
    // one list by section id.
    for (const FieldList& other : table_.lists) {
      if (other.listId == l.listId) return bad(head.number, "list id " + std::to_string(l.listId) + " given twice");
      if (other.sectionId == l.sectionId) return bad(head.number, "section " + std::to_string(l.sectionId) + " has two field lists");
    }
    while (const Line* line = next()) {
      // The list ends at the first line that is not FIELD=, and fields() then requires that line
      // to be LISTID= or TYPE=.
      if (!isKey(*line, "FIELD")) break;
      ++i_;
      // Checked before the columns are parsed, so the first surplus FIELD= line is the one
      // reported.
      if (l.fields.size() >= static_cast<size_t>(n)) {
        return bad(line->number, "list " + std::to_string(l.listId) + " holds more than its COUNT=" + std::to_string(n) + " fields");
      }
      ASSIGN_OR_RETURN(auto cols, columns(*line));
      // Columns 5, 7 and 10 are not kept.
      if (cols.size() != 12) return bad(line->number, "FIELD= has " + std::to_string(cols.size()) + " columns, expected 12");
      Field f;
      ASSIGN_OR_RETURN(f.index, int32At(*line, cols, 0, "index"));
      f.label = cols[1];
      f.name = cols[2];
      ASSIGN_OR_RETURN(f.part, int32At(*line, cols, 3, "part"));
      // The type is a single letter from A, D, T, B, N or P in either case, stored upper-case.
      if (cols[4].size() != 1 || std::strchr("ADTBNP", platform::text::toUpperAscii(cols[4][0])) == nullptr) {
        return bad(line->number, "unknown field type " + excerpt(cols[4]));
      }
      f.type = platform::text::toUpperAscii(cols[4][0]);
      ASSIGN_OR_RETURN(f.separator, int32At(*line, cols, 6, "separator"));
      f.defaultValue = cols[8];
      ASSIGN_OR_RETURN(f.attributes, uint32At(*line, cols, 9, "attributes"));
      ASSIGN_OR_RETURN(f.mapCode, int32At(*line, cols, 11, "map code"));
      // Indexes run 1, 2, 3 … in the order of the lines.
      if (f.index != static_cast<int32_t>(l.fields.size()) + 1) {
        return bad(line->number, "field index " + std::to_string(f.index) + ", expected " + std::to_string(l.fields.size() + 1));
      }
      if (f.label.empty()) return bad(line->number, "field " + std::to_string(f.index) + " has no label");
      if (f.part < 1 || f.part > kMaxPart) {
        return bad(line->number, "part " + std::to_string(f.part) + " out of range 1.." + std::to_string(kMaxPart));
      }
      if (f.separator != 0 && f.separator != kLineSeparator) {
        return bad(line->number, "separator " + std::to_string(f.separator) + " is neither 0 nor " +
                                     std::to_string(kLineSeparator));
      }
      const Field* prev = l.fields.empty() ? nullptr : &l.fields.back();
      // A split field is a run of consecutive rows with one label and parts 1, 2, 3 …. Each part
      // between the first and the last must carry kLineSeparator, and the last carries 0. Example:
      // label Addr with parts 1, 2 (separator kLineSeparator) and 3 (separator 0) passes. If part
      // 2 has separator 0 and part 3 follows, the error is reported at part 3's line.
      if (f.part > 1) {
        if (!prev || prev->label != f.label || prev->part != f.part - 1) {
          return bad(line->number, "part " + std::to_string(f.part) + " of '" + f.label + "' does not follow part " +
                                       std::to_string(f.part - 1) + " of the same label");
        }
        if (prev->part > 1 && prev->separator != kLineSeparator) {
          return bad(line->number, "part " + std::to_string(prev->part) + " of '" + f.label +
                                       "' is followed by another part but its separator is not 31");
        }
      } else if (prev) {
        // A part-1 row starts a new field, so the field before it is complete and its last row
        // must carry 0.
        RETURN_IF_ERROR(lastRowOfField(*prev, line->number));
      }
      l.fields.push_back(std::move(f));
    }
    // The list's final field is checked the same way and reported at the list's LISTID= line.
    if (!l.fields.empty()) RETURN_IF_ERROR(lastRowOfField(l.fields.back(), head.number));
    if (l.fields.size() != static_cast<size_t>(n)) {
      return bad(head.number, "list " + std::to_string(l.listId) + " gives COUNT=" + std::to_string(n) + " but holds " +
                                  std::to_string(l.fields.size()) + " fields");
    }
    table_.lists.push_back(std::move(l));
    return platform::success();
  }

  // The last row of a field, whole or split, carries separator 0: a 31 there announces a part that is missing.
  static Result<void> lastRowOfField(const Field& f, size_t line) {
    if (f.separator == 0) return platform::success();
    return bad(line, (f.part == 1 ? "the whole field '" : "the last part of '") + f.label + "' has separator " +
                         std::to_string(f.separator) + ", 0 expected");
  }

  // The lines read, which every block reader walks through with the shared cursor i_.
  std::vector<Line> lines_;
  // Index of the next unread line; each reader leaves it on the TYPE= line that ends its block.
  size_t i_ = 0;
  // Set by the first SYSTEM= line. A second one is refused, and both FIELDS and SECTION= require
  // it.
  bool sawSystem_ = false;
  // Filled by the readers and moved out by run after its final checks.
  Table table_;
};

// Doubles each quote inside and wraps the whole in quotes: a"b becomes "a""b", which columns reads
// back as a"b.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A free-text column: bare unless it holds a comma or a quote, which only a quoted column keeps.
std::string bare(std::string_view s) {
  // Text that columns would split or misread gets quoted; anything else is written as is.
  if (s.find_first_of(",\"") == std::string_view::npos) return std::string(s);
  return quoted(s);
}

std::string hex(uint32_t v) {
  char buf[16];
  // Upper-case hex with a 0X prefix, such as 0X81, which number reads back.
  std::snprintf(buf, sizeof buf, "0X%X", v);
  return buf;
}

}  // namespace

// The decimal prefix before the first dot, or -1 when that prefix is empty, missing or not all
// digits: 12.Phone gives 12, while .x and A.1 give -1. At most 9 digits are taken, so stol stays
// within int32_t.
int32_t Field::labelKey() const {
  size_t dot = label.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9) return -1;
  for (size_t i = 0; i < dot; ++i) {
    if (label[i] < '0' || label[i] > '9') return -1;
  }
  return static_cast<int32_t>(std::stol(label.substr(0, dot)));
}

// Collects the indexes of the parts of the field whose part 1 sits at first. It follows rows while
// the label stays the same and the part number grows by one: parts at 4, 5 and 6 give {4, 5, 6}. A
// first that is out of range or not a part 1 gives an empty vector.
std::vector<size_t> FieldList::partsOf(size_t first) const {
  std::vector<size_t> out;
  if (first >= fields.size() || fields[first].part != 1) return out;
  out.push_back(first);
  for (size_t i = first + 1; i < fields.size(); ++i) {
    if (fields[i].label != fields[first].label || fields[i].part != static_cast<int32_t>(out.size()) + 1) break;
    out.push_back(i);
  }
  return out;
}

const Section* Table::section(int32_t id) const {
  for (const Section& s : sections) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The first list whose section type matches, in table order.
const FieldList* Table::listOfType(int32_t sectionType) const {
  for (const FieldList& l : lists) {
    if (l.sectionType == sectionType) return &l;
  }
  return nullptr;
}

// Prefers the list bound to this section's id and falls back to the first list of the section's
// type.
const FieldList* Table::listOf(const Section& section) const {
  for (const FieldList& l : lists) {
    if (l.sectionId == section.id) return &l;
  }
  return listOfType(section.type);
}

Result<Table> parse(std::string_view text) {
  ASSIGN_OR_RETURN(auto lines, splitLines(text));
  return Parser(std::move(lines)).run();
}

// Writes the blocks in the order parse requires, each line ended by CRLF. Lines have the column
// counts parse checks: 18 for SYSTEM=, 11 for SECTION= and 12 for FIELD=. Columns the reader does
// not keep get fixed values.
std::string format(const Table& t) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\r\n"; };
  auto maskList = [](const std::vector<uint32_t>& m, const char* suffix) {
    std::string s = std::to_string(m.size()) + suffix;
    // The count comes first, then each mask in hex, all with the suffix: {0x81, 0} with L gives
    // 2L,0X81L,0X0L.
    for (uint32_t v : m) s += "," + hex(v) + suffix;
    return s;
  };
  line("TYPE=SYSTEM");
  // COUNT=1 because a table holds exactly one system.
  line("COUNT=1");
  line("SYSTEM=" + std::to_string(t.systemId) + ",1,0," + quoted(t.systemName) + "," + bare(t.tag) + ",,2,1,1,,0," +
       std::to_string(t.systemId) + ",0," + bare(t.flagDigits) + "," + hex(t.systemFlags) + ",0,0," +
       std::to_string(t.sections.size()));
  line("SYSTEMEX1=" + maskList(t.enabledProducts, ""));
  if (t.hasClsid) line("SYSTEMEX2=0,0,0,0,0," + platform::com::toString(t.clsid) + ",");
  line("SYSTEMEX3=,,,,");
  for (const Section& s : t.sections) {
    line("SECTION=" + std::to_string(s.id) + "," + std::to_string(s.type) + "," + quoted(s.name) + ",,0," +
         bare(s.filePattern) + ",,0X22," + std::to_string(s.subType) + "," + bare(s.defaultPath) + ",0");
  }
  line("TYPE=FIELDS");
  line("COUNT=" + std::to_string(t.lists.size()));
  for (const FieldList& l : t.lists) {
    line("LISTID=" + std::to_string(l.listId));
    line("APP=" + std::to_string(l.systemId));
    line("SECID=" + std::to_string(l.sectionId));
    line("SECTYPE=" + std::to_string(l.sectionType));
    line("NAME=" + l.name);
    line("COUNT=" + std::to_string(l.fields.size()));
    for (const Field& f : l.fields) {
      line("FIELD=" + std::to_string(f.index) + "," + quoted(f.label) + "," + quoted(f.name) + "," +
           std::to_string(f.part) + "," + std::string(1, f.type) + ",0," + std::to_string(f.separator) + ",," +
           bare(f.defaultValue) + "," + hex(f.attributes) + ",0," + std::to_string(f.mapCode));
    }
  }
  // The MAPS and CHARMAP blocks are written empty, and the reader skips their lines.
  line("TYPE=MAPS");
  line("COUNT=0");
  line("TYPE=CHARMAP");
  line("COUNT=0");
  line("TYPE=TABLE");
  line("MAINSYSTEM=0");
  line("MAINCLASS=0");
  line("PRODUCTID=0");
  line("BUNDLEDFLAG=0");
  // ENABLEDPRODUCTS repeats the SYSTEMEX1 masks with the L suffix.
  line("ENABLEDPRODUCTS=" + maskList(t.enabledProducts, "L"));
  // Two trailing NULs end the text, and splitLines cuts trailing NULs before splitting lines.
  out.append(2, '\0');
  return out;
}

}  // namespace connectors::table
