// File: platform/module/library.h
// The system's own plain shared objects (libraries, not modules: no hooks, no references), opened when first
// needed instead of with the program, for a library that is a large share of a program's start-up.
//
//   ASSIGN_OR_RETURN(void* entry, platform::module::libraryEntry("libnimbo_cipher.so", "nimboCipherRun"));
#pragma once

#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::module {

// The entry `entry` of the library fileName, found beside the platform's libraries (the program folder of an
// installed system, the build's bin folder), loaded on first use and kept until the process ends. Thread-safe.
// Errors: errc::kModuleNotFound (with the loader's reason), errc::kProcNotFound.
NIMBO_EXPORT Result<void*> libraryEntry(std::string_view fileName, std::string_view entry);

}  // namespace platform::module
