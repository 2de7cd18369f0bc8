// File: platform/module/prefetch.h
// A module mapped ahead of its load, on a thread of its own.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"

namespace platform::module {

// Maps a module that a later load() will want, on a thread of its own, so that its mapping and relocation overlap
// the caller's other start-up work: load() then finds it mapped and only runs its attach hook (on the loading
// thread, as ever) and counts the reference. Until then the module holds no reference, and a module never
// load()ed stays mapped, unattached, until the process ends. Any failure is left for load() to report. The
// future is ready once the mapping is over. The mapping holds none of the module registry's locks: the caller's
// look-ups of modules already known and of the program's path go on meanwhile (what needs the dynamic linker
// itself, another module's mapping or an address's module, still waits for it).
NIMBO_EXPORT std::shared_future<void> prefetch(std::string_view nameOrPath);

// Maps several modules ahead, one after the other on one thread, in the order given: each entry is asked for its
// module's name or path on that thread just before the module is mapped (so a lookup, a registry read say, waits
// for nothing on the caller's side); an empty answer maps nothing. The future is ready once the last is over.
NIMBO_EXPORT std::shared_future<void> prefetch(std::vector<std::function<std::string()>> modules);

// The same mapping on the calling thread, for a thread of the caller's start that has nothing else to do: returns
// once the last module is mapped. Start the threads the caller wants before it: while a module is mapped, the
// creation of a thread waits for the dynamic linker.
NIMBO_EXPORT void mapAhead(const std::vector<std::function<std::string()>>& modules);

}  // namespace platform::module
