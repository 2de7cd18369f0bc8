// File: engine/sync/tables_itb.h
// tables.itb, the translation-table file translators read from their session folder, derived from engine.db:
// every registered system with its sections and field lists, and one map per section pair (the map its runs
// use: the default with the user's changes), written by the translator data layer's table writer as a new
// file renamed into place. Before the rename the previous file is copied to cvengine.bak and its stored
// filters are carried over into the new one. A file that cannot be read is rebuilt, never copied over
// cvengine.bak. Nothing is written while the file already holds what engine.db gives (a digest of the
// contents is kept in the engine's settings; a file equal to the new table, left by a rewrite cut before it
// kept the digest, is kept as it is, and so is cvengine.bak). New files left beside the table by a rewrite of a
// process that is gone are removed.
#pragma once

#include <string>

#include "engine/store.h"
#include "platform/base/result.h"

namespace cvengine::sync {

struct TablesItbWrite {
  bool written = false;
  std::string rebuilt;  // when a damaged file was rebuilt: the reason it could not be read
};

// <home>/cvengine/tables.itb and <home>/cvengine/cvengine.bak.
std::string tablesItbPath();
std::string tablesBakPath();

// Brings tables.itb up to date with engine.db (see the file comment). Errors name the file and the step.
platform::Result<TablesItbWrite> refreshTablesItb(Store& store);

}  // namespace cvengine::sync
