// Fanning repeating items out, over a record held in a map.
#include "translator/runtime/fan_out.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "testing/home.h"
#include "translator/runtime/descriptions.h"

namespace translator {
namespace {

class MapIo : public FanOutIo {
 public:
  std::map<std::string, std::string> fields;
  std::vector<std::map<std::string, std::string>> emitted;
  int32_t Read(const char* name, std::string& value, size_t size) override {
    auto it = fields.find(name);
    if (it == fields.end()) return 4007;
    value = it->second.substr(0, size - 1);
    return value.empty() ? 4001 : 0;
  }
  int32_t Write(const char* name, const std::string& value) override {
    if (!fields.count(name)) return 4007;
    fields[name] = value;
    return 0;
  }
  int32_t Emit() override {
    emitted.push_back(fields);
    return 0;
  }
};

FieldDescription Entry(const char* name, char type, uint32_t flags) {
  FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, name);
  d.type = type;
  d.flags = flags;
  return d;
}

std::string Date(int32_t day) {
  char text[cvutil::kDateTextSize];
  return cvutil::DayNumberToText(day, text);
}

class FanOutTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    a_ = {Entry("StartDate", 'D', 0x10000), Entry("StartTime", 'T', 0x10000), Entry("EndDate", 'D', 0x20000),
          Entry("EndTime", 'T', 0x20000), Entry("AlarmDate", 'D', 0x8000), Entry("AlarmTime", 'T', 0x8000)};
    env_.descriptions.entriesA = a_.data();
    env_.descriptions.fieldCountA = static_cast<int16_t>(a_.size());
    env_.sessionKind = 20;
    env_.contextVersion = 30;
    day_ = 40000;
    io_.fields = {{"StartDate", Date(day_)}, {"StartTime", "0800"}, {"EndDate", Date(day_)},
                  {"EndTime", "0930"},       {"AlarmDate", Date(day_ - 1)}, {"AlarmTime", "0900"}};
    weekly_.type = 1;
    weekly_.frequency = 7;
    weekly_.start = day_;
    weekly_.end = day_ + 14;
  }
  std::vector<FieldDescription> a_;
  TranslatorEnv env_;
  MapIo io_;
  RepeatRecord weekly_;
  int32_t day_ = 0;
};

TEST_F(FanOutTest, EachOccurrenceKeepsItsAlarmTheDayBefore) {
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int32_t occurrence = day_ + 7 * int32_t(i);
    EXPECT_EQ(io_.emitted[i]["StartDate"], Date(occurrence));
    EXPECT_EQ(io_.emitted[i]["EndDate"], Date(occurrence));
    EXPECT_EQ(io_.emitted[i]["AlarmDate"], Date(occurrence - 1));
    EXPECT_EQ(io_.emitted[i]["StartTime"], "0800");
  }
  EXPECT_EQ(env_.recordAction, kActionFan);
  EXPECT_EQ(env_.settingsFlags & 0x8, 0u);  // set only while the fan-out runs
}

TEST_F(FanOutTest, AnEndOnALaterDayMovesWithEachOccurrence) {
  io_.fields["EndDate"] = Date(day_ + 2);
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  EXPECT_EQ(io_.emitted[2]["EndDate"], Date(day_ + 14 + 2));
}

TEST_F(FanOutTest, EveryOccurrenceExcludedWritesNothingAndIsRange) {
  weekly_.exclusions = {day_, day_ + 7, day_ + 14};
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  EXPECT_TRUE(io_.emitted.empty());
  EXPECT_EQ(env_.recordAction, kActionRange);
}

TEST_F(FanOutTest, WithoutUserInterfaceOnlyTheFirstIsWrittenAsAnAdd) {
  env_.settingsFlags = 0x2000;
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 1u);
  EXPECT_EQ(io_.emitted[0]["StartDate"], Date(day_));
  EXPECT_EQ(env_.recordAction, kActionAdd);
}

TEST_F(FanOutTest, ADateFieldWithATimeOfDayKeepsItsTail) {
  io_.fields["StartDate"] = Date(day_) + "1200";
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 3u);
  EXPECT_EQ(io_.emitted[1]["StartDate"], Date(day_ + 7) + "1200");
}

TEST_F(FanOutTest, TheCountTableAndTheRangeLimitTheOccurrences) {
  weekly_.end = -1;
  env_.fanOutCounts[0] = 2;  // daily category
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  EXPECT_EQ(io_.emitted.size(), 2u);

  io_.emitted.clear();
  env_.contextVersion = 25;  // no count table: the caller's limit, inside the range
  env_.rangeFirstDay = day_ + 1;
  env_.rangeLastDay = day_ + 30;
  ASSERT_EQ(FanOut(env_, io_, weekly_, 10), 0);
  ASSERT_EQ(io_.emitted.size(), 4u);
  EXPECT_EQ(io_.emitted[0]["StartDate"], Date(day_ + 7));
}

}  // namespace
}  // namespace translator
