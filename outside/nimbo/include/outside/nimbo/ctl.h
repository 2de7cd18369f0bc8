// File: outside/nimbo/include/outside/nimbo/ctl.h
// `outsidectl nimbo …`: seeds, inspects and scripts the CAP server's store.
//   init | load FILE | dump | account USER PASSWORD | seed USER CLASS [cn=N] NAME=VALUE…
//   | edit USER CLASS ID NAME=VALUE… | delete USER CLASS ID | requests [--clear]
// plus the common verbs (set, get, settings, fault …, journal …).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/home.h"

namespace outside::nimbo {

// Runs one verb (args[0]) over the store of home; returns the exit code (outside::ctl::kOk, kFailed, kUsage).
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace outside::nimbo
