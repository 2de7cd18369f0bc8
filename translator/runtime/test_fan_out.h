// File: translator/runtime/test_fan_out.h
// For tests: a fan-out's record held in a map of field texts, with every hand-over kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "translator/runtime/fan_out.h"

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

}  // namespace translator::test_fan_out
