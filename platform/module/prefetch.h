// File: platform/module/prefetch.h
// A module mapped ahead of its load, on a thread of its own.
#pragma once

#include <future>
#include <string_view>

#include "platform/base/export.h"

namespace platform::module {

// Maps a module that a later load() will want, on a thread of its own, so that its mapping and relocation overlap
// the caller's other start-up work: load() then finds it mapped and only runs its attach hook (on the loading
// thread, as ever) and counts the reference. Until then the module holds no reference, and a module never
// load()ed stays mapped, unattached, until the process ends. Any failure is left for load() to report. The
// future is ready once the mapping is over.
NIMBO_EXPORT std::shared_future<void> prefetch(std::string_view nameOrPath);

}  // namespace platform::module
