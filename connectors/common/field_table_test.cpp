// File: connectors/common/field_table_test.cpp
// The field-definition table reader and writer against the online connector's table (testing/engine/online.itb,
// written line by line from the table format, 5,793 bytes with its two NULs), the spellings connectors hand
// over, and damaged tables: one row per fault, each a kBadFormat error naming the line and the reason.
#include "connectors/common/field_table.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "platform/com/com.h"

namespace connectors::table {
namespace {

namespace errc = platform::errc;

// Reads a fixture from the NIMBO_ENGINE_FIXTURES directory, with a limit of 1 << 20 bytes (the
// same as kMaxTableBytes). A read failure is recorded as a non-fatal failure and gives an empty
// string, so the calling test then fails on its own check, for example the 5,793-byte size or
// parse reporting "no TYPE=SYSTEM block".
std::string fixture(const char* name) {
  auto text = platform::fs::readFile(std::string(NIMBO_ENGINE_FIXTURES "/") + name, 1 << 20);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

std::string onlineText() { return fixture("online.itb"); }

// Replaces the first occurrence of from (which must exist) in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes, so each damage row below hits the first line that carries its
  // pattern. For example, the first "COUNT=44" is the address book list's count, not a block
  // count. A missing pattern is reported and the text is returned as it was, so that row then
  // fails on its own expectation.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FieldTable, OnlineTableGivesSystemSectionsListsAndClsid) {
  std::string text = onlineText();
  // The exact size guards the byte patterns that the damage rows below search for; a changed
  // fixture fails here first.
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
  // Eight SYSTEMEX1 masks; only the seventh is set.
  EXPECT_EQ(t->enabledProducts, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0x200, 0}));

  ASSERT_EQ(t->sections.size(), 4u);
  EXPECT_EQ(t->sections[2].name, "Address Book");
  EXPECT_EQ(t->sections[2].type, 3);

  struct Expect {
    int32_t listId, sectionType;
    size_t fields;
    const char* name;
  };
  // Lists come in FIELDS block order. The address book list comes first although its section is
  // sections[2]; each list is matched to its section by SECTYPE, not by position.
  const Expect lists[] = {{28, 3, 44, "Nimbo! Address Book"}, {29, 0, 18, "Nimbo! Calendar"},
                          {30, 4, 8, "Nimbo! To Do List"}, {31, 6, 8, "Nimbo! Notepad"}};
  ASSERT_EQ(t->lists.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lists[i].name);
    const FieldList& l = t->lists[i];
    EXPECT_EQ(l.listId, lists[i].listId);
    EXPECT_EQ(l.sectionType, lists[i].sectionType);
    EXPECT_EQ(l.name, lists[i].name);
    ASSERT_EQ(l.fields.size(), lists[i].fields);
    // Every list ends with the same two bookkeeping rows: _UniqueID, then _Delta.
    EXPECT_EQ(l.fields[l.fields.size() - 2].label, "_UniqueID");
    EXPECT_EQ(l.fields.back().label, "_Delta");
    EXPECT_EQ(l.fields.back().attributes, 0x1200000u);
  }

  const FieldList& address = t->lists[0];
  EXPECT_EQ(address.fields[0].label, "1.First Name");
  EXPECT_EQ(address.fields[0].mapCode, 21035);
  // Zero-based row 35 holds label 31 because split fields take extra rows, so label numbers and
  // row positions drift apart.
  EXPECT_EQ(address.fields[35].type, 'D');  // 31.Birthdate
  EXPECT_EQ(address.fields[41].attributes, 0x2002000u);
  // The work address is one field in four rows: the whole value, then lines 1-3.
  EXPECT_EQ(address.partsOf(15), (std::vector<size_t>{15, 16, 17, 18}));
  EXPECT_EQ(address.fields[16].separator, kLineSeparator);
  EXPECT_EQ(address.fields[17].separator, kLineSeparator);
  EXPECT_EQ(address.fields[18].separator, 0);
  EXPECT_EQ(address.fields[18].mapCode, 22030);
  // A part row keeps the label of its part-1 row, so row 18 still gives key 17.
  EXPECT_EQ(address.fields[18].labelKey(), 17);
  // partsOf only starts from a part-1 row; a row in the middle of a group gives an empty list.
  EXPECT_TRUE(address.partsOf(16).empty()) << "a part row does not start a group";
  EXPECT_EQ(address.partsOf(19), std::vector<size_t>{19}) << "a plain field is a group of one";

  const FieldList& notes = *t->listOfType(6);
  EXPECT_EQ(notes.partsOf(3), (std::vector<size_t>{3, 4, 5}));
  // The parser accepts hex digits in mixed case after "0X".
  EXPECT_EQ(notes.fields[3].attributes, 0x20420A0u);  // written "0X20420a0"
  EXPECT_EQ(t->listOfType(0)->fields[2].attributes, 0x150C00u);  // written "0X150c00"
}

// What a connector may hand over besides the canonical form: bare LF, no trailing NULs, "0x" in lower case,
// lower-case CLSID digits, keys and block names in lower case. Each reads as the canonical table does.
TEST(FieldTable, TolerantFormsReadAsTheCanonicalOne) {
  std::string text = onlineText();
  auto canonical = parse(text);
  ASSERT_TRUE(canonical.ok());

  // Strips every CR and every NUL byte. The NUL bytes of the fixture are its trailing two, so the
  // result is the same text with bare LF lines and no terminator.
  std::string lf;
  for (char c : text) {
    if (c != '\r' && c != '\0') lf += c;
  }
  // The fixture writes "0X3a400e2", so the replacement switches both the prefix and the digits to
  // the other case. The CLSID is matched as written, mixed case included ("4f83").
  std::string lowerHex = replaced(replaced(text, "0X3a400e2", "0x3A400E2"), "{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF}",
                                  "{62c4a91b-e6ff-4f83-8c22-16e220b1acff}");
  std::string manyNuls = text + std::string(100, '\0');
  // Only the first TYPE=SYSTEM and the first APP= are lowered, which is enough to show that
  // matching ignores case.
  std::string lowerKeys = replaced(replaced(text, "TYPE=SYSTEM", "type=system"), "APP=235", "app=235");
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {{"LF only, no NULs", lf},
                      {"lower-case hex and CLSID", lowerHex},
                      {"many trailing NULs", manyNuls},
                    {"keys and block names in lower case", lowerKeys}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = parse(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->clsid, canonical->clsid);
    EXPECT_EQ(t->systemFlags, canonical->systemFlags);
    // Comparing the written forms checks every parsed value at once, through the one writer.
    EXPECT_EQ(format(*t), format(*canonical));
  }
}

TEST(FieldTable, FormatReadsBackUnchanged) {
  auto t = parse(onlineText());
  ASSERT_TRUE(t.ok());
  std::string written = format(*t);
  // The length argument is needed: without it the literal would end at its first NUL and the two
  // NUL bytes would not be compared.
  EXPECT_EQ(written.substr(written.size() - 4), std::string("\r\n\0\0", 4));
  auto again = parse(written);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // format is a fixed point. Writing the reread table gives the same bytes again, so no value
  // drifts over a round trip.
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
TEST(FieldTable, DamagedTablesFailWithLineAndReason) {
  // Each row damages the first match of its pattern in the good table. Row messages are fragments
  // searched for inside the error context, so they need not spell out the line number.
  const std::string text = onlineText();
  struct Row {
    const char* name;
    std::string text;
    const char* message;
  };
  // "cut in the middle" ends the text before FIELD=20 of the address book, leaving 19 rows against
  // COUNT=44. The ",0,0,4" rows edit the SYSTEM line's last column (section count 4) or drop a
  // column from it.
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
      {"only NULs", std::string(8, '\0'), "no TYPE=SYSTEM block"},
      {"count beyond any integer", replaced(text, "COUNT=44", "COUNT=99999999999999999999"), "not a number"},
      {"SYSTEM with 17 columns", replaced(text, ",0,0,4\r\n", ",0,4\r\n"), "SYSTEM= has 17 columns"},
      {"system ids differ", replaced(text, ",0,235,0,", ",0,236,0,"), "235 in column 1 but 236 in column 12"},
      {"SECTION with 10 columns", replaced(text, "\"Notepad\",,0,,,0X22,0,,0", "\"Notepad\",,0,,,0X22,0,0"),
       "SECTION= has 10 columns"},
      {"section id twice", replaced(text, "SECTION=2,6,", "SECTION=1,6,"), "section id 1 given twice"},
      {"fewer lists than announced", replaced(text, "TYPE=FIELDS\r\nCOUNT=4", "TYPE=FIELDS\r\nCOUNT=5"),
       "COUNT=5 field lists, but the block holds 4"},
      {"part 7", replaced(text, "\"Work Address Line 3\",4,A,0,0,", "\"Work Address Line 3\",7,A,0,0,"),
       "part 7 out of range"},
      {"part under another label", replaced(text, "\"17.Business Street\",\"Work Address Line 2\"",
                                            "\"18.Business City\",\"Work Address Line 2\""),
       "does not follow part 2"},
      {"middle part without 31",
       replaced(text, "\"Work Address Line 1\",2,A,0,31,", "\"Work Address Line 1\",2,A,0,0,"),
       "separator is not 31"},
      {"last part with 31", replaced(text, "\"Work Address Line 3\",4,A,0,0,", "\"Work Address Line 3\",4,A,0,31,"),
       "the last part of '17.Business Street' has separator 31"},
      {"whole field with 31", replaced(text, "\"Middle Name\",1,A,0,0,", "\"Middle Name\",1,A,0,31,"),
       "the whole field '2.Middle Name' has separator 31"},
      {"separator neither 0 nor 31", replaced(text, "\"Middle Name\",1,A,0,0,", "\"Middle Name\",1,A,0,7,"),
       "separator 7 is neither 0 nor 31"},
      {"product mask beyond 32 bits", replaced(text, "0X200L", "0X100000000L"), "not an unsigned number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = parse(row.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.code(), errc::kBadFormat);
    EXPECT_NE(t.error().context.find(row.message), std::string::npos) << t.error().context;
    // rfind from position 0 returning 0 checks that the context starts with the prefix, rather
    // than merely containing it.
    EXPECT_EQ(t.error().context.rfind("field-definition table", 0), 0u) << t.error().context;
  }
  // One byte over kMaxTableBytes is refused. Only the code is checked here, since that text has no
  // line to name.
  auto big = parse(std::string(kMaxTableBytes + 1, 'A'));
  EXPECT_EQ(big.code(), errc::kBadFormat);
}

// A translator's table names no manager class: it parses without one and is written without SYSTEMEX2.
TEST(FieldTable, TableWithoutClsid) {
  // The whole SYSTEMEX2 line, CR LF included, is removed, so no empty line is left behind.
  std::string text = replaced(onlineText(), "SYSTEMEX2=0,0,0,0,0,{62C4A91B-E6FF-4f83-8C22-16E220B1ACFF},\r\n", "");
  auto t = parse(text);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_FALSE(t->hasClsid);
  std::string written = format(*t);
  EXPECT_EQ(written.find("SYSTEMEX2"), std::string::npos);
  auto again = parse(written);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->hasClsid);
}

// A part-1 row may carry 31 too, as long as its parts follow (MemLink writes its split field that way).
TEST(FieldTable, WholeRowMayAnnounceItsParts) {
  // The part-1 row of the work address is given separator 31. It still parses, keeps the 31, and
  // its parts still group under it.
  auto t = parse(replaced(onlineText(), "\"Work Address\",1,A,0,0,", "\"Work Address\",1,A,0,31,"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->lists[0].fields[15].separator, kLineSeparator);
  EXPECT_EQ(t->lists[0].partsOf(15), (std::vector<size_t>{15, 16, 17, 18}));
}

// Every cut of a good table, and every byte of it replaced by a few troublesome ones, reads as a table or as
// errc::kBadFormat: never a crash or an overread (the sanitizers watch).
TEST(FieldTable, CutsAndDamagedBytesNeverCrash) {
  // A second fixture, legacy.itb, which must itself parse first so that the damage below starts
  // from a good table.
  const std::string sample = fixture("legacy.itb");
  ASSERT_TRUE(parse(sample).ok());
  // Every prefix shorter than the whole text is parsed. A prefix may still read as a table; only a
  // failure's code is checked.
  for (size_t n = 0; n < sample.size(); ++n) {
    auto table = parse(std::string_view(sample).substr(0, n));
    if (!table.ok()) {
      ASSERT_EQ(table.code(), errc::kBadFormat) << "cut at " << n;
    }
  }
  for (size_t i = 0; i < sample.size(); ++i) {
    // Each byte is replaced in turn by a NUL, a quote, a comma, an equals sign, a line feed and a
    // digit. This gives six parses per byte, on top of one per cut length.
    for (char c : {'\0', '"', ',', '=', '\n', '9'}) {
      std::string damaged = sample;
      damaged[i] = c;
      auto table = parse(damaged);
      if (!table.ok()) {
        ASSERT_EQ(table.code(), errc::kBadFormat) << "byte " << i;
      }
    }
  }
}

TEST(FieldTable, LabelKeys) {
  struct Row {
    const char* label;
    int32_t key;
  };
  // The rows with hex, a sign, no point and no leading digit all give -1. So does the ten-digit
  // "1234567890.Long", although 1234567890 is within the range of int32_t.
  const Row rows[] = {{"12.Phone - Pager", 12}, {"1.First Name", 1}, {"_UniqueID", -1},
                      {".Name", -1},            {"12Phone", -1},     {"0X1.Hex", -1},
                      {"-1.Minus", -1},         {"1234567890.Long", -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Field f;
    f.label = row.label;
    EXPECT_EQ(f.labelKey(), row.key);
  }
}

}  // namespace
}  // namespace connectors::table
