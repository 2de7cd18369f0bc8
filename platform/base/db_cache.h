// File: platform/base/db_cache.h
// Whether the store connections of this process keep their finished statements for reuse (db.h: Db::prepare).
// Off by default; a program whose work is many small statements over one store, run many times a second (the
// CAP server stand-in), turns it on at its start, before it opens a store.
#pragma once

#include "platform/base/export.h"

namespace platform {

NIMBO_EXPORT void setStatementCaching(bool on);

}  // namespace platform
