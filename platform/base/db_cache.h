// File: platform/base/db_cache.h
// Whether the store connections of this process run their transaction statements (BEGIN, COMMIT, savepoints)
// as prepared statements kept for reuse, as they keep every other statement (db.h: Db::prepare), instead of
// parsing them at each transaction. Off by default; a program whose work is many small transactions over one
// store, run many times a second (the CAP server stand-in), turns it on at its start, before it opens a store.
#pragma once

#include "platform/base/export.h"

namespace platform {

NIMBO_EXPORT void setStatementCaching(bool on);

}  // namespace platform
