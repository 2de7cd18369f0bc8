// File: desktop/takeover.h
// Another vendor's handheld product may have replaced the HotSync conduits: its keys under
// HKCU\Software\U.S. Robotics\TrueSync keep the original "Conduit" paths of Component0-3, and the HotSync keys
// of the same names are left with an empty (or single-blank) "Conduit". The check finds that; the restore puts
// the paths back, removes the other product's keys and restarts HotSync Manager when it runs.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/registry/registry.h"

namespace nimbodesk {

inline constexpr const char* kTrueSyncKey = "Software\\U.S. Robotics\\TrueSync";
// The result of deleting a key tree with an empty name.
inline constexpr uint32_t kBadKeyName = 1010;

struct TakeoverEntry {
  std::string key;      // "Component0" …
  std::string conduit;  // the path the other product kept (at most 259 bytes)
  bool flagged = false;
};

struct Takeover {
  bool found = false;  // the TrueSync key exists and at least one entry is flagged
  std::array<TakeoverEntry, 4> entries;
};

Takeover checkTakeover();

// Deletes parent's sub-key name with everything below it. An empty name gives kBadKeyName; a missing key
// errc::kNotFound.
platform::Result<void> deleteKeyTree(platform::reg::Key& parent, std::string_view name);

// Writes the flagged entries' paths back, deletes "Pilot Desktop\ApplicationTrueSync" and "TrueSync" (each
// when present), then restarts HotSync Manager when it runs. Errors name the key or the restart's failure.
platform::Result<void> restoreTakeover(const Takeover& takeover);

}  // namespace nimbodesk
