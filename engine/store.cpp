// engine.db: schema, systems, pairs and the connectors' storage with its run overlay.
#include "engine/store.h"

#include <algorithm>
#include <charconv>

#include "connectors/common/codes.h"
#include "connectors/common/engine_binding.h"
#include "platform/base/db_cache.h"
#include "platform/base/text.h"
#include "platform/com/com.h"

namespace cvengine {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Kept in the file's user_version: open refuses a file whose version is higher and raises a lower
// one to this value after it has run kSchema.
constexpr int kSchemaVersion = 1;

// Each statement is CREATE TABLE IF NOT EXISTS, so running the whole text on an existing file adds
// only the tables it lacks and leaves the rows already there. In storage, kind picks which of
// number or text holds a row's value.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS systems(id INTEGER PRIMARY KEY, name TEXT NOT NULL, clsid TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL, module TEXT NOT NULL DEFAULT '', available INTEGER NOT NULL DEFAULT 1,
  sections INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sections(system INTEGER NOT NULL, id INTEGER NOT NULL, type INTEGER NOT NULL,
  name TEXT NOT NULL, sub_type INTEGER NOT NULL, PRIMARY KEY(system, id));
CREATE TABLE IF NOT EXISTS fields(system INTEGER NOT NULL, list INTEGER NOT NULL, section INTEGER NOT NULL,
  idx INTEGER NOT NULL, label TEXT NOT NULL, name TEXT NOT NULL, part INTEGER NOT NULL, type TEXT NOT NULL,
  separator INTEGER NOT NULL, default_value TEXT NOT NULL, attributes INTEGER NOT NULL, map_code INTEGER NOT NULL,
  PRIMARY KEY(system, list, idx));
CREATE TABLE IF NOT EXISTS table_texts(system INTEGER PRIMARY KEY, text BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS system_pairs(id INTEGER PRIMARY KEY AUTOINCREMENT, system_a INTEGER NOT NULL,
  system_b INTEGER NOT NULL, direction INTEGER NOT NULL DEFAULT 0, options TEXT NOT NULL DEFAULT '',
  UNIQUE(system_a, system_b));
CREATE TABLE IF NOT EXISTS section_pairs(id INTEGER PRIMARY KEY AUTOINCREMENT, system_pair INTEGER NOT NULL,
  section_a INTEGER NOT NULL, section_b INTEGER NOT NULL, type INTEGER NOT NULL, enabled INTEGER NOT NULL,
  hotsync INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS stamps(section_pair INTEGER NOT NULL, user TEXT NOT NULL, side TEXT NOT NULL,
  stamp INTEGER NOT NULL, PRIMARY KEY(section_pair, user, side));
CREATE TABLE IF NOT EXISTS storage(scope TEXT NOT NULL, section TEXT NOT NULL, key TEXT NOT NULL,
  kind INTEGER NOT NULL, number INTEGER NOT NULL DEFAULT 0, text BLOB, PRIMARY KEY(scope, section, key));
)";

// The tables of kSchema.
constexpr const char* kSchemaTables[] = {"settings",     "systems",       "sections", "fields", "table_texts",
                                         "system_pairs", "section_pairs", "stamps",   "storage"};

// Reads three columns in a row starting at kindColumn: kind, number, text. Kind 1 gives a number
// and any other kind reads the blob as text. get passes 0 and committed passes 3, which matches
// the order of their SELECTs.
StoredValue valueOf(const platform::Statement& s, int kindColumn) {
  if (s.int64(kindColumn) == 1) return StoredValue::ofNumber(s.int64(kindColumn + 1));
  auto blob = s.blob(kindColumn + 2);
  return StoredValue::ofText(std::string(blob.begin(), blob.end()));
}

// A view over the string's own bytes with no copy, so the string must outlive the statement's run
// that uses the binding.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// open calls this only for its error, before it builds the file's path inside the same folder.
Result<std::string> engineFolder(const platform::Home& home) { return home.sub("cvengine"); }

std::string storePath(const platform::Home& home) { return home.file("cvengine/engine.db"); }

// Text is parsed only when it is a whole base-10 integer with an optional sign: "+42" gives 42 and
// "-5" gives -5. "42x" gives nullopt because from_chars stops before the end, "" and "+" give
// nullopt, and a value out of the int64 range fails through ec.
std::optional<int64_t> StoredValue::asNumber() const {
  if (isNumber) return number;
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Joins the three parts with slashes; for example, pair 7, side 'a' and user "u1" give "7/a/u1".
std::string storageScope(int64_t systemPair, char side, std::string_view user) {
  return std::to_string(systemPair) + "/" + std::string(1, side) + "/" + std::string(user);
}

// ---- Storage --------------------------------------------------------------------------------------------

Result<std::optional<StoredValue>> Storage::get(std::string_view scope, std::string_view section,
                                                std::string_view key) const {
  // During a run, values that set has put in the overlay are returned before the file is
  // consulted, so a connector sees its own unwritten changes.
  if (inRun_) {
    // Reading an applied entry during a run is enough to have flushRun delete its row at the end
    // of the run.
    if (isApplied(section, key)) noteApplied(scope, section, key);
    if (auto inScope = overlay_.find(scope); inScope != overlay_.end()) {
      if (auto inSection = inScope->second.find(section); inSection != inScope->second.end()) {
        if (auto it = inSection->second.find(key); it != inSection->second.end())
          return std::optional<StoredValue>(it->second);
      }
    }
  }
  // Reached outside a run, or when the overlay has no value for this scope, section and key.
  ASSIGN_OR_RETURN(auto s, db_->prepare("SELECT kind, number, text FROM storage WHERE scope=? AND section=? AND key=?"));
  s.bind(1, scope).bind(2, section).bind(3, key);
  ASSIGN_OR_RETURN(bool row, s.step());
  // A missing row is an empty optional, not an error.
  if (!row) return std::optional<StoredValue>();
  return std::optional<StoredValue>(valueOf(s, 0));
}

namespace {

// On a clash of the primary key, all three value columns are replaced, so a row that switches
// between number and text keeps no stale half.
constexpr const char* kUpsertStorage =
    "INSERT INTO storage(scope, section, key, kind, number, text) VALUES(?,?,?,?,?,?) "
    "ON CONFLICT(scope, section, key) DO UPDATE SET kind=excluded.kind, number=excluded.number, text=excluded.text";

// reset comes first so one prepared statement can serve a whole loop, as in flushRun. number is
// bound for text values too, and text is NULL for numbers.
Result<void> upsert(platform::Statement& s, std::string_view scope, std::string_view section, std::string_view key,
                    const StoredValue& value) {
  s.reset();
  s.bind(1, scope).bind(2, section).bind(3, key).bind(4, value.isNumber ? 1 : 0).bind(5, value.number);
  if (value.isNumber) {
    s.bindNull(6);
  } else {
    s.bindBlob(6, bytesOf(value.text));
  }
  return s.run();
}

}  // namespace

// Writes straight to the file with no regard for the overlay or a run.
Result<void> Storage::write(std::string_view scope, std::string_view section, std::string_view key,
                            const StoredValue& value) {
  ASSIGN_OR_RETURN(auto s, db_->prepare(kUpsertStorage));
  return upsert(s, scope, section, key, value);
}

// During a run, ordinary keys go only into the overlay, where the last set wins and nothing
// reaches the file until flushRun. Applied keys are written at once, after the beforeApplied_
// hook, and noted so their rows are deleted when the run is flushed.
Result<void> Storage::set(std::string_view scope, std::string_view section, std::string_view key,
                          const StoredValue& value) {
  if (inRun_) {
    if (!isApplied(section, key)) {
      auto inScope = overlay_.find(scope);
      if (inScope == overlay_.end()) inScope = overlay_.emplace(std::string(scope), ByName<ByName<StoredValue>>()).first;
      auto inSection = inScope->second.find(section);
      if (inSection == inScope->second.end())
        inSection = inScope->second.emplace(std::string(section), ByName<StoredValue>()).first;
      if (auto it = inSection->second.find(key); it != inSection->second.end()) {
        it->second = value;
      } else {
        inSection->second.emplace(std::string(key), value);
      }
      return platform::success();
    }
    // A failing hook stops the set before the row is written or noted.
    if (beforeApplied_) RETURN_IF_ERROR(beforeApplied_());
    noteApplied(scope, section, key);
  }
  return write(scope, section, key, value);
}

// const so get can note reads. Builds the nested scope and section maps on demand, and a key noted
// twice is kept once.
void Storage::noteApplied(std::string_view scope, std::string_view section, std::string_view key) const {
  auto inScope = runApplied_.find(scope);
  if (inScope == runApplied_.end()) inScope = runApplied_.emplace(std::string(scope), ByName<Names>()).first;
  auto inSection = inScope->second.find(section);
  if (inSection == inScope->second.end()) inSection = inScope->second.emplace(std::string(section), Names()).first;
  if (inSection->second.find(key) == inSection->second.end()) inSection->second.emplace(key);
}

// An entry counts as applied when either its section or its key carries the suffix.
bool Storage::isApplied(std::string_view section, std::string_view key) {
  return section.ends_with(connectors::kStorageAppliedSuffix) || key.ends_with(connectors::kStorageAppliedSuffix);
}

// A call during a run does nothing and keeps the overlay. Otherwise it clears any hook, so
// beforeApplied_ has to be set after this call.
void Storage::beginRun() {
  if (inRun_) return;
  inRun_ = true;
  overlay_.clear();
  runApplied_.clear();
  beforeApplied_ = nullptr;
}

// Needs the caller's open transaction so that the overlay's values and the deletion of applied
// rows commit together. On any error it returns with the run still open and its state kept, so the
// caller can still call rollbackRun.
Result<void> Storage::flushRun() {
  if (!inRun_) return platform::success();
  if (!db_->inTransaction()) {
    return Error(errc::kBadParameter, "cannot commit the run's storage values of " + db_->path() +
                                          ": no transaction is open");
  }
  // Every overlay value is upserted through one prepared statement.
  if (!overlay_.empty()) {
    ASSIGN_OR_RETURN(auto s, db_->prepare(kUpsertStorage));
    for (const auto& [scope, sections] : overlay_) {
      for (const auto& [section, keys] : sections) {
        for (const auto& [key, value] : keys) RETURN_IF_ERROR(upsert(s, scope, section, key, value));
      }
    }
  }
  if (!runApplied_.empty()) {
    // The run's own history, committed with these values, now holds what the applied entries recorded.
    ASSIGN_OR_RETURN(auto clear, db_->prepare("DELETE FROM storage WHERE scope = ? AND section = ? AND key = ?"));
    // Deletes each applied entry noted by set or get; a key with no row simply deletes nothing.
    for (const auto& [scope, sections] : runApplied_) {
      for (const auto& [section, keys] : sections) {
        for (const std::string& key : keys) {
          clear.reset();
          clear.bind(1, scope).bind(2, section).bind(3, key);
          RETURN_IF_ERROR(clear.run());
        }
      }
    }
  }
  // The run ends only after every write has succeeded.
  overlay_.clear();
  runApplied_.clear();
  beforeApplied_ = nullptr;
  inRun_ = false;
  return platform::success();
}

// Wraps flushRun in a transaction of its own. If the flush fails, the commit is skipped and the
// run's state stays as flushRun left it.
Result<void> Storage::commitRun() {
  if (!inRun_) return platform::success();
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*db_));
  RETURN_IF_ERROR(flushRun());
  return t.commit();
}

// Drops the overlay without touching the file; rows that set already wrote for applied keys stay
// as written.
void Storage::rollbackRun() {
  overlay_.clear();
  runApplied_.clear();
  beforeApplied_ = nullptr;
  inRun_ = false;
}

// Lists only what is in the file, in key order; overlay values of an open run are not included.
Result<std::vector<StorageRow>> Storage::committed() const {
  ASSIGN_OR_RETURN(auto s, db_->prepare("SELECT scope, section, key, kind, number, text FROM storage ORDER BY scope, section, key"));
  std::vector<StorageRow> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back(StorageRow{s.text(0), s.text(1), s.text(2), valueOf(s, 3)});
  }
  return out;
}

// ---- Store ----------------------------------------------------------------------------------------------

Result<Store> Store::open(const platform::Home& home) {
  // The folder is made sure of before the path inside it is used.
  RETURN_IF_ERROR(engineFolder(home));
  const std::string path = storePath(home);
  // The engine runs the same few statements again and again (a program's start reads the systems five times, the
  // pairs twice); each parse of one cost more than its run.
  platform::keepStatementsFor(path);
  // Every page checked as it is read: a run stops at damage before it writes, without scanning the file.
  ASSIGN_OR_RETURN(platform::Db db, platform::Db::open(path, {.pageChecksums = true, .keepLogBytes = kKeptLogBytes}));
  RETURN_IF_ERROR(db.exec(kKeptLogPragma));
  // A store of this layout with every table there is taken as it is, by its version and a look at the schema
  // SQLite has loaded already (no statement parsed for it): making sure of it (a write transaction of nine
  // statements, each parsed) was most of the open's processor time. Anything else, a new file among them, goes
  // through the statements below.
  bool ready = false;
  {
    // A missing row or another version leaves ready false.
    ASSIGN_OR_RETURN(auto s, db.prepare(connectors::store_sql::kUserVersion));
    ASSIGN_OR_RETURN(bool row, s.step());
    ready = row && s.int64(0) == kSchemaVersion;
  }
  // && stops the look-ups at the first table that is missing, or at once if the version already
  // failed.
  for (const char* table : kSchemaTables) ready = ready && db.hasTable(table);
  if (!ready) {
    ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
    RETURN_IF_ERROR(db.exec(kSchema));
    ASSIGN_OR_RETURN(auto v, db.prepare("PRAGMA user_version"));
    ASSIGN_OR_RETURN(bool row, v.step());
    // A file with no version row is treated as version 0, like a new file.
    int64_t version = row ? v.int64(0) : 0;
    // A newer file is refused before anything is committed, and its tables, created or not, are
    // not used.
    if (version > kSchemaVersion) {
      return Error(errc::kBadFormat, db.path() + " has schema version " + std::to_string(version) +
                                         ", newer than this engine's " + std::to_string(kSchemaVersion));
    }
    // The version is raised only after kSchema has created every table inside the same
    // transaction.
    if (version < kSchemaVersion) RETURN_IF_ERROR(db.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)));
    RETURN_IF_ERROR(t.commit());
  }
  Store store;
  // The Db lives on the heap so that the reference Storage holds stays valid when the Store is
  // moved out of this function.
  store.db_ = std::make_unique<platform::Db>(std::move(db));
  store.storage_ = std::make_unique<Storage>(*store.db_);
  return store;
}

// An absent key gives an empty optional rather than an error.
Result<std::optional<std::string>> Store::setting(std::string_view key) const {
  ASSIGN_OR_RETURN(auto s, db_->prepare(connectors::store_sql::kSetting));
  s.bind(1, key);
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(s.text(0));
}

// INSERT OR REPLACE overwrites any earlier value of the key.
Result<void> Store::setSetting(std::string_view key, std::string_view value) {
  ASSIGN_OR_RETURN(auto s, db_->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)"));
  return s.bind(1, key).bind(2, value).run();
}

// Replaces a system's whole description in one transaction: the row is upserted and marked
// available again, its old sections and fields are deleted, the table's are inserted, and the
// table's text is kept for systemTable. An error at any step returns before the commit.
Result<void> Store::putSystem(const connectors::table::Table& t, std::string_view tableText, std::string_view kind,
                              std::string_view module) {
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(*db_));
  {
    ASSIGN_OR_RETURN(auto s, db_->prepare(
        "INSERT INTO systems(id, name, clsid, kind, module, available, sections) VALUES(?,?,?,?,?,1,?) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, clsid=excluded.clsid, kind=excluded.kind, "
        "module=excluded.module, available=1, sections=excluded.sections"));
    // A table without a clsid stores an empty string, which systemByClsid skips.
    s.bind(1, t.systemId).bind(2, t.systemName).bind(3, t.hasClsid ? platform::com::toString(t.clsid) : "");
    s.bind(4, kind).bind(5, module).bind(6, static_cast<int64_t>(t.sections.size()));
    RETURN_IF_ERROR(s.run());
  }
  // Old rows go first because the primary keys (system, id) and (system, list, idx) would clash
  // with the new ones.
  for (const char* table : {"sections", "fields"}) {
    ASSIGN_OR_RETURN(auto s, db_->prepare(std::string("DELETE FROM ") + table + " WHERE system=?"));
    RETURN_IF_ERROR(s.bind(1, t.systemId).run());
  }
  ASSIGN_OR_RETURN(auto sec, db_->prepare("INSERT INTO sections(system, id, type, name, sub_type) VALUES(?,?,?,?,?)"));
  for (const connectors::table::Section& s : t.sections) {
    sec.reset();
    RETURN_IF_ERROR(sec.bind(1, t.systemId).bind(2, s.id).bind(3, s.type).bind(4, s.name).bind(5, s.subType).run());
  }
  ASSIGN_OR_RETURN(auto fld, db_->prepare(
      "INSERT INTO fields(system, list, section, idx, label, name, part, type, separator, default_value, attributes, "
      "map_code) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  for (const connectors::table::FieldList& l : t.lists) {
    for (const connectors::table::Field& f : l.fields) {
      fld.reset();
      fld.bind(1, t.systemId).bind(2, l.listId).bind(3, l.sectionId).bind(4, f.index).bind(5, f.label).bind(6, f.name);
      // The field's one-character type is stored as a one-letter string.
      fld.bind(7, f.part).bind(8, std::string(1, f.type)).bind(9, f.separator).bind(10, f.defaultValue);
      fld.bind(11, static_cast<int64_t>(f.attributes)).bind(12, f.mapCode);
      RETURN_IF_ERROR(fld.run());
    }
  }
  {
    ASSIGN_OR_RETURN(auto s, db_->prepare("INSERT OR REPLACE INTO table_texts(system, text) VALUES(?, ?)"));
    RETURN_IF_ERROR(s.bind(1, t.systemId).bindBlob(2, bytesOf(tableText)).run());
  }
  return tx.commit();
}

// Builds one row per result of kSystems, in that statement's column order, narrowing ids and
// section counts to 32 bits.
Result<std::vector<SystemRow>> Store::systems() const {
  ASSIGN_OR_RETURN(auto s, db_->prepare(connectors::store_sql::kSystems));
  std::vector<SystemRow> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back(SystemRow{static_cast<int32_t>(s.int64(0)), s.text(1), s.text(2), s.text(3), s.text(4),
                            s.int64(5) != 0, static_cast<int32_t>(s.int64(6))});
  }
  return out;
}

namespace {

// Runs one of the snapshot's statements, kept prepared by the connection for the next snapshot.
bool runKept(platform::Db& db, std::string_view sql) {
  // Gives false when either the prepare or the run fails, with no error kept.
  auto s = db.prepare(sql);
  return s && s->run();
}

}  // namespace

// When a transaction is already open, or BEGIN fails, db_ stays null: reads then share the outer
// transaction, or none, and the destructor does nothing.
ReadSnapshot::ReadSnapshot(platform::Db& db)
    : db_(db.inTransaction() || !runKept(db, connectors::store_sql::kBeginRead) ? nullptr : &db) {}

// Commits only the transaction this snapshot began.
ReadSnapshot::~ReadSnapshot() {
  // A read transaction's commit fails only with a write statement under way on the connection, which nothing
  // begins inside a snapshot; should it fail, the transaction is not left open behind the caller.
  if (db_ && !runKept(*db_, connectors::store_sql::kCommitRead) && db_->inTransaction()) (void)db_->exec("ROLLBACK");
}

// Compares without regard to case against every system and returns the first match.
Result<std::optional<SystemRow>> Store::systemByClsid(std::string_view clsid) const {
  ASSIGN_OR_RETURN(auto all, systems());
  for (SystemRow& r : all) {
    if (!r.clsid.empty() && platform::text::equalNoCase(r.clsid, clsid)) return std::optional<SystemRow>(std::move(r));
  }
  return std::optional<SystemRow>();
}

// A system with no stored table is kNotFound.
Result<std::string> Store::tableText(int32_t id) const {
  ASSIGN_OR_RETURN(auto s, db_->prepare(connectors::store_sql::kTableText));
  s.bind(1, id);
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return Error(errc::kNotFound, "engine.db holds no table of system " + std::to_string(id));
  auto blob = s.blob(0);
  return std::string(blob.begin(), blob.end());
}

Result<connectors::table::Table> Store::systemTable(int32_t id) const {
  ASSIGN_OR_RETURN(std::string text, tableText(id));
  return connectors::table::parse(text);
}

// An id with no row is not reported, unlike in setPairSections and setPairEnabled.
Result<void> Store::setAvailable(int32_t id, bool available) {
  ASSIGN_OR_RETURN(auto s, db_->prepare("UPDATE systems SET available=? WHERE id=?"));
  return s.bind(1, available ? 1 : 0).bind(2, id).run();
}

// Pairs each of a's sections with at most one free section of b, in two passes. For example, with
// a (1,2) and b (1,0),(1,0), the first pass finds no equal pair and the second gives a's section
// the last generic b. With a (1,0) and b (1,3),(1,4), where a lacks both sub-types, it gets the
// first of them.
std::vector<SectionMatch> matchSections(const connectors::table::Table& a, const connectors::table::Table& b) {
  using connectors::table::Section;
  const size_t none = b.sections.size();
  // b.sections.size() serves as the "no partner" mark because it is never a valid index.
  std::vector<size_t> partner(a.sections.size(), none);  // index into b.sections
  std::vector<bool> taken(b.sections.size(), false);
  auto same = [](const Section& x, const Section& y) { return x.type == y.type && x.subType == y.subType; };
  auto has = [&](const std::vector<Section>& side, const Section& s) {
    return std::any_of(side.begin(), side.end(), [&](const Section& o) { return same(o, s); });
  };
  // Equal types and sub-types first.
  for (size_t i = 0; i < a.sections.size(); ++i) {
    for (size_t j = 0; j < b.sections.size(); ++j) {
      if (taken[j] || !same(a.sections[i], b.sections[j])) continue;
      partner[i] = j;
      taken[j] = true;
      break;
    }
  }
  // Then a section whose sub-type the other side lacks meets that side's generic section, when it is free.
  for (size_t i = 0; i < a.sections.size(); ++i) {
    if (partner[i] != none) continue;
    const Section& sa = a.sections[i];
    size_t pick = none;
    for (size_t j = 0; j < b.sections.size(); ++j) {
      const Section& sb = b.sections[j];
      if (taken[j] || sb.type != sa.type) continue;
      // Overwritten on each later match, so the last free generic section wins.
      if (sa.subType != 0 && sb.subType == 0) pick = j;  // the last generic section
      // A generic section of a takes the first free sub-typed section of b whose type and sub-type
      // a has nowhere, and only while nothing is picked.
      if (sa.subType == 0 && sb.subType != 0 && !has(a.sections, sb) && pick == none) pick = j;
    }
    if (pick == none) continue;
    partner[i] = pick;
    taken[pick] = true;
  }
  std::vector<SectionMatch> out;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    // The output follows a's order, and sections left without a partner are dropped.
    if (partner[i] != none) out.push_back({a.sections[i].type, a.sections[i].id, b.sections[partner[i]].id});
  }
  return out;
}

Result<int64_t> Store::addSystemPair(int32_t a, int32_t b, bool enabled) {
  // Both tables are parsed before the transaction, so a system without a table fails before
  // anything is written.
  ASSIGN_OR_RETURN(connectors::table::Table ta, systemTable(a));
  ASSIGN_OR_RETURN(connectors::table::Table tb, systemTable(b));
  bool hotsync = false;
  {
    ASSIGN_OR_RETURN(auto all, systems());
    for (const SystemRow& s : all) {
      // The hotsync flag is set when either system's clsid equals kHotSyncClsid, ignoring case,
      // and it is copied to every section pair.
      if ((s.id == a || s.id == b) && platform::text::equalNoCase(s.clsid, kHotSyncClsid)) hotsync = true;
    }
  }
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(*db_));
  {
    ASSIGN_OR_RETURN(auto s, db_->prepare("SELECT id FROM system_pairs WHERE system_a=? AND system_b=?"));
    ASSIGN_OR_RETURN(bool row, s.bind(1, a).bind(2, b).step());
    // Only the same (a, b) order counts as a duplicate; the pair (b, a) is a different row.
    if (row) return Error(errc::kAlreadyExists, "systems " + std::to_string(a) + " and " + std::to_string(b) + " are paired already");
  }
  {
    ASSIGN_OR_RETURN(auto s, db_->prepare("INSERT INTO system_pairs(system_a, system_b) VALUES(?, ?)"));
    RETURN_IF_ERROR(s.bind(1, a).bind(2, b).run());
  }
  // Read straight after the pair's insert, before any section-pair insert moves the last row id.
  int64_t pair = db_->lastInsertRowId();
  ASSIGN_OR_RETURN(auto ins, db_->prepare(
      "INSERT INTO section_pairs(system_pair, section_a, section_b, type, enabled, hotsync) VALUES(?,?,?,?,?,?)"));
  for (const SectionMatch& m : matchSections(ta, tb)) {
    ins.reset();
    ins.bind(1, pair).bind(2, m.sectionA).bind(3, m.sectionB).bind(4, m.type);
    RETURN_IF_ERROR(ins.bind(5, enabled ? 1 : 0).bind(6, hotsync ? 1 : 0).run());
  }
  RETURN_IF_ERROR(tx.commit());
  return pair;
}

Result<std::vector<SectionPairRow>> Store::sectionPairs() const {
  // The snapshot makes the systems and the pairs come from the same state of the file.
  ReadSnapshot read(*db_);
  ASSIGN_OR_RETURN(auto systems, this->systems());
  return sectionPairs(systems);
}

Result<std::vector<SectionPairRow>> Store::sectionPairs(const std::vector<SystemRow>& systems) const {
  // The systems' names come from their rows (a statement every start runs anyway): SQLite took longer to parse
  // and plan the join of four tables that named them than this one of two.
  ASSIGN_OR_RETURN(auto s, db_->prepare(connectors::store_sql::kSectionPairs));
  std::vector<SectionPairRow> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    SectionPairRow r;
    r.id = s.int64(0);
    r.systemPair = s.int64(1);
    r.systemA = static_cast<int32_t>(s.int64(2));
    r.systemB = static_cast<int32_t>(s.int64(3));
    r.sectionA = static_cast<int32_t>(s.int64(4));
    r.sectionB = static_cast<int32_t>(s.int64(5));
    r.type = static_cast<int32_t>(s.int64(6));
    r.enabled = s.int64(7) != 0;
    r.direction = static_cast<uint16_t>(s.int64(8));
    r.hotsync = s.int64(9) != 0;
    // A system missing from the list leaves its name empty: name is system B's and nameA is system
    // A's.
    for (const SystemRow& system : systems) {
      if (system.id == r.systemB) r.name = system.name;
      if (system.id == r.systemA) r.nameA = system.name;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> Store::setPairSections(int64_t sectionPair, int32_t sectionA, int32_t sectionB, int32_t type) {
  ASSIGN_OR_RETURN(auto s, db_->prepare("UPDATE section_pairs SET section_a=?, section_b=?, type=? WHERE id=?"));
  RETURN_IF_ERROR(s.bind(1, sectionA).bind(2, sectionB).bind(3, type).bind(4, sectionPair).run());
  // An id with no row comes back as kNotFound instead of silent success.
  if (db_->changes() == 0) return Error(errc::kNotFound, "no section pair " + std::to_string(sectionPair));
  return platform::success();
}

Result<void> Store::setPairEnabled(int64_t sectionPair, bool enabled) {
  ASSIGN_OR_RETURN(auto s, db_->prepare("UPDATE section_pairs SET enabled=? WHERE id=?"));
  RETURN_IF_ERROR(s.bind(1, enabled ? 1 : 0).bind(2, sectionPair).run());
  // Same check as setPairSections: zero changed rows means no such pair.
  if (db_->changes() == 0) return Error(errc::kNotFound, "no section pair " + std::to_string(sectionPair));
  return platform::success();
}

}  // namespace cvengine
