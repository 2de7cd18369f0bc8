// File: outside/wab32/include/outside/wab32/ctl.h
// `outsidectl wab …`: seeds and inspects the address book and installs the library.
//   init | load FILE | dump | install LIBRARY-FOLDER
// plus the common verbs (set, get, settings, fault …, journal …) over the stand-in's control store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::wab32 {

// Runs one verb (args[0]); returns the exit code (outside::ctl::kOk, kFailed, kUsage).
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::wab32
