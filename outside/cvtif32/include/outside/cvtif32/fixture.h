// File: outside/cvtif32/include/outside/cvtif32/fixture.h
// Test API of the record-store stand-in: its control store (fault rules "cvtif.<name>", journal) and where
// the library is.
//
// Journal rows: call "cvtif.<name>"; subject = the field name or unique id the call names; args = the other
// arguments as "name=value" pairs; result = the returned value, then what the call handed out.
#pragma once

#include <string>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::cvtif32 {

class Fixture {
 public:
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  Faults& faults() { return control_.faults(); }
  Journal& journal() { return control_.journal(); }
  Control& control() { return control_; }
  // Journal rows of one call ("cvtif.<name>"), or all.
  platform::Result<std::vector<JournalEntry>> calls(std::string_view call = {}) { return control_.journal().entries(call); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::cvtif32
