// One run of one section pair (see pair_run.h).
#include "engine/sync/pair_run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "connectors/common/codes.h"
#include "engine/sync/fan_out.h"
#include "engine/sync/history.h"
#include "engine/sync/pair_lock.h"
#include "engine/sync/side_driver.h"
#include "engine/sync/tables_itb.h"
#include "engine/sync/translator_side.h"
#include "engine/sync/value_spool.h"
#include "engine/translator_registration.h"
#include "platform/base/fs.h"

namespace cvengine::sync {

using platform::Result;

namespace {

constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC in Unix seconds
// From this many new links on, the commit makes room for their pages in the cache (CacheRoom).
constexpr size_t kRoomFrom = 1000;

int32_t secondsSince2000() {
  int64_t s = static_cast<int64_t>(std::time(nullptr)) - kEpoch2000;
  return static_cast<int32_t>(std::clamp<int64_t>(s, 1, INT32_MAX - 1));
}

Policy policyOf(const std::string& text, bool attended) {
  if (text == "ask") return attended ? Policy::kAsk : Policy::kPreferA;
  if (text == "prefer-a") return Policy::kPreferA;
  if (text == "prefer-b") return Policy::kPreferB;
  if (text == "keep-both") return Policy::kKeepBoth;
  if (text == "skip") return Policy::kSkip;
  return attended ? Policy::kAsk : Policy::kPreferA;  // "default"
}

// The record's fields outside the map, as Link::extra.
std::string extraOf(const SideRecord& r, const std::unordered_set<std::string>& mapped) {
  Values pairs;
  for (const auto& [label, value] : r.image) {
    if (mapped.count(label) || (!label.empty() && label[0] == '_')) continue;
    pairs.push_back(label);
    pairs.push_back(value);
  }
  return encodeValues(pairs);
}

// True when extraOf(r, mapped) would give `extra`, without building it.
bool sameExtra(const SideRecord& r, const std::unordered_set<std::string>& mapped, std::string_view extra) {
  size_t at = 0;
  // Takes the next value of the encoded list when it equals `want`.
  auto next = [&](std::string_view want) {
    const size_t colon = extra.find(':', at);
    if (colon == std::string_view::npos || colon == at || colon - at > 10) return false;
    size_t n = 0;
    auto [p, ec] = std::from_chars(extra.data() + at, extra.data() + colon, n);
    if (ec != std::errc() || p != extra.data() + colon || n > extra.size() - colon - 1) return false;
    if (extra.substr(colon + 1, n) != want) return false;
    at = colon + 1 + n;
    return true;
  };
  for (const auto& [label, value] : r.image) {
    if (mapped.count(label) || (!label.empty() && label[0] == '_')) continue;
    if (!next(label) || !next(value)) return false;
  }
  return at == extra.size();
}

std::map<std::string, std::string> unmappedOf(const SideRecord& r, const std::unordered_set<std::string>& mapped) {
  std::map<std::string, std::string> out;
  for (const auto& [label, value] : r.image) {
    if (!mapped.count(label)) out.emplace(label, value);
  }
  return out;
}

// Every value of an encoded list (decodeValues pads or cuts to a count; count the entries first).
Values decodeAll(const std::string& bytes) {
  size_t n = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t colon = bytes.find(':', i);
    if (colon == std::string::npos) return {};
    size_t len = std::strtoull(bytes.substr(i, colon - i).c_str(), nullptr, 10);
    i = colon + 1 + len;
    ++n;
  }
  auto v = decodeValues(bytes, n);
  return v ? *v : Values{};
}

std::map<std::string, std::string> extraMap(const std::string& extra) {
  Values v = decodeAll(extra);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < v.size(); i += 2) out.emplace(v[i], v[i + 1]);
  return out;
}

// The pair's filters ("key=value;…", see settings_core.h) against today's date.
Filter filterOf(const std::string& text) {
  Filter f;
  auto dayFrom = [](int64_t offsetDays) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_mday += static_cast<int>(offsetDays);
    local.tm_hour = 12;  // away from daylight-saving edges
    std::mktime(&local);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return std::string(buf);
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(';', i);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(i, end - i);
    i = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    int64_t days = std::strtoll(value.c_str(), nullptr, 10);
    if (days < 0 || days > 36500) continue;
    if (key == "calendar-back") f.calendarFrom = dayFrom(-days);
    if (key == "calendar-ahead") f.calendarTo = dayFrom(days);
    if (key == "skip-completed") f.skipCompleted = value == "on";
  }
  return f;
}

// One run of one section pair as its six steps (see pair_run.h). A step that fails records the reason in the
// report and answers the engine code; run() stops at the first such step, before anything is committed.
class PairSync {
 public:
  PairSync(PairRun& run, const RunHooks& hooks, RunReport& rep)
      : run_(run), hooks_(hooks), rep_(rep), store_(*run.store), db_(store_.db()), pair_(run.pair),
        pairName_("pair " + std::to_string(pair_.id) + " (\"" + pairLabel(pair_) + "\")"),
        mark_(std::chrono::steady_clock::now()) {}

  int32_t run() {
    // The history is checked before either side is read: a damaged one stops the run before anything is
    // written, and a missing table is never read as an empty history.
    if (auto r = checkHistory(db_, run_.historyCheck); !r) return failDamaged(r.error());
    if (int32_t r = loadConfiguration()) return r;
    if (int32_t r = openAndExport()) return r;
    if (int32_t r = foldFanOuts()) return r;
    if (hooks_.afterExport) hooks_.afterExport();
    if (int32_t r = loadHistory()) return r;
    applyJournalHints();
    if (int32_t r = makePlan()) return r;
    if (int32_t r = writeBoth()) return r;
    if (int32_t r = releaseAndCommit()) return r;
    rep_.result = rep_.failures ? kCodeRecordsSkipped : 0;
    return rep_.result;
  }

 private:
  int32_t fail(int32_t code, const std::string& text) {
    rep_.log.push_back(text);
    rep_.result = code;
    return code;
  }
  int32_t failWith(const platform::Error& e) {
    int32_t code = static_cast<int32_t>(e.code);
    if (code <= 0 || code > 0xFFFF) code = kCodeStoreFailed;
    return fail(code, e.text());
  }
  // A failed read of engine.db's history: what cannot be decoded is a damaged history (its code and text, and
  // what the user can do), anything else a store failure; never the platform's bare error number.
  int32_t failHistory(const platform::Error& e) {
    if (e.code == platform::errc::kBadFormat) return failDamaged(e);
    return fail(kCodeStoreFailed, pairName_ + ": " + e.text());
  }
  // A history that cannot be read: the run stops before anything is written, and says what the user can do.
  int32_t failDamaged(const platform::Error& e) {
    return fail(kCodeHistoryDamaged,
                pairName_ + ": " + e.text() + ". Nothing was written. Reset the pair (cvengine-tool reset " +
                    std::to_string(pair_.id) + ") to start its history again; if engine.db itself is damaged, move " +
                    db_.path() + " and its log (" + db_.path() + "-wal) away and every pair starts anew.");
  }
  void progress(int32_t e, int32_t v, int32_t v2) {
    if (run_.progress) run_.progress(e, v, v2);
  }
  bool cancelled() const { return run_.cancelled && run_.cancelled(); }
  // Adds the time since the last mark to phase i of the report.
  void phase(int i) {
    auto now = std::chrono::steady_clock::now();
    rep_.phaseSeconds[i] += std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
  }

  // 1. The pair's systems, field lists and map, options, journal, stamps and last sync modes.
  int32_t loadConfiguration() {
    // The translators' table follows engine.db: a change of systems, pairs or maps, or a damaged file, is
    // written before any side reads it.
    if (auto t = refreshTablesItb(store_); !t) {
      rep_.log.push_back(pairName_ + ": " + t.error().text());
    } else if (!t->rebuilt.empty()) {
      rep_.log.push_back(tablesItbPath() + " could not be read (" + t->rebuilt + "); it was rebuilt from engine.db");
    }
    for (int s = 0; s < 2; ++s) {
      auto t = store_.systemTable(s == 0 ? pair_.systemA : pair_.systemB);
      if (!t) return fail(kCodeNoSuchPair, pairName_ + ": " + t.error().text());
      tables_[s] = std::move(*t);
      sections_[s] = tables_[s].section(s == 0 ? pair_.sectionA : pair_.sectionB);
      if (sections_[s]) lists_[s] = tables_[s].listOf(*sections_[s]);
      if (!sections_[s] || !lists_[s]) {
        return fail(kCodeNoSuchPair,
                    pairName_ + ": system " + tables_[s].systemName + " has no field list for the section");
      }
    }
    auto systems = store_.systems();
    if (!systems) return failHistory(systems.error());
    for (int s = 0; s < 2; ++s) {
      const int32_t id = s == 0 ? pair_.systemA : pair_.systemB;
      for (const SystemRow& row : *systems) {
        if (row.id == id) systemRows_[s] = row;
      }
      if (systemRows_[s].kind == kTranslatorSystemKind) {
        // A translator whose module is gone is not available: its pairs fail, naming it, and nothing is read.
        if (!systemRows_[s].available || !platform::fs::attributes(systemRows_[s].module).exists) {
          return fail(kCodeSetupFailed, pairName_ + ": translator " + tables_[s].systemName +
                                            " is not available: its module " + systemRows_[s].module + " is missing");
        }
      } else if (!tables_[s].hasClsid) {
        return fail(kCodeNoPairRunner, pairName_ + ": system " + tables_[s].systemName + " is not a COM connector");
      }
    }
    auto options = loadPairOptions(db_, pair_.systemPair);
    if (!options) return failHistory(options.error());
    options_ = std::move(*options);
    auto base = baseFieldMap(db_, pair_.id, *lists_[0], *lists_[1]);
    if (!base) return failHistory(base.error());
    map_ = *base;
    const FieldMap baseMap = std::move(*base);
    auto changes = loadMapChanges(db_, pair_.id);
    if (!changes) return failWith(changes.error());
    std::vector<std::pair<std::string, std::string>> partners;
    for (const MapChange& c : *changes) partners.emplace_back(c.labelA, c.labelB);
    applyMapChanges(map_, *lists_[0], *lists_[1], partners);
    if (sections_[0]->type == connectors::kSectionCalendar && sections_[1]->type == connectors::kSectionCalendar) {
      addRepeatSlot(map_);
    }
    slots_ = map_.slots.size();
    // Matching leaves out the slots the user paired (the sides may hold different fields there) and those whose
    // comparison starts again after a map change.
    {
      std::set<std::pair<std::string, std::string>> defaults;
      for (const Slot& slot : baseMap.slots) defaults.emplace(slot.label[0], slot.label[1]);
      auto restarted = loadRestartedSlots(db_, pair_.id);
      if (!restarted) return failHistory(restarted.error());
      restarted_.assign(slots_, false);
      matchIgnores_.assign(slots_, false);
      for (size_t i = 0; i < slots_; ++i) {
        const auto labels = std::make_pair(map_.slots[i].label[0], map_.slots[i].label[1]);
        restarted_[i] = restarted->count(labels) != 0;
        matchIgnores_[i] = restarted_[i] || (map_.slots[i].mapCode != kRepeatSlotCode && !defaults.count(labels));
      }
      mapChanged_ = !restarted->empty();
      if (mapChanged_) {
        rep_.log.push_back(pairName_ + ": the field map changed since the last synchronisation: the newly paired "
                           "fields of every linked record are compared from the start");
      }
    }
    auto journalRows = loadJournal(db_, pair_.id, run_.user, slots_);
    if (!journalRows) return failDamaged(journalRows.error());
    journalRows_ = std::move(*journalRows);
    auto conflicts = loadConflicts(db_, pair_.id, run_.user, slots_);
    if (!conflicts) return failDamaged(conflicts.error());
    for (ConflictRow& c : *conflicts) {
      if (!c.restored || (c.loserSide != 0 && c.loserSide != 1)) continue;
      restores_.push_back(Restore{c.id, c.loserSide, c.uid[c.loserSide], std::move(c.loser), std::move(c.winner)});
    }
    auto fans = loadFanOuts(db_, pair_.id, run_.user, slots_);
    if (!fans) return failDamaged(fans.error());
    fans_ = std::move(*fans);
    fanWindow_ = fanWindow(options_.filters, today());
    for (int s = 0; s < 2; ++s) {
      auto st = loadStamp(db_, pair_.id, run_.user, s);
      if (!st) return failHistory(st.error());
      stamps_[s] = *st;
      auto m = loadMode(db_, pair_.id, run_.user, s);
      if (!m) return failHistory(m.error());
      lastModes_[s] = *m;
    }
    if (int32_t r = checkLinksKept()) return r;
    for (const Slot& slot : map_.slots) {
      mappedLabels_[0].insert(slot.label[0]);
      mappedLabels_[1].insert(slot.label[1]);
    }
    return 0;
  }

  // A pair that has synchronised (a stamp on either side) but whose history holds no link has lost it (its
  // links emptied behind the engine): the sides' own change tracking would report only what changed since, and
  // every record not reported would never be linked, or a side would hand over all its records as new and they
  // would be added again. The run reads both sides whole instead (stamp 0, as for a reset pair) and matches
  // their records by content; with no link there is nothing it could delete.
  int32_t checkLinksKept() {
    if (stamps_[0] == 0 && stamps_[1] == 0) return 0;
    auto any = db_.prepare("SELECT 1 FROM sync_links WHERE pair = ? AND user = ? LIMIT 1");
    if (!any) return failHistory(any.error());
    any->bind(1, pair_.id).bind(2, run_.user);
    auto row = any->step();
    if (!row) return failHistory(row.error());
    if (*row) return 0;
    stamps_[0] = stamps_[1] = 0;
    historyLost_ = true;
    rep_.log.push_back(pairName_ + ": the pair has synchronised before but its history holds no links (lost, or "
                       "every record deleted): both sides are read whole and their records matched by content; "
                       "nothing is deleted");
    return 0;
  }

  // 2. Both connectors opened and exported fully, A then B.
  int32_t openAndExport() {
    for (int s = 0; s < 2; ++s) {
      SideSetup su;
      su.side = s;
      su.clsid = tables_[s].clsid;
      su.name = tables_[s].systemName;
      su.sectionType = sections_[s]->type;
      su.subType = sections_[s]->subType;
      su.dataFile = options_.dataFile[s];
      su.systemText = options_.systemText[s];
      su.scope = storageScope(pair_.systemPair, s == 0 ? 'A' : 'B', run_.user);
      su.sections = tables_[s].sections;
      su.list = *lists_[s];
      su.user = run_.user;
      su.fanWindow = fanWindow_;
      if (systemRows_[s].kind == kTranslatorSystemKind) {
        su.module = systemRows_[s].module;
        su.partnerList = *lists_[1 - s];
        su.unattended = [hub = run_.hub] { return hub->unattended; };
        su.cancelled = [this] { return cancelled(); };
        drivers_[s] = std::make_unique<TranslatorSide>(run_.hub, std::move(su), map_);
      } else {
        su.packValues = true;
        drivers_[s] = std::make_unique<SideDriver>(run_.hub, std::move(su), map_);
      }
    }
    phase(0);
    progress(kEventPhase, 0, 20);
    progress(kEventPhaseStart, 0, 0);
    for (int s = 0; s < 2; ++s) {
      if (auto r = drivers_[s]->open(); !r) return failWith(r.error());
    }
    phase(1);
    // Both exports begin before either is read, so the reading phase announces the records of both sides.
    int32_t counts[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      if (auto r = drivers_[s]->beginExport(stamps_[s], &exports_[s], &modes_[s], &counts[s]); !r) {
        return failWith(r.error());
      }
    }
    progress(kEventRange, 0, static_cast<int32_t>(std::min<int64_t>(int64_t{counts[0]} + counts[1], INT32_MAX)));
    for (int s = 0; s < 2; ++s) {
      auto r = drivers_[s]->readAll(&exports_[s], [this] { return cancelled(); },
                                    [this] { progress(kEventStep, 0, 0); });
      if (!r) return failWith(r.error());
      rep_.read[s] = exports_[s].records.size();
      // An unreadable record (its reading is in the side's failures, logged with the run) is skipped: the run
      // ends with "records skipped", never as a success.
      rep_.failures += exports_[s].unreadable;
      exports_[s].slow = stamps_[s] == 0 || modes_[s] == connectors::kSyncFullResync ||
                         (lastModes_[s] == connectors::kSyncChanges && modes_[s] == connectors::kSyncFirst);
      rep_.slow[s] = exports_[s].slow;
      if (exports_[s].slow) {
        if (int32_t r = chooseResync(s)) return r;
      }
      phase(2 + s);
    }
    return 0;
  }

  // Series a side holds as single occurrences: the occurrences an interrupted run wrote are taken from its
  // journal, then each side's exported occurrences are folded into the series they stand for (fan_out.h).
  int32_t foldFanOuts() {
    if (int32_t r = recoverFanJournal()) return r;
    for (int s = 0; s < 2; ++s) {
      bool any = false;
      for (const FanParent& p : fans_) any = any || p.side == s;
      if (!any) continue;
      const FoldReport r = fold(map_, s, fans_, exports_[s], restarted_);
      if (r.deleted + r.detached + r.gone != 0 || mapChanged_) fansDirty_ = true;
      const std::string side = tables_[s].systemName;
      if (r.deleted) {
        rep_.log.push_back(pairName_ + ": " + std::to_string(r.deleted) + " occurrences of series fanned out to " +
                           side + " were deleted there: their dates are left out of the series");
      }
      if (r.detached) {
        rep_.log.push_back(pairName_ + ": " + std::to_string(r.detached) + " occurrences of series fanned out to " +
                           side + " were changed there: each is left out of its series and kept as an event of "
                           "its own");
      }
      if (r.gone) {
        rep_.log.push_back(pairName_ + ": every occurrence of " + std::to_string(r.gone) + " series fanned out to " +
                           side + " was deleted there: the series counts as deleted there");
      }
    }
    return 0;
  }

  // The journal's writes of occurrences (an interrupted run; a series' intents are durable before its first
  // write, their outcomes may not be): an added one the side lists now, by its uid or else as a record linked
  // to nothing that holds exactly what was written, is a child of its series; a rewritten one the side holds as
  // written keeps what was written; a deleted one the side no longer lists is gone. What never took effect is
  // written again by the run.
  int32_t recoverFanJournal() {
    // The export is indexed by uid only for a journal that holds an occurrence's write: a large first sync does
    // not build an index it never reads.
    const bool occurrences = std::any_of(journalRows_.begin(), journalRows_.end(),
                                         [](const JournalEntry& e) { return isFanEntry(e.targetUid); });
    std::unordered_map<std::string, size_t> exported[2];
    for (int s = 0; s < 2 && occurrences; ++s) {
      for (size_t i = 0; i < exports_[s].records.size(); ++i) exported[s][exports_[s].records[i].uid] = i;
    }
    std::unordered_set<std::string> claimed[2];
    for (const FanParent& p : fans_) {
      for (const FanChild& c : p.children) claimed[p.side].insert(c.uid);
    }
    // A record of side s that holds exactly `image` and that neither a series nor a link claims.
    auto unclaimed = [&](int s, const Values& image) -> Result<std::string> {
      for (const SideRecord& r : exports_[s].records) {
        if (r.status == connectors::kExportDeleted || !r.contentKnown || claimed[s].count(r.uid)) continue;
        if (r.valuesOf(slots_) != image) continue;
        ASSIGN_OR_RETURN(auto q, db_.prepare(s == 0 ? "SELECT 1 FROM sync_links WHERE pair = ? AND user = ? AND uid_a = ?"
                                                    : "SELECT 1 FROM sync_links WHERE pair = ? AND user = ? AND uid_b = ?"));
        q.bind(1, pair_.id).bind(2, run_.user).bind(3, r.uid);
        ASSIGN_OR_RETURN(bool linked, q.step());
        if (!linked) return r.uid;
      }
      return std::string();
    };
    for (const JournalEntry& e : journalRows_) {
      std::string parent, date, child;
      if (!parseFanEntry(e.targetUid, &parent, &date, &child)) continue;
      const int s = e.side;
      std::string added = e.outcome;
      if (e.op == WriteOp::kAdd) {
        auto listed = exported[s].find(added);
        if (added.empty() || listed == exported[s].end() || claimed[s].count(added)) {
          auto found = unclaimed(s, e.image);
          if (!found) return failHistory(found.error());
          added = *found;
        }
        if (added.empty()) continue;
      } else if (e.op == WriteOp::kDelete && e.outcome.empty()) {
        continue;  // a deletion that may not have been made: the run makes it again if it is still due
      }
      FanParent& p = fanParent(s, parent);
      auto at = [&](const std::string& uid) {
        return std::find_if(p.children.begin(), p.children.end(), [&](const FanChild& c) { return c.uid == uid; });
      };
      auto listed = exported[s].find(e.op == WriteOp::kAdd ? added : child);
      const bool shown = listed != exported[s].end() &&
                         exports_[s].records[listed->second].status != connectors::kExportDeleted;
      if (e.op == WriteOp::kAdd && shown && at(added) == p.children.end()) {
        p.children.push_back(FanChild{date, added, e.image});
        claimed[s].insert(added);
      } else if (e.op == WriteOp::kModify && shown && at(child) != p.children.end()) {
        if (exports_[s].records[listed->second].valuesOf(slots_) == e.image) *at(child) = FanChild{date, child, e.image};
      } else if (e.op == WriteOp::kDelete && !shown && at(child) != p.children.end()) {
        p.children.erase(at(child));
      } else {
        continue;
      }
      std::sort(p.children.begin(), p.children.end(),
                [](const FanChild& a, const FanChild& b) { return a.date < b.date; });
      fansDirty_ = true;
    }
    // A series the side split itself (a translator's FanItem) in a run that never committed: its add was
    // journalled with the series as written and the parent's uid as outcome. With that image the parent is
    // listed again, so the journal's add links it and the series is not written (split) a second time.
    for (FanParent& p : fans_) {
      if (!p.image.empty() || p.children.empty()) continue;
      for (const JournalEntry& e : journalRows_) {
        if (e.op == WriteOp::kAdd && e.side == p.side && e.outcome == p.uid && !isFanEntry(e.targetUid)) {
          p.image = e.image;
          p.image.resize(slots_);
          break;
        }
      }
    }
    return 0;
  }

  // The journal's target of an occurrence write: "\x01fan", the series' parent uid, the date and the child's uid.
  static std::string fanEntry(const std::string& parent, const std::string& date, const std::string& child) {
    return std::string("\x01" "fan\x1f") + parent + "\x1f" + date + "\x1f" + child;
  }
  static bool isFanEntry(std::string_view target) { return target.substr(0, 5) == "\x01" "fan\x1f"; }
  static bool parseFanEntry(std::string_view target, std::string* parent, std::string* date, std::string* child) {
    if (!isFanEntry(target)) return false;
    target.remove_prefix(5);
    const size_t a = target.find('\x1f');
    const size_t b = a == std::string_view::npos ? a : target.find('\x1f', a + 1);
    if (b == std::string_view::npos) return false;
    *parent = std::string(target.substr(0, a));
    *date = std::string(target.substr(a + 1, b - a - 1));
    *child = std::string(target.substr(b + 1));
    return true;
  }

  // The fan-out of `uid` on side s, made (empty, not stored) when there is none.
  FanParent& fanParent(int s, const std::string& uid) {
    for (FanParent& p : fans_) {
      if (p.side == s && p.uid == uid) return p;
    }
    FanParent p;
    p.side = s;
    p.uid = uid;
    fans_.push_back(std::move(p));
    return fans_.back();
  }

  // A side that re-read everything: with the history kept (what it no longer lists was deleted there), or, when
  // its system declared its own state untrustworthy, a union (nothing deleted, missing records re-added). The
  // run log says which and why.
  int32_t chooseResync(int s) {
    const std::string scope = storageScope(pair_.systemPair, s == 0 ? 'A' : 'B', run_.user);
    auto mark = store_.storage().get(scope, "", connectors::stateResetKey(sections_[s]->type));
    if (!mark) return failWith(mark.error());
    exports_[s].unionSync = *mark && (*mark)->asNumber().value_or(0) != 0;
    const std::string side = tables_[s].systemName;
    if (exports_[s].unionSync) {
      rep_.log.push_back(pairName_ + ": " + side + " re-read everything because it reset its own state: a union, "
                         "records it no longer lists are added to it again and nothing is deleted");
    } else if (historyLost_) {
      // Told once, by checkLinksKept.
    } else if (stamps_[s] == 0) {
      auto counts = countLinks(db_, pair_.id, run_.user);
      if (!counts) return failHistory(counts.error());
      if (counts->total == 0) {
        rep_.log.push_back(pairName_ + ": " + side + " read everything (first synchronisation of the pair)");
      } else if (mapChanged_) {
        rep_.log.push_back(pairName_ + ": " + side + " re-read everything after the field map changed; the history "
                           "is kept, so records it no longer lists count as deleted there");
      } else {
        rep_.log.push_back(pairName_ + ": " + side + " re-read everything: writes of the last synchronisation did "
                           "not take effect; the history is kept, so records it no longer lists count as deleted "
                           "there");
      }
    } else {
      rep_.log.push_back(pairName_ + ": " + side + " re-read everything (a resynchronisation); the history is "
                         "kept, so records it no longer lists count as deleted there");
    }
    return 0;
  }

  // The links. When both sides reported changes only, and few of them, just the links those records, the
  // journal and the history's owed work need: every other link is unchanged on both sides and stays as it is,
  // so a small run does not read (and later copy) the whole history. Otherwise all of them.
  int32_t loadHistory() {
    bool targeted = exports_[0].delta && exports_[1].delta && !exports_[0].slow && !exports_[1].slow;
    LinkCounts counts;
    if (targeted) {
      auto c = countLinks(db_, pair_.id, run_.user);
      if (!c) return failHistory(c.error());
      counts = *c;
      const size_t wanted = exports_[0].records.size() + exports_[1].records.size() + journalRows_.size();
      targeted = wanted * 8 < counts.total;
    }
    Result<std::vector<Link>> loaded = std::vector<Link>();
    if (targeted) {
      std::vector<std::string> uids[2];
      std::vector<int64_t> ids;
      for (int s = 0; s < 2; ++s) {
        for (const SideRecord& r : exports_[s].records) uids[s].push_back(r.uid);
      }
      for (const Restore& r : restores_) uids[r.loserSide].push_back(r.uid);
      for (const JournalEntry& e : journalRows_) {
        ids.push_back(e.link);
        if (!e.outcome.empty()) uids[e.side].push_back(e.outcome);
        uids[e.side].push_back(e.targetUid);
        uids[1 - e.side].push_back(e.sourceUid);
      }
      loaded = loadLinksFor(db_, pair_.id, run_.user, slots_, uids, ids);
      history_ = HistoryRead::kTargeted;
    } else if (journalRows_.empty() && restores_.empty() && !exports_[0].slow && !exports_[1].slow) {
      loaded = loadLinks(db_, pair_.id, run_.user, slots_, [this](const LinkHead& h) { return leaveOut(h); });
      history_ = HistoryRead::kByHash;
    } else {
      loaded = loadLinks(db_, pair_.id, run_.user, slots_);
      history_ = HistoryRead::kAll;
    }
    if (!loaded) return failDamaged(loaded.error());
    links_ = std::move(*loaded);
    // Judged before the journal's hints add links: an interrupted first synchronisation leaves a journal, and
    // its rerun is still one, whose records both sides held before must be matched by name as they would have
    // been, or each would be added to the other side a second time.
    noHistory_ = links_.empty() && leftOutLinks_ == 0 && history_ != HistoryRead::kTargeted;
    rep_.linksRead = links_.size();
    rep_.linksByHash = leftOutLinks_;
    if (targeted) {
      for (int s = 0; s < 2; ++s) {
        size_t here = 0;
        for (const Link& l : links_) here += l.uid[s].empty() ? 0 : 1;
        linkedElsewhere_[s] = counts.linked[s] - std::min(here, counts.linked[s]);
      }
    }
    phase(0);
    return 0;
  }

  // A link both of whose records this run shows as the history has them: each side's record exported
  // unchanged by the hash of its values (a stored hash of 0, from a history that kept none, is never equal), or
  // not reported by a side that reports changes only (or whose export stopped early), with the same fields
  // outside the map, and nothing owed (no flag). The reconciler would find it unchanged on both sides and leave
  // it as it is, so its images are not decoded: its records are marked as left out, and it counts among the
  // links handed in elsewhere (the delete guard).
  bool leaveOut(const LinkHead& h) {
    if (h.flags != 0) return false;
    int records[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
      if (h.uid[s].empty()) return false;
      if (uidIndex_[s].empty() && !exports_[s].records.empty()) {
        uidIndex_[s].reserve(exports_[s].records.size());
        // As the reconciler claims them: the last record of a uid listed twice.
        for (size_t i = 0; i < exports_[s].records.size(); ++i) {
          uidIndex_[s][exports_[s].records[i].uid] = static_cast<int>(i);
        }
      }
      auto it = uidIndex_[s].find(h.uid[s]);
      if (it == uidIndex_[s].end()) {
        // Unreported: unchanged only for a side that reports changes, or whose export did not complete.
        if (exports_[s].complete && !exports_[s].delta) return false;
        continue;
      }
      const SideRecord& r = exports_[s].records[it->second];
      if (r.status == connectors::kExportDeleted) return false;
      if (r.contentKnown) {
        const uint64_t hash = r.hashOf(slots_);
        if (h.hash[s] == 0 || hash != h.hash[s]) return false;
        if (!sameExtra(r, mappedLabels_[s], h.extra[s])) return false;
      }
      records[s] = it->second;
    }
    for (int s = 0; s < 2; ++s) {
      ++linkedElsewhere_[s];
      if (records[s] < 0) {
        leftOutUids_[s].insert(h.uid[s]);  // an exported one is found through uidIndex_ and leftOut_
        continue;
      }
      if (leftOut_[s].empty()) leftOut_[s].assign(exports_[s].records.size(), false);
      leftOut_[s][records[s]] = true;
    }
    ++leftOutLinks_;
    return true;
  }

  // True when uid names the record of side s of a link left out by hash.
  bool leftOutUid(int s, const std::string& uid) const {
    if (leftOutUids_[s].count(uid)) return true;
    auto it = uidIndex_[s].find(uid);
    return it != uidIndex_[s].end() && static_cast<size_t>(it->second) < leftOut_[s].size() && leftOut_[s][it->second];
  }

  // 3. Journal hints: adds of an interrupted run whose outcome is known link source and target exactly. An
  // outcome counts only when the target lists that record now: a write that took effect shows in the next
  // export (an immediate write at once, a sent one under the id the service's answer paired with it), while one
  // that was never sent, or sent and never answered, does not, and its source is then matched (or added)
  // again like any new record.
  void applyJournalHints() {
    // Only an add whose outcome is known gives a hint: without one, a large first sync does not index its export
    // and the links by uid for nothing.
    if (std::none_of(journalRows_.begin(), journalRows_.end(), [](const JournalEntry& e) {
          return e.op == WriteOp::kAdd && !e.outcome.empty() && !isFanEntry(e.targetUid);
        })) {
      return;
    }
    std::unordered_set<std::string> exported[2];
    for (int s = 0; s < 2; ++s) {
      for (const SideRecord& r : exports_[s].records) exported[s].insert(r.uid);
    }
    std::unordered_map<std::string, size_t> linkOf[2];
    std::unordered_map<int64_t, size_t> byId;
    for (size_t i = 0; i < links_.size(); ++i) {
      byId[links_[i].id] = i;
      for (int s = 0; s < 2; ++s) {
        if (!links_[i].uid[s].empty()) linkOf[s][std::string(links_[i].uid[s])] = i;
      }
    }
    size_t hinted = 0;
    for (const JournalEntry& e : journalRows_) {
      if (e.op != WriteOp::kAdd || e.outcome.empty() || isFanEntry(e.targetUid)) continue;
      const int t = e.side, o = 1 - e.side;
      if (linkOf[t].count(e.outcome) || !exported[t].count(e.outcome)) continue;
      if (e.link != 0) {
        auto it = byId.find(e.link);
        if (it == byId.end()) continue;
        Link& l = links_[it->second];
        if (!l.uid[t].empty()) linkOf[t].erase(std::string(l.uid[t]));
        l.uid.set(t, e.outcome);
        l.clearRid(t);
        l.image(t) = e.image;
        l.rejected[t] = false;
        linkOf[t][e.outcome] = it->second;
        ++hinted;
      } else if (!e.sourceUid.empty() && !linkOf[o].count(e.sourceUid)) {
        Link l;
        l.uid.set(o, e.sourceUid);
        l.image(o) = e.sourceImage;
        l.uid.set(t, e.outcome);
        l.image(t) = e.image;
        links_.push_back(std::move(l));
        linkOf[o][e.sourceUid] = links_.size() - 1;
        linkOf[t][e.outcome] = links_.size() - 1;
        ++hinted;
      }
    }
    if (hinted) {
      rep_.log.push_back(pairName_ + ": recovery linked " + std::to_string(hinted) +
                         " records written by an interrupted run");
    }
  }

  // The history the plan leaves must be one the store can take: each record of a side in one link at most. A
  // plan that breaks this is stopped before the first write, so a commit never fails on our own constraint
  // after the sides were written.
  int32_t checkPlan() {
    // Each side's uids go into a table of link numbers open by the uid's hash (a large run links hundreds of
    // thousands of records: their uids are neither copied nor sorted).
    size_t room = 16;
    while (room < 2 * plan_.links.size()) room <<= 1;
    MappedVector<uint32_t> table;  // a link's number + 1, 0 for a free place
    for (int s = 0; s < 2; ++s) {
      table.assign(room, 0);
      std::optional<std::string_view> twice;
      for (size_t li = 0; li < plan_.links.size() && !twice; ++li) {
        if (plan_.drop[li] || plan_.links[li].uid[s].empty()) continue;
        const std::string_view uid = plan_.links[li].uid[s];
        size_t at = std::hash<std::string_view>{}(uid) & (room - 1);
        for (; table[at] != 0; at = (at + 1) & (room - 1)) {
          if (std::string_view(plan_.links[table[at] - 1].uid[s]) == uid) {
            twice = uid;
            break;
          }
        }
        table[at] = static_cast<uint32_t>(li + 1);
      }
      if (!twice) continue;
      return fail(kCodeStoreFailed, pairName_ + ": the plan links record " + std::string(*twice) + " of " +
                                        tables_[s].systemName +
                                        " twice; nothing was written. Reset the pair "
                                        "(cvengine-tool reset " +
                                        std::to_string(pair_.id) + ") if this comes back.");
    }
    return 0;
  }

  // 4. The plan, with the pair's policy, guard and filters; an attended run asks its questions here.
  int32_t makePlan() {
    progress(kEventPhase, 0, 30);
    progress(kEventPhaseStart, 0, 0);
    progress(kEventCompareRange, 0,
             static_cast<int32_t>(exports_[0].records.size() + exports_[1].records.size()));
    const bool attended = run_.hub && !run_.hub->unattended;
    ReconcileOptions ro;
    ro.sectionType = sections_[0]->type;
    ro.direction = pair_.direction;
    ro.policy = policyOf(options_.policy, attended);
    // An attended run asks; the desktop hides its windows around each question (events 23 and 24).
    if (attended && hooks_.ask) {
      ro.ask = [this](const ConflictCase& c) {
        progress(kEventDialogBefore, 0, 0);
        auto answer = hooks_.ask(c);
        progress(kEventDialogAfter, 0, 0);
        return answer;
      };
    }
    if (attended && hooks_.confirmDeletes) {
      ro.confirmDeletes = [this](int side, size_t deletions, size_t linked) {
        progress(kEventDialogBefore, 0, 0);
        bool yes = hooks_.confirmDeletes(side, deletions, linked);
        progress(kEventDialogAfter, 0, 0);
        return yes;
      };
    }
    if (attended && hooks_.confirmBlanks) {
      ro.confirmBlanks = [this](int side, size_t blanked, size_t linked) {
        progress(kEventDialogBefore, 0, 0);
        bool yes = hooks_.confirmBlanks(side, blanked, linked);
        progress(kEventDialogAfter, 0, 0);
        return yes;
      };
    }
    ro.guardMinimum = static_cast<size_t>(std::max(0, options_.guardMinimum));
    ro.guardPercent = std::clamp(options_.guardPercent, 0, 100);
    ro.linkedElsewhere[0] = linkedElsewhere_[0];
    ro.linkedElsewhere[1] = linkedElsewhere_[1];
    ro.leftOut[0] = leftOut_[0];
    ro.leftOut[1] = leftOut_[1];
    ro.filter = filterOf(options_.filters);
    ro.step = [this] { progress(kEventCompareStep, 0, 0); };
    ro.restores = restores_;
    ro.restarted = restarted_;
    ro.matchIgnores = matchIgnores_;
    // No history at all (a first synchronisation, a reset pair): records are matched by name fields too.
    ro.matchByName = noHistory_;
    ro.heldAs = [this](int side, size_t slot, const std::string& value) { return drivers_[side]->heldAs(slot, value); };
    // A record the plan copies as it is goes once its link holds it, unless the records' uids index the links
    // left out by hash (views into them).
    for (int s = 0; s < 2; ++s) ro.releaseRecords[s] = uidIndex_[s].empty();
    ro.extraOf = [this](int side, const SideRecord& r) { return extraOf(r, mappedLabels_[side]); };
    plan_ = reconcileReleasing(map_, links_, exports_, ro);
    if (int32_t r = checkPlan()) return r;
    for (const std::string& n : plan_.notes) rep_.log.push_back(pairName_ + ": " + n);
    rep_.conflicts = plan_.conflicts.size();
    rep_.held = plan_.heldDeletes[0] + plan_.heldDeletes[1] + plan_.heldBlanks[0] + plan_.heldBlanks[1];
    // Each linked record's fields outside the map, kept for modifies of records a later run does not export.
    for (size_t li = 0; li < plan_.links.size(); ++li) {
      if (plan_.drop[li]) continue;
      for (int s = 0; s < 2; ++s) {
        int rec = plan_.recordOf[li][s];
        if (rec < 0) continue;
        const SideRecord& r = exports_[s].records[rec];
        if (!r.contentKnown || r.status == connectors::kExportDeleted) continue;
        std::string e = extraOf(r, mappedLabels_[s]);
        if (e != plan_.links[li].extra(s)) {
          plan_.links[li].setExtra(s, std::move(e));
          plan_.touched[li] = true;
        }
      }
    }
    std::vector<std::array<int, 2>>().swap(plan_.recordOf);  // not read again
    // The plan holds what each write needs; the exported values are not read again (modifies read only the
    // fields outside the map), so a large first sync does not hold every record twice while it writes.
    // The links' images are kept for the history only from here on (a write reads its source's when it is
    // made): each is held as one byte string.
    for (Link& l : plan_.links) {
      for (int s = 0; s < 2; ++s) l.pack(s);
    }
    for (Link& l : links_) {
      for (int s = 0; s < 2; ++s) l.pack(s);
    }
    // Likewise the fields outside the map are read again only for the records a modify targets.
    for (int s = 0; s < 2; ++s) {
      std::vector<bool> target(exports_[s].records.size(), false);
      for (const Write& w : plan_.writes[s]) {
        if (w.op == WriteOp::kModify && w.targetRecord() >= 0) target[w.targetRecord()] = true;
      }
      for (size_t i = 0; i < exports_[s].records.size(); ++i) {
        if (!exports_[s].records.held(i)) continue;  // let go while the plan was made
        SideRecord& r = exports_[s].records[i];
        r.releaseValues();
        if (!target[i]) r.image.clear();
      }
      // Unless their uids index the links left out by hash (views into them), only the records modifies target
      // are kept, renumbered: a large first sync holds no entry of the records it adds while it writes them.
      if (uidIndex_[s].empty()) {
        std::vector<int> kept(exports_[s].records.size(), -1);
        RecordList targets;
        for (size_t i = 0; i < exports_[s].records.size(); ++i) {
          if (!target[i]) continue;
          kept[i] = static_cast<int>(targets.size());
          targets.push_back(std::move(exports_[s].records[i]));
        }
        for (Write& w : plan_.writes[s]) {
          if (w.targetRecord() >= 0) w.change->targetRecord = kept[static_cast<size_t>(w.targetRecord())];
        }
        exports_[s].records.swap(targets);
      }
    }
    // What the plan's making freed in the middle of the heap goes back to the system before the writes, which
    // hold the most (the links, and what the target side keeps of each record written).
    releaseFreedHeap();
    phase(4);
    return 0;
  }

  // 5. Writes, A then B, each journalled; EndImport with the new stamps.
  int32_t writeBoth() {
    progress(kEventPhase, 0, 40);
    progress(kEventPhaseStart, 0, 0);
    progress(kEventRange, 0, static_cast<int32_t>(plan_.writeCount()));
    journal_.emplace(db_, pair_.id, run_.user);
    // What a side records as applied by another system (the service's ids of a batch it answered) is durable
    // at once, and the journal rows gathered before it commit with it: a batch a connector sends in the middle
    // of its import is not visible to the run as a send.
    Storage& storage = store_.storage();
    storage.setBeforeApplied([this] { return journal_->flush(); });
    struct Unhook {
      Storage& storage;
      ~Unhook() { storage.setBeforeApplied(nullptr); }
    } unhook{storage};
    for (int s = 0; s < 2; ++s) wrote_[s].assign(plan_.links.size(), false);
    for (int s = 0; s < 2; ++s) newStamps_[s] = std::max(stamps_[s] + 1, secondsSince2000());
    for (int s = 0; s < 2; ++s) {
      if (int32_t r = writeSide(s)) return r;
    }
    if (auto r = journal_->flush(); !r) return failWith(r.error());
    phase(5);
    return 0;
  }

  // A link whose write did not take effect goes back to what the history had (a new one is dropped).
  void restore(size_t li) {
    if (li < links_.size()) {
      plan_.links[li] = links_[li];
      plan_.drop[li] = false;
      plan_.touched[li] = links_[li].id == 0;
    } else {
      plan_.drop[li] = true;
    }
  }

  int32_t writeSide(int s) {
    if (cancelled()) return fail(kCodeCancelled, pairName_ + ": cancelled");
    if (auto r = drivers_[s]->beginImport(); !r) return failWith(r.error());
    // A side that carries out its writes in one pass at EndImport settles them there, in order.
    std::vector<Pending> pending;
    int32_t settleFailure = 0;
    drivers_[s]->onSettled([&](size_t i, WriteOutcome out) {
      if (i >= pending.size() || pending[i].settled) return;
      pending[i].settled = true;
      progress(kEventCompareStep, 0, 0);
      const int32_t r = pending[i].child >= 0 ? settleChild(size_t(pending[i].child), std::move(out))
                                               : settle(s, pending[i].op, pending[i].link, pending[i].seq, std::move(out));
      if (r && !settleFailure) settleFailure = r;
    });
    drivers_[s]->onOccurrences([&](size_t i, const std::vector<FanChild>& children, bool written) {
      if (i >= pending.size() || pending[i].settled || pending[i].child >= 0) return;
      const int32_t r = journalSplit(s, pending[i].link, pending[i].seq, children, written);
      if (r && !settleFailure) settleFailure = r;
    });
    pending_ = &pending;
    struct Unset {
      PairSync& sync;
      ~Unset() { sync.pending_ = nullptr; }
    } unset{*this};
    // Each write goes once it is made (journalled, its link holding the outcome): a large first sync does not
    // hold the writes it has made beside what the side keeps of them.
    std::deque<Write>& writes = plan_.writes[s];
    while (!writes.empty()) {
      if (cancelled()) {
        (void)journal_->flush();
        return fail(kCodeCancelled, pairName_ + ": cancelled while writing");
      }
      const Write w = std::move(writes.front());
      writes.pop_front();
      if (int32_t r = writeOne(s, w)) return r;
    }
    std::deque<Write>().swap(plan_.writes[s]);
    if (uidIndex_[s].empty()) exports_[s].records.clear();
    // The side's intents and outcomes become durable before its EndImport, which may send them on.
    if (auto r = journal_->flush(); !r) return failWith(r.error());
    if (auto r = drivers_[s]->endImport(0, newStamps_[s]); !r) {
      // The side refused to complete the import (an online side's send failed, say): its journalled writes must
      // not link records on the next run, or records it never received would count as synchronised.
      (void)journal_->discardSide(s);
      return failWith(r.error());
    }
    if (settleFailure) return settleFailure;
    for (Pending& p : pending) {
      if (p.settled) continue;
      WriteOutcome out;
      out.kind = WriteOutcome::Kind::kFailed;
      out.error = tables_[s].systemName + ": a write was not carried out by the import";
      const int32_t r = p.child >= 0 ? settleChild(size_t(p.child), std::move(out)) : settle(s, p.op, p.link, p.seq, std::move(out));
      if (r) return r;
    }
    finishFanOuts(s);
    if (auto r = journal_->flush(); !r) return failWith(r.error());
    if (hooks_.afterEndImport) hooks_.afterEndImport(s);
    return 0;
  }

  // Values from a link's byte form, sized to the map (all slots empty for bytes that do not decode, as
  // Link::imageOf gives them: a link's bytes are made by encodeValues).
  Values decodedOr(std::string_view bytes) const {
    auto v = decodeValues(bytes, plan_.slots);
    return v ? std::move(*v) : Values(plan_.slots);
  }

  int32_t writeOne(int s, const Write& w) {
    Link& l = plan_.links[w.link];
    const int o = 1 - s;
    // An add's values are its source's image, decoded from the link's byte form: once per write (the bytes are
    // read into `held` when they lie in the run's scratch file).
    std::string held;
    std::string_view sourceBytes;
    if (w.op == WriteOp::kAdd && l.packed[o]) sourceBytes = l.packed[o].view(held);
    const Values values = w.op == WriteOp::kAdd && l.packed[o] ? decodedOr(sourceBytes) : plan_.valuesOf(s, w);
    if (isFanParent(l.uid[s]) || (w.op != WriteOp::kDelete && hasRepeat(values) &&
                                  (!drivers_[s]->holdsRepeats() || splitLeftUnfinished(s, w.link)))) {
      return writeFanOut(s, w, values);
    }
    JournalEntry je;
    je.link = l.id;
    je.side = s;
    je.op = w.op;
    if (w.op == WriteOp::kAdd) {
      je.sourceUid = l.uid[o];
      je.sourceIsImage = true;  // an add writes its source's image (Plan::valuesOf)
    } else {
      je.targetUid = l.uid[s];
    }
    // The source's byte form holding exactly the map's slots is the values' byte form as it stands: the journal
    // takes it rather than a copy of the values to make it again.
    if (!sourceBytes.empty() && encodedSize(values) == sourceBytes.size()) {
      je.imageBytes = sourceBytes;
    } else {
      je.image = values;
    }
    auto seq = journal_->intent(je);
    if (!seq) return failWith(seq.error());
    WriteOutcome out;
    switch (w.op) {
      case WriteOp::kAdd: out = drivers_[s]->add(values, addDelta(values)); break;
      case WriteOp::kModify: {
        std::map<std::string, std::string> unmapped =
            w.targetRecord() >= 0 ? unmappedOf(exports_[s].records[w.targetRecord()], mappedLabels_[s])
                                  : extraMap(std::string(l.extra(s)));
        static const std::vector<bool> kNoDelta;
        out = drivers_[s]->modify(std::string(l.uid[s]), std::string(l.rid(s)), values,
                                  w.change ? w.change->delta : kNoDelta, unmapped);
        break;
      }
      case WriteOp::kDelete:
        out = drivers_[s]->remove(std::string(l.uid[s]), std::string(l.rid(s)));
        break;
    }
    if (out.kind == WriteOutcome::Kind::kFailed && out.cancelled) {
      // The side was cancelled under this write: what was written so far is journalled, the rest waits.
      (void)journal_->flush();
      return fail(kCodeCancelled, pairName_ + ": cancelled while writing: " + out.error);
    }
    if (out.kind == WriteOutcome::Kind::kFailed && out.repeatRefused) {
      rep_.log.push_back(pairName_ + ": " + out.error + ": the series is written as single occurrences");
      return writeFanOut(s, w, values);
    }
    if (out.kind == WriteOutcome::Kind::kPending) {
      if (pending_) pending_->push_back(Pending{w.op, w.link, *seq});
      // A series the side may still split into its occurrences: what was written is kept for its parent.
      if (hasRepeat(values)) pendingSeries_[*seq] = values;
      return 0;
    }
    progress(kEventCompareStep, 0, 0);
    return settle(s, w.op, w.link, *seq, std::move(out));
  }

  // The parent a series written to side s as single occurrences is linked to there: named after its record on
  // the other side.
  std::string fanParentOf(int s, size_t li) const {
    const Link& l = plan_.links[li];
    const int o = 1 - s;
    return std::string(kFanParentPrefix) + (l.uid[o].empty() ? "link-" + std::to_string(l.id) : std::string(l.uid[o]));
  }

  // A series the side split into occurrences itself in a run that ended before its commit: the occurrences
  // that run wrote are known from the journal alone (a parent without image). What is missing of them is
  // written as single occurrences beside them; handed over whole, the series would be split a second time.
  bool splitLeftUnfinished(int s, size_t li) const {
    const std::string uid = fanParentOf(s, li);
    for (const FanParent& p : fans_) {
      if (p.side == s && p.uid == uid) return !p.stored && p.image.empty() && !p.children.empty();
    }
    return false;
  }

  // The occurrences a deferring side splits the series of write seq into, journalled as it reports them: those
  // it is about to write, durable before the first is written, then each one's uid as soon as it is written.
  // A run ended in between leaves the next run every occurrence already there (recoverFanJournal), so the
  // series is neither split again nor its occurrences sent back as events of their own.
  int32_t journalSplit(int s, size_t li, int64_t seq, const std::vector<FanChild>& children, bool written) {
    std::map<std::string, int64_t>& seqs = splitSeqs_[seq];
    for (const FanChild& c : children) {
      auto known = seqs.find(c.date);
      if (known == seqs.end()) {
        JournalEntry je;
        je.link = plan_.links[li].id;
        je.side = s;
        je.op = WriteOp::kAdd;
        je.targetUid = fanEntry(fanParentOf(s, li), c.date, "");
        je.image = c.image;
        auto cs = journal_->intent(je);
        if (!cs) return failWith(cs.error());
        known = seqs.emplace(c.date, *cs).first;
      }
      if (written && !c.uid.empty()) {
        if (auto r = journal_->outcome(known->second, c.uid); !r) return failWith(r.error());
      }
    }
    if (auto r = journal_->flush(); !r) return failWith(r.error());
    return 0;
  }

  bool hasRepeat(const Values& values) const {
    const int slot = map_.slotOfCode(kRepeatSlotCode);
    return slot >= 0 && static_cast<size_t>(slot) < values.size() && !values[size_t(slot)].empty();
  }

  // A series written to a side that holds no repeat: its occurrences inside the fan-out window are the side's
  // records (fan_out.h). An occurrence on a child's date rewrites that child, the children left are moved to the
  // dates left in order, further occurrences are added and children without one deleted; a deleted series
  // deletes every child. The link names the series' parent on the side once every child write took effect.
  int32_t writeFanOut(int s, const Write& w, const Values& values) {
    Link& l = plan_.links[w.link];
    const bool wasFanned = isFanParent(l.uid[s]);
    const std::string parentUid = wasFanned ? std::string(l.uid[s]) : fanParentOf(s, w.link);
    FanParent& p = fanParent(s, parentUid);
    // A single record of the side that now stands for a series becomes its first occurrence.
    if (!wasFanned && w.op == WriteOp::kModify && !l.uid[s].empty()) {
      const Values old = l.imageOf(s, slots_);
      const int startSlot = map_.slotOfCode(17020);
      std::string date = startSlot >= 0 ? old[size_t(startSlot)] : std::string();
      if (dayOfDate(date) < 0) date = "00000000";
      p.children.insert(p.children.begin(), FanChild{date, std::string(l.uid[s]), old});
    }
    const std::vector<Occurrence> occurrences =
        w.op == WriteOp::kDelete ? std::vector<Occurrence>() : occurrencesOf(map_, values, fanWindow_);
    // Children by occurrence: the same date first, then those left in order.
    std::vector<int> childOf(occurrences.size(), -1);
    std::vector<bool> used(p.children.size(), false);
    for (size_t i = 0; i < occurrences.size(); ++i) {
      for (size_t c = 0; c < p.children.size(); ++c) {
        if (!used[c] && p.children[c].date == occurrences[i].date) {
          childOf[i] = static_cast<int>(c);
          used[c] = true;
          break;
        }
      }
    }
    size_t nextChild = 0;
    for (size_t i = 0; i < occurrences.size(); ++i) {
      if (childOf[i] >= 0) continue;
      while (nextChild < p.children.size() && used[nextChild]) ++nextChild;
      if (nextChild == p.children.size()) break;
      childOf[i] = static_cast<int>(nextChild);
      used[nextChild] = true;
    }
    FanWrite fw;
    fw.side = s;
    fw.link = w.link;
    fw.parent = parentUid;
    fw.values = values;
    fw.deleted = w.op == WriteOp::kDelete;
    const size_t fanIndex = fanWrites_.size();
    fanWrites_.push_back(fw);
    std::vector<ChildWrite> writes;
    for (size_t i = 0; i < occurrences.size(); ++i) {
      ChildWrite cw;
      cw.fan = fanIndex;
      cw.date = occurrences[i].date;
      cw.values = occurrences[i].values;
      if (childOf[i] < 0) {
        cw.op = WriteOp::kAdd;
      } else {
        const FanChild& c = p.children[size_t(childOf[i])];
        cw.op = WriteOp::kModify;
        cw.uid = c.uid;
        if (c.image == cw.values && c.date == cw.date) continue;  // the child holds it already
        cw.before = c.image;
      }
      writes.push_back(std::move(cw));
    }
    for (size_t c = 0; c < p.children.size(); ++c) {
      if (used[c]) continue;
      ChildWrite cw;
      cw.fan = fanIndex;
      cw.op = WriteOp::kDelete;
      cw.uid = p.children[c].uid;
      cw.date = p.children[c].date;
      writes.push_back(std::move(cw));
    }
    // Every intent of the series is durable before its first write: an interrupted run's next run knows each
    // occurrence it may have written (fan_out.h), which it could not tell from a new record by its values.
    for (ChildWrite& cw : writes) {
      JournalEntry je;
      je.link = l.id;
      je.side = s;
      je.op = cw.op;
      je.targetUid = fanEntry(parentUid, cw.date, cw.uid);
      je.image = cw.values;
      auto seq = journal_->intent(je);
      if (!seq) return failWith(seq.error());
      cw.seq = *seq;
    }
    if (!writes.empty()) {
      if (auto r = journal_->flush(); !r) return failWith(r.error());
    }
    for (ChildWrite& cw : writes) {
      std::vector<bool> delta(slots_, false);
      for (size_t i = 0; i < slots_ && i < cw.values.size(); ++i) {
        delta[i] = cw.op == WriteOp::kAdd ? !cw.values[i].empty() : (i >= cw.before.size() || cw.before[i] != cw.values[i]);
      }
      WriteOutcome out;
      switch (cw.op) {
        case WriteOp::kAdd: out = drivers_[s]->add(cw.values, delta); break;
        case WriteOp::kModify: out = drivers_[s]->modify(cw.uid, "", cw.values, delta, {}); break;
        case WriteOp::kDelete: out = drivers_[s]->remove(cw.uid, ""); break;
      }
      ++fanWrites_[fanIndex].children;
      childWrites_.push_back(std::move(cw));
      if (out.kind == WriteOutcome::Kind::kPending) {
        if (pending_) {
          Pending pw{WriteOp::kAdd, w.link, childWrites_.back().seq};
          pw.child = static_cast<int>(childWrites_.size() - 1);
          pending_->push_back(pw);
        }
        continue;
      }
      if (int32_t r = settleChild(childWrites_.size() - 1, std::move(out))) return r;
    }
    return 0;
  }

  // The outcome of an occurrence's write: journalled, and the series' children updated.
  int32_t settleChild(size_t index, WriteOutcome out) {
    ChildWrite& cw = childWrites_[index];
    FanWrite& fw = fanWrites_[cw.fan];
    FanParent& p = fanParent(fw.side, fw.parent);
    auto at = std::find_if(p.children.begin(), p.children.end(), [&](const FanChild& c) { return c.uid == cw.uid; });
    fansDirty_ = true;
    if (out.kind != WriteOutcome::Kind::kDone && out.kind != WriteOutcome::Kind::kPending) {
      ++fw.failed;
      ++rep_.failures;
      rep_.log.push_back(pairName_ + ": " + tables_[fw.side].systemName + ": the occurrence of " + cw.date +
                         " of a series was not written" + (out.error.empty() ? "" : ": " + out.error));
      return 0;
    }
    if (auto r = journal_->outcome(cw.seq, cw.op == WriteOp::kDelete ? std::string("-") : out.uid); !r) {
      return failWith(r.error());
    }
    ++rep_.writes[fw.side];
    const Values& written = out.cleansed.empty() ? cw.values : out.cleansed;
    switch (cw.op) {
      case WriteOp::kAdd: p.children.push_back(FanChild{cw.date, out.uid, written}); break;
      case WriteOp::kModify:
        if (at != p.children.end()) *at = FanChild{cw.date, out.uid.empty() ? cw.uid : out.uid, written};
        break;
      case WriteOp::kDelete:
        if (at != p.children.end()) p.children.erase(at);
        break;
    }
    std::sort(p.children.begin(), p.children.end(), [](const FanChild& a, const FanChild& b) { return a.date < b.date; });
    return 0;
  }

  // A series the side split into its occurrences itself (a translator's FanItem): they become the children of
  // the series' parent there, as if the run had fanned it out, each journalled so an interrupted run finds them.
  int32_t settleSplit(int s, size_t li, int64_t seq, WriteOutcome out) {
    const std::string parentUid = fanParentOf(s, li);
    if (auto r = journal_->outcome(seq, parentUid); !r) return failWith(r.error());
    std::map<std::string, int64_t> journalled;
    if (auto it = splitSeqs_.find(seq); it != splitSeqs_.end()) {
      journalled = std::move(it->second);
      splitSeqs_.erase(it);
    }
    FanWrite fw;
    fw.side = s;
    fw.link = li;
    fw.parent = parentUid;
    if (auto it = pendingSeries_.find(seq); it != pendingSeries_.end()) fw.values = std::move(it->second);
    fw.children = out.occurrences.size() + out.occurrenceFailures;
    fw.failed = out.occurrenceFailures;
    rep_.failures += out.occurrenceFailures;
    FanParent& p = fanParent(s, parentUid);
    for (FanChild& c : out.occurrences) {
      // Journalled as the side wrote it (journalSplit), or here when the side reported none of it.
      int64_t cs = 0;
      if (auto known = journalled.find(c.date); known != journalled.end()) {
        cs = known->second;
      } else {
        JournalEntry je;
        je.link = plan_.links[li].id;
        je.side = s;
        je.op = WriteOp::kAdd;
        je.targetUid = fanEntry(parentUid, c.date, "");
        je.image = c.image;
        auto made = journal_->intent(je);
        if (!made) return failWith(made.error());
        cs = *made;
      }
      if (auto r = journal_->outcome(cs, c.uid); !r) return failWith(r.error());
      ++rep_.writes[s];
      std::erase_if(p.children, [&](const FanChild& x) { return x.uid == c.uid; });
      p.children.push_back(std::move(c));
    }
    std::sort(p.children.begin(), p.children.end(), [](const FanChild& a, const FanChild& b) { return a.date < b.date; });
    rep_.log.push_back(pairName_ + ": " + tables_[s].systemName + " split a series into " +
                       std::to_string(p.children.size()) + " single occurrences");
    fanWrites_.push_back(std::move(fw));
    fansDirty_ = true;
    return 0;
  }

  // After a side's writes: each series written as occurrences is linked to its parent when every occurrence
  // took effect; otherwise its link stays as it was and the run after writes what is missing.
  void finishFanOuts(int s) {
    for (FanWrite& fw : fanWrites_) {
      if (fw.side != s || fw.finished) continue;
      fw.finished = true;
      fansDirty_ = true;
      if (fw.deleted && fw.failed == 0) {
        fans_.erase(std::remove_if(fans_.begin(), fans_.end(),
                                   [&](const FanParent& p) { return p.side == s && p.uid == fw.parent; }),
                    fans_.end());
        ++rep_.writes[s];
        continue;
      }
      FanParent& p = fanParent(s, fw.parent);
      if (fw.deleted) continue;
      p.image = fw.values;
      p.stored = true;
      if (fw.failed != 0) {
        restore(fw.link);
        writesOwed_ = true;
        continue;
      }
      Link& l = plan_.links[fw.link];
      wrote_[s][fw.link] = true;
      l.uid.set(s, fw.parent);
      l.clearRid(s);
      l.setPacked(s, fw.values);
      l.clearExtra(s);
      l.rejected[s] = false;
    }
  }

  // The outcome of write seq of link li on side s: journalled, and the link updated.
  int32_t settle(int s, WriteOp op, size_t li, int64_t seq, WriteOutcome out) {
    if (out.fanned) return settleSplit(s, li, seq, std::move(out));
    Link& l = plan_.links[li];
    switch (out.kind) {
      case WriteOutcome::Kind::kPending:
      case WriteOutcome::Kind::kDone: {
        // The values as written go with the outcome: a rerun that links the record from the journal compares the
        // target's next export with them, and the planned values differ where the target cleansed them.
        const bool written = op != WriteOp::kDelete && out.cleansed.size() == slots_;
        // The values as written in their byte form, made once for the journal and the link.
        std::string bytes = op != WriteOp::kDelete ? encodeValues(out.cleansed) : std::string();
        if (auto r = journal_->outcomeEncoded(seq, op == WriteOp::kDelete ? std::string("-") : out.uid,
                                              written ? &bytes : nullptr);
            !r) {
          return failWith(r.error());
        }
        ++rep_.writes[s];
        if (op != WriteOp::kDelete) {
          wrote_[s][li] = true;
          l.uid.set(s, out.uid, std::string_view());
          l.setPackedBytes(s, std::move(bytes));
          if (op == WriteOp::kAdd) l.clearExtra(s);
        }
        break;
      }
      case WriteOutcome::Kind::kRejected:
        // A refused record stays owed: it is tried again (and reported again) at every run until the side
        // takes it.
        rep_.log.push_back(pairName_ + ": " + tables_[s].systemName +
                           " refused a record; it is sent again at the next synchronisation");
        if (op == WriteOp::kAdd) {
          l.rejected[s] = true;
          l.uid.clear(s);
          l.setPacked(s, Values(slots_));
        } else {
          restore(li);
          writesOwed_ = true;
        }
        break;
      case WriteOutcome::Kind::kFailed:
        ++rep_.failures;
        rep_.log.push_back(pairName_ + ": " + out.error);
        restore(li);
        writesOwed_ = true;
        break;
    }
    return 0;
  }

  // 6. Release the connectors (they save their state), then commit everything in one transaction.
  int32_t releaseAndCommit() {
    for (int s = 0; s < 2; ++s) drivers_[s]->close();
    phase(6);
    for (int s = 0; s < 2; ++s) {
      for (const std::string& f : drivers_[s]->failures()) rep_.log.push_back(pairName_ + ": " + f);
    }
    releaseReusedUids();
    if (hooks_.beforeCommit) hooks_.beforeCommit();
    if (auto r = commit(); !r) {
      return fail(kCodeStoreFailed, pairName_ + ": cannot commit the run: " + r.error().text());
    }
    phase(7);
    return 0;
  }

  // A side that numbers its records anew (a store made again) can give a record written now the uid that a
  // link not written in this run still names: that link's record is gone (its uid names another record now),
  // so the link lets go of the uid and keeps the record as deleted there (Link::gone).
  void releaseReusedUids() {
    for (int s = 0; s < 2; ++s) {
      std::unordered_set<std::string_view> written;  // views into links this loop does not change
      for (size_t li = 0; li < wrote_[s].size(); ++li) {
        if (wrote_[s][li] && !plan_.drop[li] && !plan_.links[li].uid[s].empty()) written.insert(plan_.links[li].uid[s]);
      }
      for (size_t li = 0; li < plan_.links.size(); ++li) {
        Link& l = plan_.links[li];
        if (plan_.drop[li] || wrote_[s][li] || l.uid[s].empty() || !written.count(l.uid[s])) continue;
        rep_.log.push_back(pairName_ + ": " + tables_[s].systemName + " gave record " + std::string(l.uid[s]) +
                           "'s uid to a record written now; the record it named before counts as deleted there");
        l.uid.clear(s);
        l.clearRid(s);
        l.gone[s] = true;
        plan_.touched[li] = true;
      }
    }
  }

  Result<void> commit() {
    // A large batch of new links (a first synchronisation) keeps its pages in memory until the commit: about
    // 2 KB a link with its images and index entries.
    const size_t fresh = static_cast<size_t>(
        std::count_if(plan_.links.begin(), plan_.links.end(), [](const Link& l) { return l.id == 0; }));
    std::optional<CacheRoom> room;
    if (fresh >= kRoomFrom) room.emplace(db_, static_cast<int64_t>(fresh) * 2048);
    ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db_));
    // Links this run did not load (a small run of two delta sides, links left out by hash) let go of uids given
    // to records written now. A run that loaded every link has none; one that left links out by hash knows their
    // uids, so only a uid among them is looked for.
    std::set<int64_t> planned;
    for (const Link& l : plan_.links) {
      if (l.id != 0) planned.insert(l.id);
    }
    for (int s = 0; s < 2; ++s) {
      std::vector<std::string> uids;
      for (size_t li = 0; li < wrote_[s].size(); ++li) {
        if (!wrote_[s][li]) continue;
        const std::string uid(plan_.links[li].uid[s]);
        if (history_ == HistoryRead::kTargeted || (history_ == HistoryRead::kByHash && leftOutUid(s, uid))) {
          uids.push_back(uid);
        }
      }
      ASSIGN_OR_RETURN(size_t released, releaseUids(db_, pair_.id, run_.user, s, uids, planned));
      if (released) {
        rep_.log.push_back(pairName_ + ": " + std::to_string(released) + " links of " + tables_[s].systemName +
                           " let go of uids given to records written now");
      }
    }
    RETURN_IF_ERROR(saveLinks(db_, pair_.id, run_.user, plan_));
    if (fansDirty_) RETURN_IF_ERROR(saveFanOuts(db_, pair_.id, run_.user, fans_));
    if (writesOwed_) {
      rep_.log.push_back(pairName_ + ": writes that did not take effect are made again at the next "
                         "synchronisation, which reads both sides whole");
    }
    for (int s = 0; s < 2; ++s) {
      RETURN_IF_ERROR(saveStamp(db_, pair_.id, run_.user, s, writesOwed_ ? 0 : newStamps_[s]));
      RETURN_IF_ERROR(saveMode(db_, pair_.id, run_.user, s, modes_[s]));
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const ConflictEntry& c : plan_.conflicts) {
      ConflictRow row;
      row.loserSide = c.loserSide;
      row.uid[0] = std::string(plan_.links[c.link].uid[0]);
      row.uid[1] = std::string(plan_.links[c.link].uid[1]);
      row.loser = c.loser;
      row.winner = c.winner;
      RETURN_IF_ERROR(addConflict(db_, pair_.id, run_.user, now, row));
      rep_.log.push_back(pairName_ + ": conflict on record " + row.uid[0] + "/" + row.uid[1] + ": side " +
                         (c.loserSide == 0 ? "A" : "B") + "'s version lost and kept in the conflict journal");
    }
    if (!plan_.restoresDone.empty()) {
      ASSIGN_OR_RETURN(auto done, db_.prepare("DELETE FROM sync_conflicts WHERE id = ?"));
      for (int64_t id : plan_.restoresDone) {
        done.bind(1, id);
        RETURN_IF_ERROR(done.run());
        done.reset();
      }
    }
    std::string logText;
    for (const std::string& line : rep_.log) logText += line + "\n";
    ASSIGN_OR_RETURN(auto runRow, db_.prepare("INSERT INTO sync_runs(pair, user, time, result, reads, writes, "
                                              "conflicts, held, log) VALUES(?,?,?,?,?,?,?,?,?)"));
    runRow.bind(1, pair_.id).bind(2, run_.user).bind(3, now);
    runRow.bind(4, static_cast<int64_t>(rep_.failures ? kCodeRecordsSkipped : 0));
    runRow.bind(5, static_cast<int64_t>(rep_.read[0] + rep_.read[1]));
    runRow.bind(6, static_cast<int64_t>(rep_.writes[0] + rep_.writes[1]));
    runRow.bind(7, static_cast<int64_t>(rep_.conflicts)).bind(8, static_cast<int64_t>(rep_.held)).bind(9, logText);
    RETURN_IF_ERROR(runRow.run());
    RETURN_IF_ERROR(store_.storage().flushRun());
    RETURN_IF_ERROR(clearJournal(db_, pair_.id, run_.user));
    RETURN_IF_ERROR(clearRestartedSlots(db_, pair_.id));
    return t.commit();
  }

  PairRun& run_;
  const RunHooks& hooks_;
  RunReport& rep_;
  Store& store_;
  platform::Db& db_;
  const SectionPairRow& pair_;
  const std::string pairName_;
  std::chrono::steady_clock::time_point mark_;

  // Step 1.
  connectors::table::Table tables_[2];
  const connectors::table::Section* sections_[2] = {nullptr, nullptr};
  const connectors::table::FieldList* lists_[2] = {nullptr, nullptr};
  PairOptions options_;
  FieldMap map_;
  size_t slots_ = 0;
  std::vector<JournalEntry> journalRows_;
  std::vector<Restore> restores_;  // losing versions the user restored
  int32_t stamps_[2] = {0, 0};
  int32_t lastModes_[2] = {-1, -1};
  bool historyLost_ = false;  // synchronised before, but no link left: both sides read whole (checkLinksKept)
  std::unordered_set<std::string> mappedLabels_[2];
  // Step 2.
  SystemRow systemRows_[2];
  std::unique_ptr<Side> drivers_[2];
  SideExport exports_[2];
  int32_t modes_[2] = {-1, -1};
  std::vector<Link> links_;
  size_t linkedElsewhere_[2] = {0, 0};
  // Exported records by uid (links left out by hash); the keys view the records' uids, which stay put.
  std::unordered_map<std::string_view, int> uidIndex_[2];
  bool mapChanged_ = false;                          // the field map changed since the last commit
  std::vector<bool> restarted_;                      // per slot: its comparison starts again (a map change)
  std::vector<bool> matchIgnores_;                   // per slot: matching leaves it out
  std::vector<bool> leftOut_[2];                     // records of links left out by hash
  size_t leftOutLinks_ = 0;
  std::unordered_set<std::string> leftOutUids_[2];    // their uids a side did not report (others: leftOut_)
  enum class HistoryRead { kAll, kTargeted, kByHash } history_ = HistoryRead::kAll;
  bool noHistory_ = false;  // the pair had no committed link when the run read its history
  // Steps 4 to 6.
  Plan plan_;
  std::optional<Journal> journal_;
  int32_t newStamps_[2] = {0, 0};
  // A modify, a deletion or a re-add the target did not make: the history keeps the link as it was, and the
  // stamps the run commits are 0, so the next run reads both sides whole and finds the change again. A side
  // that reports changes only would not report it a second time, and the history alone cannot tell which
  // side's change was left undone.
  bool writesOwed_ = false;
  // Writes a deferring side has been given and not settled yet (during writeSide only).
  struct Pending {
    WriteOp op;
    size_t link;
    int64_t seq;
    bool settled = false;
    int child = -1;  // an occurrence's write (childWrites_), else -1
  };
  // Series fanned out (fan_out.h): what the history holds, and this run's writes of series and occurrences.
  std::vector<FanParent> fans_;
  bool fansDirty_ = false;
  FanWindow fanWindow_;
  struct FanWrite {
    int side = 0;
    size_t link = 0;
    std::string parent;
    Values values;       // the series as written
    bool deleted = false;
    size_t children = 0;  // occurrence writes made
    size_t failed = 0;    // of them, those that did not take effect
    bool finished = false;
  };
  struct ChildWrite {
    size_t fan = 0;  // its FanWrite
    WriteOp op = WriteOp::kAdd;
    std::string uid;    // modifies and deletes: the child
    std::string date;
    Values values;
    Values before;      // modifies: what the child held
    int64_t seq = 0;
  };
  std::vector<FanWrite> fanWrites_;
  std::map<int64_t, Values> pendingSeries_;  // by journal seq: series given to a deferring side, not settled yet
  // By journal seq of such a series the side splits: the journal seq of each occurrence, by its date.
  std::map<int64_t, std::map<std::string, int64_t>> splitSeqs_;
  std::vector<ChildWrite> childWrites_;
  std::vector<Pending>* pending_ = nullptr;
  std::vector<bool> wrote_[2];  // per link: its record on a side got its uid from a write of this run
};

}  // namespace

int32_t runPair(PairRun& run, const RunHooks& hooks, RunReport* report) {
  RunReport local;
  RunReport& rep = report ? *report : local;
  // One run of a pair at a time, across processes: the lock is taken before either side is read and held to
  // the commit. A second run ends here, having read and written nothing.
  const std::string& dbPath = run.store->db().path();
  const size_t slash = dbPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : dbPath.substr(0, slash);
  auto lock = PairLock::take(folder, run.pair.id,
                             "pair " + std::to_string(run.pair.id) + " (\"" + pairLabel(run.pair) + "\")");
  if (!lock) {
    rep.log.push_back(lock.error().text());
    rep.result = lock.error().code == platform::errc::kSharingViolation ? kCodePairInUse : kCodeStoreFailed;
    return rep.result;
  }
  if (hooks.afterLock) hooks.afterLock();
  // The records' byte forms go to a scratch file beside engine.db rather than into memory; without one (no
  // unnamed file can be made there) they stay in memory.
  auto spool = ValueSpool::open(folder);
  if (!spool) rep.log.push_back(spool.error().text() + "; the run keeps its records in memory");
  SpoolScope scope(spool ? spool->get() : nullptr);
  try {
    return PairSync(run, hooks, rep).run();
  } catch (const SpoolError& e) {
    // Before the commit: the history stays as it was, and what a side was given is in the journal.
    rep.log.push_back("pair " + std::to_string(run.pair.id) + " (\"" + pairLabel(run.pair) + "\"): " + e.what());
    rep.result = kCodeStoreFailed;
    return rep.result;
  }
}

PairRunner pairRunner(RunHooks hooks) {
  return [hooks = std::move(hooks)](PairRun& run) {
    // The run's log lines, a failure's reason among them, go to the engine's run log.
    RunReport report;
    int32_t result = runPair(run, hooks, &report);
    if (run.log) {
      // What the run wrote to each side, for whoever sums a run up; a failure's reason stays the last line.
      if (result == 0 || result == kCodeRecordsSkipped)
        run.log("pair " + std::to_string(run.pair.id) + " \"" + pairLabel(run.pair) + "\" wrote " +
                std::to_string(report.writes[0]) + " to side A, " + std::to_string(report.writes[1]) + " to side B");
      for (const std::string& line : report.log) run.log(line);
    }
    return result;
  };
}

int32_t runPairStandalone(Store& store, int64_t sectionPair, const std::string& user, const RunHooks& hooks,
                          RunReport* report, std::function<bool()> cancelled) {
  auto pairs = store.sectionPairs();
  if (!pairs) return kCodeStoreFailed;
  const SectionPairRow* row = nullptr;
  for (const auto& p : *pairs) {
    if (p.id == sectionPair) row = &p;
  }
  if (!row) return kCodeNoSuchPair;
  auto hub = std::make_shared<ServiceHub>(&store.storage(), storageScope(0, 'A', user));
  hub->unattended = !(hooks.ask || hooks.confirmDeletes || hooks.confirmBlanks);
  // Connectors' error-log lines join the run's log, as the engine's session writes them to its run log.
  std::vector<std::string> connectorLines;
  hub->onLog = [&connectorLines](const LogEntry& e) {
    if (!e.text.empty()) connectorLines.push_back("connector: " + e.text);
  };
  PairRun run;
  run.pair = *row;
  run.hub = hub;
  run.cancelled = std::move(cancelled);
  run.store = &store;
  run.user = user;
  store.storage().beginRun();
  RunReport local;
  if (!report) report = &local;
  int32_t r = runPair(run, hooks, report);
  store.storage().rollbackRun();  // committed with the history already, or dropped
  report->log.insert(report->log.begin(), connectorLines.begin(), connectorLines.end());
  return r;
}

}  // namespace cvengine::sync
