// File: connectors/common/field_table.h
// The field-definition table a connector hands to the engine (resource "_FERO_ITB_TABLE_"): one system with
// its sections, enabled products and manager CLSID, and one field list per section. The one reader and the
// one writer of its text form, used by the engine (registration, engine.db), connectors and their tests.
// (The engine's binary tables.itb is another format, not this one.)
//
// Text form: one KEY=value line per line, CR LF (a bare LF is accepted too), blocks opened by TYPE=SYSTEM,
// TYPE=FIELDS, TYPE=MAPS, TYPE=CHARMAP and TYPE=TABLE in that order; keys and block names in either case;
// values comma-separated, texts in double quotes ("" inside quotes is one quote), numbers decimal or "0X"-hex
// in either case, with an optional trailing "L". The text may be followed by NUL bytes (connectors append
// two).
//
//   TYPE=SYSTEM / COUNT=1 / SYSTEM= (18 columns) / SYSTEMEX1= count, masks / SYSTEMEX2= five zeros, {CLSID}, /
//     SYSTEMEX3= / SECTION= (11 columns) x SYSTEM column 18
//   TYPE=FIELDS / COUNT= lists / per list LISTID= APP= SECID= SECTYPE= NAME= COUNT= then FIELD= (12 columns)
//   TYPE=MAPS / COUNT=0, TYPE=CHARMAP / COUNT=0
//   TYPE=TABLE / MAINSYSTEM= MAINCLASS= PRODUCTID= BUNDLEDFLAG= ENABLEDPRODUCTS= count, masks
//
// A split field is a part-1 row followed by rows of parts 2..6 with the same label; every part but the last
// carries separator 31 (on the part-1 row it may be 0 or 31).
//
// The reader trusts nothing: every count is checked against what follows, every number against its range,
// and the first fault fails the whole table with errc::kBadFormat and a text naming the line and the reason.
// A translator's table names no manager class (no SYSTEMEX2) and reads all the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/com/types.h"

namespace connectors::table {

// The largest table text accepted; a connector's table is a few kilobytes.
inline constexpr size_t kMaxTableBytes = 1 << 20;
// The separator column value of every part of a split field but the last: the line separator.
inline constexpr int32_t kLineSeparator = 31;
// Map code of a field that belongs to one system only and is never mapped by default.
inline constexpr int32_t kSystemSpecificMapCode = 17000;
// The highest part number of a split field (the whole street and its five lines).
inline constexpr int32_t kMaxPart = 6;

struct Section {
  int32_t id = 0;        // numbers the sections of this table
  int32_t type = 0;      // engine section type: 0 calendar, 3 address book, 4 to-do list, 6 notepad
  std::string name;
  int32_t subType = 0;
  std::string filePattern;
  std::string defaultPath;
};

struct Field {
  int32_t index = 0;       // 1-based position in its list (the field's RefCon)
  std::string label;       // the connector's own key
  std::string name;        // display name
  int32_t part = 1;        // 1 whole field; 2.. parts of a split field
  char type = 'A';         // A text, D date, T time, B flag, N number, P phone
  int32_t separator = 0;   // kLineSeparator on every part of a split field but the last
  std::string defaultValue;
  uint32_t attributes = 0;
  int32_t mapCode = 0;

  // The number before the first point of the label ("12.Phone - Pager" gives 12), the key of a connector's
  // own field tables; -1 when the label does not start with decimal digits and a point.
  int32_t labelKey() const;
};

struct FieldList {
  int32_t listId = 0;
  int32_t systemId = 0;    // APP=
  int32_t sectionId = 0;   // SECID=
  int32_t sectionType = 0; // SECTYPE=
  std::string name;
  std::vector<Field> fields;

  // The rows of the split field whose part-1 row is fields[first]: first itself, then its parts in order.
  // A row that is not a part-1 row, or an index out of range, gives an empty list.
  std::vector<size_t> partsOf(size_t first) const;
};

struct Table {
  int32_t systemId = 0;
  std::string systemName;
  std::string tag;                     // "cvsdk"
  std::string flagDigits;              // SYSTEM column 14
  uint32_t systemFlags = 0;            // SYSTEM column 15
  std::vector<uint32_t> enabledProducts;  // SYSTEMEX1 masks
  CLSID clsid = GUID_NULL;             // SYSTEMEX2; GUID_NULL when the table names none
  bool hasClsid = false;
  std::vector<Section> sections;
  std::vector<FieldList> lists;

  // The section with this id, nullptr when none.
  const Section* section(int32_t id) const;
  // The list of the section of this type, nullptr when none.
  const FieldList* listOfType(int32_t sectionType) const;
  // The list of this section: the one naming its id (SECID), else the first of its type; nullptr when none.
  // A system with several sections of one type (calendar, anniversaries and planner) has one list for each.
  const FieldList* listOf(const Section& section) const;
};

// Reads a table text (see the file comment). Besides the counts and column numbers it checks that SYSTEM gives
// the same system id in columns 1 and 12, that each list belongs to the system and names a section of its
// type (one list per section), that field indexes run 1..n, type letters, split fields (parts follow each
// other under one label, separators as above), and the masks of SYSTEMEX1 and ENABLEDPRODUCTS. Errors:
// errc::kBadFormat, "field-definition table line N: <reason>" (N is 1-based; 0 for faults of the text as a
// whole).
platform::Result<Table> parse(std::string_view text);

// Writes a table in the text form parse() reads, CR LF lines followed by two NUL bytes, with empty MAPS and
// CHARMAP blocks and a TABLE block that repeats the enabled products. parse(format(t)) gives t back.
std::string format(const Table& table);

}  // namespace connectors::table
