// File: platform/base/db_cache.h
// Whether the store connections of this process keep their finished statements for reuse (db.h: Db::prepare).
// Off by default; a program whose work is many small statements over one store, run many times a second (the
// CAP server stand-in), turns it on at its start, before it opens a store.
#pragma once

#include <string>

#include "platform/base/export.h"

namespace platform {

NIMBO_EXPORT void setStatementCaching(bool on);

// The connections this process opens to the file at path from now on keep their finished statements for reuse
// (not the transaction statements, which only setStatementCaching turns to prepared ones): for a store whose
// writes are many small statements from one process at a time, as a stand-in's journal and fault counters or
// the Organizer file it keeps are, or the registry, whose every call runs one or two of the same few dozen
// statements. A kept statement is reset: it holds no lock and no snapshot between uses.
NIMBO_EXPORT void keepStatementsFor(const std::string& path);

}  // namespace platform
