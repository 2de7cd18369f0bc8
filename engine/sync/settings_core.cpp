// The settings core (see settings_core.h).
#include "engine/sync/settings_core.h"

#include <charconv>
#include <climits>
#include <ctime>
#include <map>

#include "connectors/common/codes.h"
#include "connectors/common/handheld_choices.h"
#include "connectors/common/interfaces.h"
#include "engine/services.h"
#include "engine/sync/tables_itb.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace cvengine::sync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Succeeds only when a system_pairs row has this id; callers run it first so an unknown id ends as
// kNotFound before any row is written for that pair.
Result<void> requirePair(Store& store, int64_t systemPair) {
  ASSIGN_OR_RETURN(auto s, store.db().prepare("SELECT 1 FROM system_pairs WHERE id = ?"));
  s.bind(1, systemPair);
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return Error(errc::kNotFound, "no system pair " + std::to_string(systemPair));
  return platform::success();
}

// Read side of the read-modify-write the setters below share: the schema is ensured and the pair
// checked, then its options load, so each setter changes one field of a full PairOptions and saves
// all of it back.
Result<PairOptions> optionsOf(Store& store, int64_t systemPair) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  RETURN_IF_ERROR(requirePair(store, systemPair));
  return loadPairOptions(store.db(), systemPair);
}

// Parses the stored filter text "key=value;key=value" into a map sorted by key. Items without '='
// are dropped and a repeated key keeps its last value. Only the first '=' splits, so "a=b=c" gives
// key a with value "b=c". A trailing ';' ends the loop, since i then passes the end.
std::map<std::string, std::string> filterMap(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(';', i);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(i, end - i);
    size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    i = end + 1;
  }
  return out;
}

// True only when the whole text is a base-10 int64: "12" and "-3" pass, while "+3", "12x", " 12"
// and the empty text fail. A value beyond the int64 range also fails, because from_chars reports
// it as out of range.
bool number(std::string_view text, int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Splits a script line into words at spaces and tabs. A word that begins with '"' runs to the next
// '"' and may hold blanks, so `map 4 "Home phone" -` gives four words. An opening quote without a
// close fails the whole line.
Result<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string w;
    // A quote counts only at the start of a word. After the closing quote i points just past it,
    // so `"ab"cd` yields the two words ab and cd, and `""` yields one empty word.
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return Error(errc::kBadParameter, "unterminated quote");
      w = std::string(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = line.size();
      w = std::string(line.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// tables.itb follows a change of pairs or maps at once, so a translator reading it between runs finds the map
// the dialog shows. Writing it is not part of the change: a run writes it again first, and logs why it failed.
template <typename T>
Result<T> tablesFollow(Store& store, Result<T> changed) {
  if (changed) (void)refreshTablesItb(store);
  return changed;
}

// The two ids must differ, both must be available systems, and the reversed pair must not exist.
// Then the pair row is added, its section maps are seeded, and tables.itb is refreshed.
Result<int64_t> addPair(Store& store, int32_t systemA, int32_t systemB, bool enabled) {
  if (systemA == systemB) return Error(errc::kBadParameter, "a system cannot be paired with itself");
  // As the dialog offers them: only systems whose connector can be loaded, and each two systems once, whichever
  // side each is on (a reverse pair would synchronise the same records twice).
  ASSIGN_OR_RETURN(auto systems, store.systems());
  for (const SystemRow& row : systems) {
    // The error names the first of the two systems, in list order, that is not available.
    if ((row.id == systemA || row.id == systemB) && !row.available) {
      return Error(errc::kBadParameter, "system " + std::to_string(row.id) + " (" + row.name +
                                            ") is not available: its connector cannot be loaded");
    }
  }
  // Only the swapped order is looked up here. If it is found, its id is read from the same
  // statement for the message, and nothing has been written yet.
  ASSIGN_OR_RETURN(auto reverse, store.db().prepare("SELECT id FROM system_pairs WHERE system_a = ? AND system_b = ?"));
  reverse.bind(1, int64_t{systemB}).bind(2, int64_t{systemA});
  ASSIGN_OR_RETURN(bool paired, reverse.step());
  if (paired) {
    return Error(errc::kAlreadyExists, "systems " + std::to_string(systemA) + " and " + std::to_string(systemB) +
                                           " are paired already, the other way round (system pair " +
                                           std::to_string(reverse.int64(0)) + ")");
  }
  ASSIGN_OR_RETURN(int64_t id, store.addSystemPair(systemA, systemB, enabled));
  // A new pair's sections start from the data layer's matcher's map.
  RETURN_IF_ERROR(useMatcherMaps(store.db(), id));
  // The new id converts to a successful Result, so tablesFollow refreshes tables.itb and the
  // caller still gets the id back.
  return tablesFollow<int64_t>(store, id);
}

Result<void> removePair(Store& store, int64_t systemPair) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  RETURN_IF_ERROR(requirePair(store, systemPair));
  // The section pair ids are gathered into a vector in their own scope, so the reading statement
  // is gone before forgetPair handles each one.
  std::vector<int64_t> sections;
  {
    ASSIGN_OR_RETURN(auto s, store.db().prepare("SELECT id FROM section_pairs WHERE system_pair = ?"));
    s.bind(1, systemPair);
    while (true) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      sections.push_back(s.int64(0));
    }
  }
  // Each section pair's sync state is forgotten through forgetPair first; a failure there stops
  // before any row below is deleted.
  for (int64_t id : sections) RETURN_IF_ERROR(forgetPair(store.db(), id));
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(store.db()));
  // Order matters: the first three statements find their rows through section_pairs, so they run
  // before section_pairs itself is emptied. Each statement has one parameter, bound to the system
  // pair id. The settings rows removed are those whose key is 'sync map by matcher ' followed by a
  // section pair id of this pair.
  for (const char* sql : {"DELETE FROM sync_field_maps WHERE pair IN (SELECT id FROM section_pairs WHERE system_pair = ?)",
                          "DELETE FROM settings WHERE key IN (SELECT 'sync map by matcher ' || id FROM section_pairs "
                          "WHERE system_pair = ?)",
                          "DELETE FROM sync_fanout WHERE pair IN (SELECT id FROM section_pairs WHERE system_pair = ?)",
                          "DELETE FROM section_pairs WHERE system_pair = ?", "DELETE FROM system_pairs WHERE id = ?",
                          "DELETE FROM sync_pair_options WHERE system_pair = ?",
                          "DELETE FROM sync_system_texts WHERE system_pair = ?"}) {
    ASSIGN_OR_RETURN(auto s, store.db().prepare(sql));
    s.bind(1, systemPair);
    RETURN_IF_ERROR(s.run());
  }
  // commit() is reached only when every delete ran; tablesFollow then refreshes tables.itb if the
  // commit succeeded.
  return tablesFollow(store, t.commit());
}

Result<void> setDirection(Store& store, int64_t systemPair, uint16_t direction) {
  // The values are 0 two-way, 1 A to B and 2 B to A, matching how the script's direction command
  // maps its words. The type is unsigned, so no negative check is needed.
  if (direction > 2) return Error(errc::kBadParameter, "direction " + std::to_string(direction) + " is not 0, 1 or 2");
  RETURN_IF_ERROR(requirePair(store, systemPair));
  ASSIGN_OR_RETURN(auto s, store.db().prepare("UPDATE system_pairs SET direction = ? WHERE id = ?"));
  s.bind(1, static_cast<int64_t>(direction)).bind(2, systemPair);
  return s.run();
}

Result<void> setPolicy(Store& store, int64_t systemPair, std::string_view policy) {
  // Exact, case-sensitive match against the six names, so "Ask" or an empty policy is refused
  // before the store is read.
  static const char* known[] = {"default", "ask", "prefer-a", "prefer-b", "keep-both", "skip"};
  bool ok = false;
  for (const char* k : known) ok = ok || policy == k;
  if (!ok) return Error(errc::kBadParameter, "unknown conflict policy \"" + std::string(policy) + "\"");
  ASSIGN_OR_RETURN(PairOptions o, optionsOf(store, systemPair));
  o.policy = std::string(policy);
  return savePairOptions(store.db(), systemPair, o);
}

Result<void> setGuard(Store& store, int64_t systemPair, int32_t minimum, int32_t percent) {
  // Both bounds are inclusive: a minimum of 0 with 100 percent passes, while a percent of 0 or 101
  // fails, as does any negative minimum.
  if (minimum < 0 || percent < 1 || percent > 100) {
    return Error(errc::kBadParameter, "delete thresholds need a minimum of 0 or more and a percentage of 1 to 100");
  }
  ASSIGN_OR_RETURN(PairOptions o, optionsOf(store, systemPair));
  o.guardMinimum = minimum;
  o.guardPercent = percent;
  return savePairOptions(store.db(), systemPair, o);
}

Result<void> setDataFile(Store& store, int64_t systemPair, int side, std::string_view path) {
  if (side != 0 && side != 1) return Error(errc::kBadParameter, "side must be A or B");
  ASSIGN_OR_RETURN(PairOptions o, optionsOf(store, systemPair));
  o.dataFile[side] = std::string(path);
  return savePairOptions(store.db(), systemPair, o);
}

Result<void> setSystemText(Store& store, int64_t systemPair, int side, std::string_view text) {
  if (side != 0 && side != 1) return Error(errc::kBadParameter, "side must be A or B");
  // The limit counts bytes, not characters: a 63-byte text passes and 64 bytes fail. The error
  // quotes at most the first 80 bytes of the offered text.
  if (text.size() > 63) {
    return Error(errc::kBadParameter, "a system text has at most 63 bytes, \"" + std::string(text.substr(0, 80)) +
                                          "\" has " + std::to_string(text.size()));
  }
  ASSIGN_OR_RETURN(PairOptions o, optionsOf(store, systemPair));
  o.systemText[side] = std::string(text);
  return savePairOptions(store.db(), systemPair, o);
}

// Checks the key and value before loading, then edits the parsed filter map and writes it back as
// text. Day filters take 0 to 36500, or an empty value to remove them. skip-completed takes only
// on or off, so an empty value is refused for it and it cannot be removed here.
Result<void> setFilter(Store& store, int64_t systemPair, std::string_view key, std::string_view value) {
  int64_t n = 0;
  if (key == "calendar-back" || key == "calendar-ahead" || key == "fan-out") {
    // Empty removes the window (0 is a window: from today, or up to today).
    if (!value.empty() && (!number(value, &n) || n < 0 || n > 36500)) {
      return Error(errc::kBadParameter, "filter " + std::string(key) + " needs days from 0 to 36500, or nothing to "
                                        "remove it; \"" + std::string(value) + "\" is neither");
    }
  } else if (key == "skip-completed") {
    if (value != "on" && value != "off") return Error(errc::kBadParameter, "filter skip-completed is on or off");
  } else {
    return Error(errc::kBadParameter, "unknown filter \"" + std::string(key) + "\"");
  }
  ASSIGN_OR_RETURN(PairOptions o, optionsOf(store, systemPair));
  auto m = filterMap(o.filters);
  if (value.empty()) {
    m.erase(std::string(key));
  } else {
    m[std::string(key)] = std::string(value);
  }
  o.filters.clear();
  // The map iterates in key order, so the text is rebuilt sorted with ';' only between items. For
  // example, setting skip-completed=on and then calendar-back=30 stores
  // "calendar-back=30;skip-completed=on". Erasing the last key stores empty text.
  for (const auto& [k, v] : m) o.filters += (o.filters.empty() ? "" : ";") + k + "=" + v;
  return savePairOptions(store.db(), systemPair, o);
}

// Gives callers the parsed form of the filters text that setFilter writes.
std::map<std::string, std::string> pairFilters(const PairOptions& options) { return filterMap(options.filters); }

Result<PairOptions> pairOptions(Store& store, int64_t systemPair) { return optionsOf(store, systemPair); }

Result<void> setConnectorOption(Store& store, int64_t systemPair, int side, std::string_view user,
                                std::string_view key, std::string_view value) {
  if (side != 0 && side != 1) return Error(errc::kBadParameter, "side must be A or B");
  if (key.empty()) return Error(errc::kBadParameter, "a connector option needs a key");
  RETURN_IF_ERROR(requirePair(store, systemPair));
  int64_t n = 0;
  // A value that parses wholly as an int64 is stored as a number, any other as text. "42" and
  // "042" both become the number 42, while " 42" and an empty value stay text.
  StoredValue v = number(value, &n) ? StoredValue::ofNumber(n) : StoredValue::ofText(std::string(value));
  // The scope is built from the system pair, the side letter and the user, so the same key can
  // hold different values for A and B.
  return store.storage().set(storageScope(systemPair, side == 0 ? 'A' : 'B', user), "", key, v);
}

Result<void> resetPair(Store& store, int64_t sectionPair) {
  // The existence check makes an unknown section pair a kNotFound error instead of a forgetPair
  // call on an id with no row.
  ASSIGN_OR_RETURN(auto s, store.db().prepare("SELECT 1 FROM section_pairs WHERE id = ?"));
  s.bind(1, sectionPair);
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return Error(errc::kNotFound, "no section pair " + std::to_string(sectionPair));
  return forgetPair(store.db(), sectionPair);
}

namespace {
// Loads every section pair and scans for the id. The match is moved out, since the list is dropped
// on return.
Result<SectionPairRow> sectionPairRow(Store& store, int64_t sectionPair) {
  ASSIGN_OR_RETURN(auto rows, store.sectionPairs());
  for (SectionPairRow& r : rows) {
    if (r.id == sectionPair) return std::move(r);
  }
  return Error(errc::kNotFound, "no section pair " + std::to_string(sectionPair));
}
}  // namespace

// Resolves a script's section word against the system's table. A numeric word matches a section
// id, and any word matches a section name ignoring case; the first section in table order that
// matches wins. The error quotes at most 80 bytes of the word.
Result<int32_t> sectionOfSystem(Store& store, int32_t system, std::string_view idOrName) {
  ASSIGN_OR_RETURN(auto table, store.systemTable(system));
  int64_t id = 0;
  const bool numeric = number(idOrName, &id);
  for (const connectors::table::Section& s : table.sections) {
    if ((numeric && s.id == id) || platform::text::equalNoCase(s.name, idOrName)) return s.id;
  }
  return Error(errc::kNotFound, "system " + table.systemName + " has no section \"" +
                                    std::string(idOrName.substr(0, 80)) + "\"");
}

Result<void> setPairSections(Store& store, int64_t sectionPair, int32_t sectionA, int32_t sectionB) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(SectionPairRow row, sectionPairRow(store, sectionPair));
  // Asking for the sections a pair already has returns at once and keeps its links, stamps and
  // field choices.
  if (row.sectionA == sectionA && row.sectionB == sectionB) return platform::success();
  int32_t types[2] = {0, 0};
  const int32_t wanted[2] = {sectionA, sectionB};
  std::string names[2];
  // Each side's section is looked up in its own system's table; its type and a display name are
  // kept for the checks and messages that follow.
  for (int side = 0; side < 2; ++side) {
    ASSIGN_OR_RETURN(auto table, store.systemTable(side == 0 ? row.systemA : row.systemB));
    const connectors::table::Section* section = table.section(wanted[side]);
    if (!section) {
      return Error(errc::kNotFound, "system " + table.systemName + " has no section " + std::to_string(wanted[side]));
    }
    types[side] = section->type;
    names[side] = table.systemName + " \"" + section->name + "\"";
  }
  // Both sections must hold the same kind of record; that common type is what is stored with the
  // pair below.
  if (types[0] != types[1]) {
    return Error(errc::kBadParameter, names[0] + " (type " + std::to_string(types[0]) + ") and " + names[1] +
                                          " (type " + std::to_string(types[1]) + ") hold different kinds of records");
  }
  ASSIGN_OR_RETURN(auto all, store.sectionPairs());
  for (const SectionPairRow& other : all) {
    // Other section pairs of the same system pair are compared side by side: the new A section may
    // not be any other pair's A section, nor the new B section any other pair's B section. Section
    // pairs of other system pairs are ignored.
    if (other.systemPair != row.systemPair || other.id == row.id) continue;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0 ? other.sectionA : other.sectionB) == wanted[side]) {
        return Error(errc::kBadParameter, names[side] + " is already in section pair " + std::to_string(other.id));
      }
    }
  }
  // Records of the old sections are no records of the new ones: the links, stamps and field choices go, so
  // the next run matches both sides afresh and deletes nothing on either.
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(store.db()));
  // The update, the forgetting and the deletion of field choices sit in one transaction, which is
  // committed only when all three succeed.
  RETURN_IF_ERROR(store.setPairSections(sectionPair, sectionA, sectionB, types[0]));
  RETURN_IF_ERROR(forgetPair(store.db(), sectionPair));
  {
    ASSIGN_OR_RETURN(auto s, store.db().prepare("DELETE FROM sync_field_maps WHERE pair = ?"));
    RETURN_IF_ERROR(s.bind(1, sectionPair).run());
  }
  return tx.commit();
}

// Builds the map shown for a section pair. Each side's field list comes from its section, and the
// base map is derived from both lists. The stored field changes are then applied as (label A,
// label B) partners in the order loadMapChanges returns them.
Result<PairMap> pairFieldMap(Store& store, int64_t sectionPair) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(SectionPairRow row, sectionPairRow(store, sectionPair));
  PairMap out;
  for (int side = 0; side < 2; ++side) {
    ASSIGN_OR_RETURN(auto table, store.systemTable(side == 0 ? row.systemA : row.systemB));
    const connectors::table::Section* section = table.section(side == 0 ? row.sectionA : row.sectionB);
    const connectors::table::FieldList* list = section ? table.listOf(*section) : nullptr;
    // A missing section and a section without a field list both end here with the same kNotFound
    // message.
    if (!list) {
      return Error(errc::kNotFound, "system " + table.systemName + " has no field list for section type " +
                                        std::to_string(row.type));
    }
    out.lists[side] = *list;
  }
  ASSIGN_OR_RETURN(out.map, baseFieldMap(store.db(), sectionPair, out.lists[0], out.lists[1]));
  ASSIGN_OR_RETURN(auto changes, loadMapChanges(store.db(), sectionPair));
  std::vector<std::pair<std::string, std::string>> partners;
  for (const MapChange& c : changes) partners.emplace_back(c.labelA, c.labelB);
  applyMapChanges(out.map, out.lists[0], out.lists[1], partners);
  return out;
}

namespace {
// The map a run uses: the pair's field map, with the repeat slot of a calendar pair.
Result<FieldMap> runMap(Store& store, int64_t sectionPair) {
  ASSIGN_OR_RETURN(SectionPairRow row, sectionPairRow(store, sectionPair));
  ASSIGN_OR_RETURN(PairMap m, pairFieldMap(store, sectionPair));
  // Only calendar section pairs get the repeat slot; other types return the pair's map as built.
  if (row.type == connectors::kSectionCalendar) addRepeatSlot(m.map);
  return std::move(m.map);
}
}  // namespace

// Records one field choice and carries the sync history over. The run map is taken before and
// after the change inside the same transaction, and remapHistory gets both. An empty labelB skips
// the side B check and is stored as given.
Result<void> mapField(Store& store, int64_t sectionPair, std::string_view labelA, std::string_view labelB) {
  ASSIGN_OR_RETURN(PairMap current, pairFieldMap(store, sectionPair));
  ASSIGN_OR_RETURN(FieldMap before, runMap(store, sectionPair));
  // A label counts only when the list holds it with part 1; a label that appears only with other
  // part numbers is reported as missing.
  auto whole = [](const connectors::table::FieldList& list, std::string_view label) {
    for (const auto& f : list.fields) {
      if (f.label == label && f.part == 1) return true;
    }
    return false;
  };
  if (!whole(current.lists[0], labelA)) {
    return Error(errc::kNotFound, "side A of section pair " + std::to_string(sectionPair) + " has no field \"" +
                                      std::string(labelA) + "\"");
  }
  if (!labelB.empty() && !whole(current.lists[1], labelB)) {
    return Error(errc::kNotFound, "side B of section pair " + std::to_string(sectionPair) + " has no field \"" +
                                      std::string(labelB) + "\"");
  }
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(store.db()));
  // A later change of the same field replaces the earlier one and is applied after the others.
  ASSIGN_OR_RETURN(auto del, store.db().prepare("DELETE FROM sync_field_maps WHERE pair = ? AND label_a = ?"));
  del.bind(1, sectionPair).bind(2, labelA);
  RETURN_IF_ERROR(del.run());
  ASSIGN_OR_RETURN(auto ins, store.db().prepare("INSERT INTO sync_field_maps(pair, label_a, label_b) VALUES(?, ?, ?)"));
  ins.bind(1, sectionPair).bind(2, labelA).bind(3, labelB);
  RETURN_IF_ERROR(ins.run());
  // Read after the insert and before the commit, so this map already includes the new row.
  ASSIGN_OR_RETURN(FieldMap after, runMap(store, sectionPair));
  RETURN_IF_ERROR(remapHistory(store.db(), sectionPair, before, after));
  return tablesFollow(store, t.commit());
}

Result<void> restoreDefaultMap(Store& store, int64_t sectionPair) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(SectionPairRow row, sectionPairRow(store, sectionPair));
  ASSIGN_OR_RETURN(FieldMap before, runMap(store, sectionPair));
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(store.db()));
  ASSIGN_OR_RETURN(auto del, store.db().prepare("DELETE FROM sync_field_maps WHERE pair = ?"));
  del.bind(1, row.id);
  RETURN_IF_ERROR(del.run());
  // changes() reports on the delete just run. When the pair had no field choices the map is
  // unchanged and the history is not remapped, though tables.itb is still refreshed on commit.
  if (store.db().changes() > 0) {
    ASSIGN_OR_RETURN(FieldMap after, runMap(store, sectionPair));
    RETURN_IF_ERROR(remapHistory(store.db(), sectionPair, before, after));
  }
  return tablesFollow(store, t.commit());
}

// Returns the pair's conflict journal ordered by id, oldest id first. An unknown section pair
// gives an empty list, not an error.
Result<std::vector<ConflictSummary>> listConflicts(Store& store, int64_t sectionPair) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(auto s, store.db().prepare("SELECT id, time, loser_side, uid_a, uid_b, restored FROM sync_conflicts "
                                              "WHERE pair = ? ORDER BY id"));
  s.bind(1, sectionPair);
  std::vector<ConflictSummary> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    ConflictSummary c;
    c.id = s.int64(0);
    c.time = s.int64(1);
    // The script's conflicts listing prints 0 as side A and any other value as side B.
    c.loserSide = static_cast<int>(s.int64(2));
    c.uid[0] = s.text(3);
    c.uid[1] = s.text(4);
    c.restored = s.int64(5) != 0;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {
Result<void> changeConflict(Store& store, int64_t conflict, const char* sql) {
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(auto s, store.db().prepare(sql));
  s.bind(1, conflict);
  RETURN_IF_ERROR(s.run());
  // changes() after the single statement tells whether a row had this id; zero rows touched
  // becomes kNotFound for both restore and discard.
  if (store.db().changes() == 0) {
    return Error(errc::kNotFound, "no conflict journal entry " + std::to_string(conflict));
  }
  return platform::success();
}
}  // namespace

Result<void> restoreConflict(Store& store, int64_t conflict) {
  return changeConflict(store, conflict, "UPDATE sync_conflicts SET restored = 1 WHERE id = ?");
}

Result<void> discardConflict(Store& store, int64_t conflict) {
  return changeConflict(store, conflict, "DELETE FROM sync_conflicts WHERE id = ?");
}

namespace {

// The link server's class: GetDynamicClsID of the module linkServer.
Result<GUID> linkServerClass(std::string_view linkServer) {
  // The name text is built first so each error below can say which module failed; an empty name is
  // refused before any load is tried.
  const std::string named = "link server module '" + std::string(linkServer) + "'";
  if (linkServer.empty()) return Error(errc::kBadParameter, "no link server module is named");
  auto module = platform::module::load(linkServer);
  if (!module) return Error(module.error().code, "cannot load the " + named + ": " + module.error().text());
  // Freed releases the module on every return below, including after the entry point has run. The
  // GUID is a plain local value, so returning it does not need the module to stay loaded.
  struct Freed {
    platform::module::Handle h;
    ~Freed() { platform::module::free(h); }
  } freed{*module};
  auto entry = platform::module::symbol(*module, "GetDynamicClsID");
  if (!entry) {
    return Error(errc::kProcNotFound, "the " + named + " has no GetDynamicClsID: " + entry.error().text());
  }
  GUID clsid{};
  // The exported entry point is called as a function that takes a GUID pointer and returns an
  // HRESULT. A failure code becomes the error code of the result.
  const HRESULT hr = reinterpret_cast<HRESULT (*)(GUID*)>(*entry)(&clsid);
  if (FAILED(hr)) {
    return Error(static_cast<uint32_t>(hr), "GetDynamicClsID of the " + named + " failed: " + platform::com::hresultText(hr));
  }
  return clsid;
}

// What the connector said of a failure: the texts it reported since mark, else the text IErrorText has for hr.
std::string connectorText(ServiceHub& hub, size_t mark, HRESULT hr, IUnknown* object) {
  // Joins, with single spaces, every non-empty log entry added since mark except traces. Only what
  // the connector said during the failing step is shown.
  std::string said;
  const auto& log = hub.log();
  for (size_t i = mark; i < log.size(); ++i) {
    if (!log[i].text.empty() && log[i].kind != LogEntry::Kind::kTrace) said += (said.empty() ? "" : " ") + log[i].text;
  }
  if (!said.empty()) return said;
  platform::com::ComPtr<IErrorText> errorText;
  if (object && SUCCEEDED(object->QueryInterface(IErrorText::kIid, errorText.putVoid())) && errorText) {
    // The size passed in is the buffer's capacity. The last byte is forced to zero afterwards, so
    // the text ends inside the buffer whatever was written. An empty text falls through to the
    // generic HRESULT text.
    char buffer[1024] = {};
    int32_t size = sizeof buffer;
    if (SUCCEEDED(errorText->GetErrorText(hr, &size, buffer))) {
      buffer[sizeof buffer - 1] = '\0';
      if (buffer[0] != '\0') return buffer;
    }
  }
  return platform::com::hresultText(hr);
}

}  // namespace

// Gathers the pair's handheld-flagged section pairs into an encoded choices record and finds which
// side holds the handheld connector. It then drives that connector's options object through
// Initialize, the set-up check and ApplyHandheldOptions, passing the link server's class and the
// stored user name.
Result<void> applyHandheld(Store& store, int64_t systemPair, std::string_view linkServer, std::string_view user) {
  RETURN_IF_ERROR(requirePair(store, systemPair));
  ASSIGN_OR_RETURN(auto rows, store.sectionPairs());
  ASSIGN_OR_RETURN(auto systems, store.systems());
  const std::string pairName = "system pair " + std::to_string(systemPair);
  connectors::HandheldChoices choices;
  int side = -1;
  int32_t handheldSystem = 0;
  for (const SectionPairRow& r : rows) {
    if (r.systemPair != systemPair || !r.hotsync) continue;
    // The side is settled from the first handheld section pair only. Within it, the last listed
    // system that matches the handheld class id and belongs to that row decides.
    if (side < 0) {
      for (const SystemRow& sys : systems) {
        if (platform::text::equalNoCase(sys.clsid, kHotSyncClsid) && (sys.id == r.systemA || sys.id == r.systemB)) {
          side = sys.id == r.systemA ? 0 : 1;
          handheldSystem = sys.id;
        }
      }
    }
    // Each handheld section pair adds one entry of its section type and enabled flag, in the order
    // sectionPairs returns them.
    choices.entries.push_back({static_cast<uint16_t>(r.type), r.enabled});
  }
  // side is set only while a qualifying row is handled, so past this check entries holds at least
  // one item and front() below has an element.
  if (side < 0) return Error(errc::kNotFound, pairName + " has no side with the handheld connector");
  // creatorCount mirrors the number of entries before the record is encoded.
  choices.creatorCount = static_cast<uint32_t>(choices.entries.size());
  ASSIGN_OR_RETURN(auto record, connectors::encodeHandheldChoices(choices));

  // The link server first: without its class nothing is applied.
  ASSIGN_OR_RETURN(GUID linkClass, linkServerClass(linkServer));

  const std::string scope = storageScope(systemPair, side == 0 ? 'A' : 'B', user);
  std::string userName;
  // The user name is optional: with no stored value it stays empty and is passed as an empty C
  // string.
  ASSIGN_OR_RETURN(auto stored, store.storage().get(scope, "", "PilotUserName"));
  if (stored) userName = stored->asText();

  GUID handLink{};
  (void)platform::com::guidFromString(kHotSyncClsid, &handLink);
  ASSIGN_OR_RETURN(auto manager, platform::com::create<IConnectorManager>(handLink));
  const std::string named = "the handheld connector (system " + std::to_string(handheldSystem) + ")";
  platform::com::ComPtr<IConnectorOptions> first;
  // Options are requested for the first choice's type code and then queried for
  // IConnectorOptions2. A failure at either step, or a null result, ends with the same kNotFound
  // message.
  HRESULT hr = manager->GetConnectorOptions(&IConnectorOptions::kIid, choices.entries.front().code, 0, first.put());
  platform::com::ComPtr<IConnectorOptions2> options;
  if (SUCCEEDED(hr) && first) hr = first->QueryInterface(IConnectorOptions2::kIid, options.putVoid());
  if (FAILED(hr) || !options) {
    return Error(errc::kNotFound, named + " offers no HotSync set-up: " + platform::com::hresultText(hr));
  }

  auto hub = std::make_shared<ServiceHub>(&store.storage(), scope);
  hub->sessionMode = 2;
  auto services = makeServices(hub, ServiceObject::kOptionsServices);
  // mark is moved to the log's current end before each call, so refused reports only what the
  // failing call logged.
  size_t mark = hub->log().size();
  // Every failure path calls Cleanup before the error is returned, and the success path below
  // calls it too.
  auto refused = [&](const char* step, HRESULT failure) {
    const std::string text = connectorText(*hub, mark, failure, options.get());
    (void)options->Cleanup();
    return Error(static_cast<uint32_t>(failure), named + ": " + step + ": " + text);
  };
  hr = options->Initialize(static_cast<IConnectorOptionsServices*>(services.get()));
  if (FAILED(hr)) return refused("Initialize", hr);
  mark = hub->log().size();
  hr = options->CheckHotSyncSetup();
  if (FAILED(hr)) return refused("HotSync Manager", hr);
  mark = hub->log().size();
  hr = options->ApplyHandheldOptions(record.data(), 0, userName.c_str(), &linkClass);
  if (FAILED(hr)) return refused("the HotSync set-up", hr);
  (void)options->Cleanup();
  return platform::success();
}

// Collects the printed lines in order. On failure the vector is dropped, and only the error is
// returned.
Result<std::vector<std::string>> runSettingsScript(Store& store, std::string_view script) {
  std::vector<std::string> out;
  RETURN_IF_ERROR(runSettingsScript(store, script, [&out](const std::string& line) { out.push_back(line); }));
  return out;
}

namespace {
// A time of the conflict journal (seconds since 1970) as local time, "2026-12-13 07:05:09".
std::string localTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = {};
  // If the time cannot be converted or formatted, the raw seconds are shown instead.
  if (!localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return std::to_string(seconds);
  }
  return text;
}
}  // namespace

Result<void> runSettingsScript(Store& store, std::string_view script,
                               const std::function<void(const std::string&)>& print) {
  // Printer lets each command write out.push_back(...) and skips printing when print is empty.
  struct Printer {
    const std::function<void(const std::string&)>& print;
    void push_back(const std::string& line) const {
      if (print) print(line);
    }
  } out{print};
  size_t lineNo = 0;
  size_t pos = 0;
  // Using `<=` processes a last line with no newline. A script that is empty or ends with '\n'
  // still yields one empty line, which the blank-line check skips.
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    // A trailing CR is dropped so scripts with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto bad = [&](const std::string& why) {
      return Error(errc::kBadParameter, "settings script line " + std::to_string(lineNo) + ": " + why);
    };
    auto words = splitWords(line);
    if (!words) return bad(words.error().text());
    const auto& w = *words;
    // Blank lines and lines whose first word starts with '#' do nothing; a quoted first word
    // beginning with '#' counts too.
    if (w.empty() || w[0][0] == '#') {
      if (end == script.size()) break;
      continue;
    }
    auto num = [&](size_t i, int64_t* n) { return i < w.size() && number(w[i], n); };
    // sideOf accepts A or B in either case and gives -1 for any other word or a missing one. The
    // system-text command below accepts only upper-case A or B.
    auto sideOf = [&](size_t i) { return i < w.size() ? (w[i] == "A" || w[i] == "a" ? 0 : (w[i] == "B" || w[i] == "b" ? 1 : -1)) : -1; };
    auto onOff = [&](size_t i) { return i < w.size() && (w[i] == "on" || w[i] == "off"); };
    int64_t id = 0, x = 0, y = 0;
    Result<void> r = platform::success();
    const std::string& cmd = w[0];
    // Numbers that a 32-bit field holds are refused past its range, never cut to fit it.
    auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    auto tooLarge = [&](const std::string& what, const std::string& word) {
      return bad(what + " " + word + " is out of range (-2147483648 to 2147483647)");
    };
    if (cmd == "pair" && w.size() >= 2 && w[1] == "add") {
      // Exactly four or five words are accepted. The on/off word is optional and defaults to on.
      // Both ids are range-checked before the cast to int32_t.
      if (!num(2, &x) || !num(3, &y) || w.size() > 5 || (w.size() == 5 && !onOff(4))) return bad("usage: pair add <system A> <system B> [on|off]");
      if (!fits(x)) return tooLarge("system", w[2]);
      if (!fits(y)) return tooLarge("system", w[3]);
      auto p = addPair(store, static_cast<int32_t>(x), static_cast<int32_t>(y), w.size() < 5 || w[4] == "on");
      if (!p) return bad(p.error().text());
      // pair add prints the new system pair id and continues directly, since its result is an id
      // rather than a Result<void> for the shared check below.
      out.push_back("system pair " + std::to_string(*p));
      continue;
    } else if (cmd == "pair" && w.size() == 3 && w[1] == "remove" && num(2, &id)) {
      r = removePair(store, id);
    } else if (cmd == "enable" && w.size() == 3 && num(1, &id) && onOff(2)) {
      r = store.setPairEnabled(id, w[2] == "on");
    } else if (cmd == "sections" && w.size() == 4 && num(1, &id)) {
      // The section pair's systems are looked up first, so each section word resolves against its
      // own side.
      auto row = sectionPairRow(store, id);
      if (!row) return bad(row.error().text());
      auto a = sectionOfSystem(store, row->systemA, w[2]);
      if (!a) return bad(a.error().text());
      auto b = sectionOfSystem(store, row->systemB, w[3]);
      if (!b) return bad(b.error().text());
      r = setPairSections(store, id, *a, *b);
    } else if (cmd == "system-text" && w.size() == 4 && num(1, &id) && (w[2] == "A" || w[2] == "B")) {
      r = setSystemText(store, id, w[2] == "A" ? 0 : 1, w[3]);
    } else if (cmd == "direction" && w.size() == 3 && num(1, &id)) {
      // The three words map to the stored values 0, 1 and 2 that setDirection checks.
      int d = w[2] == "two-way" ? 0 : w[2] == "a-to-b" ? 1 : w[2] == "b-to-a" ? 2 : -1;
      if (d < 0) return bad("direction is two-way, a-to-b or b-to-a");
      r = setDirection(store, id, static_cast<uint16_t>(d));
    } else if (cmd == "policy" && w.size() == 3 && num(1, &id)) {
      r = setPolicy(store, id, w[2]);
    } else if (cmd == "guard" && w.size() == 4 && num(1, &id) && num(2, &x) && num(3, &y)) {
      if (!fits(x)) return tooLarge("minimum", w[2]);
      if (!fits(y)) return tooLarge("percentage", w[3]);
      r = setGuard(store, id, static_cast<int32_t>(x), static_cast<int32_t>(y));
    } else if (cmd == "datafile" && w.size() == 4 && num(1, &id) && sideOf(2) >= 0) {
      r = setDataFile(store, id, sideOf(2), w[3]);
    } else if (cmd == "filter" && w.size() == 4 && num(1, &id)) {
      r = setFilter(store, id, w[2], w[3]);
    } else if (cmd == "option" && w.size() == 5 && num(1, &id) && sideOf(2) >= 0) {
      r = setConnectorOption(store, id, sideOf(2), "default", w[3], w[4]);
    } else if (cmd == "reset" && w.size() == 2 && num(1, &id)) {
      r = resetPair(store, id);
    } else if (cmd == "map" && w.size() == 4 && num(1, &id)) {
      // A lone '-' stands for an empty label B; any other word is passed as given.
      r = mapField(store, id, w[2], w[3] == "-" ? std::string_view() : std::string_view(w[3]));
    } else if (cmd == "map-default" && w.size() == 2 && num(1, &id)) {
      r = restoreDefaultMap(store, id);
    } else if (cmd == "fields" && w.size() == 2 && num(1, &id)) {
      auto m = pairFieldMap(store, id);
      if (!m) return bad(m.error().text());
      for (const Slot& slot : m->map.slots) out.push_back(slot.label[0] + " = " + slot.label[1]);
      if (end == script.size()) break;
      continue;
    } else if (cmd == "conflicts" && w.size() == 2 && num(1, &id)) {
      auto list = listConflicts(store, id);
      if (!list) return bad(list.error().text());
      for (const ConflictSummary& c : *list) {
        out.push_back("conflict " + std::to_string(c.id) + ": record " + c.uid[0] + "/" + c.uid[1] + ", side " +
                      (c.loserSide == 0 ? "A" : "B") + "'s version lost at " + localTime(c.time) +
                      (c.restored ? ", restored at the next run" : ""));
      }
      if (end == script.size()) break;
      continue;
    } else if (cmd == "restore" && w.size() == 2 && num(1, &id)) {
      r = restoreConflict(store, id);
    } else if (cmd == "discard" && w.size() == 2 && num(1, &id)) {
      r = discardConflict(store, id);
    } else if (cmd == "handheld" && w.size() == 4 && w[1] == "apply" && num(2, &id)) {
      // On success a line is printed and the loop moves on; a failure falls through to the shared
      // error check.
      r = applyHandheld(store, id, w[3]);
      if (r) {
        out.push_back("handheld set-up applied");
        if (end == script.size()) break;
        continue;
      }
    } else if (cmd == "show" && w.size() == 2 && num(1, &id)) {
      // show prints the policy, guard, both data files and the filter text on one line; system
      // texts are not printed.
      auto o = optionsOf(store, id);
      if (!o) return bad(o.error().text());
      out.push_back("policy " + o->policy + "; guard " + std::to_string(o->guardMinimum) + " " +
                    std::to_string(o->guardPercent) + "%; data A \"" + o->dataFile[0] + "\"; data B \"" +
                    o->dataFile[1] + "\"; filters \"" + o->filters + "\"");
      continue;
    } else {
      // Any command whose word count or numbers do not fit its form ends up here, so "enable 3
      // yes" and "pair remove x" are refused with the whole line quoted.
      return bad("unknown command or wrong arguments: " + std::string(line));
    }
    // The first failing line stops the script and reports its line number; changes made by earlier
    // lines remain in the store.
    if (!r) return bad(r.error().text());
    if (end == script.size()) break;
  }
  return platform::success();
}

}  // namespace cvengine::sync
