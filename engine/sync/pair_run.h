// File: engine/sync/pair_run.h
// One run of one section pair, the engine's pair runner (Engine::setPairRunner(pairRunner())), as the class
// PairSync whose methods are its six steps, run while the pair's lock is held (pair_lock.h: one run of a pair
// at a time across processes; a second one ends at once with 4257):
//   1. the pair's systems, field lists, field map, options, stamps and journal from engine.db;
//   2. both connectors opened and exported fully, A then B; then the links: when both sides reported changes
//      only and few of them (under 1/8 of the links), only the links of the reported records, of the journal
//      and of owed work (history.h, loadLinksFor), the rest being unchanged on both sides; otherwise every link,
//      read hash first: a link whose records both sides show as the history has them (by hash) is left out
//      undecoded (RunReport::linksByHash), unless the run applies a journal, a restored conflict or a slow sync;
//   3. journal hints of an interrupted run applied (a journalled add links source and target exactly);
//   4. the plan (reconcile.h), with the pair's filters (calendar window from today's local date, completed
//      to-dos) and, for calendar pairs, the repeat as one more field; 5. writes on A, then on B, each journalled; EndImport with the new stamps;
//   6. connectors cleaned up and released (they save their state here), then one transaction commits links,
//      stamps, modes, conflicts, the run row and the connectors' storage values (the run overlay), and clears
//      the journal.
// A failure or cancel before step 6 commits nothing: connectors' stored values roll back with the history, and
// the journal lets the next run link what was already written. Writes that failed leave their links as they
// were and make the run answer 4250 (records skipped) after committing the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sync/reconcile.h"

namespace cvengine::sync {

// Test hooks at the run's crash points.
struct RunHooks {
  std::function<void()> afterLock;               // the pair's lock taken, nothing read yet
  std::function<void()> afterExport;             // both sides read, nothing planned or written yet
  std::function<void(int side)> afterEndImport;  // right after a side's EndImport
  std::function<void()> beforeCommit;           // after the connectors are released, before the commit
  // Conflict question and delete confirmation of an attended run (the settings of a dialog); unattended runs
  // never ask.
  std::function<std::optional<int>(const ConflictCase&)> ask;
  std::function<bool(int side, size_t deletions, size_t links)> confirmDeletes;
  // As confirmDeletes, for modifies that would empty more linked records than the guard allows.
  std::function<bool(int side, size_t blanked, size_t links)> confirmBlanks;
};

struct RunReport {
  int32_t result = 0;
  size_t read[2] = {0, 0};
  size_t writes[2] = {0, 0};     // writes that took effect
  size_t conflicts = 0;
  size_t held = 0;               // deletions and emptying modifies held by the guards
  size_t failures = 0;           // record failures
  bool slow[2] = {false, false};
  size_t linksRead = 0;          // links read from the history (all of them, or only those a delta run needs)
  size_t linksByHash = 0;        // links not read further: both records as the history has them, by hash
  std::vector<std::string> log;  // the run log's lines
  // Seconds spent: loading the history, opening, exporting A, exporting B, planning, writing, releasing, committing.
  double phaseSeconds[8] = {};
};

// Runs the records of run.pair; returns 0, 4250 (some records failed, the rest committed), 4017 (cancelled),
// 4257 (another run holds the pair's lock, pair_lock.h: nothing was read or written) or the engine code of the
// failure. The run's storage overlay must be open (Storage::beginRun); it is
// committed with the history on success (0 or 4250).
int32_t runPair(PairRun& run, const RunHooks& hooks = {}, RunReport* report = nullptr);

// runPair as the engine's pair runner; the run log's lines go to PairRun::log.
PairRunner pairRunner(RunHooks hooks = {});

// A run without an engine session (tools, tests, the benchmark): a hub over the store, the overlay opened
// and rolled back on failure as the engine does.
int32_t runPairStandalone(Store& store, int64_t sectionPair, const std::string& user, const RunHooks& hooks = {},
                          RunReport* report = nullptr, std::function<bool()> cancelled = {});

}  // namespace cvengine::sync
