// Series fanned out into occurrences: dates, the occurrences of a series, exclusions, and what folding a side's
// exported occurrences back into their series gives.
#include "engine/sync/fan_out.h"

#include <gtest/gtest.h>

#include "connectors/common/codes.h"

namespace cvengine::sync {
namespace {

// Start date, end date, subject and the repeat.
FieldMap calendarMap() {
  FieldMap m;
  for (auto [code, type, label] : {std::tuple{17020, 'D', "Start"}, std::tuple{17040, 'D', "End"},
                                   std::tuple{17230, 'A', "Subject"}}) {
    Slot s;
    s.mapCode = code;
    s.type = type;
    s.label[0] = s.label[1] = label;
    m.slots.push_back(s);
  }
  addRepeatSlot(m);
  return m;
}

// Weekly on Mondays (type 2, weekday 2) from `start` to `end`, with exclusions.
std::string weekly(int32_t start, int32_t end, std::vector<int32_t> excluded = {}) {
  std::string t = "2," + std::to_string(start) + "," + std::to_string(end) + ",1,1,0,0,2,0";
  for (int i = 0; i < 7 + 12 + 6; ++i) t += ",0";
  t += "," + std::to_string(excluded.size());
  for (int32_t d : excluded) t += "," + std::to_string(d);
  return t;
}

const int32_t kMonday = dayOfDate("20260105");

TEST(FanOut, DatesAreDayNumbersFrom1900) {
  EXPECT_EQ(dayOfDate("19000101"), 0);
  // Day numbers count from 0 on 19000101, so 20261213 is day 46367, and the conversion back gives
  // the same date text.
  EXPECT_EQ(dayOfDate("20261213"), 46367);
  EXPECT_EQ(dateOfDay(46367), "20261213");
  EXPECT_EQ(dateOfDay(dayOfDate("20240229")), "20240229");
  // An impossible day (February 30), a seven-character text, letters and month 13 are each refused
  // with -1.
  for (const char* bad : {"20260230", "2026013", "abcdefgh", "20261301"}) EXPECT_EQ(dayOfDate(bad), -1) << bad;
}

TEST(FanOut, OccurrencesOfASeriesInsideTheWindow) {
  const FieldMap map = calendarMap();
  // The series runs weekly from day kMonday to kMonday + 28 with week 2 excluded, so its
  // occurrences fall on offsets 0, 7, 21 and 28: 20260105, 20260112, 20260126 and 20260202.
  const Values series = {"20260105", "20260106", "Standup", weekly(kMonday, kMonday + 28, {kMonday + 14})};
  struct Case {
    const char* name;
    FanWindow window;
    std::vector<std::string> dates;
  };
  // Window kMonday + 1 to kMonday + 27 leaves out both the first and the last occurrence, keeping
  // offsets 7 and 21. The third window starts twelve days after the series ends, so it holds none.
  for (const Case& c : {Case{"whole", {0, 100000}, {"20260105", "20260112", "20260126", "20260202"}},
                        Case{"cut at both ends", {kMonday + 1, kMonday + 28 - 1}, {"20260112", "20260126"}},
                        Case{"nothing inside", {kMonday + 40, kMonday + 60}, {}}}) {
    SCOPED_TRACE(c.name);
    const auto occ = occurrencesOf(map, series, c.window);
    std::vector<std::string> dates;
    for (const Occurrence& o : occ) {
      dates.push_back(o.date);
      // Each occurrence carries the series' values, with the start set to its own date.
      EXPECT_EQ(o.values[0], o.date);
      EXPECT_EQ(o.values[1], dateOfDay(dayOfDate(o.date) + 1)) << "the end keeps its distance";
      EXPECT_EQ(o.values[2], "Standup");
      EXPECT_EQ(o.values[3], "") << "an occurrence has no repeat";
    }
    EXPECT_EQ(dates, c.dates);
  }
  // The fourth argument caps how many occurrences are returned.
  EXPECT_EQ(occurrencesOf(map, series, {0, 100000}, 2).size(), 2u) << "the limit holds";
  // A record with an empty repeat comes back as one occurrence on its own start date.
  const auto single = occurrencesOf(map, {"20260105", "", "Once", ""}, {0, 100000});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].date, "20260105");
}

TEST(FanOut, WindowFollowsTheFilters) {
  // The start is 10 days back from 50000. The end lands 30 days on, although calendar-ahead asks
  // for 5.
  const FanWindow w = fanWindow("calendar-back=10;fan-out=30;calendar-ahead=5", 50000);
  EXPECT_EQ(w.from, 49990);
  EXPECT_EQ(w.to, 50030);
  // Empty filters give 365 days back and 730 ahead.
  const FanWindow d = fanWindow("", 50000);
  EXPECT_EQ(d.from, 50000 - 365);
  EXPECT_EQ(d.to, 50000 + 730);
}

TEST(FanOut, ExclusionsAreAddedOnceInOrder) {
  // The series already excludes day 50. Adding 30 and 50 gives 30 and then 50, with 50 listed
  // once.
  EXPECT_EQ(withExclusions(weekly(10, 100, {50}), {30, 50}), weekly(10, 100, {30, 50}));
  EXPECT_EQ(withExclusions("", {30}), "");
}

// A repeat's text goes to a translator's repeat record ("_repBasic") and comes back the same.
TEST(FanOut, RepeatTextAndRecordRoundTrip) {
  // The first text lists its exclusions out of order (week 2 before week 1). The round trip must
  // return them ordered, as withExclusions writes them. The second text is taken as it stands.
  for (const std::string& text : {weekly(kMonday, kMonday + 28, {kMonday + 14, kMonday + 7}),
                                  std::string("12,46000,-1,2,1,0,0,2,0,0,1,0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")}) {
    translator::RepeatRecord r;
    ASSERT_TRUE(repeatRecordOf(text, r)) << text;
    const std::string back = repeatTextOf(r);
    EXPECT_EQ(back, withExclusions(text, {})) << "exclusions in order, each once";
    const auto image = translator::EncodeRepeatImage(r);
    translator::RepeatRecord decoded = translator::DecodeRepeatImage(image);
    // Exclusions are copied from r before comparing, so the encoded image is checked only for the
    // other fields.
    decoded.exclusions = r.exclusions;
    EXPECT_EQ(repeatTextOf(decoded), back);
  }
  translator::RepeatRecord none;
  EXPECT_EQ(repeatTextOf(none), "");
  // A text far too short for a repeat is refused.
  EXPECT_FALSE(repeatRecordOf("2,1,2", none));
}

// Folding a side's exported occurrences into their series, for each way the side may show them.
TEST(FanOut, FoldingTheExportedOccurrences) {
  const FieldMap map = calendarMap();
  const std::string repeat = weekly(kMonday, kMonday + 14);
  const Values series = {"20260105", "20260106", "Standup", repeat};
  // Builds week w's occurrence: a start on kMonday + 7w, an end one day later, the series' subject
  // and no repeat.
  auto child = [&](int week, const char* uid) {
    FanChild c;
    c.date = dateOfDay(kMonday + 7 * week);
    c.uid = uid;
    c.image = {c.date, dateOfDay(kMonday + 7 * week + 1), "Standup", ""};
    return c;
  };
  auto record = [](const FanChild& c, int32_t status = connectors::kExportPresent) {
    SideRecord r;
    r.uid = c.uid;
    r.status = status;
    r.values = c.image;
    return r;
  };
  enum Show { kSame, kAbsent, kDeleted, kChanged };
  struct Case {
    const char* name;
    bool delta;
    Show shown[3];
    std::vector<int32_t> excluded;  // weeks excluded in the series shown; -1: the series is not shown
    bool seriesDeleted;             // a deletion of the series is shown (delta), or the series is gone
    size_t ownRecords;              // records of their own left in the export
  };
  const Case cases[] = {
      {"unchanged snapshot", false, {kSame, kSame, kSame}, {}, false, 0},
      {"one deleted from a snapshot", false, {kSame, kAbsent, kSame}, {1}, false, 0},
      {"one changed", false, {kChanged, kSame, kSame}, {0}, false, 1},
      {"every one deleted", false, {kAbsent, kAbsent, kAbsent}, {-1}, true, 0},
      {"delta, nothing reported", true, {kAbsent, kAbsent, kAbsent}, {-1}, false, 0},
      {"delta, one deleted", true, {kAbsent, kDeleted, kAbsent}, {1}, false, 0},
      {"delta, every one deleted", true, {kDeleted, kDeleted, kDeleted}, {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanParent p;
    p.side = 1;
    // The series is found in the export by this uid after folding.
    p.uid = "~fan:7";
    p.image = series;
    p.stored = true;
    const char* uids[3] = {"10", "11", "12"};
    SideExport exp;
    exp.delta = c.delta;
    // An unrelated record that must stay first and untouched.
    SideRecord other;
    other.uid = "99";
    other.values = {"20260301", "", "Other", ""};
    exp.records.push_back(other);
    for (int w = 0; w < 3; ++w) {
      p.children.push_back(child(w, uids[w]));
      FanChild shown = p.children.back();
      // An absent occurrence is left out of the export, while its child still stays in the parent.
      if (c.shown[w] == kAbsent) continue;
      // A changed subject no longer matches the stored image. The occurrence then stays as its own
      // record, and its week is excluded from the series.
      if (c.shown[w] == kChanged) shown.image[2] = "Moved to Tuesday";
      exp.records.push_back(record(shown, c.shown[w] == kDeleted ? connectors::kExportDeleted
                                                                 : connectors::kExportPresent));
    }
    std::vector<FanParent> parents{p};
    // Folding rewrites exp.records and parents in place.
    const FoldReport r = fold(map, 1, parents, exp);
    size_t own = 0;
    const SideRecord* seriesShown = nullptr;
    // After folding, counts the children's uids still exported as separate records and finds the
    // series record if one was written.
    for (const SideRecord& rec : exp.records) {
      if (rec.uid == "~fan:7") seriesShown = &rec;
      if (rec.uid == "10" || rec.uid == "11" || rec.uid == "12") ++own;
    }
    EXPECT_EQ(own, c.ownRecords);
    EXPECT_EQ(exp.records[0].uid, "99") << "other records stay";
    // When the whole series goes, the parent is dropped. A delta export then shows the series as
    // deleted, while a snapshot simply leaves it out.
    if (c.seriesDeleted) {
      EXPECT_EQ(r.gone, 1u);
      EXPECT_TRUE(parents.empty());
      if (c.delta) {
        ASSERT_NE(seriesShown, nullptr);
        EXPECT_EQ(seriesShown->status, connectors::kExportDeleted);
      } else {
        EXPECT_EQ(seriesShown, nullptr);
      }
      continue;
    }
    // A delta reporting nothing about the occurrences leaves the series out of the export
    // altogether.
    if (!c.excluded.empty() && c.excluded[0] == -1) {
      EXPECT_EQ(seriesShown, nullptr) << "an unreported series is unchanged";
      continue;
    }
    ASSERT_NE(seriesShown, nullptr);
    std::vector<int32_t> days;
    for (int32_t w : c.excluded) days.push_back(kMonday + 7 * w);
    // For example, "one deleted from a snapshot" excludes week 1, so the repeat gains day kMonday
    // + 7. The parent keeps only the children that were not excluded.
    EXPECT_EQ(seriesShown->values[3], withExclusions(repeat, days));
    EXPECT_EQ(parents[0].children.size(), 3 - c.excluded.size());
  }
}

}  // namespace
}  // namespace cvengine::sync
