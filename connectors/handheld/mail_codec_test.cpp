// File: connectors/handheld/mail_codec_test.cpp
// Mail records: the golden table (bytes typed from the layout <-> field texts, both ways), the shared text
// budget, the recipients both ways with the brace rules for bare names, the folder, and get after set being
// stable after one pass.
#include <string>
#include <vector>

#include "connectors/common/codes.h"
#include "connectors/handheld/address/recip.h"
#include "connectors/handheld/codec_test_fixture.h"
#include "connectors/handheld/mail_codec.h"
#include "platform/base/mem.h"
#include "platform/base/text.h"

namespace handheld::testing {
namespace {

constexpr int16_t kDeletedIndex = 3;

class MailCodecTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    std::strcpy(reinterpret_cast<char*>(shared_.categories.bytes + 2 + 16 * kDeletedIndex), "Deleted");
    shared_.categories.bytes[258 + kDeletedIndex] = kDeletedIndex;
    codec_.setDeletedMarker("Deleted");
    bind(codec_);
  }

  // The text of one field after unpacking record.
  std::string getAfterUnpack(const Bytes& record, int32_t number) { return unpackAll(codec_, record)[number]; }
  // A mail record of the texts given (subject, from, to, cc, bcc, reply to, sent to, body).
  static Bytes record(const std::array<std::string, 8>& texts, uint8_t hour = 9, uint8_t minute = 30) {
    Bytes out = {0xF5, 0x8C, hour, minute, 0, 0};
    for (const std::string& t : texts) out = cat({out, z(t)});
    return out;
  }
  // The engine's text of field number after a set of text and a pack, read back.
  std::string throughHandheld(int32_t number, const std::string& text) {
    return unpackAll(codec_, packAll(codec_, {{number, text}}))[number];
  }

  MailCodec codec_{shared_};
};

struct MailRow {
  Golden golden;
  int32_t folder;  // the folder the translator selected
};

TEST_F(MailCodecTest, GoldenTable) {
  const std::vector<MailRow> rows = {
      {{"flags 0xCC: read, signature, priority 3, no confirmations",
        cat({{0xF5, 0x8C},  // 2026-12-12
             {9, 30},       // 09:30
             {0xCC, 0},     // read, signature, both priority bits
             z("Lunch?"), z("jo@mailhost"), z("ann@mailhost (Ann Lee)\nbob@mailhost"), z(""), z(""), z(""), z(""),
             z("See you at noon.")}),
        0, 1,
        {{1, "20261212"}, {2, "0930"}, {3, "Lunch?"}, {4, "jo@mailhost"}, {5, "Ann Lee <ann@mailhost>, bob@mailhost"},
         {6, "See you at noon."}, {7, ""}, {11, "Business"}, {12, "0"}, {14, "2"}, {15, "1"}, {16, "0"}, {17, "0"},
         {18, "1"}, {19, "1"}, {20, "1"}, {21, ""}},
        // priority 3 is written with its one bit
        cat({{0xF5, 0x8C}, {9, 30}, {0xC8, 0}, z("Lunch?"), z("jo@mailhost"), z("ann@mailhost (Ann Lee)\nbob@mailhost"),
             z(""), z(""), z(""), z(""), z("See you at noon.")})},
       1},
      {{"the deleted-mail marker's category reads as folder -1 and is kept on pack",
        cat({{0xF5, 0x8C}, {0xFF, 0xFF},  // no time
             {0x14, 0},                   // confirm delivery, priority 2
             z("Old"), z(""), z("jo@mailhost"), z(""), z(""), z(""), z(""), z("")}),
        0, kDeletedIndex,
        {{2, ""}, {11, "Deleted"}, {14, "1"}, {17, "1"}, {19, "-1"}, {20, "3"}},
        // no time is written as 00:00
        cat({{0xF5, 0x8C}, {0, 0}, {0x14, 0}, z("Old"), z(""), z("jo@mailhost"), z(""), z(""), z(""), z(""), z("")})},
       0},
      {{"names with parentheses and commas travel in braces",
        cat({{0xF5, 0x8C}, {9, 30}, {0, 0}, z(""), z(""), z("Jo {Sales}\n{Doe, John {Sales}}\n{Smith, Ann}"),
             z("{a} b {c}"), z(""), z(""), z(""), z("")}),
        0, 0,
        {{5, R"~(Jo (Sales), "Doe, John (Sales)", "Smith, Ann")~"}, {7, "(a) b (c)"}, {11, ""}, {14, "0"}, {19, "0"}},
        {}},
       0},
      {{"backquotes stand around whole entries",
        cat({{0xF5, 0x8C}, {9, 30}, {0, 0}, z(""), z("`Doe, John` , ann@mailhost"), z("`Lee; Ann"), z(""), z(""),
             z(""), z(""), z("")}),
        0, 2,
        {{4, R"("Doe, John", ann@mailhost)"}, {5, R"("Lee; Ann")"}, {11, "Personal"}, {19, "2"}},
        cat({{0xF5, 0x8C}, {9, 30}, {0, 0}, z(""), z("{Doe, John}\nann@mailhost"), z("{Lee; Ann}"), z(""), z(""), z(""),
             z(""), z("")})},
       2},
      {{"no date is written as today",
        cat({{0xFF, 0xFF}, {0, 0}, {0, 0}, z(""), z(""), z(""), z(""), z(""), z(""), z(""), z("")}), 0, 1,
        {{1, ""}, {2, "0000"}}, cat({{0xF5, 0x8C}, {0, 0}, {0, 0}, z(""), z(""), z(""), z(""), z(""), z(""), z(""), z("")})},
       1},
  };
  for (const MailRow& row : rows) {
    codec_.selectFolder(row.folder);
    roundTrip(codec_, {row.golden});
    SCOPED_TRACE(row.golden.name);
    cutEverywhere(codec_, row.golden.record);
  }
}

TEST_F(MailCodecTest, TheFolderIsACategory) {
  // A folder or a _CategoryCode that is no category (0 to 15) is category 0.
  struct Row {
    const char* name;
    const char* marker;
    int32_t folder;
    Texts texts;
    int16_t category;
    const char* code;
  };
  const Row rows[] = {
      {"the selected folder", "Deleted", 4, {}, 4, "0"},
      {"a folder past 15", "Deleted", 20, {}, 0, "0"},
      {"a negative folder", "Deleted", -1, {}, 0, "0"},
      {"the marker wins over the folder", "Deleted", 4, {{11, "Deleted"}}, kDeletedIndex, "0"},
      {"a marker without a category gets one", "Trash", 4, {{11, "Trash"}}, 4, "0"},
      {"no marker: a category name is no folder", "", 2, {{11, "Deleted"}}, 2, "0"},
      {"a category code past 15", "Deleted", 1, {{20, "99"}}, 1, "0"},
      {"a category code in range", "Deleted", 1, {{20, "7"}}, 1, "7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codec_.setDeletedMarker(row.marker);
    codec_.selectFolder(row.folder);
    SyncRecordInfo info;
    packAll(codec_, row.texts, &info);
    EXPECT_EQ(info.category, row.category);
    EXPECT_EQ(info.attributes, 0);
    const char* code = nullptr;
    codec_.get(20, nullptr, &code);
    EXPECT_STREQ(code, row.code);
  }
  EXPECT_EQ(shared_.categories.name(4, shared_.unfiledName), "Trash");
}

TEST_F(MailCodecTest, TheTextsShareOneBudgetAndTheBodyGivesWayFirst) {
  // Handheld address texts of n recipients, one per line, each line 19 characters: 20n - 1 characters.
  auto lines = [](int n, char c) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%c%03d@mailhost.abcde", c, i);
      out += (i ? "\n" : "") + std::string(line);
    }
    return out;
  };
  const std::string subject(3999, 's'), from = lines(200, 'f'), to = lines(200, 't');
  ASSERT_EQ(from.size(), 3999u);
  struct Row {
    const char* name;
    uint32_t codePage;
    std::array<std::string, 8> texts;
    std::array<size_t, 8> written;  // the lengths packed
    int32_t result;                 // the pack's: 4010 when a text gave way
  };
  std::string dbcs;
  for (int i = 0; i < 2000; ++i) dbcs += "\x82\xA0";
  const Row rows[] = {
      {"everything fits exactly", 1252, {subject, from, "", "", "", "", "", std::string(3988, 'b')},
       {3999, 3999, 0, 0, 0, 0, 0, 3988}, 0},
      {"the body gives way", 1252, {subject, from, "", "", "", "", "", std::string(7999, 'b')},
       {3999, 3999, 0, 0, 0, 0, 0, 3988}, kCodeCut},
      {"then an address text, at a whole recipient", 1252, {subject, from, to, "", "", "", "", "body text"},
       {3999, 3999, 20 * 199 - 1, 0, 0, 0, 0, 9}, kCodeCut},
      {"a double-byte body is never cut inside a character", 932,
       {std::string(3998, 's'), from, "", "", "", "", "", dbcs}, {3998, 3999, 0, 0, 0, 0, 0, 3988}, kCodeCut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::text::testing::setCodePage(row.codePage));
    unpackAll(codec_, record(row.texts));
    Bytes buffer(12000);
    SyncRecordInfo info;
    info.buffer = buffer.data();
    info.bufferSize = static_cast<uint16_t>(buffer.size());
    ASSERT_EQ(codec_.pack(info), row.result);
    EXPECT_LE(info.recordSize, 12000u);
    size_t at = 6;
    for (size_t i = 0; i < 8; ++i) {
      const std::string written(reinterpret_cast<const char*>(buffer.data() + at));
      EXPECT_EQ(written.size(), row.written[i]) << "text " << i;
      EXPECT_EQ(written, row.texts[i].substr(0, row.written[i])) << "text " << i;
      at += written.size() + 1;
    }
    EXPECT_EQ(at, info.recordSize);
  }
}

TEST_F(MailCodecTest, RecipientsBothWays) {
  struct Row {
    const char* name;
    std::string engine;    // the engine's text set
    std::string handheld;  // what the handheld keeps
    std::string back;      // the engine's text read from it
  };
  const Row rows[] = {
      {"name and address", "Ann Lee <ann@mailhost>", "ann@mailhost (Ann Lee)", "Ann Lee <ann@mailhost>"},
      {"the SMTP prefix goes, other types keep theirs", "Ann <SMTP:ann@mailhost>, EX:/O=Org/CN=jo",
       "ann@mailhost (Ann)\n/O=Org/CN=jo", "Ann <ann@mailhost>, EX:/O=Org/CN=jo"},
      {"a name that repeats its address is dropped", R"("jo@mailhost" <jo@mailhost>)", "jo@mailhost", "jo@mailhost"},
      {"a bare name with a comma is wrapped in braces", R"("Doe, John")", "{Doe, John}", R"("Doe, John")"},
      {"a bare name with parentheses", "Jo (Sales)", "Jo {Sales}", "Jo (Sales)"},
      {"a bare name with a comma and parentheses", R"~("Doe, John (Sales)")~", "{Doe, John {Sales}}",
       R"~("Doe, John (Sales)")~"},
      {"a bare name wrapped whole in parentheses", R"~("(a, b)")~", "{{a, b}}", R"~("(a, b)")~"},
      {"a bare name of a parenthesis alone", "(Sales)", "{Sales}", "(Sales)"},
      {"a parenthesis left open is closed, not left to swallow the next entry", R"~("Jo (Sales", ann@mailhost)~",
       "Jo {Sales}\nann@mailhost", "Jo (Sales), ann@mailhost"},
      {"a bare name with angle brackets", R"("a<b>c")", "{a<b>c}", R"("a<b>c")"},
      {"a parenthesis closed but never opened gets its partner", R"~("a), b", ann@mailhost)~",
       "{{a}, b}\nann@mailhost", R"~("(a), b", ann@mailhost)~"},
      {"empty", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes packed = packAll(codec_, {{5, row.engine}});
    EXPECT_EQ(str(packed), str(record({"", "", row.handheld, "", "", "", "", ""}, 0, 0)));
    EXPECT_EQ(getAfterUnpack(packed, 5), row.back);
  }
}

TEST_F(MailCodecTest, BracesInADoubleByteNameAreNoBraces) {
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  // 0x81 0x7B and 0x81 0x7D: double-byte characters whose second bytes are "{" and "}".
  const std::string name = "\x81\x7B" "Jo" "\x81\x7D";
  EXPECT_EQ(getAfterUnpack(record({"", "", name + " {x}", "", "", "", "", ""}), 5), name + " (x)");
}

TEST_F(MailCodecTest, AQuotedTextLongerThanTheRecipientsBufferIsReadWhole) {
  // 222 lines of 17 characters: 3,995 characters on the handheld, whose quoted form ("a.b c000"@mailhost
  // joined by ",") needs 4,439. The list is read whole and formatted to 4,000: 190 recipients of 19
  // characters and their separators.
  std::string handheld, expected;
  for (int i = 0; i < 222; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "a.b c%03d@mailhost", i);
    handheld += (i ? "\n" : "") + std::string(entry);
    std::snprintf(entry, sizeof entry, "\"a.b c%03d\"@mailhost", i);
    if (i < 190) expected += (i ? ", " : "") + std::string(entry);
  }
  ASSERT_EQ(handheld.size(), 3995u);
  EXPECT_EQ(getAfterUnpack(record({"", handheld, "", "", "", "", "", ""}), 4), expected);
}

TEST_F(MailCodecTest, AFailedConversionIsReportedAndLeavesTheFieldAsItWas) {
  unpackAll(codec_, record({"", "jo@mailhost", "", "", "", "", "", ""}));
  hub_->log().clear();
  platform::mem::testing::failAllocationsAfter(0);
  const char* text = nullptr;
  EXPECT_EQ(codec_.get(4, nullptr, &text), E_OUTOFMEMORY);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(codec_.set(4, nullptr, "ann@mailhost"), E_OUTOFMEMORY);
  platform::mem::testing::failAllocationsAfter(-1);
  ASSERT_EQ(hub_->log().size(), 2u);
  EXPECT_EQ(hub_->log()[0].messageId, connectors::kMsgReadFailed);
  EXPECT_EQ(hub_->log()[0].hr, E_OUTOFMEMORY);
  EXPECT_NE(hub_->log()[0].text.find("\"From\""), std::string::npos) << hub_->log()[0].text;
  EXPECT_EQ(hub_->log()[1].messageId, connectors::kMsgWriteFailed);
  ASSERT_EQ(codec_.get(4, nullptr, &text), 0);
  EXPECT_STREQ(text, "jo@mailhost") << "the field keeps its recipients";
}

TEST_F(MailCodecTest, SetLimits) {
  struct Row {
    const char* name;
    int32_t number;
    size_t length;
    int32_t result;
    size_t kept;
  };
  const Row rows[] = {
      {"subject at its limit", 3, 3999, 0, 3999},
      {"subject over it", 3, 4000, kCodeCut, 3999},
      {"body at its limit", 6, 7999, 0, 7999},
      {"body over it", 6, 8000, kCodeCut, 7999},
      {"message size over 255", 12, 256, kCodeCut, 1},  // the 255 digits read as 0
      {"category over 15", 11, 16, kCodeCut, 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codec_.reset();
    EXPECT_EQ(codec_.set(row.number, nullptr, std::string(row.length, row.number == 12 ? '0' : 'x').c_str()),
              row.result);
    const char* text = nullptr;
    codec_.get(row.number, nullptr, &text);
    EXPECT_EQ(std::strlen(text), row.kept);
  }
  // An address text whose handheld form passes 3,999 keeps its first whole recipients: "A<x>" entries become
  // "x (A)" lines, one character longer each; 199 lines of 19 characters and one of 20 make 4,000.
  std::string engine;
  for (int i = 0; i < 200; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, i < 199 ? "A<r%03d@mailhost.a>" : "A<r%03d@mailhost.ab>", i);
    engine += (i ? "," : "") + std::string(entry);
  }
  ASSERT_LE(engine.size(), 3999u);
  codec_.reset();
  EXPECT_EQ(codec_.set(5, nullptr, engine.c_str()), kCodeCut);
  Bytes buffer(12000);
  SyncRecordInfo info;
  info.buffer = buffer.data();
  info.bufferSize = static_cast<uint16_t>(buffer.size());
  ASSERT_EQ(codec_.pack(info), 0);
  const std::string to(reinterpret_cast<const char*>(buffer.data()) + 6 + 1 + 1);
  EXPECT_EQ(to.size(), 199u * 20 - 1);
  EXPECT_EQ(to.substr(to.size() - 19), "r198@mailhost.a (A)");
}

// Recipients with awkward names, bare or with an address of each type, as the engine writes them: a mail
// field's get after set gives the same text after one pass, and a bare name comes back exactly.
class MailFieldStability : public MailCodecTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::text::testing::setCodePage(GetParam()));
    MailCodecTest::SetUp();
  }
};

TEST_P(MailFieldStability, GetAfterSetIsStableAfterOnePass) {
  const std::vector<std::string> names = {
      "John Smith", "Smith, John", R"(Jo "J" Smith)", "Jo (Sales)", "Doe, John (Sales)", "(a, b)", "(Sales)",
      "Jo (Sales",  "a) , b",      "Jo {x}",      "O'Brien; Pat",    "a<b>c",      "Jo\x83\x7BX",     "\x81\x40\x82\xA0 (\x83\x7D)",
  };
  const std::vector<std::pair<const char*, const char*>> addresses = {
      {nullptr, nullptr},       {"SMTP", "jo@mailhost"}, {"EX", "/O=My Org/OU=Site/CN=jsmith"},
      {"X400", "c=US;p=Org;s=Smith;"}, {"MS", "Net/PO/Box"}, {"LNOTES", "a|b@c@d"}, {"NGW", "dom.po.jo"},
  };
  for (const auto& [type, address] : addresses) {
    for (const std::string& name : names) {
      // The engine's text: the recipient and a plain one after it, rendered as the engine reads them.
      address::CRecipList list;
      ASSERT_EQ(list.SetFromText("ann@mailhost"), S_OK);
      auto recip = std::make_unique<address::CRecip>();
      std::vector<address::SPropValue> props;
      auto add = [&](uint32_t tag, const char* text) {
        address::SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(text);
        props.push_back(v);
      };
      add(address::PR_DISPLAY_NAME_A, name.c_str());
      if (address) add(address::PR_ADDRTYPE_A, type), add(address::PR_EMAIL_ADDRESS_A, address);
      ASSERT_EQ(recip->SetProps(static_cast<uint32_t>(props.size()), props.data(), nullptr), S_OK);
      list.Items().insert(list.Items().begin(), std::move(recip));
      std::string engine;
      ASSERT_EQ(list.Format(engine, nullptr, kRecipientsLimit, 2, 0), S_OK);
      SCOPED_TRACE(engine);

      const std::string once = throughHandheld(5, engine);
      EXPECT_EQ(throughHandheld(5, once), once);
      // A bare name comes back as it was, but for braces, which read back as parentheses (in code page 1252
      // "\x83\x7B" is a character and a brace), and parentheses without a partner, which get one.
      const bool braces = address::WidenText(name).find_first_of(u"{}") != std::u16string::npos, open = name == "Jo (Sales" || name == "a) , b";
      if (!address && !braces && !open) {
        EXPECT_EQ(once, engine) << "a bare name comes back as it was";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CodePages, MailFieldStability, ::testing::Values(1252u, 932u),
                         [](const auto& info) { return "cp" + std::to_string(info.param); });

TEST(FormatRecipients, FormatsInPlaceAtARecipientBoundary) {
  struct Row {
    const char* name;
    std::string text;
    uint32_t limit;
    uint32_t mode;
    std::string formatted;
  };
  const Row rows[] = {
      {"lines", "Ann <ann@mailhost>, jo@mailhost", 4000, 1, "ann@mailhost (Ann)\njo@mailhost"},
      {"the default mode", "ann@mailhost (Ann), jo@mailhost", 4000, 0, "Ann <ann@mailhost>, jo@mailhost"},
      {"no brace rules", R"("Doe, John")", 4000, 1, R"("Doe, John")"},
      {"the limit falls inside the second", "ann@mailhost, jo@mailhost", 20, 2, "ann@mailhost"},
      {"empty", "", 10, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = row.text;
    EXPECT_EQ(FormatRecipients(text, row.limit, row.mode), S_OK);
    EXPECT_EQ(text, row.formatted);
  }
  std::string text = "jo@mailhost";
  EXPECT_EQ(FormatRecipients(text, 4000, 7), E_INVALIDARG);
  EXPECT_EQ(text, "jo@mailhost");
}

}  // namespace
}  // namespace handheld::testing
