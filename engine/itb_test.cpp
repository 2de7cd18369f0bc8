// The field-definition table parser against the online connector's table (testing/engine/online.itb, written
// line by line from the table format, 5,793 bytes with its two NULs) and against damaged tables.
#include "engine/itb.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "platform/com/com.h"

namespace cvengine::itb {
namespace {

namespace errc = platform::errc;

// A failed read records a non-fatal failure and returns an empty string, so each caller's later
// parse fails on an empty table instead of dereferencing a failed result.
std::string onlineText() {
  auto text = platform::fs::readFile(NIMBO_ENGINE_FIXTURES "/online.itb", 1 << 20);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// Replaces the first occurrence of from (which must exist) in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // When from is missing, the text comes back unchanged with a failure recorded, so a
  // damaged-table row built from it would then test the intact table.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(EngineItb, OnlineTableGivesSystemSectionsListsAndClsid) {
  std::string text = onlineText();
  // The size pins the fixture to the byte count stated above, so a fixture rewritten with other
  // line endings or without its NULs fails here, before any field is checked.
  ASSERT_EQ(text.size(), 5793u);
  auto t = parse(text);
  ASSERT_TRUE(t.ok()) << t.error().text();

  EXPECT_EQ(t->systemId, 235);
  EXPECT_EQ(t->systemName, "Nimbo!");
  EXPECT_EQ(t->systemFlags, 0x3a400e2u);
  ASSERT_TRUE(t->hasClsid);
  CLSID expected;
  ASSERT_EQ(platform::com::guidFromString("{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}", &expected), S_OK);
  EXPECT_EQ(t->clsid, expected);
  // categoriesOf turns the enabled-product masks into category numbers; this table enables only
  // category 201, whose GUID the next line checks through its first 32 bits.
  EXPECT_EQ(categoriesOf(t->enabledProducts), std::vector<uint32_t>{201});
  EXPECT_EQ(categoryGuid(201).Data1, 0x994F51D9u);

  ASSERT_EQ(t->sections.size(), 4u);
  EXPECT_EQ(t->sections[2].name, "Address Book");
  EXPECT_EQ(t->sections[2].type, 3);

  struct Expect {
    int32_t listId, sectionType;
    size_t fields;
    const char* name;
  };
  const Expect lists[] = {{28, 3, 44, "Nimbo! Address Book"}, {29, 0, 18, "Nimbo! Calendar"},
                          {30, 4, 8, "Nimbo! To Do List"}, {31, 6, 8, "Nimbo! Notepad"}};
  ASSERT_EQ(t->lists.size(), 4u);
  // Each list ends with the same two fields, _UniqueID then _Delta, so the checks index from the
  // end: for the address book's 44 fields those are indexes 42 and 43.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lists[i].name);
    const FieldList& l = t->lists[i];
    EXPECT_EQ(l.listId, lists[i].listId);
    EXPECT_EQ(l.sectionType, lists[i].sectionType);
    EXPECT_EQ(l.name, lists[i].name);
    ASSERT_EQ(l.fields.size(), lists[i].fields);
    EXPECT_EQ(l.fields[l.fields.size() - 2].label, "_UniqueID");
    EXPECT_EQ(l.fields.back().label, "_Delta");
    EXPECT_EQ(l.fields.back().attributes, 0x1200000u);
  }

  // Indexes are zero-based positions in fields, not the numbers in the labels: index 0 holds
  // "1.First Name" and index 35 holds 31.Birthdate.
  const FieldList& address = t->lists[0];
  EXPECT_EQ(address.fields[0].label, "1.First Name");
  EXPECT_EQ(address.fields[0].mapCode, 21035);
  EXPECT_EQ(address.fields[35].type, 'D');  // 31.Birthdate
  EXPECT_EQ(address.fields[41].attributes, 0x2002000u);
  // The work address is one field in four rows: the whole value, then lines 1-3.
  EXPECT_EQ(address.partsOf(15), (std::vector<size_t>{15, 16, 17, 18}));
  EXPECT_EQ(address.fields[16].separator, kLineSeparator);
  EXPECT_EQ(address.fields[17].separator, kLineSeparator);
  EXPECT_EQ(address.fields[18].separator, 0);
  EXPECT_EQ(address.fields[18].mapCode, 22030);
  EXPECT_TRUE(address.partsOf(16).empty()) << "a part row does not start a group";
  EXPECT_EQ(address.partsOf(19), std::vector<size_t>{19}) << "a plain field is a group of one";

  // listOfType finds a list by its section type and is dereferenced unchecked, so a fixture
  // without that type would crash the test rather than fail it.
  const FieldList& notes = *t->listOfType(6);
  EXPECT_EQ(notes.partsOf(3), (std::vector<size_t>{3, 4, 5}));
  // Hex values are read after an upper-case "0X" prefix with digits in either case, as the quoted
  // spellings show.
  EXPECT_EQ(notes.fields[3].attributes, 0x20420A0u);  // written "0X20420a0"
  EXPECT_EQ(t->listOfType(0)->fields[2].attributes, 0x150C00u);  // written "0X150c00"
}

// What a connector may hand over besides the canonical form: bare LF, no trailing NULs, "0x" in lower case,
// lower-case CLSID digits. Each reads as the canonical table does.
TEST(EngineItb, TolerantFormsReadAsTheCanonicalOne) {
  std::string text = onlineText();
  auto canonical = parse(text);
  ASSERT_TRUE(canonical.ok());

  // Drops every CR and NUL, leaving bare LF line ends and no trailing NULs.
  std::string lf;
  for (char c : text) {
    if (c != '\r' && c != '\0') lf += c;
  }
  // Both searches must match the fixture's exact spelling, including the lower-case "4f83" inside
  // its CLSID; the flags value becomes a lower-case prefix with upper-case digits.
  std::string lowerHex = replaced(replaced(text, "0X3a400e2", "0x3A400E2"), "{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}",
                                  "{62c4a91b-e6ff-4f83-8c22-16e220b1acff}");
  std::string manyNuls = text + std::string(100, '\0');
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {{"LF only, no NULs", lf}, {"lower-case hex and CLSID", lowerHex}, {"many trailing NULs", manyNuls}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = parse(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->clsid, canonical->clsid);
    EXPECT_EQ(t->systemFlags, canonical->systemFlags);
    // Comparing the formatted text checks every parsed field at once through the writer, so
    // anything the parser kept differently shows up as a text difference.
    EXPECT_EQ(format(*t), format(*canonical));
  }
}

TEST(EngineItb, FormatReadsBackUnchanged) {
  auto t = parse(onlineText());
  ASSERT_TRUE(t.ok());
  std::string written = format(*t);
  // The written form ends its last line with CRLF followed by two NULs.
  EXPECT_EQ(written.substr(written.size() - 4), std::string("\r\n\0\0", 4));
  auto again = parse(written);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Formatting the reparse must give the same bytes; the loop below also compares the parsed
  // fields directly, naming failures by 1-based field number.
  EXPECT_EQ(format(*again), written);
  ASSERT_EQ(again->lists.size(), t->lists.size());
  for (size_t i = 0; i < t->lists.size(); ++i) {
    for (size_t f = 0; f < t->lists[i].fields.size(); ++f) {
      const Field& a = t->lists[i].fields[f];
      const Field& b = again->lists[i].fields[f];
      EXPECT_TRUE(a.label == b.label && a.name == b.name && a.part == b.part && a.type == b.type &&
                  a.separator == b.separator && a.attributes == b.attributes && a.mapCode == b.mapCode)
          << t->lists[i].name << " field " << f + 1;
    }
  }
}

// Every damaged table fails with kBadFormat and a text that names the line and the reason.
TEST(EngineItb, DamagedTablesFailWithLineAndReason) {
  const std::string text = onlineText();
  struct Row {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each row damages the fixture in one place through replaced, so the expected message names that
  // single fault; a search that finds nothing leaves the table intact, and the row fails twice.
  const Row rows[] = {
      {"empty", "", "no TYPE=SYSTEM block"},
      {"cut in the middle", text.substr(0, text.find("FIELD=20,")), "gives COUNT=44 but holds 19 fields"},
      {"text after a NUL", text + "X", "after a NUL"},
      {"field count too high", replaced(text, "COUNT=44", "COUNT=45"), "COUNT=45 but holds 44"},
      {"field count too low", replaced(text, "COUNT=44", "COUNT=43"), "more than its COUNT=43"},
      {"field with 11 columns", replaced(text, ",0,21035\r\n", ",21035\r\n"), "FIELD= has 11 columns"},
      {"part 2 without part 1", replaced(text, "\"Work Address\",1,", "\"Work Address\",2,"), "does not follow part 1"},
      {"unclosed quote", replaced(text, "\"Nimbo!\",", "\"Nimbo!,"), "unclosed quote"},
      {"bad hex", replaced(text, "0X40020", "0XZZ"), "not an unsigned number: '0XZZ'"},
      {"bad CLSID", replaced(text, "{62C4A91B-E6FF", "{62C4A91B-E6F"), "bad CLSID"},
      {"no CLSID", replaced(text, "{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}", ""), "names no CLSID"},
      {"section count", replaced(text, ",0,0,4\r\n", ",0,0,5\r\n"), "gives 5 sections but the block holds 4"},
      {"list of a missing section", replaced(text, "SECID=3", "SECID=9"), "names section 9"},
      {"list type differs from its section", replaced(text, "SECTYPE=3", "SECTYPE=4"), "SECTYPE=4"},
      {"list of another system", replaced(text, "APP=235", "APP=236"), "belongs to system 236"},
      {"blocks out of order", replaced(text, "TYPE=MAPS", "TYPE=SYSTEM"), "out of order"},
      {"unknown type letter", replaced(text, ",1,A,0,0,,,0X40000,0,21035", ",1,Q,0,0,,,0X40000,0,21035"), "unknown field type 'Q'"},
      {"number out of range", replaced(text, "21035", "99999999999"), "map code"},
      {"mask count", replaced(text, "SYSTEMEX1=8,", "SYSTEMEX1=9,"), "gives 9 masks but holds 8"},
      {"line without equals", replaced(text, "SYSTEMEX3=,,,,", "SYSTEMEX3"), "expected KEY=value"},
      {"field index skips", replaced(text, "FIELD=2,\"2.Middle", "FIELD=3,\"2.Middle"), "field index 3, expected 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = parse(row.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.code(), errc::kBadFormat);
    // The context must contain the row's message and begin with "table"; rfind from position 0
    // acts as a prefix test.
    EXPECT_NE(t.error().context.find(row.message), std::string::npos) << t.error().context;
    EXPECT_EQ(t.error().context.rfind("table", 0), 0u) << t.error().context;
  }
  // A text one byte past kMaxTableBytes is refused as kBadFormat whatever it holds.
  auto big = parse(std::string(kMaxTableBytes + 1, 'A'));
  EXPECT_EQ(big.code(), errc::kBadFormat);
}

// A translator's table names no manager class: it parses without one and is written without SYSTEMEX2.
TEST(EngineItb, TableWithoutClsid) {
  // The SYSTEMEX2 line is removed together with its CRLF, so no empty line is left behind.
  std::string text = replaced(onlineText(), "SYSTEMEX2=0,0,0,0,0,{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF},\r\n", "");
  auto t = parse(text);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_FALSE(t->hasClsid);
  std::string written = format(*t);
  // The writer leaves SYSTEMEX2 out for a table without a CLSID, and the reparse shows that the
  // absence survives the round trip.
  EXPECT_EQ(written.find("SYSTEMEX2"), std::string::npos);
  auto again = parse(written);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->hasClsid);
}

TEST(EngineItb, EnabledProductsTable) {
  // The first byte is the mask count, 8, followed by eight 4-byte masks from offset 4 (4 + 8 × 4 =
  // 36 bytes); byte 1 of mask 6 holds 0x02, so the mask is read low byte first.
  std::string bytes(36, '\0');
  bytes[0] = 8;
  bytes[4 + 6 * 4 + 1] = 0x02;  // mask 6 = 0x200: bit 9, category 6 * 32 + 9
  auto masks = parseEnabledProducts(bytes);
  ASSERT_TRUE(masks.ok());
  EXPECT_EQ(categoriesOf(*masks), std::vector<uint32_t>{201});
  // A table one byte short of 36, and a lone byte, both fail as kBadFormat.
  EXPECT_EQ(parseEnabledProducts(bytes.substr(0, 35)).code(), errc::kBadFormat);
  EXPECT_EQ(parseEnabledProducts("\x01").code(), errc::kBadFormat);
  // Bits are numbered across masks as mask index × 32 + bit: 0x81 in mask 0 gives 0 and 7, and bit
  // 0 of mask 2 gives 64.
  EXPECT_EQ(categoriesOf({0x81, 0, 1}), (std::vector<uint32_t>{0, 7, 64}));
}

}  // namespace
}  // namespace cvengine::itb
