// End to end over the exceptions of a repeating appointment: the service holds a weekly series with one
// occurrence deleted (an exclusion date) and one moved (an exception under the series' id, keyed by its date).
// The engine's synchronisation core runs the online connector against MemLink's calendar: the exception arrives
// as an appointment of its own, a local change to it goes back as a Modify of the series' id marked with the
// exception's date, changes of the series on the service (reported before or after its exceptions) keep the
// local exception record, a full resynchronisation duplicates nothing, and a local deletion of the exception
// removes it from the service. After each run the server's rows and the local records are compared field by
// field.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

TEST_F(OnlineEndToEnd, SeriesWithAMovedAndADeletedOccurrenceBothWaysThroughChangesAndAFullResync) {
  pairConnectors();
  auto seeded = fx_.seed(kUser, kApptClass,
                         {{"SUMMARY", "Swim"},
                          {"DTSTART", "20250305T180000"},
                          {"DTEND", "20250305T190000"},
                          {"RRULE", "FREQ=WEEKLY;BYDAY=WE"},
                          {"EXDATE", "20250312T180000,20250319T180000"}});
  ASSERT_TRUE(seeded.ok());
  const std::string series = *seeded;
  // The test reads the request bodies the server received.
  ASSERT_TRUE(fx_.settings().set(outside::nimbo::kSettingJournalBodies, "on").ok());
  // 12 March deleted; 19 March moved to Thursday 20 March.
  ASSERT_TRUE(fx_.seedException(kUser, kApptClass, series, "20250320",
                                {{"SUMMARY", "Swim moved"}, {"DTSTART", "20250320T180000"}, {"DTEND", "20250320T190000"}})
                  .ok());

  cvengine::sync::RunReport first;
  ASSERT_EQ(runSection(kCalendar, &first), 0) << logOf(first);
  std::set<Row> rows = {{"Swim", "20250305", "1800", "20250305", "1900", ""},
                        {"Swim moved", "20250320", "1800", "20250320", "1900", ""}};
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  const std::string repeat = localValue(kCalendar, "Swim", memlink::kRepeatField);
  EXPECT_NE(repeat.find(",2,45726,45733"), std::string::npos) << "12 and 19 March left out: " << repeat;
  EXPECT_EQ(localValue(kCalendar, "Swim moved", memlink::kRepeatField), "") << "the exception is a single appointment";
  const std::string movedUid = localUid(kCalendar, "Swim moved");
  ASSERT_FALSE(movedUid.empty());

  // A local change to the exception goes back under the series' id, marked with the exception's date.
  {
    memlink::Store s = local(kCalendar);
    memlink::Fields f = s.find(movedUid)->fields;
    f["Notes"] = "lane 3";
    ASSERT_TRUE(s.put(movedUid, f).ok());
  }
  const size_t before = clientChanges();
  cvengine::sync::RunReport back;
  ASSERT_EQ(runSection(kCalendar, &back), 0) << logOf(back);
  rows = {{"Swim", "20250305", "1800", "20250305", "1900", ""},
          {"Swim moved", "20250320", "1800", "20250320", "1900", "lane 3"}};
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  auto moved = fx_.item(kUser, kApptClass, series, "20250320");
  ASSERT_TRUE(moved.ok() && *moved);
  EXPECT_FALSE((*moved)->deleted);
  auto changes = fx_.clientChanges();
  ASSERT_TRUE(changes.ok());
  ASSERT_GT(changes->size(), before);
  for (size_t i = before; i < changes->size(); ++i) {
    EXPECT_EQ((*changes)[i].kind, "modify");
    EXPECT_EQ((*changes)[i].id, series) << "the exception and the series' rewrite both name the series";
  }
  bool marked = false;
  for (const auto& r : fx_.requests().valueOr({})) {
    marked = marked || r.body.find("\"N-EXCEPTFLAG\":\"20250320\";\"N-BASEID\":\"" + series + "\";") != std::string::npos;
  }
  EXPECT_TRUE(marked) << "the Modify carries the exception's date and its series' id";
  EXPECT_EQ(fx_.items(kUser, kApptClass)->size(), 2u);

  // Changes on the service: the series is renamed, reported before its exceptions, then given notes, reported
  // after them; the exception is moved half an hour later. The local exception record stays the same record.
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kApptClass, series, {{"SUMMARY", "Swim club"}}).ok());
  ASSERT_TRUE(fx_.editException(kUser, kApptClass, series, "20250320",
                                {{"DTSTART", "20250320T183000"}, {"DTEND", "20250320T193000"}})
                  .ok());
  cvengine::sync::RunReport seriesFirst;
  ASSERT_EQ(runSection(kCalendar, &seriesFirst), 0) << logOf(seriesFirst);
  rows = {{"Swim club", "20250305", "1800", "20250305", "1900", ""},
          {"Swim moved", "20250320", "1830", "20250320", "1930", "lane 3"}};
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  EXPECT_EQ(localUid(kCalendar, "Swim moved"), movedUid) << "not deleted and added again\n" << logOf(seriesFirst);

  ASSERT_TRUE(fx_.settings().set(outside::nimbo::kSettingFetchSeries, "last").ok());
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kApptClass, series, {{"DESCRIPTION", "pool B"}}).ok());
  cvengine::sync::RunReport seriesLast;
  ASSERT_EQ(runSection(kCalendar, &seriesLast), 0) << logOf(seriesLast);
  rows = {{"Swim club", "20250305", "1800", "20250305", "1900", "pool B"},
          {"Swim moved", "20250320", "1830", "20250320", "1930", "lane 3"}};
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  EXPECT_EQ(localUid(kCalendar, "Swim moved"), movedUid) << logOf(seriesLast);

  const size_t sent = clientChanges();
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(runSection(kCalendar, &quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);

  // A full resynchronisation finds both records again and duplicates nothing on either side.
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(runSection(kCalendar, &resync), 0) << logOf(resync);
  EXPECT_EQ(resync.read[0], 2u);
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  EXPECT_EQ(fx_.items(kUser, kApptClass)->size(), 2u);
  EXPECT_EQ(local(kCalendar).liveCount(), 2u);

  // The exception is deleted locally: the series is rewritten without it, and the service drops it.
  {
    memlink::Store s = local(kCalendar);
    ASSERT_TRUE(s.remove(localUid(kCalendar, "Swim moved")).ok());
  }
  cvengine::sync::RunReport removed;
  ASSERT_EQ(runSection(kCalendar, &removed), 0) << logOf(removed);
  rows = {{"Swim club", "20250305", "1800", "20250305", "1900", "pool B"}};
  EXPECT_EQ(serverRows(kCalendar), rows);
  EXPECT_EQ(localRows(kCalendar), rows);
  auto gone = fx_.item(kUser, kApptClass, series, "20250320");
  ASSERT_TRUE(gone.ok() && *gone);
  EXPECT_TRUE((*gone)->deleted);
}

}  // namespace
}  // namespace online_test
