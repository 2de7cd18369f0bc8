/*
 * Table-driven tests of the address-type lookup and the quoting rules. Each Case pairs an 8-bit
 * input with its expected 8-bit output. formatted round-trips one input through FormatAddress, and
 * expectRule checks a whole table under one code. Separate tests cover blank texts under every
 * code, display-name quoting, and how the code page decides which bytes count as special.
 */
#include "connectors/handheld/address/address_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/text.h"

namespace handheld::address {
namespace {

// name labels the failure trace; in and out are read in whatever code page is current when the row
// runs.
struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// Widens, quotes in place and narrows back, so every expectation also rests on the round trip
// through the current code page.
std::string formatted(uint32_t code, const char* in) {
  AddressText t = WidenText(in);
  FormatAddress(code, t);
  return Narrow(t);
}

void expectRule(uint32_t code, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatted(code, c.in), c.out) << "input: " << c.in;
  }
}

TEST(AddressTypeFromName, MapsTheNamesIgnoringCase) {
  EXPECT_EQ(AddressTypeFromName("smtp"), 1u);
  EXPECT_EQ(AddressTypeFromName("CcMail"), 2u);
  EXPECT_EQ(AddressTypeFromName("LNOTES"), 6u);
  EXPECT_EQ(AddressTypeFromName("MsFax"), 18u);
  EXPECT_EQ(AddressTypeFromName("ngw"), 19u);
  EXPECT_EQ(AddressTypeFromName(""), 0u);
  EXPECT_EQ(AddressTypeFromName(nullptr), 0u);
  // Only whole names match, so X4000 is not taken as X400 with more text.
  EXPECT_EQ(AddressTypeFromName("X4000"), 0u);
  EXPECT_STREQ(AddressTypeName(5), "X400");
  EXPECT_EQ(AddressTypeName(20), nullptr);
}

TEST(FormatAddress, BlankTextsStayUnderEveryRule) {
  // Code 20 reaches the default rule from above the name table. Every rule returns early when no
  // non-blank unit exists.
  for (uint32_t code = 0; code <= 20; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(formatted(code, ""), "");
    EXPECT_EQ(formatted(code, " \t\r\n"), " \t\r\n");
  }
}

TEST(FormatAddress, DefaultRule) {
  const std::vector<Case> cases = {
      {"plain", "abc", "abc"},
      {"comma wraps whole", "a,b", R"("a,b")"},
      {"quote escaped and wrapped", R"(a"b)", R"("a\"b")"},
      {"blanks stay outside", " x y \t", R"( "x y" 	)"},
      {"hyphen at underscore kept", "jo-x_y@z", "jo-x_y@z"},
  };
  // All five codes reach defaultRule: 0 and 7-18 have no case of their own in FormatAddress, and
  // 25 lies above every named code.
  for (uint32_t code : {0u, 7u, 12u, 18u, 25u}) {
    SCOPED_TRACE(code);
    expectRule(code, cases);
  }
}

TEST(FormatAddress, SmtpRule) {
  // In the full-stop row there is no quote, so kLocal finds '.' at 2 before '@' at 8, and quotes
  // go in at 8 and then at 0. An odd quote count or a final ';' takes the quoted-string or group
  // path instead.
  expectRule(kAddrSmtp, {
      {"plain address", "jo@mailhost", "jo@mailhost"},
      {"full stop before at", "jo.smith@mailhost", R"("jo.smith"@mailhost)"},
      {"space before at", "jo smith@host", R"("jo smith"@host)"},
      {"leading blank stays outside", " jo.x@h", R"( "jo.x"@h)"},
      {"specials only after at", "jo@mail.host", "jo@mail.host"},
      {"no at sign, trailing blank inside", "jo smith ", R"("jo smith ")"},
      {"no at sign, no special", "josmith", "josmith"},
      {"quoted local part", R"("jo smith"@host)", R"("\"jo smith\""@host)"},
      {"odd quote count wraps all", R"(a"b@h)", R"("a"\"b@h")"},
      {"even count, special before, at after", R"(j.s"x"@h)", R"(j.s"\"x\""@h)"},
      {"even count, at before the quote", R"(j.s@"x")", R"("j.s"@"\"x\"")"},
      {"even count, no at sign", R"(a b"c")", R"("a b"\"c\""")"},
      {"two quoted sections", R"("a" "b"@h)", R"("\"a\"" "\"b\""@h)"},
      {"group", "list:a@b,c d@e;", R"(list:a@b,"c d"@e;)"},
      {"group drops what follows the last separator", "g:a@b; ", "g:a@b;"},
      {"empty group", "list:;", "list:;"},
      {"group without colon", "a b;", R"("a b;")"},
  });
}

TEST(FormatAddress, CcMailRule) {
  // Only a lowercase " at " splits the name from the post office, and the two halves are quoted
  // independently. A text ending in '#' is left alone.
  expectRule(kAddrCcMail, {
      {"two words at two words", "John Smith at Post Office", R"("John Smith" at "Post Office")"},
      {"nothing special", "Jo at PO", "Jo at PO"},
      {"only the post office", "Jo at P.O", R"(Jo at "P.O")"},
      {"ends with number sign", "my name#", "my name#"},
      {"without at, special", "Jo Smith", R"("Jo Smith")"},
      {"without at, plain", "JoSmith", "JoSmith"},
      {"at in other case is no separator", "Jo AT PO", R"("Jo AT PO")"},
      {"quote in the name", R"(Jo"x at PO)", R"("Jo\"x" at PO)"},
      {"quote in the post office", R"(Jo at P"O)", R"(Jo at "P\"O")"},
  });
}

TEST(FormatAddress, ExMsAndX400SplitIntoComponents) {
  expectRule(kAddrEx, {
      {"plain path", "/O=Org/OU=Site/CN=Recipients/CN=jsmith", "/O=Org/OU=Site/CN=Recipients/CN=jsmith"},
      {"values with blanks", "/O=My Org/CN=J Smith", R"(/O="My Org"/CN="J Smith")"},
      {"only the last value", "/O=Org/CN=j.smith", R"(/O=Org/CN="j.smith")"},
      {"quote in a value", R"(/O=a"b/CN=c)", R"(/O="a\"b"/CN=c)"},
      {"trailing blanks stay outside", "/O=a b  ", R"(/O="a b"  )"},
  });
  // MS is not keyed, so '=' is a special character of kPath and the whole component gets quoted.
  expectRule(kAddrMs, {
      {"plain", "Network/PO/Mailbox", "Network/PO/Mailbox"},
      {"each component whole", "My Net/My PO/J Smith", R"("My Net"/"My PO"/"J Smith")"},
      {"equals sign is quoted", "a=b/c/d", R"("a=b"/c/d)"},
  });
  // X.400 splits at ';', so '/' is special here. In the first row, the value " " of a= holds a
  // blank, which kX400 does not keep.
  expectRule(kAddrX400, {
      {"blank value", "c=US;a= ;p=Org;s=Smith;", R"(c=US;a=" ";p=Org;s=Smith;)"},
      {"slash inside a value", "c=US;o=a/b;", R"(c=US;o="a/b";)"},
      {"split at semicolons, not slashes", "c=US/x;s=Jo", R"(c="US/x";s=Jo)"},
  });
}

TEST(FormatAddress, LNotesRule) {
  // In CN= texts each value is quoted by the SMTP rule, and the first at sign ends that walk.
  // After it, each domain is quoted on its own.
  expectRule(kAddrLNotes, {
      {"canonical", "CN=Jo Smith/O=Acme", R"(CN="Jo Smith"/O=Acme)"},
      {"canonical with domains", "CN=Jo/OU=S/O=A/C=US@D", "CN=Jo/OU=S/O=A/C=US@D"},
      {"canonical keeps a part without key", "CN=Jo/O=Acme/Sales@D", "CN=Jo/O=Acme/Sales@D"},
      {"canonical stops at the at sign", "CN=Jo/O=A@h=x", R"(CN=Jo/O=A@"h=x")"},
      {"canonical, domain quoted", "CN=Jo/O=A@my dom", R"(CN=Jo/O=A@"my dom")"},
      {"bars", "a b|c d", R"("a b"|"c d")"},
      {"bars and domains", "a|b c@d e", R"(a|"b c"@"d e")"},
      {"two at signs", "jo@a@b", "jo@a@b"},
      {"two at signs, local part quoted", "j s@a@b", R"("j s"@a@b)"},
      {"one at sign", "j s@a", R"("j s"@a)"},
  });
}

TEST(FormatAddress, NgwRule) {
  // A colon or bracket switches to kGroupwise3, which keeps the full stop, colon and brackets, so
  // the bracket row has no special character.
  expectRule(kAddrNgw, {
      {"dotted", "dom.po.user", "dom.po.user"},
      {"bracket form", "ab:[d.e].f@g", "ab:[d.e].f@g"},
      {"colon, special before at", "a,b:c@h", R"("a,b:c"@h)"},
      {"colon, special after at", "a:b@h,i", "a:b@h,i"},
      {"colon, no at", "a,b:c", R"("a,b:c")"},
      {"special before at", "a,b@h", R"("a,b"@h)"},
      {"special, no at", "a,b", R"("a,b")"},
      {"full stop only, no at", "a.b", "a.b"},
      {"quoted", R"("jo smith".po)", R"("\"jo smith\"".po)"},
  });
}

TEST(QuotePhrase, QuotesNamesThatNeedIt) {
  // In the line-end row, CR is a control and so special, but it lies after the last non-blank 'a'.
  // Only a special unit at or before that point causes wrapping.
  const std::vector<Case> cases = {
      {"plain", "John Smith", "John Smith"},
      {"comma", "Smith, John", R"("Smith, John")"},
      {"quote", R"(Jo "J" Smith)", R"("Jo \"J\" Smith")"},
      {"empty", "", ""},
      {"blank", "  ", "  "},
      {"blanks outside the quotes", " a.b \r\n", " \"a.b\" \r\n"},
      {"parentheses, hyphen, underscore", "(Jo-Ann_B)", "(Jo-Ann_B)"},
      {"trailing line end is no reason", "a\r\n", "a\r\n"},
      {"control inside", "a\x01" "b", "\"a\x01" "b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressText t = WidenText(c.in);
    QuotePhrase(t);
    EXPECT_EQ(Narrow(t), c.out);
  }
}

TEST(QuotePhrase, DoubleByteCharacterNeverCountsAsSpecial) {
  // 0x81 0x40 is one character in 932 (trail byte '@'), two in 1252.
  const char* name = "Jo\x81\x40";
  AddressText t = WidenText(name);
  QuotePhrase(t);
  // Here the pair is still two characters, so the trail byte '@' counts as special and the name is
  // wrapped.
  EXPECT_EQ(Narrow(t), "\"Jo\x81\x40\"");
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  t = WidenText(name);
  QuotePhrase(t);
  // Under 932 the pair is one double-byte unit, which is never special, so the name stays as it
  // is.
  EXPECT_EQ(Narrow(t), name);
  t = WidenText("a\x83\x22@h");  // trail byte '"'
  FormatAddress(kAddrSmtp, t);
  // The trail byte '"' is no double quote either, so the text has no quote and no special
  // character and stays unchanged.
  EXPECT_EQ(Narrow(t), "a\x83\x22@h");
}

}  // namespace
}  // namespace handheld::address
