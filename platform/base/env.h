// File: platform/base/env.h
// The process environment as the product sees it: the real environment with an overlay on top. Names compare
// without regard to ASCII case ("Path" and "PATH" are one variable), as on Windows. set() changes only the
// overlay, never the real environment, so a test that replaces "Path" keeps its real PATH; module search
// reads the overlay and started processes get the merged list. The overlay is cleared between tests.
// All calls are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"

namespace platform::env {

// The value of name: from the overlay when it was set or removed there, else from the real environment
// (the entry of that exact name first, else the first whose name matches ignoring case). nullopt when unset.
NIMBO_EXPORT std::optional<std::string> get(std::string_view name);

// Sets name to value in the overlay; nullopt removes it (it then reads as unset even when the real
// environment has it). An empty name, or one holding '=' or a NUL, is ignored.
NIMBO_EXPORT void set(std::string_view name, std::optional<std::string> value);

// The merged "NAME=value" list a started process gets: the real entries not overridden by the overlay, in
// their order, then the overlay's set entries in the order they were first set, under the spelling of their
// first set() call.
NIMBO_EXPORT std::vector<std::string> environment();

}  // namespace platform::env
