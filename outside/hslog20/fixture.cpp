// File: outside/hslog20/fixture.cpp
#include "outside/hslog20/fixture.h"

#include "platform/base/text.h"

namespace outside::hslog20 {

platform::Result<Fixture> Fixture::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "hslog20"));
  return Fixture(std::move(control));
}

platform::Result<void> Fixture::setFolder(std::string_view folder) { return settings().set("folder", folder); }

// Each "hslog.52" journal row becomes an entry. Its args are the text, and "0 stamped" as result
// marks a stamped line.
platform::Result<std::vector<Entry>> Fixture::entries() {
  ASSIGN_OR_RETURN(auto rows, control_.journal().entries("hslog.52"));
  std::vector<Entry> out;
  for (const JournalEntry& row : rows) {
    // A subject that does not parse as an integer within int32 range gives activity 0.
    auto activity = platform::text::parseInteger(row.subject, INT32_MIN, INT32_MAX);
    out.push_back({row.args, static_cast<int32_t>(activity.value_or(0)), row.result == "0 stamped"});
  }
  return out;
}

}  // namespace outside::hslog20
