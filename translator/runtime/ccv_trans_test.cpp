// The translator base classes over a data source held in memory and the CVTIF32.DLL stand-in.
#include "translator/runtime/test_fan_out.h"
#include "translator/runtime/test_fields.h"
#include "translator/runtime/test_log.h"
#include "translator/runtime/ccv_trans.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "outside/cvtif32/api.h"
#include "outside/cvtif32/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "testing/home.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/record_store.h"

namespace translator {
namespace {

using test_log::LogCount;

// A data source of records held in memory: each a map of field values and the answer ReadNextRecord gives.
class MemoryData : public CCVData {
 public:
  struct Row {
    std::map<std::string, std::string> values;
    int32_t answer = 0;      // ReadNextRecord's
    int32_t nextAnswer = 0;  // NextRecord's after a good read
  };
  std::vector<Row> rows;
  size_t at = 0;
  int32_t openAnswer = 0;
  int opens = 0, closes = 0;
  std::vector<std::string> writes;  // "action:Title" per EndWrite

  MemoryData() { valueBufferSize = 256; }
  int32_t OpenPass(TranslatorEnv&, TranslationState&, int32_t) override { ++opens; return openAnswer; }
  int32_t ClosePass(TranslatorEnv&, TranslationState&) override { ++closes; return 0; }
  int32_t Cancel(TranslatorEnv&, TranslationState&) override { return 0; }
  int32_t CountRecords(TranslatorEnv&, TranslationState& st) override {
    st.recordCount = static_cast<int32_t>(rows.size());
    return 0;
  }
  int32_t ReadNextRecord(TranslatorEnv&, TranslationState&) override {
    if (at >= rows.size()) return kNoMoreRecordsCode;
    // A record answered with a skip or as unreadable is passed by the data source itself.
    if (rows[at].answer != 0) return rows[at++].answer;
    return 0;
  }
  int32_t NextRecord(TranslatorEnv&, TranslationState&) override { return at < rows.size() ? rows[at++].nextAnswer : 0; }
  int32_t BeginWrite(TranslatorEnv&, TranslationState&, int16_t, int32_t) override { pending.clear(); return 0; }
  int32_t EndWrite(TranslatorEnv&, TranslationState&, int16_t action, int32_t) override {
    writes.push_back(std::to_string(action) + ":" + pending["Title"]);
    return 0;
  }
  int32_t DeleteRecord(TranslatorEnv&, TranslationState&) override { writes.push_back("delete"); return 0; }
  int32_t MarkRecord(TranslatorEnv&, TranslationState&) override { writes.push_back("mark"); return 0; }
  int32_t ReadField(TranslatorEnv&, TranslationState& st, CCVField& field) override {
    const std::string v = at < rows.size() ? rows[at].values[field.name] : "";
    st.value.assign(v.begin(), v.end());
    st.value.push_back('\0');
    st.valueLength = static_cast<int32_t>(v.size());
    return 0;
  }
  int32_t WriteField(TranslatorEnv&, TranslationState& st, CCVField& field) override {
    pending[field.name] = std::string(st.value.data(), size_t(st.valueLength));
    return 0;
  }
  std::map<std::string, std::string> pending;
};

// A translator whose password prompt answers at once and counts.
class CountingTrans : public CCVTrans {
 public:
  int prompts = 0;
  int32_t AskPassword(TranslatorEnv&, std::string& password) override {
    ++prompts;
    password = "secret";
    return 0;
  }
};

using test_fields::Entry;

class CcvTransTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // Side B is the data source's (the field list's) side; side A the engine's.
    a_ = {Entry("Subject")};
    b_ = {Entry("Title", 'A', 0x20), Entry("_UniqueID", 'A', 0x1000000)};
    a_[0].partner = 0;
    b_[0].partner = 0;
    test_fields::Describe(block_, a_, b_);
    env_.contextVersion = 30;
    env_.engineDescriptions = &block_;
    env_.sessionKind = 30;
    env_.recordKind = 7;
    ASSERT_EQ(LoadDescriptions(env_), 0);
    auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    env_.recordStoreModule = *h;
    auto begin = platform::module::symbol(*h, outside::cvtif32::kSessionBegin);
    ASSERT_TRUE(begin);
    reinterpret_cast<outside::cvtif32::SessionBeginFn>(*begin)(&env_, &script_);
    script_.withLayout({"Title", "_UniqueID"});
    state_.data = &data_;
    state_.rec = &rec_;
    state_.fields = &fields_;
    trans_.state = &state_;
    ASSERT_EQ(fields_.Load(env_, state_), 0);
    state_.value.assign(256, '\0');
  }
  void TearDown() override {
    ReleaseDescriptions(env_);
    // The session's backend (script_) is this fixture's: the record store lets go of it before the fixture ends.
    if (auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                            outside::cvtif32::kSessionEnd)) {
      reinterpret_cast<outside::cvtif32::SessionEndFn> (*end)(&env_);
    }
    platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule));
  }
  std::vector<FieldDescription> a_, b_;
  EngineDescriptionBlock block_;
  TranslatorEnv env_;
  outside::cvtif32::Script script_;
  MemoryData data_;
  CCVRec rec_;
  CCVFieldArray fields_;
  TranslationState state_;
  CountingTrans trans_;
};

TEST(CcvTrans, OutcomeFlagsMapToWriteActionsFirstMatchWins) {
  struct Row {
    uint32_t flags;
    int32_t action;
  };
  for (const Row row : {Row{0x2, 3}, Row{0x12, 3}, Row{0x10, 4}, Row{0x18, 4}, Row{0x8, 0}, Row{0xC, 0}, Row{0x4, 9},
                        Row{0x204, 9}, Row{0x200, 10}, Row{0x201, 10}, Row{0x1, 8}, Row{0x0, -1}, Row{0x40, -1}}) {
    SCOPED_TRACE(row.flags);
    EXPECT_EQ(WriteActionOfOutcome(row.flags), row.action);
  }
}

TEST(CcvTrans, ConversionKindTableFirstMatchWins) {
  struct Row {
    const char* name;
    char type;
    uint32_t flags;
    bool mapped;
    int32_t kind;
  };
  const Row rows[] = {
      {"Due", 'D', 0x400, false, 1},          {"Start", 'D', 0x10000, false, 1},   {"Start", 'T', 0x10000, false, 2},
      {"End", 'D', 0x20000, false, 3},        {"End", 'T', 0x20000, false, 4},     {"Alarm", 'B', 0x8000, false, 5},
      {"AlarmD", 'D', 0x8000, false, 6},      {"AlarmT", 'T', 0x8000, false, 7},   {"Phone", 'P', 0, false, 9},
      {"Done", 'B', 0x400, false, 11},        {"Prio", 'N', 0x400000, false, 10},  {"Note", 'A', 0, false, 12},
      {"Both", 'D', 0x400 | 0x20000, false, 1}, {"PhoneDate", 'P', 0x400000, false, 9},
      {"_appData", 'Y', 0x1000000, true, 13}, {"_appData", 'Y', 0x1000000, false, 12},
      {"_repBasic", 'Y', 0x1000000, true, 14}, {"_repExcl", 'Y', 0x1000000, true, 15},
      {"_RecordID", 'A', 0x1000000, false, 16}, {"_UniqueID", 'A', 0x1000000, false, 17},
      {"_subType", 'A', 0x1000000, false, 18}, {"_Delta", 'A', 0x1000000, false, 19},
      {"_Other", 'A', 0x1000000, true, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TranslationState st;
    EXPECT_EQ(ConversionKindOf(row.type, row.flags, row.name, row.mapped, 3, &st), row.kind);
  }
  TranslationState st;
  ConversionKindOf('D', 0x400, "Due", false, 5, &st);
  ConversionKindOf('D', 0x20000, "End", false, 6, &st);
  EXPECT_EQ(st.startDateIndex, 5);
  EXPECT_EQ(st.endDateIndex, 6);
}

TEST_F(CcvTransTest, APasswordIsAskedFiveTimesThenTheSixthAnswerStands) {
  data_.openAnswer = kPasswordNeeded;
  EXPECT_EQ(trans_.OpenDataSource(env_, state_, 2), kPasswordNeeded);
  EXPECT_EQ(trans_.prompts, 5);
  EXPECT_EQ(data_.opens, 6);
  EXPECT_STREQ(env_.dataPassword, "secret");
}

// The outcome pass: each record's flags decide the write; a bad outcome is rejected with 4086, a mark is
// neither accepted nor rejected.
TEST_F(CcvTransTest, OutcomesAreCarriedOutAcceptedOrRejected) {
  script_.record().own("Title", "New").flags(0x12).ids("u1");
  script_.record().own("Title", "Bad").flags(0x0).ids("u2");
  script_.record().own("Title", "Marked").flags(0x200).ids("u3");
  script_.record().own("Title", "Same").flags(0x1).ids("u4");
  script_.record().own("Title", "Gone").flags(0x4).ids("u5");
  const size_t before = LogCount("4086");
  ASSERT_EQ(CVTIFSetPositionAboveTopRecord(&env_), 0);
  EXPECT_EQ(trans_.ProcessOutcomes(env_), kBadOutcome);  // the first failure, after every record was handled
  EXPECT_EQ(LogCount("4086"), before + 1);
  EXPECT_EQ(data_.writes, (std::vector<std::string>{"3:New", "mark", "8:Same", "delete"}));
  EXPECT_EQ(script_.accepted.size(), 3u);
  ASSERT_EQ(script_.rejected.size(), 1u);
  EXPECT_EQ(script_.rejected[0].second, kBadOutcome);
}

TEST_F(CcvTransTest, AUniqueIdOf256CharactersFitsAnd257IsTooLong) {
  for (size_t n : {size_t(256), size_t(257)}) {
    SCOPED_TRACE(n);
    script_.records.clear();
    script_.record().ids(std::string(n, 'u'));
    ASSERT_EQ(CVTIFSetPositionAboveTopRecord(&env_), 0);
    ASSERT_EQ(CVTIFReadRecord(&env_), 0);
    const int32_t r = rec_.ReadIds(env_, state_);
    if (n == 256) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(state_.uniqueId, std::string(256, 'u'));
    } else {
      EXPECT_EQ(r, kIdTooLong);
    }
  }
}

// The preload of an interface-file session: records answering an odd record flag are left out, even ones
// are loaded.
TEST_F(CcvTransTest, ThePreloadSkipsRecordsWithOddFlags) {
  state_.passMode = 3;
  data_.rows = {{{{"Title", "one"}}, 0, 0}, {{{"Title", "two"}}, 1, 0}, {{{"Title", "three"}}, 0, 2}, {{{"Title", "four"}}, 3, 0}};
  state_.recordCount = 4;
  EXPECT_EQ(trans_.Preload(env_), 0);
  ASSERT_EQ(script_.records.size(), 2u);
  EXPECT_EQ(script_.records[0].cleansed["Title"], "one");
  EXPECT_EQ(script_.records[1].cleansed["Title"], "three");
}

TEST_F(CcvTransTest, AnUnreadableRecordIsNotedAndSkipped) {
  state_.passMode = 3;
  data_.rows = {{{{"Title", "one"}}, kUnreadableRecord, 0}};
  auto f = platform::fs::File::open("summary.txt", platform::fs::Access::Write, platform::fs::Disposition::OpenAlways);
  ASSERT_TRUE(f);
  env_.summaryFile = &*f;
  env_.writeSummary = 1;
  std::strcpy(env_.recordTitle, "Lunch");
  env_.recordAction = kActionRead;
  EXPECT_EQ(trans_.ExportNextRecord(env_), 7);
  EXPECT_EQ(env_.recordAction, kActionSkip);
  f->close();
  auto text = platform::fs::readFile("summary.txt", 4096);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("4564"), std::string::npos);  // the test program has no message 4564: the fallback names it
}

// Close: the end of the load, then the outcomes; a cancel seen before skips both, and the data source's pass
// is closed either way.
TEST_F(CcvTransTest, CloseRunsTheEndOfLoadAndTheOutcomesUnlessCancelled) {
  auto fixture = outside::cvtif32::Fixture::open();
  ASSERT_TRUE(fixture);
  script_.record().own("Title", "New").flags(0x2).ids("u1");
  EXPECT_EQ(trans_.Close(env_), 0);
  auto calls = fixture->calls();
  ASSERT_TRUE(calls);
  std::vector<std::string> order;
  for (const auto& c : *calls) {
    if (c.call == "cvtif.EndLoad" || c.call == "cvtif.HowManyRecords" || c.call == "cvtif.AcceptOutcome") order.push_back(c.call);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cvtif.EndLoad", "cvtif.HowManyRecords", "cvtif.AcceptOutcome"}));
  EXPECT_EQ(data_.closes, 1);

  ASSERT_TRUE(fixture->journal().clear());
  state_.cancelled = true;
  EXPECT_EQ(trans_.Close(env_), 0);
  calls = fixture->calls();
  ASSERT_TRUE(calls);
  for (const auto& c : *calls) EXPECT_NE(c.call, "cvtif.EndLoad");
  EXPECT_EQ(data_.closes, 2);
}

// The fan-out pass looks at no more than a million records: over a store of a few more (counted, not held, not
// journalled) it stops there, then moves to the outcome phase above the top as after a whole pass.
TEST_F(CcvTransTest, TheFanOutPassStopsAtAMillionRecords) {
  script_.counting(kFanOutPassCap + 5, outside::cvtif32::ScriptRecord().flags(0x1));
  EXPECT_EQ(trans_.FanOutRecurringItems(env_), 0);
  EXPECT_EQ(script_.callCounts["NextRecord"], kFanOutPassCap);
  EXPECT_EQ(script_.callCounts["GetOutcome"], kFanOutPassCap);
  EXPECT_EQ(script_.callCounts["ItemIsRecurring"], 0);
  EXPECT_EQ(script_.callCounts["StartNextPhase"], 2);
  EXPECT_EQ(script_.phase, 52);
  EXPECT_EQ(script_.position, -1);
  auto fixture = outside::cvtif32::Fixture::open();
  ASSERT_TRUE(fixture);
  EXPECT_TRUE(fixture->calls()->empty());
}

// An appointment preloaded with a start only: the completer gives it an end an hour later, and each value
// read is traced as uncleansed.
TEST_F(CcvTransTest, AppointmentTimesAreCompletedOnThePreload) {
  ReleaseDescriptions(env_);
  const std::vector<std::tuple<const char*, char, uint32_t, int32_t>> fields = {
      {"Title", 'A', 0x20, 0},       {"SD", 'D', 0x10000, 17020}, {"ST", 'T', 0x10000, 17030},
      {"ED", 'D', 0x20000, 17040},   {"ET", 'T', 0x20000, 17050}, {"AF", 'B', 0x8000, 17080},
      {"AD", 'D', 0x8000, 17090},    {"AT", 'T', 0x8000, 17100}};
  a_.clear();
  b_.clear();
  for (const auto& [name, type, flags, id] : fields) {
    a_.push_back(Entry(name, type, flags));
    b_.push_back(Entry(name, type, flags));
    a_.back().standardId = b_.back().standardId = id;
    a_.back().partner = b_.back().partner = static_cast<int16_t>(a_.size() - 1);
  }
  block_ = EngineDescriptionBlock{};
  block_.entriesA = a_.data();
  block_.entriesB = b_.data();
  block_.fieldCountA = block_.fieldCountB = static_cast<int16_t>(a_.size());
  for (int16_t i = 0; i < block_.fieldCountA; ++i) {
    InsertInChain(block_.entriesA, block_.chainHeadA, i);
    InsertInChain(block_.entriesB, block_.chainHeadB, i);
  }
  env_.recordKind = 0;
  ASSERT_EQ(LoadDescriptions(env_), 0);
  CCVFieldArray layout;
  state_.fields = &layout;
  ASSERT_EQ(layout.Load(env_, state_), 0);
  EXPECT_EQ(layout.autoCleansing, 1);

  state_.passMode = 3;
  data_.rows = {{{{"Title", "Meet"}, {"SD", "20260105"}, {"ST", "0900"}}, 0, 0}};
  state_.recordCount = 1;
  ASSERT_EQ(trans_.Preload(env_), 0);
  ASSERT_EQ(script_.records.size(), 1u);
  auto& put = script_.records[0].cleansed;
  EXPECT_EQ(put["SD"], "20260105");
  EXPECT_EQ(put["ED"], "20260105");
  EXPECT_EQ(put["ET"], "1000");
  EXPECT_EQ(put["Title"], "Meet");
}

// An import into a data source that cannot hold the repeat pattern, with no record store kept: the weekly item
// is handed on once per occurrence, each record with its own date (the cleanse must not put the item's first
// date back).
int32_t CleanseOccurrence(TranslatorEnv* env, void** slot, const RepeatRecord* repeat) {
  RepeatRecord single = repeat != nullptr ? *repeat : RepeatRecord();
  return static_cast<CCVTrans*>(*slot)->WriteAndCleanseRecord(*env, &single);
}

TEST_F(CcvTransTest, AnImportedRepeatingItemBecomesOneRecordPerOccurrenceWithItsDate) {
  ReleaseDescriptions(env_);
  a_ = {Entry("Date", 'D', 0x10000), Entry("Title", 'A', 0x20)};
  b_ = {Entry("Date", 'D', 0x10000), Entry("Title", 'A', 0x20)};
  for (int i = 0; i < 2; ++i) a_[size_t(i)].partner = b_[size_t(i)].partner = static_cast<int16_t>(i);
  block_ = EngineDescriptionBlock{};
  test_fields::Describe(block_, a_, b_);
  env_.recordKind = 0;
  env_.phase = kPhaseRecord;
  for (int i = 0; i < 256; ++i) env_.charForward[size_t(i)] = env_.charReverse[size_t(i)] = static_cast<uint8_t>(i);
  ASSERT_EQ(LoadDescriptions(env_), 0);
  CCVFieldArray layout;
  state_.fields = &layout;
  ASSERT_EQ(layout.Load(env_, state_), 0);
  env_.translatorObject = &trans_;
  env_.callbacks.recordDone = CleanseOccurrence;

  script_.record().in("Date", "20260105").in("Title", "Standup").in("_repBasic", test_fan_out::ThreeMondaysImage());
  ASSERT_EQ(CVTIFReadNextRecord(&env_), 0);
  ASSERT_EQ(trans_.ImportRecord(env_), 0);

  std::vector<std::string> dates;
  for (size_t i = 1; i < script_.records.size(); ++i) {
    dates.push_back(script_.records[i].cleansed["Date"]);
    EXPECT_EQ(script_.records[i].cleansed["Title"], "Standup");
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"20260105", "20260112", "20260119"}));
  EXPECT_TRUE(state_.occurrenceValues.empty());
}

}  // namespace
}  // namespace translator
