// File: organizer/connector/setup_paths.h
// Makes the Organizer library reachable: the Organizer and component folders from the Lotus keys of
// HKEY_LOCAL_MACHINE become the process search path "Path" (its old value replaced, not extended), so that
// orgapi32.dll, installed outside the program folder, is found by name.
#pragma once

#include <string>

namespace organizer::connector {

// The Organizer's key and its values, and the component key with the two folders InstallType chooses from.
inline constexpr const char* kOrganizerKey = "SOFTWARE\\Lotus\\Organizer\\99.0";
inline constexpr const char* kComponentsKey = "SOFTWARE\\Lotus\\Components";
// The longest folder value read (a value needing more bytes, its terminator counted, is not read) and the
// longest search path set.
inline constexpr size_t kValueBytes = 259;
inline constexpr size_t kMaxSearchPath = 259;

struct PathsSetup {
  bool ok = false;
  std::string organizerFolder;  // set once the Organizer's "Path" was read, one trailing separator removed
};

// Reads the Organizer's "Path" (at least 3 bytes stored) and "InstallType", then the component folder
// ("LocalPath" for InstallType 0, else "NetworkPath"), and sets "Path" to "<Organizer>;<Components>". Any
// failure (a key or value missing, a search path over kMaxSearchPath characters) leaves "Path" as it was,
// writes a trace line naming what was missing, and answers ok = false.
PathsSetup setupPaths();

}  // namespace organizer::connector
