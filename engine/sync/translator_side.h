// File: engine/sync/translator_side.h
// Drives one translator plug-in through one pair run (side.h), over the engine's record store CVTIF32.DLL:
//   open()       the module by its registered path, its ordinals 1 CVExport, 2 CVImport, 3 CVBeginSession and
//                4 CVEndSession; CVTIF32.DLL from the engine's own folder; CVBeginSession with the begin block
//                (the session folder <home>/cvengine, everything else empty)
// Every pass's context names the pair and side it serves in pairKey (the side's storage scope).
//   readAll()    the export pass: a fresh context of session kind 10 (direction 1, context version 30, the
//                translator's fields on both sides of the engine's description block, so that they read the
//                same however the runtime orders a kind-10 block's sides), phase 600 again while it
//                answers 4023 (at most 5 times), 601 until the runtime moves to 602, then 602. The records the
//                translator put into the history backend, in its own field names, become the side's snapshot. An
//                open that answers 4035 (nothing there) is an empty snapshot: the run's delete guard still
//                holds what it would delete.
//   add()/modify()/remove() load the planned record into the backend (values in the translator's own names,
//                the target's _UniqueID and _RecordID, outcome flag 0x2 add, 0x10 update or 0x4 delete, the
//                write delta as its changed fields) and answer kPending; a series goes whole in "_repBasic" and
//                "_repExcl", which the description block marks mapped on a pair that carries series, so a
//                translator that keeps series stores the repeat and reads it back
//   endImport()  when there are writes, the import pass: a fresh context of session kind 30 (direction 0, its
//                fields on side B); cleansing puts overwrite the planned values, so the cleansed image is what
//                the translator writes and what the history keeps; AcceptOutcome settles a write with the id the
//                translator gave, RejectOutcome fails it; the occurrences of a series the translator splits
//                (FanItem) are reported as they are made and each as it is accepted (onOccurrences), and
//                settle the series' write together when the pass ends
//   close()      CVEndSession, the run's references to the modules released (the process keeps each module
//                loaded: a later run finds it by its file and does not load and start it again)
//
// Progress: the translator's events are translated, never passed on (record steps become the run's steps, its
// cancel poll asks the run); a cancel makes the poll answer 4017 and sets the context's cancel request.
// A pass that fails is closed with phase 602 and fails the run with the pass's engine code (4107 set-up, 4018
// export, 4019 import, 4017 cancelled), its text naming the translator, the step and the translator's code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/services.h"
#include "engine/sync/side.h"

namespace outside::cvtif32 {
struct ScriptRecord;
}  // namespace outside::cvtif32

namespace cvengine::sync {

class HistoryBackend;

class TranslatorSide : public Side {
 public:
  TranslatorSide(std::shared_ptr<ServiceHub> hub, SideSetup setup, const FieldMap& map);
  ~TranslatorSide() override;

  platform::Result<void> open() override;
  platform::Result<void> beginExport(int32_t lastStamp, SideExport* out, int32_t* mode, int32_t* count) override;
  platform::Result<void> readAll(SideExport* out, const std::function<bool()>& cancelled,
                                 const std::function<void()>& step) override;
  platform::Result<void> beginImport() override;
  WriteOutcome add(const Values& values, const std::vector<bool>& delta) override;
  WriteOutcome modify(const std::string& uid, const std::string& rid, const Values& values,
                      const std::vector<bool>& delta, const std::map<std::string, std::string>& unmapped) override;
  WriteOutcome remove(const std::string& uid, const std::string& rid) override;
  platform::Result<void> endImport(int32_t result, int32_t newStamp) override;
  void close() override;
  const std::vector<std::string>& failures() const override { return failures_; }
  // A translator keeps a repeat only in a "_repBasic" field of its list.
  bool holdsRepeats() const override;

  // What reached the progress adapter: every event, the record steps passed on as run steps, the cancel polls.
  struct Events {
    int64_t received = 0;
    int64_t steps = 0;
    int64_t polls = 0;
  };
  const Events& events() const { return events_; }

  struct Impl;

 private:
  platform::Result<void> runPass(bool exporting, int32_t stamp);
  void queue(uint32_t outcome, const std::string& uid, const std::string& rid, const Values& values,
             const std::vector<bool>* delta, const std::map<std::string, std::string>* unmapped);
  // A planned record's image in the translator's names (its ids already set), tagged with its write's index.
  void fill(outside::cvtif32::ScriptRecord& rec, const Values& values, uint32_t flags, const std::vector<bool>* changed,
            const std::map<std::string, std::string>* unmapped, size_t write) const;
  // The occurrences a planned series is split into when the translator asks (FanItem).
  std::vector<outside::cvtif32::ScriptRecord> occurrenceRecords(const outside::cvtif32::ScriptRecord& series) const;

  std::shared_ptr<ServiceHub> hub_;
  const FieldMap& map_;
  std::unique_ptr<Impl> impl_;
  int32_t lastStamp_ = 0;
  std::vector<std::string> failures_;
  Events events_;
};

}  // namespace cvengine::sync
