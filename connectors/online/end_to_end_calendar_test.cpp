// End to end over the calendar: the engine's synchronisation core runs the online connector (CapGate, then the
// CAP server stand-in on loopback) against MemLink's calendar, with single appointments and weekly series whose
// occurrences are deleted (exclusion dates) or moved (an exclusion date and a single appointment on the new
// day) on either side. After each run the server's appointments and the local records are compared field by
// field, and the repeats of the series on both sides.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

// Day numbers (days since 1 January 1900).
constexpr int32_t kMar03 = 45717, kMar10 = 45724, kMar17 = 45731;

// A weekly repeat on Mondays from a day with no end, as MemLink keeps it, with the given exclusion dates.
std::string mondays(int32_t start, std::vector<int32_t> excluded) {
  std::string t = "12," + std::to_string(start) + ",-1,1,1,0,0,0,0,0,1,0,0,0,0,0";
  for (int i = 0; i < 12 + 6; ++i) t += ",0";
  t += "," + std::to_string(excluded.size());
  for (int32_t d : excluded) t += "," + std::to_string(d);
  return t;
}

// Rows: subject, start date, start time, end date, end time, notes.
TEST_F(OnlineEndToEnd, CalendarWithWeeklySeriesBothWaysThenChangesThenAFullResync) {
  pairConnectors();
  ASSERT_TRUE(fx_.seed(kUser, kApptClass,
                       {{"SUMMARY", "Dentist"}, {"DTSTART", "20250310T090000"}, {"DTEND", "20250310T100000"}})
                  .ok());
  // A weekly series on Wednesdays whose occurrence of 12 March was deleted on the service.
  ASSERT_TRUE(fx_.seed(kUser, kApptClass,
                       {{"SUMMARY", "Yoga"},
                        {"DTSTART", "20250305T180000"},
                        {"DTEND", "20250305T190000"},
                        {"RRULE", "FREQ=WEEKLY;BYDAY=WE"},
                        {"EXDATE", "20250312T180000"}})
                  .ok());
  ASSERT_TRUE(fx_.seed(kUser, kApptClass,
                       {{"SUMMARY", "Conference"}, {"DTSTART", "20250314T000000"}, {"DTEND", "20250314T235959"},
                        {"N-ALLDAY", "1"}})
                  .ok());
  {
    memlink::Store s = local(kCalendar);
    ASSERT_TRUE(s.add({{"Subject", "Review"}, {"StartDate", "20250311"}, {"StartTime", "1400"}, {"EndDate", "20250311"},
                       {"EndTime", "1500"}, {"Notes", "room 4"}})
                    .ok());
    // A weekly series on Mondays whose occurrence of 10 March was deleted locally.
    ASSERT_TRUE(s.add({{"Subject", "Standup"}, {"StartDate", "20250303"}, {"StartTime", "0900"}, {"EndDate", "20250303"},
                       {"EndTime", "0930"}, {memlink::kRepeatField, mondays(kMar03, {kMar10})}})
                    .ok());
    ASSERT_TRUE(s.add({{"Subject", "Holiday"}, {"StartDate", "20250313"}}).ok());  // all day: no times
  }
  cvengine::sync::RunReport firstRun;
  ASSERT_EQ(runSection(kCalendar, &firstRun), 0) << logOf(firstRun);
  const std::set<Row> first = {{"Dentist", "20250310", "0900", "20250310", "1000", ""},
                               {"Yoga", "20250305", "1800", "20250305", "1900", ""},
                               {"Review", "20250311", "1400", "20250311", "1500", "room 4"},
                               {"Standup", "20250303", "0900", "20250303", "0930", ""},
                               {"Conference", "20250314", "", "", "", ""},
                               {"Holiday", "20250313", "", "", "", ""}};
  EXPECT_EQ(serverRows(kCalendar), first);
  EXPECT_EQ(localRows(kCalendar), first);
  EXPECT_EQ(firstRun.writes[0] + firstRun.writes[1], 6u) << logOf(firstRun);
  EXPECT_EQ(serverValue(kCalendar, "Holiday", "N-ALLDAY"), "1") << "a local appointment without times is all day";
  EXPECT_EQ(serverValue(kCalendar, "Holiday", "DTSTART"), "20250313T000000");
  // The local side keeps no type: the service gets the first of the 28 types, which reads back as its name.
  EXPECT_EQ(serverValue(kCalendar, "Review", "CATEGORIES"), "10");
  // The series crossed as weekly series with their deleted occurrences.
  EXPECT_EQ(serverValue(kCalendar, "Standup", "RRULE"), "FREQ=WEEKLY;BYDAY=MO");
  EXPECT_NE(serverValue(kCalendar, "Standup", "EXDATE").find("20250310"), std::string::npos)
      << serverValue(kCalendar, "Standup", "EXDATE");
  const std::string yoga = localValue(kCalendar, "Yoga", memlink::kRepeatField);
  EXPECT_EQ(yoga.substr(0, yoga.find(',')), "12") << yoga;
  EXPECT_NE(yoga.find(",1,45726"), std::string::npos) << "12 March left out: " << yoga;

  // Local side: the Standup of 17 March moves to 18 March (left out of the series, a single appointment on the
  // new day) and Review's notes change. Service side: the Yoga of 19 March moves to 20 March in the same way,
  // and the Dentist moves an hour later.
  {
    memlink::Store s = local(kCalendar);
    std::string standup = localUid(kCalendar, "Standup");
    memlink::Fields f = s.find(standup)->fields;
    f[memlink::kRepeatField] = mondays(kMar03, {kMar10, kMar17});
    ASSERT_TRUE(s.put(standup, f).ok());
    ASSERT_TRUE(s.add({{"Subject", "Standup moved"}, {"StartDate", "20250318"}, {"StartTime", "0900"},
                       {"EndDate", "20250318"}, {"EndTime", "0930"}})
                    .ok());
    std::string review = localUid(kCalendar, "Review");
    f = s.find(review)->fields;
    f["Notes"] = "room 5";
    ASSERT_TRUE(s.put(review, f).ok());
  }
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kApptClass, serverId(kCalendar, "Yoga"),
                                    {{"EXDATE", "20250312T180000,20250319T180000"}})
                  .ok());
  ASSERT_TRUE(fx_.seed(kUser, kApptClass,
                       {{"SUMMARY", "Yoga moved"}, {"DTSTART", "20250320T180000"}, {"DTEND", "20250320T190000"}})
                  .ok());
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kApptClass, serverId(kCalendar, "Dentist"),
                                    {{"DTSTART", "20250310T100000"}, {"DTEND", "20250310T110000"}})
                  .ok());
  cvengine::sync::RunReport second;
  ASSERT_EQ(runSection(kCalendar, &second), 0) << logOf(second);
  const std::set<Row> changed = {{"Dentist", "20250310", "1000", "20250310", "1100", ""},
                                 {"Yoga", "20250305", "1800", "20250305", "1900", ""},
                                 {"Yoga moved", "20250320", "1800", "20250320", "1900", ""},
                                 {"Review", "20250311", "1400", "20250311", "1500", "room 5"},
                                 {"Standup", "20250303", "0900", "20250303", "0930", ""},
                                 {"Standup moved", "20250318", "0900", "20250318", "0930", ""},
                                 {"Conference", "20250314", "", "", "", ""},
                                 {"Holiday", "20250313", "", "", "", ""}};
  EXPECT_EQ(serverRows(kCalendar), changed);
  EXPECT_EQ(localRows(kCalendar), changed);
  const std::string exdate = serverValue(kCalendar, "Standup", "EXDATE");
  EXPECT_NE(exdate.find("20250310"), std::string::npos) << exdate;
  EXPECT_NE(exdate.find("20250317"), std::string::npos) << exdate;
  EXPECT_NE(localValue(kCalendar, "Yoga", memlink::kRepeatField).find(",2,45726,45733"), std::string::npos)
      << localValue(kCalendar, "Yoga", memlink::kRepeatField);

  const size_t sent = clientChanges();
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(runSection(kCalendar, &quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);

  // An exception of the Yoga series on the service (the occurrence of 26 March an hour later, held under the
  // series' id) arrives as an appointment of its own; a local change to it goes back to the service's exception.
  ASSERT_TRUE(fx_.seedException(kUser, kApptClass, serverId(kCalendar, "Yoga"), "20250326",
                                {{"SUMMARY", "Yoga late"}, {"DTSTART", "20250326T190000"}, {"DTEND", "20250326T200000"}})
                  .ok());
  cvengine::sync::RunReport instance;
  ASSERT_EQ(runSection(kCalendar, &instance), 0) << logOf(instance);
  EXPECT_EQ(localValue(kCalendar, "Yoga late", "StartTime"), "1900");
  {
    memlink::Store s = local(kCalendar);
    std::string late = localUid(kCalendar, "Yoga late");
    ASSERT_FALSE(late.empty());
    memlink::Fields f = s.find(late)->fields;
    f["Notes"] = "bring a mat";
    ASSERT_TRUE(s.put(late, f).ok());
  }
  cvengine::sync::RunReport instanceBack;
  ASSERT_EQ(runSection(kCalendar, &instanceBack), 0) << logOf(instanceBack);
  EXPECT_EQ(serverValue(kCalendar, "Yoga late", "DESCRIPTION"), "bring a mat");
  auto late = fx_.item(kUser, kApptClass, serverId(kCalendar, "Yoga"), "20250326");
  ASSERT_TRUE(late.ok() && *late);
  EXPECT_EQ(serverRow(**late, kCalendar), (Row{"Yoga late", "20250326", "1900", "20250326", "2000", "bring a mat"}));

  // The service deletes the Yoga series with its exception; the local side deletes the Standup series.
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kApptClass, serverId(kCalendar, "Yoga")).ok());
  {
    memlink::Store s = local(kCalendar);
    ASSERT_TRUE(s.remove(localUid(kCalendar, "Standup")).ok());
  }
  cvengine::sync::RunReport third;
  ASSERT_EQ(runSection(kCalendar, &third), 0) << logOf(third);
  const std::set<Row> remaining = {{"Dentist", "20250310", "1000", "20250310", "1100", ""},
                                   {"Yoga moved", "20250320", "1800", "20250320", "1900", ""},
                                   {"Review", "20250311", "1400", "20250311", "1500", "room 5"},
                                   {"Standup moved", "20250318", "0900", "20250318", "0930", ""},
                                   {"Conference", "20250314", "", "", "", ""},
                                   {"Holiday", "20250313", "", "", "", ""}};
  EXPECT_EQ(serverRows(kCalendar), remaining);
  EXPECT_EQ(localRows(kCalendar), remaining);

  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(runSection(kCalendar, &resync), 0) << logOf(resync);
  EXPECT_EQ(resync.read[0], 6u);
  EXPECT_EQ(resync.writes[0] + resync.writes[1], 0u) << "the links are re-attached, nothing rewritten\n" << logOf(resync);
  EXPECT_EQ(serverRows(kCalendar), remaining);
  EXPECT_EQ(localRows(kCalendar), remaining);
  EXPECT_EQ(fx_.items(kUser, kApptClass)->size(), 6u);
  EXPECT_EQ(local(kCalendar).liveCount(), 6u);
}

}  // namespace
}  // namespace online_test
