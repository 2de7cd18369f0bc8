// File: outside/fesslog/fixture.cpp
// The FeSSLog stand-in's test API.
#include "outside/fesslog/fixture.h"

#include "platform/base/fs.h"
#include "platform/base/path.h"

namespace outside::fesslog {

// Opens the "fesslog" control store in home; any error from it is passed up unchanged.
platform::Result<Fixture> Fixture::open(const platform::Home& home) {
  auto control = Control::open(home, "fesslog");
  if (!control) return control.error();
  return Fixture(std::move(*control));
}

// For ("build/outside/fesslog", Build::Full), this returns build/outside/fesslog/full/FeSSLog.dll;
// Partial gives the partial folder instead.
std::string Fixture::builtFile(std::string_view fesslogBuildDir, Build build) {
  return platform::path::join(platform::path::join(fesslogBuildDir, build == Build::Full ? "full" : "partial"),
                              "FeSSLog.dll");
}

// The copy keeps the name FeSSLog.dll, so a load by that name in folder finds this build.
platform::Result<void> Fixture::install(std::string_view fesslogBuildDir, Build build, std::string_view folder) {
  return platform::fs::copyFile(builtFile(fesslogBuildDir, build), platform::path::join(folder, "FeSSLog.dll"),
                                false);
}

platform::Result<std::vector<JournalEntry>> Fixture::calls(std::string_view call) {
  return control_.journal().entries(call);
}

platform::Result<void> Fixture::clear() { return control_.journal().clear(); }

// Built the same way as the module's GetLogFilePath answer, from the control store folder, so the
// two agree when both use the same home.
std::string Fixture::sessionLogPath() const { return control_.folder() + "/session.log"; }

}  // namespace outside::fesslog
