// The translator side driver and the engine's history backend (see translator_side.h).
#include "engine/sync/translator_side.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "connectors/common/codes.h"
#include "outside/cvtif32/api.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/module/module.h"
#include "translator/runtime/context.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/repeat.h"

namespace cvengine::sync {

namespace cv = outside::cvtif32;
namespace tr = translator;
using platform::Error;
using platform::Result;

namespace {

using EntryFn = int32_t (*)(tr::TranslatorEnv*);
constexpr const char* kEntryNames[4] = {"CVExport", "CVImport", "CVBeginSession", "CVEndSession"};
constexpr const char* kRecordStore = "CVTIF32.DLL";
constexpr const char* kMessages = "cvengineres.dll";
constexpr int kOpenAttempts = 5;
// Outcome flags of a planned record.
constexpr uint32_t kOutcomeAdd = 0x2;
constexpr uint32_t kOutcomeDelete = 0x4;
constexpr uint32_t kOutcomeUpdate = 0x10;
constexpr const char* kLineTerm = "\r\n";

std::string valueOf(const cv::Image& image, const std::string& name) {
  auto it = image.find(name);
  return it == image.end() ? std::string() : it->second;
}

// The engine's own marks on a planned record, in names no field has: the index of the write it carries out, and
// for an occurrence of a series the translator may split (FanItem), the occurrence's date.
constexpr const char* kWriteTag = "\x01write";
constexpr const char* kDateTag = "\x01" "date";  // split: "\x01da" would read as one escape

// A record's repeat ("_repBasic" and its "_repExcl" dates) as the repeat's canonical text; "" for none.
std::string repeatTextIn(const cv::Image& image) {
  const std::string basic = valueOf(image, "_repBasic");
  if (basic.empty()) return "";
  int32_t count = 0;
  translator::RepeatRecord r = translator::DecodeRepeatImage(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(basic.data()), std::min<size_t>(basic.size(), 144)),
      &count);
  const std::string excl = valueOf(image, "_repExcl");
  for (int32_t i = 0; i < count && size_t(i) * 4 + 4 <= excl.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(excl.data()) + 4 * i;
    r.exclusions.push_back(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24));
  }
  return translator::IsRepeating(r) ? repeatTextOf(r) : std::string();
}

// The canonical text of a repeat as "_repBasic" and "_repExcl" of an image; false for a text that is no repeat.
bool putRepeat(const std::string& text, cv::Image& image) {
  translator::RepeatRecord r;
  if (!repeatRecordOf(text, r)) return false;
  const auto basic = translator::EncodeRepeatImage(r);
  image["_repBasic"].assign(basic.begin(), basic.end());
  std::string excl;
  for (int32_t d : r.exclusions) {
    for (int k = 0; k < 4; ++k) excl.push_back(static_cast<char>((uint32_t(d) >> (8 * k)) & 0xFF));
  }
  if (!excl.empty()) image["_repExcl"] = excl;
  return true;
}

template <size_t N>
void copyText(char (&out)[N], const std::string& text) {
  std::snprintf(out, N, "%s", text.c_str());
}

// The libraries of a translator run stay loaded for the life of the process, as a COM server's library does:
// the next run (the next section of the same translator, the next sync) finds each by its file and neither
// loads nor starts it again (a translator's start-up reads its options and binds its log once per load). The
// look-up still goes to the disk, so a module whose file is gone is not available, and a replaced file is a
// new module.
void holdForProcess(platform::module::Handle h, const std::string& path) {
  static std::mutex mu;
  static auto* held = new std::set<platform::module::Handle>();  // never freed: the modules stay
  std::lock_guard lock(mu);
  if (held->count(h)) return;
  if (auto again = platform::module::load(path); again && *again == h)
    held->insert(h);
  else if (again)
    platform::module::free(*again);
}

tr::FieldDescription describe(const connectors::table::Field& f) {
  tr::FieldDescription d;
  copyText(d.name, f.label);
  copyText(d.displayName, f.name);
  d.part = static_cast<int16_t>(f.part);
  d.type = f.type;
  d.separator = static_cast<int16_t>(f.separator);
  d.standardId = f.mapCode;
  d.flags = f.attributes;
  return d;
}

}  // namespace

// The engine's history backend: the planned records of an import and the records an export put, with the
// hooks that settle the planned writes as the translator accepts or rejects them.
class HistoryBackend : public cv::Backend {
 public:
  // The engine's sessions are not the stand-ins' business: calls are counted only, never journalled to the
  // control store nor asked to its fault rules (a journal row per call made a run of 10,000 records take
  // minutes).
  HistoryBackend() { quiet = true; }
  std::function<void(int32_t, const std::string&)> accept;
  std::function<void(int32_t, int32_t)> reject;
  void onAccept(int32_t position, const std::string& uniqueId) override {
    if (accept) accept(position, uniqueId);
  }
  void onReject(int32_t position, int32_t status) override {
    if (reject) reject(position, status);
  }
  // A series' occurrences are made only when the translator splits it (most keep or never see one).
  std::function<std::vector<cv::ScriptRecord>(const cv::ScriptRecord&)> occurrences;
  std::vector<cv::ScriptRecord> takeReplacements(int32_t position) override {
    if (occurrences) return occurrences(records[size_t(position)]);
    return Backend::takeReplacements(position);
  }
  void reset() {
    records.clear();
    accepted.clear();
    rejected.clear();
    fanned.clear();
    log.clear();
    position = -1;
    phase = 0;
    assembling = false;
    pending = cv::ScriptRecord{};
  }
};

struct TranslatorSide::Impl {
  TranslatorSide* owner = nullptr;
  platform::module::Handle module = nullptr;
  platform::module::Handle store = nullptr;
  platform::module::Handle messages = nullptr;
  EntryFn entries[4] = {};
  cv::SessionBeginFn sessionBegin = nullptr;
  cv::SessionEndFn sessionEnd = nullptr;
  std::vector<tr::FieldDescription> own;
  std::vector<tr::FieldDescription> partner;
  int16_t ownHead = -1;
  int16_t partnerHead = -1;
  tr::EngineDescriptionBlock exportBlock;
  tr::EngineDescriptionBlock importBlock;
  std::unique_ptr<tr::TranslatorEnv> beginEnv;  // the begin block, kept for CVEndSession
  HistoryBackend exported;
  HistoryBackend imported;
  std::map<size_t, Values> series;  // by the index of its write: the values of each series the import carries
  std::vector<int> slotOfRow;
  std::vector<PieceGroup> pieces;  // split fields carried in pieces (records.h)
  std::optional<platform::fs::File> summary;
  std::string folder;
  // The pass in progress (the progress adapter's state).
  tr::TranslatorEnv* env = nullptr;
  bool exporting = false;
  std::function<bool()> cancelled;
  std::function<void()> step;
};

namespace {

// The progress adapter: a translator's events never reach the desktop; record steps of the export become the
// run's reading steps, the cancel poll asks the run.
thread_local TranslatorSide::Impl* tCurrent = nullptr;

}  // namespace

TranslatorSide::TranslatorSide(std::shared_ptr<ServiceHub> hub, SideSetup setup, const FieldMap& map)
    : Side(std::move(setup)), hub_(std::move(hub)), map_(map), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  const auto& rows = setup_.list.fields;
  impl_->slotOfRow.assign(rows.size(), -1);
  for (size_t s = 0; s < map_.slots.size(); ++s) {
    if (isPieceSlot(map_.slots[s], setup_.list, setup_.side)) continue;
    const std::string& label = map_.slots[s].label[setup_.side];
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].label == label && rows[r].part == 1) impl_->slotOfRow[r] = static_cast<int>(s);
    }
  }
  impl_->pieces = pieceGroups(map_, setup_.list, setup_.side);
}

TranslatorSide::~TranslatorSide() { close(); }

Result<void> TranslatorSide::open() {
  Impl& m = *impl_;
  auto module = platform::module::load(setup_.module);
  if (!module) {
    return Error(kCodeSetupFailed, "translator " + setup_.name + " is not available: " + module.error().text());
  }
  m.module = *module;
  holdForProcess(m.module, setup_.module);
  for (uint16_t i = 0; i < 4; ++i) {
    auto e = platform::module::symbol(m.module, static_cast<uint16_t>(i + 1));
    if (!e) {
      return Error(kCodeSetupFailed, "translator " + setup_.name + ": " + setup_.module + " has no ordinal " +
                                         std::to_string(i + 1) + " (" + kEntryNames[i] + ")");
    }
    m.entries[i] = reinterpret_cast<EntryFn>(*e);
  }
  // The record store is the engine's own library, beside the engine.
  const std::string storePath = platform::module::folder(platform::module::thisModule()) + kRecordStore;
  auto store = platform::module::load(storePath);
  if (!store) {
    return Error(kCodeSetupFailed, "translator " + setup_.name + ": the record store " + storePath +
                                       " cannot be loaded: " + store.error().text());
  }
  m.store = *store;
  holdForProcess(m.store, storePath);
  auto begin = platform::module::symbol(m.store, cv::kSessionBegin);
  auto end = platform::module::symbol(m.store, cv::kSessionEnd);
  if (!begin || !end) {
    return Error(kCodeSetupFailed, "translator " + setup_.name + ": the record store " + storePath +
                                       " lacks its control entries");
  }
  m.sessionBegin = reinterpret_cast<cv::SessionBeginFn>(*begin);
  m.sessionEnd = reinterpret_cast<cv::SessionEndFn>(*end);
  // The summary lines' texts; without the library the translator's own texts stand.
  const std::string messagesPath = platform::module::folder(platform::module::thisModule()) + kMessages;
  if (auto messages = platform::module::load(messagesPath)) {
    m.messages = *messages;
    holdForProcess(m.messages, messagesPath);
  }

  // The description block: the translator's fields and the partner's, each part-1 row of a slot partnered.
  for (const auto& f : setup_.list.fields) m.own.push_back(describe(f));
  for (const auto& f : setup_.partnerList.fields) m.partner.push_back(describe(f));
  const int other = 1 - setup_.side;
  for (const Slot& slot : map_.slots) {
    if (slot.mapCode == kRepeatSlotCode) continue;
    const size_t a = slot.row[setup_.side], b = slot.row[other];
    if (a >= m.own.size() || b >= m.partner.size()) continue;
    m.own[a].partner = static_cast<int16_t>(b);
    m.partner[b].partner = static_cast<int16_t>(a);
  }
  // A pair that carries series hands the translator's repeat fields on as mapped ones: unmapped, the runtime
  // never asks the data source for a repeat nor hands it one, and a series the translator keeps whole would be
  // written as one item and read back as one, ending the series on the other side.
  if (map_.slotOfCode(kRepeatSlotCode) >= 0) {
    for (size_t r = 0; r < m.own.size(); ++r) {
      const auto& f = setup_.list.fields[r];
      if (f.part == 1 && (::strcasecmp(f.label.c_str(), "_repBasic") == 0 || ::strcasecmp(f.label.c_str(), "_repExcl") == 0)) {
        m.own[r].partner = static_cast<int16_t>(r);
      }
    }
  }
  for (int16_t i = 0; i < static_cast<int16_t>(m.own.size()); ++i) tr::InsertInChain(m.own.data(), m.ownHead, i);
  for (int16_t i = 0; i < static_cast<int16_t>(m.partner.size()); ++i) {
    tr::InsertInChain(m.partner.data(), m.partnerHead, i);
  }
  // An import (kind 30) reads its own fields as side B, the partner's as side A. An export (kind 10) reads its
  // own as side A after the runtime has exchanged the block's sides: the export block names the translator's
  // fields on both sides, so it reads the same whichever way the sides are exchanged; an export needs the
  // partner's fields only to know which of its own are mapped, which the partner indexes carry.
  auto fillBlock = [&](tr::EngineDescriptionBlock& block, std::vector<tr::FieldDescription>& a, int16_t headA) {
    block.entriesA = a.data();
    block.entriesB = m.own.data();
    block.fieldCountA = static_cast<int16_t>(a.size());
    block.fieldCountB = static_cast<int16_t>(m.own.size());
    block.chainHeadA = headA;
    block.chainHeadB = m.ownHead;
    copyText(block.tableName, setup_.name);
  };
  fillBlock(m.exportBlock, m.own, m.ownHead);
  fillBlock(m.importBlock, m.own, m.ownHead);

  auto folder = platform::Home::current().sub("cvengine");
  if (!folder) return Error(kCodeSetupFailed, "translator " + setup_.name + ": " + folder.error().text());
  m.folder = *folder;
  // The summary file of the session, under the user's folder.
  if (auto users = platform::Home::current().sub("cvengine/users/" + (setup_.user.empty() ? "default" : setup_.user))) {
    std::string base = platform::module::fileName(m.module);
    if (size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
    auto file = platform::fs::File::open(*users + "/" + base + ".sum", platform::fs::Access::Write,
                                         platform::fs::Disposition::CreateAlways);
    if (file) m.summary.emplace(std::move(*file));
  }

  m.beginEnv = std::make_unique<tr::TranslatorEnv>();
  copyText(m.beginEnv->sessionFolder, m.folder);
  m.beginEnv->contextVersion = 30;
  const int32_t r = m.entries[2](m.beginEnv.get());
  if (r != 0) {
    m.beginEnv.reset();
    return Error(kCodeSetupFailed, "translator " + setup_.name + ": CVBeginSession failed with code " + std::to_string(r));
  }
  return platform::success();
}

Result<void> TranslatorSide::beginExport(int32_t lastStamp, SideExport* out, int32_t* mode, int32_t* count) {
  // A translator's export is a snapshot at every run.
  lastStamp_ = lastStamp;
  *mode = connectors::kSyncFirst;
  *count = 0;
  out->delta = false;
  out->complete = false;
  out->records.clear();
  return platform::success();
}

Result<void> TranslatorSide::runPass(bool exporting, int32_t stamp) {
  Impl& m = *impl_;
  auto env = std::make_unique<tr::TranslatorEnv>();
  tr::TranslatorEnv& e = *env;
  e.contextVersion = 30;
  e.sessionKind = exporting ? 10 : 30;
  e.direction = exporting ? 1 : 0;
  e.fieldListFromSideA = exporting ? 1 : 0;
  e.recordKind = static_cast<int16_t>(setup_.sectionType);
  e.secondPass = 1;  // a store is kept: an import with nothing in it is no error
  e.importTargetNotEmpty = 1;
  e.userFilterId = -1;
  e.engineFlags = 0x10000000;  // the engine tells changes by its history: no sync-state filter in the runtime
  e.engineDescriptions = exporting ? &m.exportBlock : &m.importBlock;
  copyText(e.sessionFolder, m.folder);
  copyText(e.targetDataPath, setup_.dataFile);
  copyText(e.pairKey, setup_.scope);
  for (int i = 0; i < 256; ++i) e.charForward[size_t(i)] = e.charReverse[size_t(i)] = static_cast<uint8_t>(i);
  const std::string ownName = setup_.name.substr(0, 8);
  copyText(exporting ? e.exportSideName : e.importSideName, ownName);
  if (setup_.unattended && setup_.unattended()) e.settingsFlags |= 0x2000;
  e.recordStoreModule = m.store;
  e.summaryFile = m.summary ? &*m.summary : nullptr;
  e.messageModule = m.messages;
  e.lastSyncStamp = stamp;
  e.progress = [](int32_t event, int32_t, int32_t) -> int32_t {
    Impl* cur = tCurrent;
    if (cur == nullptr) return 0;
    ++cur->owner->events_.received;
    if (event == 2 && cur->exporting) {
      ++cur->owner->events_.steps;
      if (cur->step) cur->step();
    } else if (event == 22) {
      ++cur->owner->events_.polls;
      if (cur->cancelled && cur->cancelled()) {
        if (cur->env) cur->env->cancelRequest = 1;
        return tr::kCancelled;
      }
    }
    return 0;
  };

  HistoryBackend& b = exporting ? m.exported : m.imported;
  m.sessionBegin(&e, &b);
  m.env = &e;
  m.exporting = exporting;
  Impl* previous = tCurrent;
  tCurrent = &m;
  struct Detach {
    Impl& m;
    tr::TranslatorEnv& e;
    Impl* previous;
    ~Detach() {
      m.sessionEnd(&e);
      m.env = nullptr;
      tCurrent = previous;
    }
  } detach{m, e, previous};

  EntryFn entry = m.entries[exporting ? 0 : 1];
  int32_t r = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    e.phase = tr::kPhaseOpen;
    r = entry(&e);
    if (r != tr::kOpenAgain) break;
  }
  int16_t failedIn = tr::kPhaseOpen;
  while (r == 0 && e.phase == tr::kPhaseRecord) {
    if (m.cancelled && m.cancelled()) {
      e.cancelRequest = 1;
      r = tr::kCancelled;
      failedIn = tr::kPhaseRecord;
      break;
    }
    r = entry(&e);
    failedIn = tr::kPhaseRecord;
  }
  if (r == 0 && e.phase == tr::kPhaseFinish) {
    r = entry(&e);
    failedIn = tr::kPhaseFinish;
    if (r == 0) return platform::success();
  }
  if (r == 0) r = tr::kBadPhase;
  // A failed pass is ended all the same: the finish closes the translator's data source.
  if (failedIn != tr::kPhaseFinish) {
    e.phase = tr::kPhaseFinish;
    (void)entry(&e);
  }
  if (r == tr::kNothingToImport && exporting && failedIn == tr::kPhaseOpen) {
    return Error(tr::kNothingToImport, setup_.name + ": nothing to export");
  }
  if (r == tr::kCancelled) {
    return Error(kCodeCancelled, setup_.name + ": the run was cancelled while " + (exporting ? "reading" : "writing"));
  }
  const uint32_t code = exporting ? kCodeReadFailed : kCodeWriteFailed;
  return Error(code, "translator " + setup_.name + ": the " + (exporting ? "export" : "import") + " failed in phase " +
                         std::to_string(failedIn) + " with code " + std::to_string(r));
}

Result<void> TranslatorSide::readAll(SideExport* out, const std::function<bool()>& cancelled,
                                     const std::function<void()>& step) {
  Impl& m = *impl_;
  m.exported.reset();
  for (const auto& f : setup_.list.fields) m.exported.layout.push_back(f.label);
  m.cancelled = cancelled ? cancelled : setup_.cancelled;
  m.step = step;
  auto pass = runPass(true, lastStamp_);
  m.step = nullptr;
  if (!pass) {
    // Nothing there is an empty snapshot, under the run's delete guard like any other.
    if (pass.error().code != static_cast<uint32_t>(tr::kNothingToImport)) return pass.error();
    out->records.clear();
    out->complete = true;
    return platform::success();
  }
  const auto& rows = setup_.list.fields;
  const size_t slots = map_.slots.size();
  out->records.reserve(m.exported.records.size());
  for (cv::ScriptRecord& rec : m.exported.records) {
    SideRecord r;
    r.uid = valueOf(rec.cleansed, "_UniqueID");
    if (r.uid.empty()) {
      failures_.push_back(setup_.name + ": a record without a unique id was left out");
      continue;
    }
    r.rid = valueOf(rec.cleansed, "_RecordID");
    r.status = valueOf(rec.cleansed, "_Delta") == "D" ? connectors::kExportDeleted : connectors::kExportPresent;
    // A record handed over by its unique id alone is there and unchanged: its values are the history's, never
    // empty ones, and a change of its partner is written over it.
    if (rec.cleansed.size() == 1) {
      r.contentKnown = false;
      r.unchanged = true;
      out->records.push_back(std::move(r));
      continue;
    }
    r.values.assign(slots, "");
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].part != 1) continue;
      const std::string& label = rows[i].label;
      auto it = rec.cleansed.find(label);
      if (it == rec.cleansed.end()) continue;
      for (const PieceGroup& g : impl_->pieces) {
        if (g.row == i) readPieces(map_, g, it->second, r.values.made());
      }
      if (impl_->slotOfRow[i] >= 0) {
        const auto slot = static_cast<size_t>(impl_->slotOfRow[i]);
        r.values[slot] = canonical(map_.slots[slot].type, it->second);
      } else if (!label.empty() && label[0] != '_' && !it->second.empty()) {
        r.image.emplace(label, it->second);
      }
    }
    if (const int slot = map_.slotOfCode(kRepeatSlotCode); slot >= 0) r.values[size_t(slot)] = repeatTextIn(rec.cleansed);
    out->records.push_back(std::move(r));
  }
  m.exported.reset();
  out->complete = true;
  return platform::success();
}

Result<void> TranslatorSide::beginImport() {
  impl_->imported.reset();
  impl_->series.clear();
  for (const auto& f : setup_.list.fields) impl_->imported.layout.push_back(f.label);
  return platform::success();
}

void TranslatorSide::fill(cv::ScriptRecord& rec, const Values& v, uint32_t flags, const std::vector<bool>* changed,
                          const std::map<std::string, std::string>* unmapped, size_t write) const {
  const auto& rows = setup_.list.fields;
  // The record's image in the translator's names, and the fields flagged as changed.
  rec.outcome = flags;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].part != 1) continue;
    const std::string& label = rows[i].label;
    std::string raw;
    const int slot = impl_->slotOfRow[i];
    if (slot >= 0 && static_cast<size_t>(slot) < v.size()) {
      raw = rawValue(v[size_t(slot)], kLineTerm);
      if (flags == kOutcomeAdd || (changed && size_t(slot) < changed->size() && (*changed)[size_t(slot)])) {
        rec.changed.insert(label);
      }
    } else if (label == "_UniqueID") {
      raw = rec.uniqueId;
    } else if (label == "_RecordID") {
      raw = rec.recordId;
    } else if (unmapped) {
      if (auto it = unmapped->find(label); it != unmapped->end()) raw = it->second;
    }
    for (const PieceGroup& g : impl_->pieces) {
      if (g.row != i) continue;
      bool pieceChanged = false;
      raw = rawValue(joinedWhole(g, raw, v, changed, &pieceChanged), kLineTerm);
      if (flags == kOutcomeAdd || pieceChanged) rec.changed.insert(label);
    }
    // An empty value reads as an absent one: only values are kept (a large import holds every record).
    if (!raw.empty()) rec.incoming.emplace(label, std::move(raw));
  }
  rec.incoming[kWriteTag] = std::to_string(write);
}

void TranslatorSide::queue(uint32_t outcome, const std::string& uid, const std::string& rid, const Values& values,
                           const std::vector<bool>* delta, const std::map<std::string, std::string>* unmapped) {
  const size_t write = impl_->imported.records.size();
  cv::ScriptRecord rec;
  rec.uniqueId = uid;
  rec.recordId = rid;
  fill(rec, values, outcome, delta, unmapped, write);
  // A series goes whole, its repeat in "_repBasic" and "_repExcl"; should the translator split it (FanItem), its
  // occurrences take its place (occurrenceRecords).
  const int repeatSlot = map_.slotOfCode(kRepeatSlotCode);
  if (outcome != kOutcomeDelete && repeatSlot >= 0 && size_t(repeatSlot) < values.size() &&
      !values[size_t(repeatSlot)].empty() && putRepeat(values[size_t(repeatSlot)], rec.incoming)) {
    rec.recurring = true;
    impl_->series.emplace(write, values);
  }
  // Cleansing overwrites the planned values: what it leaves is what the translator writes.
  rec.cleansed = rec.incoming;
  impl_->imported.records.push_back(std::move(rec));
}

std::vector<cv::ScriptRecord> TranslatorSide::occurrenceRecords(const cv::ScriptRecord& rec) const {
  std::vector<cv::ScriptRecord> out;
  auto tag = rec.incoming.find(kWriteTag);
  if (tag == rec.incoming.end()) return out;
  const size_t write = size_t(std::strtoull(tag->second.c_str(), nullptr, 10));
  auto values = impl_->series.find(write);
  if (values == impl_->series.end()) return out;
  // The occurrences inside the fan-out window, the first rewriting the record a modify targets. The run learns
  // them before the translator writes the first (a run ended in between must know what it may have written).
  std::vector<FanChild> planned;
  bool first = true;
  for (const Occurrence& o : occurrencesOf(map_, values->second, setup_.fanWindow)) {
    cv::ScriptRecord one;
    const bool rewrite = first && rec.outcome == kOutcomeUpdate;
    if (rewrite) {
      one.uniqueId = rec.uniqueId;
      one.recordId = rec.recordId;
    }
    planned.push_back(FanChild{o.date, rewrite ? rec.uniqueId : std::string(), o.values});
    fill(one, o.values, rewrite ? kOutcomeUpdate : kOutcomeAdd, nullptr, nullptr, write);
    if (rewrite) {
      // Every field is rewritten, an emptied one too (absent from the image, so named here).
      for (const auto& row : setup_.list.fields)
        if (row.part == 1) one.changed.insert(row.label);
    }
    one.incoming[kDateTag] = o.date;
    one.cleansed = one.incoming;
    out.push_back(std::move(one));
    first = false;
  }
  if (occurrences_ && !planned.empty()) occurrences_(write, planned, false);
  return out;
}

WriteOutcome TranslatorSide::add(const Values& values, const std::vector<bool>& delta) {
  queue(kOutcomeAdd, "", "", values, &delta, nullptr);
  WriteOutcome o;
  o.kind = WriteOutcome::Kind::kPending;
  return o;
}

WriteOutcome TranslatorSide::modify(const std::string& uid, const std::string& rid, const Values& values,
                                    const std::vector<bool>& delta, const std::map<std::string, std::string>& unmapped) {
  queue(kOutcomeUpdate, uid, rid, values, &delta, &unmapped);
  WriteOutcome o;
  o.kind = WriteOutcome::Kind::kPending;
  return o;
}

WriteOutcome TranslatorSide::remove(const std::string& uid, const std::string& rid) {
  queue(kOutcomeDelete, uid, rid, Values(), nullptr, nullptr);
  WriteOutcome o;
  o.kind = WriteOutcome::Kind::kPending;
  return o;
}

Result<void> TranslatorSide::endImport(int32_t result, int32_t newStamp) {
  Impl& m = *impl_;
  if (result != 0 || m.imported.records.empty()) return platform::success();
  const auto& rows = setup_.list.fields;
  const size_t slots = map_.slots.size();
  // The translator answers by position; a split series moves the records after it, so each record carries the
  // index of its write. The occurrences of a split series are gathered and settle their write together.
  struct Split {
    std::vector<FanChild> children;
    size_t failed = 0;
  };
  std::map<size_t, Split> splits;
  auto tagOf = [&](int32_t position, const char* tag) -> std::optional<std::string> {
    if (position < 0 || size_t(position) >= m.imported.records.size()) return std::nullopt;
    const cv::Image& in = m.imported.records[size_t(position)].incoming;
    auto it = in.find(tag);
    if (it == in.end()) return std::nullopt;
    return it->second;
  };
  auto writeOf = [&](int32_t position) -> std::optional<size_t> {
    auto w = tagOf(position, kWriteTag);
    if (!w) return std::nullopt;
    return size_t(std::strtoull(w->c_str(), nullptr, 10));
  };
  m.imported.accept = [&](int32_t position, const std::string& uniqueId) {
    auto w = writeOf(position);
    if (!w) return;
    const cv::ScriptRecord& rec = m.imported.records[size_t(position)];
    WriteOutcome o;
    o.uid = uniqueId.empty() ? rec.uniqueId : uniqueId;
    o.cleansed.assign(slots, "");
    for (size_t i = 0; i < rows.size(); ++i) {
      const int slot = m.slotOfRow[i];
      if (slot >= 0) o.cleansed[size_t(slot)] = canonical(map_.slots[size_t(slot)].type, valueOf(rec.cleansed, rows[i].label));
    }
    for (const PieceGroup& g : m.pieces) readPieces(map_, g, valueOf(rec.cleansed, rows[g.row].label), o.cleansed);
    if (const int slot = map_.slotOfCode(kRepeatSlotCode); slot >= 0) {
      o.cleansed[size_t(slot)] = repeatTextIn(rec.cleansed);
    }
    if (auto date = tagOf(position, kDateTag)) {
      FanChild child{*date, o.uid, std::move(o.cleansed)};
      // Reported at once: the translator may write further occurrences, and the run may end before it settles.
      if (occurrences_) occurrences_(*w, {child}, true);
      splits[*w].children.push_back(std::move(child));
      return;
    }
    if (settled_) settled_(*w, std::move(o));
  };
  m.imported.reject = [&](int32_t position, int32_t status) {
    auto w = writeOf(position);
    if (!w) return;
    const std::string uid = m.imported.records[size_t(position)].uniqueId;
    const std::string error = "translator " + setup_.name + ": writing record " +
                              (uid.empty() ? std::string("(new)") : uid) + " failed with code " + std::to_string(status);
    failures_.push_back(error);
    if (tagOf(position, kDateTag)) {
      ++splits[*w].failed;
      return;
    }
    WriteOutcome o;
    o.kind = WriteOutcome::Kind::kFailed;
    o.error = error;
    if (settled_) settled_(*w, std::move(o));
  };
  m.imported.occurrences = [&](const cv::ScriptRecord& rec) { return occurrenceRecords(rec); };
  m.imported.phase = cv::kCleansePhase;
  m.cancelled = setup_.cancelled;
  auto pass = runPass(false, newStamp);
  m.imported.accept = nullptr;
  m.imported.reject = nullptr;
  m.imported.occurrences = nullptr;
  for (auto& [w, split] : splits) {
    WriteOutcome o;
    o.fanned = true;
    o.occurrences = std::move(split.children);
    o.occurrenceFailures = split.failed;
    if (settled_) settled_(w, std::move(o));
  }
  m.imported.reset();
  m.series.clear();
  return pass;
}

bool TranslatorSide::holdsRepeats() const {
  for (const auto& f : setup_.list.fields) {
    if (::strcasecmp(f.label.c_str(), "_repBasic") == 0) return true;
  }
  return false;
}

void TranslatorSide::close() {
  Impl& m = *impl_;
  if (m.beginEnv) {
    (void)m.entries[3](m.beginEnv.get());
    m.beginEnv.reset();
  }
  m.summary.reset();
  for (platform::module::Handle* h : {&m.messages, &m.store, &m.module}) {
    if (*h) platform::module::free(*h);
    *h = nullptr;
  }
}

}  // namespace cvengine::sync
