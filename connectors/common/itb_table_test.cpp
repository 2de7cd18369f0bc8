// File: connectors/common/itb_table_test.cpp
// The field-definition table reader: a well-formed table with its sections, lists, split fields, CLSID and
// product masks; the tolerated spellings; and one row per malformation, each a clear error naming the line.
#include "connectors/common/itb_table.h"

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "platform/com/com.h"

namespace connectors {
namespace {

namespace errc = platform::errc;
using Lines = std::vector<std::pair<std::string, std::string>>;

// A table in the connectors' format: two sections, an address list with a split field and a notepad list.
Lines sampleLines() {
  // Each pair becomes one KEY=value line. The malformation test picks lines by key and occurrence,
  // so reordering or adding repeated keys shifts which line each error row edits. For COUNT,
  // occurrence 0 is SYSTEM's, 1 is FIELDS' list count, 2 and 3 are the two lists' field counts,
  // and 4 is MAPS'.
  return {
      {"TYPE", "SYSTEM"},
      {"COUNT", "1"},
      {"SYSTEM", "235,1,0,\"Nimbo!\",cvsdk,,2,1,1,,0,235,0,1001101000,0X3a400e2,0,0,2"},
      {"SYSTEMEX1", "8,0X0,0X0,0X0,0X0,0X0,0X0,0X200,0X0"},
      {"SYSTEMEX2", "0,0,0,0,0,{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF},"},
      {"SYSTEMEX3", ",,,,"},
      {"SECTION", "1,3,\"Address Book\",,0,,,0X22,0,,0"},
      {"SECTION", "2,6,\"Notepad\",,0,,,0X22,0,,0"},
      {"TYPE", "FIELDS"},
      {"COUNT", "2"},
      {"LISTID", "28"},
      {"APP", "235"},
      {"SECID", "1"},
      {"SECTYPE", "3"},
      {"NAME", "Nimbo! Address Book"},
      {"COUNT", "7"},
      {"FIELD", "1,\"1.First Name\",\"First Name\",1,A,0,0,,,0X40000,0,21035"},
      {"FIELD", "2,\"17.Business Street\",\"Work Address\",1,A,0,0,,,0X2080,0,22000"},
      {"FIELD", "3,\"17.Business Street\",\"Work Address Line 1\",2,A,0,31,,,0X0,0,22010"},
      {"FIELD", "4,\"17.Business Street\",\"Work Address Line 2\",3,A,0,31,,,0X0,0,22020"},
      {"FIELD", "5,\"17.Business Street\",\"Work Address Line 3\",4,A,0,0,,,0X0,0,22030"},
      {"FIELD", "6,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,21100"},
      {"FIELD", "7,\"_Delta\",\"_Delta\",1,A,0,0,,,0X1200000,0,21120"},
      {"LISTID", "31"},
      {"APP", "235"},
      {"SECID", "2"},
      {"SECTYPE", "6"},
      {"NAME", "Nimbo! Notepad"},
      {"COUNT", "5"},
      {"FIELD", "1,\"4.Note\",\"Note\",1,A,0,0,,,0X20420a0,0,24030"},
      {"FIELD", "2,\"4.Note\",\"Note - Title\",2,A,0,31,,,0X42000,0,24040"},
      {"FIELD", "3,\"4.Note\",\"Note - Body\",3,A,0,0,,,0X2000,0,24050"},
      {"FIELD", "4,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,24000"},
      {"FIELD", "5,\"_Delta\",\"_Delta\",1,A,0,0,,,0X1200000,0,24020"},
      {"TYPE", "MAPS"},
      {"COUNT", "0"},
      {"TYPE", "CHARMAP"},
      {"COUNT", "0"},
      {"TYPE", "TABLE"},
      {"MAINSYSTEM", "0"},
      {"MAINCLASS", "0"},
      {"PRODUCTID", "0"},
      {"BUNDLEDFLAG", "0"},
      {"ENABLEDPRODUCTS", "8L,0X0L,0X0L,0X0L,0X0L,0X0L,0X0L,0X200L,0X0L"},
  };
}

// Formats the sample and reads it back. The expected values are the sample's columns after quote
// removal and number parsing.
TEST(ItbTableTest, ReadsSystemSectionsListsAndSplitFields) {
  std::string text = formatItbLines(sampleLines());
  // The writer's last four bytes are the final line's CR LF followed by the two terminating NULs.
  ASSERT_EQ(text.substr(text.size() - 4), std::string("\r\n\0\0", 4)) << "CR LF then two NULs";
  auto table = parseItbTable(text);
  ASSERT_TRUE(table.ok()) << table.error().text();

  EXPECT_EQ(table->system.id, 235);
  EXPECT_EQ(table->system.displayName, "Nimbo!");
  EXPECT_EQ(table->system.tag, "cvsdk");
  EXPECT_EQ(table->system.flags, 0x3a400e2u);
  EXPECT_EQ(table->system.columns.size(), 18u);
  // The CLSID is written with lower-case "4f83" in SYSTEMEX2. It reads back equal to the
  // upper-case text, so only the GUID value is compared, not its spelling.
  EXPECT_EQ(platform::com::toString(table->clsid), "{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}");
  // SYSTEMEX1 announces 8 masks, and only the seventh (index 6) is nonzero. 0X200 has bit 9 set,
  // so the single product is 32*6+9 = 201.
  EXPECT_EQ(table->systemProducts.members(), std::vector<uint32_t>{201});
  // ENABLEDPRODUCTS carries the same masks with an "L" after each number, so both sets must come
  // out equal.
  EXPECT_EQ(table->enabledProducts, table->systemProducts);

  ASSERT_EQ(table->sections.size(), 2u);
  EXPECT_EQ(table->sections[1].id, 2);
  EXPECT_EQ(table->sections[1].type, kSectionNotepad);
  EXPECT_EQ(table->sections[1].name, "Notepad");

  ASSERT_EQ(table->lists.size(), 2u);
  const ItbFieldList* address = table->listForSectionType(kSectionAddressBook);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->listId, 28);
  EXPECT_EQ(address->name, "Nimbo! Address Book");
  ASSERT_EQ(address->fields.size(), 7u);
  // fields[4] is the fifth FIELD line: part 4, the last part of the split "17.Business Street"
  // field. Nothing follows it, so its column 7 is 0.
  const ItbField& line3 = address->fields[4];
  EXPECT_EQ(line3.label, "17.Business Street");
  EXPECT_EQ(line3.name, "Work Address Line 3");
  EXPECT_EQ(line3.part, 4);
  EXPECT_EQ(line3.splitFlag, 0);
  EXPECT_EQ(line3.labelKey(), 17);
  // fields[2] is part 2 of the same split field. Part 3 follows it, so its column 7 is 31.
  EXPECT_EQ(address->fields[2].splitFlag, 31);
  EXPECT_EQ(address->fields.back().label, "_Delta");
  EXPECT_EQ(address->fields.back().attributes, 0x1200000u);
  // "_Delta" does not start with digits and a point, so it has no label key.
  EXPECT_EQ(address->fields.back().labelKey(), -1);

  const ItbFieldList* notes = table->listForSectionType(kSectionNotepad);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->fields[0].attributes, 0x20420a0u) << "lower-case hexadecimal digits";
  // The sample's lists cover only section types 3 and 6, so a calendar lookup finds nothing.
  EXPECT_EQ(table->listForSectionType(kSectionCalendar), nullptr);
}

// Each spelling is derived from the same formatted sample. A pass therefore shows the reader
// accepts the variant and still finds both lists.
TEST(ItbTableTest, ToleratedSpellings) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string crlf = formatItbLines(sampleLines());
  std::string lf;
  // Removing every CR turns each CR LF ending into a bare LF.
  for (char c : crlf) {
    if (c != '\r') lf.push_back(c);
  }
  // Drops exactly the two trailing NULs the writer appends.
  std::string noNuls = crlf.substr(0, crlf.size() - 2);
  std::string lowerKeys = crlf;
  // Lower-cases only the first occurrence of each key. For "APP=" that is the first list's APP
  // line; the second list keeps upper case, so mixed case is also covered.
  for (std::string_view key : {"TYPE=SYSTEM", "APP="}) {
    size_t at = lowerKeys.find(key);
    for (size_t i = at; i < at + key.size(); ++i) lowerKeys[i] = static_cast<char>(std::tolower(lowerKeys[i]));
  }
  const Case cases[] = {
      {"CR LF and two NULs", crlf},
      {"bare LF", lf},
      {"no trailing NULs", noNuls},
      {"many trailing NULs", crlf + std::string(10, '\0')},
      {"keys and block names in lower case", lowerKeys},
  };
  // SCOPED_TRACE names the failing variant, because every case checks the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parseItbTable(c.text);
    ASSERT_TRUE(table.ok()) << table.error().text();
    EXPECT_EQ(table->lists.size(), 2u);
  }
}

// One malformation per row: the line to change (by key and its n-th occurrence), its new value (nullptr
// removes the line), and words the error must contain.
TEST(ItbTableTest, MalformedTablesGiveClearErrors) {
  // name labels the row, key and occurrence pick the line, value replaces its text, and expect is
  // a substring the error must contain.
  struct Case {
    const char* name;
    const char* key;
    int occurrence;
    const char* value;
    const char* expect;
  };
  // Each row breaks exactly one rule of the sample, so the error names that rule and not a later
  // consequence. For example, "more fields than announced" sets the second list's COUNT to 4 while
  // it holds 5 FIELD lines.
  const Case cases[] = {
      {"SYSTEM with 17 columns", "SYSTEM", 0, "235,1,0,\"Nimbo!\",cvsdk,,2,1,1,,0,235,0,1001101000,0X3a400e2,0,2",
       "17 columns, 18 expected"},
      {"system ids differ", "SYSTEM", 0, "235,1,0,\"Nimbo!\",cvsdk,,2,1,1,,0,236,0,1001101000,0X3a400e2,0,0,2",
       "column 12"},
      {"section count wrong", "SYSTEM", 0, "235,1,0,\"Nimbo!\",cvsdk,,2,1,1,,0,235,0,1001101000,0X3a400e2,0,0,3",
       "announces 3 sections"},
      {"CLSID without braces", "SYSTEMEX2", 0, "0,0,0,0,0,62C4A91B-E6FF-4f83-8C22-16E220B1ACFF,", "not a CLSID"},
      {"CLSID without trailing comma", "SYSTEMEX2", 0, "0,0,0,0,0,{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}",
       "6 columns, 7 expected"},
      {"product count against masks", "SYSTEMEX1", 0, "8,0X0,0X0", "count 8 but 2 masks"},
      {"bad hexadecimal", "SYSTEMEX1", 0, "1,0XZZ", "not a number"},
      {"mask beyond 32 bits", "ENABLEDPRODUCTS", 0, "1,0X100000000L", "not a number"},
      {"SYSTEMEX3 missing", "SYSTEMEX3", 0, nullptr, "'SYSTEMEX3=' expected"},
      {"SECTION with 10 columns", "SECTION", 1, "2,6,\"Notepad\",,0,,,0X22,0,", "10 columns, 11 expected"},
      {"duplicate section id", "SECTION", 1, "1,6,\"Notepad\",,0,,,0X22,0,,0", "defined twice"},
      {"unclosed quote", "SECTION", 0, "1,3,\"Address Book,,0,,,0X22,0,,0", "quoted text is not closed"},
      {"list on another system", "APP", 1, "236", "not the system id"},
      {"list on an unknown section", "SECID", 1, "9", "names no SECTION"},
      {"fewer fields than announced", "COUNT", 2, "8", "announces 8 fields, 7 found"},
      {"more fields than announced", "COUNT", 3, "4", "announces 4 fields, more found"},
      {"fewer lists than announced", "COUNT", 1, "3", "'LISTID=' expected"},
      {"FIELD with 11 columns", "FIELD", 0, "1,\"1.First Name\",\"First Name\",1,A,0,0,,,0X40000,21035",
       "11 columns, 12 expected"},
      {"field index out of order", "FIELD", 0, "2,\"1.First Name\",\"First Name\",1,A,0,0,,,0X40000,0,21035",
       "field index 2, 1 expected"},
      {"unknown type letter", "FIELD", 0, "1,\"1.First Name\",\"First Name\",1,X,0,0,,,0X40000,0,21035",
       "not one of A, D, T, B, N, P"},
      {"part 5", "FIELD", 0, "1,\"1.First Name\",\"First Name\",5,A,0,0,,,0X40000,0,21035", "column 4"},
      {"part without its whole field", "FIELD", 0, "1,\"1.First Name\",\"First Name\",2,A,0,31,,,0X0,0,21035",
       "does not follow part 1"},
      {"part under another label", "FIELD", 3,
       "4,\"18.Business City\",\"Work Address Line 2\",3,A,0,31,,,0X0,0,22020", "does not follow part 2"},
      {"middle part without 31", "FIELD", 2,
       "3,\"17.Business Street\",\"Work Address Line 1\",2,A,0,0,,,0X0,0,22010", "column 7 is not 31"},
      {"last part with 31", "FIELD", 4,
       "5,\"17.Business Street\",\"Work Address Line 3\",4,A,0,31,,,0X0,0,22030", "0 expected"},
      {"attributes not a number", "FIELD", 5, "6,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,big,0,21100",
       "column 10"},
      {"records in MAPS", "COUNT", 4, "2", "MAPS block of a connector table holds no records"},
      {"blocks out of order", "TYPE", 2, "CHARMAP", "block 'TYPE=MAPS' expected"},
      {"TABLE without products", "ENABLEDPRODUCTS", 0, nullptr, "no 'ENABLEDPRODUCTS=' line"},
      {"unknown TABLE key", "BUNDLEDFLAG", 0, nullptr, "unknown key in the TABLE block"},
      {"line without equals sign", "MAINCLASS", 0, "", "is not KEY=value"},
  };
  // Every row starts from a fresh copy of the sample, so edits never accumulate between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = sampleLines();
    int seen = 0;
    bool changed = false;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      // seen is incremented only when the key matches, because || short-circuits. occurrence
      // therefore counts lines with that key, not all lines.
      if (it->first != c.key || seen++ != c.occurrence) continue;
      if (c.value) {
        it->second = c.value;
      } else {
        // The loop breaks right after erase, so the invalidated iterator is never advanced.
        lines.erase(it);
      }
      changed = true;
      break;
    }
    // Guards against a row whose key or occurrence matches no line, which would otherwise test the
    // unchanged sample.
    ASSERT_TRUE(changed);
    std::string text = formatItbLines(lines);
    // Inserting two bytes before the end puts the new line after the last line's CR LF and before
    // the NULs. It becomes an extra line of the TABLE block.
    if (std::string_view(c.name) == "unknown TABLE key") text.insert(text.size() - 2, "COLOUR=blue\r\n");
    if (std::string_view(c.name) == "line without equals sign") text.insert(text.size() - 2, "JUSTTEXT\r\n");
    auto table = parseItbTable(text);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.code(), errc::kBadFormat);
    // Both the row's words and the common "field-definition table" prefix must appear, so every
    // error names the table as well as the reason.
    EXPECT_NE(table.error().text().find(c.expect), std::string::npos) << table.error().text();
    EXPECT_NE(table.error().text().find("field-definition table"), std::string::npos) << table.error().text();
  }
}

// Inputs that are not tables at all must each come back as kBadFormat with a telling message.
TEST(ItbTableTest, UntrustedInputIsBounded) {
  struct Case {
    const char* name;
    std::string text;
    const char* expect;
  };
  std::string sample = formatItbLines(sampleLines());
  // Row "cut in the middle" expects an empty substring, which find always locates at 0. Only the
  // error code is checked for a cut at an arbitrary point. The "huge" rows write values above 64
  // bits (20 decimal digits, or 20 hexadecimal digits = 80 bits).
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"only NULs", std::string(8, '\0'), "is empty"},
      {"NUL inside", std::string("TYPE=SYS\0TEM\r\n", 14), "NUL byte"},
      {"cut in the middle", sample.substr(0, sample.size() / 2), ""},
      {"over 1 MiB", std::string((1u << 20) + 1, 'A'), "larger than"},
      {"huge count", "TYPE=SYSTEM\r\nCOUNT=99999999999999999999\r\n", "not a number"},
      {"huge hexadecimal", "TYPE=SYSTEM\r\nCOUNT=0XFFFFFFFFFFFFFFFFFFFF\r\n", "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parseItbTable(c.text);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.code(), errc::kBadFormat);
    EXPECT_NE(table.error().text().find(c.expect), std::string::npos) << table.error().text();
  }
}

// Every cut of a good table, and every byte of it replaced by a few troublesome ones, reads as a table or
// as errc::kBadFormat: never a crash or an overread (the sanitizers watch).
TEST(ItbTableTest, CutsAndDamagedBytesNeverCrash) {
  // Every prefix length from 0 to size-1 is tried. Length 0 is the empty text, and the full table
  // is never included.
  const std::string sample = formatItbLines(sampleLines());
  for (size_t n = 0; n < sample.size(); ++n) {
    auto table = parseItbTable(std::string_view(sample).substr(0, n));
    if (!table.ok()) {
      ASSERT_EQ(table.code(), errc::kBadFormat) << "cut at " << n;
    }
  }
  // Each byte is replaced in turn by six characters that matter to the format: NUL, quote, comma,
  // equals sign, line end and a digit. That gives six parses per position.
  for (size_t i = 0; i < sample.size(); ++i) {
    for (char c : {'\0', '"', ',', '=', '\n', '9'}) {
      std::string damaged = sample;
      damaged[i] = c;
      // A damaged table may still read, for example when a digit replaces a digit. Only a failure
      // is checked, and it must be kBadFormat.
      auto table = parseItbTable(damaged);
      if (!table.ok()) {
        ASSERT_EQ(table.code(), errc::kBadFormat) << "byte " << i;
      }
    }
  }
}

// "0X1.Hex" gives -1, so label keys are read as decimal digits only and the hexadecimal prefix
// rule does not apply. "12Phone" gives -1 because the digits must be followed by a point.
TEST(ItbTableTest, LabelKeys) {
  struct Case {
    const char* label;
    int32_t key;
  };
  const Case cases[] = {{"12.Phone - Pager", 12}, {"1.First Name", 1}, {"_UniqueID", -1},
                        {".Name", -1},            {"12Phone", -1},     {"0X1.Hex", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItbField f;
    f.label = c.label;
    EXPECT_EQ(f.labelKey(), c.key);
  }
}

}  // namespace
}  // namespace connectors
