// Tests of the RRULE, EXDATE and RDATE builders and parsers.
#include "cap/model/cap_recurrence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cap::model {
namespace {

using W = CCAPRecurrence::Weekdays;
using N = CCAPRecurrence::WeekNumbers;

// Turns a possibly null C string into an optional, so that a null result and a built text can be
// compared with EXPECT_EQ by value rather than by pointer.
std::optional<std::string> text(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

// Each row sets all five fields on a fresh recurrence, then compares the built rule; std::nullopt
// stands for a null result.
TEST(CapRecurrence, BuildRRule) {
  struct Row {
    const char* name;
    // As the rows show: 0 is unset, 1 daily, 2 weekly, 3 monthly by date, 4 monthly by weekday and
    // 5 yearly; 6 builds nothing.
    int32_t frequency;
    int32_t interval;
    // Seven flags starting with Sunday, so index 1 is MO and index 5 is FR.
    W days;
    // Five flags for weeks one to four and then the last week, which is written as -1.
    N weeks;
    const char* until;
    std::optional<std::string> expected;
  } rows[] = {
      {"new recurrence", 0, 1, {}, {}, nullptr, std::nullopt},
      {"frequency out of range", 6, 1, {}, {}, nullptr, std::nullopt},
      {"daily", 1, 1, {}, {}, nullptr, "FREQ=DAILY"},
      {"daily, interval and until", 1, 2, {}, {}, "U", "FREQ=DAILY;INTERVAL=2;UNTIL=U"},
      {"weekly Monday and Friday", 2, 1, {0, 1, 0, 0, 0, 1, 0}, {}, nullptr, "FREQ=WEEKLY;BYDAY=MO,FR"},
      {"weekly without days", 2, 1, {}, {}, nullptr, "FREQ=WEEKLY"},
      {"monthly week 3 Thursday", 4, 1, {0, 0, 0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, nullptr, "FREQ=MONTHLY;BYDAY=3TH"},
      {"monthly last Friday", 4, 1, {0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, nullptr, "FREQ=MONTHLY;BYDAY=-1FR"},
      {"monthly first flags only", 4, 1, {1, 0, 1, 0, 0, 0, 0}, {0, 1, 0, 1, 0}, nullptr, "FREQ=MONTHLY;BYDAY=2SU"},
      {"monthly by date without week", 3, 1, {0, 0, 1, 0, 0, 0, 0}, {}, nullptr, "FREQ=MONTHLY"},
      {"yearly ignores days", 5, 3, {1, 1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0}, "20051231", "FREQ=YEARLY;INTERVAL=3;UNTIL=20051231"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPRecurrence rec;
    rec.SetFrequency(r.frequency);
    rec.SetInterval(r.interval);
    rec.SetWeekdays(std::span<const uint8_t, 7>(r.days));
    rec.SetWeekNumbers(std::span<const uint8_t, 5>(r.weeks));
    // A null until leaves UNTIL out of the rule.
    rec.SetUntil(r.until);
    EXPECT_EQ(text(rec.BuildRRule()), r.expected);
  }
}

// Any nonzero 16-bit flag becomes 1; 0x100 would be 0 if it were only narrowed to a byte.
TEST(CapRecurrence, FlagsFromSixteenBitValuesAreNormalised) {
  CCAPRecurrence rec;
  const uint16_t days[7] = {0, 0x100, 0, 0, 0, 7, 0};
  rec.SetWeekdays(std::span<const uint16_t, 7>(days));
  EXPECT_EQ(rec.GetWeekdays(), (W{0, 1, 0, 0, 0, 1, 0}));
}

struct Expect {
  int32_t frequency;
  int32_t interval;
  W days;
  N weeks;
  const char* until;
};

// Rules are applied part by part with no rollback, so a failing row still shows the parts read
// before the failure, such as FREQ=YEARLY before COUNT.
TEST(CapRecurrence, ParseRRule) {
  struct Row {
    const char* name;
    const char* rule;
    bool ok;
    // The fifth-week row shows that BYDAY=5TU is refused, because index 4 means the last week, not
    // the fifth.
    Expect after;  // the state after parsing, also after a failure
  } rows[] = {
      {"last Friday round trip", "FREQ=MONTHLY;BYDAY=-1FR", true, {4, 1, {0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, nullptr}},
      {"second Tuesday", "FREQ=MONTHLY;BYDAY=2TU", true, {4, 1, {0, 0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, nullptr}},
      {"weekday list", "FREQ=WEEKLY;BYDAY=MO,WE,FR", true, {2, 1, {0, 1, 0, 1, 0, 1, 0}, {}, nullptr}},
      {"weekday list ignores unknown pieces", "BYDAY=MO,xx,2TU,SA", true, {0, 1, {0, 1, 0, 0, 0, 0, 1}, {}, nullptr}},
      {"day alone keeps the frequency", "BYDAY=TU", true, {0, 1, {0, 0, 1, 0, 0, 0, 0}, {}, nullptr}},
      {"FREQ after numbered BYDAY overwrites 4", "BYDAY=1MO;FREQ=MONTHLY", true, {3, 1, {0, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, nullptr}},
      {"COUNT fails and FREQ stays", "FREQ=YEARLY;COUNT=5", false, {5, 1, {}, {}, nullptr}},
      {"unknown FREQ value fails", "FREQ=HOURLY", false, {0, 1, {}, {}, nullptr}},
      {"keys are case-sensitive", "freq=DAILY", false, {0, 1, {}, {}, nullptr}},
      {"trailing semicolon", "FREQ=DAILY;", true, {1, 1, {}, {}, nullptr}},
      {"empty part fails", "FREQ=DAILY;;INTERVAL=2", false, {1, 1, {}, {}, nullptr}},
      {"part without = fails", "FREQ=DAILY;INTERVAL", false, {1, 1, {}, {}, nullptr}},
      {"empty value changes nothing", "INTERVAL=", true, {0, 1, {}, {}, nullptr}},
      {"empty value of an unknown key", "COUNT=", true, {0, 1, {}, {}, nullptr}},
      {"interval and until", "FREQ=DAILY;INTERVAL=2;UNTIL=20020101T000000Z", true, {1, 2, {}, {}, "20020101T000000Z"}},
      {"interval that is no number", "INTERVAL=x", true, {0, 0, {}, {}, nullptr}},
      {"fifth week fails and changes nothing", "FREQ=WEEKLY;BYDAY=5TU", false, {2, 1, {}, {}, nullptr}},
      {"empty rule", "", true, {0, 1, {}, {}, nullptr}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPRecurrence rec;
    EXPECT_EQ(CCAPRecurrence::ParseRRule(&rec, r.rule), r.ok);
    EXPECT_EQ(rec.GetFrequency(), r.after.frequency);
    EXPECT_EQ(rec.GetInterval(), r.after.interval);
    EXPECT_EQ(rec.GetWeekdays(), r.after.days);
    EXPECT_EQ(rec.GetWeekNumbers(), r.after.weeks);
    // Both sides go through text(), so an unset until matches nullptr.
    EXPECT_EQ(text(rec.GetUntil()), text(r.after.until));
  }
  // A null recurrence or a null rule text is refused.
  EXPECT_FALSE(CCAPRecurrence::ParseRRule(nullptr, "FREQ=DAILY"));
  CCAPRecurrence rec;
  EXPECT_FALSE(CCAPRecurrence::ParseRRule(&rec, static_cast<const char*>(nullptr)));
}

// Monthly by weekday with interval 2 and until must come back as the same fields after a build and
// a parse.
TEST(CapRecurrence, BuiltRuleParsesBackToTheSameFields) {
  CCAPRecurrence rec;
  rec.SetFrequency(4);
  rec.SetInterval(2);
  rec.SetWeekdays(std::span<const uint8_t, 7>(W{0, 0, 0, 0, 0, 1, 0}));
  rec.SetWeekNumbers(std::span<const uint8_t, 5>(N{0, 0, 0, 0, 1}));
  rec.SetUntil("20021231");
  std::string rule = rec.BuildRRule();
  CCAPRecurrence back;
  ASSERT_TRUE(CCAPRecurrence::ParseRRule(&back, rule));
  EXPECT_EQ(back.GetFrequency(), 4);
  EXPECT_EQ(back.GetInterval(), 2);
  EXPECT_EQ(back.GetWeekdays(), rec.GetWeekdays());
  EXPECT_EQ(back.GetWeekNumbers(), rec.GetWeekNumbers());
  EXPECT_STREQ(back.GetUntil(), "20021231");
}

TEST(CapRecurrence, DateListsAndTheSharedBuffer) {
  CCAPRecurrence rec;
  // True fills EXDATE and false fills RDATE. In "a," the trailing comma yields an empty second
  // date.
  CCAPRecurrence::ParseDateList(&rec, "20020101T100000Z,20020108T100000Z", true);
  CCAPRecurrence::ParseDateList(&rec, "a,", false);
  EXPECT_EQ(rec.GetExDateCount(), 2u);
  EXPECT_EQ(rec.RDates(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(rec.BuildExDateText(), nullptr);  // frequency 0 builds nothing
  rec.SetFrequency(1);
  // The rule is built first, so the next check can show that a later build replaces the shared
  // text.
  ASSERT_NE(rec.BuildRRule(), nullptr);
  EXPECT_EQ(text(rec.BuildExDateText()), "20020101T100000Z,20020108T100000Z");
  EXPECT_EQ(rec.LastText(), "20020101T100000Z,20020108T100000Z");  // the rule is gone from the buffer
  EXPECT_EQ(text(rec.BuildRDateText()), "a,");
  // Even with a frequency, a recurrence without dates builds no date text.
  CCAPRecurrence none;
  none.SetFrequency(1);
  EXPECT_EQ(none.BuildExDateText(), nullptr);
  EXPECT_EQ(none.BuildRDateText(), nullptr);
}

TEST(CapRecurrence, TextsLongerThanTheBufferAreRefused) {
  CCAPRecurrence rec;
  rec.SetFrequency(1);
  // Each date adds 16 characters plus a comma, and the first date has no comma: 30 * 17 - 1.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rec.AddExDate("20020101T100000Z"));  // 30 * 17 - 1 = 509
  EXPECT_EQ(std::string(rec.BuildExDateText()).size(), 509u);
  ASSERT_TRUE(rec.AddExDate("2"));  // 511: still fits
  ASSERT_NE(rec.BuildExDateText(), nullptr);
  ASSERT_TRUE(rec.AddExDate(""));  // 512
  EXPECT_EQ(rec.BuildExDateText(), nullptr);
  EXPECT_EQ(rec.LastText(), "");
  // A 600-character until makes the rule longer than the limit, so no rule is built.
  rec.SetUntil(std::string(600, 'u'));
  EXPECT_EQ(rec.BuildRRule(), nullptr);
}

}  // namespace
}  // namespace cap::model
