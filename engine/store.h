// File: engine/store.h
// engine.db, the engine's one store: <platform home>/cvengine/engine.db (SQLite through platform::Db, WAL, shared
// by every process of the home). Tables:
//   settings(key, value)                      paths and product set of EngineOpen, the HotSync system
//   systems(id, name, clsid, kind, module, available, sections)   registered systems
//   sections(system, id, type, name, sub_type)
//   fields(system, list, section, idx, label, name, part, type, separator, default_value, attributes, map_code)
//   table_texts(system, text)                 each system's table text as registered, for rebuilds
//   system_pairs(id, system_a, system_b, direction, options)
//   section_pairs(id, system_pair, section_a, section_b, type, enabled, hotsync)
//   stamps(section_pair, user, side, stamp)
//   storage(scope, section, key, kind, number, text)   connectors' profile values, per scope
// The synchronisation history (links, journal, conflicts, runs) joins these tables with the synchronisation
// core; user_version numbers the schema so that later tables are added by migration.
//
// Storage scope: (system pair, side, user key), written "<pair>/<side>/<user>", and a nested sub-storage
// appends "/<name>". Two pairs that use the same connector therefore never share its values.
//
// Run overlay: between beginRun() and commitRun()/rollbackRun(), storage writes go to an overlay in memory that
// reads see first; commitRun() writes the overlay in the caller's transaction (the one that also commits the
// run's history), so a crash or a rollback leaves the stored values of the last committed run. Outside a run
// writes commit at once. Entries that record what another system has applied (a section or key ending in
// "/Applied", connectors/common/codes.h) are facts no rollback may undo: they are written at once, also during a
// run, and the run's commit clears those the run read or wrote.
//
// A Store is used by one thread at a time; other processes open their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "connectors/common/field_table.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace cvengine {

// The folder of the engine's files: <home>/cvengine (created when missing).
platform::Result<std::string> engineFolder(const platform::Home& home);
// The path of engine.db in that folder, made of the home's path alone (nothing is looked up or created).
std::string storePath(const platform::Home& home);

// A stored value: a number or a text (binary-safe).
struct StoredValue {
  bool isNumber = false;
  int64_t number = 0;
  std::string text;

  static StoredValue ofNumber(int64_t n) { return StoredValue{true, n, {}}; }
  static StoredValue ofText(std::string t) { return StoredValue{false, 0, std::move(t)}; }
  // The value as text: a number in decimal.
  std::string asText() const { return isNumber ? std::to_string(number) : text; }
  // The value as a number: a text holding a decimal number (optional sign) converts, any other text gives
  // nullopt.
  std::optional<int64_t> asNumber() const;
  bool operator==(const StoredValue&) const = default;
};

// Storage scope text of (system pair, side 'A' or 'B', user key).
std::string storageScope(int64_t systemPair, char side, std::string_view user);

struct StorageRow {
  std::string scope;
  std::string section;
  std::string key;
  StoredValue value;
};

// The storage table with its run overlay. Names compare as given (case-sensitive): connectors use fixed keys.
class Storage {
 public:
  explicit Storage(platform::Db& db) : db_(&db) {}

  // The value, the overlay first during a run; nullopt when there is none.
  platform::Result<std::optional<StoredValue>> get(std::string_view scope, std::string_view section,
                                                   std::string_view key) const;
  // True for an entry recording what another system has applied (written at once, cleared by a run's commit).
  static bool isApplied(std::string_view section, std::string_view key);
  // Writes a value: into the overlay during a run, else (and for an applied entry) at once.
  platform::Result<void> set(std::string_view scope, std::string_view section, std::string_view key,
                             const StoredValue& value);

  // Starts a run overlay; a second call while one is open keeps the first (nested runs do not exist).
  void beginRun();
  bool inRun() const { return inRun_; }
  // Writes the overlay inside the caller's open transaction and ends the run; errc::kBadParameter when no
  // transaction is open, so the values can never commit apart from the run's history.
  platform::Result<void> flushRun();
  // Opens a transaction, flushes and commits: the run's values become visible to every process at once.
  platform::Result<void> commitRun();
  // Drops the overlay and ends the run.
  void rollbackRun();
  // During a run: called before an applied entry is written, so that what the run has gathered to go with it
  // (its journal batch) commits first and the entry is durable at once. Cleared when the run ends.
  void setBeforeApplied(std::function<platform::Result<void>()> hook) { beforeApplied_ = std::move(hook); }

  // Every committed row, sorted by scope, section, key (what other processes see).
  platform::Result<std::vector<StorageRow>> committed() const;

 private:
  platform::Result<void> write(std::string_view scope, std::string_view section, std::string_view key,
                               const StoredValue& value);
  platform::Db* db_;
  bool inRun_ = false;
  // The overlay and the applied entries by scope, then section, then key: a run may hold a value for each of a
  // connector's hundreds of thousands of records, under one scope and a few sections, which are kept once
  // rather than per value.
  template <typename V>
  using ByName = std::map<std::string, V, std::less<>>;
  using Names = std::set<std::string, std::less<>>;
  // Applied entries read or written during the run: its commit clears them.
  mutable ByName<ByName<Names>> runApplied_;
  ByName<ByName<ByName<StoredValue>>> overlay_;
  void noteApplied(std::string_view scope, std::string_view section, std::string_view key) const;
  std::function<platform::Result<void>()> beforeApplied_;
};

// A registered system as listed.
struct SystemRow {
  int32_t id = 0;
  std::string name;
  std::string clsid;     // braced CLSID text, or empty for a translator
  std::string kind;      // "com" or "translator"
  std::string module;    // the module the system was registered from (path), may be empty
  bool available = true; // false when its connector could not be loaded at the last discovery
  int32_t sectionCount = 0;
};

// The handheld connector's class: pairs with its system run only through EngineSyncSection.
inline constexpr const char* kHotSyncClsid = "{7EBB4A80-E772-11D2-9068-00104B94F2FF}";

// A section pair: one entry of the pair list.
struct SectionPairRow {
  int64_t id = 0;
  int64_t systemPair = 0;
  int32_t systemA = 0, systemB = 0;
  int32_t sectionA = 0, sectionB = 0;
  int32_t type = 0;
  bool enabled = false;
  uint16_t direction = 0;  // 0 two-way, 1 A to B, 2 B to A
  bool hotsync = false;
  std::string name;        // system B's display name
  std::string nameA;       // system A's display name
};

// How the run log and the messages name a pair: both systems, "Nimbo! ↔ MemLink A" (the name alone when system
// A has none).
inline std::string pairLabel(const SectionPairRow& p) { return p.nameA.empty() ? p.name : p.nameA + " ↔ " + p.name; }

// What a run has checked of engine.db. Its pages carry checksums checked as they are read, so a file its last
// clean close left untouched is not scanned; otherwise (after a crash, while another process has it open, once
// written by other means) SQLite's quick check reads the whole file, once for a run of several pairs, and again
// only when another connection has written the file since (its data version moved).
struct HistoryCheck {
  bool done = false;
  int64_t dataVersion = 0;
};

// One section pair of two systems' tables: the section of A and the section of B it synchronises with.
struct SectionMatch {
  int32_t type = 0;
  int32_t sectionA = 0, sectionB = 0;
  bool operator==(const SectionMatch&) const = default;
};

// The section pairs of tables A and B, in A's section order; each section is in at most one pair, so no
// record of one section is carried into two. Sections of equal type and sub-type pair first; then a section
// whose sub-type the other side lacks pairs with that side's generic section (sub-type 0; the last one) when
// it is still free. So the online calendar meets the Organizer's Calendar, not its Anniversary or Planner,
// and the to-do list its To Do, not Calls; the user may pick another section for a pair.
std::vector<SectionMatch> matchSections(const connectors::table::Table& a, const connectors::table::Table& b);

// engine.db's write-ahead log up to this size is left as it stands when the store closes, and no commit outside a
// run folds it into the file before it is this large: folding it (a checkpoint) copies every page it holds and
// flushes the disk twice, tens of milliseconds at every exit, while the log is as durable as the file. The next
// process to open the store reads the log back (a few milliseconds for these 16 MiB).
inline constexpr uint64_t kKeptLogBytes = uint64_t{16} << 20;
inline constexpr const char* kKeptLogPragma = "PRAGMA wal_autocheckpoint=4096";  // kKeptLogBytes in 4 KiB pages
// A kept log of this size or more, read back by an open, is folded into the file on a thread of its own
// (Engine::foldKeptLogAhead): reading it back costs the open about half a millisecond per megabyte, and a fold
// costs a few milliseconds of processor time whatever the log (the thread, its connection, two flushes), which
// a log of a megabyte or two does not pay back.
inline constexpr uint64_t kFoldAheadBytes = uint64_t{4} << 20;

// One read transaction over the reads made on db while it lives: they see one snapshot of the file, and the
// log's read lock is taken once instead of by each statement. Nothing may write through db meanwhile (a write
// transaction cannot begin inside it). Inside a transaction already, it does nothing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(platform::Db& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  platform::Db* db_;
};

class Store {
 public:
  // Opens (creating folder, file and tables) <home>/cvengine/engine.db.
  static platform::Result<Store> open(const platform::Home& home);

  platform::Db& db() { return *db_; }
  Storage& storage() { return *storage_; }
  // A storage of its own for a new session over the same connection: nothing a session before left in it.
  void freshStorage() { storage_ = std::make_unique<Storage>(*db_); }

  platform::Result<std::optional<std::string>> setting(std::string_view key) const;
  platform::Result<void> setSetting(std::string_view key, std::string_view value);

  // Writes (or replaces) a system with its sections and field lists, and its table text, in one transaction.
  // Pairs of a replaced system keep their ids.
  platform::Result<void> putSystem(const connectors::table::Table& table, std::string_view tableText,
                                   std::string_view kind, std::string_view module);
  platform::Result<std::vector<SystemRow>> systems() const;
  // The system's table parsed from its stored text; errc::kNotFound when no such system.
  platform::Result<connectors::table::Table> systemTable(int32_t id) const;
  // The stored table text of a system; errc::kNotFound when none.
  platform::Result<std::string> tableText(int32_t id) const;
  platform::Result<void> setAvailable(int32_t id, bool available);
  // The system registered under this CLSID; nullopt when none.
  platform::Result<std::optional<SystemRow>> systemByClsid(std::string_view clsid) const;

  // Adds a system pair (A, B) and its section pairs (matchSections), enabled or not,
  // HotSync-bound when either system is the handheld connector's; returns the system pair's id. errc::kNotFound when a system is missing, kAlreadyExists for a pair that
  // exists.
  platform::Result<int64_t> addSystemPair(int32_t systemA, int32_t systemB, bool enabled);
  // Section pairs in list order (by id), with their names.
  platform::Result<std::vector<SectionPairRow>> sectionPairs() const;
  // The same, naming the systems from rows systems() gave.
  platform::Result<std::vector<SectionPairRow>> sectionPairs(const std::vector<SystemRow>& systems) const;
  platform::Result<void> setPairEnabled(int64_t sectionPair, bool enabled);
  // Points a section pair at other sections of its two systems (their common type becomes its type); the
  // history that belongs to the old sections is the settings core's to forget (sync::setPairSections).
  // errc::kNotFound for an unknown section pair.
  platform::Result<void> setPairSections(int64_t sectionPair, int32_t sectionA, int32_t sectionB, int32_t type);

 private:
  Store() = default;
  std::unique_ptr<platform::Db> db_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace cvengine
