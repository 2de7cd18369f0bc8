// File: outside/cvchoose/include/outside/cvchoose/fixture.h
// Test API of the record-chooser stand-in: its answer (setting "result"), where its two builds are and how to
// put one into a session folder, and the journal of its calls ("ChooseRecords", subject empty, result = the
// answer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::cvchoose {

enum class Build { With, Without };  // with or without the export "ChooseRecords"

class Fixture {
 public:
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Copies a build into folder as "cvchoose.dll" (replacing one there).
  static platform::Result<void> install(Build build, std::string_view folder);
  // What ChooseRecords answers from now on.
  platform::Result<void> setResult(int32_t result);
  platform::Result<std::vector<JournalEntry>> calls() { return control_.journal().entries("ChooseRecords"); }
  Control& control() { return control_; }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::cvchoose
