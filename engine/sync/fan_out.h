// File: engine/sync/fan_out.h
// Series fanned out into single occurrences, for a side that cannot hold a repeat (a connector whose CanPutRepeat
// answers 0, a translator whose field list has no "_repBasic" row).
//
// Such a side holds one record per occurrence inside the pair's fan-out window (from the calendar window's start,
// else a year back; up to the fan-out setting's days ahead, else two years). The pair's history links the series
// to a parent record on that side whose uid (kFanParentPrefix + the series' uid) names no record there; the
// parent's children are the occurrence records, kept in sync_fanout(pair, user, side, parent, day, uid, image)
// with the values written to each (a row with day and uid "" holds the series' values as the side was last given
// them; a series whose occurrences are known only from an interrupted run's journal has none yet).
//
// Before a run plans, the children a side exported are folded into their parent (fold): unchanged children give
// the series as last written; a child deleted there adds its date to the series' exclusions (the occurrence is
// gone, not the series); a child changed there leaves the series the same way (its date excluded) and becomes a
// record of its own, new on that side, so the change reaches the partner as a single event instead of being
// overwritten. When every child is gone, the series is gone from that side. A write of the series to the side
// (writeFanOut in the run) rewrites the children: an occurrence on a child's date keeps that child, the children
// left are moved to the dates left in order (a series moved by a week rewrites each child), further occurrences
// are added and children without an occurrence deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sync/reconcile.h"
#include "engine/sync/records.h"
#include "platform/base/db.h"
#include "platform/base/result.h"
#include "translator/runtime/repeat.h"

namespace cvengine::sync {

inline constexpr std::string_view kFanParentPrefix = "~fan:";
inline bool isFanParent(std::string_view uid) { return uid.substr(0, kFanParentPrefix.size()) == kFanParentPrefix; }

// Day numbers (0 = 1 January 1900) and canonical dates "YYYYMMDD"; -1 for a text that is no date.
int32_t dayOfDate(std::string_view date);
std::string dateOfDay(int32_t day);
// Today's day number in local time.
int32_t today();

// The days of the fan-out window, from the pair's filters ("key=value;…": calendar-back, fan-out) around `now`.
struct FanWindow {
  int32_t from = 0;
  int32_t to = 0;
};
FanWindow fanWindow(std::string_view filters, int32_t now);

struct Occurrence {
  std::string date;  // the occurrence's start, "YYYYMMDD"
  Values values;     // the series' values moved to it, without the repeat
};
// The occurrences of the record `series` inside the window, at most `limit`, in date order: its repeat (the map's
// repeat slot) walked from its start, its exclusions left out, the start date moved to each occurrence and the
// end date by as many days. A record without a repeat is its own one occurrence (when it has a start date).
std::vector<Occurrence> occurrencesOf(const FieldMap& map, const Values& series, FanWindow window,
                                      size_t limit = 1000);
// A repeat's canonical text (connectors/common/repeat_text.h) as the translator data layer's repeat record
// (its exclusions ascending, each once) and back; false for a text that is not one, "" for type 0 (no repeat).
// The engine's sixth week flag has no place in the record and reads back as 0.
bool repeatRecordOf(std::string_view text, translator::RepeatRecord& out);
std::string repeatTextOf(const translator::RepeatRecord& record);
// A repeat's canonical text with `days` added to its exclusion dates (kept ascending, each once); "" stays "".
std::string withExclusions(std::string_view repeat, const std::vector<int32_t>& days);

struct FanChild {
  std::string date;
  std::string uid;
  Values image;  // what was written to it
};
struct FanParent {
  int side = 0;
  std::string uid;                // kFanParentPrefix + …
  Values image;                   // the series as the side was last given it (empty: known from a journal only)
  std::vector<FanChild> children;  // in date order
  bool stored = false;            // a row of the history (not only recovered from a journal)
};

// The fan-outs of (pair, user), images sized to `slots`; errc::kBadFormat for an image that cannot be read.
platform::Result<std::vector<FanParent>> loadFanOuts(platform::Db& db, int64_t pair, std::string_view user,
                                                     size_t slots);
// Replaces the fan-outs of (pair, user) by `parents` (a parent with neither image nor children leaves nothing);
// in the caller's transaction.
platform::Result<void> saveFanOuts(platform::Db& db, int64_t pair, std::string_view user,
                                   const std::vector<FanParent>& parents);

// What fold found on one side.
struct FoldReport {
  size_t deleted = 0;   // children deleted on the side: their dates excluded from the series
  size_t detached = 0;  // children changed on the side: excluded, and now records of their own there
  size_t gone = 0;      // series whose every child is gone: deleted from that side
};
// Folds the exported children of the side's parents into one record per parent (see the file comment). A parent
// whose image is empty (recovered from a journal, never committed) keeps its children out of the export without
// standing for a record. Slots flagged in `ignore` (their comparison starts again after a map change) are taken
// from the exported children, never counted as their change.
FoldReport fold(const FieldMap& map, int side, std::vector<FanParent>& parents, SideExport& exported,
                const std::vector<bool>& ignore = {});

}  // namespace cvengine::sync
