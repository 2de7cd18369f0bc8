// File: outside/sync20/include/outside/sync20/ctl.h
// `outsidectl sync20 …`: seeds and inspects the emulated handhelds.
//   init | load FILE | dump | rom USER HEX
// plus the common verbs (set, get, settings, fault …, journal …).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::sync20 {

// Runs one verb (args[0]) over the store of home; returns the exit code (outside::ctl::kOk, kFailed, kUsage).
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::sync20
