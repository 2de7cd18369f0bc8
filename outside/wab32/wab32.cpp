// File: outside/wab32/wab32.cpp
// WAB32.DLL: the address-book library over the stand-in's store (fixture.h). WABOpen hands out the address
// book and the buffer object; the personal address book is the one container, its entries the store's.
//
// Each call that a test may make fail asks the fault rules of the control store first (call "wab.<Name>",
// subject the entry id as upper-case hex where there is one): a bare action answers MAPI_E_CALL_FAILED, a
// number answers that value. Then the fault switch (outside/common/fault_switch.h, stand-in "wab32") counts
// it among all of those calls, and the store writes (a SaveChanges or DeleteEntries that reaches the store)
// among the writes: a failed call or write answers MAPI_E_CALL_FAILED; a kill ends the process before the
// store changes or after it changed and before the caller hears of it. Calls that change the store are
// journalled with their result.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outside/common/fault_switch.h"
#include "outside/wab32/api.h"
#include "outside/wab32/fixture.h"
#include "platform/base/export.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

NIMBO_MODULE_INFO("WAB32.DLL")

namespace {

using namespace outside::wab32;
namespace com = platform::com;

constexpr size_t kMaxText = 1u << 20;       // longest text read from a caller's pointer
constexpr uint32_t kMaxValues = 1u << 16;   // most values, tags or list elements taken in one call
constexpr uint32_t kMaxBuffer = 1u << 28;   // largest buffer handed out

// ---- Buffers: AllocateBuffer roots with AllocateMore chains ----------------------------------------------

struct Buffers {
  std::mutex lock;
  std::map<void*, std::vector<void*>> roots;  // root -> buffers chained to it
  std::map<void*, void*> rootOf;              // chained buffer -> its root
};
Buffers& buffers() {
  static Buffers* b = new Buffers;
  return *b;
}

void* allocate(uint32_t cb) {
  if (cb > kMaxBuffer) return nullptr;
  void* p = std::calloc(1, cb == 0 ? 1 : cb);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(buffers().lock);
  buffers().roots[p];
  return p;
}
void* allocateMore(uint32_t cb, void* parent) {
  if (cb > kMaxBuffer) return nullptr;
  Buffers& b = buffers();
  std::lock_guard<std::mutex> g(b.lock);
  void* root = nullptr;
  if (b.roots.count(parent)) root = parent;
  else if (auto it = b.rootOf.find(parent); it != b.rootOf.end()) root = it->second;
  if (!root) return nullptr;
  void* p = std::calloc(1, cb == 0 ? 1 : cb);
  if (!p) return nullptr;
  b.roots[root].push_back(p);
  b.rootOf[p] = root;
  return p;
}
bool freeChain(void* p) {
  Buffers& b = buffers();
  std::lock_guard<std::mutex> g(b.lock);
  auto it = b.roots.find(p);
  if (it == b.roots.end()) return false;
  for (void* c : it->second) {
    b.rootOf.erase(c);
    std::free(c);
  }
  b.roots.erase(it);
  std::free(p);
  return true;
}
bool isChained(void* p) {
  std::lock_guard<std::mutex> g(buffers().lock);
  return buffers().rootOf.count(p) != 0;
}

char* copyText(std::string_view s, void* parent) {
  char* out = static_cast<char*>(allocateMore(static_cast<uint32_t>(s.size() + 1), parent));
  if (out) std::memcpy(out, s.data(), s.size());
  return out;
}

// ---- The store of the current home -----------------------------------------------------------------------

struct State {
  std::recursive_mutex lock;
  std::unique_ptr<Fixture> store;
  std::string home;
  std::string homeKey;  // the variables the platform home is made from, when the store was opened
  outside::RuleWatch rules;  // the calls the store's fault rules name
};
State& state() {
  static State* s = new State;
  return *s;
}

// The variables that decide the platform home: while they stay the same, so does the home (and the store).
std::string homeKey() {
  std::string key;
  for (const char* name : {"NIMBO_HOME", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    key += v ? v : "";
    key += '\0';
  }
  return key;
}

Fixture* store() {
  State& s = state();
  std::string key = homeKey();
  if (s.store && s.homeKey == key) return s.store.get();
  platform::Home h = platform::Home::current();
  s.homeKey = key;
  if (!s.store || s.home != h.path()) {
    s.rules.reset();
    s.store.reset();
    auto opened = Fixture::open(h);
    if (!opened) {
      std::fprintf(stderr, "WAB32.DLL: cannot open its store: %s\n", opened.error().text().c_str());
      return nullptr;
    }
    s.store = std::make_unique<Fixture>(std::move(*opened));
    s.home = h.path();
  }
  return s.store.get();
}

outside::FaultSwitch& faultSwitch() {
  static outside::FaultSwitch* sw = new outside::FaultSwitch("wab32");
  return *sw;
}

// The answer of a fault rule or of the fault switch for call, if one applies.
std::optional<HRESULT> fault(const char* call, std::string_view subject) {
  Fixture* f = store();
  if (!f) return MAPI_E_CALL_FAILED;
  // Without a rule for the call there is nothing to take, nor without one of the switch anything to count: the
  // rules are read again only when another connection changed the store, so the hot read paths cost no look.
  outside::RuleWatch& rules = state().rules;
  rules.refresh(f->control());
  if (rules.names(call)) {
    auto action = f->faults().take(call, subject);
    if (action && *action) {
      if ((*action)->value.empty()) return MAPI_E_CALL_FAILED;
      auto n = (*action)->number();
      return n ? static_cast<HRESULT>(static_cast<uint32_t>(*n)) : MAPI_E_CALL_FAILED;
    }
  }
  if (faultSwitch().failsCall(rules.names(outside::kFaultCallRule) ? &f->control() : nullptr, call))
    return MAPI_E_CALL_FAILED;
  return std::nullopt;
}

HRESULT journal(const char* call, std::string_view subject, const std::string& args, HRESULT result) {
  if (Fixture* f = store()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(result));
    auto added = f->journal().add(call, subject, args, buf);
    if (!added) std::fprintf(stderr, "WAB32.DLL: cannot journal %s: %s\n", call, added.error().text().c_str());
  }
  return result;
}

// Before each store write: the fault switch may fail it or end the process; after it, end the process.
bool writeFails(const char* call) {
  Fixture* f = store();
  if (f) state().rules.refresh(f->control());
  return faultSwitch().beforeWrite(f && state().rules.names(outside::kFaultWriteRule) ? &f->control() : nullptr, call);
}
void afterWrite() { faultSwitch().afterWrite(); }

HRESULT storeFailure(const platform::Error& e, const char* what) {
  std::fprintf(stderr, "WAB32.DLL: %s: %s\n", what, e.text().c_str());
  return MAPI_E_CALL_FAILED;
}

uint64_t fileTime(int64_t unixSeconds) {
  return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
}

// Fills one value of an answer; strings and bytes go into buffers chained to parent. false when memory ran out.
bool fill(SPropValue& out, uint32_t tag, const Value& v, void* parent) {
  out.ulPropTag = tag;
  switch (propType(tag)) {
    case PT_I2: out.Value.i = static_cast<int16_t>(std::get<int64_t>(v)); return true;
    case PT_LONG: out.Value.l = static_cast<int32_t>(std::get<int64_t>(v)); return true;
    case PT_SYSTIME: out.Value.ft = static_cast<uint64_t>(std::get<int64_t>(v)); return true;
    case PT_STRING8: return (out.Value.lpszA = copyText(std::get<std::string>(v), parent)) != nullptr;
    case PT_BINARY: {
      const std::string& s = std::get<std::string>(v);
      out.Value.bin.cb = static_cast<uint32_t>(s.size());
      out.Value.bin.lpb = static_cast<uint8_t*>(allocateMore(static_cast<uint32_t>(s.size()), parent));
      if (!out.Value.bin.lpb) return false;
      std::memcpy(out.Value.bin.lpb, s.data(), s.size());
      return true;
    }
    case PT_MV_STRING8: {
      const auto& list = std::get<std::vector<std::string>>(v);
      out.Value.MVszA.cValues = static_cast<uint32_t>(list.size());
      out.Value.MVszA.lppszA =
          static_cast<char**>(allocateMore(static_cast<uint32_t>(sizeof(char*) * list.size()), parent));
      if (!out.Value.MVszA.lppszA) return false;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!(out.Value.MVszA.lppszA[i] = copyText(list[i], parent))) return false;
      }
      return true;
    }
    default: return false;
  }
}

void notFound(SPropValue& out, uint32_t tag) {
  out.ulPropTag = propTag(PT_ERROR, propId(tag));
  out.Value.err = MAPI_E_NOT_FOUND;
}

// A caller's value as the store keeps it; nullopt for a type the store does not keep or a bad pointer.
std::optional<Value> valueOf(const SPropValue& in) {
  auto text = [](const char* p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return std::string(p, strnlen(p, kMaxText));
  };
  switch (propType(in.ulPropTag)) {
    case PT_I2: return Value{static_cast<int64_t>(in.Value.i)};
    case PT_LONG: return Value{static_cast<int64_t>(in.Value.l)};
    case PT_SYSTIME: return Value{static_cast<int64_t>(in.Value.ft)};
    case PT_STRING8: {
      auto t = text(in.Value.lpszA);
      if (!t) return std::nullopt;
      return Value{*t};
    }
    case PT_BINARY:
      if (in.Value.bin.cb > kMaxText || (in.Value.bin.cb && !in.Value.bin.lpb)) return std::nullopt;
      return Value{std::string(reinterpret_cast<const char*>(in.Value.bin.lpb), in.Value.bin.cb)};
    case PT_MV_STRING8: {
      if (in.Value.MVszA.cValues > kMaxValues || (in.Value.MVszA.cValues && !in.Value.MVszA.lppszA)) return std::nullopt;
      std::vector<std::string> list;
      for (uint32_t i = 0; i < in.Value.MVszA.cValues; ++i) {
        auto t = text(in.Value.MVszA.lppszA[i]);
        if (!t) return std::nullopt;
        list.push_back(*t);
      }
      return Value{std::move(list)};
    }
    default: return std::nullopt;
  }
}

bool computed(uint32_t tag) {
  return tag == PR_ENTRYID || tag == PR_OBJECT_TYPE || tag == PR_CREATION_TIME || tag == PR_LAST_MODIFICATION_TIME;
}

// Answers GetProps (and a table row) over props plus the computed ones.
HRESULT answerProps(const SPropTagArray* tags, const Props& props, uint32_t* count, SPropValue** out) {
  if (!tags || !count || !out || tags->cValues > kMaxValues || (tags->cValues && !tags->aulPropTag)) {
    return MAPI_E_INVALID_PARAMETER;
  }
  *out = nullptr;
  *count = 0;
  auto* values = static_cast<SPropValue*>(allocate(static_cast<uint32_t>(sizeof(SPropValue) * tags->cValues)));
  if (!values) return MAPI_E_NOT_ENOUGH_MEMORY;
  bool errors = false;
  for (uint32_t i = 0; i < tags->cValues; ++i) {
    uint32_t tag = tags->aulPropTag[i];
    auto it = props.find(tag);
    if (it == props.end() || !fitsType(tag, it->second)) {
      notFound(values[i], tag);
      errors = true;
    } else if (!fill(values[i], tag, it->second, values)) {
      freeChain(values);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  *out = values;
  *count = tags->cValues;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// ---- Objects ----------------------------------------------------------------------------------------------

class WabObject final : public com::Object<WabObject, IWABObject> {
 public:
  HRESULT AllocateBuffer(uint32_t cb, void** out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = allocate(cb);
    return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
  }
  HRESULT AllocateMore(uint32_t cb, void* parent, void** out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!parent) return MAPI_E_INVALID_PARAMETER;
    *out = allocateMore(cb, parent);
    if (*out) return S_OK;
    return cb > kMaxBuffer ? MAPI_E_NOT_ENOUGH_MEMORY : MAPI_E_INVALID_PARAMETER;
  }
  HRESULT FreeBuffer(void* buffer) override {
    if (!buffer) return S_OK;
    if (freeChain(buffer)) return S_OK;
    // A chained buffer goes with its root; anything else was never handed out.
    return isChained(buffer) ? S_OK : MAPI_E_INVALID_PARAMETER;
  }
};

// An entry opened or being made: its properties as they were at opening, with the changes made since.
class MailUser final : public com::Object<MailUser, IMailUser> {
 public:
  MailUser(Id id, uint32_t type, Props props, bool modify, int64_t created = 0, int64_t modified = 0)
      : id_(std::move(id)), type_(type), props_(std::move(props)), modify_(modify), created_(created),
        modified_(modified) {}

  HRESULT GetProps(const SPropTagArray* tags, uint32_t, uint32_t* count, SPropValue** out) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    Props all = props_;
    if (!id_.empty()) {
      all[PR_ENTRYID] = id_;
      if (saved_) {
        if (Fixture* f = store()) {
          if (auto t = f->times(id_)) {
            created_ = t->first;
            modified_ = t->second;
          }
        }
        saved_ = false;
      }
      all[PR_CREATION_TIME] = static_cast<int64_t>(fileTime(created_));
      all[PR_LAST_MODIFICATION_TIME] = static_cast<int64_t>(fileTime(modified_));
    }
    all[PR_OBJECT_TYPE] = static_cast<int64_t>(type_);
    return answerProps(tags, all, count, out);
  }
  HRESULT SetProps(uint32_t count, const SPropValue* values, SPropProblemArray** problems) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (problems) *problems = nullptr;
    if (count > kMaxValues || (count && !values)) return MAPI_E_INVALID_PARAMETER;
    if (!modify_) return MAPI_E_NO_ACCESS;
    if (auto f = fault("wab.SetProps", subject())) return *f;
    Props changed = props_;
    for (uint32_t i = 0; i < count; ++i) {
      if (computed(values[i].ulPropTag)) continue;  // kept by the library, never set
      std::optional<Value> v = valueOf(values[i]);
      if (!v.has_value()) return MAPI_E_INVALID_PARAMETER;
      changed.insert_or_assign(values[i].ulPropTag, *v);
    }
    props_ = std::move(changed);
    return S_OK;
  }
  HRESULT DeleteProps(const SPropTagArray* tags, SPropProblemArray** problems) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (problems) *problems = nullptr;
    if (!tags || tags->cValues > kMaxValues || (tags->cValues && !tags->aulPropTag)) return MAPI_E_INVALID_PARAMETER;
    if (!modify_) return MAPI_E_NO_ACCESS;
    for (uint32_t i = 0; i < tags->cValues; ++i) props_.erase(tags->aulPropTag[i]);
    return S_OK;
  }
  HRESULT SaveChanges(uint32_t) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!modify_) return MAPI_E_NO_ACCESS;
    if (auto f = fault("wab.SaveChanges", subject())) return journal("wab.SaveChanges", subject(), "", *f);
    Fixture* s = store();
    if (!s) return MAPI_E_CALL_FAILED;
    if (id_.empty()) {
      auto made = s->newId();
      if (!made) return storeFailure(made.error(), "SaveChanges");
      id_ = *made;
    } else {
      auto type = s->typeOf(id_);
      if (!type) return storeFailure(type.error(), "SaveChanges");
      if (!*type) return journal("wab.SaveChanges", subject(), "", MAPI_E_NOT_FOUND);  // deleted meanwhile
    }
    if (writeFails("wab.SaveChanges")) return journal("wab.SaveChanges", subject(), "", MAPI_E_CALL_FAILED);
    auto saved = s->save(id_, type_, props_);
    if (!saved) return storeFailure(saved.error(), "SaveChanges");
    afterWrite();
    saved_ = true;  // the times are read again when next asked
    return journal("wab.SaveChanges", subject(), "", S_OK);
  }

 private:
  std::string subject() const { return id_.empty() ? std::string("new") : idText(id_); }
  Id id_;  // empty until a new entry is saved
  uint32_t type_;
  Props props_;
  bool modify_;
  int64_t created_, modified_;  // seconds since 1970, as read at opening
  bool saved_ = false;
};

// The container's entries as they were when the table was made.
// The contents table: the entries listed when it was made, in listing order. Their stored properties are read
// (every entry's, in one query) only once a row asks for a column beyond the entry id and the object type: a
// client that lists the ids to walk the contacts one by one reads nothing else, and the whole book decoded at
// each listing was most of a listing's cost.
class Table final : public com::Object<Table, IMAPITable> {
 public:
  explicit Table(std::vector<std::pair<Id, uint32_t>> entries) : entries_(std::move(entries)) {}

  HRESULT SetColumns(const SPropTagArray* columns, uint32_t) override {
    if (!columns || columns->cValues > kMaxValues || (columns->cValues && !columns->aulPropTag)) {
      return MAPI_E_INVALID_PARAMETER;
    }
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return S_OK;
  }
  HRESULT SeekRow(uint32_t bookmark, int32_t rowCount, int32_t* sought) override {
    if (bookmark != BOOKMARK_BEGINNING) return MAPI_E_NO_SUPPORT;
    int64_t to = rowCount < 0 ? 0 : std::min<int64_t>(rowCount, static_cast<int64_t>(entries_.size()));
    pos_ = static_cast<size_t>(to);
    if (sought) *sought = static_cast<int32_t>(to);
    return S_OK;
  }
  HRESULT QueryRows(int32_t rowCount, uint32_t, SRowSet** rows) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!rows || rowCount <= 0) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    if (auto f = fault("wab.QueryRows", "")) return *f;
    if (!props_ && pos_ < entries_.size() && std::any_of(columns_.begin(), columns_.end(), [](uint32_t t) {
          return t != PR_ENTRYID && t != PR_OBJECT_TYPE;
        })) {
      Fixture* s = store();
      if (!s) return MAPI_E_CALL_FAILED;
      auto all = s->readAll();
      if (!all) return storeFailure(all.error(), "QueryRows");
      props_.emplace();
      for (auto& [id, entry] : *all) props_->emplace(id, std::move(entry.props));
    }
    const SPropTagArray cols{static_cast<uint32_t>(columns_.size()), columns_.data()};
    std::vector<SRow> got;
    while (pos_ < entries_.size() && got.size() < static_cast<size_t>(rowCount)) {
      const auto& [id, type] = entries_[pos_++];
      Props props;
      if (props_) {
        auto stored = props_->find(id);
        if (stored != props_->end()) props = stored->second;
      }
      props[PR_ENTRYID] = id;
      props[PR_OBJECT_TYPE] = static_cast<int64_t>(type);
      SRow row{0, 0, nullptr};
      HRESULT hr = answerProps(&cols, props, &row.cValues, &row.lpProps);
      if (FAILED(hr)) {
        for (SRow& r : got) freeChain(r.lpProps);
        return hr;
      }
      got.push_back(row);
    }
    auto* set = static_cast<SRowSet*>(allocate(sizeof(SRowSet)));
    SRow* array = got.empty() ? nullptr : static_cast<SRow*>(allocateMore(static_cast<uint32_t>(sizeof(SRow) * got.size()), set));
    if (!set || (!got.empty() && !array)) {
      for (SRow& r : got) freeChain(r.lpProps);
      if (set) freeChain(set);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    set->cRows = static_cast<uint32_t>(got.size());
    set->aRow = array;
    for (size_t i = 0; i < got.size(); ++i) array[i] = got[i];
    *rows = set;
    return S_OK;
  }

 private:
  std::vector<std::pair<Id, uint32_t>> entries_;
  std::optional<std::map<Id, Props>> props_;  // every entry's stored properties, once a column needs them
  std::vector<uint32_t> columns_;
  size_t pos_ = 0;
};

class Container final : public com::Object<Container, IABContainer> {
 public:
  HRESULT GetProps(const SPropTagArray* tags, uint32_t, uint32_t* count, SPropValue** out) override {
    Props p{{PR_DISPLAY_NAME, std::string("Personal Address Book")},
            {PR_ENTRYID, kPabId},
            {PR_OBJECT_TYPE, static_cast<int64_t>(MAPI_ABCONT)}};
    return answerProps(tags, p, count, out);
  }
  HRESULT SetProps(uint32_t, const SPropValue*, SPropProblemArray** problems) override {
    if (problems) *problems = nullptr;
    return MAPI_E_NO_ACCESS;
  }
  HRESULT DeleteProps(const SPropTagArray*, SPropProblemArray** problems) override {
    if (problems) *problems = nullptr;
    return MAPI_E_NO_ACCESS;
  }
  HRESULT SaveChanges(uint32_t) override { return MAPI_E_NO_ACCESS; }

  HRESULT GetContentsTable(uint32_t, IMAPITable** table) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!table) return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    Fixture* s = store();
    if (!s) return MAPI_E_CALL_FAILED;
    auto all = s->entries();
    if (!all) return storeFailure(all.error(), "GetContentsTable");
    *table = Table::make(std::move(*all)).detach();
    return S_OK;
  }
  HRESULT CreateEntry(uint32_t cbTemplate, const uint8_t*, uint32_t, IMAPIProp** entry) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!entry) return MAPI_E_INVALID_PARAMETER;
    *entry = nullptr;
    if (auto f = fault("wab.CreateEntry", "")) return journal("wab.CreateEntry", "", "", *f);
    if (cbTemplate != 0) return MAPI_E_NO_SUPPORT;  // only the mail-user template exists
    *entry = static_cast<IMailUser*>(MailUser::make(Id(), MAPI_MAILUSER, Props{}, true).detach());
    return S_OK;
  }
  HRESULT DeleteEntries(const SBinaryArray* entries, uint32_t) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!entries || entries->cValues > kMaxValues || (entries->cValues && !entries->lpbin)) {
      return MAPI_E_INVALID_PARAMETER;
    }
    std::string first = entries->cValues && entries->lpbin[0].lpb
                            ? idText(std::string_view(reinterpret_cast<const char*>(entries->lpbin[0].lpb),
                                                      std::min<uint32_t>(entries->lpbin[0].cb, kMaxText)))
                            : std::string();
    if (auto f = fault("wab.DeleteEntries", first)) return journal("wab.DeleteEntries", first, "", *f);
    Fixture* s = store();
    if (!s) return MAPI_E_CALL_FAILED;
    int removed = 0;
    if (writeFails("wab.DeleteEntries")) return journal("wab.DeleteEntries", first, "", MAPI_E_CALL_FAILED);
    for (uint32_t i = 0; i < entries->cValues; ++i) {
      const SBinary& b = entries->lpbin[i];
      if (!b.lpb || b.cb == 0 || b.cb > kMaxText) continue;
      auto r = s->remove(Id(reinterpret_cast<const char*>(b.lpb), b.cb));
      if (!r) return storeFailure(r.error(), "DeleteEntries");
      removed += *r ? 1 : 0;
    }
    afterWrite();
    return journal("wab.DeleteEntries", first, "removed=" + std::to_string(removed), S_OK);
  }
};

class AddrBook final : public com::Object<AddrBook, IAddrBook> {
 public:
  HRESULT GetPAB(uint32_t* cb, uint8_t** entryId) override {
    if (!cb || !entryId) return MAPI_E_INVALID_PARAMETER;
    *entryId = static_cast<uint8_t*>(allocate(static_cast<uint32_t>(kPabId.size())));
    if (!*entryId) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(*entryId, kPabId.data(), kPabId.size());
    *cb = static_cast<uint32_t>(kPabId.size());
    return S_OK;
  }
  HRESULT OpenEntry(uint32_t cbEntryId, const uint8_t* entryId, const IID*, uint32_t flags, uint32_t* objectType,
                    IUnknown** object) override {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!objectType || !object) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    if (cbEntryId == 0 || !entryId || cbEntryId > kMaxText) return MAPI_E_INVALID_ENTRYID;
    Id id(reinterpret_cast<const char*>(entryId), cbEntryId);
    if (auto f = fault("wab.OpenEntry", idText(id))) return *f;
    if (id == kPabId) {
      *objectType = MAPI_ABCONT;
      *object = static_cast<IABContainer*>(Container::make().detach());
      return S_OK;
    }
    Fixture* s = store();
    if (!s) return MAPI_E_CALL_FAILED;
    auto entry = s->read(id);
    if (!entry) return storeFailure(entry.error(), "OpenEntry");
    if (!*entry) return MAPI_E_NOT_FOUND;
    Fixture::Entry& e = **entry;
    *objectType = e.type;
    *object = static_cast<IMailUser*>(
        MailUser::make(id, e.type, std::move(e.props), (flags & MAPI_MODIFY) != 0, e.created, e.modified).detach());
    return S_OK;
  }
};

}  // namespace

extern "C" NIMBO_EXPORT HRESULT WABOpen(IAddrBook** addrBook, IWABObject** wabObject, WabParam* param, uint32_t) {
  if (!addrBook || !wabObject) return E_INVALIDARG;
  *addrBook = nullptr;
  *wabObject = nullptr;
  std::lock_guard<std::recursive_mutex> g(state().lock);
  const uint32_t flags = param ? param->ulFlags : 0;
  char args[32];
  std::snprintf(args, sizeof args, "flags=0x%08X", flags);
  if (param && param->cbSize != sizeof(WabParam)) return journal("wab.WABOpen", "", args, E_INVALIDARG);
  if (auto f = fault("wab.WABOpen", "")) return journal("wab.WABOpen", "", args, *f);
  if (!store()) return MAPI_E_CALL_FAILED;
  *addrBook = AddrBook::make().detach();
  *wabObject = WabObject::make().detach();
  return journal("wab.WABOpen", "", args, S_OK);
}
