/*
 * Exercises CRecip and CRecipList through their public calls. It runs a table of Format cases over
 * mode, flags, type and name, and the apostrophe rule in code page 932. It covers GetProps with a
 * missing tag and an empty tag array, and tag order and replacement in SetProps. It also checks
 * out-of-memory behaviour driven by the platform's allocation-failure injection, including a sweep
 * showing SetFromText restores the old list at every failure point.
 */
#include "connectors/handheld/address/recip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/base/mem.h"
#include "platform/base/text.h"

namespace handheld::address {
namespace {

// ASSERT_EQ inside a void helper ends only this helper, not the test.
void setText(CRecip& r, uint32_t tag, const char* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text);
  ASSERT_EQ(r.SetProps(1, &v, nullptr), S_OK);
}

// A null argument leaves that property unset, which is how the table expresses a missing name,
// type or address.
std::unique_ptr<CRecip> makeRecip(const char* name, const char* type, const char* address) {
  auto r = std::make_unique<CRecip>();
  if (name) setText(*r, PR_DISPLAY_NAME_A, name);
  if (type) setText(*r, PR_ADDRTYPE_A, type);
  if (address) setText(*r, PR_EMAIL_ADDRESS_A, address);
  return r;
}

// row labels the case in SCOPED_TRACE output; result and text are the expected return value and
// rendered string.
struct FormatCase {
  const char* row;
  const char* name;
  const char* type;
  const char* address;
  uint32_t mode;
  uint32_t flags;
  HRESULT result;
  const char* text;
};

TEST(CRecipFormat, RendersByModeFlagsTypeAndName) {
  const char* kSmtp = "jo@mailhost";
  // The flags column holds kFormat values: 1 drops an EX address, 2 drops an echoing name, 4 drops
  // the type prefix.
  const std::vector<FormatCase> cases = {
      {"smtp mode 1", "John Smith", "SMTP", kSmtp, 1, 0, S_OK, "jo@mailhost (John Smith)"},
      {"smtp mode 2", "John Smith", "SMTP", kSmtp, 2, 0, S_OK, "John Smith <jo@mailhost>"},
      {"smtp mode 3", "John Smith", "SMTP", kSmtp, 3, 0, S_OK, "John Smith"},
      {"ccmail prefix", "John Smith", "CCMAIL", "Jo at PO", 2, 0, S_OK, "John Smith <CCMAIL:Jo at PO>"},
      {"ccmail, flag 4", "John Smith", "CCMAIL", "Jo at PO", 2, 4, S_OK, "John Smith <Jo at PO>"},
      {"smtp in lower case has no prefix", "Jo", "smtp", kSmtp, 2, 0, S_OK, "Jo <jo@mailhost>"},
      {"ngw in mixed case has no prefix", "Jo", "NgW", "dom.po.jo", 2, 0, S_OK, "Jo <dom.po.jo>"},
      {"comma, mode 1", "Smith, John", "SMTP", kSmtp, 1, 0, S_OK, R"x(jo@mailhost "(Smith, John)")x"},
      {"comma, mode 2", "Smith, John", "SMTP", kSmtp, 2, 0, S_OK, R"("Smith, John" <jo@mailhost>)"},
      {"comma, mode 3", "Smith, John", "SMTP", kSmtp, 3, 0, S_OK, R"("Smith, John")"},
      {"quote in the name", R"(Jo "J" Smith)", "SMTP", kSmtp, 3, 0, S_OK, R"("Jo \"J\" Smith")"},
      {"name equal to the address, flag 2", "JO@MailHost", "SMTP", kSmtp, 2, 2, S_OK, "jo@mailhost"},
      {"name equal to the address, no flag", "JO@MailHost", "SMTP", kSmtp, 2, 0, S_OK,
       R"("JO@MailHost" <jo@mailhost>)"},
      {"address between apostrophes, flag 2", "'12345'", "FAX", "12345", 2, 2, S_OK, "FAX:12345"},
      {"address between apostrophes, no flag", "'12345'", "FAX", "12345", 2, 0, S_OK, R"("'12345'" <FAX:12345>)"},
      {"ex, flag 1, mode 1", "Jo Smith", "EX", "/O=Org/CN=jo", 1, 1, S_OK, "Jo Smith"},
      {"ex, flag 1, mode 2", "Jo Smith", "EX", "/O=Org/CN=jo", 2, 1, S_OK, "Jo Smith"},
      {"ex in another case, flag 1", "Jo Smith", "ex", "/O=Org/CN=jo", 2, 1, S_OK, "Jo Smith <ex:/O=Org/CN=jo>"},
      {"ex, no flag", "Jo Smith", "EX", "/O=My Org/CN=jo", 2, 0, S_OK, R"(Jo Smith <EX:/O="My Org"/CN=jo>)"},
      {"name alone, mode 1", "Jo", nullptr, nullptr, 1, 0, S_OK, "Jo"},
      {"name alone, mode 2", "Jo", "SMTP", nullptr, 2, 0, S_OK, "Jo"},
      {"address alone, mode 1", nullptr, "SMTP", "jo.s@h", 1, 0, S_OK, R"("jo.s"@h)"},
      {"address alone, mode 2", nullptr, "CCMAIL", "Jo at PO", 2, 0, S_OK, "CCMAIL:Jo at PO"},
      {"address alone, mode 3", nullptr, "CCMAIL", "Jo at PO", 3, 0, S_OK, "Jo at PO"},
      {"no type: default quoting", "Jo", nullptr, "x.y@z", 2, 0, S_OK, R"(Jo <"x.y@z">)"},
      {"blank name stays", "  ", nullptr, nullptr, 3, 0, S_OK, "  "},
      {"neither", nullptr, "SMTP", nullptr, 2, 0, E_UNEXPECTED, ""},
      {"ex dropped leaves nothing", nullptr, "EX", "/O=a/CN=b", 2, 1, S_OK, "EX:/O=a/CN=b"},
      {"mode 0", "Jo", nullptr, nullptr, 0, 0, E_INVALIDARG, ""},
      {"mode 4", "Jo", nullptr, nullptr, 4, 0, E_INVALIDARG, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.row);
    auto r = makeRecip(c.name, c.type, c.address);
    // Starting from "stale" shows that Format empties the text even when it fails, as the rows
    // expecting "" with an error require.
    std::string text = "stale";
    EXPECT_EQ(r->Format(c.mode, text, c.flags), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST(CRecipFormat, ApostropheRuleNeverMatchesADoubleByteAddress) {
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  // With 0x82 as a lead byte, the address is 3 bytes but 2 characters, so the apostrophe rule is
  // skipped and the name is kept and quoted.
  auto r = makeRecip("'\x82\xA0x'", "FAX", "\x82\xA0x");
  std::string text;
  ASSERT_EQ(r->Format(3, text, kFormatDropEchoName), S_OK);
  EXPECT_EQ(text, "\"'\x82\xA0x'\"");
  // The same shape in single-byte characters matches, so mode 3 falls back to the address "ab".
  r = makeRecip("'ab'", "FAX", "ab");
  ASSERT_EQ(r->Format(3, text, kFormatDropEchoName), S_OK);
  EXPECT_EQ(text, "ab");
}

TEST(CRecipProps, GetReportsAMissingTagInsideTheResult) {
  auto r = makeRecip("Jo", nullptr, nullptr);
  // This local struct has the layout of SPropTagArray with room for two tags, where SPropTagArray
  // declares only one.
  struct {
    uint32_t count = 2;
    uint32_t tags[2] = {PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A};
  } tagArray;
  // Preset to 99 so the test sees GetProps overwrite it.
  uint32_t count = 99;
  SPropValue* values = nullptr;
  ASSERT_EQ(r->GetProps(reinterpret_cast<const SPropTagArray*>(&tagArray), &count, &values, 0), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0].ulPropTag, PR_DISPLAY_NAME_A);
  EXPECT_STREQ(values[0].Value.lpszA, "Jo");
  // The missing address comes back with its id and type PT_ERROR instead of failing the whole
  // call.
  EXPECT_EQ(values[1].ulPropTag, 0x3003000Au);
  EXPECT_EQ(values[1].Value.err, E_FAIL);
  // The array came from std::malloc; its string pointers belong to the recipient and are not freed
  // here.
  std::free(values);

  struct {
    uint32_t count = 0;
    uint32_t tags[1] = {0};
  } empty;
  // An empty tag array fails and still resets count and values.
  EXPECT_EQ(r->GetProps(reinterpret_cast<const SPropTagArray*>(&empty), &count, &values, 0), E_INVALIDARG);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(values, nullptr);
}

TEST(CRecipProps, KeepsOnePropertyPerTagInTagOrder) {
  auto r = makeRecip(nullptr, nullptr, "first@x");
  // Setting the address again replaces the first value; the count below stays 3.
  setText(*r, PR_EMAIL_ADDRESS_A, "second@x");
  setText(*r, PR_DISPLAY_NAME_A, "Jo");
  SPropValue flag{};
  flag.ulPropTag = 0x0E070003;  // a long: kept as its value bytes
  flag.Value.l = 7;
  SPropProblemArray* problems = nullptr;
  // The problem array is allocated even though nothing goes wrong, and the caller frees it.
  ASSERT_EQ(r->SetProps(1, &flag, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->cProblem, 0u);
  std::free(problems);

  uint32_t count = 0;
  SPropValue* values = nullptr;
  // flags is ignored. With a null tag array, properties come out ascending by tag: 0x0E070003,
  // 0x3001001E, 0x3003001E.
  ASSERT_EQ(r->GetProps(nullptr, &count, &values, 3), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(values[0].ulPropTag, 0x0E070003u);
  EXPECT_EQ(values[0].Value.l, 7);
  EXPECT_EQ(values[1].ulPropTag, PR_DISPLAY_NAME_A);
  EXPECT_EQ(values[2].ulPropTag, PR_EMAIL_ADDRESS_A);
  EXPECT_STREQ(values[2].Value.lpszA, "second@x");
  std::free(values);
}

TEST(CRecipProps, FailedCopyKeepsWhatWasSetAndFreesTheProblems) {
  CRecip r;
  SPropValue values[2]{};
  values[0].ulPropTag = PR_DISPLAY_NAME_A;
  values[0].Value.lpszA = const_cast<char*>("Jo");
  values[1].ulPropTag = PR_EMAIL_ADDRESS_A;
  values[1].Value.lpszA = const_cast<char*>("jo@x");
  SPropProblemArray* problems = nullptr;
  // Two allocations succeed, the problem array and the name copy, so the address copy fails.
  platform::mem::testing::failAllocationsAfter(2);  // the problem array and the first copy
  EXPECT_EQ(r.SetProps(2, values, &problems), E_OUTOFMEMORY);
  platform::mem::testing::failAllocationsAfter(-1);
  // The failure frees the problem array and nulls the pointer, while the name set before it stays.
  EXPECT_EQ(problems, nullptr);
  EXPECT_STREQ(r.Text(PR_DISPLAY_NAME_A), "Jo");
  EXPECT_EQ(r.Text(PR_EMAIL_ADDRESS_A), nullptr);
}

class RecipListTest : public ::testing::Test {
 protected:
  void add(const char* name, const char* type, const char* address) {
    list_.Items().push_back(makeRecip(name, type, address));
  }
  // Formats with flags 0, checks the return value and hands back the text.
  std::string format(uint32_t limit, uint32_t mode, HRESULT expected = S_OK, uint32_t* size = nullptr) {
    std::string text;
    EXPECT_EQ(list_.Format(text, size, limit, mode, 0), expected);
    return text;
  }
  CRecipList list_;
};

TEST_F(RecipListTest, EmptyListFormatsToAnEmptyText) {
  uint32_t size = 0;
  EXPECT_EQ(format(4000, 2, S_OK, &size), "");
  EXPECT_EQ(size, 1u);
  // Mode 7 is invalid, but with no recipient nothing checks it.
  EXPECT_EQ(format(4000, 7), "");  // no recipient to refuse the mode
}

TEST_F(RecipListTest, JoinsByModeAndStopsBeforeTheLimit) {
  add("Jo", "SMTP", "jo@a");    // "Jo <jo@a>", 9 bytes
  add("Ann", "SMTP", "ann@b");  // ", Ann <ann@b>", 13 more
  uint32_t size = 0;
  EXPECT_EQ(format(4000, 0, S_OK, &size), "Jo <jo@a>, Ann <ann@b>");
  // 22 bytes of text plus one for a terminator.
  EXPECT_EQ(size, 23u);
  EXPECT_EQ(format(4000, 1), "jo@a (Jo)\nann@b (Ann)");
  EXPECT_EQ(format(4000, 3), "Jo, Ann");
  // Limit 22 equals the full length and keeps both. Limit 21 drops Ann, and 8 is below Jo's 9
  // bytes, so nothing is left.
  EXPECT_EQ(format(22, 2), "Jo <jo@a>, Ann <ann@b>");
  EXPECT_EQ(format(21, 2), "Jo <jo@a>");
  EXPECT_EQ(format(8, 2), "");
  // Mode 4 fails at the first recipient and the whole text is dropped.
  EXPECT_EQ(format(4000, 4, E_INVALIDARG), "");
}

TEST_F(RecipListTest, GetItemAndRemoveRange) {
  CRecip* recip = nullptr;
  EXPECT_EQ(list_.GetItem(0, &recip), E_INVALIDARG);
  add("A", nullptr, nullptr);
  add("B", nullptr, nullptr);
  add("C", nullptr, nullptr);
  EXPECT_EQ(list_.GetItem(3, &recip), E_INVALIDARG);
  // A failed GetItem leaves recip as it was.
  EXPECT_EQ(recip, nullptr);
  ASSERT_EQ(list_.GetItem(2, &recip), S_OK);
  EXPECT_STREQ(recip->Text(PR_DISPLAY_NAME_A), "C");
  // [1, 2) removes B alone.
  list_.RemoveRange(1, 2);
  EXPECT_EQ(format(4000, 3), "A, C");
  // A last past the count removes to the end.
  list_.RemoveRange(0, 1000);
  uint32_t count = 9;
  EXPECT_EQ(list_.GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(RecipListTest, SetFromTextReplacesOnSuccessAndKeepsTheOldOnFailure) {
  ASSERT_EQ(list_.SetFromText("a@bc, Jo <jo@x>"), S_OK);
  EXPECT_EQ(format(4000, 2), "a@bc, Jo <jo@x>");
  ASSERT_EQ(list_.SetFromText("Ann <ann@y>"), S_OK);
  EXPECT_EQ(format(4000, 2), "Ann <ann@y>");
  // Make the parse run out of memory at every possible point: the list always holds Ann alone afterwards.
  bool succeeded = false;
  // n is the number of allocations allowed. The sweep stops at the first n that lets the whole
  // parse succeed, with at most 40 tries.
  for (int64_t n = 0; n < 40 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    platform::mem::testing::failAllocationsAfter(n);
    const HRESULT hr = list_.SetFromText("b@cd, Bo <bo@z>, c@de");
    platform::mem::testing::failAllocationsAfter(-1);
    if (hr == S_OK) {
      EXPECT_GT(n, 5) << "the parse should need several allocations";
      EXPECT_EQ(format(4000, 2), "b@cd, Bo <bo@z>, c@de");
      succeeded = true;
      continue;
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    // Each failure leaves exactly the old recipient, with none of the new ones partly appended.
    EXPECT_EQ(format(4000, 2), "Ann <ann@y>");
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace handheld::address
