// File: desktop/conduits.h
// The product's four handheld conduits as HotSync Manager knows them: which handheld pairs of the engine are
// enabled, the option masks for the engine's settings dialog, the check that brings the conduit keys under
// HKCU\Software\U.S. Robotics\Pilot Desktop in line with the enabled pairs, and the reset of every HotSync
// user's setting for a changed conduit through UserData.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "platform/base/result.h"

namespace nimbodesk {

inline constexpr const char* kPilotDesktopKey = "Software\\U.S. Robotics\\Pilot Desktop";
// The name of the engine's handheld pairs (compared ignoring ASCII case).
inline constexpr const char* kHandheldPairName = "PalmPilot Organizer";
// A user's conduit setting that the reset leaves alone.
inline constexpr int32_t kUserSettingKept = 0x100000;

struct HandheldApp {
  const char* key;       // sub-key of the "Pilot Desktop" key
  uint32_t creator;      // four letters, the first in the high byte
  uint16_t sectionType;  // the engine's section type
  bool enabledBefore = false;
  bool enabledAfter = false;
  bool keyPresent = false;
  bool changed = false;
};

using HandheldApps = std::array<HandheldApp, 4>;

// The table with every flag clear: to-do list, address book, date book, memo pad.
HandheldApps handheldApps();

// Marks (before or after) each entry whose section type is that of an enabled handheld pair.
void markEnabledPairs(HandheldApps& apps, const std::vector<connectors::SyncPairEntry>& pairs, bool after);

// Reads every pair of the engine (GetPairCount, GetPair). Errors: the engine code's text, naming the pair.
platform::Result<std::vector<connectors::SyncPairEntry>> readPairs(const connectors::EngineApi& api);

struct OptionMasks {
  uint64_t show = 0;
  uint64_t hide = 0x500;
  bool operator==(const OptionMasks&) const = default;
};

// The masks from the [Options] switches: option(key) gives a switch's value, nullopt when absent. A value other
// than "0" (absence included) is on; "ShowFilters" on hides the filter page.
OptionMasks optionMasks(const std::function<std::optional<std::string>(std::string_view key)>& option);

// Checks the product's conduit keys against the enabled-after flags and the program folder (with or without a
// trailing '/'): a key is deleted (and its entry marked changed) when its pair is no longer enabled, or when
// its "Conduit" is missing or does not lie in the program folder or below it (conduits are installed beside
// the program), or its "Creator" is missing or 0. A difference between enabled before and after also counts.
// Returns whether anything changed; false when the "Pilot Desktop" key is missing. Registry errors while
// reading an entry skip it.
bool checkConduitRegistration(HandheldApps& apps, std::string_view programFolder);

// For each changed entry, for every HotSync user: reads the user's setting for the creator and, unless it is
// already kUserSettingKept (that user is skipped and the walk goes on), sets it to 0 and saves it. The walk
// stops at the first failing call: errc::kReadFault (a read: 102, 103, 115) or errc::kWriteFault (113, 117)
// naming the call, the user and its result. Returns how many settings were reset.
platform::Result<int> resetUserConduitSettings(const HandheldApps& apps);

}  // namespace nimbodesk
