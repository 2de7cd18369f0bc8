// File: outside/cvchoose/include/outside/cvchoose/ctl.h
// `outsidectl cvchoose …`: put a build of the record chooser into a session folder, and the common verbs over
// its control store (`set result N` sets its answer; `journal` lists its calls).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::cvchoose {
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace outside::cvchoose
