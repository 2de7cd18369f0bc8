// Feeds arbitrary bytes to `cvengine-tool settings` as a script, over an engine store that holds two systems
// with a calendar and an address-book section each (and whatever the script made of them before is cleared
// first). A script runs or stops at its first faulty line with an error naming it; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/store.h"
#include "engine/sync/history.h"
#include "engine/sync/settings_core.h"
#include "fuzz/common/scratch_home.h"

namespace {

constexpr const char* kReset = R"(
DELETE FROM system_pairs; DELETE FROM section_pairs; DELETE FROM stamps; DELETE FROM storage;
DELETE FROM sync_links; DELETE FROM sync_modes; DELETE FROM sync_journal; DELETE FROM sync_conflicts;
DELETE FROM sync_runs; DELETE FROM sync_pair_options; DELETE FROM systems; DELETE FROM sections;
DELETE FROM sqlite_sequence;
INSERT INTO systems(id, name, kind, sections) VALUES(1, 'Organizer', 'local', 2), (2, 'Nimbo', 'online', 2);
INSERT INTO sections(system, id, type, name, sub_type) VALUES(1, 1, 0, 'Calendar', 0), (1, 2, 3, 'Contacts', 0),
  (2, 1, 0, 'Calendar', 0), (2, 2, 3, 'Contacts', 0);
INSERT INTO sync_conflicts(pair, user, time, loser_side, uid_a, uid_b, loser, winner)
  VALUES(1, 'default', 0, 0, '1', 'S1', X'313A61', X'313A62');
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto store = [] {
    auto s = cvengine::Store::open(fuzzing::scratchHome());
    if (!s || !cvengine::sync::ensureSchema(s->db())) std::abort();
    return std::move(*s);
  }();
  if (!store.db().exec(kReset)) std::abort();
  auto printed = cvengine::sync::runSettingsScript(store, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!printed && printed.error().text().empty()) std::abort();
  return 0;
}
