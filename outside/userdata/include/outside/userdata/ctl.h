// File: outside/userdata/include/outside/userdata/ctl.h
// `outsidectl userdata …`: seeds and inspects the HotSync users and their conduit settings.
//   init | load FILE | dump | user NAME FOLDER | setting ID CREATOR
// plus the common verbs (set, get, settings, fault …, journal …).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::userdata {

// Runs one verb (args[0]) over the store of home; returns the exit code (outside::ctl::kOk, kFailed, kUsage).
// "user" prints the new user's id; "setting" prints "setting <id> <creator> <a> <b> <saved>" as dump does,
// and fails (kFailed) for a setting never written. CREATOR is four letters ("todo") or eight hex digits.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::userdata
