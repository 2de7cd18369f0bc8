// The reconciler: classification, matching, merge, conflicts and the delete guard (see reconcile.h).
#include "engine/sync/reconcile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <map>
#include <new>
#include <string_view>
#include <unordered_map>

#include "connectors/common/codes.h"
#include "engine/sync/fan_out.h"

namespace cvengine::sync {

namespace {

// Section types and map codes the filters look at.
constexpr int32_t kSectionTypeCalendar = 0;
constexpr int32_t kSectionTypeTodo = 4;
constexpr int32_t kCodeCalendarStart = 17020;
constexpr int32_t kCodeTodoCompleted = 19070;

enum class State : uint8_t { kUnchanged, kChanged, kDeleted, kMissing };

struct SideState {
  const Values* current = nullptr;  // the record's values (the export's or the history's; never copied)
  int record = -1;
  State state = State::kUnchanged;
  bool unknown = false;             // present, but its content could not be read
};

// Candidates for matching, each usable once, in export order: by the hash of their values (the values a caller
// compares, which may leave slots out), by match key and by name key.
class Candidates {
 public:
  void add(int index, uint64_t hash, const std::string& key, const std::string& name = std::string()) {
    byHash_[hash].push_back(index);
    if (!key.empty()) byKey_[key].push_back(index);
    if (!name.empty()) byName_[name].push_back(index);
  }
  // The first unused candidate of this hash for which same(candidate) holds, or -1.
  int takeEqual(uint64_t hash, const std::function<bool(int)>& same) {
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return -1;
    for (int c : it->second) {
      if (!used_.count(c) && same(c)) {
        used_.insert(c);
        return c;
      }
    }
    return -1;
  }
  int takeKey(const std::string& key) { return takeFrom(byKey_, key); }
  int takeName(const std::string& name) { return takeFrom(byName_, name); }

 private:
  int takeFrom(const std::unordered_map<std::string, std::vector<int>>& index, const std::string& key) {
    if (key.empty()) return -1;
    auto it = index.find(key);
    if (it == index.end()) return -1;
    for (int c : it->second) {
      if (!used_.count(c)) {
        used_.insert(c);
        return c;
      }
    }
    return -1;
  }
  std::unordered_map<uint64_t, std::vector<int>> byHash_;
  std::unordered_map<std::string, std::vector<int>> byKey_;
  std::unordered_map<std::string, std::vector<int>> byName_;
  std::set<int> used_;
};

std::vector<bool> differing(const Values& a, const Values& b) {
  std::vector<bool> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = i >= b.size() || a[i] != b[i];
  return out;
}

// The most (new record, orphan) pairs a slow sync compares when it looks for records held cut short.
constexpr size_t kMaxHeldShortPairs = 4'000'000;

// True when `held` differs from `image` only in values a side holds cut short: each differing value empty or a
// leading part of the image's (a side that limits a field's length, or drops it).
bool heldShort(const Values& held, const Values& image) {
  if (held.size() != image.size() || held == image) return false;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i] == image[i]) continue;
    if (!held[i].empty() && image[i].compare(0, held[i].size(), held[i]) != 0) return false;
    if (held[i].size() >= image[i].size()) return false;
  }
  return true;
}

}  // namespace

bool inFilter(const FieldMap& map, int32_t sectionType, const Filter& filter, const Values& values) {
  auto valueOf = [&](int32_t code) -> const std::string* {
    int slot = map.slotOfCode(code);
    return slot >= 0 && static_cast<size_t>(slot) < values.size() ? &values[slot] : nullptr;
  };
  if (sectionType == kSectionTypeCalendar && (!filter.calendarFrom.empty() || !filter.calendarTo.empty())) {
    const std::string* start = valueOf(kCodeCalendarStart);
    if (start && start->size() >= 8) {
      const std::string day = start->substr(0, 8);
      // A series that began before the window is in it while it repeats: its last day (none: it never ends)
      // counts against the window's start.
      std::string last = day;
      if (const std::string* repeat = valueOf(kRepeatSlotCode); repeat && !repeat->empty()) {
        const size_t a = repeat->find(','), b = a == std::string::npos ? a : repeat->find(',', a + 1);
        const size_t c = b == std::string::npos ? b : repeat->find(',', b + 1);
        const int64_t end = c == std::string::npos ? -1 : std::strtoll(repeat->substr(b + 1, c - b - 1).c_str(), nullptr, 10);
        last = end < 0 || end > INT32_MAX ? std::string("99991231") : std::max(day, dateOfDay(static_cast<int32_t>(end)));
      }
      if (!filter.calendarFrom.empty() && last < filter.calendarFrom) return false;
      if (!filter.calendarTo.empty() && day > filter.calendarTo) return false;
    }
  }
  if (sectionType == kSectionTypeTodo && filter.skipCompleted) {
    const std::string* done = valueOf(kCodeTodoCompleted);
    if (done && *done == "1") return false;
  }
  return true;
}

namespace {

// The reconciler's phases over one call's state. Each phase reads what the ones before it left and adds to the
// plan: classify the linked records, collect the new ones, re-link orphans (slow sync) and owed records (an
// interrupted run's writes), match new records with each other, merge, apply the filters, guard deletions.
class Reconciler {
 public:
  Reconciler(const FieldMap& map, const std::vector<Link>& links, const SideExport exports[2],
             const ReconcileOptions& options, SideExport* releasing = nullptr)
      : map_(map),
        links_(links),
        exports_(exports),
        options_(options),
        slots_(map.slots.size()),
        allowed_{options.direction != 1, options.direction != 2},
        releasing_(releasing) {}

  Plan run() {
    classify();
    collectNew();
    relinkOrphans();
    relinkOwed();
    p_.drop.assign(p_.links.size(), false);
    p_.touched.assign(p_.links.size(), false);
    for (size_t li : relinked_) p_.touched[li] = true;
    for (size_t li : backAgain_) p_.touched[li] = true;
    for (size_t li : refreshed_) p_.touched[li] = true;
    relinkReplaced();
    matchNew();
    applyRestores();
    merge();
    applyFilters();
    guardDeletes();
    guardBlanks();
    p_.recordOf.resize(p_.links.size());
    for (size_t li = 0; li < p_.links.size(); ++li) p_.recordOf[li] = {st_[li][0].record, st_[li][1].record};
    return std::move(p_);
  }

 private:
  // Values of the right size that stay where they are for the whole call: the given vector itself when it has
  // one value per slot, else a padded copy kept here.
  const Values* stable(const Values& v) {
    if (v.size() == slots_) return &v;
    padded_.push_back(v);
    padded_.back().resize(slots_);
    return &padded_.back();
  }

  // Matching leaves out the slots the sides may hold different fields in (ReconcileOptions::matchIgnores).
  bool ignored(size_t f) const { return f < options_.matchIgnores.size() && options_.matchIgnores[f]; }
  bool ignoresAny() const {
    return std::find(options_.matchIgnores.begin(), options_.matchIgnores.end(), true) != options_.matchIgnores.end();
  }
  // The exported values of record ri of side s, sized to the slots, staying where they are for the whole call:
  // the export's own, or for a record held in its byte form its values decoded once (with reconcileReleasing
  // the bytes are let go then: nothing after the plan reads them).
  const Values* recordValues(int s, int ri) {
    const SideRecord& r = exports_[s].records[ri];
    if (!r.packedForm) return stable(r.values);
    std::vector<const Values*>& cache = decoded_[s];
    if (cache.empty()) cache.assign(exports_[s].records.size(), nullptr);
    if (!cache[ri]) {
      padded_.push_back(r.valuesOf(slots_));
      cache[ri] = &padded_.back();
      if (releasing_) releasing_[s].records[ri].packed.reset();
    }
    return cache[ri];
  }
  // recordValues, except that a record held in its byte form and not decoded yet stays so (null): a new record
  // that nothing is compared with is copied to the other side from its bytes as they are (mergeOneSideGone).
  const Values* valuesIfDecoded(int s, int ri) {
    const SideRecord& r = exports_[s].records[ri];
    if (!r.packedForm) return stable(r.values);
    return decoded_[s].empty() ? nullptr : decoded_[s][ri];
  }

  Values forMatching(const Values& v) const {
    Values out = v;
    out.resize(slots_);
    for (size_t f = 0; f < slots_; ++f) {
      if (ignored(f)) out[f].clear();
    }
    return out;
  }
  uint64_t matchHash(const Values& v) const { return hashValues(ignoresAny_ ? forMatching(v) : v); }
  // Equal in every slot matching looks at (both sized to the slots).
  bool sameForMatching(const Values& a, const Values& b) const {
    if (!ignoresAny_) return a == b;
    for (size_t f = 0; f < slots_; ++f) {
      if (!ignored(f) && a[f] != b[f]) return false;
    }
    return true;
  }
  std::string keyOf(const Values& v) const {
    return matchKey(map_, options_.sectionType, ignoresAny_ ? forMatching(v) : v);
  }
  std::string nameOf(const Values& v) const {
    return nameKey(map_, options_.sectionType, ignoresAny_ ? forMatching(v) : v);
  }

  // True when one side would hold the other's value of slot f as its own (options_.heldAs).
  bool heldAlike(size_t f, const std::string& a, const std::string& b) const {
    if (!options_.heldAs) return false;
    const auto bAtA = options_.heldAs(0, f, b);
    if (bAtA && *bAtA == a) return true;
    const auto aAtB = options_.heldAs(1, f, a);
    return aAtB && *aAtB == b;
  }

  // Pairs side s's new records with candidates, by equal values first, then by match key: matched(candidate,
  // record index, the record's values sized to the slots) for each pair; only the unpaired stay in fresh.
  template <typename Matched>
  void pairFresh(std::vector<int>& fresh, int s, Candidates& c, const std::function<const Values&(int)>& valuesOf,
                 const Matched& matched) {
    std::vector<int> left;
    for (int ri : fresh) {
      const Values& v = *recordValues(s, ri);
      int k = c.takeEqual(matchHash(v), [&](int cand) { return sameForMatching(valuesOf(cand), v); });
      if (k < 0) k = c.takeKey(keyOf(v));
      if (k < 0) {
        left.push_back(ri);
      } else {
        matched(k, ri, v);
      }
    }
    fresh = std::move(left);
  }

  size_t newLink(Link l, const std::array<SideState, 2>& s) {
    p_.links.push_back(std::move(l));
    // A side the record is missing on has no image until a write gives it one (an add's outcome): a large first
    // sync does not hold a row of empty values per record.
    Link& made = p_.links.back();
    for (int side = 0; side < 2; ++side) {
      if (!std::as_const(made).image(side).empty()) made.image(side).resize(slots_);
    }
    st_.push_back(s);
    p_.drop.push_back(false);
    p_.touched.push_back(true);
    return p_.links.size() - 1;
  }

  // Each linked record's state on each side: unchanged, changed, deleted, or missing (never written there, or
  // an orphan of a slow sync).
  void classify() {
    p_.slots = slots_;
    p_.links = links_;
    for (Link& l : p_.links) {
      for (int s = 0; s < 2; ++s) l.unpack(s, slots_);
    }
    st_.resize(p_.links.size());
    for (int s = 0; s < 2; ++s) {
      const auto& recs = exports_[s].records;
      // Only links look records up by uid (a first sync has none).
      if (!p_.links.empty()) {
        byUid_[s].reserve(recs.size());
        for (size_t i = 0; i < recs.size(); ++i) byUid_[s][recs[i].uid] = static_cast<int>(i);
      }
      claimed_[s].assign(recs.size(), false);
      const std::vector<bool>& out = options_.leftOut[s];
      for (size_t i = 0; i < out.size() && i < recs.size(); ++i) {
        if (out[i]) claimed_[s][i] = true;
      }
    }
    for (size_t li = 0; li < p_.links.size(); ++li) {
      for (int s = 0; s < 2; ++s) classifySide(li, s);
    }
  }

  void classifySide(size_t li, int s) {
    const Link& link = p_.links[li];
    SideState& ss = st_[li][s];
    // Into the links handed in, which stay as they are for the whole call (the plan's copies are packed).
    if (links_[li].packed[s]) {
      padded_.push_back(links_[li].imageOf(s, slots_));
      ss.current = &padded_.back();
    } else {
      ss.current = stable(links_[li].image(s));
    }
    if (link.uid[s].empty()) {
      ss.state = link.gone[s] ? State::kDeleted : State::kMissing;
      return;
    }
    auto it = byUid_[s].find(std::string_view(link.uid[s]));
    if (it != byUid_[s].end()) {
      const SideRecord& r = exports_[s].records[it->second];
      ss.record = it->second;
      claimed_[s][it->second] = true;
      if (r.status != connectors::kExportDeleted && link.heldDelete[s]) {
        p_.links[li].heldDelete[s] = false;
        backAgain_.push_back(li);
      }
      if (r.status == connectors::kExportDeleted) {
        ss.state = State::kDeleted;
      } else if (!r.contentKnown) {
        // Its values are the history's (ss.current holds them): one the side left out as unchanged takes its
        // partner's change; one it could not read is never written over.
        ss.state = State::kUnchanged;
        ss.unknown = !r.unchanged;
      } else {
        ss.current = recordValues(s, it->second);
        ss.state = stateAgainstImage(li, s, *ss.current);
      }
    } else if (!exports_[s].complete) {
      ss.state = State::kUnchanged;
    } else if (exports_[s].delta) {
      // Not reported: unchanged, unless its deletion was reported before and held.
      ss.state = link.heldDelete[s] ? State::kDeleted : State::kUnchanged;
    } else if (exports_[s].slow) {
      ss.state = State::kMissing;
      orphans_[s].push_back(li);
    } else {
      ss.state = State::kDeleted;
    }
  }

  // Changed or unchanged against the link's last image on side s. In a slow sync, a record the side holds cut
  // short is unchanged, and the history takes the held form.
  State stateAgainstImage(size_t li, int s, const Values& current) {
    const Values& image = p_.links[li].image(s);
    if (current == image) return State::kUnchanged;
    if (exports_[s].slow && heldShort(current, image)) {
      p_.links[li].image(s) = current;
      refreshed_.push_back(li);
      return State::kUnchanged;
    }
    return State::kChanged;
  }

  // New records: unclaimed and not deletions.
  void collectNew() {
    for (int s = 0; s < 2; ++s) {
      const auto& recs = exports_[s].records;
      for (size_t i = 0; i < recs.size(); ++i) {
        if (options_.step) options_.step();
        if (!claimed_[s][i] && recs[i].status != connectors::kExportDeleted && recs[i].contentKnown) fresh_[s].push_back(static_cast<int>(i));
      }
    }
  }

  // Slow sync: new records re-link to orphans by equal values, then by key, then as held cut short. Orphans
  // left are deletions on their side when the history is kept, else (a union) owed a re-add.
  void relinkOrphans() {
    for (int s = 0; s < 2; ++s) {
      relinkOrphansOf(s);
      if (orphans_[s].empty()) continue;
      size_t left = 0;
      for (size_t li : orphans_[s]) {
        if (!p_.links[li].uid[s].empty() && st_[li][s].record < 0) {
          st_[li][s].state = exports_[s].unionSync ? State::kMissing : State::kDeleted;
          ++left;
        }
      }
      if (left) {
        p_.notes.push_back(std::string("slow sync of side ") + (s == 0 ? "A" : "B") + ": " + std::to_string(left) +
                           (exports_[s].unionSync
                                ? " linked records it no longer lists are re-added from the partner (union: the "
                                  "side's own state was declared untrustworthy)"
                                : " linked records it no longer lists count as deleted there (history kept)"));
      }
    }
  }

  void relinkOrphansOf(int s) {
    size_t relinkedCount = 0, heldShortCount = 0;
    {
      if (orphans_[s].empty() || fresh_[s].empty()) return;
      Candidates c;
      for (size_t k = 0; k < orphans_[s].size(); ++k) {
        const Link& l = p_.links[orphans_[s][k]];
        c.add(static_cast<int>(k), matchHash(l.image(s)), keyOf(l.image(s)));
      }
      auto valuesOf = [&](int k) -> const Values& { return p_.links[orphans_[s][k]].image(s); };
      pairFresh(fresh_[s], s, c, valuesOf, [&](int k, int ri, const Values& v) {
        const SideRecord& r = exports_[s].records[ri];
        size_t li = orphans_[s][k];
        p_.links[li].uid.set(s, r.uid);
        p_.links[li].setRid(s, r.rid);
        SideState& ss = st_[li][s];
        ss.record = ri;
        ss.current = recordValues(s, ri);
        ss.state = stateAgainstImage(li, s, v);
        relinked_.push_back(li);
        ++relinkedCount;
      });
      // Records the side holds cut short match neither by values nor (when a key field was cut) by key: each
      // left is paired with the first orphan left whose image it is a held form of. The search compares every
      // pair, so it is bounded: beyond kMaxHeldShortPairs the records left are new ones.
      std::vector<size_t> open;
      for (size_t li : orphans_[s]) {
        if (st_[li][s].record < 0) open.push_back(li);
      }
      const bool tooMany = fresh_[s].size() * open.size() > kMaxHeldShortPairs;
      if (tooMany) {
        p_.notes.push_back("slow sync: too many records left to look for ones held cut short; they count as new");
      }
      std::vector<int> left;
      for (int ri : tooMany || open.empty() ? std::vector<int>() : fresh_[s]) {
        const SideRecord& r = exports_[s].records[ri];
        const Values& v = *recordValues(s, ri);
        size_t found = open.size();
        for (size_t k = 0; k < open.size() && found == open.size(); ++k) {
          const size_t li = open[k];
          if (st_[li][s].record < 0 && heldShort(v, p_.links[li].image(s))) found = k;
        }
        if (found == open.size()) {
          left.push_back(ri);
          continue;
        }
        const size_t li = open[found];
        p_.links[li].uid.set(s, r.uid);
        p_.links[li].setRid(s, r.rid);
        SideState& ss = st_[li][s];
        ss.record = ri;
        ss.current = recordValues(s, ri);
        ss.state = stateAgainstImage(li, s, *ss.current);
        relinked_.push_back(li);
        ++heldShortCount;
      }
      if (!tooMany && !open.empty()) fresh_[s] = std::move(left);
    }
    if (relinkedCount + heldShortCount) {
      p_.notes.push_back(std::string("slow sync of side ") + (s == 0 ? "A" : "B") + ": " +
                         std::to_string(relinkedCount + heldShortCount) + " records under new ids re-linked" +
                         (heldShortCount ? " (" + std::to_string(heldShortCount) + " of them as held cut short)" : ""));
    }
  }

  // A record about to be re-added on a side (its partner changed while it was deleted there, or its add is
  // still owed) is first looked for among that side's new records, by equal values, then by key: an earlier
  // run may have written it and been interrupted before its commit.
  void relinkOwed() {
    size_t owedCount = 0;
    for (int d = 0; d < 2; ++d) {
      const int o = 1 - d;
      if (fresh_[d].empty() || !allowed_[d]) continue;
      std::vector<size_t> owed;
      for (size_t li = 0; li < p_.links.size(); ++li) {
        const SideState& sd = st_[li][d];
        const SideState& so = st_[li][o];
        bool present = so.state == State::kUnchanged || so.state == State::kChanged;
        if (!present) continue;
        if ((sd.state == State::kMissing && !p_.links[li].rejected[d]) ||
            (sd.state == State::kDeleted && (so.state == State::kChanged || !allowed_[o]))) {
          owed.push_back(li);
        }
      }
      if (owed.empty()) continue;
      Candidates c;
      for (size_t k = 0; k < owed.size(); ++k) {
        const Values& v = *st_[owed[k]][o].current;
        c.add(static_cast<int>(k), matchHash(v), keyOf(v));
      }
      auto valuesOf = [&](int k) -> const Values& { return *st_[owed[k]][o].current; };
      pairFresh(fresh_[d], d, c, valuesOf, [&](int k, int ri, const Values& v) {
        const SideRecord& r = exports_[d].records[ri];
        size_t li = owed[k];
        Link& l = p_.links[li];
        l.uid.set(d, r.uid);
        l.setRid(d, r.rid);
        l.rejected[d] = false;
        l.image(d) = *st_[li][o].current;
        SideState& sd = st_[li][d];
        sd.record = ri;
        sd.current = recordValues(d, ri);
        sd.state = v == l.image(d) ? State::kUnchanged : State::kChanged;
        // The partner's change has reached d already: only fields d holds differently still flow.
        l.image(o) = *st_[li][o].current;
        st_[li][o].state = State::kUnchanged;
        relinked_.push_back(li);
        ++owedCount;
      });
    }
    if (owedCount) {
      p_.notes.push_back(std::to_string(owedCount) + " records an interrupted run had written re-linked");
    }
  }

  // A side may write a modify as a new record in the place of the old one (a new record created, then the old
  // one deleted). A run interrupted between the two leaves both: the old record, unchanged since the last run,
  // and a new one holding exactly what the partner changed to. Such a new record is the modify's: the link
  // takes it, and the old record is deleted there (it holds only what the history last saw, which the
  // partner's change replaces). Without this the new record would be copied back as a new one, and the modify
  // written again beside it.
  void relinkReplaced() {
    size_t replaced = 0;
    for (int d = 0; d < 2; ++d) {
      const int o = 1 - d;
      if (fresh_[d].empty() || !allowed_[d]) continue;
      std::vector<size_t> changed;
      Candidates c;
      for (size_t li = 0; li < p_.links.size(); ++li) {
        if (st_[li][d].state != State::kUnchanged || st_[li][d].record < 0 || st_[li][o].state != State::kChanged) {
          continue;
        }
        c.add(static_cast<int>(changed.size()), matchHash(*st_[li][o].current), std::string());
        changed.push_back(li);
      }
      if (changed.empty()) continue;
      std::vector<int> left;
      for (int ri : fresh_[d]) {
        const Values& v = *recordValues(d, ri);
        const int k = c.takeEqual(matchHash(v), [&](int cand) { return sameForMatching(*st_[changed[cand]][o].current, v); });
        if (k < 0) {
          left.push_back(ri);
          continue;
        }
        const size_t li = changed[size_t(k)];
        // The old record: a link of its own whose partner is gone, so that its deletion flows to it.
        Link old;
        old.uid.set(d, p_.links[li].uid[d]);
        old.setRid(d, p_.links[li].rid(d));
        old.image(d) = p_.links[li].image(d);
        old.gone[o] = true;
        std::array<SideState, 2> oldState;
        oldState[d] = st_[li][d];
        oldState[o].state = State::kDeleted;
        oldState[o].current = st_[li][d].current;
        // The link takes the new record, the partner's change having reached it.
        const SideRecord& r = exports_[d].records[ri];
        Link& l = p_.links[li];
        l.uid.set(d, r.uid);
        l.setRid(d, r.rid);
        l.clearExtra(d);
        SideState& sd = st_[li][d];
        sd.record = ri;
        sd.current = recordValues(d, ri);
        l.image(d) = *sd.current;
        l.image(o) = *st_[li][o].current;
        st_[li][o].state = State::kUnchanged;
        p_.touched[li] = true;
        newLink(std::move(old), oldState);
        ++replaced;
      }
      fresh_[d] = std::move(left);
    }
    if (replaced) {
      p_.notes.push_back(std::to_string(replaced) + " records an interrupted run had written in the place of " +
                         "others re-linked; the records they replace are deleted");
    }
  }

  // New records of A matched with new records of B; the rest become links owed an add on the other side.
  void matchNew() {
    // B's new records are candidates only when A has new records: a first sync into an empty side compares
    // nothing, and the records it copies are not decoded.
    const bool matching = !fresh_[0].empty();
    Candidates c;
    if (matching) {
      bValues_.reserve(fresh_[1].size());
      for (size_t k = 0; k < fresh_[1].size(); ++k) {
        const Values& v = *recordValues(1, fresh_[1][k]);
        bValues_.push_back(&v);
        c.add(static_cast<int>(k), matchHash(v), keyOf(v), options_.matchByName ? nameOf(v) : std::string());
      }
    }
    // Every fresh record may become a link: one allocation instead of a doubling vector of links.
    const size_t most = p_.links.size() + fresh_[0].size() + fresh_[1].size();
    p_.links.reserve(most);
    st_.reserve(most);
    auto valuesOf = [&](int k) -> const Values& { return *bValues_[k]; };
    std::vector<bool> usedB(fresh_[1].size(), false);
    size_t leftB = fresh_[1].size();  // candidates not taken yet: none left (a first sync into an empty side),
                                      // and A's records need no hashes or keys
    for (int ai : fresh_[0]) {
      const SideRecord& a = exports_[0].records[ai];
      const Values* pa = nullptr;
      int k = -1;
      if (leftB > 0) {
        pa = recordValues(0, ai);
        const Values& va = *pa;
        k = c.takeEqual(matchHash(va), [&](int cand) { return sameForMatching(valuesOf(cand), va); });
        if (k < 0) k = c.takeKey(keyOf(va));
        if (k < 0 && options_.matchByName) k = c.takeName(nameOf(va));
        if (k >= 0) --leftB;
      }
      const bool exact = k >= 0 && valuesOf(k) == *pa;
      Link l;
      l.uid.set(0, a.uid);
      l.setRid(0, a.rid);
      std::array<SideState, 2> s;
      s[0].record = ai;
      s[0].current = pa ? pa : valuesIfDecoded(0, ai);
      if (k >= 0) {
        const Values& va = *pa;
        usedB[k] = true;
        const SideRecord& b = exports_[1].records[fresh_[1][k]];
        l.uid.set(1, b.uid);
        l.setRid(1, b.rid);
        s[1].record = fresh_[1][k];
        s[1].current = bValues_[k];
        if (exact) {
          // Equal on both sides: the images are only kept for the history.
          l.setPacked(0, va);
          l.packed[1] = l.packed[0];
        } else {
          // Any other match merges against an empty base: both sides count as changed. A slot where one side
          // holds what it would make of the other's value (its cleansing: the service keeps a contact without
          // category as "Unfiled") is in step already: its base is each side's own value, so nothing flows.
          l.image(0).assign(slots_, "");
          l.image(1).assign(slots_, "");
          const Values& vb = valuesOf(k);
          bool inStep = true;
          for (size_t f = 0; f < slots_; ++f) {
            if (va[f] == vb[f] || heldAlike(f, va[f], vb[f])) {
              l.image(0)[f] = va[f];
              l.image(1)[f] = vb[f];
            } else {
              inStep = false;
            }
          }
          s[0].state = inStep ? State::kUnchanged : State::kChanged;
          s[1].state = inStep ? State::kUnchanged : State::kChanged;
        }
        const size_t li = newLink(std::move(l), s);
        if (!exact) noBase_.insert(li);
      } else if (allowed_[1]) {
        // The image of A's side is set by the merge, which plans the add (mergeOneSideGone).
        s[1].state = State::kMissing;
        if (consumable(0, s[0])) consume(0, l, s[0]);
        newLink(std::move(l), s);
      }
    }
    // B's new records that nothing was compared with are copied to A as they are: with reconcileReleasing and
    // the caller's leave (ReconcileOptions::releaseRecords), each link takes all the plan needs of its record
    // (uid, record id, byte form, fields outside the map) and the record goes, so a large first sync does not
    // hold its export beside the links it makes of it.
    for (size_t k = 0; k < fresh_[1].size(); ++k) {
      if (usedB[k] || !allowed_[0]) continue;
      const int ri = fresh_[1][k];
      const SideRecord& b = exports_[1].records[ri];
      Link l;
      l.uid.set(1, b.uid);
      l.setRid(1, b.rid);
      std::array<SideState, 2> s;
      s[0].state = State::kMissing;
      s[1].record = ri;
      s[1].current = matching ? bValues_[k] : valuesIfDecoded(1, ri);
      if (consumable(1, s[1])) consume(1, l, s[1]);
      newLink(std::move(l), s);
    }
    // The export's chunks were let go in the middle of the heap: their pages go back to the system now, before
    // the merge plans a write per link.
    if (released_) releaseFreedHeap();
  }

  // A new record of side s that nothing is compared with, held in its byte form and not decoded, which the caller
  // lets go (ReconcileOptions::releaseRecords): its link can take all the plan needs of it.
  bool consumable(int s, const SideState& ss) const {
    if (releasing_ == nullptr || !options_.releaseRecords[s] || !options_.extraOf || ss.current != nullptr ||
        ss.record < 0) {
      return false;
    }
    const SideRecord& r = exports_[s].records[static_cast<size_t>(ss.record)];
    return r.packedForm && r.contentKnown && r.status != connectors::kExportDeleted;
  }
  // The link takes the record's byte form and fields outside the map (uid and record id it has), and the record
  // goes: the merge copies the link's image to the other side.
  void consume(int s, Link& l, SideState& ss) {
    const size_t ri = static_cast<size_t>(ss.record);
    SideRecord& r = releasing_[s].records[ri];
    l.setExtra(s, options_.extraOf(s, r));
    l.setPackedBytes(s, std::move(r.packed));
    ss.record = -1;
    releasing_[s].records.release(ri);
    released_ = true;
  }

  // With reconcileReleasing: the exported values of an add's source, now held packed by its link, are let go
  // (nothing after the merge reads them: filters and guards read an add's values from its link).
  void releaseSource(int side, SideState& ss) {
    if (releasing_ == nullptr || ss.record < 0) return;
    RecordValues& exported = releasing_[side].records[static_cast<size_t>(ss.record)].values;
    if (exported.empty() || ss.current != &exported.get()) return;
    ss.current = nullptr;
    exported.reset();
  }

  void planAdd(int target, size_t li) {
    Write w;
    w.op = WriteOp::kAdd;
    w.link = li;
    // The values are the source's image (Plan::valuesOf), and every non-empty one is a change (addDelta).
    p_.writes[target].push_back(std::move(w));
    // The target's image is what it holds once the write is done (its cleansed values), set by the write's
    // outcome; the planned values live in the write alone, so a large first sync does not hold them twice.
    p_.links[li].rejected[target] = false;
    p_.links[li].heldDelete[target] = false;
    p_.links[li].gone[target] = false;
    p_.touched[li] = true;
  }

  void planDelete(int target, size_t li) {
    Write w;
    w.op = WriteOp::kDelete;
    w.link = li;
    p_.writes[target].push_back(std::move(w));
    p_.drop[li] = true;
    p_.touched[li] = true;
  }

  static bool gone(State x) { return x == State::kDeleted || x == State::kMissing; }

  // Restored losing versions become a change of the side they came from: that side's values for the merge are
  // its last image with the lost values put back, and its write (mergeFields) is measured against the image,
  // which is what the side holds while it is unchanged.
  void applyRestores() {
    for (const Restore& r : options_.restores) {
      p_.restoresDone.push_back(r.conflict);
      const int l = r.loserSide;
      size_t li = 0;
      while (li < p_.links.size() && (r.uid.empty() || p_.links[li].uid[l] != r.uid)) ++li;
      if (li == p_.links.size() || st_[li][l].state != State::kUnchanged || gone(st_[li][1 - l].state) ||
          !allowed_[1 - l] || restoredSide_.count(li)) {
        p_.notes.push_back("restore of a losing version of record " + r.uid +
                           " not applied: the record changed or went since");
        continue;
      }
      p_.links[li].unpack(l, slots_);
      p_.links[li].unpack(1 - l, slots_);
      Values v = p_.links[li].image(l);
      for (size_t f = 0; f < slots_ && f < r.loser.size(); ++f) {
        const std::string& given = f < r.winner.size() ? r.winner[f] : std::string();
        if (r.loser[f] != given) v[f] = r.loser[f];
      }
      if (v == p_.links[li].image(l)) continue;
      padded_.push_back(std::move(v));
      st_[li][l].current = &padded_.back();
      st_[li][l].state = State::kChanged;
      restoredSide_[li] = l;
      p_.notes.push_back("losing version of record " + r.uid + " restored");
    }
  }

  // Every link present before matching and made by it: deletions, re-adds, and the three-way merge of the rest.
  void merge() {
    const size_t linkCount = p_.links.size();
    for (size_t li = 0; li < linkCount; ++li) {
      auto& s = st_[li];
      if (gone(s[0].state) && gone(s[1].state)) {
        p_.drop[li] = true;
        p_.touched[li] = true;
      } else if (gone(s[0].state) || gone(s[1].state)) {
        mergeOneSideGone(li);
      } else if (s[0].state != State::kUnchanged || s[1].state != State::kUnchanged) {
        // A record whose content could not be read is never written over: its partner's change waits, with the
        // link as it was, for a run that reads the record again.
        if (s[0].unknown || s[1].unknown) continue;
        mergeFields(li);
      }
    }
  }

  // One side gone, the other present: the record is re-added where it is missing (or deleted there while its
  // partner changed), else its deletion flows to the partner.
  // For a link with one side gone: the side written (the gone one d for a re-add, its partner for a deletion,
  // -1 when the link is only dropped) and d.
  std::pair<int, int> goneTarget(size_t li) const {
    const auto& s = st_[li];
    const int d = gone(s[0].state) ? 0 : 1;
    const int o = 1 - d;
    const bool readd = s[d].state == State::kMissing || s[o].state == State::kChanged || !allowed_[o];
    if (readd && allowed_[d]) return {d, d};
    if (s[d].state == State::kDeleted && allowed_[o]) return {o, d};
    return {-1, d};
  }

  void mergeOneSideGone(size_t li) {
    Link& link = p_.links[li];
    auto& s = st_[li];
    const auto [target, d] = goneTarget(li);
    const int o = 1 - d;
    if (target == d && s[o].current == nullptr) {
      // A new record kept in its byte form that nothing was compared with: its bytes become the link's image as
      // they are (the export lets go of them with reconcileReleasing). A record let go already (matchNew) left
      // them with its link.
      if (s[o].record >= 0) {
        const SideRecord& r = exports_[o].records[static_cast<size_t>(s[o].record)];
        link.setPackedBytes(
            o, releasing_ ? std::move(releasing_[o].records[static_cast<size_t>(s[o].record)].packed) : r.packed);
      }
      link.uid.clear(d);
      link.clearRid(d);
      link.clearExtra(d);
      planAdd(d, li);
    } else if (target == d) {
      // A rejected add stays owed: it is tried again at every run until the side takes it. The source's image
      // is what the add writes (Plan::valuesOf).
      link.setPacked(o, *s[o].current);
      link.uid.clear(d);
      link.clearRid(d);
      link.clearExtra(d);
      planAdd(d, li);
      releaseSource(o, s[o]);
    } else if (target == o) {
      planDelete(o, li);
    } else {
      p_.drop[li] = true;
      p_.touched[li] = true;
    }
  }

  // Both present: three-way merge per field. A field changed on neither side keeps each side's own value
  // (a target may hold a cleansed form of its partner's value).
  void mergeFields(size_t li) {
    Link& link = p_.links[li];
    auto& s = st_[li];
    for (int t = 0; t < 2; ++t) link.unpack(t, slots_);
    Values merged[2] = {*s[0].current, *s[1].current};
    std::vector<size_t> conflictSlots;
    for (size_t f = 0; f < slots_; ++f) {
      const std::string& va = (*s[0].current)[f];
      const std::string& vb = (*s[1].current)[f];
      bool ca = allowed_[1] && va != link.image(0)[f];
      bool cb = allowed_[0] && vb != link.image(1)[f];
      if (ca && cb) {
        if (va != vb) conflictSlots.push_back(f);
      } else if (ca) {
        merged[1][f] = va;
      } else if (cb) {
        merged[0][f] = vb;
      }
    }
    if (!conflictSlots.empty()) {
      ConflictCase cc{conflictSlots, {*s[0].current, *s[1].current}};
      std::optional<int> winner;
      switch (options_.policy) {
        case Policy::kPreferA: winner = 0; break;
        case Policy::kPreferB: winner = 1; break;
        case Policy::kSkip: break;
        case Policy::kKeepBoth:
          // Two versions of one record, not a record changed twice: a copy would be a duplicate.
          if (noBase_.count(li) || restartedOnly(conflictSlots)) {
            winner = 0;
            break;
          }
          keepBoth(li);
          return;
        case Policy::kAsk: winner = options_.ask ? options_.ask(cc) : std::optional<int>(0); break;
      }
      if (!winner) {
        ++p_.skipped;
        p_.notes.push_back("conflict left for the next run: record " + std::string(link.uid[0]));
        return;
      }
      int w = *winner;
      for (size_t f : conflictSlots) {
        merged[0][f] = (*s[w].current)[f];
        merged[1][f] = (*s[w].current)[f];
      }
      p_.conflicts.push_back(ConflictEntry{li, 1 - w, *s[1 - w].current, merged[1 - w], conflictSlots});
    }
    auto restored = restoredSide_.find(li);
    for (int t = 0; t < 2; ++t) {
      // A side whose values were a restored version holds its image.
      const Values& holds = restored != restoredSide_.end() && restored->second == t ? link.image(t) : *s[t].current;
      if (merged[t] != holds && allowed_[t]) {
        Write wr;
        wr.op = WriteOp::kModify;
        wr.link = li;
        wr.change = std::make_unique<Write::Change>();
        wr.change->values = merged[t];
        wr.change->delta = differing(merged[t], holds);
        wr.change->targetRecord = s[t].record;
        p_.writes[t].push_back(std::move(wr));
        link.image(t) = merged[t];
      } else {
        link.image(t) = holds;
      }
    }
    p_.touched[li] = true;
    // What the merge settled is kept for the history only.
    for (int t = 0; t < 2; ++t) link.pack(t);
  }

  bool restartedOnly(const std::vector<size_t>& slots) const {
    for (size_t f : slots) {
      if (f >= options_.restarted.size() || !options_.restarted[f]) return false;
    }
    return true;
  }

  // A conflict kept both ways: each version becomes its own link, A's record gets a copy of itself on B, B's
  // record one on A.
  void keepBoth(size_t li) {
    Link& link = p_.links[li];
    auto& s = st_[li];
    Link other;
    other.uid.set(1, link.uid[1]);
    other.setRid(1, link.rid(1));
    other.image(1) = *s[1].current;
    other.setExtra(1, link.extra(1));
    std::array<SideState, 2> os;
    os[0].state = State::kMissing;
    os[1] = s[1];
    const Values aCurrent = *s[0].current;
    link.uid.clear(1);
    link.clearRid(1);
    link.clearExtra(1);
    link.image(0) = aCurrent;
    size_t ni = newLink(other, os);  // invalidates link and s
    planAdd(1, li);
    planAdd(0, ni);
    p_.notes.push_back("conflict: both versions of record " + std::string(p_.links[li].uid[0]) + " kept");
  }

  // Filters: writes of records outside them are left out.
  void applyFilters() {
    if (!options_.filter.any()) return;
    const Values none(slots_);
    auto passes = [&](const Values& v) { return inFilter(map_, options_.sectionType, options_.filter, v); };
    std::set<size_t> restore, dropNew;
    std::vector<bool> unlinkOnly[2];
    for (int t = 0; t < 2; ++t) {
      unlinkOnly[t].assign(p_.writes[t].size(), false);
      for (size_t i = 0; i < p_.writes[t].size(); ++i) {
        const Write& w = p_.writes[t][i];
        if (w.op == WriteOp::kDelete) {
          if (!passes(w.link < links_.size() ? links_[w.link].imageOf(t, slots_) : none)) unlinkOnly[t][i] = true;
        } else if (!passes(p_.valuesOf(t, w))) {
          (w.link < links_.size() ? restore : dropNew).insert(w.link);
        }
      }
    }
    for (int t = 0; t < 2; ++t) {
      std::deque<Write> kept;
      for (size_t i = 0; i < p_.writes[t].size(); ++i) {
        Write& w = p_.writes[t][i];
        if (unlinkOnly[t][i] || restore.count(w.link) || dropNew.count(w.link)) {
          ++p_.filtered;
          continue;
        }
        kept.push_back(std::move(w));
      }
      p_.writes[t] = std::move(kept);
    }
    for (size_t li : restore) {
      p_.links[li] = links_[li];
      for (int s = 0; s < 2; ++s) p_.links[li].unpack(s, slots_);
      p_.drop[li] = false;
      p_.touched[li] = false;
    }
    for (size_t li : dropNew) p_.drop[li] = true;
    std::erase_if(p_.conflicts,
                  [&](const ConflictEntry& c) { return restore.count(c.link) || dropNew.count(c.link); });
    if (p_.filtered) p_.notes.push_back("the filters left out " + std::to_string(p_.filtered) + " writes");
  }

  // Delete guard: too many deletions on a side are asked about, or held.
  void guardDeletes() {
    for (int t = 0; t < 2; ++t) {
      size_t deletions = 0;
      for (const Write& w : p_.writes[t]) deletions += w.op == WriteOp::kDelete ? 1 : 0;
      if (deletions == 0) continue;
      size_t linked = options_.linkedElsewhere[t];
      for (const Link& l : links_) linked += l.uid[t].empty() ? 0 : 1;
      size_t limit = std::max(options_.guardMinimum, linked * static_cast<size_t>(options_.guardPercent) / 100);
      if (deletions <= limit) continue;
      if (options_.confirmDeletes && options_.confirmDeletes(t, deletions, linked)) continue;
      std::deque<Write> kept;
      for (Write& w : p_.writes[t]) {
        if (w.op != WriteOp::kDelete) {
          kept.push_back(std::move(w));
          continue;
        }
        // The link stays as it was, remembering that its partner's deletion is still to be confirmed.
        Link& l = p_.links[w.link];
        l = links_[w.link];
        for (int s = 0; s < 2; ++s) l.unpack(s, slots_);
        p_.drop[w.link] = false;
        p_.touched[w.link] = !l.heldDelete[1 - t];
        l.heldDelete[1 - t] = true;
      }
      p_.writes[t] = std::move(kept);
      p_.heldDeletes[t] = deletions;
      p_.notes.push_back("held " + std::to_string(deletions) + " deletions on side " + (t == 0 ? "A" : "B") +
                         " of " + std::to_string(linked) + " linked records");
    }
  }

  // Blank guard: too many modifies on a side whose partner records lost every mapped value since the last run
  // are asked about, or held with the whole link.
  void guardBlanks() {
    auto empty = [](const Values& v) {
      return std::all_of(v.begin(), v.end(), [](const std::string& x) { return x.empty(); });
    };
    for (int t = 0; t < 2; ++t) {
      // A modify of a record whose partner held values at the last run and holds none now.
      const int o = 1 - t;
      std::set<size_t> blanking;
      for (const Write& w : p_.writes[t]) {
        if (w.op != WriteOp::kModify || w.link >= links_.size()) continue;
        const Values* now = st_[w.link][o].current;
        if (st_[w.link][o].state != State::kChanged || !now || !empty(*now)) continue;
        if (!empty(links_[w.link].imageOf(o, slots_))) blanking.insert(w.link);
      }
      if (blanking.empty()) continue;
      size_t linked = options_.linkedElsewhere[t];
      for (const Link& l : links_) linked += l.uid[t].empty() ? 0 : 1;
      const size_t limit = std::max(options_.guardMinimum, linked * static_cast<size_t>(options_.guardPercent) / 100);
      if (blanking.size() <= limit) continue;
      if (options_.confirmBlanks && options_.confirmBlanks(t, blanking.size(), linked)) continue;
      // Records of the damaged side without any value that would be added here carry nothing but the damage:
      // they wait with the rest.
      const size_t changes = blanking.size();
      size_t adds = 0;
      for (const Write& w : p_.writes[t]) {
        if (w.op == WriteOp::kAdd && empty(p_.valuesOf(t, w)) && blanking.insert(w.link).second) ++adds;
      }
      for (int s = 0; s < 2; ++s) {
        std::erase_if(p_.writes[s], [&](const Write& w) { return blanking.count(w.link) != 0; });
      }
      std::erase_if(p_.conflicts, [&](const ConflictEntry& c) { return blanking.count(c.link) != 0; });
      for (size_t li : blanking) {
        if (li >= links_.size()) {
          p_.drop[li] = true;
          continue;
        }
        p_.links[li] = links_[li];
        for (int s = 0; s < 2; ++s) p_.links[li].unpack(s, slots_);
        p_.drop[li] = false;
        p_.touched[li] = false;
      }
      p_.heldBlanks[t] = changes;
      p_.notes.push_back("held " + std::to_string(changes) + " changes on side " + (t == 0 ? "A" : "B") +
                         " that would empty every mapped field of " + std::to_string(changes) + " of " +
                         std::to_string(linked) + " linked records (their partners lost all their values)" +
                         (adds ? " and " + std::to_string(adds) + " adds of records without any value" : "") +
                         "; nothing was written for them");
    }
  }

  const FieldMap& map_;
  const std::vector<Link>& links_;
  const SideExport* exports_;
  const ReconcileOptions& options_;
  const size_t slots_;
  const bool allowed_[2];
  std::deque<Values> padded_;
  std::map<size_t, int> restoredSide_;  // link → the side whose values are a restored losing version
  std::set<size_t> noBase_;             // links made by a match that was not exact: two versions of one record
  const bool ignoresAny_ = ignoresAny();
  Plan p_;
  MappedVector<std::array<SideState, 2>> st_;
  std::unordered_map<std::string_view, int> byUid_[2];  // records by uid (the exports' own, which stay put)
  std::vector<bool> claimed_[2];                   // which records a link claims
  std::vector<size_t> orphans_[2];
  std::vector<size_t> backAgain_;  // links whose held deletion is over: the record is reported present again
  std::vector<int> fresh_[2];      // new records of each side, in export order
  std::vector<size_t> relinked_;   // links whose uid changed: their history is rewritten even when unchanged
  std::vector<size_t> refreshed_;  // links whose image took a side's held form (slow sync)
  // B's new records' values, sized (the export's own when they are): links made by matching point to them.
  std::vector<const Values*> bValues_;
  // Per side and exported record held in its byte form: its values once decoded (recordValues), else null.
  std::vector<const Values*> decoded_[2];
  SideExport* const releasing_;  // the exports as the caller lets them be emptied (reconcileReleasing), or null
  bool released_ = false;        // records were let go (consume)
};

}  // namespace

Plan reconcile(const FieldMap& map, const std::vector<Link>& links, const SideExport exports[2],
               const ReconcileOptions& options) {
  return Reconciler(map, links, exports, options).run();
}

Plan reconcileReleasing(const FieldMap& map, const std::vector<Link>& links, SideExport exports[2],
                        const ReconcileOptions& options) {
  return Reconciler(map, links, exports, options, exports).run();
}

}  // namespace cvengine::sync
