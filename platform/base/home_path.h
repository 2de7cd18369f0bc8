// File: platform/base/home_path.h
// The path of this process's home, from its variables alone.
#pragma once

#include <string>

#include "platform/base/export.h"

namespace platform {

// The path Home::current() gives: neither made nor narrowed, so a module that keeps a store of the home can tell
// at each call, without touching the disk, whether the home is still the one its store was opened in.
NIMBO_EXPORT std::string currentHomePath();

}  // namespace platform
