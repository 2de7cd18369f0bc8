// File: outside/hotsync/include/outside/hotsync/ctl.h
// `outsidectl hotsync …`: installs HotSync Manager, inspects its starts and close requests, and runs a HotSync.
//   install [--version 1|3|4] [--no-program] [--source DIR] [--vendor] [--mail-system NAME]
//   | running | starts | closes
//   | sync --user NAME [--type 0|1|3] [--first-read] [--in-process] [--timeout-ms N]
// plus the common verbs (set, get, settings, fault …, journal …).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::hotsync {

// Runs one verb (args[0]) in home; returns the exit code (outside::ctl::kOk, kFailed, kUsage). "running" exits
// kOk when HotSync Manager runs and kFailed when it does not; "sync" exits kFailed unless every conduit ran.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::hotsync
