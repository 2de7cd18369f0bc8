// File: connectors/handheld/datebook_codec_test.cpp
// Golden table of the date book: bytes typed from the layout <-> field texts, both ways; packed dates; the
// pack's time rules; the description's location; every record cut short and its count raised.
#include "connectors/handheld/codec_test_fixture.h"

namespace handheld::testing {
namespace {

// The packing keeps the year after 1904 in the top seven bits, the month in the next four and the
// day in the low five. The word is stored high byte first, so 0xF58C is 0xF5 then 0x8C, and 1904 +
// 122 gives 2026.
const Bytes kDate{0xF5, 0x8C};  // 2026-12-12: (122 << 9) | (12 << 5) | 12
// Both times are absent, which unpacks as empty start and end texts and a duration of "0".
const Bytes kNoTimes{0xFF, 0xFF, 0xFF, 0xFF};

// Each test gets a fresh codec that SetUp binds after the base fixture's own SetUp has run.
class DateBook : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    bind(codec_);
  }
  // The base class subobject, which holds shared_, is built before this member, so the codec never
  // sees an unbuilt shared_.
  DateBookCodec codec_{shared_};
};

// Each row holds a name, the record bytes, two numbers, the expected field texts and an empty last
// part. The 0x10 in the private row is what turns field 17 into "1" where 0 gives "0".
TEST_F(DateBook, GoldenTable) {
  // The first row traces as follows: 10:00 to 11:30 gives a duration of 90 in field 7, and
  // "Review(Room 4)" splits at the final '(' into description and location. In the alarm row,
  // 09:00 less the 90 minutes of {90, 0} is 07:30. In the "Early" row, the bytes {0x00, 0x0A} are
  // hour 0 and minute 10, so 30 minutes before is 23:40 on the day before. The advance {2, 2}
  // gives two days earlier, 2026-12-10 at 09:00.
  roundTrip(codec_, {
      {"timed, with a location",
       cat({{0x0A, 0x00},  // start 10:00
            {0x0B, 0x1E},  // end 11:30
            kDate,         // date
            {0x04, 0x00},  // flags: description
            z("Review(Room 4)")}),
       0, 0,
       {{1, "Review"}, {2, "Room 4"}, {3, "20261212"}, {4, "1000"}, {5, "20261212"}, {6, "1130"}, {7, "90"},
        {8, "0"}, {9, ""}, {10, ""}, {11, "None"}, {12, ""}, {17, "0"}},
       {}},
      {"no times", cat({kNoTimes, kDate, {0x04, 0x00}, z("Holiday")}), 0, 0,
       {{3, "20261212"}, {4, ""}, {6, ""}, {7, "0"}}, {}},
      {"private, alarm 90 minutes before 09:00",
       cat({{0x09, 0x00}, {0x0A, 0x00}, kDate,
            {0x44, 0x00},  // flags: alarm, description
            {90, 0},       // advance 90, unit minutes
            z("Dentist")}),
       0x10, 0, {{8, "1"}, {9, "20261212"}, {10, "0730"}, {17, "1"}}, {}},
      {"an alarm 30 minutes before 00:10 falls on the previous day",
       cat({{0x00, 0x0A}, {0x01, 0x0A}, kDate, {0x44, 0x00}, {30, 0}, z("Early")}), 0, 0,
       {{9, "20261211"}, {10, "2340"}}, {}},
      {"an alarm two days before", cat({{0x09, 0x00}, {0x0A, 0x00}, kDate, {0x44, 0x00}, {2, 2}, z("Trip")}), 0, 0,
       {{9, "20261210"}, {10, "0900"}}, {}},
      {"a '*' in the description is kept", cat({kNoTimes, kDate, {0x04, 0x00}, z("Call *urgent* (Office)")}), 0, 0,
       {{1, "Call *urgent* "}, {2, "Office"}}, {}},
      {"a '*' in the location is kept", cat({kNoTimes, kDate, {0x04, 0x00}, z("Meet (Room *5)")}), 0, 0,
       {{1, "Meet "}, {2, "Room *5"}}, {}},
      {"unbalanced parentheses", cat({kNoTimes, kDate, {0x04, 0x00}, z("Plan a) b)")}), 0, 0,
       {{1, "Plan a) b)"}, {2, ""}}, {}},
      {"no final ')'", cat({kNoTimes, kDate, {0x04, 0x00}, z("Lunch (Cafe) today")}), 0, 0,
       {{1, "Lunch (Cafe) today"}, {2, ""}}, {}},
  });
}

// Once field 2 has no mapping, the text is not split at "(" at all, so nothing is lost.
TEST_F(DateBook, AnUnmappedLocationLeavesTheDescriptionWhole) {
  platform::com::ComPtr<IField> location(field(2));
  ASSERT_TRUE(location.get());
  location->SetMapIndex(-1);
  Texts got = unpackAll(codec_, cat({kNoTimes, kDate, {0x04, 0x00}, z("Review(Room 4)")}));
  EXPECT_EQ(got[1], "Review(Room 4)");
  EXPECT_EQ(got[2], "");
}

// The record's flags byte is 0x3C, so the fields come in this order: the repeat block, the
// exception list, the description and then the note.
TEST_F(DateBook, RepeatWithExceptionsAndExtraFieldsInTheNote) {
  const Bytes record = cat({{0x08, 0x00}, {0x09, 0x00}, kDate,
                            {0x3C, 0x00},  // flags: repeat, note, exceptions, description
                            {0x02, 0x00},  // repeat type 2 (weekly), 0
                            {0xFF, 0xFF},  // no end date
                            {0x01, 0x02, 0x00, 0x00},  // every week, on Monday, week starts Sunday, 0
                            {0x00, 0x01},  // one exception
                            {0xF5, 0x9A},  // 2026-12-26
                            z("Standup"), z("Daily call\nContact Name: Ann")});
  Texts got = unpackAll(codec_, record);
  EXPECT_EQ(got[11], "Weekly");
  // Only the note's first line stays in field 12; the "Contact Name:" line's value goes to field
  // 13.
  EXPECT_EQ(got[12], "Daily call");
  EXPECT_EQ(got[13], "Ann");
  // The exception dates come out through repeat(), not through field texts, so they are saved
  // here.
  RepeatFields repeat = codec_.repeat();
  EXPECT_EQ(repeat.exceptions, std::vector<int32_t>{day(2026, 12, 26)});
  // The hook puts the saved repeat state back before packing, so the re-pack can reproduce the
  // exception list byte for byte.
  Bytes packed = packAll(codec_, got, nullptr, [&] { codec_.repeat() = repeat; });
  EXPECT_EQ(str(packed), str(record));

  // Exceptions without a repetition are not written.
  codec_.reset();
  codec_.repeat().exceptions = {day(2026, 12, 26)};
  ASSERT_EQ(codec_.set(3, nullptr, "20261212"), 0);
  Bytes buffer(64);
  SyncRecordInfo info;
  info.buffer = buffer.data();
  info.bufferSize = 64;
  // With no repetition, neither the repeat bit 0x20 nor the exception bit 0x08 is set. The record
  // is 4 time bytes, 2 date bytes, 2 flag bytes and 1 terminator for the empty description: 9
  // bytes.
  ASSERT_EQ(codec_.pack(info), 0);
  EXPECT_EQ(buffer[6], 0x04);
  EXPECT_EQ(info.recordSize, 9u);
}

TEST_F(DateBook, PackedDates) {
  struct Row {
    const char* name;
    uint16_t packed;
    int32_t dayNumber;
  };
  // 0x0021 is year 0, month 1, day 1. 0xFF9F is year 127, month 12, day 31, the last date the
  // format holds. Any part out of range, such as month 13, day 0 or 31 February, reads as day
  // number 0.
  const Row reads[] = {{"1904-01-01", 0x0021, day(1904, 1, 1)},
                       {"no date", 0xFFFF, 0},
                       {"all parts 0", 0x0000, 0},
                       {"month 13", (122 << 9) | (13 << 5) | 1, 0},
                       {"31 February", (122 << 9) | (2 << 5) | 31, 0},
                       {"day 0", (122 << 9) | (12 << 5), 0},
                       {"2031-12-31", 0xFF9F, day(2031, 12, 31)}};
  for (const Row& row : reads) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unpackDate(row.packed), row.dayNumber);
  }
  // Writes clamp to the format's range: later days give 0xFF9F, earlier ones 0x0021, and day
  // number 0 gives 0xFFFF.
  const Row writes[] = {{"1904-01-01", 0x0021, day(1904, 1, 1)},
                        {"2040-01-01 is held at 2031-12-31", 0xFF9F, day(2040, 1, 1)},
                        {"before 1904", 0x0021, day(1900, 6, 1)},
                        {"no date", 0xFFFF, 0}};
  for (const Row& row : writes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(packDate(row.dayNumber), row.packed);
  }
}

TEST_F(DateBook, PackTimeRules) {
  struct Row {
    const char* name;
    Texts texts;
    Bytes times;        // start and end as packed
    Bytes repeat;       // the repeat block, or empty for none
  };
  const std::vector<Row> rows = {
      {"23:00 for 180 minutes: a daily repetition to the next day", {{3, "20261212"}, {4, "2300"}, {7, "180"}},
       {0x17, 0x00, 0x17, 0x3B}, {0x01, 0x00, 0xF5, 0x8D, 0x01, 0x00, 0x00, 0x00}},
      {"23:00 for 60 minutes ends at midnight of the same day", {{3, "20261212"}, {4, "2300"}, {7, "60"}},
       {0x17, 0x00, 0x17, 0x3B}, {}},
      {"10:00 to 11:30", {{3, "20261212"}, {4, "1000"}, {6, "1130"}}, {0x0A, 0x00, 0x0B, 0x1E}, {}},
      {"a whole day from 00:00", {{3, "20261212"}, {4, "0000"}, {7, "1440"}}, {0x00, 0x00, 0x00, 0x00}, {}},
      {"no times", {{3, "20261212"}}, {0xFF, 0xFF, 0xFF, 0xFF}, {}},
      {"over two days", {{3, "20261212"}, {4, "0900"}, {5, "20261214"}, {6, "1000"}}, {0x09, 0x00, 0x17, 0x3B},
       {0x01, 0x00, 0xF5, 0x8E, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes packed = packAll(codec_, row.texts);
    // The checks below index the 8-byte head, so a shorter result must stop the row here.
    ASSERT_GE(packed.size(), 8u);
    EXPECT_EQ(str(Bytes(packed.begin(), packed.begin() + 4)), str(row.times));
    bool repeats = (packed[6] & 0x20) != 0;
    EXPECT_EQ(repeats, !row.repeat.empty());
    if (repeats) {
      // None of these rows sets an alarm, so the repeat block starts right after the flags byte,
      // at offset 8.
      EXPECT_EQ(str(Bytes(packed.begin() + 8, packed.begin() + 16)), str(row.repeat));
    }
  }
  // A record without a date gets today's.
  Bytes packed = packAll(codec_, {{1, "Someday"}});
  // The expected bytes equal kDate, so the fixture's clock gives 2026-12-12.
  EXPECT_EQ(str(Bytes(packed.begin() + 4, packed.begin() + 6)), str(kDate));
}

TEST_F(DateBook, AlarmAdvanceAndLongDescriptions) {
  // 301 minutes is neither whole hours nor days, and one byte holds it only up to 255.
  Bytes packed = packAll(codec_, {{3, "20261212"}, {4, "1000"}, {8, "1"}, {9, "20261212"}, {10, "0459"}});
  ASSERT_GE(packed.size(), 10u);
  EXPECT_EQ(packed[6] & 0x40, 0x40);
  // An alarm at 04:59 for a 10:00 start is 301 minutes ahead, which is written as the 255-minute
  // cap.
  EXPECT_EQ(packed[8], 255);
  EXPECT_EQ(packed[9], 0);

  // Description and location together never exceed 255 characters.
  codec_.reset();
  ASSERT_EQ(codec_.set(1, nullptr, std::string(250, 'd').c_str()), 0);
  // The 250 characters plus the 15 of "Conference room" come to 265, past the 255 limit.
  EXPECT_EQ(codec_.set(2, nullptr, "Conference room"), kCodeCut);
  EXPECT_EQ(codec_.set(1, nullptr, std::string(300, 'd').c_str()), kCodeCut);
}

TEST_F(DateBook, EveryRecordCutShortOrWithItsCountRaisedFailsCleanly) {
  // Flags 0x7C add the alarm {5, 0} to the repeat record, so every optional part is there for
  // cutEverywhere to cut through.
  const Bytes record = cat({{0x08, 0x00}, {0x09, 0x00}, kDate, {0x7C, 0x00}, {5, 0},
                            {0x02, 0x00, 0xFF, 0xFF, 0x01, 0x02, 0x00, 0x00}, {0x00, 0x02, 0xF5, 0x9A, 0xF5, 0x9B},
                            z("Standup (Room 1)"), z("Daily call")});
  cutEverywhere(codec_, record);
  Bytes raised = record;
  // The offset is 4 time bytes, 2 date bytes, 2 flag bytes, 2 alarm bytes and 8 repeat bytes,
  // which is 18: the high byte of the count {0x00, 0x02}, making it 0xFF02.
  raised[18] = 0xFF;  // the exception count: 65,282 dates that are not there
  // The log is cleared so that only this unpack's entries are counted; the damage must be logged
  // exactly once.
  hub_->log().clear();
  int32_t r = 0;
  unpackAll(codec_, raised, 0, 0, &r);
  EXPECT_EQ(r, kCodeRecordDamaged);
  ASSERT_EQ(hub_->log().size(), 1u);
  EXPECT_EQ(hub_->log()[0].messageId, kCodeRecordDamaged);
  EXPECT_NE(hub_->log()[0].text.find("exception dates"), std::string::npos) << hub_->log()[0].text;
}

}  // namespace
}  // namespace handheld::testing
