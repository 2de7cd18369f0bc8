// File: engine/sync/history.h
// The synchronisation history in engine.db, beside the engine's own tables:
//   sync_links(id, pair, user, uid_a, rid_a, uid_b, rid_b, image_a, image_b, hash_a, hash_b, extra_a, extra_b,
//              flags)                       one row per link; a uid is unique per (pair, user, side); flags 1 / 2:
//                                           an add rejected by A / B, 4 / 8: a deletion on A / B held by the guard
//   sync_modes(pair, user, side, mode)      the sync mode each side answered last (a delta side answering a
//                                           full mode later means a slow sync)
//   sync_journal(seq, pair, user, link, side, op, source_uid, target_uid, image, source_image, outcome)
//                                           intents and outcomes of the writes of an uncommitted run
//   sync_conflicts(id, pair, user, time, loser_side, uid_a, uid_b, loser, winner, slots, restored)
//   sync_runs(id, pair, user, time, result, reads, writes, conflicts, held, log)
//   sync_pair_options(system_pair, policy, guard_min, guard_percent, data_a, data_b, filters)
//   sync_fanout(pair, user, side, parent, day, uid, image)   series fanned out into occurrences (fan_out.h)
// The stamps live in the engine's `stamps` table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include "engine/store.h"
#include "engine/sync/reconcile.h"
#include "platform/base/db.h"
#include "platform/base/result.h"

namespace cvengine::sync {

// Creates the tables above in a new store, and numbers their layout (the settings row "sync schema version"); a
// store written before layouts were numbered is migrated in one transaction. errc::kBadFormat, nothing changed,
// when the store's layout is newer than this engine's or a table of a numbered layout is missing (a dropped
// table is damage, never an empty history).
platform::Result<void> ensureSchema(platform::Db& db);

// What a pair checks before it reads either side: SQLite's quick check of engine.db, then ensureSchema. The
// scan is left out when the file's pages carry checksums and its last clean close left it untouched (a damaged
// page then fails the first statement that reads it), and when `check` says this run made it and nobody else
// has written the file since (nullptr: always made).
// errc::kBadFormat with the damage named (the file and SQLite's first findings) when either fails.
platform::Result<void> checkHistory(platform::Db& db, HistoryCheck* check = nullptr);

// The links of (pair, user), with images sized to `slots`.
platform::Result<std::vector<Link>> loadLinks(platform::Db& db, int64_t pair, std::string_view user, size_t slots);

// What the history holds of a link besides its decoded images: its uids, the hash of each side's image
// (hashValues; 0 when none is known or the stored image, hashed in its byte form, does not give it), its flags
// and each side's fields outside the map (Link::extra).
struct LinkHead {
  int64_t id = 0;
  std::string uid[2];
  uint64_t hash[2] = {0, 0};
  std::string extra[2];
  int64_t flags = 0;
};
// loadLinks that asks leaveOut of each link before decoding its images: a link it answers true for is neither
// decoded nor returned (a run leaves out the links whose records both sides show as the history has them, by
// hash, so a run without changes decodes no image).
platform::Result<std::vector<Link>> loadLinks(platform::Db& db, int64_t pair, std::string_view user, size_t slots,
                                              const std::function<bool(const LinkHead&)>& leaveOut);

// What a run whose sides both reported changes only needs of the history: the links of the given uids (uids[s]
// on side s), the links with the given ids, and every link whose history still owes something (a rejected add,
// a held deletion, a side without a uid). Every other link is unchanged on both sides and the run leaves it
// as it is. In id order, as loadLinks gives them; each link once.
platform::Result<std::vector<Link>> loadLinksFor(platform::Db& db, int64_t pair, std::string_view user, size_t slots,
                                                 const std::vector<std::string> uids[2],
                                                 const std::vector<int64_t>& ids);

// How many links (pair, user) has, and how many of them have a record on each side (without reading them).
struct LinkCounts {
  size_t total = 0;
  size_t linked[2] = {0, 0};
};
platform::Result<LinkCounts> countLinks(platform::Db& db, int64_t pair, std::string_view user);
// Writes the touched links of a plan (inserting new ones, deleting dropped ones); in the caller's transaction,
// which rolls back on a failure (a batch of new links that fails stops with its rows so far written).
platform::Result<void> saveLinks(platform::Db& db, int64_t pair, std::string_view user, const Plan& plan);

// Room in SQLite's page cache of `db` for at least `bytes` while it lives, the cache's own size given back at its
// end. A large first synchronisation makes its links and their indexes in one transaction: with the cache at its
// usual size the table's pages go out to the log before the commit and are read back from it to make the
// indexes. The room is bounded (kMostBytes), so a larger run keeps its memory and spills as before.
class CacheRoom {
 public:
  static constexpr int64_t kMostBytes = int64_t{16} << 20;
  CacheRoom(platform::Db& db, int64_t bytes);
  ~CacheRoom();
  CacheRoom(const CacheRoom&) = delete;
  CacheRoom& operator=(const CacheRoom&) = delete;

 private:
  platform::Db& db_;
  std::optional<int64_t> before_;  // the cache's size as PRAGMA cache_size gave it, when it was raised
};

// Links of (pair, user) other than those with an id in `keep` that name one of `uids` on `side` let go of it:
// the side gave that uid to another record, so theirs is gone (Link::gone). Returns how many let go.
platform::Result<size_t> releaseUids(platform::Db& db, int64_t pair, std::string_view user, int side,
                                     const std::vector<std::string>& uids, const std::set<int64_t>& keep);

// Stamps and last modes per side ('A' / 'B'); 0 and -1 when none.
platform::Result<int32_t> loadStamp(platform::Db& db, int64_t pair, std::string_view user, int side);
platform::Result<void> saveStamp(platform::Db& db, int64_t pair, std::string_view user, int side, int32_t stamp);
platform::Result<int32_t> loadMode(platform::Db& db, int64_t pair, std::string_view user, int side);
platform::Result<void> saveMode(platform::Db& db, int64_t pair, std::string_view user, int side, int32_t mode);

// One journal row.
struct JournalEntry {
  int64_t seq = 0;
  int64_t link = 0;        // the link's id, 0 for a link made by the run
  int side = 0;            // the target side
  WriteOp op = WriteOp::kAdd;
  std::string sourceUid;   // adds: the source record
  std::string targetUid;   // modifies and deletes: the target record
  Values image;            // what was to be written (canonical)
  // The image in its byte form (as encodeValues makes it) when the caller holds it already, in place of
  // `image`; empty: made from `image`.
  std::string_view imageBytes;
  Values sourceImage;      // adds: the source's values
  bool sourceIsImage = false;  // written by a run: the source's values are `image` (sourceImage is left empty)
  std::string outcome;     // the target's uid after the write; empty while only the intent is known
};

// The journal of (pair, user) in write order.
platform::Result<std::vector<JournalEntry>> loadJournal(platform::Db& db, int64_t pair, std::string_view user,
                                                        size_t slots);
platform::Result<void> clearJournal(platform::Db& db, int64_t pair, std::string_view user);

// Journal writer. A batch opens a transaction at its first intent; its intents are gathered in memory, their
// outcomes added as they come, and the batch is written in multi-row INSERTs of 100 rows (intents with their
// outcomes) and committed when it holds 1000 rows or is a second old, or by flush(); the outcome of an intent written
// already is an update that joins the batch open then (one is opened for it), and counts as one of its rows.
// A run flushes before each call that may send its writes on (a side's EndImport), so the journal is durable
// before the service hears of them; what a crash takes from the last batch is matched again by values on the
// next run, as any new record. A value a connector stores at once while a batch is open (what a service
// applied) first has the run flush the batch, so the value commits at once, after the rows it answers.
class Journal {
 public:
  Journal(platform::Db& db, int64_t pair, std::string user) : db_(&db), pair_(pair), user_(std::move(user)) {}
  // Writes what is still gathered (a failed run's writes stay known to the next one).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Records an intent; returns its seq (the row's key once written).
  platform::Result<int64_t> intent(const JournalEntry& entry);
  // The outcome of the intent `seq`; the batch is written when it is full or a second old. `written`, when
  // given, replaces the intent's image: the values as the target took them (cleansed), which is what the
  // target shows at the next export, so a link a later run makes from this entry finds the record unchanged.
  platform::Result<void> outcome(int64_t seq, std::string_view uid, const Values* written = nullptr);
  // The same with the written values in their byte form (encodeValues), when the caller has it made already.
  platform::Result<void> outcomeEncoded(int64_t seq, std::string_view uid, const std::string* written);
  platform::Result<void> flush();
  // Forgets this run's entries for one side: its EndImport failed, so what was written there is not known to
  // have reached the side, and the next run must neither trust nor link it.
  platform::Result<void> discardSide(int side);
  // Batches written so far (one statement each).
  size_t batches() const { return batches_; }

  static constexpr size_t kBatchRows = 1000;
  static constexpr size_t kInsertRows = 100;  // rows of one INSERT statement
  static constexpr int64_t kBatchMilliseconds = 1000;

 private:
  struct Row {
    int64_t seq = 0;
    int64_t link = 0;
    int side = 0;
    int op = 0;
    std::string sourceUid, targetUid, image, sourceImage, outcome;
  };
  platform::Result<void> maybeFlush();
  platform::Result<void> writeRows(size_t begin, size_t end);
  platform::Db* db_;
  int64_t pair_;
  std::string user_;
  std::unique_ptr<platform::Transaction> open_;
  std::vector<Row> pending_;
  std::optional<platform::Statement> fullBatch_;  // the statement of a full batch, prepared at its first use
  std::optional<platform::Statement> setOutcome_;  // the outcome of an intent written already
  size_t updates_ = 0;      // such outcomes in the open batch
  int64_t nextSeq_ = -1;    // the seq the next intent gets; -1 until read from the table in the batch
  int64_t firstAt_ = 0;     // when the oldest gathered row was recorded
  size_t batches_ = 0;
};

// Options of a system pair.
struct PairOptions {
  std::string policy = "default";  // default | ask | prefer-a | prefer-b | keep-both | skip
  int32_t guardMinimum = 10;
  int32_t guardPercent = 50;
  std::string dataFile[2];
  std::string filters;             // "key=value;…": calendar-back, calendar-ahead, skip-completed
  std::string systemText[2];       // what each side's ISectionServices::GetSystemText answers ("97GS" …)
  bool operator==(const PairOptions&) const = default;
};
platform::Result<PairOptions> loadPairOptions(platform::Db& db, int64_t systemPair);
platform::Result<void> savePairOptions(platform::Db& db, int64_t systemPair, const PairOptions& options);

// A partner the user chose for a field of side A (labelB empty: the field is left unmapped), kept per section
// pair in sync_field_maps and applied over the default map (records.h applyMapChanges).
struct MapChange {
  std::string labelA;
  std::string labelB;
};
platform::Result<std::vector<MapChange>> loadMapChanges(platform::Db& db, int64_t pair);

struct ConflictRow {
  int64_t id = 0;
  int loserSide = 0;
  std::string uid[2];
  Values loser;
  Values winner;
  bool restored = false;
};
platform::Result<void> addConflict(platform::Db& db, int64_t pair, std::string_view user, int64_t time,
                                   const ConflictRow& row);
platform::Result<std::vector<ConflictRow>> loadConflicts(platform::Db& db, int64_t pair, std::string_view user,
                                                         size_t slots);

// Slots whose comparison starts again, by their labels (side A's, side B's): the user changed the section pair's
// map since its history was made. Kept in the engine's settings row "sync restarted slots <pair>" until a run of
// the pair commits.
using SlotLabels = std::set<std::pair<std::string, std::string>>;
platform::Result<SlotLabels> loadRestartedSlots(platform::Db& db, int64_t pair);
platform::Result<void> clearRestartedSlots(platform::Db& db, int64_t pair);

// A changed map keeps the links of the section pair: each link's images (and the journal's and the conflict
// journal's, kept by slot too) are rewritten from the slots of `before` to those of `after` (a slot of both, by
// its labels, keeps its values; a new slot starts from "" on both sides, and joins the restarted slots), and the
// pair's stamps are forgotten, so its next run reads both sides whole and compares the new slots of every linked
// record. In one transaction.
platform::Result<void> remapHistory(platform::Db& db, int64_t pair, const FieldMap& before, const FieldMap& after);

// The map a section pair starts from, before the user's changes: the data layer's matcher's (matchedFieldMap)
// for a pair made since new pairs are mapped so (useMatcherMaps), else exact map codes (defaultFieldMap), so a
// pair's stored history keeps the map it was made with.
platform::Result<FieldMap> baseFieldMap(platform::Db& db, int64_t pair, const connectors::table::FieldList& a,
                                        const connectors::table::FieldList& b);
// Marks the section pairs of a new system pair to start from the matcher's map.
platform::Result<void> useMatcherMaps(platform::Db& db, int64_t systemPair);

// Forgets the history of a section pair (links, modes, stamps, journal, restarted slots): its next run is a slow
// sync.
platform::Result<void> forgetPair(platform::Db& db, int64_t pair);

}  // namespace cvengine::sync
