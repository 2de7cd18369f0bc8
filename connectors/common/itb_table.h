// File: connectors/common/itb_table.h
// The field-definition table a connector hands to the engine (resource "_FERO_ITB_TABLE_"): a reader that
// checks a table's structure and gives its system, sections and field lists, and the writer of its text
// form. Connectors carry their table as text and never parse it at run time; the reader serves their tests,
// tools and the engine side.
//
// Text form: ANSI lines "KEY=value", each ended by CR LF, the last followed by two NUL bytes. Blocks open with
// "TYPE=" in the order SYSTEM, FIELDS, MAPS, CHARMAP, TABLE, each followed by "COUNT=". Values are
// comma-separated; texts may stand in double quotes (a quoted text may hold commas); numbers are decimal or
// "0X" hexadecimal (either case), optionally followed by "L".
//
//   TYPE=SYSTEM / COUNT=1 / SYSTEM= (18 columns) / SYSTEMEX1= count, masks / SYSTEMEX2= five zeros, {CLSID}, /
//     SYSTEMEX3= / SECTION= (11 columns) × SYSTEM column 18
//   TYPE=FIELDS / COUNT= lists / per list LISTID= APP= SECID= SECTYPE= NAME= COUNT= then FIELD= (12 columns)
//   TYPE=MAPS / COUNT=0, TYPE=CHARMAP / COUNT=0
//   TYPE=TABLE / MAINSYSTEM= MAINCLASS= PRODUCTID= BUNDLEDFLAG= ENABLEDPRODUCTS= count, masks
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "platform/base/result.h"
#include "platform/com/types.h"

namespace connectors {

using platform::Result;

// The SYSTEM line.
struct ItbSystem {
  int32_t id = 0;              // column 1 (and 12)
  std::string displayName;     // column 4
  std::string tag;             // column 5 ("cvsdk")
  uint32_t flags = 0;          // column 15
  int32_t sectionCount = 0;    // column 18: the number of SECTION lines
  std::vector<std::string> columns;  // all 18, quotes removed
};

// A SECTION line.
struct ItbSection {
  int32_t id = 0;         // column 1: numbers the sections of this table
  int32_t type = 0;       // column 2: engine section type
  std::string name;       // column 3
  std::string filePattern;  // column 6
  int32_t subType = 0;    // column 9
  std::string defaultPath;  // column 10
  std::vector<std::string> columns;  // all 11, quotes removed
};

// A FIELD line.
struct ItbField {
  int32_t index = 0;         // column 1: 1..n within its list
  std::string label;         // column 2: the connector's own key (IField::GetLabel)
  std::string name;          // column 3: display name (IField::GetName)
  int32_t part = 1;          // column 4: 1 whole field; 2, 3, 4 the parts of a split field
  char type = 'A';           // column 5: A text, D date, T time, B flag, N number, P phone
  int32_t splitFlag = 0;     // column 7: 31 on every part of a split field but the last
  std::string defaultValue;  // column 9
  uint32_t attributes = 0;   // column 10
  int32_t mapCode = 0;       // column 12: standard field id, 17000 for a system-specific field
  std::vector<std::string> columns;  // all 12, quotes removed

  // The number before the first point of the label ("12.Phone - Pager" → 12); -1 when the label does not
  // start with digits and a point.
  int32_t labelKey() const;
};

// One field list of the FIELDS block.
struct ItbFieldList {
  int32_t listId = 0;
  int32_t app = 0;          // the system id
  int32_t sectionId = 0;    // a SECTION id of this table
  int32_t sectionType = 0;  // engine section type
  std::string name;
  std::vector<ItbField> fields;
};

struct ItbTable {
  ItbSystem system;
  connectors::ProductSet systemProducts;  // SYSTEMEX1
  GUID clsid{};                         // SYSTEMEX2: the connector manager's class
  std::vector<ItbSection> sections;
  std::vector<ItbFieldList> lists;
  std::vector<std::pair<std::string, std::string>> tableValues;  // the TABLE block's lines, in order
  connectors::ProductSet enabledProducts;                          // TABLE's ENABLEDPRODUCTS

  // The list for an engine section type, nullptr when none.
  const ItbFieldList* listForSectionType(int32_t sectionType) const;
};

// Reads a table. Tolerates bare LF line ends, any number of trailing NUL bytes, keys and hexadecimal digits
// in either case, and an "L" after numbers. Checks: the block order; each block's COUNT against its
// records; column counts (SYSTEM 18, SECTION 11, FIELD 12); SYSTEM column 18 against the SECTION lines;
// SYSTEMEX1 and ENABLEDPRODUCTS counts against their masks; the CLSID of SYSTEMEX2; each list's field count,
// its field indexes 1..n, type letters, and split fields (parts 2, 3, 4 follow each other under the label of
// the part 1 before them, column 7 is 31 on every part that another part follows and 0 elsewhere); every
// list's SECID naming a section. Any violation: errc::kBadFormat, "field-definition table line N: …" naming
// the line and the reason. MAPS and CHARMAP must be empty (COUNT=0), as in every connector table; TABLE may
// carry a COUNT line. Texts larger than 1 MiB are refused the same way.
Result<ItbTable> parseItbTable(std::string_view text);

// The text form of lines (key, value): each "KEY=value" ended by CR LF, then two NUL bytes.
std::string formatItbLines(const std::vector<std::pair<std::string, std::string>>& lines);

}  // namespace connectors
