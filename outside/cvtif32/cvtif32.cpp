// File: outside/cvtif32/cvtif32.cpp
// CVTIF32.DLL, the record-store stand-in: the ordinals of outside/cvtif32/api.h over a backend attached to
// each session context. Every call is journalled in <home>/outside/cvtif32/control.db as "cvtif.<name>" and
// asks the fault rules first: "result=<n>" answers n instead of the normal behaviour; "omit" hides the entry
// from the ordinal look-up while the rule stands. AcceptOutcome is the record store's write: the shared fault
// switch (NIMBO_FAULT="cvtif32:write=<n>:kill-before|kill-after") ends the process before the nth outcome is
// accepted or right after its backend took it, whatever backend is attached, so a test can cut a run there.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "outside/common/control.h"
#include "outside/common/fault_switch.h"
#include "outside/cvtif32/api.h"
#include "platform/base/export.h"
#include "platform/base/home.h"
#include "platform/module/module.h"

using outside::cvtif32::Backend;
using outside::cvtif32::ScriptRecord;
namespace cv = outside::cvtif32;

namespace {

// What AcceptOutcome answers when the fault switch fails it: the store could not record the outcome.
constexpr int32_t kAcceptFailed = 4013;

std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

std::map<void*, Backend*>& sessions() {
  static std::map<void*, Backend*> s;
  return s;
}

outside::Control* control() { return outside::Control::ofCurrentHome("cvtif32", "CVTIF32.DLL"); }

std::string text(const char* t) { return t != nullptr ? t : "(none)"; }

// One call: its fault, its backend and its journal row. The texts of the call (its subject and arguments) are
// made only when they are used: a quiet session (the engine's) neither journals nor asks the fault rules, and
// its runs make millions of calls.
class Call {
 public:
  template <typename Texts>
  Call(void* ctx, const char* name, Texts texts) : guard_(lock()) {
    auto it = sessions().find(ctx);
    backend_ = it == sessions().end() ? nullptr : it->second;
    if (backend_ != nullptr) {
      // Looked up by the name as it is: no string is made for the count of each of a run's calls.
      auto count = backend_->callCounts.find(std::string_view(name));
      if (count == backend_->callCounts.end()) count = backend_->callCounts.emplace(name, 0).first;
      ++count->second;
      if (backend_->quiet) return;
    }
    key_ = std::string("cvtif.") + name;
    std::tie(subject_, args_) = texts();
    if (outside::Control* c = control()) {
      auto taken = c->faults().take(key_, subject_);
      if (taken && *taken && (*taken)->name == "result") {
        auto n = (*taken)->number();
        if (n) forced_ = static_cast<int32_t>(*n);
      }
    }
  }
  // The answer the fault rules force, or the session's absence; nullopt: go on.
  std::optional<int32_t> early() {
    if (forced_) return done(*forced_);
    if (backend_ == nullptr) return done(cv::kNoSession);
    return std::nullopt;
  }
  Backend& b() { return *backend_; }
  int32_t done(int32_t result, const std::string& shown = {}) {
    if (backend_ != nullptr && backend_->quiet) return result;
    if (outside::Control* c = control()) {
      (void)c->journal().add(key_, subject_, args_, shown.empty() ? std::to_string(result) : std::to_string(result) + " " + shown);
    }
    return result;
  }

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  std::string key_;
  std::string subject_;
  std::string args_;
  Backend* backend_ = nullptr;
  std::optional<int32_t> forced_;
};

#define CVTIF_BEGIN(name, subject, args)                                                    \
  Call call(ctx, name, [&] { return std::pair<std::string, std::string>(subject, args); }); \
  if (auto e = call.early()) return *e;                                                     \
  Backend& b = call.b();                                                                    \
  (void)b

// True while puts in the cleanse pass go to a record split off from the current one (its cleansed image was
// closed by a PutRecord); a counted record is never split.
bool Splitting(const Backend& b) { return b.phase == cv::kCleansePhase && b.held() && b.closedAt == b.position; }

// Moves to `position`; a split-off record not yet put is dropped with the record it came from.
void MoveTo(Backend& b, int32_t position) {
  if (Splitting(b) && b.assembling) {
    b.pending = ScriptRecord{};
    b.assembling = false;
  }
  b.closedAt = -1;
  b.position = position;
}

// The outcome of a record split off from one with `flags`: a new item, written only where its record is.
uint32_t SplitOutcome(uint32_t flags) {
  if (flags & (0x2 | 0x8)) return flags & (0x2 | 0x8);
  return (flags & 0x10) ? 0x8 : 0x1;
}

// Where puts go: in the cleanse pass the current record's cleansed image, or the record split off from it; else
// the record being assembled.
cv::Image* PutTarget(Backend& b) {
  if (b.phase == cv::kCleansePhase && !Splitting(b)) {
    ScriptRecord* r = b.current();
    return r ? &r->cleansed : nullptr;
  }
  if (!b.assembling) {
    b.pending = ScriptRecord{};
    b.assembling = true;
  }
  return &b.pending.cleansed;
}

int32_t Put(Call& call, Backend& b, const char* name, const char* value, int32_t length) {
  cv::Image* image = PutTarget(b);
  if (image == nullptr || name == nullptr || length < 0 || (value == nullptr && length > 0)) return call.done(cv::kNoSession);
  (*image)[name] = std::string(value != nullptr ? value : "", static_cast<size_t>(length));
  return call.done(0);
}

const cv::Image* ImageOf(Backend& b, int32_t mode) {
  // While an export assembles a record, its own values (what it has put so far) are the ones it reads back.
  if (mode == 15 && b.assembling && b.phase != cv::kCleansePhase) return &b.pending.cleansed;
  ScriptRecord* r = b.current();
  if (r == nullptr) return nullptr;
  return mode == 15 ? &r->cleansed : &r->incoming;
}

// The value of name in image, or null; no copy is made (a run reads every field of every record).
const std::string* Find(const cv::Image* image, const char* name) {
  if (image == nullptr || name == nullptr) return nullptr;
  auto it = image->find(name);
  return it == image->end() ? nullptr : &it->second;
}
// Hands out the value of name in image (empty when it has none) through the backend's buffer.
void HandOut(Backend& b, const cv::Image* image, const char* name) {
  const std::string* v = Find(image, name);
  if (v != nullptr)
    b.handedOut = *v;
  else
    b.handedOut.clear();
}

// --- the operations ---

int32_t AcceptOutcome(void* ctx, const char* uniqueId) {
  CVTIF_BEGIN("AcceptOutcome", text(uniqueId), "");
  static outside::FaultSwitch faults("cvtif32");
  // Only the environment's switch: the control store's rules are asked by the call itself.
  if (faults.beforeWrite(nullptr, "AcceptOutcome")) return call.done(kAcceptFailed);
  b.accepted.push_back(uniqueId != nullptr ? uniqueId : "");
  if (b.held()) b.onAccept(b.position, b.accepted.back());
  faults.afterWrite();
  return call.done(0);
}
int32_t Close(void* ctx) {
  CVTIF_BEGIN("Close", "", "");
  return call.done(0);
}
int32_t Create(void* ctx, void* instance, int32_t fieldCount) {
  CVTIF_BEGIN("Create", "", "count=" + std::to_string(fieldCount) + (instance ? " instance" : ""));
  b.fieldCount = fieldCount;
  b.defined.clear();
  return call.done(0);
}
int32_t DefFieldN(void* ctx, int32_t fieldNumber, int32_t zero) {
  CVTIF_BEGIN("DefFieldN", std::to_string(fieldNumber), "zero=" + std::to_string(zero));
  if (fieldNumber < 0 || fieldNumber >= static_cast<int32_t>(b.layout.size())) return call.done(cv::kNoSession);
  b.defined.push_back(b.layout[static_cast<size_t>(fieldNumber)]);
  return call.done(0);
}
int32_t EndLoad(void* ctx) {
  CVTIF_BEGIN("EndLoad", "", "");
  size_t planned = 0;
  for (ScriptRecord& r : b.records) {
    if (!r.put) continue;
    r.put = false;
    if (b.planned.empty()) continue;
    r.outcome = b.planned.front();
    b.planned.erase(b.planned.begin());
    ++planned;
  }
  for (ScriptRecord& r : b.records) r.splitOff = false;
  MoveTo(b, -1);
  return call.done(0, "planned=" + std::to_string(planned));
}
int32_t ExportEnd(void* ctx) {
  CVTIF_BEGIN("ExportEnd", "", "");
  return call.done(0);
}
int32_t ExportInit(void* ctx) {
  CVTIF_BEGIN("ExportInit", "", "");
  return call.done(0);
}
int32_t FanItem(void* ctx, int32_t split) {
  CVTIF_BEGIN("FanItem", "", "split=" + std::to_string(split));
  ScriptRecord* r = b.current();
  if (r == nullptr) return call.done(cv::kNoMoreRecords);
  b.fanned.emplace_back(r->uniqueId, split);
  std::vector<ScriptRecord> add;
  if (split == 1 && b.held()) add = b.takeReplacements(b.position);
  if (!add.empty()) {
    b.records.erase(b.records.begin() + b.position);
    MoveTo(b, b.position - 1);
    for (auto& a : add) b.records.push_back(std::move(a));
  }
  return call.done(0);
}
int32_t FieldChanged(void* ctx, const char* name) {
  CVTIF_BEGIN("FieldChanged", text(name), "");
  ScriptRecord* r = b.current();
  if (r == nullptr || name == nullptr) return call.done(-1);
  return call.done(r->changed.count(name) ? 1 : 0);
}
int32_t GetAndCopyField(void* ctx, const char* name, int32_t mode, int32_t* length, char* buffer) {
  CVTIF_BEGIN("GetAndCopyField", text(name), "mode=" + std::to_string(mode) + " length=" + std::to_string(length ? *length : -1));
  const cv::Image* image = ImageOf(b, mode);
  if (image == nullptr) return call.done(cv::kNoMoreRecords);
  if (length == nullptr || *length < 0 || (buffer == nullptr && *length > 0)) return call.done(cv::kNoSession);
  const std::string* found = Find(image, name);
  const std::string_view v = found != nullptr ? std::string_view(*found) : std::string_view();
  const size_t room = static_cast<size_t>(*length);
  const size_t n = v.size() < room ? v.size() : room;
  if (n > 0) std::memcpy(buffer, v.data(), n);
  if (n < room) buffer[n] = '\0';
  *length = static_cast<int32_t>(n);
  return call.done(n < v.size() ? cv::kCut : 0);
}
int32_t GetField(void* ctx, const char* name, int32_t mode, int32_t* length, const char** value) {
  CVTIF_BEGIN("GetField", text(name), "mode=" + std::to_string(mode));
  ScriptRecord* r = b.current();
  if (r == nullptr) return call.done(cv::kNoMoreRecords);
  if (name == nullptr || length == nullptr || value == nullptr) return call.done(cv::kNoSession);
  if (mode == 1 && ::strcasecmp(name, "_UniqueID") == 0) {
    b.handedOut = r->uniqueId;
  } else if (mode == 1 && ::strcasecmp(name, "_RecordID") == 0) {
    b.handedOut = r->recordId;
  } else {
    HandOut(b, &r->incoming, name);
  }
  *value = b.handedOut.c_str();
  *length = static_cast<int32_t>(b.handedOut.size());
  return call.done(0);
}
int32_t GetOutcome(void* ctx, uint32_t* outcome) {
  CVTIF_BEGIN("GetOutcome", "", "");
  ScriptRecord* r = b.current();
  if (r == nullptr) return call.done(cv::kNoMoreRecords);
  if (outcome == nullptr) return call.done(cv::kNoSession);
  *outcome = r->outcome;
  return call.done(0, "outcome=" + std::to_string(r->outcome));
}
int32_t HowManyRecords(void* ctx, int32_t* count) {
  CVTIF_BEGIN("HowManyRecords", "", "");
  if (count == nullptr) return call.done(cv::kNoSession);
  *count = b.total();
  return call.done(0, "count=" + std::to_string(*count));
}
int32_t ImportEnd(void* ctx) {
  CVTIF_BEGIN("ImportEnd", "", "");
  return call.done(0);
}
int32_t ImportInit(void* ctx) {
  CVTIF_BEGIN("ImportInit", "", "");
  MoveTo(b, -1);
  return call.done(0);
}
int32_t InitRecord(void* ctx) {
  CVTIF_BEGIN("InitRecord", "", "");
  b.pending = ScriptRecord{};
  b.assembling = true;
  return call.done(0);
}
int32_t ItemIsRecurring(void* ctx) {
  CVTIF_BEGIN("ItemIsRecurring", "", "");
  ScriptRecord* r = b.current();
  if (r == nullptr) return call.done(cv::kNoMoreRecords);
  return call.done(r->recurring ? 1 : 0);
}
// The next record; the cleanse pass passes over the records split off in it.
int32_t Next(Backend& b) {
  const int32_t held = static_cast<int32_t>(b.records.size());
  int32_t next = b.position + 1;
  while (b.phase == cv::kCleansePhase && next < held && b.records[size_t(next)].splitOff) ++next;
  if (next >= b.total()) {
    MoveTo(b, b.total());
    return cv::kNoMoreRecords;
  }
  MoveTo(b, next);
  return 0;
}
int32_t NextRecord(void* ctx) {
  CVTIF_BEGIN("NextRecord", "", "");
  return call.done(Next(b));
}
int32_t PutField(void* ctx, const char* name, const char* value, int32_t length) {
  CVTIF_BEGIN("PutField", text(name), "length=" + std::to_string(length));
  return Put(call, b, name, value, length);
}
int32_t PutFieldEx(void* ctx, const char* name, const char* value, int32_t length, int32_t flag, int32_t zero) {
  CVTIF_BEGIN("PutFieldEx", text(name),
              "length=" + std::to_string(length) + " flag=" + std::to_string(flag) + " zero=" + std::to_string(zero));
  return Put(call, b, name, value, length);
}
int32_t PutRecord(void* ctx) {
  CVTIF_BEGIN("PutRecord", "", "");
  if (b.phase != cv::kCleansePhase || Splitting(b)) {
    if (!b.assembling) b.pending = ScriptRecord{};
    if (b.phase == cv::kCleansePhase) {
      b.pending.splitOff = true;
      b.pending.outcome = SplitOutcome(b.records[size_t(b.position)].outcome);
    } else {
      b.pending.put = true;
    }
    b.records.push_back(std::move(b.pending));
    b.pending = ScriptRecord{};
    b.assembling = false;
  } else if (b.held()) {
    b.closedAt = b.position;
    b.pending = ScriptRecord{};
    b.assembling = false;
  }
  return call.done(0);
}
int32_t ReadNextRecord(void* ctx) {
  CVTIF_BEGIN("ReadNextRecord", "", "");
  return call.done(Next(b));
}
int32_t ReadRecord(void* ctx) {
  CVTIF_BEGIN("ReadRecord", "", "");
  if (b.position < 0) Next(b);
  return call.done(b.current() != nullptr ? 0 : cv::kNoMoreRecords);
}
int32_t RejectOutcome(void* ctx, int32_t status) {
  CVTIF_BEGIN("RejectOutcome", "", "status=" + std::to_string(status));
  ScriptRecord* r = b.current();
  b.rejected.emplace_back(r ? r->uniqueId : std::string(), status);
  if (b.held()) b.onReject(b.position, status);
  return call.done(0);
}
int32_t SetPositionAboveTopRecord(void* ctx) {
  CVTIF_BEGIN("SetPositionAboveTopRecord", "", "");
  MoveTo(b, -1);
  return call.done(0);
}
int32_t SetReconcile(void* ctx, int32_t mode) {
  CVTIF_BEGIN("SetReconcile", "", "mode=" + std::to_string(mode));
  b.reconcile = mode;
  return call.done(0);
}
int32_t StartNextPhase(void* ctx, int32_t phase) {
  CVTIF_BEGIN("StartNextPhase", "", "phase=" + std::to_string(phase));
  MoveTo(b, -1);
  b.phase = phase;
  return call.done(0);
}
int32_t GetField2(void* ctx, const char* name, int32_t mode, uint32_t flags, int32_t type, int32_t* length,
                  const char** value) {
  CVTIF_BEGIN("GetField2", text(name),
              "mode=" + std::to_string(mode) + " flags=" + std::to_string(flags) + " type=" + std::to_string(type));
  ScriptRecord* r = b.current();
  if (r == nullptr) return call.done(cv::kNoMoreRecords);
  if (name == nullptr || length == nullptr || value == nullptr || *length < 0) return call.done(cv::kNoSession);
  HandOut(b, &r->cleansed, name);
  int32_t result = 0;
  if (b.handedOut.size() > static_cast<size_t>(*length)) {
    b.handedOut.resize(static_cast<size_t>(*length));
    result = cv::kCut;
  }
  *value = b.handedOut.c_str();
  *length = static_cast<int32_t>(b.handedOut.size());
  return call.done(result);
}
int32_t Log(void* ctx, int32_t kind, int32_t step, const char* line) {
  CVTIF_BEGIN("Log", text(line), "kind=" + std::to_string(kind) + " step=" + std::to_string(step));
  b.log.push_back(line != nullptr ? line : "");
  return call.done(0);
}

struct Row {
  uint16_t ordinal;
  const char* name;
  void* address;
};

#define CVTIF_ROW(ord, fn) {ord, #fn, reinterpret_cast<void*>(&fn)}
const Row kRows[] = {
    CVTIF_ROW(1, AcceptOutcome),   CVTIF_ROW(3, Close),          CVTIF_ROW(5, Create),
    CVTIF_ROW(7, DefFieldN),       CVTIF_ROW(8, EndLoad),        CVTIF_ROW(9, ExportEnd),
    CVTIF_ROW(10, ExportInit),     CVTIF_ROW(11, FanItem),       CVTIF_ROW(13, FieldChanged),
    CVTIF_ROW(14, GetAndCopyField), CVTIF_ROW(15, GetField),     CVTIF_ROW(18, GetOutcome),
    CVTIF_ROW(21, HowManyRecords), CVTIF_ROW(22, ImportEnd),     CVTIF_ROW(23, ImportInit),
    CVTIF_ROW(25, InitRecord),     CVTIF_ROW(26, ItemIsRecurring), CVTIF_ROW(28, NextRecord),
    CVTIF_ROW(30, PutField),       CVTIF_ROW(31, PutFieldEx),    CVTIF_ROW(32, PutRecord),
    CVTIF_ROW(33, ReadNextRecord), CVTIF_ROW(34, ReadRecord),    CVTIF_ROW(37, RejectOutcome),
    CVTIF_ROW(40, SetPositionAboveTopRecord), CVTIF_ROW(41, SetReconcile), CVTIF_ROW(42, StartNextPhase),
    CVTIF_ROW(49, GetField2),      CVTIF_ROW(50, Log),
};

// True while an "omit" rule stands for the entry. While a quiet (counting) session is attached the rules are not
// asked: a look-up costs a query of the control store, and such a session makes millions of calls.
bool Omitted(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  for (const auto& [ctx, backend] : sessions()) {
    if (backend->quiet) return false;
  }
  outside::Control* c = control();
  if (c == nullptr) return false;
  auto rules = c->faults().rules();
  if (!rules) return false;
  const std::string key = std::string("cvtif.") + name;
  for (const auto& r : *rules) {
    if (r.call == key && r.action.name == "omit") return true;
  }
  return false;
}

}  // namespace

NIMBO_MODULE_INFO("CVTIF32.DLL")
// A session's backend belongs to the caller that began it, and lives no longer than the caller's hold on this
// library. The last free ends every session still open, so a library that stays mapped (a process may keep a
// freed library loaded) never reaches a backend its owner has destroyed since.
NIMBO_MODULE_DETACH() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  sessions().clear();
}

extern "C" {

NIMBO_EXPORT void* nimboOrdinal(uint16_t ordinal) {
  for (const Row& row : kRows) {
    if (row.ordinal == ordinal) return Omitted(row.name) ? nullptr : row.address;
  }
  return nullptr;
}

NIMBO_EXPORT int32_t CvtifSessionBegin(void* ctx, Backend* backend) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (backend == nullptr) {
    sessions().erase(ctx);
  } else {
    sessions()[ctx] = backend;
  }
  return 0;
}

NIMBO_EXPORT int32_t CvtifSessionEnd(void* ctx) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  sessions().erase(ctx);
  return 0;
}

}  // extern "C"
