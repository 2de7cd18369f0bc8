/*
 * Drives the appointment time completer through whole records and checks what it hands back. Each
 * test enables it with a field list, puts the record's values in list order, then reads selected
 * fields back. The tests also check the 55 return when the completer is not in use, and the
 * summary lines it passes to the note sink.
 */
#include "translator/runtime/appointment_times.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace translator {
namespace {

// Gives the seven completer fields in the order a record puts them; dateType and timeType switch
// the date and time fields together (for example to 'A' text), while the alarm flag always stays
// 'B'.
std::vector<CompleterField> fields(char dateType = 'D', char timeType = 'T') {
  return {{17020, dateType, "Start Date"}, {17030, timeType, "Start Time"}, {17040, dateType, "End Date"},
          {17050, timeType, "End Time"},   {17080, 'B', "Alarm Flag"},      {17090, dateType, "Alarm Date"},
          {17100, timeType, "Alarm Time"}};
}

TEST(AppointmentTimes, CompletesTheMissingValues) {
  // Each case names the values put by field id, where an id left out is put as null (unknown), and
  // the texts some ids must give back; ids absent from out are not checked.
  const struct {
    const char* name;
    std::map<int32_t, const char*> in;
    std::map<int32_t, std::string> out;
  } kCases[] = {
      {"start only: an end one hour later, wrapping to the next day after 23:00",
       {{17020, "20240310"}, {17030, "2330"}},
       {{17040, "20240311"}, {17050, "0030"}, {17080, "0"}, {17090, ""}, {17100, ""}}},
      {"alarm flag on a 00:10 start: 23:55 the day before",
       {{17020, "20240310"}, {17030, "0010"}, {17080, "1"}},
       {{17090, "20240309"}, {17100, "2355"}, {17040, "20240310"}, {17050, "0110"}}},
      {"untimed with the alarm flag: 08:00 on the start date",
       {{17020, "20240310"}, {17080, "1"}},
       {{17090, "20240310"}, {17100, "0800"}, {17040, ""}, {17050, ""}}},
      {"an end before the start on the same day: start + one hour, at most 23:59",
       {{17020, "20240310"}, {17030, "2330"}, {17040, "20240310"}, {17050, "1000"}},
       {{17040, "20240310"}, {17050, "2359"}}},
      {"no start date: today, everything else dropped",
       {{17030, "1000"}, {17040, "20240310"}},
       {{17020, "20240101"}, {17030, ""}, {17040, ""}, {17100, "0800"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Today and now are fixed, so the case without a start date can expect today's date as its
    // completed start.
    AppointmentTimeCompleter completer(45290, 36000, cvutil::IntlFormat{});  // today 2024-01-01
    auto list = fields();
    ASSERT_TRUE(completer.Enable(list));
    for (const auto& f : list) {
      auto it = c.in.find(f.mapCode);
      // Every one of the seven is put, unknown ones included, so the record is whole before the
      // first Get completes it.
      ASSERT_EQ(completer.Put(f, it == c.in.end() ? nullptr : it->second), 0);
    }
    for (const auto& [code, want] : c.out) {
      std::string got;
      // Every id in out is one of the seven, so the search always finds a field.
      auto f = std::find_if(list.begin(), list.end(), [&](const CompleterField& x) { return x.mapCode == code; });
      ASSERT_EQ(completer.Get(*f, got), 0);
      EXPECT_EQ(got, want) << code;
    }
  }
}

TEST(AppointmentTimes, DisabledUnlessAllSevenAreMappedWithAcceptedTypes) {
  cvutil::IntlFormat format;
  AppointmentTimeCompleter completer(45290, 0, format);
  auto list = fields();
  // Dropping the alarm time leaves only six of the seven, so Enable must refuse.
  list.pop_back();
  EXPECT_FALSE(completer.Enable(list));
  // A refused Enable leaves the completer disabled, so Put and Get both answer 55.
  EXPECT_EQ(completer.Put({17020, 'D', ""}, "20240310"), kCompleterNotInUse);
  std::string out;
  EXPECT_EQ(completer.Get({17020, 'D', ""}, out), kCompleterNotInUse);
  auto wrong = fields();
  wrong[4].type = 'A';  // the alarm flag as text
  // The alarm flag must be 'B', so a text flag disables the completer as well.
  EXPECT_FALSE(completer.Enable(wrong));
  // 'A' text is accepted for every date and time field, so this list enables it.
  ASSERT_TRUE(completer.Enable(fields('A', 'A')));
  // Id 17000 is not one of the seven, so even an enabled completer returns 55 for it.
  EXPECT_EQ(completer.Put({17000, 'A', ""}, "x"), kCompleterNotInUse);
}

TEST(AppointmentTimes, RegionalTextsAndRefusedValuesLeaveSummaryLines) {
  std::vector<std::pair<int32_t, std::string>> notes;
  cvutil::IntlFormat format;  // 12-hour, "MM/DD/YYYY"
  AppointmentTimeCompleter completer(45290, 0, format, [&](int32_t id, const std::string& field, const std::string&) {
    notes.push_back({id, field});
  });
  auto list = fields('A', 'A');
  ASSERT_TRUE(completer.Enable(list));
  // Only some fields are put; the date and the 9:30 PM start are read in the session's regional
  // format.
  ASSERT_EQ(completer.Put(list[0], "3/10/2024"), 0);
  ASSERT_EQ(completer.Put(list[1], "9:30 PM"), 0);
  // Neither this time text nor the "yes" flag can be read, so each is refused and leaves a summary
  // line.
  ASSERT_EQ(completer.Put(list[6], "half past"), 0);
  ASSERT_EQ(completer.Put(list[4], "yes"), 0);
  std::string out;
  // The first Get completes the record: the end is one hour after the start, 21:30 + 1:00 = 22:30,
  // written back in 12-hour form.
  ASSERT_EQ(completer.Get(list[3], out), 0);
  EXPECT_EQ(out, "10:30 PM");
  ASSERT_EQ(completer.Get(list[2], out), 0);
  // The date comes back zero-padded in the format's own pattern.
  EXPECT_EQ(out, "03/10/2024");
  // The sink gets one line per refused value, in put order, with the field's display name.
  EXPECT_EQ(notes, (std::vector<std::pair<int32_t, std::string>>{{4202, "Alarm Time"}, {4203, "Alarm Flag"}}));
  // A put after the completion starts a new record.
  ASSERT_EQ(completer.Put(list[0], "3/11/2024"), 0);
  // The new record has only a start date, so its start time is unknown and comes back empty.
  ASSERT_EQ(completer.Get(list[1], out), 0);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace translator
