// The translator road: the test translator TestXlat.dll (registered with its table by register-translator)
// paired with MemLink, run by the pair runner as the engine runs it. Contacts and calendar: first sync with
// duplicates, then adds, changes and deletes on each side, a conflict, and a quiet run that writes nothing; a
// weekly series fanned out for a store that refuses it (also when a run ends while the translator splits it), and
// kept whole by one that keeps it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/fan_out.h"
#include "engine/sync/history.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/sync/tables_itb.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/engine/translator_pair.h"
#include "testing/home.h"
#include "testing/translator/text_store.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/table_file.h"

namespace cvengine::sync {
namespace {

constexpr int32_t kTestXlat = 950;

class TranslatorRoad : public testing_engine::TranslatorPairTest {
 protected:
  std::string bin() const { return ::testing::home::buildBin(); }

  void writeText(const std::string& text) { ASSERT_TRUE(platform::fs::writeFile(text_, text).ok()); }
  testing_translator::TextStore text() {
    testing_translator::TextStore t;
    EXPECT_TRUE(t.load(text_));
    return t;
  }
  memlink::Store mem() {
    auto s = memlink::Store::open(mls_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  // The live rows of the text store as "Last/First/Email" lines, sorted.
  std::vector<std::string> textPeople() {
    testing_translator::TextStore t = text();
    std::vector<std::string> out;
    const int last = t.column("Last"), first = t.column("First"), email = t.column("Email");
    for (const auto& row : t.rows) {
      if (std::all_of(row.begin(), row.end(), [](const std::string& v) { return v.empty(); })) continue;
      out.push_back(row[size_t(last)] + "/" + row[size_t(first)] + "/" + row[size_t(email)]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> memPeople() { return memLines(mls_, {"Last", "First", "Email"}); }

  // TestXlat's table with the repeat fields "_repBasic" and "_repExcl" added to its calendar list.
  std::string repeatsItb() {
    std::string table = *platform::fs::readFile(bin() + "/testxlat.itb", 1 << 20);
    const size_t list = table.find("NAME=TestXlat Calendar");
    const size_t count = table.find("COUNT=7", list);
    const size_t end = table.find("TYPE=MAPS", list);
    EXPECT_TRUE(list != std::string::npos && count != std::string::npos && end != std::string::npos);
    const std::string eol = table.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    table.insert(end, "FIELD=8,\"_repBasic\",\"_repBasic\",1,A,0,0,,,0X1200000,0,17000" + eol +
                          "FIELD=9,\"_repExcl\",\"_repExcl\",1,A,0,0,,,0X1200000,0,17000" + eol);
    table.replace(count, 7, "COUNT=9");
    EXPECT_TRUE(platform::fs::writeFile(root() + "/repeats.itb", table).ok());
    return root() + "/repeats.itb";
  }
  static int32_t lastMonday() { return today() - (today() + 1) % 7 + 1 - 7; }
  // MemLink's text of a weekly series of four Mondays from start, without the excluded days.
  static std::string weeklyText(int32_t start, const std::vector<int32_t>& excluded = {}) {
    std::string t = "2," + std::to_string(start) + "," + std::to_string(start + 21) + ",1,1,0,0,2,0";
    for (int i = 0; i < 25; ++i) t += ",0";
    t += "," + std::to_string(excluded.size());
    for (int32_t d : excluded) t += "," + std::to_string(d);
    return t;
  }
  // The translator's live calendar rows as "date time title", sorted.
  std::vector<std::string> calendarRows() {
    std::vector<std::string> out;
    testing_translator::TextStore t = text();
    const int repeat = t.column("Repeat");
    for (const auto& row : t.rows) {
      if (row[size_t(t.column("Date"))].empty()) continue;
      out.push_back(row[size_t(t.column("Date"))] + " " + row[size_t(t.column("Time"))] + " " +
                    row[size_t(t.column("Title"))] + (repeat >= 0 && !row[size_t(repeat)].empty() ? " (series)" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A weekly series "Standup" of four Mondays at 9:00 on MemLink; its uid.
  std::string addWeeklySeries(int32_t monday) {
    memlink::Store m = mem();
    auto uid = m.add({{"StartDate", dateOfDay(monday)}, {"StartTime", "0900"}, {"Subject", "Standup"},
                      {memlink::kRepeatField, weeklyText(monday)}});
    EXPECT_TRUE(uid.ok());
    return uid.ok() ? *uid : std::string();
  }
  // The series moved on MemLink to four Mondays from `monday`, renamed "Weekly".
  void moveSeries(const std::string& uid, int32_t monday) {
    memlink::Store m = mem();
    memlink::Fields f = m.find(uid)->fields;
    f["StartDate"] = dateOfDay(monday);
    f["Subject"] = "Weekly";
    f[std::string(memlink::kRepeatField)] = weeklyText(monday);
    EXPECT_TRUE(m.put(uid, f).ok());
  }
  RunReport runCalendar(const char* step) {
    RunReport r;
    EXPECT_EQ(runPairStandalone(*store_, calendar_, "default", {}, &r), 0) << step << ": " << ::testing::PrintToString(r.log);
    return r;
  }
};

TEST_F(TranslatorRoad, ContactsBothWaysThenNothingToWrite) {
  writeText("Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n"
            "Lee\tPat\t\tlee@example.com\t\t\tmine\n"
            "Kim\tSam\tAcme\tkim@example.com\t555\t\t\n");
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(m.add({{"Last", "Ray"}, {"First", "Jo"}, {"Email", "ray@example.com"}}).ok());
  }
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &first), 0) << ::testing::PrintToString(first.log);
  const std::vector<std::string> all = {"Kim/Sam/kim@example.com", "Lee/Pat/lee@example.com", "Ray/Jo/ray@example.com"};
  EXPECT_EQ(textPeople(), all);  // the duplicate matched, not added twice
  EXPECT_EQ(memPeople(), all);
  EXPECT_EQ(first.writes[0], 1u);
  EXPECT_EQ(first.writes[1], 1u);

  RunReport quiet;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &quiet), 0) << ::testing::PrintToString(quiet.log);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);

  // A change and a delete on the translator's side, an add and a change on MemLink's.
  {
    testing_translator::TextStore t = text();
    for (auto& row : t.rows) {
      if (row[0] == "Kim") row[3] = "sam@acme.example";
      if (row[0] == "Lee") std::fill(row.begin(), row.end(), "");
    }
    ASSERT_TRUE(t.save(text_));
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Fox"}, {"First", "Al"}, {"Email", "fox@example.com"}}).ok());
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (!r.deleted() && r.value("Last") == "Ray") {
        memlink::Fields f = r.fields();
        f["Email"] = "jo@ray.example";
        ASSERT_TRUE(m.put(r.uid(), f).ok());
      }
    }
  }
  RunReport second;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &second), 0) << ::testing::PrintToString(second.log);
  const std::vector<std::string> now = {"Fox/Al/fox@example.com", "Kim/Sam/sam@acme.example", "Ray/Jo/jo@ray.example"};
  EXPECT_EQ(textPeople(), now);
  EXPECT_EQ(memPeople(), now);
  // The translator's own field outside the map survived the modify of its record.
  testing_translator::TextStore t = text();
  for (const auto& row : t.rows) {
    if (!row.empty() && row[0] == "Kim") {
      EXPECT_EQ(row[size_t(t.column("Company"))], "Acme");
    }
  }

  RunReport third;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &third), 0) << ::testing::PrintToString(third.log);
  EXPECT_EQ(third.writes[0] + third.writes[1], 0u);
}

// Unattended, a field changed on both sides goes to side A (the translator) and the loser is kept in the
// conflict journal; a change against a delete restores the record.
TEST_F(TranslatorRoad, AConflictKeepsItsLoserAndAChangeBeatsADelete) {
  writeText("Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n"
            "Lee\tPat\t\tlee@example.com\t\t\t\n"
            "Kim\tSam\t\tkim@example.com\t\t\t\n");
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &first), 0) << ::testing::PrintToString(first.log);
  {
    testing_translator::TextStore t = text();
    for (auto& row : t.rows) {
      if (row[0] == "Kim") row[3] = "sam@xlat.example";
      if (row[0] == "Lee") row[5] = "changed here";
    }
    ASSERT_TRUE(t.save(text_));
    memlink::Store m = mem();
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (r.deleted()) continue;
      if (r.value("Last") == "Kim") {
        memlink::Fields f = r.fields();
        f["Email"] = "sam@mem.example";
        ASSERT_TRUE(m.put(r.uid(), f).ok());
      } else if (r.value("Last") == "Lee") {
        ASSERT_TRUE(m.remove(r.uid()).ok());
      }
    }
  }
  RunReport second;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &second), 0) << ::testing::PrintToString(second.log);
  EXPECT_EQ(memPeople(), (std::vector<std::string>{"Kim/Sam/sam@xlat.example", "Lee/Pat/lee@example.com"}));
  EXPECT_EQ(textPeople(), memPeople());
  auto map = pairFieldMap(*store_, contacts_);
  ASSERT_TRUE(map.ok());
  auto conflicts = loadConflicts(store_->db(), contacts_, "default", map->map.slots.size());
  ASSERT_TRUE(conflicts.ok()) << conflicts.error().text();
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ((*conflicts)[0].loserSide, 1);
  EXPECT_NE(::testing::PrintToString((*conflicts)[0].loser).find("sam@mem.example"), std::string::npos);
}

// An empty translator store is an empty snapshot: on a pair with history, what it would delete on the other
// side is held by the delete guard, never carried out unattended.
TEST_F(TranslatorRoad, AnEmptiedStoreIsHeldByTheDeleteGuard) {
  std::string rows = "Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n";
  for (int i = 0; i < 12; ++i) rows += "P" + std::to_string(i) + "\tX\t\t\t\t\t\n";
  writeText(rows);
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &first), 0) << ::testing::PrintToString(first.log);
  ASSERT_EQ(memPeople().size(), 12u);
  writeText("Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n");
  RunReport emptied;
  runPairStandalone(*store_, contacts_, "default", {}, &emptied);
  EXPECT_EQ(memPeople().size(), 12u) << ::testing::PrintToString(emptied.log);
  EXPECT_GT(emptied.held, 0u);
}

// A translator whose module is gone, or an engine without its record store, fails the pair once with 4107
// naming the missing file; nothing is read or written.
TEST_F(TranslatorRoad, AMissingModuleFailsThePairNamingIt) {
  const std::string copy = root() + "/Gone.dll";
  ASSERT_TRUE(platform::fs::copyFile(bin() + "/TestXlat.dll", copy, false).ok());
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Lee"}}).ok());
  }
  struct Case {
    std::string module, removed, named;
  } cases[] = {
      {copy, copy, "Gone.dll"},
      {bin() + "/TestXlat.dll", root() + "/bin/CVTIF32.DLL", "CVTIF32.DLL"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registerTranslator(*store_, c.module, bin() + "/testxlat.itb").ok());
    ASSERT_TRUE(platform::fs::deleteFile(c.removed).ok());
    RunReport report;
    EXPECT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &report), 4107);
    ASSERT_EQ(report.log.size(), 1u) << ::testing::PrintToString(report.log);
    EXPECT_NE(report.log.back().find(c.named), std::string::npos) << report.log.back();
    EXPECT_FALSE(platform::fs::attributes(text_).exists);
    EXPECT_EQ(memPeople().size(), 1u);
  }
}

// Calendar: appointments matched by their key, a moved one carried over, a quiet run after.
TEST_F(TranslatorRoad, CalendarBothWays) {
  writeText("Date\tTime\tEndDate\tEndTime\tTitle\tNotes\n"
            "20260105\t0900\t20260105\t1000\tStandup\t\n"
            "20260106\t1200\t20260106\t1300\tLunch\tcanteen\n");
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"StartDate", "20260105"}, {"StartTime", "0900"}, {"EndDate", "20260105"},
                       {"EndTime", "1000"}, {"Subject", "Standup"}}).ok());
    ASSERT_TRUE(m.add({{"StartDate", "20260107"}, {"StartTime", "1500"}, {"Subject", "Review"}}).ok());
  }
  auto subjects = [&] {
    std::vector<std::string> out;
    memlink::Store m = mem();
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (!r.deleted()) out.push_back(std::string(r.value("StartDate").value_or("")) + " " + std::string(r.value("Subject").value_or("")));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto titles = [&] {
    std::vector<std::string> out;
    testing_translator::TextStore t = text();
    for (const auto& row : t.rows) {
      if (!row[0].empty()) out.push_back(row[size_t(t.column("Date"))] + " " + row[size_t(t.column("Title"))]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  RunReport first;
  ASSERT_EQ(runPairStandalone(*store_, calendar_, "default", {}, &first), 0) << ::testing::PrintToString(first.log);
  const std::vector<std::string> all = {"20260105 Standup", "20260106 Lunch", "20260107 Review"};
  EXPECT_EQ(titles(), all);
  EXPECT_EQ(subjects(), all);
  {
    testing_translator::TextStore t = text();
    for (auto& row : t.rows) {
      if (row[size_t(t.column("Title"))] == "Lunch") row[size_t(t.column("Date"))] = "20260108";
    }
    ASSERT_TRUE(t.save(text_));
  }
  RunReport moved;
  ASSERT_EQ(runPairStandalone(*store_, calendar_, "default", {}, &moved), 0) << ::testing::PrintToString(moved.log);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"20260105 Standup", "20260107 Review", "20260108 Lunch"}));
  EXPECT_EQ(moved.writes[0], 0u);
  RunReport quiet;
  ASSERT_EQ(runPairStandalone(*store_, calendar_, "default", {}, &quiet), 0) << ::testing::PrintToString(quiet.log);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << ::testing::PrintToString(quiet.log);
}

// A weekly series on MemLink reaches TestXlat, which cannot hold a repeat, as its occurrences inside the fan-out
// window: the engine splits it for a table without a repeat field, the translator (FanItem) for a table with
// one. A quiet run writes nothing; the series moved a week rewrites each occurrence in its row; an occurrence
// deleted in the translator's store leaves its date out of MemLink's series; the run after writes nothing, and
// no occurrence ever comes back to MemLink as an event of its own.
TEST_F(TranslatorRoad, AWeeklySeriesTestXlatCannotHoldIsFannedOut) {
  struct Row {
    const char* name;
    std::string itb;
    const char* splitBy;  // the run log's line naming who split the series
  };
  for (const Row& kind : {Row{"no repeat field: the engine splits", bin() + "/testxlat.itb", ""},
                         Row{"a repeat field: the translator splits", repeatsItb(), "split a series into 4"}}) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(registerTranslator(*store_, bin() + "/TestXlat.dll", kind.itb).ok());
    ASSERT_TRUE(resetPair(*store_, calendar_).ok());
    ASSERT_TRUE(store_->db().exec("DELETE FROM sync_fanout").ok());
    ASSERT_TRUE(platform::fs::deleteFile(mls_).ok() || !platform::fs::attributes(mls_).exists);
    // The store has a repeat column: an occurrence never carries the series' repeat into it.
    writeText("Date\tTime\tEndDate\tEndTime\tTitle\tNotes\tRepeat\n");
    const int32_t monday = lastMonday();
    const std::string seriesUid = addWeeklySeries(monday);
    auto expectRows = [&](int32_t start, const char* title, std::vector<int> weeks) {
      std::vector<std::string> want;
      for (int w : weeks) want.push_back(dateOfDay(start + 7 * w) + " 0900 " + title);
      EXPECT_EQ(calendarRows(), want);
    };
    RunReport first = runCalendar("first");
    EXPECT_EQ(first.writes[0], 4u);
    expectRows(monday, "Standup", {0, 1, 2, 3});
    if (*kind.splitBy) {
      EXPECT_NE(::testing::PrintToString(first.log).find(kind.splitBy), std::string::npos);
    }
    RunReport quiet = runCalendar("quiet");
    EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << ::testing::PrintToString(quiet.log);

    moveSeries(seriesUid, monday + 7);
    const size_t rowsBefore = text().rows.size();
    RunReport moved = runCalendar("moved");
    EXPECT_EQ(moved.writes[0], 4u);
    EXPECT_EQ(text().rows.size(), rowsBefore) << "each occurrence rewritten in its row, none added";
    expectRows(monday + 7, "Weekly", {0, 1, 2, 3});

    {
      testing_translator::TextStore t = text();
      for (auto& row : t.rows) {
        if (row[size_t(t.column("Date"))] == dateOfDay(monday + 14)) std::fill(row.begin(), row.end(), "");
      }
      ASSERT_TRUE(t.save(text_));
    }
    RunReport back = runCalendar("occurrence deleted");
    EXPECT_EQ(back.writes[1], 1u);
    {
      memlink::Store m = mem();
      EXPECT_EQ(m.liveCount(), 1u) << "no occurrence came back as an event of its own";
      EXPECT_EQ(m.find(seriesUid)->fields.at(memlink::kRepeatField), weeklyText(monday + 7, {monday + 14}));
    }
    expectRows(monday + 7, "Weekly", {0, 2, 3});
    RunReport third = runCalendar("third");
    EXPECT_EQ(third.writes[0] + third.writes[1], 0u) << ::testing::PrintToString(third.log);
  }
}

// A run ended while the translator splits a series, after it saved the second occurrence and before that write
// was accepted: the rerun writes only the occurrences still missing, each once, none goes to MemLink as an
// event of its own, and the run after writes nothing.
TEST_F(TranslatorRoad, ARunEndedWhileTheTranslatorSplitsASeriesConverges) {
  ASSERT_TRUE(registerTranslator(*store_, bin() + "/TestXlat.dll", repeatsItb()).ok());
  ASSERT_TRUE(platform::fs::writeFile(platform::Home::current().file("cvengine/testxlat.ini"), "saveEach=1\n").ok());
  writeText("Date\tTime\tEndDate\tEndTime\tTitle\tNotes\tRepeat\n");
  const int32_t monday = lastMonday();
  const std::string seriesUid = addWeeklySeries(monday);
  ::setenv("NIMBO_FAULT", "testxlat:write=2:kill-after", 1);
  const ::testing::ToolRun killed = ::testing::runTool("cvengine-sync-run " + std::to_string(calendar_));
  ::unsetenv("NIMBO_FAULT");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
  ASSERT_EQ(calendarRows().size(), 2u);
  RunReport rerun = runCalendar("rerun");
  EXPECT_EQ(rerun.writes[0], 2u) << ::testing::PrintToString(rerun.log);
  std::vector<std::string> want;
  for (int w = 0; w < 4; ++w) want.push_back(dateOfDay(monday + 7 * w) + " 0900 Standup");
  EXPECT_EQ(calendarRows(), want);
  {
    memlink::Store m = mem();
    EXPECT_EQ(m.liveCount(), 1u) << "no occurrence went to MemLink as an event of its own";
    EXPECT_EQ(m.find(seriesUid)->fields.at(memlink::kRepeatField), weeklyText(monday));
  }
  RunReport third = runCalendar("third");
  EXPECT_EQ(third.writes[0] + third.writes[1], 0u) << ::testing::PrintToString(third.log);
}

// A translator that keeps a series whole (a repeat field in its table, CanStoreRepeat 0) gets it as one record
// and stores its repeat: a quiet run writes nothing (the repeat read back is the one written), the series moved
// and renamed on MemLink rewrites that one row, and a new title and an excluded day set in the translator's store
// reach MemLink's series, which stays one series. The run after writes nothing.
TEST_F(TranslatorRoad, AWeeklySeriesTestXlatKeepsWholeStaysOneRecord) {
  ASSERT_TRUE(registerTranslator(*store_, bin() + "/TestXlat.dll", repeatsItb()).ok());
  ASSERT_TRUE(platform::fs::writeFile(platform::Home::current().file("cvengine/testxlat.ini"), "canStoreRepeat=0\n").ok());
  writeText("Date\tTime\tEndDate\tEndTime\tTitle\tNotes\tRepeat\n");
  const int32_t monday = lastMonday();
  const std::string seriesUid = addWeeklySeries(monday);
  RunReport first = runCalendar("first");
  EXPECT_EQ(first.writes[0], 1u);
  EXPECT_EQ(calendarRows(), std::vector<std::string>{dateOfDay(monday) + " 0900 Standup (series)"});
  RunReport quiet = runCalendar("quiet");
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << ::testing::PrintToString(quiet.log);

  moveSeries(seriesUid, monday + 7);
  RunReport moved = runCalendar("moved");
  EXPECT_EQ(moved.writes[0], 1u);
  EXPECT_EQ(text().rows.size(), 1u) << "the series rewritten in its row";
  EXPECT_EQ(calendarRows(), std::vector<std::string>{dateOfDay(monday + 7) + " 0900 Weekly (series)"});

  // The translator's store renames the series and leaves out its third Monday.
  {
    testing_translator::TextStore t = text();
    ASSERT_EQ(t.rows.size(), 1u);
    std::vector<std::string>& row = t.rows[0];
    row[size_t(t.column("Title"))] = "Sync";
    translator::RepeatRecord r;
    ASSERT_TRUE(repeatRecordOf(weeklyText(monday + 7, {monday + 21}), r));
    const auto image = translator::EncodeRepeatImage(r);
    std::string hex;
    auto put = [&](uint8_t b) {
      static const char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xF];
    };
    for (uint8_t b : image) put(b);
    for (int k = 0; k < 32; k += 8) put(uint8_t((uint32_t(monday + 21) >> k) & 0xFF));
    row[size_t(t.column("Repeat"))] = hex;
    ASSERT_TRUE(t.save(text_));
  }
  RunReport back = runCalendar("changed in the translator's store");
  EXPECT_EQ(back.writes[1], 1u);
  {
    memlink::Store m = mem();
    EXPECT_EQ(m.liveCount(), 1u);
    const memlink::Fields f = m.find(seriesUid)->fields;
    EXPECT_EQ(f.at("Subject"), "Sync");
    EXPECT_EQ(f.at(memlink::kRepeatField), weeklyText(monday + 7, {monday + 21}));
  }
  RunReport third = runCalendar("third");
  EXPECT_EQ(third.writes[0] + third.writes[1], 0u) << ::testing::PrintToString(third.log);
}

// A pair made now starts from the data layer's matcher's map; a pair made before keeps its exact map-code one,
// which its history was made with.
TEST_F(TranslatorRoad, NewPairsStartFromTheMatchersMap) {
  connectors::table::FieldList a, b;
  a.sectionType = b.sectionType = 3;
  for (auto [list, label, code] : {std::tuple{&a, "Last", 21020}, std::tuple{&a, "First", 21035},
                                   std::tuple{&b, "Surname", 21020}, std::tuple{&b, "Given", 21030}}) {
    connectors::table::Field f;
    f.label = label;
    f.mapCode = code;
    list->fields.push_back(f);
  }
  auto made = baseFieldMap(store_->db(), contacts_, a, b);
  auto before = baseFieldMap(store_->db(), contacts_ + 1000, a, b);
  ASSERT_TRUE(made.ok() && before.ok());
  EXPECT_EQ(made->slots.size(), 2u);
  EXPECT_EQ(before->slots.size(), 1u);
}

// register-translator refuses what it cannot use, exits 1 naming the file and the reason, and stores nothing.
TEST_F(TranslatorRoad, RegisterTranslatorRefusesBadInputNamingIt) {
  std::string table = *platform::fs::readFile(bin() + "/testxlat.itb", 1 << 20);
  const size_t at = table.find("FIELD=2,");
  ASSERT_NE(at, std::string::npos);
  table.replace(at, 8, "FIELD=9,");
  ASSERT_TRUE(platform::fs::writeFile(root() + "/bad.itb", table).ok());
  struct Case {
    std::string module, itb, says;
  } cases[] = {
      {root() + "/Nowhere.dll", bin() + "/testxlat.itb", "Nowhere.dll: no such translator module"},
      {bin() + "/CVTIF32.DLL", bin() + "/testxlat.itb", "CVTIF32.DLL: has no ordinal 2 (CVImport)"},
      {bin() + "/TestXlat.dll", root() + "/bad.itb", "bad.itb: field-definition table line 17"},
      {bin() + "/TestXlat.dll", root() + "/none.itb", "none.itb"},
  };
  const std::string before = ::testing::runTool("cvengine-tool systems").out;
  ASSERT_NE(before.find("\"TestXlat\"\ttranslator"), std::string::npos) << before;
  for (const Case& c : cases) {
    auto r = ::testing::runTool("cvengine-tool register-translator " + c.module + " " + c.itb);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(::testing::runTool("cvengine-tool systems").out, before) << c.module;
  }
  auto r = ::testing::runTool("cvengine-tool register-translator " + bin() + "/TestXlat.dll " + bin() + "/testxlat.itb");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("unchanged translator system 950 \"TestXlat\" with 2 sections"), std::string::npos) << r.out;
}

// An open that asks to be called again is called again, at most five times in all.
TEST_F(TranslatorRoad, AnOpenAskingAgainIsRepeatedAtMostFiveTimes) {
  writeText("Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\nLee\tPat\t\t\t\t\t\n");
  const std::string ini = platform::Home::current().file("cvengine/testxlat.ini");
  for (const auto& [refusals, result] : {std::pair{4, 0}, std::pair{5, 4018}}) {
    ASSERT_TRUE(platform::fs::writeFile(ini, "openAgain=" + std::to_string(refusals) + "\n").ok());
    RunReport report;
    EXPECT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &report), result) << refusals;
    if (result != 0) {
      ASSERT_FALSE(report.log.empty());
      EXPECT_NE(report.log.back().find("code 4023"), std::string::npos) << report.log.back();
    }
  }
}

// A cancel while the translator reads fails the run with 4017 and commits nothing; the translator's own progress
// events never reach the engine's callback (only the engine's phases, each with its 14).
TEST_F(TranslatorRoad, ACancelWhileReadingCommitsNothingAndEventsAreTranslated) {
  std::string rows = "Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n";
  for (int i = 0; i < 6; ++i) rows += "P" + std::to_string(i) + "\tX\t\t\t\t\t\n";
  writeText(rows);
  auto pairs = store_->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  for (int cancelAt : {4, 0}) {
    std::vector<int32_t> events;
    int polls = 0;
    PairRun run;
    for (const SectionPairRow& p : *pairs) {
      if (p.id == contacts_) run.pair = p;
    }
    run.hub = std::make_shared<ServiceHub>(&store_->storage(), storageScope(0, 'A', "default"));
    run.hub->unattended = true;
    run.store = store_.get();
    run.user = "default";
    run.progress = [&](int32_t e, int32_t, int32_t) { events.push_back(e); };
    run.cancelled = [&] { return cancelAt > 0 && ++polls >= cancelAt; };
    store_->storage().beginRun();
    RunReport report;
    const int32_t r = runPair(run, {}, &report);
    store_->storage().rollbackRun();
    const size_t nines = size_t(std::count(events.begin(), events.end(), 9));
    EXPECT_EQ(nines, size_t(std::count(events.begin(), events.end(), 14)));
    for (int32_t foreign : {16, 17, 18, 21}) EXPECT_EQ(std::count(events.begin(), events.end(), foreign), 0) << foreign;
    if (cancelAt > 0) {
      EXPECT_EQ(r, 4017) << ::testing::PrintToString(report.log);
      auto links = loadLinks(store_->db(), contacts_, "default", 0);
      ASSERT_TRUE(links.ok());
      EXPECT_TRUE(links->empty());
      EXPECT_TRUE(memPeople().empty());
    } else {
      EXPECT_EQ(r, 0) << ::testing::PrintToString(report.log);
      EXPECT_EQ(memPeople().size(), 6u);
      // Every record the translator read became a reading step of the run.
      EXPECT_GE(std::count(events.begin(), events.end(), 2), 6);
    }
  }
}

// tables.itb follows engine.db: the pair's map is in it, an unchanged store writes nothing, a changed map keeps
// the previous file as cvengine.bak and carries the stored filters over, and a damaged file is rebuilt without
// being kept as the backup.
TEST_F(TranslatorRoad, TablesItbFollowsEngineDb) {
  // Adding the pair wrote it already: a refresh of an unchanged store writes nothing.
  ASSERT_TRUE(platform::fs::attributes(tablesItbPath()).exists);
  auto first = refreshTablesItb(*store_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->written);
  auto dump = ::testing::runTool("itbtool dump " + tablesItbPath());
  ASSERT_EQ(dump.status, 0) << dump.out;
  EXPECT_NE(dump.out.find("map 1 950/1 -> 952/1 flags 0x82"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("name \"TestXlat Contacts\""), std::string::npos) << dump.out;
  EXPECT_FALSE(refreshTablesItb(*store_)->written);

  const std::vector<uint8_t> filter = {'F', 'I', 'L', 'T', 0, 1, 2, 3};
  {
    translator::TableFile t;
    ASSERT_EQ(t.OpenTableFile(tablesItbPath(), 1), 0) << t.lastErrorText();
    ASSERT_EQ(t.WriteFilterRecord(1, filter), 0) << t.lastErrorText();
    ASSERT_EQ(t.CloseTableFile(), 0);
  }
  const std::string before = *platform::fs::readFile(tablesItbPath(), 1 << 24);
  // A map change (the dialog's or the script's) reaches the file at once, not only at the next run.
  ASSERT_TRUE(mapField(*store_, contacts_, "Notes", "").ok());
  EXPECT_NE(*platform::fs::readFile(tablesItbPath(), 1 << 24), before);
  EXPECT_FALSE(refreshTablesItb(*store_)->written);
  EXPECT_EQ(*platform::fs::readFile(tablesBakPath(), 1 << 24), before);
  {
    translator::TableFile t;
    ASSERT_EQ(t.OpenTableFile(tablesItbPath(), 0), 0) << t.lastErrorText();
    auto kept = t.ReadFilterRecord(1);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, filter);
  }

  ASSERT_TRUE(platform::fs::writeFile(tablesItbPath(), "not a table").ok());
  auto rebuilt = refreshTablesItb(*store_);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_TRUE(rebuilt->written);
  EXPECT_FALSE(rebuilt->rebuilt.empty());
  EXPECT_EQ(*platform::fs::readFile(tablesBakPath(), 1 << 24), before);  // never the damaged file
  EXPECT_EQ(::testing::runTool("itbtool dump " + tablesItbPath()).status, 0);
}

}  // namespace
}  // namespace cvengine::sync
