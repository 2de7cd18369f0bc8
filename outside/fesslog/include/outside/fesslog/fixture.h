// File: outside/fesslog/include/outside/fesslog/fixture.h
// Test API of the FeSSLog stand-in: where its two builds are, how to put one where a module will find it, and
// the journal of the calls it answered.
//
// Journal rows (control store <home>/outside/fesslog/control.db): call = the entry name ("FeSSLog_Error"),
// "load" or "unload"; subject = the source file or text the call names; args = "name=value" pairs separated by
// blanks; result = the returned value ("" for entries without one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::fesslog {

enum class Build { Full, Partial };

// The entries the partial build exports.
inline constexpr const char* kPartialEntries[] = {"FeSSLog_Error", "FeSSLog_Error_S", "FeSSLog_Trace0",
                                                  "FeSSLog_GetLogFilePath"};

class Fixture {
 public:
  // Opens the stand-in's control store in home (created when missing).
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // The built file of a build: <buildRoot>/outside/fesslog/{full,partial}/FeSSLog.dll, where buildRoot is
  // the folder given (a test passes its build tree).
  static std::string builtFile(std::string_view fesslogBuildDir, Build build);
  // Copies a build into folder as "FeSSLog.dll" (replacing one there).
  static platform::Result<void> install(std::string_view fesslogBuildDir, Build build, std::string_view folder);

  // Journal rows, in order; only those of call when given.
  platform::Result<std::vector<JournalEntry>> calls(std::string_view call = {});
  platform::Result<void> clear();
  // The path GetLogFilePath answers: <home>/outside/fesslog/session.log.
  std::string sessionLogPath() const;

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::fesslog
