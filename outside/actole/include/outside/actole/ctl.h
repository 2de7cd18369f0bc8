// File: outside/actole/include/outside/actole/ctl.h
// `outsidectl act …`: databases of the automation server and its control store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::actole {

// The class of the contact manager's main window.
inline constexpr const char* kFrameClass = "ACT3.0FrameClass";

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::actole
