// The session's field descriptions from the engine's block and from "tables.itb", and the field list.
#include "translator/runtime/descriptions.h"
#include "translator/runtime/field_access.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/home.h"
#include "translator/runtime/field_list.h"
#include "translator/runtime/table_file.h"

namespace translator {
namespace {

FieldRow Row(const char* name, const char* display, int16_t part = 1, uint32_t attributes = 0) {
  FieldRow r;
  r.setName(name);
  r.setDisplayName(display);
  r.part = part;
  r.attributes = attributes;
  // Every row gets length 40; only name, display name, part and attributes vary.
  r.maxLength = 40;
  return r;
}

// Own side (system 5): "Zeta" sorts before "alpha" in byte order; "Phone" has two parts; "Title" is the title
// and "When" the date. The other side (system 9) has three fields.
NewTableContents Contents() {
  NewTableContents c;
  FieldList own;
  own.systemId = 5;
  own.rows = {Row("alpha", "Alpha Field"), Row("Phone", "Phone", 1), Row("Title", "Subject", 1, 0x20),
              Row("Phone", "Phone", 2), Row("Zeta", "Last One"), Row("When", "Date", 1, 0x400)};
  FieldList other;
  other.systemId = 9;
  other.rows = {Row("Number", "Number"), Row("Heading", "Heading"), Row("Day", "Day")};
  c.lists = {own, other};
  NewTableContents::Map m;
  m.descriptor.sourceSystem = 5;
  m.descriptor.targetSystem = 9;
  m.block.sourceList = 0;
  m.block.targetList = 1;
  m.block.setName("Own to other");
  // Indexed by own row: Phone part 1 goes to Number, Title to Heading and When to Day; Phone part
  // 2, alpha and Zeta have no partner.
  m.block.targets = {-1, 0, 1, -1, -1, 2};
  c.maps = {m};
  return c;
}

// Follows next from the head with no bound, listing "name/part" in chain order.
std::vector<std::string> ChainNames(const TranslatorEnv& env, int side) {
  std::vector<std::string> out;
  const FieldDescription* e = SideEntries(env, side);
  for (int16_t i = SideHead(env, side); i >= 0; i = e[i].next) out.push_back(std::string(e[i].name) + "/" + std::to_string(e[i].part));
  return out;
}
std::vector<std::string> ListOf(const TranslatorEnv& env) {
  std::vector<std::string> out;
  for (const FieldListItem& f : env.fieldList) out.push_back(std::string(f.name) + (f.mapped ? "*" : ""));
  return out;
}

class DescriptionsTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    std::strcpy(env_.sessionFolder, home().c_str());
    env_.fieldListFromSideA = 1;
    // With the other context fields left as they are, the mapping table id is taken from
    // descriptionTableIdA, so map 1 is read.
    env_.descriptionTableIdA = 1;
    ASSERT_EQ(WriteNewTableFile(home() + "/tables.itb", Contents()), 0);
  }
  TranslatorEnv env_;
};

TEST_F(DescriptionsTest, BothSourcesGiveTheSameChainAndList) {
  ASSERT_EQ(LoadDescriptions(env_), 0);
  const std::vector<std::string> chainA = {"Phone/1", "Phone/2", "Title/1", "When/1", "Zeta/1", "alpha/1"};
  EXPECT_EQ(ChainNames(env_, 0), chainA);
  EXPECT_EQ(ChainNames(env_, 1), (std::vector<std::string>{"Day/1", "Heading/1", "Number/1"}));
  // Phone's two parts give one item, so six entries give five; a star marks a field with a
  // partner.
  const std::vector<std::string> list = {"Phone*", "Title*", "When*", "Zeta", "alpha"};
  EXPECT_EQ(ListOf(env_), list);
  EXPECT_EQ(env_.recordKindFieldCount, 5);
  // Title is list item 1 and When list item 2, from their 0x20 and 0x400 flags.
  EXPECT_EQ(env_.descriptions.exportTitleIndex, 1);
  EXPECT_EQ(env_.descriptions.dateFieldIndex, 2);
  EXPECT_STREQ(env_.descriptions.tableName, "Own to other");
  EXPECT_EQ(env_.mappingTableId, 1);
  EXPECT_EQ(env_.descriptions.entriesB[1].partner, 2);  // "Heading" is the title's partner

  // The engine hands the same descriptions over in its block.
  std::vector<FieldDescription> a = env_.ownEntriesA, b = env_.ownEntriesB;
  EngineDescriptionBlock block = env_.descriptions;
  block.entriesA = a.data();
  block.entriesB = b.data();
  TranslatorEnv engine;
  engine.contextVersion = 14;
  engine.fieldListFromSideA = 1;
  engine.engineDescriptions = &block;
  ASSERT_EQ(LoadDescriptions(engine), 0);
  EXPECT_EQ(ChainNames(engine, 0), chainA);
  EXPECT_EQ(ListOf(engine), list);
  EXPECT_EQ(engine.descriptions.entriesA, a.data());  // the engine's arrays, not copies
  ReleaseDescriptions(engine);
  EXPECT_EQ(engine.recordKindFieldCount, 0);
  // Releasing an engine-fed session leaves the engine's array untouched.
  EXPECT_EQ(a.size(), 6u);  // left to the engine
  ReleaseDescriptions(env_);
  EXPECT_TRUE(env_.fieldList.empty());
  EXPECT_EQ(env_.descriptions.chainHeadA, -1);
}

TEST_F(DescriptionsTest, TheFieldListFromSideBAndFieldNames) {
  env_.fieldListFromSideA = 0;
  ASSERT_EQ(LoadDescriptions(env_), 0);
  // Every side B entry has a partner, since each one got its first source in the linking step.
  EXPECT_EQ(ListOf(env_), (std::vector<std::string>{"Day*", "Heading*", "Number*"}));
  EXPECT_EQ(env_.descriptions.importTitleIndex, -1);
  // Eight bytes hold "Heading" and its NUL exactly, so the copy is not cut.
  char name[8] = "unset";
  EXPECT_EQ(FieldNameByIndex(env_, 1, name, sizeof name), 1);
  EXPECT_STREQ(name, "Heading");
  EXPECT_EQ(FieldNameByIndex(env_, -1, name, sizeof name), 0);
  // An index outside the list leaves out as it was.
  EXPECT_STREQ(name, "Heading");
  char display[32];
  EXPECT_EQ(DisplayNameOf(env_, "NUMBER", display, sizeof display), 0);
  EXPECT_STREQ(display, "Number");
  env_.fieldListFromSideA = 1;
  EXPECT_EQ(DisplayNameOf(env_, "ZETA", display, sizeof display), 0);  // found whatever the case
  EXPECT_STREQ(display, "Last One");
  EXPECT_EQ(DisplayNameOf(env_, "Nowhere", display, sizeof display), -1);
}

TEST_F(DescriptionsTest, TheTableFileOfTheProfileAndItsFailures) {
  EXPECT_EQ(DescriptionTablePath(env_), home() + "/tables.itb");
  env_.profileInUse = 1;
  std::strcpy(env_.profileName, "Work");
  EXPECT_EQ(DescriptionTablePath(env_), home() + "/Work.CFG/tables.itb");
  // The profile's folder has no table yet, so the open fails.
  EXPECT_EQ(LoadDescriptions(env_), 4026);
  std::filesystem::create_directories(home() + "/Work.CFG");
  std::filesystem::copy_file(home() + "/tables.itb", home() + "/Work.CFG/tables.itb");
  EXPECT_EQ(LoadDescriptions(env_), 0);
  env_.mappingTableId = 7;
  // Map 7 is not in the file; the reset below lets the id be chosen again.
  EXPECT_EQ(LoadDescriptions(env_), 4002);
  env_.mappingTableId = 0;
  env_.characterMapId = 3;
  // No character map 3 is in the file, and that failure is returned as it is.
  EXPECT_EQ(LoadDescriptions(env_), 4026);
}

TEST_F(DescriptionsTest, FileAttributesOfFilesAndFolders) {
  uint32_t attributes = 0;
  EXPECT_EQ(FileAttributes(home() + "/tables.itb", attributes), 0);
  // A writable plain file has neither bit, so it reports 0x80.
  EXPECT_EQ(attributes, 0x80u);
  EXPECT_EQ(FileAttributes(home(), attributes), 0);
  EXPECT_EQ(attributes & 0x10u, 0x10u);
  std::filesystem::permissions(home() + "/tables.itb", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(FileAttributes(home() + "/tables.itb", attributes), 0);
  EXPECT_EQ(attributes, 0x1u);
  attributes = 0x55;
  EXPECT_EQ(FileAttributes(home() + "/missing.itb", attributes), kNoSuchFile);
  // A missing path leaves attributes untouched.
  EXPECT_EQ(attributes, 0x55u);
}

TEST(DescriptionsEngineTest, TheBlockValuesOfThePass) {
  EngineDescriptionBlock block;
  block.firstSet = {1, 2, 3, {4, 5, 6}};
  block.secondSet = {11, 12, 13, {14, 15, 16}};
  struct Row {
    int16_t version, secondPass, direction;
    uint8_t kind;
    // 1 expects the first set, 11 the second. Example: version 30, second pass, direction 0, kind
    // 20 expects the first set since kind 20 is neither 10 nor 30.
    uint32_t value1;
  } rows[] = {
      {30, 0, 0, 20, 11}, {30, 0, 1, 20, 1},  {29, 0, 0, 20, 1},  {30, 1, 1, 10, 11},
      {30, 1, 0, 30, 11}, {30, 1, 0, 20, 1},  {30, 1, 1, 40, 1},  {14, 1, 0, 10, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.version) + " pass " + std::to_string(r.secondPass) + " direction " +
                 std::to_string(r.direction) + " kind " + std::to_string(r.kind));
    TranslatorEnv env;
    env.contextVersion = r.version;
    env.secondPass = r.secondPass;
    env.direction = r.direction;
    env.sessionKind = r.kind;
    env.engineDescriptions = &block;
    ASSERT_EQ(LoadDescriptions(env), 0);
    const EngineBlockValues& want = r.value1 == 1 ? block.firstSet : block.secondSet;
    EXPECT_EQ(env.descriptions.value1, want.value1);
    EXPECT_EQ(env.descriptions.value2, want.value2);
    EXPECT_EQ(env.descriptions.value3, want.value3);
    EXPECT_EQ(env.descriptions.profileValues, want.profileValues);
  }
}

// Side A of three fields and side B of one: every field of both sides is found in every session kind.
TEST(DescriptionsEngineTest, EachSideKeepsItsOwnCount) {
  std::vector<FieldDescription> a(3), b(1);
  const char* names[] = {"Alpha", "Beta", "Gamma"};
  EngineDescriptionBlock block;
  for (int16_t i = 0; i < 3; ++i) {
    std::strcpy(a[size_t(i)].name, names[i]);
    InsertInChain(a.data(), block.chainHeadA, i);
  }
  std::strcpy(b[0].name, "Delta");
  InsertInChain(b.data(), block.chainHeadB, 0);
  block.entriesA = a.data();
  block.entriesB = b.data();
  block.fieldCountA = 3;
  block.fieldCountB = 1;
  for (uint8_t kind : {uint8_t(0), uint8_t(10), uint8_t(20), uint8_t(30), uint8_t(40)}) {
    SCOPED_TRACE(int(kind));
    TranslatorEnv env;
    env.contextVersion = 30;
    env.sessionKind = kind;
    env.fieldListFromSideA = 1;
    env.engineDescriptions = &block;
    ASSERT_EQ(LoadDescriptions(env), 0);
    EXPECT_EQ(SideCount(env, 0), 3);
    EXPECT_EQ(SideCount(env, 1), 1);
    for (const char* name : names) EXPECT_NE(FindFieldByName(env, name, 0), nullptr) << name;
    EXPECT_NE(FindFieldByName(env, "Delta", 1), nullptr);
    // The list is built from side A, so it holds side A's three fields.
    EXPECT_EQ(env.recordKindFieldCount, 3);
    ReleaseDescriptions(env);
  }
}

TEST(DescriptionsEngineTest, PartsOutOfOrderAreRefused) {
  struct Row {
    const char* name;
    std::vector<int16_t> parts;
    int32_t result;
  } rows[] = {{"1, 2", {1, 2}, 0}, {"1, 3", {1, 3}, 4094}, {"2 alone", {2}, 4094}, {"1, 2, 2", {1, 2, 2}, 4094}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<FieldDescription> a(r.parts.size());
    EngineDescriptionBlock block;
    for (size_t i = 0; i < a.size(); ++i) {
      std::strcpy(a[i].name, "Phone");
      a[i].part = r.parts[i];
    }
    for (int16_t i = 0; i < static_cast<int16_t>(a.size()); ++i) InsertInChain(a.data(), block.chainHeadA, i);
    block.entriesA = a.data();
    block.fieldCountA = static_cast<int16_t>(a.size());
    TranslatorEnv env;
    env.contextVersion = 30;
    env.fieldListFromSideA = 1;
    env.engineDescriptions = &block;
    EXPECT_EQ(LoadDescriptions(env), r.result);
  }
}

}  // namespace
}  // namespace translator
