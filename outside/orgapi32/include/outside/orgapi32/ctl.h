// File: outside/orgapi32/include/outside/orgapi32/ctl.h
// `outsidectl org …`: makes, seeds and inspects Organizer data files and installs the library.
//   template --kind plain|97GS FILE | init FILE | dump FILE | load FILE TEXT | section FILE NAME KIND | password FILE TEXT
//   | install LIBRARY-FOLDER [INSTALLTYPE]
// plus the common verbs (set, get, settings, fault …, journal …) over the stand-in's control store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::orgapi32 {

// Runs one verb (args[0]); returns the exit code (outside::ctl::kOk, kFailed, kUsage).
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::orgapi32
