// File: outside/cvtif32/contract_test.cpp
// The record-store stand-in against the record store's call table, called by hand through its ordinals.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/cvtif32/api.h"
#include "outside/cvtif32/fixture.h"
#include "platform/module/module.h"

namespace outside::cvtif32 {
namespace {

class CvtifStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    h_ = *h;
    auto begin = platform::module::symbol(h_, kSessionBegin);
    ASSERT_TRUE(begin);
    reinterpret_cast<SessionBeginFn>(*begin)(ctx_, &script_);
    auto fixture = Fixture::open();
    ASSERT_TRUE(fixture);
    fixture_.emplace(std::move(*fixture));
  }
  void TearDown() override {
    auto end = platform::module::symbol(h_, kSessionEnd);
    if (end) reinterpret_cast<SessionEndFn>(*end)(ctx_);
    platform::module::free(h_);
  }
  template <typename F>
  F op(uint16_t ordinal) {
    auto s = platform::module::symbol(h_, ordinal);
    return s ? reinterpret_cast<F>(*s) : nullptr;
  }
  using Ctx0 = int32_t (*)(void*);
  int32_t call0(uint16_t ordinal) { return op<Ctx0>(ordinal)(ctx_); }
  std::vector<std::string> journal(const char* call) {
    std::vector<std::string> out;
    const std::vector<JournalEntry> rows = fixture_->calls(call).value();
    for (const auto& e : rows) out.push_back(e.subject + "|" + e.args + "|" + e.result);
    return out;
  }

  platform::module::Handle h_ = nullptr;
  int ctxStorage_ = 0;
  void* ctx_ = &ctxStorage_;
  Script script_;
  std::optional<Fixture> fixture_;
};

TEST_F(CvtifStandInTest, OffersTheCalledOrdinalsOnly) {
  std::set<uint16_t> offered;
  for (const Operation& o : kOperations) {
    offered.insert(o.ordinal);
    EXPECT_NE(op<void*>(o.ordinal), nullptr) << o.name;
  }
  EXPECT_EQ(offered.size(), 29u);
  for (uint16_t ordinal = 1; ordinal <= 54; ++ordinal) {
    if (!offered.count(ordinal)) {
      EXPECT_EQ(op<void*>(ordinal), nullptr) << ordinal;
    }
  }
}

// A load, the outcome pass over it, the cleanse pass and the fan-out, the way the runtime drives them.
TEST_F(CvtifStandInTest, SessionFollowsTheImageAndPositionRules) {
  script_.withLayout({"Subject", "Start", "Notes"});
  script_.record().ids("U1", "R1").in("Title", "Lunch").flags(0x2).changes("Subject");
  script_.record().ids("U2", "R2").in("Title", "Dinner").in("_repExcl", std::string("\x01\x02\x03\x04", 4)).repeats()
      .replacedBy(ScriptRecord().ids("U2a").in("Title", "Dinner 1")).replacedBy(ScriptRecord().ids("U2b"));

  auto create = op<int32_t (*)(void*, void*, int32_t)>(5);
  auto defField = op<int32_t (*)(void*, int32_t, int32_t)>(7);
  auto putField = op<int32_t (*)(void*, const char*, const char*, int32_t)>(30);
  auto putFieldEx = op<int32_t (*)(void*, const char*, const char*, int32_t, int32_t, int32_t)>(31);
  auto getCopy = op<int32_t (*)(void*, const char*, int32_t, int32_t*, char*)>(14);
  auto getField = op<int32_t (*)(void*, const char*, int32_t, int32_t*, const char**)>(15);
  auto getField2 = op<int32_t (*)(void*, const char*, int32_t, uint32_t, int32_t, int32_t*, const char**)>(49);
  auto outcome = op<int32_t (*)(void*, uint32_t*)>(18);
  auto howMany = op<int32_t (*)(void*, int32_t*)>(21);
  auto accept = op<int32_t (*)(void*, const char*)>(1);
  auto reject = op<int32_t (*)(void*, int32_t)>(37);
  auto changed = op<int32_t (*)(void*, const char*)>(13);
  auto phase = op<int32_t (*)(void*, int32_t)>(42);
  auto fan = op<int32_t (*)(void*, int32_t)>(11);
  auto log = op<int32_t (*)(void*, int32_t, int32_t, const char*)>(50);

  EXPECT_EQ(create(ctx_, nullptr, 2), 0);
  EXPECT_EQ(defField(ctx_, 2, 0), 0);
  EXPECT_EQ(defField(ctx_, 0, 0), 0);
  EXPECT_EQ(defField(ctx_, 3, 0), kNoSession);  // no such layout number
  EXPECT_EQ(script_.defined, (std::vector<std::string>{"Notes", "Subject"}));

  // Two records put without InitRecord between them: each PutRecord ends one.
  EXPECT_EQ(putField(ctx_, "Subject", "Tea", 3), 0);
  EXPECT_EQ(call0(32), 0);
  EXPECT_EQ(putFieldEx(ctx_, "Subject", "Cake\0x", 6, 0, 0), 0);
  EXPECT_EQ(call0(32), 0);
  ASSERT_EQ(script_.records.size(), 4u);
  EXPECT_EQ(script_.records[3].cleansed["subject"], std::string("Cake\0x", 6));
  EXPECT_EQ(call0(8), 0);  // EndLoad: above the top

  int32_t n = 0;
  EXPECT_EQ(howMany(ctx_, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(call0(34), 0);  // ReadRecord at -1 reads the first
  uint32_t flags = 0;
  EXPECT_EQ(outcome(ctx_, &flags), 0);
  EXPECT_EQ(flags, 0x2u);
  int32_t length = 0;
  const char* value = nullptr;
  EXPECT_EQ(getField(ctx_, "_UniqueID", 1, &length, &value), 0);
  EXPECT_EQ(std::string(value, length), "U1");
  EXPECT_EQ(getField(ctx_, "_RecordID", 1, &length, &value), 0);
  EXPECT_EQ(std::string(value, length), "R1");
  char buffer[4];
  length = 4;
  EXPECT_EQ(getCopy(ctx_, "TITLE", 3, &length, buffer), kCut);  // names are found whatever their case
  EXPECT_EQ(std::string(buffer, length), "Lunc");
  EXPECT_EQ(changed(ctx_, "subject"), 1);
  EXPECT_EQ(changed(ctx_, "Title"), 0);
  EXPECT_EQ(accept(ctx_, "U1"), 0);
  EXPECT_EQ(call0(28), 0);  // NextRecord
  length = 16;
  EXPECT_EQ(getField(ctx_, "_repExcl", 3, &length, &value), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(call0(26), 1);  // recurring
  EXPECT_EQ(reject(ctx_, 4088), 0);
  EXPECT_EQ(call0(28), 0);
  EXPECT_EQ(call0(28), 0);
  EXPECT_EQ(call0(28), kNoMoreRecords);
  EXPECT_EQ(call0(28), kNoMoreRecords);
  EXPECT_EQ(script_.accepted, (std::vector<std::string>{"U1"}));
  EXPECT_EQ(script_.rejected, (std::vector<std::pair<std::string, int32_t>>{{"U2", 4088}}));

  // The cleanse pass writes the current record's cleansed image; mode 15 and GetField2 read it back.
  EXPECT_EQ(phase(ctx_, kCleansePhase), 0);
  EXPECT_EQ(call0(33), 0);  // ReadNextRecord: the first
  EXPECT_EQ(putField(ctx_, "Subject", "Lunch at one", 12), 0);
  EXPECT_EQ(call0(32), 0);
  EXPECT_EQ(script_.records.size(), 4u);
  char wide[64];
  length = sizeof wide;
  EXPECT_EQ(getCopy(ctx_, "Subject", 15, &length, wide), 0);
  EXPECT_STREQ(wide, "Lunch at one");
  length = 5;
  EXPECT_EQ(getField2(ctx_, "Subject", 3, 0, 'A', &length, &value), kCut);
  EXPECT_EQ(std::string(value, length), "Lunch");

  // The fan-out pass: the recurring record makes room for its replacements.
  EXPECT_EQ(phase(ctx_, 51), 0);
  EXPECT_EQ(call0(28), 0);
  EXPECT_EQ(call0(28), 0);
  EXPECT_EQ(fan(ctx_, 1), 0);
  EXPECT_EQ(phase(ctx_, 52), 0);
  std::vector<std::string> ids;
  while (call0(28) == 0) {
    EXPECT_EQ(getField(ctx_, "_UniqueID", 1, &length, &value), 0);
    ids.emplace_back(value, length);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"U1", "", "", "U2a", "U2b"}));

  EXPECT_EQ(log(ctx_, 75, 1, "record begun"), 0);
  EXPECT_EQ(script_.log, (std::vector<std::string>{"record begun"}));
  EXPECT_EQ(journal("cvtif.Log"), (std::vector<std::string>{"record begun|kind=75 step=1|0"}));
  EXPECT_EQ(journal("cvtif.AcceptOutcome"), (std::vector<std::string>{"U1||0"}));
}

// The records a session puts get their outcomes when EndLoad ends the load: the planned flags in the order they
// were put, 0 once the plan is used up; a scripted record keeps its own flags, and a later load plans only its
// own records.
TEST_F(CvtifStandInTest, EndLoadPlansTheOutcomesOfThePutRecords) {
  script_.record().ids("S1").flags(0x10);
  script_.plan({0x1, 0x8, 0x4});
  auto putField = op<int32_t (*)(void*, const char*, const char*, int32_t)>(30);
  auto outcome = op<int32_t (*)(void*, uint32_t*)>(18);
  auto outcomes = [&] {
    std::string shown;
    EXPECT_EQ(call0(40), 0);
    while (call0(28) == 0) {
      uint32_t flags = 99;
      EXPECT_EQ(outcome(ctx_, &flags), 0);
      shown += std::to_string(flags) + " ";
    }
    return shown;
  };
  for (const char* title : {"Tea", "Lunch"}) {
    ASSERT_EQ(putField(ctx_, "Title", title, int32_t(std::strlen(title))), 0);
    ASSERT_EQ(call0(32), 0);
  }
  EXPECT_EQ(outcomes(), "16 0 0 ");  // not planned before EndLoad
  EXPECT_EQ(call0(8), 0);
  EXPECT_EQ(outcomes(), "16 1 8 ");
  for (const char* title : {"Dinner", "Supper"}) {
    ASSERT_EQ(putField(ctx_, "Title", title, int32_t(std::strlen(title))), 0);
    ASSERT_EQ(call0(32), 0);
  }
  EXPECT_EQ(call0(8), 0);
  EXPECT_EQ(outcomes(), "16 1 8 4 0 ");
  EXPECT_TRUE(script_.planned.empty());
  EXPECT_EQ(journal("cvtif.EndLoad"), (std::vector<std::string>{"||0 planned=2", "||0 planned=1"}));
}

// The cleanse pass of a repeating item fanned out into single items: the first record put fills the current
// record's cleansed image, each PutRecord after it there splits off a new record (no ids, the outcome of a new
// item, never a delete), which the pass's walks pass over until EndLoad; a split-off record not yet put is dropped
// when the walk moves on.
TEST_F(CvtifStandInTest, TheCleansePassSplitsOffTheRecordsPutAfterAPutRecord) {
  struct Case {
    uint32_t flags;
    uint32_t split;  // the split-off records' outcome
  };
  const Case cases[] = {{0x8, 0x8}, {0x2, 0x2}, {0x10, 0x8}, {0x4, 0x1}, {0x200, 0x1}, {0x1, 0x1}};
  auto putField = op<int32_t (*)(void*, const char*, const char*, int32_t)>(30);
  auto getField = op<int32_t (*)(void*, const char*, int32_t, int32_t*, const char**)>(15);
  auto getField2 = op<int32_t (*)(void*, const char*, int32_t, uint32_t, int32_t, int32_t*, const char**)>(49);
  auto outcome = op<int32_t (*)(void*, uint32_t*)>(18);
  auto phase = op<int32_t (*)(void*, int32_t)>(42);
  auto uniqueId = [&] {
    int32_t length = 0;
    const char* value = nullptr;
    EXPECT_EQ(getField(ctx_, "_UniqueID", 1, &length, &value), 0);
    return std::string(value, size_t(length));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    script_ = Script{};
    script_.record().ids("U1").in("Date", "20260105").flags(c.flags);
    script_.record().ids("U2").in("Date", "20260110").flags(0x8);
    ASSERT_EQ(phase(ctx_, kCleansePhase), 0);
    ASSERT_EQ(call0(33), 0);  // ReadNextRecord: U1
    for (const char* date : {"20260105", "20260112", "20260119"}) {
      ASSERT_EQ(putField(ctx_, "Date", date, 8), 0);
      ASSERT_EQ(call0(32), 0);
    }
    ASSERT_EQ(putField(ctx_, "Date", "20260126", 8), 0);  // never put
    ASSERT_EQ(call0(33), 0);
    EXPECT_EQ(uniqueId(), "U2");
    ASSERT_EQ(putField(ctx_, "Date", "20260111", 8), 0);
    ASSERT_EQ(call0(32), 0);
    EXPECT_EQ(call0(33), kNoMoreRecords);
    // A second walk of the cleanse pass does not cleanse the split-off records again either.
    ASSERT_EQ(phase(ctx_, kCleansePhase), 0);
    ASSERT_EQ(call0(34), 0);  // ReadRecord at -1
    EXPECT_EQ(uniqueId(), "U1");
    EXPECT_EQ(call0(28), 0);
    EXPECT_EQ(call0(28), kNoMoreRecords);

    ASSERT_EQ(call0(8), 0);  // EndLoad: the outcome pass sees every record
    std::string shown;
    while (call0(28) == 0) {
      uint32_t flags = 0;
      EXPECT_EQ(outcome(ctx_, &flags), 0);
      int32_t length = 16;
      const char* value = nullptr;
      EXPECT_EQ(getField2(ctx_, "Date", 3, 0, 'D', &length, &value), 0);
      shown += uniqueId() + " " + std::to_string(flags) + " " + std::string(value, size_t(length)) + "; ";
    }
    const std::string split = std::to_string(c.split);
    EXPECT_EQ(shown, "U1 " + std::to_string(c.flags) + " 20260105; U2 8 20260111;  " + split + " 20260112;  " + split +
                         " 20260119; ");
  }
}

// Counting mode: the held records, then the counted ones (all the sample); calls counted, not journalled, and the
// fault rules not asked.
TEST_F(CvtifStandInTest, ACountingSessionHoldsOneSampleAndJournalsNothing) {
  script_.record().ids("H1").flags(0x2);
  script_.counting(3, ScriptRecord().ids("C").flags(0x8));
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.NextRecord * result=4017")).ok());
  auto howMany = op<int32_t (*)(void*, int32_t*)>(21);
  auto outcome = op<int32_t (*)(void*, uint32_t*)>(18);
  int32_t count = 0;
  ASSERT_EQ(howMany(ctx_, &count), 0);
  EXPECT_EQ(count, 4);
  std::string shown;
  while (call0(28) == 0) {
    uint32_t flags = 0;
    EXPECT_EQ(outcome(ctx_, &flags), 0);
    shown += std::to_string(flags) + " ";
  }
  EXPECT_EQ(shown, "2 8 8 8 ");
  EXPECT_EQ(script_.callCounts["NextRecord"], 5);
  EXPECT_EQ(script_.callCounts["GetOutcome"], 4);
  EXPECT_TRUE(fixture_->calls()->empty());
}

TEST_F(CvtifStandInTest, FaultsAnswerForTheCallOrHideIt) {
  script_.record().ids("U1");
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.PutRecord 2 result=-706")).ok());
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.GetField2 * match=Notes result=4010")).ok());
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.EndLoad * omit")).ok());
  EXPECT_EQ(call0(32), 0);
  EXPECT_EQ(call0(32), -706);
  EXPECT_EQ(call0(32), 0);
  auto getField2 = op<int32_t (*)(void*, const char*, int32_t, uint32_t, int32_t, int32_t*, const char**)>(49);
  int32_t length = 10;
  const char* value = nullptr;
  EXPECT_EQ(call0(34), 0);
  EXPECT_EQ(getField2(ctx_, "Notes", 3, 0, 'A', &length, &value), 4010);
  EXPECT_EQ(getField2(ctx_, "Subject", 3, 0, 'A', &length, &value), 0);
  EXPECT_EQ(op<void*>(8), nullptr);
  ASSERT_TRUE(fixture_->faults().clear().ok());
  EXPECT_NE(op<void*>(8), nullptr);
  // A context without a backend is refused, and journalled like any call.
  int other = 0;
  EXPECT_EQ(op<Ctx0>(3)(&other), kNoSession);
  EXPECT_EQ(journal("cvtif.Close"), (std::vector<std::string>{"||4094"}));
}

}  // namespace
}  // namespace outside::cvtif32
