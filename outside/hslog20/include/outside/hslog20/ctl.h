// File: outside/hslog20/include/outside/hslog20/ctl.h
// `outsidectl hslog20 …`: the HotSync log's lines and folder.
//   init | entries | folder DIR
// plus the common verbs (set, get, settings, journal …).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::hslog20 {

// Runs one verb (args[0]) over the store of home; returns the exit code (outside::ctl::kOk, kFailed, kUsage).
// "entries" prints one "<activity> <text>" line per entry.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::hslog20
