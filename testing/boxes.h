// File: testing/boxes.h
// The message boxes a test's code showed, read from the current home's record of the headless windows.
#pragma once

#include <string>
#include <vector>

#include "platform/base/home.h"
#include "platform/ui/record.h"

namespace testing {

// The texts of the boxes recorded after the first `seen` lines of the record; seen moves past them, so each
// call gives the boxes shown since the last one.
inline std::vector<std::string> newBoxTexts(size_t& seen) {
  std::vector<std::string> out;
  auto record = platform::ui::readRecord(platform::Home::current().file("ui/record"));
  if (!record) return out;
  for (size_t i = seen; i < record->size(); ++i)
    if ((*record)[i].event == "box") out.push_back((*record)[i].field("text").value_or(""));
  seen = record->size();
  return out;
}

}  // namespace testing
