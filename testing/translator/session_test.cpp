// Whole translator sessions in one process: the test translator TestXlat.dll driven through its ordinals as
// the engine drives a translator, exporting its text store into the scripted record store (session kind 10)
// and into an interface file (kind 0), and importing from both. What the store and the file hold is compared with
// golden files beside this test (a mismatch leaves <name>.actual; copy it over <name>.expected to change the
// expectation).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/cvtif32/api.h"
#include "platform/base/fs.h"
#include "testing/home.h"
#include "testing/translator/plugin_session.h"
#include "translator/runtime/context.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/test_fan_out.h"
#include "translator/runtime/test_fields.h"

namespace translator {
namespace {

using test_fields::Entry;

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(NIMBO_SOURCE_DIR) + "/" + name;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str() != actual) {
    std::ofstream(path + ".actual") << actual;
    ADD_FAILURE() << name << " differs; the actual text is in " << path << ".actual:\n" << actual;
  }
}

class SessionTest : public testing_translator::PluginSessionTest {
 protected:
  void SetUp() override {
    a_ = {Entry("Date", 'D', 0x400), Entry("Title", 'A', 0x20)};
    b_ = {Entry("When", 'D', 0x400), Entry("Subject", 'A', 0x20)};
    DescribeSession(4, "TESTXLAT");
    std::snprintf(env_.targetDataPath, sizeof env_.targetDataPath, "%s/store.txt", root().c_str());
    ASSERT_TRUE(platform::fs::writeFile(env_.targetDataPath, "Title\tDate\nLunch\t20260105\nDinner\t20260106\nBreakfast\t20260107\n"));
    ASSERT_NO_FATAL_FAILURE(LoadPlugin(NIMBO_BIN_DIR, "TestXlat.dll"));
  }
  void Switches(const std::string& text) { ASSERT_TRUE(platform::fs::writeFile(root() + "/testxlat.ini", text)); }
  // Side B's fields as an import names them (the store's own): Date and Title, partners of side A's.
  void DescribeImportFields() {
    b_ = {Entry("Date", 'D', 0x400), Entry("Title", 'A', 0x20)};
    for (int i = 0; i < 2; ++i) a_[size_t(i)].partner = b_[size_t(i)].partner = static_cast<int16_t>(i);
    block_.entriesB = b_.data();
    block_.chainHeadB = -1;
    for (int16_t i = 0; i < 2; ++i) InsertInChain(block_.entriesB, block_.chainHeadB, i);
  }
};

std::string DumpStore(const outside::cvtif32::Script& script) {
  std::string out;
  for (size_t i = 0; i < script.records.size(); ++i) {
    out += "record " + std::to_string(i) + ":";
    for (const auto& [k, v] : script.records[i].cleansed) out += " " + k + "=" + v;
    out += "\n";
  }
  return out;
}

TEST_F(SessionTest, ExportIntoTheRecordStore) {
  env_.sessionKind = 10;
  ASSERT_EQ(entries_[2](&env_), 0);  // CVBeginSession
  ASSERT_EQ(RunSide(entries_[0]), 0);
  ASSERT_EQ(entries_[3](&env_), 0);  // CVEndSession
  ExpectGolden("export_kind10.expected", DumpStore(script_));
  auto context = platform::fs::readFile(root() + "/testxlat.context", 4096);
  ASSERT_TRUE(context);
  EXPECT_NE(context->find("sessionKind=10\n"), std::string::npos);
}

// Two password rounds, a record-set end before the second record and an unreadable third record: the rounds
// are answered, the set restarts, the unreadable record is left out.
TEST_F(SessionTest, SwitchesTakeTheRuntimesPaths) {
  env_.sessionKind = 10;
  Switches("passwordRounds=2\nsetEndAt=1\nunreadableAt=2\n");
  ASSERT_EQ(RunSide(entries_[0]), 0);
  ASSERT_EQ(script_.records.size(), 2u);
  EXPECT_STREQ(env_.dataPassword, "test");
  EXPECT_EQ(env_.recordsHandled, 2);  // the unreadable record was handled as a skip
}

TEST_F(SessionTest, AFailureAtARecordStopsTheStepWithItsCode) {
  env_.sessionKind = 10;
  Switches("failAt=1\nfailCode=4094\n");
  EXPECT_EQ(RunSide(entries_[0]), 4094);
  EXPECT_EQ(env_.phase, kPhaseRecord);
  EXPECT_EQ(script_.records.size(), 1u);
  // The engine ends the session: the finish closes the translator.
  env_.phase = kPhaseFinish;
  EXPECT_EQ(entries_[0](&env_), 0);
}

TEST_F(SessionTest, ExportIntoAnInterfaceFile) {
  env_.sessionKind = 0;
  std::snprintf(env_.interfaceFilePath, sizeof env_.interfaceFilePath, "%s/out.if", root().c_str());
  ASSERT_EQ(RunSide(entries_[0]), 0);
  InterfaceFile file;
  int32_t capacity = 0;
  ASSERT_EQ(file.Open(0, env_.interfaceFilePath, 1, capacity), 0);
  RecordSet* set = file.FindRecordSet("4");
  ASSERT_NE(set, nullptr);
  std::string dump;
  for (const auto& row : set->rows) dump += "field " + row.name + " type " + std::to_string(row.type) + "\n";
  std::vector<uint8_t> image(4096);
  size_t length = 0;
  while (file.ReadRecord(set, image, length) == 0) {
    std::string shown;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t c = image[i];
      shown += c == 7 ? std::string("|") : c == 8 ? std::string("$") : c < 32 ? "\\" + std::to_string(c) : std::string(1, char(c));
    }
    dump += shown + "\n";
  }
  ExpectGolden("export_kind0.expected", dump);
}

// An import of kind 30: the engine's records are cleansed into the store record by record, and at the close
// their outcomes are carried out into the text store (the scripted store holds the outcomes the engine
// decided).
TEST_F(SessionTest, ImportCleansesAndCarriesOutTheOutcomes) {
  DescribeImportFields();
  env_.sessionKind = 30;
  env_.direction = 0;
  env_.fieldListFromSideA = 0;
  env_.importTargetNotEmpty = 1;
  script_.withLayout({"Date", "Title"});
  script_.record().in("Title", "Tea").in("Date", "20260110").flags(0x8);
  script_.record().in("Title", "Lunch").in("Date", "20260111").flags(0x10).ids("0");
  env_.phase = kPhaseOpen;
  ASSERT_EQ(entries_[1](&env_), 0);
  ASSERT_EQ(CVTIFStartNextPhase(&env_, 32), 0);  // the engine's cleanse phase: puts go to the current record
  for (int guard = 0; guard < 10 && env_.phase == kPhaseRecord; ++guard) ASSERT_EQ(entries_[1](&env_), 0);
  ASSERT_EQ(env_.phase, kPhaseFinish);
  ASSERT_EQ(entries_[1](&env_), 0);
  ExpectGolden("import_kind30.expected", DumpStore(script_) + *platform::fs::readFile(env_.targetDataPath, 4096));
  EXPECT_EQ(script_.accepted.size(), 2u);
}

// An import of kind 30 into a data source that cannot hold a repeat pattern, with no record store kept: the
// engine's weekly item is cleansed once per occurrence in the cleanse phase. The first occurrence fills the
// item's own record, the others records of their own that the walk passes over; the outcome pass adds each
// occurrence to the text store with its own date, and the single item after it keeps its place.
TEST_F(SessionTest, AFannedOutItemBecomesOneRecordPerOccurrenceInTheCleansePhase) {
  a_ = {Entry("Date", 'D', 0x10000), Entry("Title", 'A', 0x20)};
  b_ = a_;
  for (int i = 0; i < 2; ++i) a_[size_t(i)].partner = b_[size_t(i)].partner = static_cast<int16_t>(i);
  block_ = EngineDescriptionBlock{};
  test_fields::Describe(block_, a_, b_);
  env_.sessionKind = 30;
  env_.direction = 0;
  env_.recordKind = 0;
  env_.fieldListFromSideA = 0;
  env_.importTargetNotEmpty = 1;
  Switches("canStoreRepeat=4081\n");
  script_.withLayout({"Date", "Title"});
  script_.record().in("Title", "Standup").in("Date", "20260105").flags(0x8)
      .in("_repBasic", test_fan_out::ThreeMondaysImage());
  script_.record().in("Title", "Tea").in("Date", "20260110").flags(0x8);
  env_.phase = kPhaseOpen;
  ASSERT_EQ(entries_[1](&env_), 0);
  ASSERT_EQ(CVTIFStartNextPhase(&env_, 32), 0);
  for (int guard = 0; guard < 10 && env_.phase == kPhaseRecord; ++guard) ASSERT_EQ(entries_[1](&env_), 0);
  ASSERT_EQ(env_.phase, kPhaseFinish);
  ASSERT_EQ(entries_[1](&env_), 0);
  EXPECT_EQ(DumpStore(script_),
            "record 0: Date=20260105 Title=Standup\n"
            "record 1: Date=20260110 Title=Tea\n"
            "record 2: Date=20260112 Title=Standup\n"
            "record 3: Date=20260119 Title=Standup\n");
  EXPECT_EQ(*platform::fs::readFile(env_.targetDataPath, 4096),
            "Title\tDate\nLunch\t20260105\nDinner\t20260106\nBreakfast\t20260107\n"
            "Standup\t20260105\nTea\t20260110\nStandup\t20260112\nStandup\t20260119\n");
  EXPECT_EQ(script_.accepted.size(), 4u);
  EXPECT_TRUE(script_.rejected.empty());
}

// An import through an interface file (kind 0): the file the export wrote is read back into a target that holds
// other records. The translator loads the target's record and the file's records into the store, the store plans
// their outcomes at the end of the load (the target's record stays, two of the file's are added, one is only
// marked), and the outcome pass carries them out into the text store.
TEST_F(SessionTest, ImportFromAnInterfaceFileCarriesOutThePlannedOutcomes) {
  env_.sessionKind = 0;
  std::snprintf(env_.interfaceFilePath, sizeof env_.interfaceFilePath, "%s/out.if", root().c_str());
  ASSERT_EQ(RunSide(entries_[0]), 0);  // the file holds Lunch, Dinner and Breakfast

  ASSERT_TRUE(platform::fs::writeFile(env_.targetDataPath, "Title\tDate\nTea\t20260110\n"));
  DescribeImportFields();
  env_.direction = 0;
  env_.fieldListFromSideA = 0;
  env_.importTargetNotEmpty = 1;
  env_.recordsHandled = env_.recordsCounted = 0;
  script_.withLayout({"Date", "Title"});
  script_.plan({0x1, 0x8, 0x200, 0x8});
  ASSERT_EQ(RunSide(entries_[1]), 0);
  EXPECT_EQ(env_.endResult, 0);
  ExpectGolden("import_kind0.expected", DumpStore(script_) + *platform::fs::readFile(env_.targetDataPath, 4096));
  EXPECT_EQ(script_.accepted.size(), 3u);  // the mark is neither accepted nor rejected
  EXPECT_TRUE(script_.rejected.empty());
  EXPECT_TRUE(script_.planned.empty());
}

}  // namespace
}  // namespace translator
