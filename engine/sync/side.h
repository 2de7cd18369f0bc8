// File: engine/sync/side.h
// One side of a pair run as the run sees it, whatever drives it: a COM connector (side_driver.h) or a
// translator plug-in over the record store (translator_side.h). The run calls, in order:
//   open(); beginExport() and readAll(); beginImport(), add()/modify()/remove() per planned write, endImport();
//   close() (also on failure, and from the destructor).
//
// A COM side carries out each write at once and answers its outcome. A translator carries out its writes in
// one import pass: its side answers kPending for each, and settles every pending write during endImport,
// through the callback set with onSettled, in the order the writes were given. A write never settled there
// did not take effect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/common/field_table.h"
#include "engine/sync/fan_out.h"
#include "engine/sync/reconcile.h"
#include "engine/sync/records.h"
#include "platform/base/result.h"
#include "platform/com/com.h"

namespace cvengine::sync {

// Engine codes of failed passes.
inline constexpr uint32_t kCodeSetupFailed = 4107;
inline constexpr uint32_t kCodeReadFailed = 4018;
inline constexpr uint32_t kCodeWriteFailed = 4019;
inline constexpr uint32_t kCodeCancelled = 4017;

struct SideSetup {
  int side = kSideA;
  CLSID clsid{};
  std::string module;                    // a translator's module path (empty for a COM connector)
  std::string name;                      // for messages: the system's name
  int32_t sectionType = 0;
  int32_t subType = 0;
  std::string dataFile;
  std::string systemText;                // what ISectionServices::GetSystemText answers ("97GS" …)
  std::string scope;                     // storage scope of this side
  std::string user;                      // the run's user key (a translator's summary file goes there)
  FanWindow fanWindow;                   // where a series is fanned out when the side splits it (fan_out.h)
  std::vector<connectors::table::Section> sections;
  connectors::table::FieldList list;
  connectors::table::FieldList partnerList;  // the other side's list (a translator's description block)
  std::function<bool()> unattended;      // the run shows no dialogs
  std::function<bool()> cancelled;       // polled by a translator's progress and pump
  // The export keeps each record's values in their byte form (SideRecord::packedForm): a run's large export
  // takes about a third of the room.
  bool packValues = false;
};

struct WriteOutcome {
  enum class Kind { kDone, kRejected, kFailed, kPending };
  Kind kind = Kind::kDone;
  std::string uid;       // the target's uid after the write (adds and modifies)
  Values cleansed;       // the canonical values as written, after cleansing
  std::string error;     // for kFailed
  // With kFailed: the side answered that the run was cancelled (the handheld or the user ended it there); the
  // run stops as a cancelled one rather than counting one failed record and writing on.
  bool cancelled = false;
  // With kFailed: the side cannot hold the record's repeat and nothing of the record was written (the run
  // fans the series out into single occurrences instead, fan_out.h).
  bool repeatRefused = false;
  // With kDone: the side split the series into single occurrences itself (a translator's FanItem); these are
  // the occurrences it wrote (date, uid, values as written), and occurrenceFailures those it did not.
  bool fanned = false;
  std::vector<FanChild> occurrences;
  size_t occurrenceFailures = 0;
};

class Side {
 public:
  explicit Side(SideSetup setup) : setup_(std::move(setup)) {}
  virtual ~Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  virtual platform::Result<void> open() = 0;
  // BeginExport: count receives the side's announced count (0 when it gave none), mode the side's sync mode.
  virtual platform::Result<void> beginExport(int32_t lastStamp, SideExport* out, int32_t* mode, int32_t* count) = 0;
  // Reads the records; cancelled is polled per record, step called per record read.
  virtual platform::Result<void> readAll(SideExport* out, const std::function<bool()>& cancelled,
                                         const std::function<void()>& step) = 0;
  virtual platform::Result<void> beginImport() = 0;
  // An add of values (delta: the slots to flag as changed).
  virtual WriteOutcome add(const Values& values, const std::vector<bool>& delta) = 0;
  // A modify of record uid: mapped slots get values, other rows `unmapped` (label -> raw value) or "".
  virtual WriteOutcome modify(const std::string& uid, const std::string& rid, const Values& values,
                              const std::vector<bool>& delta, const std::map<std::string, std::string>& unmapped) = 0;
  virtual WriteOutcome remove(const std::string& uid, const std::string& rid) = 0;
  // Ends the import with the new stamp (never 0 or -1); a deferring side carries out its writes here.
  virtual platform::Result<void> endImport(int32_t result, int32_t newStamp) = 0;
  virtual void close() = 0;
  // Texts of record failures met so far.
  virtual const std::vector<std::string>& failures() const = 0;
  // False when the side has nowhere to keep a repeat at all: the run fans every series out for it before
  // writing (a side that decides per record refuses with WriteOutcome::repeatRefused instead).
  virtual bool holdsRepeats() const { return true; }
  // The canonical value this side would hold in `slot` if given `value` (its cleansing), between the export and
  // the import; nullopt when the side cannot tell.
  virtual std::optional<std::string> heldAs(size_t /*slot*/, const std::string& /*value*/) { return std::nullopt; }

  const SideSetup& setup() const { return setup_; }
  // Where a deferring side reports each pending write's outcome: (index of the write among this import's
  // writes, outcome).
  void onSettled(std::function<void(size_t, WriteOutcome)> settled) { settled_ = std::move(settled); }
  // Where a deferring side reports a pending series write it splits into single occurrences during its
  // import, before it settles the write: the occurrences it is about to write (written false; uid empty, or the
  // record an occurrence rewrites), then each occurrence once it is written (written true: its uid and its
  // values as written), before the side writes the next one.
  using OccurrenceReport = std::function<void(size_t, const std::vector<FanChild>&, bool written)>;
  void onOccurrences(OccurrenceReport report) { occurrences_ = std::move(report); }

 protected:
  SideSetup setup_;
  std::function<void(size_t, WriteOutcome)> settled_;
  OccurrenceReport occurrences_;
};

}  // namespace cvengine::sync
