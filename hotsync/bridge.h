// File: hotsync/bridge.h
// What the notify module, the conduits and the link server share: the CondRes ids, the exports' function
// types, the creator and section tables, the HotSync window lookup and the text of a library that cannot load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/module/module.h"
#include "platform/ui/types.h"

namespace hotsync {

// ---- CondRes.dll ------------------------------------------------------------------------------------------

inline constexpr const char* kCondResFile = "CondRes.dll";

namespace res {
inline constexpr uint32_t kDatabaseAddress = 3000;  // 3000-3005: database names, in section-table order
inline constexpr uint32_t kProductName = 3014;
inline constexpr uint32_t kCancelled = 3015;
inline constexpr uint32_t kLinkServerFailed = 3019;
inline constexpr uint32_t kHotSyncManagerKey = 3022;
inline constexpr uint32_t kMessageFlagValue = 3024;
inline constexpr uint32_t kNotifyModuleFile = 3030;
inline constexpr uint32_t kConduitRoot = 3033;
inline constexpr uint32_t kUserValue = 3034;
inline constexpr uint32_t kGuidValue = 3037;
inline constexpr uint32_t kPilotRoot = 3039;
inline constexpr uint32_t kEnabledValue = 3040;
inline constexpr uint32_t kCreatorValue = 3041;
inline constexpr uint32_t kRootMissing = 3042;
inline constexpr uint32_t kConflict = 3043;
inline constexpr uint32_t kConflictEnd = 3044;
inline constexpr uint32_t kAppNames = 3045;  // 3045-3050 in application-index order
inline constexpr uint32_t kUnknownDatabase = 3051;
inline constexpr uint32_t kNoHotSyncWindow = 3052;
inline constexpr uint32_t kNotifyMissing = 3057;
inline constexpr uint32_t kNoGetLinkServer = 3058;
inline constexpr uint32_t kNoStartSyncEngine = 3059;
inline constexpr uint32_t kNoPreviousConduit = 3060;
inline constexpr uint32_t kEnded = 3107;
inline constexpr uint32_t kStopped = 3108;
}  // namespace res

// A conduit's result when CondNotify already holds a failure of this HotSync: returned as 0, without a box.
inline constexpr int32_t kPendingFailure = 15017;

// ---- The notify module's exports -----------------------------------------------------------------------

using HsNotifyFn = int32_t (*)(int32_t type, int32_t value);
using GetNotifierVersionFn = int32_t (*)();
using StartSyncEngineFn = int32_t (*)(const char* clsidText, const char* userText, int32_t stop);
using GetLinkServerPtrFn = int32_t (*)(void** out);
using GetNotifyErrorFn = int32_t (*)();
using SetNotifyErrorFn = int32_t (*)(int32_t code);
using GetActiveStatusFn = int32_t (*)();
using SetSyncPropertiesFn = int32_t (*)(void* properties);
using GetSyncPropertiesFn = int32_t (*)(void** out);

// ---- A conduit's exports ---------------------------------------------------------------------------------

// progress: HotSync Manager's progress callback, passed on untouched; properties: its HotSyncProperties.
using OpenConduitFn = int32_t (*)(void* progress, void* properties);
using GetConduitNameFn = int32_t (*)(char* buffer, int32_t size);
using GetConduitVersionFn = int32_t (*)();

inline constexpr int32_t kInterfaceVersion = 512;

// ---- Tables ----------------------------------------------------------------------------------------------

constexpr uint32_t creatorCode(const char (&four)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(four[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(four[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(four[2])) << 8) | static_cast<uint8_t>(four[3]);
}

// One handheld application the product can take over: its creator, its name under "Enable PalmDesktop",
// the database file HotSync Manager's own conduit keeps, and the index of the notify module's status table
// (0 address book, 1 date book, 2 memo pad, 3 to-do list, 4 expense, 5 mail).
struct Application {
  uint32_t creator;
  const char* name;
  const char* databaseFile;
  int index;
};
// nullptr for any other creator (0 included).
const Application* applicationOf(uint32_t creator);

// One section a conduit can run: the database name's CondRes id, the section bit, the log name's CondRes id.
struct Section {
  uint32_t databaseId;
  uint16_t bit;
  uint32_t logId;
};
inline constexpr Section kSections[] = {{3000, 8, 3006},  {3001, 1, 3007},   {3002, 64, 3008},
                                        {3003, 16, 3009}, {3004, 512, 3026}, {3005, 128, 3028}};

// ---- Helpers ---------------------------------------------------------------------------------------------

// String id of module (a loaded resource library; nullptr: none), cut to size - 1 bytes; nullopt when missing.
std::optional<std::string> resString(platform::module::Handle module, uint32_t id, size_t size = 512);

// The message of a library that could not be loaded: "%1: %2" with path as %1 and the system's text as %2,
// or the system's text itself as the pattern when it holds a '%'; cut to 510 bytes.
std::string loadFailureText(std::string_view path, std::string_view systemText);

// The first window of the calling thread whose class is "#32770"; 0 when there is none.
platform::ui::HWND findHotSyncWindow();

// Loads CondRes.dll from the folder of module; on failure shows the load-failure text in a box (unless
// silent) and logs it through the module's session log (reporter). nullptr then.
platform::module::Handle loadCondRes(platform::module::Handle module, bool silent,
                                     void (*reporter)(const char* text));

}  // namespace hotsync
