// File: testing/demo/demo_data.h
// The demo's records and what it reports about them: the four sections as the CAP server stand-in and MemLink
// number them, the deterministic records seeded on a first run, snapshots of the server's and the local
// stores, and the comparison of two snapshots into what was added, changed and deleted.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/api.h"
#include "outside/nimbo/fixture.h"
#include "platform/base/result.h"

namespace demo {

struct SectionInfo {
  const char* name;  // as the summary prints it
  int capClass;      // outside::nimbo class code
  int memlinkType;   // the engine's section type (MemLink's default store is <home>/memlink/<system>-<type>.mls)
};
// Calendar, contacts, to-do, notes, in the order the summary prints them.
inline constexpr SectionInfo kSections[] = {
    {"calendar", outside::nimbo::kAppointments, 0},
    {"contacts", outside::nimbo::kContacts, 3},
    {"to-do", outside::nimbo::kTasks, 4},
    {"notes", outside::nimbo::kNotes, 6},
};

// A calendar day as "YYYYMMDD", days after (or before, when negative) the day given as "YYYYMMDD". A text that
// is not such a day gives "".
std::string addDays(const std::string& day, int days);
// Today's local date as "YYYYMMDD".
std::string today();

// Record i of a section as the service holds it (CAP pair names and values). Dates are spread around base
// ("YYYYMMDD"), so the calendar window of the pair keeps them. The same i and base give the same record.
std::vector<outside::nimbo::Pair> serviceRecord(const SectionInfo& section, int i, const std::string& base);
// Record i of a section as a local organizer holds it (MemLink labels), distinct from every service record.
// prefix tells local stores apart ("Organizer", "Contact manager", "Address book").
memlink::Fields localRecord(const SectionInfo& section, int i, const std::string& base, const std::string& prefix);

// The live records of a store: key (server id or MemLink uid) → the change number of its last write. Both
// stores stamp every write with a new number, so a record written between two snapshots shows a new one, and no
// record's content needs reading.
using Snapshot = std::map<std::string, int64_t>;
// The user's live items of one class; a series and its exceptions count as one record (the latest number).
platform::Result<Snapshot> snapshotService(outside::nimbo::Fixture& fixture, const std::string& user, int capClass);
// The live records of a MemLink store file; a missing file is an empty store. The file is only read.
platform::Result<Snapshot> snapshotLocal(const std::string& path);

struct Moves {
  size_t added = 0;
  size_t changed = 0;
  size_t deleted = 0;
  bool none() const { return added == 0 && changed == 0 && deleted == 0; }
  Moves& operator+=(const Moves& o) {
    added += o.added;
    changed += o.changed;
    deleted += o.deleted;
    return *this;
  }
};
// What turned before into after: keys only in after were added, keys only in before deleted, keys in both with
// another change number changed.
Moves compare(const Snapshot& before, const Snapshot& after);

}  // namespace demo
