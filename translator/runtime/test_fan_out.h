// File: translator/runtime/test_fan_out.h
// For tests: a fan-out's record held in a map of field texts, with every hand-over kept, and the image of a
// weekly item to fan out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cvutil/day_numbers.h"
#include "translator/runtime/fan_out.h"
#include "translator/runtime/repeat.h"

namespace translator::test_fan_out {

class MapIo : public FanOutIo {
 public:
  std::map<std::string, std::string> fields;
  std::vector<std::map<std::string, std::string>> emitted;
  std::string refused;  // a value whose write fails with 4094

  int32_t Read(const char* name, std::string& value, size_t size) override {
    auto it = fields.find(name);
    if (it == fields.end()) return 4007;
    value = it->second.substr(0, size - 1);
    return value.empty() ? 4001 : 0;
  }
  int32_t Write(const char* name, const std::string& value) override {
    if (!fields.count(name)) return 4007;
    if (!refused.empty() && value == refused) return 4094;
    fields[name] = value;
    return 0;
  }
  int32_t Emit() override {
    emitted.push_back(fields);
    return 0;
  }
};

// The "_repBasic" image of a weekly item on Mondays from 2026-01-05 to 2026-01-19: three occurrences.
inline std::string ThreeMondaysImage() {
  RepeatRecord weekly;
  weekly.type = 2;     // every week on a weekday
  weekly.weekday = 2;  // Monday
  weekly.start = cvutil::DateTextToDayNumber("20260105");
  weekly.end = cvutil::DateTextToDayNumber("20260119");
  const auto image = EncodeRepeatImage(weekly);
  return std::string(image.begin(), image.end());
}

}  // namespace translator::test_fan_out
