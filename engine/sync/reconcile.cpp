// The reconciler: classification, matching, merge, conflicts and the delete guard (see reconcile.h).
#include "engine/sync/reconcile.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace cvengine::sync {

namespace {

// Section types and map codes the filters look at.
constexpr int32_t kSectionTypeCalendar = 0;
constexpr int32_t kSectionTypeTodo = 4;
constexpr int32_t kCodeCalendarStart = 17020;
constexpr int32_t kCodeTodoCompleted = 19070;

enum class State { kUnchanged, kChanged, kDeleted, kMissing };

struct SideState {
  State state = State::kUnchanged;
  int record = -1;
  const Values* current = nullptr;  // the record's values (the export's or the history's; never copied)
};

// Candidates for matching, each usable once, in export order.
class Candidates {
 public:
  void add(int index, const Values& values, const std::string& key) {
    byHash_[hashValues(values)].push_back(index);
    if (!key.empty()) byKey_[key].push_back(index);
  }
  // The first unused candidate whose values equal `values`, or -1.
  int takeEqual(const Values& values, const std::function<const Values&(int)>& valuesOf) {
    auto it = byHash_.find(hashValues(values));
    if (it == byHash_.end()) return -1;
    for (int c : it->second) {
      if (!used_.count(c) && valuesOf(c) == values) {
        used_.insert(c);
        return c;
      }
    }
    return -1;
  }
  int takeKey(const std::string& key) {
    if (key.empty()) return -1;
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return -1;
    for (int c : it->second) {
      if (!used_.count(c)) {
        used_.insert(c);
        return c;
      }
    }
    return -1;
  }

 private:
  std::unordered_map<uint64_t, std::vector<int>> byHash_;
  std::unordered_map<std::string, std::vector<int>> byKey_;
  std::set<int> used_;
};

std::set<size_t> differing(const Values& a, const Values& b) {
  std::set<size_t> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= b.size() || a[i] != b[i]) out.insert(i);
  }
  return out;
}

std::set<size_t> nonEmpty(const Values& v) {
  std::set<size_t> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].empty()) out.insert(i);
  }
  return out;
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
      if (!filter.calendarFrom.empty() && day < filter.calendarFrom) return false;
      if (!filter.calendarTo.empty() && day > filter.calendarTo) return false;
    }
  }
  if (sectionType == kSectionTypeTodo && filter.skipCompleted) {
    const std::string* done = valueOf(kCodeTodoCompleted);
    if (done && *done == "1") return false;
  }
  return true;
}

Plan reconcile(const FieldMap& map, const std::vector<Link>& links, const SideExport exports[2],
               const ReconcileOptions& options) {
  const size_t slots = map.slots.size();
  const bool allowed[2] = {options.direction != 1, options.direction != 2};
  // Values of the right size that stay where they are for the whole call: the given vector itself when it has
  // one value per slot, else a padded copy kept here.
  std::deque<Values> padded;
  auto stable = [&](const Values& v) -> const Values* {
    if (v.size() == slots) return &v;
    padded.push_back(v);
    padded.back().resize(slots);
    return &padded.back();
  };
  // Pairs side s's new records with candidates, by equal values first, then by match key: matched(candidate,
  // record index, the record's values sized to the slots) for each pair; only the unpaired stay in fresh.
  auto pairFresh = [&](std::vector<int>& fresh, int s, Candidates& c,
                       const std::function<const Values&(int)>& valuesOf, const auto& matched) {
    std::vector<int> left;
    for (int ri : fresh) {
      Values v = exports[s].records[ri].values;
      v.resize(slots);
      int k = c.takeEqual(v, valuesOf);
      if (k < 0) k = c.takeKey(matchKey(map, options.sectionType, v));
      if (k < 0) {
        left.push_back(ri);
      } else {
        matched(k, ri, v);
      }
    }
    fresh = std::move(left);
  };
  Plan p;
  p.links = links;
  for (Link& l : p.links) {
    for (int s = 0; s < 2; ++s) l.image[s].resize(slots);
  }
  std::vector<std::array<SideState, 2>> st(p.links.size());

  // Records by uid, and which of them a link claims.
  std::unordered_map<std::string, int> byUid[2];
  std::vector<bool> claimed[2];
  for (int s = 0; s < 2; ++s) {
    const auto& recs = exports[s].records;
    byUid[s].reserve(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) byUid[s][recs[i].uid] = static_cast<int>(i);
    claimed[s].assign(recs.size(), false);
  }

  // Classification of the linked records.
  std::vector<size_t> orphans[2];
  std::vector<size_t> backAgain;  // links whose held deletion is over: the record is reported present again
  for (size_t li = 0; li < p.links.size(); ++li) {
    const Link& link = p.links[li];
    for (int s = 0; s < 2; ++s) {
      SideState& ss = st[li][s];
      ss.current = stable(links[li].image[s]);
      if (link.uid[s].empty()) {
        ss.state = State::kMissing;
        continue;
      }
      auto it = byUid[s].find(link.uid[s]);
      if (it != byUid[s].end()) {
        const SideRecord& r = exports[s].records[it->second];
        ss.record = it->second;
        claimed[s][it->second] = true;
        if (r.status != 2 && link.heldDelete[s]) {
          p.links[li].heldDelete[s] = false;
          backAgain.push_back(li);
        }
        if (r.status == 2) {
          ss.state = State::kDeleted;
        } else if (!r.contentKnown) {
          ss.state = State::kUnchanged;
        } else {
          ss.current = stable(r.values);
          ss.state = *ss.current == link.image[s] ? State::kUnchanged : State::kChanged;
        }
      } else if (!exports[s].complete) {
        ss.state = State::kUnchanged;
      } else if (exports[s].delta) {
        // Not reported: unchanged, unless its deletion was reported before and held.
        ss.state = link.heldDelete[s] ? State::kDeleted : State::kUnchanged;
      } else if (exports[s].slow) {
        ss.state = State::kMissing;
        orphans[s].push_back(li);
      } else {
        ss.state = State::kDeleted;
      }
    }
  }

  // New records: unclaimed and not deletions.
  std::vector<int> fresh[2];
  for (int s = 0; s < 2; ++s) {
    const auto& recs = exports[s].records;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (options.step) options.step();
      if (!claimed[s][i] && recs[i].status != 2 && recs[i].contentKnown) fresh[s].push_back(static_cast<int>(i));
    }
  }

  std::vector<size_t> relinked;  // links whose uid changed: their history is rewritten even when unchanged
  // Slow sync: new records re-link to orphans by equal values, then by key.
  for (int s = 0; s < 2; ++s) {
    if (orphans[s].empty() || fresh[s].empty()) continue;
    Candidates c;
    for (size_t k = 0; k < orphans[s].size(); ++k) {
      const Link& l = p.links[orphans[s][k]];
      c.add(static_cast<int>(k), l.image[s], matchKey(map, options.sectionType, l.image[s]));
    }
    auto valuesOf = [&](int k) -> const Values& { return p.links[orphans[s][k]].image[s]; };
    pairFresh(fresh[s], s, c, valuesOf, [&](int k, int ri, const Values& v) {
      const SideRecord& r = exports[s].records[ri];
      size_t li = orphans[s][k];
      p.links[li].uid[s] = r.uid;
      p.links[li].rid[s] = r.rid;
      SideState& ss = st[li][s];
      ss.record = ri;
      ss.current = stable(r.values);
      ss.state = v == p.links[li].image[s] ? State::kUnchanged : State::kChanged;
      relinked.push_back(li);
      p.notes.push_back("slow sync: record " + r.uid + " re-linked");
    });
  }

  // A record about to be re-added on a side (its partner changed while it was deleted there, or its add is
  // still owed) is first looked for among that side's new records, by equal values, then by key: an earlier
  // run may have written it and been interrupted before its commit.
  for (int d = 0; d < 2; ++d) {
    const int o = 1 - d;
    if (fresh[d].empty() || !allowed[d]) continue;
    std::vector<size_t> owed;
    for (size_t li = 0; li < p.links.size(); ++li) {
      const SideState& sd = st[li][d];
      const SideState& so = st[li][o];
      bool present = so.state == State::kUnchanged || so.state == State::kChanged;
      if (!present) continue;
      if ((sd.state == State::kMissing && !p.links[li].rejected[d]) ||
          (sd.state == State::kDeleted && (so.state == State::kChanged || !allowed[o]))) {
        owed.push_back(li);
      }
    }
    if (owed.empty()) continue;
    Candidates c;
    for (size_t k = 0; k < owed.size(); ++k) {
      const Values& v = *st[owed[k]][o].current;
      c.add(static_cast<int>(k), v, matchKey(map, options.sectionType, v));
    }
    auto valuesOf = [&](int k) -> const Values& { return *st[owed[k]][o].current; };
    pairFresh(fresh[d], d, c, valuesOf, [&](int k, int ri, const Values& v) {
      const SideRecord& r = exports[d].records[ri];
      size_t li = owed[k];
      Link& l = p.links[li];
      l.uid[d] = r.uid;
      l.rid[d] = r.rid;
      l.rejected[d] = false;
      l.image[d] = *st[li][o].current;
      SideState& sd = st[li][d];
      sd.record = ri;
      sd.current = stable(r.values);
      sd.state = v == l.image[d] ? State::kUnchanged : State::kChanged;
      // The partner's change has reached d already: only fields d holds differently still flow.
      l.image[o] = *st[li][o].current;
      st[li][o].state = State::kUnchanged;
      relinked.push_back(li);
      p.notes.push_back("record " + r.uid + " written by an interrupted run re-linked");
    });
  }

  p.drop.assign(p.links.size(), false);
  p.touched.assign(p.links.size(), false);
  for (size_t li : relinked) p.touched[li] = true;
  for (size_t li : backAgain) p.touched[li] = true;
  auto newLink = [&](const Link& l, const std::array<SideState, 2>& s) {
    p.links.push_back(l);
    p.links.back().image[0].resize(slots);
    p.links.back().image[1].resize(slots);
    st.push_back(s);
    p.drop.push_back(false);
    p.touched.push_back(true);
    return p.links.size() - 1;
  };

  // New records of A matched with new records of B.
  std::vector<Values> bValues;  // B's new records' values, sized; the links made below point into it
  {
    Candidates c;
    for (size_t k = 0; k < fresh[1].size(); ++k) {
      const SideRecord& r = exports[1].records[fresh[1][k]];
      Values v = r.values;
      v.resize(slots);
      c.add(static_cast<int>(k), v, matchKey(map, options.sectionType, v));
    }
    bValues.reserve(fresh[1].size());
    for (int ri : fresh[1]) {
      bValues.push_back(exports[1].records[ri].values);
      bValues.back().resize(slots);
    }
    auto valuesOf = [&](int k) -> const Values& { return bValues[k]; };
    std::vector<bool> usedB(fresh[1].size(), false);
    for (int ai : fresh[0]) {
      const SideRecord& a = exports[0].records[ai];
      Values va = a.values;
      va.resize(slots);
      bool exact = true;
      int k = c.takeEqual(va, valuesOf);
      if (k < 0) {
        k = c.takeKey(matchKey(map, options.sectionType, va));
        exact = false;
      }
      Link l;
      l.uid[0] = a.uid;
      l.rid[0] = a.rid;
      std::array<SideState, 2> s;
      s[0].record = ai;
      s[0].current = stable(a.values);
      if (k >= 0) {
        usedB[k] = true;
        const SideRecord& b = exports[1].records[fresh[1][k]];
        l.uid[1] = b.uid;
        l.rid[1] = b.rid;
        s[1].record = fresh[1][k];
        s[1].current = &bValues[k];
        if (exact) {
          l.image[0] = va;
          l.image[1] = va;
        } else {
          // A key match merges against an empty base: both sides count as changed.
          l.image[0].assign(slots, "");
          l.image[1].assign(slots, "");
          s[0].state = State::kChanged;
          s[1].state = State::kChanged;
        }
        newLink(l, s);
      } else if (allowed[1]) {
        l.image[0] = va;
        s[1].state = State::kMissing;
        newLink(l, s);
      }
    }
    for (size_t k = 0; k < fresh[1].size(); ++k) {
      if (usedB[k] || !allowed[0]) continue;
      const SideRecord& b = exports[1].records[fresh[1][k]];
      Link l;
      l.uid[1] = b.uid;
      l.rid[1] = b.rid;
      l.image[1] = bValues[k];
      std::array<SideState, 2> s;
      s[0].state = State::kMissing;
      s[1].record = fresh[1][k];
      s[1].current = &bValues[k];
      newLink(l, s);
    }
  }

  // Merge.
  auto add = [&](int target, size_t li, const Values& values, int sourceRecord) {
    Write w;
    w.op = WriteOp::kAdd;
    w.link = li;
    w.values = values;
    w.delta = nonEmpty(values);
    w.sourceRecord = sourceRecord;
    p.writes[target].push_back(std::move(w));
    p.links[li].image[target] = values;
    p.links[li].rejected[target] = false;
    p.links[li].heldDelete[target] = false;
    p.touched[li] = true;
  };
  auto del = [&](int target, size_t li) {
    Write w;
    w.op = WriteOp::kDelete;
    w.link = li;
    p.writes[target].push_back(std::move(w));
    p.drop[li] = true;
    p.touched[li] = true;
  };

  const size_t linkCount = p.links.size();
  for (size_t li = 0; li < linkCount; ++li) {
    Link& link = p.links[li];
    auto& s = st[li];
    State a = s[0].state, b = s[1].state;
    auto gone = [](State x) { return x == State::kDeleted || x == State::kMissing; };
    if (gone(a) && gone(b)) {
      p.drop[li] = true;
      p.touched[li] = true;
      continue;
    }
    // One side gone, the other present.
    if (gone(a) || gone(b)) {
      int d = gone(a) ? 0 : 1;
      int o = 1 - d;
      bool readd = s[d].state == State::kMissing || s[o].state == State::kChanged || !allowed[o];
      if (readd && allowed[d]) {
        // A rejected add is retried only when its source changed.
        if (s[d].state == State::kMissing && link.rejected[d] && s[o].state == State::kUnchanged) continue;
        link.image[o] = *s[o].current;
        link.uid[d].clear();
        link.rid[d].clear();
        link.extra[d].clear();
        add(d, li, *s[o].current, s[o].record);
      } else if (s[d].state == State::kDeleted && allowed[o]) {
        del(o, li);
      } else {
        p.drop[li] = true;
        p.touched[li] = true;
      }
      continue;
    }
    if (a == State::kUnchanged && b == State::kUnchanged) continue;

    // Both present: three-way merge per field. A field changed on neither side keeps each side's own value
    // (a target may hold a cleansed form of its partner's value).
    Values merged[2] = {*s[0].current, *s[1].current};
    std::vector<size_t> conflictSlots;
    for (size_t f = 0; f < slots; ++f) {
      const std::string& va = (*s[0].current)[f];
      const std::string& vb = (*s[1].current)[f];
      bool ca = allowed[1] && va != link.image[0][f];
      bool cb = allowed[0] && vb != link.image[1][f];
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
      bool keepBoth = false;
      switch (options.policy) {
        case Policy::kPreferA: winner = 0; break;
        case Policy::kPreferB: winner = 1; break;
        case Policy::kSkip: break;
        case Policy::kKeepBoth: keepBoth = true; break;
        case Policy::kAsk: winner = options.ask ? options.ask(cc) : std::optional<int>(0); break;
      }
      if (keepBoth) {
        // Each version becomes its own link: A's record gets a copy of itself on B, B's record one on A.
        Link other;
        other.uid[1] = link.uid[1];
        other.rid[1] = link.rid[1];
        other.image[1] = *s[1].current;
        other.extra[1] = link.extra[1];
        std::array<SideState, 2> os;
        os[0].state = State::kMissing;
        os[1] = s[1];
        const int aRecord = s[0].record, bRecord = s[1].record;
        const Values aCurrent = *s[0].current, bCurrent = *s[1].current;
        link.uid[1].clear();
        link.rid[1].clear();
        link.extra[1].clear();
        link.image[0] = aCurrent;
        size_t ni = newLink(other, os);  // invalidates link and s
        add(1, li, aCurrent, aRecord);
        add(0, ni, bCurrent, bRecord);
        p.notes.push_back("conflict: both versions of record " + p.links[li].uid[0] + " kept");
        continue;
      }
      if (!winner) {
        ++p.skipped;
        p.notes.push_back("conflict left for the next run: record " + link.uid[0]);
        continue;
      }
      int w = *winner;
      for (size_t f : conflictSlots) {
        merged[0][f] = (*s[w].current)[f];
        merged[1][f] = (*s[w].current)[f];
      }
      p.conflicts.push_back(ConflictEntry{li, 1 - w, *s[1 - w].current, merged[1 - w], conflictSlots});
    }
    for (int t = 0; t < 2; ++t) {
      if (merged[t] != *s[t].current && allowed[t]) {
        Write wr;
        wr.op = WriteOp::kModify;
        wr.link = li;
        wr.values = merged[t];
        wr.delta = differing(merged[t], *s[t].current);
        wr.targetRecord = s[t].record;
        p.writes[t].push_back(std::move(wr));
        link.image[t] = merged[t];
      } else {
        link.image[t] = *s[t].current;
      }
    }
    p.touched[li] = true;
  }

  // Filters: writes of records outside them are left out.
  if (options.filter.any()) {
    const Values none(slots);
    auto passes = [&](const Values& v) { return inFilter(map, options.sectionType, options.filter, v); };
    std::set<size_t> restore, dropNew;
    std::vector<bool> unlinkOnly[2];
    for (int t = 0; t < 2; ++t) {
      unlinkOnly[t].assign(p.writes[t].size(), false);
      for (size_t i = 0; i < p.writes[t].size(); ++i) {
        const Write& w = p.writes[t][i];
        if (w.op == WriteOp::kDelete) {
          if (!passes(w.link < links.size() ? *stable(links[w.link].image[t]) : none)) unlinkOnly[t][i] = true;
        } else if (!passes(w.values)) {
          (w.link < links.size() ? restore : dropNew).insert(w.link);
        }
      }
    }
    for (int t = 0; t < 2; ++t) {
      std::vector<Write> kept;
      for (size_t i = 0; i < p.writes[t].size(); ++i) {
        Write& w = p.writes[t][i];
        if (unlinkOnly[t][i] || restore.count(w.link) || dropNew.count(w.link)) {
          ++p.filtered;
          continue;
        }
        kept.push_back(std::move(w));
      }
      p.writes[t] = std::move(kept);
    }
    for (size_t li : restore) {
      p.links[li] = links[li];
      for (int s = 0; s < 2; ++s) p.links[li].image[s].resize(slots);
      p.drop[li] = false;
      p.touched[li] = false;
    }
    for (size_t li : dropNew) p.drop[li] = true;
    std::erase_if(p.conflicts, [&](const ConflictEntry& c) { return restore.count(c.link) || dropNew.count(c.link); });
    if (p.filtered) p.notes.push_back("the filters left out " + std::to_string(p.filtered) + " writes");
  }

  // Delete guard.
  for (int t = 0; t < 2; ++t) {
    size_t deletions = 0;
    for (const Write& w : p.writes[t]) deletions += w.op == WriteOp::kDelete ? 1 : 0;
    if (deletions == 0) continue;
    size_t linked = options.linkedElsewhere[t];
    for (const Link& l : links) linked += l.uid[t].empty() ? 0 : 1;
    size_t limit = std::max(options.guardMinimum, linked * static_cast<size_t>(options.guardPercent) / 100);
    if (deletions <= limit) continue;
    if (options.confirmDeletes && options.confirmDeletes(t, deletions, linked)) continue;
    std::vector<Write> kept;
    for (Write& w : p.writes[t]) {
      if (w.op != WriteOp::kDelete) {
        kept.push_back(std::move(w));
        continue;
      }
      // The link stays as it was, remembering that its partner's deletion is still to be confirmed.
      Link& l = p.links[w.link];
      l = links[w.link];
      for (int s = 0; s < 2; ++s) l.image[s].resize(slots);
      p.drop[w.link] = false;
      p.touched[w.link] = !l.heldDelete[1 - t];
      l.heldDelete[1 - t] = true;
    }
    p.writes[t] = std::move(kept);
    p.heldDeletes[t] = deletions;
    p.notes.push_back("held " + std::to_string(deletions) + " deletions on side " + (t == 0 ? "A" : "B") +
                      " of " + std::to_string(linked) + " linked records");
  }

  p.recordOf.resize(p.links.size());
  for (size_t li = 0; li < p.links.size(); ++li) p.recordOf[li] = {st[li][0].record, st[li][1].record};
  return p;
}

}  // namespace cvengine::sync
