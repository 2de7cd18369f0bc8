// One run of one section pair (see pair_run.h).
#include "engine/sync/pair_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "connectors/common/codes.h"
#include "engine/sync/history.h"
#include "engine/sync/side_driver.h"

namespace cvengine::sync {

using platform::Result;

namespace {

constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC in Unix seconds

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

}  // namespace

int32_t runPair(PairRun& run, const RunHooks& hooks, RunReport* report) {
  RunReport local;
  RunReport& rep = report ? *report : local;
  auto fail = [&](int32_t code, const std::string& text) {
    rep.log.push_back(text);
    rep.result = code;
    return code;
  };
  auto failWith = [&](const platform::Error& e) {
    int32_t code = static_cast<int32_t>(e.code);
    if (code <= 0 || code > 0xFFFF) code = kCodeStoreFailed;
    return fail(code, e.text());
  };
  auto progress = [&](int32_t e, int32_t v, int32_t v2) {
    if (run.progress) run.progress(e, v, v2);
  };
  auto cancelled = [&]() { return run.cancelled && run.cancelled(); };

  Store& store = *run.store;
  platform::Db& db = store.db();
  auto mark = std::chrono::steady_clock::now();
  auto phase = [&](int i) {
    auto now = std::chrono::steady_clock::now();
    rep.phaseSeconds[i] += std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  const SectionPairRow& pair = run.pair;
  const std::string pairName = "pair " + std::to_string(pair.id) + " (\"" + pair.name + "\")";
  if (auto r = ensureSchema(db); !r) return fail(kCodeStoreFailed, pairName + ": " + r.error().text());

  // 1. Configuration and history.
  itb::Table tables[2];
  const itb::Section* sections[2] = {nullptr, nullptr};
  const itb::FieldList* lists[2] = {nullptr, nullptr};
  for (int s = 0; s < 2; ++s) {
    auto t = store.systemTable(s == 0 ? pair.systemA : pair.systemB);
    if (!t) return fail(kCodeNoSuchPair, pairName + ": " + t.error().text());
    tables[s] = std::move(*t);
    sections[s] = tables[s].section(s == 0 ? pair.sectionA : pair.sectionB);
    if (sections[s]) lists[s] = tables[s].listOfType(sections[s]->type);
    if (!sections[s] || !lists[s]) {
      return fail(kCodeNoSuchPair, pairName + ": system " + tables[s].systemName + " has no field list for the section");
    }
    if (!tables[s].hasClsid) {
      return fail(kCodeNoPairRunner, pairName + ": system " + tables[s].systemName + " is not a COM connector");
    }
  }
  auto options = loadPairOptions(db, pair.systemPair);
  if (!options) return failWith(options.error());
  const FieldMap map = [&] {
    FieldMap m = defaultFieldMap(*lists[0], *lists[1]);
    if (sections[0]->type == connectors::kSectionCalendar && sections[1]->type == connectors::kSectionCalendar) {
      addRepeatSlot(m);
    }
    return m;
  }();
  const size_t slots = map.slots.size();
  auto journalRows = loadJournal(db, pair.id, run.user, slots);
  if (!journalRows) return failWith(journalRows.error());
  int32_t stamps[2] = {0, 0}, lastModes[2] = {-1, -1};
  for (int s = 0; s < 2; ++s) {
    auto st = loadStamp(db, pair.id, run.user, s);
    if (!st) return failWith(st.error());
    stamps[s] = *st;
    auto m = loadMode(db, pair.id, run.user, s);
    if (!m) return failWith(m.error());
    lastModes[s] = *m;
  }
  std::unordered_set<std::string> mappedLabels[2];
  for (const Slot& slot : map.slots) {
    mappedLabels[0].insert(slot.label[0]);
    mappedLabels[1].insert(slot.label[1]);
  }

  // 2. Both connectors, exported fully.
  std::optional<SideDriver> drivers[2];
  for (int s = 0; s < 2; ++s) {
    SideSetup su;
    su.side = s;
    su.clsid = tables[s].clsid;
    su.name = tables[s].systemName;
    su.sectionType = sections[s]->type;
    su.subType = sections[s]->subType;
    su.dataFile = options->dataFile[s];
    su.scope = storageScope(pair.systemPair, s == 0 ? 'A' : 'B', run.user);
    su.sections = tables[s].sections;
    su.list = *lists[s];
    drivers[s].emplace(run.hub, std::move(su), map);
  }
  phase(0);
  progress(kEventPhase, 0, 20);
  progress(kEventPhaseStart, 0, 0);
  for (int s = 0; s < 2; ++s) {
    if (auto r = drivers[s]->open(); !r) return failWith(r.error());
  }
  phase(1);
  SideExport exports[2];
  int32_t modes[2] = {-1, -1};
  // Both exports begin before either is read, so the reading phase announces the records of both sides.
  int32_t counts[2] = {0, 0};
  for (int s = 0; s < 2; ++s) {
    if (auto r = drivers[s]->beginExport(stamps[s], &exports[s], &modes[s], &counts[s]); !r) return failWith(r.error());
  }
  progress(kEventRange, 0, static_cast<int32_t>(std::min<int64_t>(int64_t{counts[0]} + counts[1], INT32_MAX)));
  for (int s = 0; s < 2; ++s) {
    auto r = drivers[s]->readAll(&exports[s], cancelled, [&] { progress(kEventStep, 0, 0); });
    if (!r) return failWith(r.error());
    rep.read[s] = exports[s].records.size();
    exports[s].slow = stamps[s] == 0 || modes[s] == connectors::kSyncFullResync ||
                      (lastModes[s] == connectors::kSyncChanges && modes[s] == connectors::kSyncFirst);
    rep.slow[s] = exports[s].slow;
    phase(2 + s);
  }

  // The links. When both sides reported changes only, and few of them, just the links those records, the
  // journal and the history's owed work need: every other link is unchanged on both sides and stays as it is,
  // so a small run does not read (and later copy) the whole history. Otherwise all of them.
  std::vector<Link> links;
  size_t linkedElsewhere[2] = {0, 0};
  {
    bool targeted = exports[0].delta && exports[1].delta && !exports[0].slow && !exports[1].slow;
    LinkCounts counts;
    if (targeted) {
      auto c = countLinks(db, pair.id, run.user);
      if (!c) return failWith(c.error());
      counts = *c;
      const size_t wanted = exports[0].records.size() + exports[1].records.size() + journalRows->size();
      targeted = wanted * 8 < counts.total;
    }
    Result<std::vector<Link>> loaded = std::vector<Link>();
    if (targeted) {
      std::vector<std::string> uids[2];
      std::vector<int64_t> ids;
      for (int s = 0; s < 2; ++s) {
        for (const SideRecord& r : exports[s].records) uids[s].push_back(r.uid);
      }
      for (const JournalEntry& e : *journalRows) {
        ids.push_back(e.link);
        if (!e.outcome.empty()) uids[e.side].push_back(e.outcome);
        uids[e.side].push_back(e.targetUid);
        uids[1 - e.side].push_back(e.sourceUid);
      }
      loaded = loadLinksFor(db, pair.id, run.user, slots, uids, ids);
    } else {
      loaded = loadLinks(db, pair.id, run.user, slots);
    }
    if (!loaded) return failWith(loaded.error());
    links = std::move(*loaded);
    rep.linksRead = links.size();
    if (targeted) {
      for (int s = 0; s < 2; ++s) {
        size_t here = 0;
        for (const Link& l : links) here += l.uid[s].empty() ? 0 : 1;
        linkedElsewhere[s] = counts.linked[s] - std::min(here, counts.linked[s]);
      }
    }
    phase(0);
  }

  // 3. Journal hints: adds of an interrupted run whose outcome is known link source and target exactly.
  {
    std::unordered_map<std::string, size_t> linkOf[2];
    std::unordered_map<int64_t, size_t> byId;
    for (size_t i = 0; i < links.size(); ++i) {
      byId[links[i].id] = i;
      for (int s = 0; s < 2; ++s) {
        if (!links[i].uid[s].empty()) linkOf[s][links[i].uid[s]] = i;
      }
    }
    size_t hinted = 0;
    for (const JournalEntry& e : *journalRows) {
      if (e.op != WriteOp::kAdd || e.outcome.empty()) continue;
      const int t = e.side, o = 1 - e.side;
      if (linkOf[t].count(e.outcome)) continue;
      if (e.link != 0) {
        auto it = byId.find(e.link);
        if (it == byId.end()) continue;
        Link& l = links[it->second];
        if (!l.uid[t].empty()) linkOf[t].erase(l.uid[t]);
        l.uid[t] = e.outcome;
        l.rid[t].clear();
        l.image[t] = e.image;
        l.rejected[t] = false;
        linkOf[t][e.outcome] = it->second;
        ++hinted;
      } else if (!e.sourceUid.empty() && !linkOf[o].count(e.sourceUid)) {
        Link l;
        l.uid[o] = e.sourceUid;
        l.image[o] = e.sourceImage;
        l.uid[t] = e.outcome;
        l.image[t] = e.image;
        links.push_back(std::move(l));
        linkOf[o][e.sourceUid] = links.size() - 1;
        linkOf[t][e.outcome] = links.size() - 1;
        ++hinted;
      }
    }
    if (hinted) rep.log.push_back(pairName + ": recovery linked " + std::to_string(hinted) + " records written by an interrupted run");
  }

  // 4. The plan.
  progress(kEventPhase, 0, 30);
  progress(kEventPhaseStart, 0, 0);
  progress(kEventCompareRange, 0, static_cast<int32_t>(exports[0].records.size() + exports[1].records.size()));
  const bool attended = run.hub && !run.hub->unattended;
  ReconcileOptions ro;
  ro.sectionType = sections[0]->type;
  ro.direction = pair.direction;
  ro.policy = policyOf(options->policy, attended);
  // An attended run asks; the desktop hides its windows around each question (events 23 and 24).
  if (attended && hooks.ask) {
    ro.ask = [&](const ConflictCase& c) {
      progress(kEventDialogBefore, 0, 0);
      auto answer = hooks.ask(c);
      progress(kEventDialogAfter, 0, 0);
      return answer;
    };
  }
  if (attended && hooks.confirmDeletes) {
    ro.confirmDeletes = [&](int side, size_t deletions, size_t linked) {
      progress(kEventDialogBefore, 0, 0);
      bool yes = hooks.confirmDeletes(side, deletions, linked);
      progress(kEventDialogAfter, 0, 0);
      return yes;
    };
  }
  ro.guardMinimum = static_cast<size_t>(std::max(0, options->guardMinimum));
  ro.guardPercent = std::clamp(options->guardPercent, 0, 100);
  ro.linkedElsewhere[0] = linkedElsewhere[0];
  ro.linkedElsewhere[1] = linkedElsewhere[1];
  ro.filter = filterOf(options->filters);
  ro.step = [&] { progress(kEventCompareStep, 0, 0); };
  Plan plan = reconcile(map, links, exports, ro);
  for (const std::string& n : plan.notes) rep.log.push_back(pairName + ": " + n);
  rep.conflicts = plan.conflicts.size();
  rep.held = plan.heldDeletes[0] + plan.heldDeletes[1];
  for (size_t li = 0; li < plan.links.size(); ++li) {
    if (plan.drop[li]) continue;
    for (int s = 0; s < 2; ++s) {
      int rec = plan.recordOf[li][s];
      if (rec < 0) continue;
      const SideRecord& r = exports[s].records[rec];
      if (!r.contentKnown || r.status == 2) continue;
      std::string e = extraOf(r, mappedLabels[s]);
      if (e != plan.links[li].extra[s]) {
        plan.links[li].extra[s] = std::move(e);
        plan.touched[li] = true;
      }
    }
  }

  phase(4);
  // 5. Writes, A then B, each journalled.
  progress(kEventPhase, 0, 40);
  progress(kEventPhaseStart, 0, 0);
  progress(kEventRange, 0, static_cast<int32_t>(plan.writeCount()));
  Journal journal(db, pair.id, run.user);
  int32_t newStamps[2];
  for (int s = 0; s < 2; ++s) newStamps[s] = std::max(stamps[s] + 1, secondsSince2000());
  auto restore = [&](size_t li) {
    if (li < links.size()) {
      plan.links[li] = links[li];
      plan.drop[li] = false;
      plan.touched[li] = links[li].id == 0;
    } else {
      plan.drop[li] = true;
    }
  };
  for (int s = 0; s < 2; ++s) {
    if (cancelled()) return fail(kCodeCancelled, pairName + ": cancelled");
    if (auto r = drivers[s]->beginImport(); !r) return failWith(r.error());
    for (const Write& w : plan.writes[s]) {
      if (cancelled()) {
        (void)journal.flush();
        return fail(kCodeCancelled, pairName + ": cancelled while writing");
      }
      Link& l = plan.links[w.link];
      const int o = 1 - s;
      JournalEntry je;
      je.link = l.id;
      je.side = s;
      je.op = w.op;
      if (w.op == WriteOp::kAdd) {
        je.sourceUid = l.uid[o];
        je.sourceImage = l.image[o];
        je.image = w.values;
      } else {
        je.targetUid = l.uid[s];
        je.image = w.values;
      }
      auto seq = journal.intent(je);
      if (!seq) return failWith(seq.error());
      WriteOutcome out;
      switch (w.op) {
        case WriteOp::kAdd: out = drivers[s]->add(w.values, w.delta); break;
        case WriteOp::kModify: {
          std::map<std::string, std::string> unmapped =
              w.targetRecord >= 0 ? unmappedOf(exports[s].records[w.targetRecord], mappedLabels[s]) : extraMap(l.extra[s]);
          out = drivers[s]->modify(l.uid[s], l.rid[s], w.values, w.delta, unmapped);
          break;
        }
        case WriteOp::kDelete: out = drivers[s]->remove(l.uid[s], l.rid[s]); break;
      }
      progress(kEventCompareStep, 0, 0);
      switch (out.kind) {
        case WriteOutcome::Kind::kDone:
          if (auto r = journal.outcome(*seq, w.op == WriteOp::kDelete ? std::string("-") : out.uid); !r) {
            return failWith(r.error());
          }
          ++rep.writes[s];
          if (w.op != WriteOp::kDelete) {
            l.uid[s] = out.uid;
            l.rid[s].clear();
            l.image[s] = out.cleansed;
            if (w.op == WriteOp::kAdd) l.extra[s].clear();
          }
          break;
        case WriteOutcome::Kind::kRejected:
          rep.log.push_back(pairName + ": " + tables[s].systemName + " rejected a record; it is retried when its source changes");
          if (w.op == WriteOp::kDelete) {
            restore(w.link);
          } else {
            l.rejected[s] = true;
            if (w.op == WriteOp::kAdd) {
              l.uid[s].clear();
              l.image[s].assign(slots, "");
            } else if (w.link < links.size()) {
              l.image[s] = links[w.link].image[s];
            }
          }
          break;
        case WriteOutcome::Kind::kFailed:
          ++rep.failures;
          rep.log.push_back(pairName + ": " + out.error);
          restore(w.link);
          break;
      }
    }
    // The side's intents and outcomes become durable before its EndImport, which may send them on.
    if (auto r = journal.flush(); !r) return failWith(r.error());
    if (auto r = drivers[s]->endImport(0, newStamps[s]); !r) {
      // The side refused to complete the import (an online side's send failed, say): its journalled writes must
      // not link records on the next run, or records it never received would count as synchronised.
      (void)journal.discardSide(s);
      return failWith(r.error());
    }
    if (hooks.afterEndImport) hooks.afterEndImport(s);
  }
  if (auto r = journal.flush(); !r) return failWith(r.error());

  phase(5);
  // 6. Release the connectors (they save their state), then commit everything at once.
  for (int s = 0; s < 2; ++s) drivers[s]->close();
  phase(6);
  for (int s = 0; s < 2; ++s) {
    for (const std::string& f : drivers[s]->failures()) rep.log.push_back(pairName + ": " + f);
  }
  if (hooks.beforeCommit) hooks.beforeCommit();
  auto commit = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
    RETURN_IF_ERROR(saveLinks(db, pair.id, run.user, plan));
    for (int s = 0; s < 2; ++s) {
      RETURN_IF_ERROR(saveStamp(db, pair.id, run.user, s, newStamps[s]));
      RETURN_IF_ERROR(saveMode(db, pair.id, run.user, s, modes[s]));
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const ConflictEntry& c : plan.conflicts) {
      ConflictRow row;
      row.loserSide = c.loserSide;
      row.uid[0] = plan.links[c.link].uid[0];
      row.uid[1] = plan.links[c.link].uid[1];
      row.loser = c.loser;
      row.winner = c.winner;
      RETURN_IF_ERROR(addConflict(db, pair.id, run.user, now, row));
      rep.log.push_back(pairName + ": conflict on record " + row.uid[0] + "/" + row.uid[1] + ": side " +
                        (c.loserSide == 0 ? "A" : "B") + "'s version lost and kept in the conflict journal");
    }
    std::string logText;
    for (const std::string& line : rep.log) logText += line + "\n";
    ASSIGN_OR_RETURN(auto runRow, db.prepare("INSERT INTO sync_runs(pair, user, time, result, reads, writes, "
                                             "conflicts, held, log) VALUES(?,?,?,?,?,?,?,?,?)"));
    runRow.bind(1, pair.id).bind(2, run.user).bind(3, now).bind(4, static_cast<int64_t>(rep.failures ? kCodeRecordsSkipped : 0));
    runRow.bind(5, static_cast<int64_t>(rep.read[0] + rep.read[1])).bind(6, static_cast<int64_t>(rep.writes[0] + rep.writes[1]));
    runRow.bind(7, static_cast<int64_t>(rep.conflicts)).bind(8, static_cast<int64_t>(rep.held)).bind(9, logText);
    RETURN_IF_ERROR(runRow.run());
    RETURN_IF_ERROR(store.storage().flushRun());
    RETURN_IF_ERROR(clearJournal(db, pair.id, run.user));
    return t.commit();
  };
  if (auto r = commit(); !r) return fail(kCodeStoreFailed, pairName + ": cannot commit the run: " + r.error().text());
  phase(7);
  rep.result = rep.failures ? kCodeRecordsSkipped : 0;
  return rep.result;
}

PairRunner pairRunner(RunHooks hooks) {
  return [hooks = std::move(hooks)](PairRun& run) {
    // The run's log lines, a failure's reason among them, go to the engine's run log.
    RunReport report;
    int32_t result = runPair(run, hooks, &report);
    if (run.log) {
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
  hub->unattended = !(hooks.ask || hooks.confirmDeletes);
  PairRun run;
  run.pair = *row;
  run.hub = hub;
  run.cancelled = std::move(cancelled);
  run.store = &store;
  run.user = user;
  store.storage().beginRun();
  int32_t r = runPair(run, hooks, report);
  store.storage().rollbackRun();  // committed with the history already, or dropped
  return r;
}

}  // namespace cvengine::sync
