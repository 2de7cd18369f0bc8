// File: organizer/connector/setup_paths.cpp
#include "organizer/connector/setup_paths.h"

#include <array>
#include <optional>

#include "organizer/connector/trace.h"
#include "platform/base/env.h"
#include "platform/registry/registry.h"

namespace organizer::connector {

namespace reg = platform::reg;

namespace {

// A folder value as text (up to its first NUL) when it is stored in at most kValueBytes bytes; the stored
// size comes with it.
std::optional<std::pair<std::string, uint32_t>> readFolder(const reg::Key& key, const char* name) {
  // The zeroed buffer holds kValueBytes bytes. A value that needs more is not read, and the caller
  // sees nullopt: a Path of 259 characters plus its NUL (260 bytes) gives ok false with no folder.
  std::array<uint8_t, kValueBytes> buffer{};
  reg::QueryResult r = key.queryValue(name, buffer);
  // Only String and ExpandString count; a DWORD or binary value under the same name is treated
  // like a missing one.
  if (r.status != 0 || (r.type != reg::Type::String && r.type != reg::Type::ExpandString)) return std::nullopt;
  // r.size is the stored byte count with any terminator, so "/org\0" (5 bytes) briefly keeps the
  // NUL until the next line cuts the text to "/org".
  std::string text(reinterpret_cast<const char*>(buffer.data()), r.size);
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // The stored size goes back, not the text length, because setupPaths checks the bytes as stored.
  return std::make_pair(std::move(text), r.size);
}

// At most one separator goes: a folder ending in two backslashes keeps one. An empty folder stays
// empty.
void dropOneSeparator(std::string& folder) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
}

// Every caller returns right after this, so the trace names only the first missing piece and
// "Path" is left untouched.
void failed(PathsSetup& out, const std::string& line) {
  out.ok = false;
  traceStep(TraceKind::kLine, line);
}

}  // namespace

PathsSetup setupPaths() {
  PathsSetup out;
  // Starts true; failed() is the only place that turns it false.
  out.ok = true;
  // The scope's End line is written on each of the returns below, after any failure line.
  TraceScope scope("SetupPaths");
  auto org = reg::Key::open(reg::Root::LocalMachine, kOrganizerKey, reg::Access::Read);
  if (!org) {
    failed(out, std::string("Could not Read Organizer 5.0 registry key ") + kOrganizerKey + "\n");
    return out;
  }
  auto path = readFolder(*org, "Path");
  // With the NUL stored, 3 bytes means at least two characters ("/o\0" passes, "/\0" fails).
  // organizerFolder stays empty here.
  if (!path || path->second < 3) {
    failed(out, "Could not Read Organizer 5.0 registry subkey Path\n");
    return out;
  }
  dropOneSeparator(path->first);
  // Stored before the later checks, so a later failure still answers the folder alongside ok
  // false.
  out.organizerFolder = path->first;
  traceStep(TraceKind::kLine, "Organizer Path - " + out.organizerFolder + "\n");
  auto installType = org->getDword("InstallType");
  if (!installType) {
    failed(out, "Could not Read Organizer 5.0 registry subkey InstallType\n");
    return out;
  }
  auto comp = reg::Key::open(reg::Root::LocalMachine, kComponentsKey, reg::Access::Read);
  if (!comp) {
    failed(out, std::string("Could not Read Organizer 5.0 component registry key ") + kComponentsKey + "\n");
    return out;
  }
  // Any non-zero InstallType (7 in the tests) takes NetworkPath. Only the chosen value matters;
  // the other existing does not help.
  auto components = readFolder(*comp, *installType != 0 ? "NetworkPath" : "LocalPath");
  if (!components) {
    failed(out, std::string("Could not Read Organizer 5.0 component registry subkey ") +
                    (*installType != 0 ? "NetworkPath" : "LocalPath") + "\n");
    return out;
  }
  dropOneSeparator(components->first);
  traceStep(TraceKind::kLine, "Component Path - " + components->first + "\n");
  // Two folders of up to 258 characters each may not fit the search path the library is found through; such
  // a path is refused rather than cut.
  std::string searchPath = out.organizerFolder + ";" + components->first;
  // The size counts both folders and the ';'. Two 201-character folders give 403, over 259, so the
  // call fails.
  if (searchPath.size() > kMaxSearchPath) {
    failed(out, "SetEnvironmentVariable (Path) Failed - the search path has " + std::to_string(searchPath.size()) +
                    " characters, more than " + std::to_string(kMaxSearchPath) + "\n");
    return out;
  }
  // Reached only when every step worked. It replaces the variable, and ok is still true from the
  // start.
  platform::env::set("Path", searchPath);
  return out;
}

}  // namespace organizer::connector
