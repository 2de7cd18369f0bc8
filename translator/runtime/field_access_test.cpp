// Field access over both raw sources: the record store (the CVTIF32 stand-in's scripted record) and an
// interface-file record image.
#include "translator/runtime/field_access.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/cvtif32/api.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"

namespace translator {
namespace {

FieldDescription Entry(const char* name, int16_t part = 1, int16_t separator = 0, uint32_t flags = 0,
                       const char* tag = "", char type = 'A') {
  FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, name);
  d.part = part;
  d.separator = separator;
  d.flags = flags;
  std::strcpy(d.tag, tag);
  d.type = type;
  return d;
}

// Side A holds the record's fields (the engine's names), side B the translator's own; pairs link them.
struct Layout {
  std::vector<FieldDescription> a, b;
  void link(size_t ia, size_t ib) {
    a[ia].partner = static_cast<int16_t>(ib);
    b[ib].partner = static_cast<int16_t>(ia);
  }
};

Layout MakeLayout() {
  Layout l;
  l.a = {Entry("Street"), Entry("City"), Entry("Number"), Entry("Ext"), Entry("Name", 1, ' '), Entry("Name", 2),
         Entry("Place", 1, ','), Entry("Place", 2), Entry("Phones", 1, ';', 0x10, "Home: "),
         Entry("Phones", 2, ';', 0x10, "Work: "), Entry("Tel", 1, 0, 0x10 | 0x4000, "Mobile"), Entry("L1"),
         Entry("L2"), Entry("Gone"), Entry("Sub"), Entry("Start", 1, 0, 0, "", 'D'), Entry("LeadDays", 1, 0, 0, "", 'N'),
         Entry("Alarm", 1, 0, 0, "", 'D'), Entry("Orphan", 1, 0, 0, "", 'D'), Entry("P1"), Entry("P2"), Entry("P3"),
         Entry("Full", 1, ' '), Entry("Full", 2, ' '), Entry("Full", 3)};
  l.b = {Entry("Address", 1, ','), Entry("Address", 2), Entry("Phone", 1, 'x'), Entry("Phone", 2),
         Entry("First"), Entry("Last"), Entry("Town"), Entry("Country"), Entry("HomePhone"), Entry("WorkPhone"),
         Entry("Mobile", 1, 0, 0, "", 'P'), Entry("Note", 1, 31, 0x2000), Entry("Note", 2), Entry("Never"),
         Entry("Unmapped"), Entry("Title", 1, 0, 0x02000000), Entry("Plain", 1, 31), Entry("Plain", 2),
         Entry("StartCopy", 1, 0, 0, "", 'D'), Entry("AlarmBefore", 1, 0, 0, "", 'D'), Entry("AlarmAfter", 1, 0, 0, "", 'D'),
         Entry("DaysBefore", 1, 0, 0, "", 'N'), Entry("Unbased", 1, 0, 0, "", 'D'), Entry("Block", 1, ',', 0x2000),
         Entry("Block", 2, 31, 0x2000), Entry("Block", 3, 0, 0x2000), Entry("Given"), Entry("Middle"),
         Entry("Family")};
  l.link(0, 0);
  l.link(1, 1);
  l.link(2, 2);
  l.link(3, 3);
  l.link(4, 4);
  l.link(5, 5);
  l.link(6, 6);
  l.link(7, 7);
  l.link(8, 8);
  l.link(9, 9);
  l.link(10, 10);
  l.link(11, 11);
  l.link(12, 12);
  l.b[13].partner = kNeverPresent;
  l.link(14, 15);
  l.b[16].partner = 11;
  l.b[17].partner = 12;
  // Numbers counted from the record's start date, before (negative link) or after it.
  l.link(15, 18);
  l.b[19].partner = 16;
  l.b[19].link = -16;
  l.b[20].partner = 16;
  l.b[20].link = 16;
  l.b[21].partner = 17;
  l.b[21].link = -16;
  l.b[22].partner = 16;
  l.b[22].link = -19;  // "Orphan" has no partner: nothing to count from
  l.link(19, 23);
  l.link(20, 24);
  l.link(21, 25);
  l.link(22, 26);
  l.link(23, 27);
  l.link(24, 28);
  return l;
}

class FieldAccessTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    layout_ = MakeLayout();
    block_.entriesA = layout_.a.data();
    block_.entriesB = layout_.b.data();
    block_.fieldCountA = static_cast<int16_t>(layout_.a.size());
    block_.fieldCountB = static_cast<int16_t>(layout_.b.size());
    for (int16_t i = 0; i < block_.fieldCountA; ++i) InsertInChain(block_.entriesA, block_.chainHeadA, i);
    for (int16_t i = 0; i < block_.fieldCountB; ++i) InsertInChain(block_.entriesB, block_.chainHeadB, i);
    env_.contextVersion = 30;
    env_.engineDescriptions = &block_;
    ASSERT_EQ(LoadDescriptions(env_), 0);
    for (int i = 0; i < 256; ++i) env_.charForward[size_t(i)] = env_.charReverse[size_t(i)] = static_cast<uint8_t>(i);
    std::strcpy(env_.lineTerminator, "\r\n");
    if (GetParam() == 0) {
      auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
      ASSERT_TRUE(h) << h.error().text();
      env_.recordStoreModule = *h;
      env_.sessionKind = 20;
      auto begin = platform::module::symbol(*h, outside::cvtif32::kSessionBegin);
      reinterpret_cast<outside::cvtif32::SessionBeginFn>(*begin)(&env_, &script_);
    } else {
      env_.sessionKind = 0;
      env_.fieldListFromSideA = 0;
      set_.delimiter = 7;
      set_.terminator = 8;
      for (const FieldDescription& d : layout_.a) {
        InterfaceFieldRow row;
        row.name = d.name;
        bool seen = false;
        for (const auto& r : set_.rows) seen |= r.name == row.name;
        if (!seen) set_.rows.push_back(row);
      }
      set_.rows.push_back(InterfaceFieldRow{0, 0, kIfText, "_subType"});
      env_.interfaceRecordSet = &set_;
    }
  }
  void TearDown() override {
    if (env_.recordStoreModule) {
      // The session's backend (script_) is this fixture's: the record store lets go of it before the fixture ends.
      if (auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                              outside::cvtif32::kSessionEnd)) {
        reinterpret_cast<outside::cvtif32::SessionEndFn> (*end)(&env_);
      }
      platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule));
    }
    platform::text::configure(1252, 0x0409).ok();
  }
  void Record(const std::map<std::string, std::string>& values) {
    if (GetParam() == 0) {
      script_.records.clear();
      auto& r = script_.record();
      for (const auto& [k, v] : values) r.in(k, v);
      CVTIFSetPositionAboveTopRecord(&env_);
      ASSERT_EQ(CVTIFReadRecord(&env_), 0);
    } else {
      image_.clear();
      for (const auto& row : set_.rows) {
        auto it = values.find(row.name);
        if (it != values.end()) image_.insert(image_.end(), it->second.begin(), it->second.end());
        image_.push_back(7);
      }
      image_.push_back(8);
      env_.interfaceBuffer = image_.data();
      env_.interfaceImageLength = static_cast<uint32_t>(image_.size());
    }
  }
  std::string Get(const char* name, int32_t* result = nullptr, int32_t size = 256) {
    std::vector<char> buffer(size_t(size) + 1, '\0');
    int32_t length = size;
    const int32_t r = FldGet(env_, name, 'A', buffer.data(), length);
    if (result) *result = r;
    return r == 0 || r == kFieldCut ? std::string(buffer.data(), size_t(length)) : "error " + std::to_string(r);
  }

  Layout layout_;
  EngineDescriptionBlock block_;
  TranslatorEnv env_;
  outside::cvtif32::Script script_;
  RecordSet set_;
  std::vector<uint8_t> image_;
};

TEST_P(FieldAccessTest, JoinsCutsTagsAndCodes) {
  Record({{"Street", "1 Main St"}, {"City", "Boston"}, {"Number", "555-1234"}, {"Ext", "12"},
          {"Name", "John Smith"}, {"Place", "Paris, Texas, USA"}, {"Phones", "Home: 111;Work: 222"},
          {"Tel", "<Mobile>0170"}, {"L1", "first line"}, {"L2", "second line"}, {"Start", "20240310"},
          {"LeadDays", "2"}, {"Alarm", "20240307"}});
  struct Row {
    const char* field;
    std::string value;
  } rows[] = {
      {"Address", "1 Main St, Boston"},      // ", " join
      {"Phone", "555-1234 x12"},             // " x" join
      {"First", "John"},                     // a whole value cut at its blank
      {"Last", "Smith"},
      {"Town", "Paris, Texas"},              // ',' with no ',' neighbour: cut at the last ','
      {"Country", "USA"},
      {"HomePhone", "111"},                  // tagged parts
      {"WorkPhone", "222"},
      {"Mobile", "<Mobile>0170"},            // a phone part keeps its angle-bracket tag
      {"Note", "first line\r\nsecond line"},  // multi-line: CR LF for the line separator
      {"Plain", "first line second line"},   // otherwise a blank
      {"Never", "error 4001"},
      {"Unmapped", "error 4040"},
      {"Nothing", "error 4007"},
      {"AlarmBefore", "20240308"},           // two days before the start
      {"AlarmAfter", "20240312"},
      {"DaysBefore", "3"},                   // the alarm is three days before the start
      {"Unbased", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    EXPECT_EQ(Get(r.field), r.value);
  }
  // A value the wanted type cannot hold reads as 4029 and is noted for the summary.
  env_.writeSummary = 1;
  Record({{"Start", "20240310"}, {"LeadDays", "soon"}});
  EXPECT_EQ(Get("AlarmAfter"), "error 4029");
  EXPECT_EQ(env_.notedProblemCount, 1);
  EXPECT_STREQ(env_.notedProblems[0].fieldName, "AlarmAfter");
  Record({{"Street", "1 Main St"}, {"City", "Boston"}});
  int32_t result = 0;
  EXPECT_EQ(Get("Address", &result, 8), "1 Main ");
  EXPECT_EQ(result, kFieldCut);
}

// An empty part keeps its separator, so every later part stays in its place and the joined value cuts back
// into the same parts.
TEST_P(FieldAccessTest, EmptyPartsKeepTheirPlaces) {
  Record({{"Number", "555-1234"}, {"City", "Boston"}, {"L2", "only"}});
  EXPECT_EQ(Get("Phone"), "555-1234 x");
  EXPECT_EQ(Get("Address"), ", Boston");
  EXPECT_EQ(Get("Note"), "\r\nonly");
  // A line separator first takes back what the parts without a value left after the last value.
  Record({{"P1", "a"}, {"P3", "c"}});
  EXPECT_EQ(Get("Block"), "a\r\nc");
  Record({{"P1", "a"}, {"P2", "b"}, {"P3", "c"}});
  EXPECT_EQ(Get("Block"), "a, b\r\nc");
  Record({{"P2", "b"}});
  EXPECT_EQ(Get("Block"), ", b\r\n");
  Record({});
  EXPECT_EQ(Get("Phone"), "error 4001");

  // Each blank of a blank-separated value ends a part: two blanks are an empty middle part.
  Record({{"Full", "John  Smith"}});
  EXPECT_EQ(Get("Given"), "John");
  EXPECT_EQ(Get("Middle"), "error 4001");
  EXPECT_EQ(Get("Family"), "Smith");

  // Street and City joined into "Address", the joined value read back as "Place" and cut into Town and Country.
  const std::pair<std::string, std::string> parts[] = {{"", "Boston"}, {"1 Main St", ""}, {"1 Main St", "Boston"}};
  auto shown = [](const std::string& v) { return v.empty() ? std::string("error 4001") : v; };
  for (const auto& [street, city] : parts) {
    SCOPED_TRACE(street + "|" + city);
    Record({{"Street", street}, {"City", city}});
    const std::string joined = Get("Address");
    Record({{"Place", joined}});
    EXPECT_EQ(Get("Town"), shown(street));
    EXPECT_EQ(Get("Country"), shown(city));
  }
}

TEST_P(FieldAccessTest, DoubleByteBlankSeparatesUnderCodePage932) {
  ASSERT_TRUE(platform::text::configure(932, 0x0411).ok());
  Record({{"Name", "\x8E\x52\x93\x63\x81\x40\x91\xBE\x98\x59"}});
  EXPECT_EQ(Get("First"), "\x8E\x52\x93\x63");
  EXPECT_EQ(Get("Last"), "\x91\xBE\x98\x59");
  // A trail byte 0x40 after another lead byte is no blank.
  Record({{"Name", "\x81\x81\x40x y"}});
  EXPECT_EQ(Get("First"), "\x81\x81\x40x");
}

TEST_P(FieldAccessTest, SubTypesAreAppendedAndTheStateFilterReadsThem) {
  Record({{"Sub", "Lunch"}, {"_subType", "3"}});
  EXPECT_EQ(Get("Title"), "Lunch {3}");
  env_.settingsFlags |= 0x20;
  EXPECT_EQ(Get("Title"), "Lunch");
  env_.settingsFlags &= ~0x20u;
  EXPECT_EQ(CVSST_Filter(env_), 0);  // no wanted sub-type, 3 served by no other section
  env_.servedSubTypes = {3};
  EXPECT_EQ(CVSST_Filter(env_), 1);
  EXPECT_EQ(env_.recordAction, kActionFilter);
  env_.wantedSubType = 3;
  EXPECT_EQ(CVSST_Filter(env_), 0);
  env_.settingsFlags |= 0x40;
  env_.wantedSubType = 4;
  EXPECT_EQ(CVSST_Filter(env_), 0);
}

// In session kind 30 the record holds the field under its own name: read as it is, mapped.
TEST_P(FieldAccessTest, KindThirtyReadsTheFieldItself) {
  if (GetParam() != 0) GTEST_SKIP() << "a record-store session only";
  env_.sessionKind = 30;
  Record({{"Street", "a\x1f" "b"}});
  EXPECT_EQ(Get("Street"), "a b");
  EXPECT_EQ(Get("City"), "error 4001");
  // An import whose own fields lie on side B (its field list's side) reads them there.
  Record({{"Town", "Leeds"}});
  EXPECT_EQ(Get("Town"), "Leeds");
}

INSTANTIATE_TEST_SUITE_P(BothSources, FieldAccessTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "RecordStore" : "InterfaceImage"; });

TEST(SubTypeTest, SplitAndAppend) {
  TranslatorEnv env;
  struct Row {
    const char* value;
    const char* sub;
    int32_t end;
  } rows[] = {{"Lunch {3}", "3", 5}, {"Lunch{3}", "", 8}, {"{42}", "42", 0}, {"Lunch {3}  ", "3", 5},
              {"Lunch {}", "", 8}, {"Lunch {12345678901234567890}", "", 28}, {"Lunch {3x}", "", 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    int32_t end = -1;
    std::string sub;
    SplitSubType(env, r.value, end, sub);
    EXPECT_EQ(sub, r.sub);
    EXPECT_EQ(end, r.end);
  }
  char buffer[12] = "Lunchtime";
  int32_t length = 9;
  EXPECT_EQ(AppendSubType(env, buffer, length, sizeof buffer, "7"), kFieldCut);
  EXPECT_STREQ(buffer, "Lunchti {7}");  // the value gives way so that the suffix fits
}

TEST(FieldLookupTest, NamesAndMapping) {
  Layout l = MakeLayout();
  EngineDescriptionBlock block;
  block.entriesA = l.a.data();
  block.entriesB = l.b.data();
  block.fieldCountA = static_cast<int16_t>(l.a.size());
  block.fieldCountB = static_cast<int16_t>(l.b.size());
  for (int16_t i = 0; i < block.fieldCountA; ++i) InsertInChain(block.entriesA, block.chainHeadA, i);
  for (int16_t i = 0; i < block.fieldCountB; ++i) InsertInChain(block.entriesB, block.chainHeadB, i);
  TranslatorEnv env;
  env.descriptions = block;
  EXPECT_EQ(IsFieldMapped(env, "phone", 1), 0);
  EXPECT_EQ(IsFieldMapped(env, "Unmapped", 1), kFieldNotMapped);
  EXPECT_EQ(IsFieldMapped(env, "Nothing", 1), kFieldUnknown);
  ASSERT_NE(FindFieldByExternalName(env, "ADDRESS", 1), nullptr);
  const FieldDescription* d = nullptr;
  env.sessionKind = 0;
  EXPECT_EQ(LookupField(env, "Street", false, d), 4094);
  env.sessionKind = 10;
  EXPECT_EQ(LookupField(env, "Street", true, d), 0);
  EXPECT_EQ(LookupField(env, "Street", false, d), kFieldNoEntry);

  // The information of a field: its length, type, attributes and at most 16 characters of its text.
  l.b[15].length = 80;
  std::memcpy(l.b[15].text16, "0123456789abcdefXYZ", 16);  // a full member carries no terminator
  int32_t length = 0;
  char type = 0;
  uint32_t attributes = 0;
  char text[17] = "unset";
  EXPECT_EQ(GetFieldInfo(env, "TITLE", false, length, type, attributes, text), 0);
  EXPECT_EQ(length, 80);
  EXPECT_EQ(type, 'A');
  EXPECT_EQ(attributes, 0x02000000u);
  EXPECT_STREQ(text, "0123456789abcdef");
  EXPECT_EQ(GetFieldInfo(env, "Street", false, length, type, attributes, text), kFieldNoEntry);
  EXPECT_EQ(length, 80);  // nothing written on failure
}

}  // namespace
}  // namespace translator
