// The engine's repeat object and the repeat record, both ways, and GetNextDate through the engine.
#include "translator/runtime/repeat_object.h"

#include <gtest/gtest.h>

#include "engine/services.h"

namespace translator {
namespace {

// Every member gets a distinct value so a member that is written to the wrong place shows up. Week
// flags 1 and 5 test the fifth, "last", slot.
RepeatRecord sample() {
  RepeatRecord r;
  r.type = 15;
  r.start = 45290;
  r.end = 46000;
  r.frequency = 2;
  r.days = 1;
  r.dayOfMonth = 3;
  r.month = 4;
  r.weekday = 5;
  r.week = 2;
  r.weekdays = {0, 1, 0, 1, 0, 0, 0};
  r.months = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  r.weeks = {1, 0, 0, 0, 1};
  r.exclusions = {45300, 45400};
  std::snprintf(r.startField.data(), r.startField.size(), "Start Date");
  std::snprintf(r.endField.data(), r.endField.size(), "End Date");
  return r;
}

// The exclusions are compared on their own, in addition to the encoded images.
void expectSame(const RepeatRecord& a, const RepeatRecord& b) {
  EXPECT_EQ(EncodeRepeatImage(a), EncodeRepeatImage(b));
  EXPECT_EQ(a.exclusions, b.exclusions);
}

TEST(RepeatObject, RecordToEngineObjectAndBack) {
  auto object = cvengine::makeRepeat();
  RepeatRecord in = sample();
  ASSERT_EQ(WriteRepeatObject(in, object.get()), 0);
  // Each member landed where the table says.
  int32_t v = 0;
  ASSERT_EQ(object->GetDayOfWeek(&v), S_OK);
  EXPECT_EQ(v, 5);
  // The engine's week pattern has six slots. The record's five fill the first five, and the sixth
  // is written as 0.
  int16_t weeks[6] = {};
  ASSERT_EQ(object->GetWeekPattern(weeks), S_OK);
  EXPECT_EQ(weeks[4], 1);
  EXPECT_EQ(weeks[5], 0);
  RepeatRecord out;
  ASSERT_EQ(ReadRepeatObject(object.get(), out), 0);
  expectSame(in, out);
}

// Only some members are set on the engine object, so the rest read back as the engine's defaults.
// For example, an end that was never set reads as -1.
TEST(RepeatObject, EngineObjectToRecordAndBack) {
  auto object = cvengine::makeRepeat();
  ASSERT_EQ(object->SetRepeatType(4), S_OK);
  ASSERT_EQ(object->SetStartDate(45290), S_OK);
  ASSERT_EQ(object->SetFrequency(1), S_OK);
  ASSERT_EQ(object->SetDayOfWeek(2), S_OK);
  ASSERT_EQ(object->SetWeekOfMonth(5), S_OK);
  const int32_t dates[] = {45320};
  ASSERT_EQ(object->SetExclusionDates(1, dates), S_OK);
  RepeatRecord r;
  ASSERT_EQ(ReadRepeatObject(object.get(), r), 0);
  EXPECT_EQ(r.type, 4);
  EXPECT_EQ(r.end, -1);
  EXPECT_EQ(r.week, 5);
  EXPECT_EQ(r.exclusions, std::vector<int32_t>{45320});
  auto again = cvengine::makeRepeat();
  ASSERT_EQ(WriteRepeatObject(r, again.get()), 0);
  RepeatRecord back;
  ASSERT_EQ(ReadRepeatObject(again.get(), back), 0);
  expectSame(r, back);
}

// Steps the engine's GetNextDate and NextOccurrence side by side for 24 occurrences. GetNextDate
// is given `current` before NextOccurrence moves it on, so both compute from the same day.
TEST(RepeatObject, GetNextDateThroughTheEngine) {
  auto object = cvengine::makeRepeat();
  RepeatRecord r;
  r.type = 4;  // the last Monday of every month
  r.start = 45290;  // 2024-01-01
  r.weekday = 2;
  r.week = 5;
  ASSERT_EQ(WriteRepeatObject(r, object.get()), 0);
  int32_t next = 0, current = -1, expected = 0;
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(object->GetNextDate(current, &next), S_OK);
    ASSERT_EQ(NextOccurrence(r, current, expected), 0);
    EXPECT_EQ(next, expected);
  }
  // A null output pointer gives E_POINTER. Type 9 is not a valid repeat type, so it gives
  // E_INVALIDARG.
  EXPECT_EQ(object->GetNextDate(-1, nullptr), E_POINTER);
  ASSERT_EQ(object->SetRepeatType(9), S_OK);
  EXPECT_EQ(object->GetNextDate(-1, &next), E_INVALIDARG);
}

}  // namespace
}  // namespace translator
