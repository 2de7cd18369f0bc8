/*
 * Tests the registry text format from both sides. Export must write the exact canonical text.
 * Every value type must survive export and import into a second empty home, and the second export
 * must match the first. Lenient input forms and deletion lines must be accepted. Bad text, or a
 * failing operation, must be refused with its line number and leave the registry unchanged. The
 * last group runs the command-line tool through a shell and compares the files it writes, its
 * messages and its exit statuses.
 */
#include "platform/registry/regtext.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "testing/home.h"

namespace platform::reg::regtext_test {
namespace {

using ::testing::runShell;
using ::testing::ToolRun;

// Copies the characters of s as bytes, with no terminating NUL. Data containing NULs must be built
// with an explicit length, as in std::string("a\0b\0", 4).
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Returns the exact stored bytes of one value, and its type when asked. On failure it returns the
// marker {0xDE, 0xAD}, so a missing key or value shows up as a mismatch instead of an empty vector
// that could equal an empty value.
std::vector<uint8_t> valueBytes(Root root, std::string_view path, std::string_view name, Type* type = nullptr) {
  auto k = Key::open(root, path, Access::Read);
  if (!k) return {0xDE, 0xAD};
  std::vector<uint8_t> buf(4096);
  QueryResult r = k->queryValue(name, buf);
  if (r.status != 0) return {0xDE, 0xAD};
  if (type) *type = r.type;
  buf.resize(r.size);
  return buf;
}

// Points the registry at another empty home, as a second machine would be.
void switchHome(const std::string& name) {
  std::string dir = ::testing::PlatformHomeTest::root() + "/" + name;
  ::setenv("NIMBO_HOME", dir.c_str(), 1);
}

// Reads in binary mode so line endings and high bytes compare exactly. A file that cannot be
// opened gives an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The canonical form, one line per rule: escapes, hex(N) for anything not a plain string or 4-byte dword,
// intermediate keys without values left out, leaf keys kept, values in creation order, sub-keys by name.
TEST(RegText, ExportWritesTheCanonicalForm) {
  auto k = Key::create(Root::CurrentUser, "Software\\Demo");
  ASSERT_TRUE(k.ok());
  // The default value holds a backslash, quotes and a tab, one of each escape.
  ASSERT_TRUE(k->setString("", "C:\\dir \"quoted\"\ttab").ok());
  ASSERT_TRUE(k->setDword("Creator", 0x64617465).ok());
  // PASSWORD has no NUL, Multi has inner NULs and Short is a 2-byte Dword; all three must fall
  // back to hex(N).
  ASSERT_TRUE(k->setValue("PASSWORD", Type::String, bytes("ABC")).ok());
  ASSERT_TRUE(k->setValue("Multi", Type::MultiString, bytes(std::string("a\0b\0\0", 5))).ok());
  ASSERT_TRUE(k->setValue("Short", Type::Dword, bytes("\x01\x02")).ok());
  ASSERT_TRUE(k->setValue("Empty", Type::Binary, {}).ok());
  // 0xE9 must stay raw in both the name and the data, while 0x7F becomes \x7f.
  ASSERT_TRUE(k->setString("Caf\xE9", "\xE9t\xE9\x7F").ok());
  // zeta holds only a sub-key, so only its leaf gets a key line. Alpha has no children, so it gets
  // one.
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Demo\\zeta\\Leaf").ok());
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Demo\\Alpha").ok());
  ASSERT_TRUE(Key::create(Root::ClassesRoot, ".txt")->setString("", "txtfile").ok());

  auto text = exportText();
  ASSERT_TRUE(text.ok()) << text.error().text();
  // Only ClassesRoot and CurrentUser appear; hives without values or keys produce no lines at all.
  EXPECT_EQ(*text,
            "NIMBO REGISTRY 1\n"
            "[HKEY_CLASSES_ROOT\\.txt]\n"
            "@=\"txtfile\"\n"
            "[HKEY_CURRENT_USER\\Software\\Demo]\n"
            "@=\"C:\\\\dir \\\"quoted\\\"\\x09tab\"\n"
            "\"Creator\"=dword:64617465\n"
            "\"PASSWORD\"=hex(1):41,42,43\n"
            "\"Multi\"=hex(7):61,00,62,00,00\n"
            "\"Short\"=hex(4):01,02\n"
            "\"Empty\"=hex(3):\n"
            "\"Caf\xE9\"=\"\xE9t\xE9\\x7f\"\n"
            "[HKEY_CURRENT_USER\\Software\\Demo\\Alpha]\n"
            "[HKEY_CURRENT_USER\\Software\\Demo\\zeta\\Leaf]\n");

  // The path uses a short root and different letter case, yet the output spells each name as
  // stored.
  auto sub = exportText("hkcu\\software\\DEMO\\Zeta");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub, "NIMBO REGISTRY 1\n[HKEY_CURRENT_USER\\Software\\Demo\\zeta\\Leaf]\n")
      << "a sub-tree export writes names as stored";
  EXPECT_EQ(exportText("HKEY_CURRENT_USER\\Software\\Nope").code(), errc::kNotFound);
}

TEST(RegText, EveryTypeSurvivesARoundTrip) {
  struct Row {
    const char* name;
    Type type;
    std::vector<uint8_t> data;
  };
  // Each row is a case the text must represent exactly. A String with no NUL, an inner NUL or no
  // bytes needs hex(1); a 3-byte Dword needs hex(4); type 11 gives hex(b). Names with '@', control
  // bytes and high bytes test name escaping.
  const std::vector<Row> rows = {
      {"", Type::String, bytes(std::string("default\0", 8))},
      {"plain", Type::String, bytes(std::string("text\0", 5))},
      {"no NUL", Type::String, bytes("ABC")},
      {"inner NUL", Type::String, bytes(std::string("a\0b\0", 4))},
      {"empty string", Type::String, {}},
      {"expand", Type::ExpandString, bytes(std::string("%HOME%\\x\0", 9))},
      {"binary", Type::Binary, {0x00, 0xFF, 0x10}},
      {"dword", Type::Dword, {0x78, 0x56, 0x34, 0x12}},
      {"3-byte dword", Type::Dword, {1, 2, 3}},
      {"multi", Type::MultiString, bytes(std::string("a\0bc\0\0", 6))},
      {"none", Type::None, {}},
      {"qword", static_cast<Type>(11), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"non-ASCII \x82\xA0 \xE9", Type::String, bytes(std::string("\x82\xA0\xE9\xFF\0", 5))},
      {"controls \x01\x1F\x7F \\ \"", Type::String, bytes(std::string("\r\n\x01\\\"\0", 6))},
      {"@", Type::String, bytes(std::string("at\0", 3))},
  };
  // An empty leaf under Users checks that a key without values still survives the round trip.
  ASSERT_TRUE(Key::create(Root::Users, ".default\\Deep\\Empty Leaf").ok());
  auto k = Key::create(Root::LocalMachine, "Software\\Round\\Trip");
  ASSERT_TRUE(k.ok());
  for (const Row& row : rows) ASSERT_TRUE(k->setValue(row.name, row.type, row.data).ok()) << row.name;
  auto first = exportText();
  ASSERT_TRUE(first.ok()) << first.error().text();

  // The import goes into another empty home, so the values read back can only have come from the
  // text.
  switchHome("second");
  auto imported = importText(*first, "first export");
  ASSERT_TRUE(imported.ok()) << imported.error().text() << "\n" << *first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Type type = Type::None;
    EXPECT_EQ(valueBytes(Root::LocalMachine, "Software\\Round\\Trip", row.name, &type), row.data);
    EXPECT_EQ(type, row.type);
  }
  EXPECT_TRUE(Key::open(Root::Users, ".default\\Deep\\Empty Leaf").ok());
  auto second = exportText();
  ASSERT_TRUE(second.ok());
  // Exporting the imported registry must reproduce the first text byte for byte.
  EXPECT_EQ(*second, *first);
}

TEST(RegText, ImportAcceptsTheLenientForms) {
  // CRLF endings, a blank first line, comments, spaces around '=', upper-case DWORD, a continued
  // hex list and a space after a hex comma must all be accepted.
  const std::string text =
      "\r\n"
      "NIMBO REGISTRY 1\r\n"
      "; a comment\r\n"
      "[HKCU\\Software\\Lenient]   ; key line with a comment\r\n"
      "  \"A\" = \"x\"   ; spaces around '='\r\n"
      "\"B\"=DWORD:ff\r\n"
      "\"C\"=hex:01,02,\\\r\n"
      "    03\r\n"
      "\"D\"=hex(2):41, 00\r\n"
      "\r\n";
  auto r = importText(text, "lenient.reg");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto k = Key::open(Root::CurrentUser, "Software\\Lenient");
  ASSERT_TRUE(k.ok());
  // The text wrote the names "A" and "B"; they are looked up here as "a" and "b".
  EXPECT_EQ(k->getString("a").valueOr("?"), "x");
  EXPECT_EQ(k->getDword("b").valueOr(0), 0xFFu);
  Type type = Type::None;
  EXPECT_EQ(valueBytes(Root::CurrentUser, "Software\\Lenient", "C", &type), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(type, Type::Binary);
  EXPECT_EQ(valueBytes(Root::CurrentUser, "Software\\Lenient", "D", &type), (std::vector<uint8_t>{0x41, 0}));
  // hex(2) is read back with type 2, ExpandString, holding exactly the listed bytes.
  EXPECT_EQ(type, Type::ExpandString);
}

TEST(RegText, DeletionLinesRemoveTreesAndValues) {
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Old\\Deep")->setDword("x", 1).ok());
  auto keep = Key::create(Root::CurrentUser, "Software\\Keep");
  ASSERT_TRUE(keep->setDword("Gone", 1).ok());
  ASSERT_TRUE(keep->setDword("Stays", 2).ok());
  // Deleting a tree or a value that does not exist must not fail the import.
  auto r = importText(
      "NIMBO REGISTRY 1\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]  ; import deletes the tree\n"
      "[-HKEY_CURRENT_USER\\Software\\Never There]\n"
      "[HKEY_CURRENT_USER\\Software\\Keep]\n"
      "\"Gone\"=-\n"
      "\"Never There\"=-\n",
      "delete.reg");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Old").code(), errc::kNotFound);
  EXPECT_EQ(keep->getDword("Gone").code(), errc::kNotFound);
  EXPECT_EQ(keep->getDword("Stays").valueOr(0), 2u);
}

TEST(RegText, BadTextIsRefusedWithItsLineAndChangesNothing) {
  struct Row {
    const char* name;
    std::string text;
    uint32_t code;
    const char* message;
  };
  // head opens a key and sets a value, so any row that applied anything would create Software\Bad.
  // The check after each row shows nothing was applied.
  const std::string head = "NIMBO REGISTRY 1\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"ok\"=dword:1\n";
  // Each row tests one parser rule against its exact message and 1-based line. For the unknown
  // root and the empty component, only the code is checked.
  const std::vector<Row> rows = {
      {"no header", "[HKEY_CURRENT_USER\\X]\n", errc::kBadFormat,
       "t.reg:1: not a registry text: the first line must be 'NIMBO REGISTRY 1'"},
      {"other version", "NIMBO REGISTRY 2\n", errc::kBadFormat,
       "t.reg:1: not a registry text: the first line must be 'NIMBO REGISTRY 1'"},
      {"unknown escape", head + "\"v\"=\"a\\qb\"\n", errc::kBadFormat, "t.reg:4: unknown escape '\\q'"},
      {"short \\x escape", head + "\"v\"=\"\\x4\"\n", errc::kBadFormat, "t.reg:4: escape '\\x' needs two hex digits"},
      {"unterminated text", head + "\"v\"=\"abc\n", errc::kBadFormat, "t.reg:4: text without its closing '\"'"},
      {"dword of 9 digits", head + "\"v\"=dword:123456789\n", errc::kBadFormat,
       "t.reg:4: a dword has more than 8 hex digits"},
      {"dword without digits", head + "\"v\"=dword:\n", errc::kBadFormat, "t.reg:4: a dword needs hex digits"},
      {"hex byte of one digit", head + "\"v\"=hex:1,02\n", errc::kBadFormat, "t.reg:4: a hex byte needs two digits"},
      {"hex list ending in a comma", head + "\"v\"=hex:01,\n", errc::kBadFormat, "t.reg:4: expected a hex byte"},
      {"unclosed type", head + "\"v\"=hex(3:01\n", errc::kBadFormat, "t.reg:4: type number without its closing ')'"},
      {"text after the value", head + "\"v\"=dword:1 2\n", errc::kBadFormat,
       "t.reg:4: unexpected text after the value"},
      {"no '='", head + "\"v\" dword:1\n", errc::kBadFormat, "t.reg:4: expected '=' after the value name"},
      {"unknown value form", head + "\"v\"=qword:1\n", errc::kBadFormat,
       "t.reg:4: expected a quoted text, dword:, hex(N): or '-' after '='"},
      {"value before any key", "NIMBO REGISTRY 1\n\"v\"=dword:1\n", errc::kBadFormat,
       "t.reg:2: value line without a key line before it"},
      {"value after a deletion", "NIMBO REGISTRY 1\n[-HKCU\\Software\\X]\n\"v\"=dword:1\n", errc::kBadFormat,
       "t.reg:3: value line without a key line before it"},
      {"stray line", head + "v=1\n", errc::kBadFormat, "t.reg:4: line is neither a key, a value nor a comment"},
      {"key without ']'", head + "[HKEY_CURRENT_USER\\Software\n", errc::kBadFormat,
       "t.reg:4: key line without its closing ']'"},
      {"unknown root", head + "[HKEY_NOWHERE\\Software]\n", errc::kBadFormat, nullptr},
      {"empty component", head + "[HKCU\\Software\\\\X]\n", errc::kBadParameter, nullptr},
      {"deleting a hive", head + "[-HKEY_USERS]\n", errc::kBadParameter,
       "t.reg:4: cannot delete the hive HKEY_USERS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = importText(row.text, "t.reg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), row.code);
    if (row.message) {
      EXPECT_EQ(r.error().text(), row.message);
    }
    EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Bad").code(), errc::kNotFound)
        << "a refused text must change nothing";
  }
}

TEST(RegText, FailedImportRollsBackEarlierLines) {
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\\Locked", testing::Operation::Write).ok());
  auto r = importText(
      "NIMBO REGISTRY 1\n"
      "[HKEY_CURRENT_USER\\Software\\First]\n"
      "\"v\"=dword:1\n"
      "[HKEY_CURRENT_USER\\Software\\Locked]\n"
      "\"v\"=dword:2\n",
      "locked.reg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), errc::kAccessDenied);
  // rfind starting at position 0 checks that the message begins with this prefix.
  EXPECT_EQ(r.error().text().rfind("locked.reg:5: cannot set value 'v' in key ", 0), 0u) << r.error().text();
  // First must be gone, which shows the earlier lines were rolled back.
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\First").code(), errc::kNotFound);
}

// ---- regtool ----


void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(Regtool, ImportThenExportGivesTheFixtureUnchanged) {
  // Import followed by a full export must reproduce the fixture file exactly, so the fixture
  // itself has to be in canonical form.
  const std::string fixture = std::string(NIMBO_FIXTURES) + "/sample.reg";
  ToolRun imp = runShell("bin/regtool import '" + fixture + "'");
  ASSERT_EQ(imp.status, 0) << imp.out;
  ToolRun exp = runShell("bin/regtool export");
  ASSERT_EQ(exp.status, 0) << exp.out;
  EXPECT_EQ(exp.out, readWhole(fixture));
}

TEST(Regtool, ExportImportDeleteRoundTrip) {
  auto k = Key::create(Root::CurrentUser, "Software\\Tool");
  ASSERT_TRUE(k->setValue("raw", Type::String, bytes("\xE9\x82\xA0no NUL")).ok());
  ASSERT_TRUE(k->setDword("n", 7).ok());
  // The registry is closed before the tool runs as its own process.
  testing::closeRegistry();

  ToolRun exp = runShell("bin/regtool export 'HKCU\\Software\\Tool' -o tool.reg");
  ASSERT_EQ(exp.status, 0) << exp.out;
  // raw has no NUL, so it is written as hex(1) with lower-case bytes; n is padded to eight hex
  // digits.
  EXPECT_EQ(readWhole("tool.reg"),
            "NIMBO REGISTRY 1\n"
            "[HKEY_CURRENT_USER\\Software\\Tool]\n"
            "\"raw\"=hex(1):e9,82,a0,6e,6f,20,4e,55,4c\n"
            "\"n\"=dword:00000007\n");

  ToolRun del = runShell("bin/regtool delete 'HKEY_CURRENT_USER\\Software\\Tool'");
  ASSERT_EQ(del.status, 0) << del.out;
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Tool").code(), errc::kNotFound);

  ToolRun imp = runShell("bin/regtool import tool.reg");
  ASSERT_EQ(imp.status, 0) << imp.out;
  // Re-importing the exported file restores the raw bytes exactly.
  EXPECT_EQ(valueBytes(Root::CurrentUser, "Software\\Tool", "raw"), bytes("\xE9\x82\xA0no NUL"));
}

TEST(Regtool, FailuresNameTheObjectTheOperationAndTheReason) {
  writeFile("good.reg", "NIMBO REGISTRY 1\n[HKEY_CURRENT_USER\\Software\\Good]\n\"v\"=dword:1\n");
  writeFile("bad.reg", "NIMBO REGISTRY 1\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=dword:xyz\n");
  struct Row {
    const char* command;
    int status;
    const char* output;
  };
  // Failed operations exit with 1 and unknown or missing commands with 2. Output is compared only
  // where the row gives it.
  const std::vector<Row> rows = {
      {"bin/regtool import good.reg bad.reg", 1,
       "regtool: cannot import 'bad.reg' (nothing was imported): bad.reg:3: a dword needs hex digits\n"},
      {"bin/regtool import missing.reg", 1,
       "regtool: cannot import 'missing.reg': cannot open it for reading: No such file or directory\n"},
      {"bin/regtool export 'HKCU\\Software\\Nope'", 1,
       "regtool: cannot export key 'HKCU\\Software\\Nope': cannot open key "
       "'HKEY_CURRENT_USER\\Software\\Nope': no such key\n"},
      {"bin/regtool delete 'HKCU\\Software\\Nope'", 1,
       "regtool: cannot delete key 'HKCU\\Software\\Nope': cannot delete key "
       "'HKEY_CURRENT_USER\\Software\\Nope': no such key\n"},
      {"bin/regtool delete HKEY_USERS", 1, "regtool: cannot delete key 'HKEY_USERS': a hive cannot be deleted\n"},
      {"bin/regtool frobnicate", 2, nullptr},
      {"bin/regtool", 2, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    ToolRun r = runShell(row.command);
    EXPECT_EQ(r.status, row.status);
    if (row.output) {
      EXPECT_EQ(r.out, row.output);
    }
  }
  // good.reg came first on the command line, but nothing may be imported because bad.reg failed.
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Good").code(), errc::kNotFound)
      << "a bad file among several imports none of them";

  // --help exits with 0 and prints the usage line for export.
  ToolRun help = runShell("bin/regtool --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: regtool export [KEY] [-o FILE]"), std::string::npos);
}

}  // namespace
}  // namespace platform::reg::regtext_test
