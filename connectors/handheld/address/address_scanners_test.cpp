/*
 * Tests the three address scanners through their public entry points. AddressListScanner is driven
 * token by token to check token codes and texts, the units it sets aside as unplaced, its reading
 * of multi-byte characters per code page, and its repeated end-of-list answer. ConvertAddressText
 * and ConvertAddressTextA check the quoting added for each address shape and the rewriting of
 * separators, while FilterAddressText and FilterAddressTextA check the quoting taken away. Both A
 * forms are checked for their buffer-size contract. A last test makes allocation fail and checks
 * that all four conversions leave their inputs and buffers unchanged.
 */
#include "connectors/handheld/address/address_scanners.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "connectors/handheld/address/address_convert.h"
#include "platform/base/mem.h"
#include "platform/base/text.h"

namespace handheld::address::scanners_test {
namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

// The tokens of text up to and including the end of the list; unplaced receives what rule 30 set aside.
Tokens scan(const char* text, std::string* unplaced = nullptr) {
  AddressListScanner scanner(WidenText(text));
  Tokens out;
  // The cap of 100 calls keeps a scanner that never reaches the end from hanging the test. The end
  // token itself is recorded before the loop stops.
  for (int i = 0; i < 100; ++i) {
    const int code = scanner.yylex();
    out.emplace_back(code, Narrow(scanner.text()));
    if (code == kTokEndOfList) break;
  }
  // The unplaced text is read after the last call, so it holds every unit set aside over the whole
  // scan.
  if (unplaced) *unplaced = Narrow(scanner.unplaced());
  return out;
}

const std::pair<int, std::string> kEnd{kTokEndOfList, ""};

struct TokenCase {
  const char* name;
  const char* text;
  Tokens tokens;
  const char* unplaced;
};

TEST(AddressListScanner, CutsTextsIntoTokens) {
  const std::vector<TokenCase> cases = {
      {"empty", "", {kEnd}, ""},
      {"two addresses", "a@b, c@d", {{kTokAddrSmtp, "a@b"}, {kTokSeparator, ", "}, {kTokAddrSmtp, "c@d"}, kEnd}, ""},
      {"name and route", "Jo <jo@mailhost>", {{kTokWord, "Jo"}, {kTokAddrSmtp, "jo@mailhost"}, kEnd}, ""},
      {"route text", "<John Smith>", {{kTokRouteText, "John Smith"}, kEnd}, ""},
      {"type prefix", "SMTP:jo@mailhost", {{kTokTypePrefix, "SMTP"}, {kTokAddrSmtp, "jo@mailhost"}, kEnd}, ""},
      {"ex", "/O=Org/OU=Site/CN=Recipients/CN=jsmith",
       {{kTokAddrEx, "/O=Org/OU=Site/CN=Recipients/CN=jsmith"}, kEnd}, ""},
      {"lnotes canonical", "CN=jsmith/OU=Sales/O=Acme/C=US@Domain",
       {{kTokAddrLNotes, "CN=jsmith/OU=Sales/O=Acme/C=US@Domain"}, kEnd}, ""},
      {"x400", "c=US;a=ATT;p=Org;s=Smith;g=John;", {{kTokAddrX400, "c=US;a=ATT;p=Org;s=Smith;g=John;"}, kEnd}, ""},
      {"keyword too long for x400", "ou1234=x;",
       {{kTokWord, "ou1234"}, {kTokWord, "x"}, {kTokSpecial, ";"}, kEnd}, "="},
      {"nested comment", "(a (b) c)", {{kTokComment, "(a (b) c)"}, kEnd}, ""},
      {"domain literal", "[1.2.3.4]", {{kTokDomainLiteral, "[1.2.3.4]"}, kEnd}, ""},
      {"backslash inside a comment ends the gathering", "a(b\\c)d",
       {{kTokWord, "a"}, {kTokComment, "c)"}, {kTokWord, "d"}, kEnd}, "(b\\"},
      {"folded line is blank", "a\r\n\tb", {{kTokWord, "a"}, {kTokBlanks, "\r\n\t"}, {kTokWord, "b"}, kEnd}, ""},
      {"line end without fold", "a\r\nb", {{kTokWord, "a"}, {kTokWord, "b"}, kEnd}, "\r\n"},
      {"dotted name before at", "jo.smith@mailhost",
       {{kTokAddrNgw, "jo.smith"}, {kTokWord, "mailhost"}, kEnd}, "@"},
      {"one name character before a dot", "a.b", {{kTokWord, "a"}, {kTokWord, "b"}, kEnd}, "."},
      {"bar at the end is a word", "a|", {{kTokWord, "a|"}, kEnd}, ""},
      {"bars", "a|b", {{kTokAddrLNotes, "a|b"}, kEnd}, ""},
      {"double bar", "||a", {{kTokAddrLNotes, "||a"}, kEnd}, ""},
      {"double bar at the end", "a||", {{kTokAddrLNotes, "a||"}, kEnd}, ""},
      {"dda attribute alone is a group", "dda:type=value;", {{kTokAddrSmtp, "dda:type=value;"}, kEnd}, ""},
      {"route smtp", "<jo@mailhost>", {{kTokAddrSmtp, "jo@mailhost"}, kEnd}, ""},
      {"bar then at: smtp wins the tie", "a|b@c", {{kTokAddrSmtp, "a|b@c"}, kEnd}, ""},
      {"bar then two at signs", "a|b@c@d", {{kTokAddrLNotes, "a|b@c@d"}, kEnd}, ""},
      {"x400 prefix scans the attributes again", "X400:c=US;a= ;",
       {{kTokTypePrefix, "X400"}, {kTokAddrX400, "c=US;"}, {kTokWord, "a"}, {kTokBlanks, " "}, {kTokSpecial, ";"},
        kEnd},
       "="},
      {"x400 prefix before dda", "X400:dda:x=y;", {{kTokTypePrefix, "X400"}, {kTokAddrSmtp, "dda:x=y;"}, kEnd}, ""},
      {"group", "name:a,b;", {{kTokAddrSmtp, "name:a,b;"}, kEnd}, ""},
      {"quoted and quoted pair", "\"a b\" \\x",
       {{kTokQuoted, "\"a b\""}, {kTokBlanks, " "}, {kTokQuotedPair, "\\x"}, kEnd}, ""},
      {"unterminated comment", "(abc", {kEnd}, ""},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string unplaced;
    EXPECT_EQ(scan(c.text, &unplaced), c.tokens);
    EXPECT_EQ(unplaced, c.unplaced);
  }
}

TEST(AddressListScanner, ShapesThatAreNoSingleToken) {
  // An EX name takes one organisational unit at most; a hierarchical name holds no blanks.
  for (const auto& [code, text] : scan("/O=Org/OU=A/OU=B/CN=x")) EXPECT_NE(code, kTokAddrEx) << text;
  for (const auto& [code, text] : scan("CN=John Smith/O=Acme")) EXPECT_NE(code, kTokAddrLNotes) << text;
}

TEST(AddressListScanner, TrailBytesNeverActAsAtSignOrQuote) {
  // In 1252 the bytes are two characters each, so '@' and '"' take part in the tokens.
  EXPECT_EQ(scan("a\x81@b"), (Tokens{{kTokAddrSmtp, "a\x81@b"}, kEnd}));
  EXPECT_EQ(scan("a\x83\"b\x83\""), (Tokens{{kTokWord, "a\x83"}, {kTokQuoted, "\"b\x83\""}, kEnd}));
  // Under code page 932, each of the bytes 0x81 and 0x83 starts a two-byte character. The '@' or
  // '"' after it is part of that character, so both texts become single words.
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  EXPECT_EQ(scan("a\x81@b"), (Tokens{{kTokWord, "a\x81@b"}, kEnd}));
  EXPECT_EQ(scan("a\x83\"b\x83\""), (Tokens{{kTokWord, "a\x83\"b\x83\""}, kEnd}));
}

TEST(AddressListScanner, KeepsAnsweringEndOfListAfterTheEnd) {
  AddressListScanner scanner(WidenText("a"));
  EXPECT_EQ(scanner.yylex(), kTokWord);
  // Once the end is reached, every further call answers end of list again, so a parser that asks
  // again still gets the end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scanner.yylex(), kTokEndOfList);
}

// An empty separator list passes a null pointer instead, and a given list gets the terminating
// null the conversion needs. With wholeText the text is taken as one entry, so a separator inside
// it ends up quoted rather than written as a separator.
std::string converted(const char* text, std::vector<const char*> separators = {}, bool wholeText = false) {
  std::string s = text;
  if (separators.empty()) {
    EXPECT_EQ(ConvertAddressText(nullptr, s, wholeText), S_OK);
  } else {
    separators.push_back(nullptr);
    EXPECT_EQ(ConvertAddressText(separators.data(), s, wholeText), S_OK);
  }
  return s;
}

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

TEST(AddressRewriteScanner, QuotesEachShapeByItsType) {
  // Most rows show a local part or value with blanks being wrapped in quotes. 'x@y' is quoted
  // whole because a one-unit local part makes no address, yet '<j@x>' keeps its shape inside angle
  // brackets. A comma inside nested parentheses makes the whole comment quoted, so the comma is
  // not taken as a separator.
  const std::vector<Case> cases = {
      {"smtp", "jo@mailhost", "jo@mailhost"},
      {"smtp local part with blanks", "Jo Smith jo@mailhost", R"("Jo Smith jo"@mailhost)"},
      {"smtp local part between apostrophes", "'Jo'@host", R"("'Jo'"@host)"},
      {"smtp group", "list:a@b,c@d,;", "list:a@b,c@d,;"},
      {"empty group", "list:;", "list:;"},
      {"lnotes canonical", "CN=John Smith/O=Acme", R"(CN="John Smith"/O=Acme)"},
      {"lnotes canonical with country and domain", "CN=Jo/OU=S/O=A/C=US@D", "CN=Jo/OU=S/O=A/C=US@D"},
      {"ex", "/O=My Org/CN=J Smith", R"(/O="My Org"/CN="J Smith")"},
      {"ms", "Network/PO/Mailbox", "Network/PO/Mailbox"},
      {"ms takes the pending text with it", "My Net/My PO/J Smith", R"("My Net"/"My PO"/"J Smith")"},
      // The number sign is special to the quoting rule unless it ends the text.
      {"ccmail", "#name", R"("#name")"},
      {"ccmail up to the blank", "#my name", R"("#my" name)"},
      {"x400 with a blank value", "c=US;a= ;p=Org;s=Smith;", R"(c=US;a=" ";p=Org;s=Smith;)"},
      {"ngw dotted", "dom.po.user", "dom.po.user"},
      {"ngw short", "ab.cd", "ab.cd"},
      {"ngw bracket", "ab:[d.e].f@g", "ab:[d.e].f@g"},
      {"lnotes bars", "a b|c d", R"("a b"|"c d")"},
      {"lnotes two at signs", "jo@a@b", "jo@a@b"},
      {"blanks after an address are not part of it", "ab|cd@e (Jo)", "ab|cd@e (Jo)"},
      {"blanks after an ex name are not part of it", "/O=Org/CN=J Smith (Jo)", R"(/O=Org/CN="J Smith" (Jo))"},
      {"phrase", "Jo Smith", "Jo Smith"},
      {"one-unit local part is no address", "x@y", R"("x@y")"},
      {"one-unit local part inside angle brackets", "<j@x>", "<j@x>"},
      {"name and address", "Smith, Jo <jo.s@host>", R"(Smith, Jo <"jo.s"@host>)"},
      {"hierarchical name in angle brackets keeps its bracket", "Jo <CN=a/O=b>", "Jo <CN=a/O=b>"},
      {"o value in angle brackets holds a comma", "<CN=a/O=b,c>", R"(<CN=a/O="b,c">)"},
      {"end inside angle brackets", "<Jo Smith", R"(<"Jo Smith")"},
      {"end after a type prefix", "FAX:12 34", R"(FAX:"12 34")"},
      {"nested parentheses are one phrase", "(a (b) c)", "(a (b) c)"},
      {"comma inside nested parentheses", "(a (b, c) d), jo@host", R"x("(a (b, c) d)", jo@host)x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted(c.in), c.out);
  }
}

TEST(AddressRewriteScanner, WritesEverySeparatorAsAComma) {
  // Both ',' and ';' are separators here, and the ';' comes out as a comma.
  EXPECT_EQ(converted("ab@c;de@f", {",", ";"}), "ab@c,de@f");
  EXPECT_EQ(converted("Smith, Jo"), "Smith, Jo");
  // With wholeText the comma is not written as a separator, so the whole text is quoted to keep it
  // one entry.
  EXPECT_EQ(converted("Smith, Jo", {}, true), R"("Smith, Jo")");
  EXPECT_EQ(converted("Jo; Ann, Bo", {",", ";"}, true), R"("Jo; Ann, Bo")");
}

TEST(AddressRewriteScanner, TwoUnitSeparatorMatchesOnlyWhole) {
  // The two-unit separator '; ' matches here because both of its units are present.
  EXPECT_EQ(converted("ab@c; de@f", {"; "}), "ab@c,de@f");
  // Without the blank the ';' is text and the units after it are scanned again.
  EXPECT_EQ(converted("ab@c;de@f", {"; "}), R"(ab@c";de"@f)");
  // A ';' at the very end, with no blank after it, is not a separator either and gets quoted.
  EXPECT_EQ(converted("ab@c;", {"; "}), R"(ab@c";")");
}

TEST(ConvertAddressTextA, WritesOnlyWhenTheResultFits) {
  const char* source = "x@y";  // becomes "\"x@y\"", 5 bytes
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // The result needs 5 bytes plus the NUL, so 6. With room for only 5 the call still succeeds but
  // writes nothing and reports the 5-byte length in size.
  uint32_t size = 5;
  EXPECT_EQ(ConvertAddressTextA(nullptr, source, &size, buffer, false), S_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[0], '#');
  size = 6;
  // With 6 the text and its NUL are written, and size again holds the length without the NUL.
  EXPECT_EQ(ConvertAddressTextA(nullptr, source, &size, buffer, false), S_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "\"x@y\"");
}

// separator, when given, replaces each separator in the output, and dropPrefix takes away a
// leading type prefix.
std::string filtered(const char* text, const char* separator = nullptr, bool dropPrefix = false) {
  AddressText t = WidenText(text);
  EXPECT_EQ(FilterAddressText(separator, t, dropPrefix), S_OK);
  return Narrow(t);
}

TEST(AddressFilterScanner, TakesTheQuotingAway) {
  // Quotes and quoted pairs vanish, while comment and domain-literal brackets stay with their
  // quoted pairs unescaped. An unterminated quote still gives its contents.
  const std::vector<Case> cases = {
      {"comma inside quotes stays", R"("Smith, Jo")", "Smith, Jo"},
      {"quoted pair inside quotes", R"("a\"b")", R"(a"b)"},
      {"backslash outside stays", R"(a\b)", R"(a\b)"},
      {"comment keeps its brackets", R"((a\)b))", "(a)b)"},
      {"nested comment", "(a (b) c)", "(a (b) c)"},
      {"domain literal", R"([1.2\]3])", "[1.2]3]"},
      {"unterminated quote", R"("abc)", "abc"},
      {"prefix kept", "SMTP:jo@mailhost", "SMTP:jo@mailhost"},
      {"carriage return inside quotes stays", "\"a\rb\"", "a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered(c.in), c.out);
  }
  // The comma separator is written as the separator given.
  EXPECT_EQ(filtered("a, b", ";"), "a; b");
  EXPECT_EQ(filtered("SMTP:jo@mailhost", nullptr, true), "jo@mailhost");
  // A prefix inside a comment is not a leading prefix, so dropPrefix leaves it. Inside quotes the
  // prefix survives too, and only the quotes go.
  EXPECT_EQ(filtered("(SMTP:x)", nullptr, true), "(SMTP:x)");
  EXPECT_EQ(filtered("\"SMTP:x\"", nullptr, true), "SMTP:x");
}

TEST(FilterAddressTextA, WritesOnlyWhenTheResultFits) {
  const char* source = R"("Jo, Smith")";  // becomes "Jo, Smith", 9 bytes
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  // The filtered text is 9 bytes, so a size of 9 leaves no room for the NUL: nothing is written
  // and size reports 9.
  uint32_t size = 9;
  EXPECT_EQ(FilterAddressTextA(nullptr, source, &size, buffer, false), S_OK);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buffer[0], '#');
  size = 10;
  EXPECT_EQ(FilterAddressTextA(nullptr, source, &size, buffer, false), S_OK);
  EXPECT_EQ(size, 9u);
  EXPECT_STREQ(buffer, "Jo, Smith");
}

}  // namespace
}  // namespace handheld::address::scanners_test

namespace handheld::address::scanners_test {
namespace {

TEST(AddressConversion, OutOfMemoryChangesNothing) {
  std::string text = "x@y";
  AddressText wide = WidenText("\"a\"");
  char buffer[8] = "keep";
  uint32_t size = sizeof buffer;
  // Allocation fails from the first request on, so each conversion meets the failure before it has
  // changed anything.
  platform::mem::testing::failAllocationsAfter(0);
  EXPECT_EQ(ConvertAddressText(nullptr, text, false), E_OUTOFMEMORY);
  EXPECT_EQ(ConvertAddressTextA(nullptr, "x@y", &size, buffer, false), E_OUTOFMEMORY);
  EXPECT_EQ(FilterAddressText(nullptr, wide, false), E_OUTOFMEMORY);
  EXPECT_EQ(FilterAddressTextA(nullptr, "\"a\"", &size, buffer, false), E_OUTOFMEMORY);
  // Allocation is restored before the checks, since Narrow and the string comparisons may
  // allocate. The text, the wide text, the buffer and its size must all keep their earlier values.
  platform::mem::testing::failAllocationsAfter(-1);
  EXPECT_EQ(text, "x@y");
  EXPECT_EQ(Narrow(wide), "\"a\"");
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(size, sizeof buffer);
}

}  // namespace
}  // namespace handheld::address::scanners_test
