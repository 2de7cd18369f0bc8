// File: outside/hslog20/include/outside/hslog20/fixture.h
// Test API of the HotSync log stand-in. Each call is journalled in <home>/outside/hslog20/control.db (call
// "hslog.52", subject the activity in decimal, args the text, result "0" or "0 stamped") and appended as one
// line to "HotSync.log" in the folder of the setting "folder" (the HotSync user's folder, which the HotSync
// runner sets); without that setting only the journal keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::hslog20 {

inline constexpr const char* kLogFile = "HotSync.log";

struct Entry {
  std::string text;
  int32_t activity = 0;
  bool stamped = false;
  bool operator==(const Entry&) const = default;
};

class Fixture {
 public:
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // The folder whose "HotSync.log" receives the lines ("" = none).
  platform::Result<void> setFolder(std::string_view folder);
  // The entries in the order they came.
  platform::Result<std::vector<Entry>> entries();
  // Forgets the journalled entries (the log file stays).
  platform::Result<void> clear() { return control_.journal().clear(); }

  Control& control() { return control_; }
  Journal& journal() { return control_.journal(); }
  Settings& settings() { return control_.settings(); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::hslog20
