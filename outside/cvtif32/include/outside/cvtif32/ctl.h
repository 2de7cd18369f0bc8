// File: outside/cvtif32/include/outside/cvtif32/ctl.h
// `outsidectl cvtif …`: the common fault and journal verbs over the record-store stand-in's control store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::cvtif32 {
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace outside::cvtif32
