// File: testing/demo/demo_data.h
// The demo's records and what it reports about them: the four sections as the CAP server stand-in and MemLink
// number them, the deterministic records seeded on a first run, and looks at the server's and the local stores
// that tell what was added, changed and deleted between them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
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

// A record as the summary sees it: the change numbers of its creation and of its last change, and whether it is
// live. Both stores stamp every write with a new number (the service per class, MemLink per store) and keep a
// deleted record with the number of its deletion, so what changed after a number is told by numbers alone.
struct Stamps {
  int64_t created = 0;
  int64_t last = 0;
  bool live = false;
};
// What the writes after mark did to records: one created after it and live now was added (one also deleted
// since is nothing), one created before it and written since changed, or deleted when it is live no more.
Moves movesSince(const std::vector<Stamps>& records, int64_t mark);

// A look at a store: its mark (the highest change number it has given), its live records, and what moved since
// the mark of an earlier look (when one is given).
struct Look {
  int64_t mark = 0;
  size_t live = 0;
  Moves moves;
};
// The user's items of one class; a series and its exceptions count as one record.
platform::Result<Look> lookAtService(outside::nimbo::Fixture& fixture, const std::string& user, int capClass,
                                     std::optional<int64_t> since = std::nullopt);
// A MemLink store file, read by its records' numbers only; a missing file is an empty store. The file is only read.
platform::Result<Look> lookAtLocal(const std::string& path, std::optional<int64_t> since = std::nullopt);

}  // namespace demo
