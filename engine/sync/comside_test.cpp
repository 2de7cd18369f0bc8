// The COM side driver against MemLink: the call order a connector sees, the data file and stamps reaching it,
// and what pass failures and record failures leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connectors/common/codes.h"
#include "engine/registration.h"
#include "engine/sync/fan_out.h"
#include "engine/sync/history.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/sync/side_driver.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace cvengine::sync {
namespace {

using ::testing::FailsWith;

using ::testing::PlatformHomeTest;
constexpr int64_t kContacts = 1;  // the contacts section pair of MemLink A and MemLink B

std::string fieldOf(const memlink::Record& r, std::string_view name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? std::string() : std::string(it->second);
}

memlink::Fields person(const std::string& last) {
  return {{"Last", last}, {"First", "Pat"}, {"Email", last + "@example.com"}, {"Custom", "own"}};
}

class EngineComSide : public PlatformHomeTest {
 protected:
  void SetUp() override {
    auto reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto s = Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<Store>(std::move(*s));
    hub_ = std::make_shared<ServiceHub>(&store_->storage(), storageScope(0, 'A', "default"));
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      auto r = registerConnector(*store_, platform::com::toString(c), hub_);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = addPair(*store_, memlink::kSystemA, memlink::kSystemB, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    systemPair_ = *pair;
    paths_[0] = root() + "/a.mls";
    paths_[1] = root() + "/b.mls";
    ASSERT_TRUE(setDataFile(*store_, systemPair_, 0, paths_[0]).ok());
    ASSERT_TRUE(setDataFile(*store_, systemPair_, 1, paths_[1]).ok());
  }

  memlink::Store memStore(int side) {
    auto s = memlink::Store::open(paths_[side]);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  void setFailCall(int side, int64_t call) {
    memlink::Store s = memStore(side);
    memlink::Options o = s.options();
    o.failAtCall = call;
    ASSERT_TRUE(s.setOptions(o).ok());
  }
  size_t links() {
    auto l = loadLinks(store_->db(), kContacts, "default", 0);
    EXPECT_TRUE(l.ok());
    return l.ok() ? l->size() : 0;
  }

  int64_t calendarPair() {
    auto pairs = store_->sectionPairs();
    EXPECT_TRUE(pairs.ok());
    for (const auto& p : *pairs) {
      if (p.type == connectors::kSectionCalendar) return p.id;
    }
    ADD_FAILURE() << "no calendar pair";
    return 0;
  }

  // Write-journal entries kept for side B of the contacts pair.
  int64_t journalledOnB() {
    auto st = store_->db().prepare("SELECT count(*) FROM sync_journal WHERE pair = ? AND side = 1");
    EXPECT_TRUE(st.ok());
    if (!st.ok() || !st->bind(1, int64_t{kContacts}).step().valueOr(false)) return -1;
    return st->int64(0);
  }

  std::unique_ptr<Store> store_;
  std::shared_ptr<ServiceHub> hub_;
  int64_t systemPair_ = 0;
  std::string paths_[2];
};

// Consecutive repeats collapsed: "ReadField" ×16 is one entry.
std::vector<std::string> collapse(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

TEST_F(EngineComSide, CallOrderOfOnePass) {
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add(person("Lee")).ok());
  }
  auto table = store_->systemTable(memlink::kSystemA);
  ASSERT_TRUE(table.ok());
  const connectors::table::FieldList* list = table->listOfType(3);
  ASSERT_NE(list, nullptr);
  FieldMap map = defaultFieldMap(*list, *list);
  SideSetup su;
  su.clsid = memlink::kClsidA;
  su.name = "MemLink A";
  su.sectionType = 3;
  su.dataFile = paths_[0];
  su.scope = storageScope(systemPair_, 'A', "default");
  su.list = *list;
  SideDriver d(hub_, su, map);
  std::vector<std::string> calls;
  d.traceCalls(&calls);
  ASSERT_TRUE(d.open().ok());
  SideExport ex;
  int32_t mode = 99;
  ASSERT_TRUE(d.exportAll(0, &ex, &mode, {}, {}).ok());
  EXPECT_EQ(mode, 0);
  ASSERT_EQ(ex.records.size(), 1u);
  EXPECT_TRUE(ex.complete);
  EXPECT_EQ(ex.records[0].image.at("Custom"), "own");
  size_t reads = std::count(calls.begin(), calls.end(), "ReadField");
  EXPECT_EQ(reads, list->fields.size());  // every row, split parts included

  ASSERT_TRUE(d.beginImport().ok());
  Values v = ex.records[0].values;
  v[map.slotOfCode(21720)] = "new@example.com  ";
  // The slots a write changes, one flag per slot.
  auto only = [&](size_t slot) {
    std::vector<bool> delta(v.size());
    delta[slot] = true;
    return delta;
  };
  WriteOutcome added = d.add(v, only(0));
  ASSERT_EQ(added.kind, WriteOutcome::Kind::kDone) << added.error;
  EXPECT_FALSE(added.uid.empty());
  EXPECT_EQ(added.cleansed[map.slotOfCode(21720)], "new@example.com");  // the history keeps the cleansed value
  WriteOutcome changed = d.modify(ex.records[0].uid, ex.records[0].rid, v, only(3), {{"Custom", "own"}});
  ASSERT_EQ(changed.kind, WriteOutcome::Kind::kDone) << changed.error;
  EXPECT_EQ(changed.uid, ex.records[0].uid);  // read back for a modify too
  EXPECT_EQ(d.remove(added.uid, "").kind, WriteOutcome::Kind::kDone);
  EXPECT_EQ(d.modify("999", "", v, {}, {}).kind, WriteOutcome::Kind::kRejected);
  ASSERT_TRUE(d.endImport(0, 12345).ok());
  d.close();

  const std::vector<std::string> write = {"BeginCleanseRecord", "CleanseField", "CleanseExclusions", "EndCleanseRecord",
                                          "BeginWriteRecord", "WriteField", "EndWriteRecord"};
  std::vector<std::string> expected = {"CoCreateInstance", "BeginSession", "GetConnector", "Initialize", "BeginExport",
                                       "BeginReadRecord", "ReadField", "EndReadRecord", "BeginReadRecord", "EndExport",
                                       "BeginImport"};
  expected.insert(expected.end(), write.begin(), write.end());
  expected.insert(expected.end(), write.begin(), write.end());
  expected.push_back("DeleteRecord");
  expected.insert(expected.end(), write.begin(), write.begin() + 5);  // the rejected modify stops at Begin
  expected.insert(expected.end(), {"EndImport", "Cleanup", "EndSession"});
  EXPECT_EQ(collapse(calls), expected);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WriteField"), static_cast<long>(2 * list->fields.size()));

  memlink::Store a = memStore(0);
  ASSERT_EQ(a.liveCount(), 1u);
  const memlink::Record& r = a.all()[0];
  EXPECT_EQ(r.fields.at("Email"), "new@example.com");
  EXPECT_EQ(r.fields.at("Custom"), "own");
}

// What the section's services show a connector while a record is written (its fields' values, and which fields
// a modify changes), record after record and with the other side of the pair written in between.
TEST_F(EngineComSide, TheSectionShowsEachWriteItsOwnRecord) {
  auto table = store_->systemTable(memlink::kSystemA);
  ASSERT_TRUE(table.ok());
  const connectors::table::FieldList* list = table->listOfType(3);
  ASSERT_NE(list, nullptr);
  FieldMap map = defaultFieldMap(*list, *list);
  std::unique_ptr<SideDriver> sides[2];
  for (int side = 0; side < 2; ++side) {
    SideSetup su;
    su.side = side;
    su.clsid = side == 0 ? memlink::kClsidA : memlink::kClsidB;
    su.name = side == 0 ? "MemLink A" : "MemLink B";
    su.sectionType = 3;
    su.dataFile = paths_[side];
    su.scope = storageScope(systemPair_, side == 0 ? 'A' : 'B', "default");
    su.list = *list;
    sides[side] = std::make_unique<SideDriver>(hub_, su, map);
    ASSERT_TRUE(sides[side]->open().ok());
    SideExport ex;
    int32_t mode = 0;
    ASSERT_TRUE(sides[side]->exportAll(0, &ex, &mode, {}, {}).ok());
    ASSERT_TRUE(sides[side]->beginImport().ok());
  }
  const int last = map.slotOfCode(21020), email = map.slotOfCode(21720);
  ASSERT_GE(last, 0);
  ASSERT_GE(email, 0);
  const std::string& lastLabel = map.slots[last].label[0];
  const std::string& emailLabel = map.slots[email].label[0];
  auto record = [&](const std::string& name, const std::string& mail) {
    Values v(map.slots.size());
    v[last] = name;
    v[email] = mail;
    return v;
  };
  const SectionState& shown = hub_->section();
  struct Step {
    int side;
    bool modify;
    Values values;
    int changed;  // the slot a modify changes, -1 for an add
  };
  std::string uidOf[2];
  const std::vector<Step> steps = {
      {0, false, record("Lee", "lee@example.com  "), -1},
      {1, false, record("Roe", ""), -1},
      {0, false, record("Kim", "kim@example.com"), -1},
      {0, true, record("Kim", "kim@example.org"), email},
      {1, true, record("Roe Jr", ""), last},
      {1, false, record("Ash", "ash@example.com"), -1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    std::vector<bool> delta(map.slots.size());
    if (st.changed >= 0) delta[st.changed] = true;
    WriteOutcome o = st.modify ? sides[st.side]->modify(uidOf[st.side], "", st.values, delta, {})
                               : sides[st.side]->add(st.values, delta);
    ASSERT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
    uidOf[st.side] = o.uid;
    EXPECT_EQ(shown.targetImage.at(lastLabel), st.values[last]);
    // The cleansed value, as the connector took it (trailing blanks go).
    EXPECT_EQ(shown.targetImage.at(emailLabel), o.cleansed[email]);
    EXPECT_EQ(shown.recordIsAdd, !st.modify);
    const std::set<std::string> changed =
        st.modify ? std::set<std::string>{map.slots[st.changed].label[st.side]} : std::set<std::string>{};
    EXPECT_EQ(shown.writeDelta, changed);
  }
  for (auto& side : sides) {
    ASSERT_TRUE(side->endImport(0, 12345).ok());
    side->close();
  }
}

TEST_F(EngineComSide, DataFilesStampsAndStoredStateReachTheConnectors) {
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add(person("Lee")).ok());
    ASSERT_TRUE(a.add(person("Roe")).ok());
    memlink::Store b = memStore(1);
    ASSERT_TRUE(b.setOptions({true, 0, 0}).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0) << first.log.back();
  EXPECT_TRUE(first.slow[0] && first.slow[1]);
  EXPECT_EQ(first.writes[1], 2u);
  EXPECT_EQ(memStore(1).liveCount(), 2u);
  auto stampA = loadStamp(store_->db(), kContacts, "default", 0);
  ASSERT_TRUE(stampA.ok());
  EXPECT_GT(*stampA, 0);
  // The delta side stored its change number with the run.
  auto seq = store_->storage().get(storageScope(systemPair_, 'B', "default"), "", memlink::kLastSeqKey);
  ASSERT_TRUE(seq.ok() && seq->has_value());
  EXPECT_EQ(seq->value().asNumber(), 2);

  RunReport second;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &second), 0);
  EXPECT_FALSE(second.slow[1]);
  EXPECT_EQ(second.read[1], 0u);  // nothing changed on the delta side
  EXPECT_EQ(second.writes[0] + second.writes[1], 0u);
  auto stampA2 = loadStamp(store_->db(), kContacts, "default", 0);
  EXPECT_GT(*stampA2, *stampA);
}

// Repeats cross through IRepeat: a series on A reaches B with PutRepeat, a change of the repeat alone on B flows
// back, and the next run writes nothing.
TEST_F(EngineComSide, RepeatsCrossThroughIRepeat) {
  const int64_t calendar = calendarPair();
  // Weekly on Mondays and Wednesdays from day 46000 to 46365, two dates left out.
  const std::string weekly = "2,46000,46365,1,0,0,0,0,0,0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2,46007,46014";
  const std::string longer = "2,46000,46500,1,0,0,0,0,0,0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2,46007,46014";
  auto repeatOf = [&](int side) -> std::string {
    memlink::Store st = memStore(side);
    for (const memlink::Record& r : st.all()) {
      if (r.deleted) continue;
      auto it = r.fields.find(std::string_view(memlink::kRepeatField));
      return it == r.fields.end() ? "(none)" : it->second;
    }
    return "(no record)";
  };
  auto run = [&](RunReport* report) { return runPairStandalone(*store_, calendar, "default", {}, report); };
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add({{"StartDate", "20251216"}, {"Subject", "Standup"}, {memlink::kRepeatField, weekly}}).ok());
  }
  RunReport first;
  ASSERT_EQ(run(&first), 0) << first.log.back();
  EXPECT_EQ(first.writes[1], 1u);
  EXPECT_EQ(repeatOf(1), weekly);
  RunReport quiet;
  ASSERT_EQ(run(&quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  {
    memlink::Store b = memStore(1);
    std::string uid = b.all()[0].uid;
    memlink::Fields f = b.all()[0].fields;
    f[memlink::kRepeatField] = longer;
    ASSERT_TRUE(b.put(uid, f).ok());
  }
  RunReport back;
  ASSERT_EQ(run(&back), 0);
  EXPECT_EQ(back.writes[0], 1u) << "the repeat alone changed on B";
  EXPECT_EQ(repeatOf(0), longer);
  RunReport settled;
  ASSERT_EQ(run(&settled), 0);
  EXPECT_EQ(settled.writes[0] + settled.writes[1], 0u);
}

// A side that refuses repeats (MemLink's "repeats off") gets a series as its single occurrences inside the
// fan-out window, never as one event: each run after writes nothing; a change of the series rewrites them, a
// move by a week moves each; an occurrence deleted there leaves the series' date out on the other side, one
// changed there becomes an event of its own; deleting the series deletes its occurrences. Nothing comes back or
// is copied twice.
TEST_F(EngineComSide, ASeriesFansOutToASideThatRefusesRepeats) {
  const int64_t calendar = calendarPair();
  ASSERT_TRUE(setFilter(*store_, systemPair_, "fan-out", "400").ok());
  const int32_t monday = today() - (today() + 1) % 7 + 1 - 14;  // the Monday two weeks back
  ASSERT_EQ(dateOfDay(monday).size(), 8u);
  auto weekly = [&](int32_t start, int weeks, std::vector<int32_t> excluded = {}) {
    std::string t = "2," + std::to_string(start) + "," + std::to_string(start + 7 * (weeks - 1)) + ",1,1,0,0,2,0";
    for (int i = 0; i < 25; ++i) t += ",0";
    t += "," + std::to_string(excluded.size());
    for (int32_t d : excluded) t += "," + std::to_string(d);
    return t;
  };
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add({{"StartDate", dateOfDay(monday)}, {"Subject", "Standup"}, {memlink::kRepeatField, weekly(monday, 6)}}).ok());
    ASSERT_TRUE(a.add({{"StartDate", dateOfDay(monday + 2)}, {"Subject", "Lunch"}}).ok());
    memlink::Store b = memStore(1);
    memlink::Options o;
    o.noRepeats = true;
    ASSERT_TRUE(b.setOptions(o).ok());
  }
  auto run = [&](const char* step) {
    RunReport r;
    EXPECT_EQ(runPairStandalone(*store_, calendar, "default", {}, &r), 0) << step << ": " << r.log.back();
    return r;
  };
  // B's events: start date -> subject (a repeat there would fail the test).
  auto eventsOf = [&](int side) {
    std::multimap<std::string, std::string> out;
    memlink::Store st = memStore(side);
    for (const memlink::Record& r : st.all()) {
      if (r.deleted) continue;
      EXPECT_FALSE(side == 1 && r.fields.count(std::string_view(memlink::kRepeatField))) << "a repeat on B";
      out.emplace(fieldOf(r, "StartDate"), fieldOf(r, "Subject"));
    }
    return out;
  };
  auto seriesOnA = [&]() -> std::string {
    memlink::Store a = memStore(0);
    for (const memlink::Record& r : a.all()) {
      if (!r.deleted && fieldOf(r, "Subject") != "Lunch") {
        auto it = r.fields.find(std::string_view(memlink::kRepeatField));
        return it == r.fields.end() ? "(single) " + fieldOf(r, "Subject") : it->second;
      }
    }
    return "(none)";
  };
  auto expectB = [&](std::vector<std::pair<int32_t, std::string>> events) {
    std::multimap<std::string, std::string> want;
    for (auto& [day, subject] : events) want.emplace(dateOfDay(day), subject);
    EXPECT_EQ(eventsOf(1), want);
  };

  RunReport first = run("first");
  EXPECT_EQ(first.writes[1], 7u) << "six occurrences and the single event";
  expectB({{monday, "Standup"}, {monday + 7, "Standup"}, {monday + 14, "Standup"}, {monday + 21, "Standup"},
           {monday + 28, "Standup"}, {monday + 35, "Standup"}, {monday + 2, "Lunch"}});
  EXPECT_EQ(run("quiet").writes[0] + run("quiet again").writes[1], 0u);

  // The series renamed and moved a week on A: each occurrence is rewritten, none added or deleted.
  {
    memlink::Store a = memStore(0);
    for (const memlink::Record& r : a.all()) {
      if (fieldOf(r, "Subject") != "Standup") continue;
      memlink::Fields f = r.fields;
      f["StartDate"] = dateOfDay(monday + 7);
      f["Subject"] = "Weekly";
      f[std::string(memlink::kRepeatField)] = weekly(monday + 7, 6);
      ASSERT_TRUE(a.put(r.uid, f).ok());
    }
  }
  const size_t liveBefore = memStore(1).liveCount();
  RunReport moved = run("moved");
  EXPECT_EQ(moved.writes[1], 6u);
  EXPECT_EQ(memStore(1).liveCount(), liveBefore);
  expectB({{monday + 7, "Weekly"}, {monday + 14, "Weekly"}, {monday + 21, "Weekly"}, {monday + 28, "Weekly"},
           {monday + 35, "Weekly"}, {monday + 42, "Weekly"}, {monday + 2, "Lunch"}});
  EXPECT_EQ(run("quiet after the move").writes[0], 0u);

  // On B: one occurrence deleted, another changed.
  {
    memlink::Store b = memStore(1);
    for (const memlink::Record& r : b.all()) {
      if (r.deleted) continue;
      if (fieldOf(r, "StartDate") == dateOfDay(monday + 14)) {
        ASSERT_TRUE(b.remove(r.uid).ok());
      }
      if (fieldOf(r, "StartDate") == dateOfDay(monday + 21)) {
        memlink::Fields f = r.fields;
        f["Subject"] = "Weekly, in room 4";
        ASSERT_TRUE(b.put(r.uid, f).ok());
      }
    }
  }
  RunReport back = run("back to A");
  EXPECT_EQ(seriesOnA(), weekly(monday + 7, 6, {monday + 14, monday + 21}));
  EXPECT_EQ(eventsOf(0).count(dateOfDay(monday + 21)), 1u) << "the changed occurrence is an event of its own on A";
  EXPECT_EQ(eventsOf(0).find(dateOfDay(monday + 21))->second, "Weekly, in room 4");
  expectB({{monday + 7, "Weekly"}, {monday + 21, "Weekly, in room 4"}, {monday + 28, "Weekly"},
           {monday + 35, "Weekly"}, {monday + 42, "Weekly"}, {monday + 2, "Lunch"}});
  RunReport settled = run("settled");
  EXPECT_EQ(settled.writes[0] + settled.writes[1], 0u);

  // The series deleted on A: its occurrences go from B; the detached one and the single event stay.
  {
    memlink::Store a = memStore(0);
    for (const memlink::Record& r : a.all()) {
      if (!r.deleted && fieldOf(r, "Subject") == "Weekly") {
        ASSERT_TRUE(a.remove(r.uid).ok());
      }
    }
  }
  run("series deleted");
  expectB({{monday + 21, "Weekly, in room 4"}, {monday + 2, "Lunch"}});
  RunReport last = run("last");
  EXPECT_EQ(last.writes[0] + last.writes[1], 0u);
  EXPECT_EQ(memStore(0).liveCount(), 2u);
}

// The fan-out window is the one the settings store (the dialog's and the script's "fan-out" days ahead, the
// calendar window's start behind): a side that refuses repeats gets the occurrences inside it, no others.
TEST_F(EngineComSide, TheStoredFanOutWindowBoundsTheOccurrences) {
  const int64_t calendar = calendarPair();
  const int32_t now = today();
  const int32_t start = now - 100;
  std::string weekly = "1," + std::to_string(start) + ",-1,7,1,0,0,0,0";  // every seventh day, no end
  for (int i = 0; i < 25; ++i) weekly += ",0";
  weekly += ",0";
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add({{"StartDate", dateOfDay(start)}, {"Subject", "Round"}, {memlink::kRepeatField, weekly}}).ok());
    memlink::Store b = memStore(1);
    memlink::Options o;
    o.noRepeats = true;
    ASSERT_TRUE(b.setOptions(o).ok());
  }
  struct Row {
    const char* back;
    const char* ahead;
    int32_t from, to;  // the window expected, in days from today
  };
  for (const Row& row : {Row{"", "", -365, 730}, Row{"30", "20", -30, 20}, Row{"0", "0", 0, 0}}) {
    SCOPED_TRACE(std::string("back ") + row.back + ", fan-out " + row.ahead);
    ASSERT_TRUE(setFilter(*store_, systemPair_, "calendar-back", row.back).ok());
    ASSERT_TRUE(setFilter(*store_, systemPair_, "fan-out", row.ahead).ok());
    ASSERT_TRUE(resetPair(*store_, calendar).ok());
    ASSERT_TRUE(store_->db().exec("DELETE FROM sync_fanout").ok());
    std::filesystem::remove(paths_[1]);
    {
      memlink::Store b = memStore(1);
      memlink::Options o;
      o.noRepeats = true;
      ASSERT_TRUE(b.setOptions(o).ok());
    }
    RunReport r;
    ASSERT_EQ(runPairStandalone(*store_, calendar, "default", {}, &r), 0) << r.log.back();
    std::vector<std::string> want, got;
    for (int32_t d = start; d <= now + row.to; d += 7) {
      if (d >= now + row.from) want.push_back(dateOfDay(d));
    }
    memlink::Store b = memStore(1);
    for (const memlink::Record& rec : b.all()) {
      if (!rec.deleted) got.push_back(fieldOf(rec, "StartDate"));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// The pair's filters reach the run: events outside the calendar window stay on their side.
TEST_F(EngineComSide, CalendarWindowFilterAppliesToTheRun) {
  auto pairs = store_->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  int64_t calendar = 0;
  for (const auto& p : *pairs) {
    if (p.type == connectors::kSectionCalendar) calendar = p.id;
  }
  ASSERT_NE(calendar, 0);
  ASSERT_TRUE(setFilter(*store_, systemPair_, "calendar-back", "30").ok());
  ASSERT_TRUE(setFilter(*store_, systemPair_, "calendar-ahead", "30").ok());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char today[40];
  std::snprintf(today, sizeof today, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  {
    memlink::Store a = memStore(0);
    ASSERT_TRUE(a.add({{"StartDate", "19990101"}, {"Subject", "long ago"}}).ok());
    ASSERT_TRUE(a.add({{"StartDate", today}, {"Subject", "today"}}).ok());
    ASSERT_TRUE(a.add({{"StartDate", "29990101"}, {"Subject", "far ahead"}}).ok());
    memlink::Store b = memStore(1);
    ASSERT_TRUE(b.add({{"StartDate", "19980101"}, {"Subject", "B's old one"}}).ok());
  }
  RunReport report;
  ASSERT_EQ(runPairStandalone(*store_, calendar, "default", {}, &report), 0) << report.log.back();
  memlink::Store a = memStore(0), b = memStore(1);
  EXPECT_EQ(a.liveCount(), 3u) << "B's old event was not sent";
  ASSERT_EQ(b.liveCount(), 2u) << "only today's event was sent";
  EXPECT_EQ(b.all()[1].fields.at("Subject"), "today");
}

// Held deletions of a delta side survive into the next run, where the side no longer reports them: an
// unattended run holds them again, an attended one that confirms carries them out.
TEST_F(EngineComSide, HeldDeletionsOfADeltaSideComeBackNextRun) {
  {
    memlink::Store a = memStore(0);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(a.add(person("P" + std::to_string(i))).ok());
    memlink::Store b = memStore(1);
    ASSERT_TRUE(b.setOptions({true, 0, 0}).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0) << first.log.back();
  {
    memlink::Store b = memStore(1);
    std::vector<std::string> uids;
    for (const memlink::Record& r : b.all()) uids.push_back(r.uid);
    for (const std::string& uid : uids) ASSERT_TRUE(b.remove(uid).ok());
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that sees the deletions" : "the next run, which no longer sees them");
    RunReport held;
    ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &held), 0);
    EXPECT_EQ(held.held, 12u);
    EXPECT_EQ(memStore(0).liveCount(), 12u);
  }
  RunHooks confirm;
  size_t asked = 0;
  confirm.confirmDeletes = [&](int side, size_t deletions, size_t) {
    EXPECT_EQ(side, 0);
    asked = deletions;
    return true;
  };
  RunReport confirmed;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", confirm, &confirmed), 0);
  EXPECT_EQ(asked, 12u);
  EXPECT_EQ(memStore(0).liveCount(), 0u);
  EXPECT_EQ(links(), 0u);
}

// Two sides that report changes only, with few changes among many linked records: the run reads only the links
// those records need, yet a change, a deletion (under the guard, which counts every link of the history) and a
// new record all go through, and a run without changes writes nothing.
TEST_F(EngineComSide, SmallDeltaRunsReadOnlyTheLinksTheyNeed) {
  constexpr size_t kRecords = 120;
  {
    memlink::Store a = memStore(0);
    for (size_t i = 0; i < kRecords; ++i) ASSERT_TRUE(a.add(person("P" + std::to_string(i))).ok());
    ASSERT_TRUE(a.setOptions({true, 0, 0}).ok());
    memlink::Store b = memStore(1);
    ASSERT_TRUE(b.setOptions({true, 0, 0}).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0) << first.log.back();
  ASSERT_EQ(links(), kRecords);
  std::string changedOnA;
  {
    memlink::Store a = memStore(0);
    changedOnA = a.all()[5].uid;
    memlink::Fields f = a.all()[5].fields;
    f["Email"] = "changed@example.com";
    ASSERT_TRUE(a.put(changedOnA, f).ok());
    memlink::Store b = memStore(1);
    std::vector<std::string> gone;
    for (size_t i = 20; i < 31; ++i) gone.push_back(b.all()[i].uid);  // 11: over the guard's minimum of 10
    for (const std::string& uid : gone) ASSERT_TRUE(b.remove(uid).ok());
    ASSERT_TRUE(b.add(person("Newcomer")).ok());
  }
  RunReport second;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &second), 0) << second.log.back();
  EXPECT_LT(second.linksRead, 20u);
  EXPECT_EQ(second.held, 0u);
  EXPECT_EQ(memStore(0).liveCount(), kRecords - 11 + 1);
  EXPECT_EQ(memStore(1).liveCount(), kRecords - 11 + 1);
  EXPECT_EQ(links(), kRecords - 11 + 1);
  size_t changedOnB = 0;
  const memlink::Store b = memStore(1);
  for (const memlink::Record& r : b.all()) {
    if (!r.deleted && r.fields.count("Email") && r.fields.at("Email") == "changed@example.com") ++changedOnB;
  }
  EXPECT_EQ(changedOnB, 1u);
  auto names = memlink::liveLastNames(paths_[0]);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(std::count(names->begin(), names->end(), "Newcomer"), 1);

  RunReport quiet;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  EXPECT_EQ(links(), kRecords - 11 + 1);
}

// The quick check of engine.db reads the whole file, so the pairs of one run make it once; another connection's
// write since (here one that also leaves a page of junk) makes the next pair check the file again.
TEST_F(EngineComSide, ARunChecksEngineDbOnceUnlessAnotherConnectionWroteIt) {
  {
    memlink::Store a = memStore(0);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(a.add(person("P" + std::to_string(i))).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0) << first.log.back();
  HistoryCheck check;
  ASSERT_TRUE(checkHistory(store_->db(), &check).ok());
  EXPECT_TRUE(check.done);
  const HistoryCheck made = check;
  ASSERT_TRUE(checkHistory(store_->db(), &check).ok());
  EXPECT_EQ(check.dataVersion, made.dataVersion);

  const std::string path = store_->db().path();
  {
    auto other = platform::Db::open(path);
    ASSERT_TRUE(other.ok()) << other.error().text();
    ASSERT_TRUE(other->exec("INSERT OR REPLACE INTO settings(key, value) VALUES('other', 'writer');"
                            "PRAGMA wal_checkpoint(TRUNCATE)")
                    .ok());
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16384u);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(size - 8192), SEEK_SET);
    const std::string junk(8192, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto again = checkHistory(store_->db(), &check);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again, FailsWith(platform::errc::kBadFormat, "is damaged"));
  EXPECT_FALSE(check.done);
}

// A run whose records both sides show as the history has them compares them by hash and decodes no image; a
// link whose stored hash does not belong to its stored image (a history written otherwise, or damaged), or that
// has no hash, is compared by its image, which wins over the hash.
TEST_F(EngineComSide, UnchangedLinksAreComparedByHashAndAStaleHashByImage) {
  {
    memlink::Store a = memStore(0);
    for (const char* last : {"P0", "P1", "P2"}) ASSERT_TRUE(a.add(person(last)).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0) << first.log.back();
  RunReport quiet;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &quiet), 0);
  EXPECT_EQ(quiet.linksByHash, 3u);
  EXPECT_EQ(quiet.linksRead, 0u);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);

  // P1's image on A says it held another address while its hash still names what A holds; P2 has no hash on B.
  platform::Db& db = store_->db();
  auto imageA = [&](const std::string& email) {
    auto st = db.prepare("SELECT image_a FROM sync_links WHERE pair = ? AND instr(CAST(image_a AS TEXT), ?) > 0");
    EXPECT_TRUE(st.ok());
    st->bind(1, int64_t{kContacts}).bind(2, email);
    return st->step().valueOr(false);
  };
  ASSERT_TRUE(db.exec("UPDATE sync_links SET image_a = CAST(replace(CAST(image_a AS TEXT), '14:P1@example.com', "
                      "'15:old@example.com') AS BLOB) WHERE instr(CAST(image_a AS TEXT), "
                      "'P1@example.com') > 0").ok());
  ASSERT_TRUE(db.exec("UPDATE sync_links SET hash_b = 0 WHERE instr(CAST(image_b AS TEXT), 'P2@example.com') > 0").ok());
  ASSERT_TRUE(imageA("old@example.com"));
  RunReport stale;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &stale), 0) << stale.log.back();
  EXPECT_EQ(stale.linksByHash, 1u);
  EXPECT_EQ(stale.linksRead, 2u);
  EXPECT_EQ(stale.writes[0] + stale.writes[1], 0u);  // B holds what A holds: the change has nothing to write
  EXPECT_FALSE(imageA("old@example.com"));          // compared by image: the history learns what A holds
  EXPECT_TRUE(imageA("P1@example.com"));
  EXPECT_EQ(links(), 3u);
}

// The journal in batches: rows committed Journal::kBatchRows to a batch with the outcomes known by then, an
// outcome that comes after its intent was written still reaches it, and a later run's journal (after an
// interrupted one, whose rows are still there) numbers its rows after them. An add's source image that is its
// image is held once, and still read back as planned when the target took other values (cleansed).
TEST_F(EngineComSide, JournalBatchesKeepEveryIntentAndOutcome) {
  platform::Db& db = store_->db();
  constexpr int kRows = static_cast<int>(Journal::kBatchRows) * 5 / 2;
  const int late = kRows - 1 - (kRows - 1) % 3;  // the last intent, a row whose source image is its image
  auto planned = [](int i) { return Values{"Lee", std::to_string(i), ""}; };
  auto entry = [&](int i) {
    JournalEntry e;
    e.link = i;
    e.side = i % 2;
    e.op = WriteOp::kAdd;
    e.sourceUid = "s" + std::to_string(i);
    e.image = planned(i);
    e.sourceImage = i % 3 == 0 ? planned(i) : Values{"Lee", std::to_string(i), "x"};
    return e;
  };
  int64_t lateSeq = 0;
  // What the target took (cleansed) replaces the planned image, whether its intent is still gathered or written.
  const Values written = {"LEE", "cleansed", ""};
  const Values twelve = planned(12);  // taken as planned
  auto cleansed = [&](int i) { return i == 7 || i == 9 || i == late; };
  {
    Journal j(db, kContacts, "default");
    for (int i = 0; i < kRows; ++i) {
      auto seq = j.intent(entry(i));
      ASSERT_TRUE(seq.ok()) << seq.error().text();
      if (i == late) {
        lateSeq = *seq;
        break;
      }
      ASSERT_TRUE(j.outcome(*seq, "t" + std::to_string(i), cleansed(i) ? &written : i == 12 ? &twelve : nullptr).ok());
    }
    EXPECT_EQ(j.batches(), 2u);
    ASSERT_TRUE(j.flush().ok());
    ASSERT_TRUE(j.outcome(lateSeq, "t" + std::to_string(late), &written).ok());  // its intent is written already
    EXPECT_EQ(j.batches(), 3u);
  }
  {
    Journal next(db, kContacts, "default");  // the rows of the run before stay until a commit clears them
    ASSERT_TRUE(next.intent(entry(late + 1)).ok());
  }  // written as it goes
  auto rows = loadJournal(db, kContacts, "default", 3);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), static_cast<size_t>(late + 2));
  for (int i = 0; i < late + 2; ++i) {
    const JournalEntry& e = (*rows)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.link, i);
    EXPECT_EQ(e.side, i % 2);
    EXPECT_EQ(e.sourceUid, "s" + std::to_string(i));
    EXPECT_EQ(e.image, cleansed(i) ? written : planned(i));
    EXPECT_EQ(e.sourceImage, entry(i).sourceImage);
    EXPECT_EQ(e.outcome, i <= late ? "t" + std::to_string(i) : "");
    if (i > 0) {
      EXPECT_GT(e.seq, (*rows)[i - 1].seq);
    }
  }
  ASSERT_TRUE(clearJournal(db, kContacts, "default").ok());
  EXPECT_EQ(journalledOnB(), 0);
}

// A map changed while an interrupted run's journal is kept moves the journal's images with the slots, an add's
// source image held as a mark for its image among them (the mark is no list of values of its own).
TEST_F(EngineComSide, MapChangeMovesTheJournalOfAnInterruptedRun) {
  platform::Db& db = store_->db();
  {
    Journal j(db, kContacts, "default");
    JournalEntry add;
    add.op = WriteOp::kAdd;
    add.sourceUid = "s1";
    add.image = Values{"Lee", "1", "n"};
    add.sourceImage = add.image;  // journalled as the mark
    ASSERT_TRUE(j.intent(add).ok());
    JournalEntry cleansed = add;  // the source's values differ from what the target took
    cleansed.sourceUid = "s2";
    cleansed.sourceImage = Values{"Lee", "2", "x"};
    ASSERT_TRUE(j.intent(cleansed).ok());
  }
  auto slot = [](const char* a, const char* b) {
    Slot s;
    s.label[0] = a;
    s.label[1] = b;
    return s;
  };
  FieldMap before, after;
  before.slots = {slot("Last", "Name"), slot("Id", "Number"), slot("Note", "Notes")};
  after.slots = {slot("Note", "Notes"), slot("Last", "Name")};  // Id dropped, Note moved first
  auto moved = remapHistory(db, kContacts, before, after);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  auto rows = loadJournal(db, kContacts, "default", 2);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].image, (Values{"n", "Lee"}));
  EXPECT_EQ((*rows)[0].sourceImage, (Values{"n", "Lee"}));
  EXPECT_EQ((*rows)[1].image, (Values{"n", "Lee"}));
  EXPECT_EQ((*rows)[1].sourceImage, (Values{"x", "Lee"}));
  ASSERT_TRUE(clearJournal(db, kContacts, "default").ok());
}

// A calendar write's repeat steps: cleansed among the record's cleansing, offered after the fields, put when the
// connector takes it; the repeat read back on export equals the one written.
TEST_F(EngineComSide, CallOrderOfARepeatWrite) {
  auto table = store_->systemTable(memlink::kSystemA);
  ASSERT_TRUE(table.ok());
  const connectors::table::FieldList* list = table->listOfType(connectors::kSectionCalendar);
  ASSERT_NE(list, nullptr);
  FieldMap map = defaultFieldMap(*list, *list);
  addRepeatSlot(map);
  SideSetup su;
  su.clsid = memlink::kClsidA;
  su.name = "MemLink A";
  su.sectionType = connectors::kSectionCalendar;
  su.dataFile = paths_[0];
  su.scope = storageScope(systemPair_, 'A', "default");
  su.list = *list;
  SideDriver d(hub_, su, map);
  std::vector<std::string> calls;
  d.traceCalls(&calls);
  ASSERT_TRUE(d.open().ok());
  SideExport ex;
  int32_t mode = 0;
  ASSERT_TRUE(d.exportAll(0, &ex, &mode, {}, {}).ok());
  ASSERT_TRUE(d.beginImport().ok());
  Values v(map.slots.size());
  v[map.slotOfCode(17020)] = "20261214";
  v[map.slotOfCode(kRepeatSlotCode)] = "1,46000,-1,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  calls.clear();
  // The slots a write changes, one flag per slot.
  auto only = [&](size_t slot) {
    std::vector<bool> delta(v.size());
    delta[slot] = true;
    return delta;
  };
  WriteOutcome added = d.add(v, only(0));
  ASSERT_EQ(added.kind, WriteOutcome::Kind::kDone) << added.error;
  EXPECT_EQ(added.cleansed[map.slotOfCode(kRepeatSlotCode)], v[map.slotOfCode(kRepeatSlotCode)]);
  // CanPutRepeat is asked before anything is written too: a repeat the side cannot take fails the record whole.
  EXPECT_EQ(collapse(calls), (std::vector<std::string>{"BeginCleanseRecord", "CleanseField", "CleanseRepeat",
                                                        "CleanseExclusions", "EndCleanseRecord", "CanPutRepeat",
                                                        "BeginWriteRecord", "WriteField", "CanPutRepeat", "PutRepeat",
                                                        "EndWriteRecord"}));
  ASSERT_TRUE(d.endImport(0, 12345).ok());
  ASSERT_TRUE(d.exportAll(0, &ex, &mode, {}, {}).ok());
  ASSERT_EQ(ex.records.size(), 1u);
  EXPECT_EQ(ex.records[0].values, v);
  d.close();
}

// MemLink's call counts with two records to add on an empty B: Initialize 1, BeginExport 2, BeginReadRecord 3,
// EndExport 4, BeginImport 5, then 37 calls per add (cleanse 19, BeginWriteRecord 25, WriteField from 26,
// EndWriteRecord), so EndImport is call 80.
TEST_F(EngineComSide, PassAndRecordFailures) {
  struct Row {
    const char* name;
    int side;  // the side whose connector fails
    int64_t failAt;
    int32_t code;
    size_t linksAfter;   // committed links after the failing run
    size_t recordsOnB;   // what B holds after it
    int64_t journalOnB;  // write-journal entries kept for B: none once B refused to complete its import
  };
  auto table = store_->systemTable(memlink::kSystemA);
  ASSERT_TRUE(table.ok());
  ASSERT_NE(table->listOfType(3), nullptr);
  // Initialize, BeginExport, the first record's BeginReadRecord, its fields, EndReadRecord, BeginReadRecord.
  const int64_t secondRecordsFirstField = 6 + static_cast<int64_t>(table->listOfType(3)->fields.size());
  const Row rows[] = {
      {"Initialize fails", 1, 1, 4107, 0, 0, 0},
      {"BeginExport fails", 1, 2, 4018, 0, 0, 0},
      {"BeginImport fails", 1, 5, 4019, 0, 0, 0},
      {"a WriteField fails: that record is skipped", 1, 26, 4250, 1, 1, 0},
      {"EndImport fails: nothing committed, the writes stay, the journal forgets them", 1, 80, 4019, 0, 2, 0},
      {"a ReadField fails: that record is skipped, never a success", 0, secondRecordsFirstField, 4250, 1, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(resetPair(*store_, kContacts).ok());
    std::filesystem::remove(paths_[0]);
    std::filesystem::remove(paths_[1]);
    {
      memlink::Store a = memStore(0);
      ASSERT_TRUE(a.add(person("Lee")).ok());
      ASSERT_TRUE(a.add(person("Roe")).ok());
    }
    setFailCall(row.side, row.failAt);
    RunReport report;
    EXPECT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &report), row.code);
    EXPECT_EQ(links(), row.linksAfter);
    EXPECT_EQ(memStore(1).liveCount(), row.recordsOnB);
    EXPECT_EQ(journalledOnB(), row.journalOnB);
    if (row.code == 4250) {
      EXPECT_EQ(report.failures, 1u);
      EXPECT_TRUE(std::any_of(report.log.begin(), report.log.end(), [](const std::string& l) {
        return l.find("failed") != std::string::npos;
      })) << "the skipped record is not in the run log";
    }
    setFailCall(row.side, 0);
    RunReport rerun;
    ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &rerun), 0) << rerun.log.back();
    EXPECT_EQ(links(), 2u);
    EXPECT_EQ(memStore(1).liveCount(), 2u);  // never a duplicate
  }
}

// A conflict resolved unattended keeps the loser in the conflict journal. Restored, the next run writes it
// back to both sides as a change of the side it came from, and the entry goes; discarded, it goes with nothing
// written.
TEST_F(EngineComSide, ConflictJournalRestoreAndDiscard) {
  std::string uid[2];
  {
    memlink::Store a = memStore(0);
    auto added = a.add(person("Lee"));
    ASSERT_TRUE(added.ok());
    uid[0] = *added;
  }
  ASSERT_TRUE(setPolicy(*store_, systemPair_, "prefer-a").ok());
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &first), 0);
  uid[1] = memStore(1).all().at(0).uid;
  auto edit = [&](int side, const std::string& first) {
    memlink::Store st = memStore(side);
    memlink::Fields f = person("Lee");
    f["First"] = first;
    ASSERT_TRUE(st.put(uid[side], f).ok());
  };
  auto firstNames = [&] {
    return std::array<std::string, 2>{memStore(0).find(uid[0])->fields.at("First"),
                                      memStore(1).find(uid[1])->fields.at("First")};
  };
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restored" : "discarded");
    edit(0, "Alex");
    edit(1, restore ? "Sam" : "Kim");
    RunReport conflict;
    ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &conflict), 0);
    EXPECT_EQ(conflict.conflicts, 1u);
    EXPECT_EQ(firstNames(), (std::array<std::string, 2>{"Alex", "Alex"}));

    auto listed = runSettingsScript(*store_, "conflicts 1\n");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_NE((*listed)[0].find("side B's version lost"), std::string::npos) << (*listed)[0];
    auto entries = listConflicts(*store_, kContacts);
    ASSERT_TRUE(entries.ok());
    const int64_t id = entries->at(0).id;
    auto changed = runSettingsScript(*store_, (restore ? "restore " : "discard ") + std::to_string(id) + "\n");
    ASSERT_TRUE(changed.ok()) << changed.error().text();

    RunReport next;
    ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &next), 0);
    if (restore) {
      EXPECT_EQ(firstNames(), (std::array<std::string, 2>{"Sam", "Sam"}));
      EXPECT_EQ(next.writes[0] + next.writes[1], 2u) << "the restored version goes to both sides";
    } else {
      EXPECT_EQ(firstNames(), (std::array<std::string, 2>{"Alex", "Alex"}));
      EXPECT_EQ(next.writes[0] + next.writes[1], 0u);
    }
    EXPECT_EQ(listConflicts(*store_, kContacts)->size(), 0u) << "the entry is gone";
    RunReport quiet;
    ASSERT_EQ(runPairStandalone(*store_, kContacts, "default", {}, &quiet), 0);
    EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  }
  EXPECT_THAT(runSettingsScript(*store_, "restore 99\n"),
              FailsWith(platform::errc::kBadParameter, "no conflict journal entry 99"));
}

TEST_F(EngineComSide, SettingsScript) {
  std::string script =
      "# headless settings\n"
      "policy 1 prefer-b\n"
      "guard 1 20 40\n"
      "direction 1 a-to-b\n"
      "filter 1 calendar-back 30\n"
      "option 1 B Mode \"fast sync\"\n"
      "show 1\n";
  auto out = runSettingsScript(*store_, script);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_NE((*out)[0].find("policy prefer-b; guard 20 40%"), std::string::npos) << (*out)[0];
  auto pairs = store_->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ((*pairs)[0].direction, 1);
  auto opt = store_->storage().get(storageScope(systemPair_, 'B', "default"), "", "Mode");
  ASSERT_TRUE(opt.ok() && opt->has_value());
  EXPECT_EQ(opt->value().text, "fast sync");

  const std::pair<const char*, const char*> bad[] = {
      {"policy 1 coin-toss\n", "line 1: unknown conflict policy"},
      {"show 1\nguard 1 5 0\n", "line 2: delete thresholds"},
      {"direction 7 two-way\n", "line 1: no system pair 7"},
      {"frobnicate\n", "line 1: unknown command"},
      {"map 1 Nope Email\n", "line 1: side A of section pair 1 has no field \"Nope\""},
      {"map 1 Email Nope\n", "line 1: side B of section pair 1 has no field \"Nope\""},
      {"map 99 Email Email\n", "line 1: no section pair 99"},
  };
  for (const auto& [text, why] : bad) {
    SCOPED_TRACE(text);
    auto r = runSettingsScript(*store_, text);
    EXPECT_THAT(r, FailsWith(platform::errc::kBadParameter, why));
  }
}

}  // namespace
}  // namespace cvengine::sync

namespace cvengine::sync {
namespace {

// The engine's own session drives the pair runner: discovery finds both MemLink classes, the pair runs through
// EngineSyncPair, and the connectors' stored values commit with the history.
TEST(EngineSessionRunner, SyncPairRunsTheCore) {
  auto reg = ::testing::registerModules({"MemLink.dll"});
  ASSERT_EQ(reg.status, 0) << reg.out;
  std::filesystem::create_directories(platform::Home::current().path() + "/memlink");
  {
    auto a = memlink::Store::open(platform::Home::current().path() + "/memlink/951-3.mls");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a->add(person("Lee")).ok());
    auto b = memlink::Store::open(platform::Home::current().path() + "/memlink/952-3.mls");
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->setOptions({true, 0, 0}).ok());
  }
  Engine engine;
  engine.setPairRunner(pairRunner());
  ASSERT_EQ(engine.beginSession(0, nullptr), 0);
  {
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(addPair(*store, memlink::kSystemA, memlink::kSystemB, true).ok());
  }
  ASSERT_EQ(engine.loadConfiguration(3), 0);
  ASSERT_GE(engine.pairCount(), 1);
  EXPECT_EQ(engine.syncPair("test", 0), 0);
  EXPECT_EQ(engine.endRun(), 0);
  EXPECT_EQ(engine.endSession(), 0);

  auto b = memlink::Store::open(platform::Home::current().path() + "/memlink/952-3.mls");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->liveCount(), 1u);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok());
  auto rows = store->storage().committed();
  ASSERT_TRUE(rows.ok());
  bool lastSeq = false;
  for (const StorageRow& r : *rows) lastSeq = lastSeq || (r.key == memlink::kLastSeqKey && r.scope == storageScope(1, 'B', "default"));
  EXPECT_TRUE(lastSeq) << "the delta side's change number was not committed with the run";
}

// A failed call is told with what the connector logged during it: its last entry that has a text, since
// connectors report a failure's text first and its bare code last.
TEST(SideDriverFailureReason, IsTheLastTextTheCallLogged) {
  auto entry = [](LogEntry::Kind kind, const char* text) {
    LogEntry e;
    e.kind = kind;
    e.text = text;
    return e;
  };
  using K = LogEntry::Kind;
  struct Row {
    const char* name;
    std::vector<LogEntry> log;
    size_t from;
    std::string reason;
  };
  const Row rows[] = {
      {"text, then the bare code", {entry(K::kText, "EndImport: the send failed"), entry(K::kCode, "")}, 0,
       "EndImport: the send failed"},
      {"the last of several texts", {entry(K::kText, "first"), entry(K::kError, "second"), entry(K::kCode, "")}, 0,
       "second"},
      {"a trace is no reason", {entry(K::kText, "why"), entry(K::kTrace, "trace")}, 0, "why"},
      {"an entry older than the call is not its reason", {entry(K::kText, "an earlier report"), entry(K::kCode, "")},
       1, ""},
      {"nothing logged", {}, 0, ""},
      {"a mark past the log (cleared since)", {entry(K::kText, "x")}, 5, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failureReason(r.log, r.from), r.reason);
  }
}

}  // namespace
}  // namespace cvengine::sync
