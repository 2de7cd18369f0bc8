// File: cvutil/hotsync_registry.h
// HotSync Manager's set-up in the current user's registry key "Software\U.S. Robotics\Pilot Desktop": the
// notify module as a HotSync notifier (Notifier<n> values of "HotSync Manager"), the product's conduit keys
// (ApplicationCorvane<App>), disabling other conduits of the same applications, and writing the handheld
// vendor's standard conduit entries back.
//
// Keys are opened in their create form (missing keys on the way are created) unless a function says it only
// opens. Nothing here writes to the session log except GetHotSyncVersion; failures are result codes.
#pragma once

#include <cstdint>
#include <string>

namespace cvutil {

inline constexpr const char* kPilotDesktopKey = "Software\\U.S. Robotics\\Pilot Desktop";
inline constexpr const char* kHotSyncManagerKey = "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager";
inline constexpr const char* kNotifyModuleFile = "CONDNOTIFY.DLL";
// GetHotSyncVersion: HotSync Manager's program file is missing or its resources cannot be read.
inline constexpr int32_t kHotSyncVersionUnreadable = 11;

// Application codes of the handheld sections.
inline constexpr int32_t kAppDateBook = 0;
inline constexpr int32_t kAppAddressBook = 3;
inline constexpr int32_t kAppTodoList = 4;
inline constexpr int32_t kAppMemoPad = 6;
inline constexpr int32_t kAppMail = 7;
inline constexpr int32_t kAppExpense = 9;

// RegisterNotifier for folder + separator (when missing) + "CONDNOTIFY.DLL".
int32_t RegisterSyncNotifier(const char* folder);
// Registers the notifier module at path (which must name a folder): its older entries (values naming a module
// of the same file name) are removed and the lowest of their numbers is reused, else the highest Notifier
// number + 1 (1 when none). 0, or -1 (no folder in the path, key not available, value not written).
int32_t RegisterNotifier(const char* path);
// RemoveNotifier("CONDNOTIFY.DLL").
int32_t UnregisterSyncNotifier();
// Removes up to five Notifier<n> values whose module file name equals fileName (ASCII case ignored; a value
// naming "XCONDNOTIFY.DLL" is another module). The lowest n removed, or -1 when none was.
int32_t RemoveNotifier(const char* fileName);
// 1 and the stored path of the first Notifier value whose module file name is "CONDNOTIFY.DLL"; 0 and an
// empty path when none is; -1 when the key is not available.
int32_t FindSyncNotifier(std::string& path);

// 0 and HotSync Manager's folder (from Core\HotSyncPath) with a trailing separator; -1 when the value is
// absent.
int32_t GetHotSyncPath(std::string& folder);
// 0 with the file version of "HotSync.exe" in that folder (0.0 when the file has no version block). The
// result of GetHotSyncPath when that fails; 11 (reported to the session log) when the program file is missing
// or its resources cannot be read. major and minor are 0 on every failure.
int32_t GetHotSyncVersion(int32_t& major, int32_t& minor);
// True when the "Pilot Desktop" key exists and opens with full access; it is never created.
bool IsPilotDesktopInstalled();
// Writes "DontAskExit" = 1 when ask is 0, else 0. Returns 1 when the key is not available or the earlier
// value was not 1 (absent counts as not 1), else 0.
int32_t SetAskOnExit(int32_t ask);

// The creator DWORD of an application ('date' = 0x64617465 …); 0 for any other code.
uint32_t CreatorForApplication(int32_t code);
// The conduit key name of an application: the product's (vendor false) or the vendor's for HotSync Manager's
// version (vendor true; reads the version). 0, or 3 for an unknown code.
int32_t ConduitKeyName(int32_t code, bool vendor, std::string& name);
// The same for a given major version of HotSync Manager (3 selects the version-3 names).
int32_t ConduitKeyName(int32_t code, bool vendor, int32_t hotSyncMajor, std::string& name);
// Sets "Creator" to 0 in the application's conduit key when that key exists and has a "Module" value (the key
// is never created). 1 when it was disabled, 0 when there was nothing to disable, -1 when the write failed.
int32_t DisableConduitEntry(int32_t code, bool vendor);
// Sets "Creator" to 0 in every Application* key (other than the product's own, and not already 0) whose
// Creator is one of creators. 1 when any entry was disabled, else 0. Keys are only opened, never created.
int32_t DisableOtherConduits(const uint32_t* creators, int32_t count);
// Writes the product's conduit key of the application: Conduit (folder + conduit file), Creator, Directory,
// File0 ("1"/"0"), Integrate 0, Module, Remote0, UserName, GUID, stopping at the first failure. 0; 3 for an
// empty folder or GUID; 1 for an unknown code or a failed write.
int32_t InstallProductConduit(int32_t code, const char* conduitFolder, const char* guid, const char* userName,
                              bool file0);
// Writes the vendor's standard conduit entry of the application back (values in their fixed order). Mail
// and expense reuse the Application* key whose Conduit is the vendor's, else the first free Application0-19.
// 0, or 1 on failure.
int32_t RestoreStandardConduit(int32_t code);

}  // namespace cvutil
