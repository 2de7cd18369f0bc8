// File: connectors/handheld/small_codecs_test.cpp
// Golden tables of the to-do, memo and expense records: bytes typed from the layouts <-> field texts, both
// ways, and every record cut short.
#include <cstring>

#include "connectors/handheld/codec_test_fixture.h"
#include "platform/module/resources.h"

namespace handheld::testing {
namespace {

class SmallCodecs : public CodecTest {
 protected:
  void check(RecordCodec& codec, const std::vector<Golden>& rows) {
    bind(codec);
    roundTrip(codec, rows);
    for (const Golden& row : rows) {
      SCOPED_TRACE(row.name);
      cutEverywhere(codec, row.record);
    }
  }
};

TEST_F(SmallCodecs, TodoGoldenTable) {
  TodoCodec codec(shared_);
  check(codec, {
      {"due, completed, note with an extra field",
       cat({{0xF5, 0x8C},  // due date 2026-12-12: (122 << 9) | (12 << 5) | 12
            {0x82},        // completed, priority 2
            z("Buy milk"),  // description
            z("Call Ann first\nContact Name: Ann")}),  // note with its extra field
       0x10, 1,
       {{1, "Buy milk"}, {2, "1"}, {3, "Business"}, {4, "20261212"}, {5, "1"}, {6, "1"}, {7, "Call Ann first"},
        {8, "Ann"}, {9, ""}, {12, "1"}},
       {}},
      {"no due date, priority 0 written as 1",
       cat({{0xFF, 0xFF},  // no due date
            {0x00},        // priority 0
            z("Someday"), z("")}),
       0, 0,
       {{2, "-1"}, {3, ""}, {4, ""}, {7, ""}},
       cat({{0xFF, 0xFF}, {0x01}, z("Someday"), z("")})},
  });
  // An empty priority is stored as 5 and reads back as 4.
  codec.reset();
  ASSERT_EQ(codec.set(2, nullptr, ""), 0);
  const char* text = nullptr;
  codec.get(2, nullptr, &text);
  EXPECT_STREQ(text, "4");
}

TEST_F(SmallCodecs, MemoGoldenTable) {
  MemoCodec codec(shared_);
  std::string longLine(300, 'x');
  check(codec, {
      {"title and body", z("Shopping\nbread\nmilk"), 0, 2,
       {{1, "Shopping"}, {2, "Shopping\nbread\nmilk"}, {3, "Personal"}, {4, "0"}, {5, "2"}}, {}},
      {"a body that starts with its title's text keeps the title line",
       z("Meeting\nMeeting notes: room 4"), 0, 0, {{1, "Meeting"}, {2, "Meeting\nMeeting notes: room 4"}}, {}},
      {"a title alone", z("Shopping"), 0x10, 0, {{1, "Shopping"}, {2, "Shopping"}, {4, "1"}}, {}},
      {"a 300-character first line gives a 255-character title", z(longLine + "\nend"), 0, 0,
       {{1, std::string(255, 'x')}, {2, longLine + "\nend"}}, {}},
  });
  // The body field is the whole memo: a body holding the title as its first line is written alone; a body without
  // it (a peer that keeps the two apart) gets the title line before it; a body that merely starts with the
  // title's text keeps its title line.
  const std::vector<std::pair<Texts, std::string>> packs = {
      {{{1, "Plan"}, {2, "Plan\nsteps"}}, "Plan\nsteps"},
      {{{1, "Plan"}, {2, "steps"}}, "Plan\nsteps"},
      {{{1, "Plan"}, {2, "Planning"}}, "Plan\nPlanning"},
      {{{1, "Plan"}}, "Plan"},
      {{{2, "steps"}}, "steps"}};
  for (const auto& [texts, memo] : packs) EXPECT_EQ(str(packAll(codec, texts)), str(z(memo))) << memo;
}

TEST_F(SmallCodecs, ExpenseGoldenTable) {
  ExpenseCodec codec(shared_);
  ASSERT_EQ(codec.typeName(16), "Mileage");
  check(codec, {
      {"lunch paid cash",
       cat({{0xF5, 0x8C},  // date 2026-12-12
            {15},          // type 15: Lunch
            {1},           // payment 1: Cash
            {0x17, 0x74},  // currency
            z("12.50"), z("Cafe Roma"), z("Boston"), z("Ann, Bob"), z("team lunch")}),
       0, 1,
       {{1, "20261212"}, {2, "Lunch"}, {3, "Cash"}, {4, "\x17t"}, {5, "12.50"}, {6, ""}, {7, "Cafe Roma"},
        {8, "Boston"}, {9, "Ann, Bob"}, {10, "team lunch"}, {11, "Business"}, {12, "1"}},
       {}},
      {"mileage keeps its distance in Mileage",
       cat({{0xF5, 0x8C}, {16}, {7}, {0x17, 0x74}, z("120"), z(""), z(""), z(""), z("")}), 0, 0,
       {{2, "Mileage"}, {3, "Unfiled"}, {5, ""}, {6, "120"}}, {}},
      {"type and payment bytes out of range read as no name",
       cat({{0xF5, 0x8C}, {40}, {9}, {0x17, 0x74}, z("3.00"), z("Vendor name of 20 ch"), z(""), z(""), z("")}), 0, 0,
       {{2, ""}, {3, ""}, {5, "3.00"}, {7, "Vendor name of 20"}},
       cat({{0xF5, 0x8C}, {17}, {7}, {0x17, 0x74}, z("3.00"), z("Vendor name of 20"), z(""), z(""), z("")})},
  });
  // An empty type with only a mileage becomes the mileage type; the currency byte is always 23.
  Bytes packed = packAll(codec, {{1, "20261212"}, {4, "EUR"}, {6, "42"}});
  EXPECT_EQ(str(packed), str(cat({{0xF5, 0x8C}, {16}, {7}, {0x17, 0x74}, z("42"), z(""), z(""), z(""), z("")})));
}

TEST_F(SmallCodecs, CategoryTable) {
  TodoCodec codec(shared_);
  bind(codec);
  struct Row {
    const char* name;
    std::string category;
    int32_t result;
    int16_t packedCategory;
  };
  const Row rows[] = {
      {"an existing name, case ignored", "BUSINESS", 0, 1},
      {"a new name takes the first free index", "Travel", 0, 3},
      {"found again whatever its case", "travel", 0, 3},
      {"cut to 15 characters", "A very long category", kCodeCut, 4},
      {"empty: no category", "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codec.reset();
    EXPECT_EQ(codec.set(3, nullptr, row.category.c_str()), row.result);
    Bytes buffer(64);
    SyncRecordInfo info;
    info.buffer = buffer.data();
    info.bufferSize = 64;
    ASSERT_EQ(codec.pack(info), 0);
    EXPECT_EQ(info.category, row.packedCategory);
  }
  EXPECT_EQ(shared_.categories.uniqueId(3), 16) << "the first new unique id while all are below 16";
  EXPECT_EQ(shared_.categories.uniqueId(4), 17) << "then the highest + 1";

  // Near 255: highest + 1, then the lowest free id from 16 up instead of wrapping.
  CategoryBlock block;
  for (int i = 0; i < 14; ++i) {
    std::snprintf(reinterpret_cast<char*>(block.bytes + 2 + 16 * i), 16, "C%d", i);
    block.bytes[258 + i] = static_cast<uint8_t>(i == 13 ? 254 : 16 + i);
  }
  EXPECT_EQ(block.indexFromName("X", nullptr), 14);
  EXPECT_EQ(block.uniqueId(14), 255);
  EXPECT_EQ(block.indexFromName("Y", nullptr), 15);
  EXPECT_EQ(block.uniqueId(15), 29) << "16..28 are taken";
  // Full: no index for an unknown name, 4049 on set.
  EXPECT_EQ(block.indexFromName("Z", nullptr), kNoCategory);
  EXPECT_EQ(block.indexFromName("c3", nullptr), 3);
  shared_.categories = block;
  codec.reset();
  EXPECT_EQ(codec.set(3, nullptr, "Z"), kCodeCategoriesFull);

  // An emptied index keeps its id in the block, and records may still carry it: a new id passes it.
  const struct {
    const char* name;
    uint8_t staleId;  // the id left in empty index 5
    uint8_t newId;
  } stale[] = {{"a stale id above the named ones", 40, 41}, {"a stale id below 16", 9, 16}};
  for (const auto& row : stale) {
    SCOPED_TRACE(row.name);
    CategoryBlock b;
    for (int i = 0; i < 3; ++i) {
      std::snprintf(reinterpret_cast<char*>(b.bytes + 2 + 16 * i), 16, "C%d", i);
      b.bytes[258 + i] = static_cast<uint8_t>(i);
    }
    b.bytes[258 + 5] = row.staleId;
    EXPECT_EQ(b.indexFromName("New", nullptr), 3);
    EXPECT_EQ(b.uniqueId(3), row.newId);
  }
}

TEST_F(SmallCodecs, UnfiledNameComesFromHandLinkres) {
  char expected[16] = {};
  ASSERT_GT(platform::res::loadString(res_, kUnfiledNameString, expected), 0);
  EXPECT_EQ(shared_.unfiledName, expected);
  CodecShared none;
  none.useResources(nullptr);
  EXPECT_EQ(none.unfiledName, "Unfiled");
  // A record in the unfiled category reads without a category name.
  std::strcpy(reinterpret_cast<char*>(shared_.categories.bytes + 2), expected);
  EXPECT_EQ(shared_.categories.name(0, shared_.unfiledName), "");
}

TEST_F(SmallCodecs, NoteAndExtrasNeverExceedTheBudget) {
  TodoCodec codec(shared_);
  bind(codec);
  struct Row {
    const char* name;
    size_t noteLength;
    std::string contact;  // the engine record's "Contact Name"
    int32_t result;
    size_t keptNote;
  };
  const Row rows[] = {
      {"fits", 4000, "Ann", 0, 4000},
      {"exactly the budget with the extra", 4095 - 18 + 1, "Ann", 0, 4095 - 18 + 1},
      {"the note gives way to the extra", 4095, "Ann", kCodeCut, 4096 - 18},
      {"no extras: cut at 4,095", 5000, "", kCodeCut, 4095},
      {"extras alone over the budget", 100, std::string(255, 'c'), 0, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engineRecord_ = {{"Contact Name", row.contact}};
    codec.reset();
    EXPECT_EQ(codec.set(7, nullptr, std::string(row.noteLength, 'n').c_str()), row.result);
    EXPECT_EQ(codec.set(8, nullptr, row.contact.c_str()), 0);
    Bytes buffer(12000);
    SyncRecordInfo info;
    info.buffer = buffer.data();
    info.bufferSize = static_cast<uint16_t>(buffer.size());
    ASSERT_EQ(codec.pack(info), 0);
    std::string note(reinterpret_cast<char*>(buffer.data()) + 3 + 1);  // after due, priority, empty description
    EXPECT_LE(note.size(), size_t{kNoteBudget});
    EXPECT_EQ(note.find('\n') == std::string::npos ? note.size() : note.find('\n'), row.keptNote);
  }
}

}  // namespace
}  // namespace handheld::testing
