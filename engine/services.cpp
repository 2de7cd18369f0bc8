// The engine-side COM objects that connectors call.
#include "engine/services.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "connectors/common/codes.h"
#include "connectors/common/shim.h"
#include "translator/runtime/repeat_object.h"

namespace cvengine {

namespace com = platform::com;
using com::ComPtr;
using connectors::Answer;
using connectors::Shim;

namespace {

// A missing storage value: "not found".
constexpr HRESULT kHrNoValue = HRESULT_FROM_WIN32(platform::errc::kNotFound);
// A stored text that is no number, read as a number.
constexpr HRESULT kHrNotANumber = HRESULT_FROM_WIN32(platform::errc::kBadFormat);

// Maps a null C string to "" so log entries, labels and map lookups never hold or compare a null
// pointer.
const char* orEmpty(const char* s) { return s ? s : ""; }

// The base of every engine object: one reference count (com::Object) and the hub's refusal switch for this
// object's QueryInterface.
template <typename Derived, typename... I>
class EngineObject : public com::Object<Derived, I...> {
 public:
  // The hub may be null, and QueryInterface then skips the refusal check; self_ names which engine
  // object this is when the hub's refusal list is consulted.
  EngineObject(std::shared_ptr<ServiceHub> hub, ServiceObject self) : hub_(std::move(hub)), self_(self) {}

  // A refusal listed in the hub for this object and iid answers E_NOINTERFACE with a null *out
  // before the base lookup runs. IUnknown is never refused, so identity queries keep working; a
  // null out goes straight to the base.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out && hub_ && iid != IUnknown::kIid && hub_->refused(self_, iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return com::Object<Derived, I...>::QueryInterface(iid, out);
  }

 protected:
  std::shared_ptr<ServiceHub> hub_;
  ServiceObject self_;
};

// An object that answers IUnknown only: the identifiers the engine hands out without an interface here.
class Placeholder final : public com::Object<Placeholder, IUnknown> {};

// Hands out obj's interface iid in *out, or E_NOINTERFACE and null.
template <typename T>
HRESULT handOut(T* obj, const GUID& iid, IUnknown** out) {
  // Callers set *out to null before calling, so this early return still leaves the caller's
  // pointer null.
  if (!obj) return E_NOINTERFACE;
  // The reference QueryInterface adds for *out is what keeps a freshly made object alive once the
  // caller's temporary ComPtr lets go of its own.
  return obj->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// Detaching hands the reference taken by make() to the caller. out is not checked here; each
// caller checks it first.
HRESULT placeholder(IUnknown** out) {
  *out = static_cast<IUnknown*>(Placeholder::make().detach());
  return S_OK;
}

// Turns a storage backend error into the HRESULT the connector sees.
HRESULT storageFailure(const platform::Error& e) { return com::hresultOf(e); }

// ---- Error log ----------------------------------------------------------------------------------------------

class ErrorLog final : public EngineObject<ErrorLog, Shim<ErrorLog, IErrorLog>, Shim<ErrorLog, ILegacyErrorLog>> {
 public:
  // Registers as kErrorLog, so hub refusals for that object govern which of the two log interfaces
  // QueryInterface offers.
  explicit ErrorLog(std::shared_ptr<ServiceHub> hub) : EngineObject(std::move(hub), ServiceObject::kErrorLog) {}

  // Plain errors and warnings carry no message id or HRESULT, always answer S_OK and leave the
  // last message id unchanged.
  Answer doLogError(const char* file, int32_t line, const char* text) {
    return record(LogEntry::Kind::kError, file, line, text, 0, S_OK, S_OK);
  }
  Answer doLogWarning(const char* file, int32_t line, const char* text) {
    return record(LogEntry::Kind::kWarning, file, line, text, 0, S_OK, S_OK);
  }
  // Reports the id stored by the last doLogErrorCode or doLogErrorText call.
  Answer doGetLastMessageId(int32_t* id) {
    if (!id) return E_POINTER;
    *id = hub_->lastMessageId();
    return S_OK;
  }
  Answer doLogErrorCode(const char* file, int32_t line, int32_t id, HRESULT hr) {
    // An id of 0 with S_OK reports nothing wrong, so it is kept as a trace entry, and logResult
    // then answers S_OK.
    bool trace = id == 0 && hr == S_OK;
    // Stored even when id is 0, so a trace call resets the last message id to 0.
    hub_->setLastMessageId(id);
    // Code entries have no text; record stores them with "" through orEmpty.
    return record(trace ? LogEntry::Kind::kTrace : LogEntry::Kind::kCode, file, line, nullptr, id, hr, logResult(id, hr));
  }
  Answer doLogErrorText(const char* file, int32_t line, const char* text, int32_t id, HRESULT hr) {
    hub_->setLastMessageId(id);
    return record(LogEntry::Kind::kText, file, line, text, id, hr, logResult(id, hr));
  }

 private:
  // Appends the entry to the hub's log before calling the onLog hook, so the hook already sees it
  // in the log. The computed result is passed back unchanged as the caller's answer.
  HRESULT record(LogEntry::Kind kind, const char* file, int32_t line, const char* text, int32_t id, HRESULT hr,
                 HRESULT result) {
    LogEntry e{kind, orEmpty(file), line, orEmpty(text), id, hr, result};
    hub_->log().push_back(e);
    if (hub_->onLog) hub_->onLog(e);
    return result;
  }
};

// ---- Storage ------------------------------------------------------------------------------------------------

class StorageObject final
    : public EngineObject<StorageObject, Shim<StorageObject, IEngineStorage>, Shim<StorageObject, IProfileValues>> {
 public:
  // scope_ prefixes every key this object reads or writes; sub-storages extend it with "/name".
  StorageObject(std::shared_ptr<ServiceHub> hub, std::string scope)
      : EngineObject(std::move(hub), ServiceObject::kStorage), scope_(std::move(scope)) {}

  // IEngineStorage: values of section "".
  Answer doGetText(const char* key, char* buffer, int32_t* length) {
    if (!key || !length) return E_POINTER;
    std::optional<StoredValue> v;
    // read fails with E_UNEXPECTED when the hub has no storage, with the backend's error, or with
    // kHrNoValue when the key is absent. On success v is set, so dereferencing it below is safe.
    if (HRESULT hr = read("", key, &v); FAILED(hr)) return hr;
    std::string text = v->asText();
    // Keeps needed = size + 1 within int32 range.
    if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_OUTOFMEMORY;
    int32_t needed = static_cast<int32_t>(text.size()) + 1;
    // Size query: a null buffer or a too-small *length gets the needed size including the NUL and
    // kHrBufferTooSmall. For text "abc", needed is 4, so a caller passing length 3 gets 4 back and
    // retries.
    if (!buffer || *length < needed) {
      *length = needed;
      return connectors::kHrBufferTooSmall;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *length = needed - 1;
    return S_OK;
  }
  Answer doGetInt(const char* key, int32_t* value) { return getInt("", key, value); }
  Answer doSetText(const char* key, const char* value, int32_t length) { return setText("", key, value, length); }
  Answer doSetInt(const char* key, int32_t value) { return setInt("", key, value); }

  // IProfileValues.
  Answer doGetText(const char* section, const char* key, char** value, int32_t* length) {
    if (!section || !key || !value) return E_POINTER;
    *value = nullptr;
    if (length) *length = 0;
    std::optional<StoredValue> v;
    if (HRESULT hr = read(section, key, &v); FAILED(hr)) return hr;
    std::string text = v->asText();
    // The caller owns this copy, unlike the borrowed pointers the field objects hand out.
    char* copy = com::taskStrDup(text);
    if (!copy) return E_OUTOFMEMORY;
    *value = copy;
    // Clamped to INT32_MAX and excluding the NUL.
    if (length) *length = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    return S_OK;
  }
  Answer doGetInt(const char* section, const char* key, int32_t* value) {
    // The section is checked here because the shared helpers accept any section; the
    // IEngineStorage methods always pass "".
    if (!section) return E_POINTER;
    return getInt(section, key, value);
  }
  Answer doSetText(const char* section, const char* key, const char* value, int32_t length) {
    if (!section) return E_POINTER;
    return setText(section, key, value, length);
  }
  Answer doSetInt(const char* section, const char* key, int32_t value) {
    if (!section) return E_POINTER;
    return setInt(section, key, value);
  }
  Answer doGetSubStorage(const char* name, IProfileValues** out) {
    if (!name || !out) return E_POINTER;
    *out = nullptr;
    // An empty name is rejected, so no scope ends in a bare "/".
    if (!*name) return E_INVALIDARG;
    // The scope nests: scope "main" and name "x" give "main/x", and a further "y" under it gives
    // "main/x/y".
    auto sub = StorageObject::make(hub_, scope_ + "/" + name);
    // Goes through EngineObject's QueryInterface as kStorage, so a hub refusal of IProfileValues
    // makes this fail with E_NOINTERFACE. The local ComPtr releases its reference on return,
    // leaving *out as the only one.
    return sub->QueryInterface(IProfileValues::kIid, reinterpret_cast<void**>(out));
  }

 private:
  HRESULT read(const char* section, const char* key, std::optional<StoredValue>* out) {
    if (!hub_->storage()) return E_UNEXPECTED;
    // The result distinguishes a failed lookup (error) from a successful lookup that found nothing
    // (empty optional).
    auto v = hub_->storage()->get(scope_, section, key);
    if (!v) return storageFailure(v.error());
    if (!*v) return kHrNoValue;
    *out = std::move(*v);
    return S_OK;
  }
  HRESULT getInt(const char* section, const char* key, int32_t* value) {
    if (!key || !value) return E_POINTER;
    std::optional<StoredValue> v;
    if (HRESULT hr = read(section, key, &v); FAILED(hr)) return hr;
    auto n = v->asNumber();
    // Non-numeric text and numbers outside int32 both give kHrNotANumber rather than wrapping: a
    // stored 3000000000 fails instead of turning negative.
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return kHrNotANumber;
    *value = static_cast<int32_t>(*n);
    return S_OK;
  }
  HRESULT write(const char* section, const char* key, const StoredValue& value) {
    if (!hub_->storage()) return E_UNEXPECTED;
    auto r = hub_->storage()->set(scope_, section, key, value);
    return r ? S_OK : storageFailure(r.error());
  }
  HRESULT setText(const char* section, const char* key, const char* value, int32_t length) {
    if (!key) return E_POINTER;
    // Exactly length bytes are stored, embedded NULs included; value "hello" with length 3 stores
    // "hel".
    if (length < 0) return E_INVALIDARG;
    // A null value is accepted only with length 0, and then stores empty text.
    if (!value && length > 0) return E_POINTER;
    return write(section, key, StoredValue::ofText(std::string(value ? value : "", static_cast<size_t>(length))));
  }
  HRESULT setInt(const char* section, const char* key, int32_t value) {
    if (!key) return E_POINTER;
    // Stored as a number; doGetText later renders it through asText.
    return write(section, key, StoredValue::ofNumber(value));
  }

  std::string scope_;
};

// ---- Field, field list, repeat ------------------------------------------------------------------------------

class FieldObject final : public com::Object<FieldObject, Shim<FieldObject, IField>> {
 public:
  // refCon_ starts as the row's index, and a mapIndex of -1 means unmapped.
  FieldObject(const connectors::table::Field& row, int32_t mapIndex)
      : row_(row), mapIndex_(mapIndex), refCon_(row.index) {}

  // The text getters return a pointer into this object's own string, not a copy, valid while the
  // object lives and until that string is next set.
  Answer doGetLabel(char** out) { return text(row_.label, out); }
  Answer doSetRefCon(int32_t v) { refCon_ = v; return S_OK; }
  Answer doGetRefCon(int32_t* out) { return put(refCon_, out); }
  Answer doGetName(char** out) { return text(row_.name, out); }
  Answer doGetDataType(int32_t* out) { return put(static_cast<int32_t>(row_.type), out); }
  Answer doGetAttributes(int32_t* out) { return put(static_cast<int32_t>(row_.attributes), out); }
  Answer doGetMapCode(int32_t* out) { return put(row_.mapCode, out); }
  Answer doGetMaxLength(int32_t* out) { return put(maxLength_, out); }
  // Mapped is derived from mapIndex_ and not stored: any index of 0 or more counts as mapped.
  Answer doGetMapped(uint8_t* out) {
    if (!out) return E_POINTER;
    *out = mapIndex_ >= 0 ? 1 : 0;
    return S_OK;
  }
  Answer doGetMapIndex(int32_t* out) { return put(mapIndex_, out); }
  Answer doSetLabel(const char* v) { return setText(row_.label, v); }
  Answer doSetName(const char* v) { return setText(row_.name, v); }
  Answer doSetDataType(int32_t v) {
    // The type is kept in a char, so only 0 to 0x7F is accepted.
    if (v < 0 || v > 0x7F) return E_INVALIDARG;
    row_.type = static_cast<char>(v);
    return S_OK;
  }
  // A negative value is kept as its bit pattern in the unsigned attributes.
  Answer doSetAttributes(int32_t v) { row_.attributes = static_cast<uint32_t>(v); return S_OK; }
  Answer doSetMapCode(int32_t v) { row_.mapCode = v; return S_OK; }
  Answer doSetMaxLength(int32_t v) { maxLength_ = v; return S_OK; }
  Answer doSetMapIndex(int32_t v) { mapIndex_ = v; return S_OK; }
  // callMap_ is an opaque pointer-sized value; this object never dereferences it.
  Answer doGetCallMapPtr(intptr_t* out) {
    if (!out) return E_POINTER;
    *out = callMap_;
    return S_OK;
  }
  Answer doSetCallMapPtr(intptr_t v) { callMap_ = v; return S_OK; }

  // Resets only per-run data (refcon back to the given index, unmapped, no call map); label, name,
  // type, attributes, map code and max length stay.
  void clearData(int32_t index) {
    refCon_ = index;
    mapIndex_ = -1;
    callMap_ = 0;
  }

 private:
  static HRESULT put(int32_t v, int32_t* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  static HRESULT text(const std::string& s, char** out) {
    if (!out) return E_POINTER;
    *out = const_cast<char*>(s.c_str());
    return S_OK;
  }
  static HRESULT setText(std::string& s, const char* v) {
    if (!v) return E_POINTER;
    s = v;
    return S_OK;
  }

  connectors::table::Field row_;
  int32_t mapIndex_ = -1;
  int32_t maxLength_ = 0;
  int32_t refCon_ = 0;
  intptr_t callMap_ = 0;
};

class FieldListObject final : public com::Object<FieldListObject, Shim<FieldListObject, IFieldList>> {
 public:
  explicit FieldListObject(const connectors::table::FieldList& list) {
    // Every row starts unmapped.
    for (const connectors::table::Field& f : list.fields) fields_.push_back(FieldObject::make(f, -1));
  }

  // Reads the other list only through IField, so any implementation can be copied. The copy is
  // built aside and swapped in only after every field is read, so a failure leaves this list
  // unchanged. Max length and call map are not carried over and start at 0.
  Answer doSetFieldList(IFieldList* other) {
    if (!other) return E_POINTER;
    int32_t n = 0;
    if (HRESULT hr = other->GetSize(&n); FAILED(hr)) return hr;
    std::vector<ComPtr<FieldObject>> copy;
    for (int32_t i = 0; i < n; ++i) {
      ComPtr<IField> f;
      if (HRESULT hr = other->GetField(i, f.put()); FAILED(hr)) return hr;
      // The 1-based position i + 1 is only the fallback index; rowOf replaces it with the other
      // field's RefCon when that call succeeds.
      copy.push_back(FieldObject::make(rowOf(f.get(), i + 1), mapIndexOf(f.get())));
    }
    fields_ = std::move(copy);
    return S_OK;
  }
  Answer doGetSize(int32_t* out) {
    if (!out) return E_POINTER;
    *out = static_cast<int32_t>(fields_.size());
    return S_OK;
  }
  Answer doEmpty() {
    fields_.clear();
    return S_OK;
  }
  Answer doSetSize(int32_t n) {
    // Sizes above 4096 are rejected.
    if (n < 0 || n > 4096) return E_INVALIDARG;
    while (fields_.size() > static_cast<size_t>(n)) fields_.pop_back();
    // New blank fields are numbered by their 1-based position: growing from 2 to 4 adds fields
    // with index 3 and 4.
    while (fields_.size() < static_cast<size_t>(n)) {
      connectors::table::Field blank;
      blank.index = static_cast<int32_t>(fields_.size()) + 1;
      fields_.push_back(FieldObject::make(blank, -1));
    }
    return S_OK;
  }
  // Sets each field's map index to the position of the field with the same label in other, else -1.
  Answer doRemapByLabel(IFieldList* other) {
    if (!other) return E_POINTER;
    int32_t n = 0;
    if (HRESULT hr = other->GetSize(&n); FAILED(hr)) return hr;
    // Maps a label to its 0-based position in other. emplace keeps the first position when labels
    // repeat, and entries whose GetField or GetLabel fails are left out.
    std::map<std::string, int32_t> byLabel;
    for (int32_t i = 0; i < n; ++i) {
      ComPtr<IField> f;
      char* label = nullptr;
      if (SUCCEEDED(other->GetField(i, f.put())) && SUCCEEDED(f->GetLabel(&label)) && label) byLabel.emplace(label, i);
    }
    for (auto& f : fields_) {
      char* label = nullptr;
      // A null label is looked up as "", which matches only an other-field labelled "".
      f->GetLabel(&label);
      auto it = byLabel.find(orEmpty(label));
      f->SetMapIndex(it == byLabel.end() ? -1 : it->second);
    }
    return S_OK;
  }
  Answer doInitFieldData(int32_t i) {
    // i is 0-based, and the refcon becomes its 1-based position i + 1.
    if (i < 0 || static_cast<size_t>(i) >= fields_.size()) return E_INVALIDARG;
    fields_[i]->clearData(i + 1);
    return S_OK;
  }
  Answer doGetField(int32_t i, IField** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= fields_.size()) return E_INVALIDARG;
    // Hands out another reference to the same FieldObject, so changes made through it show in this
    // list.
    return fields_[i]->QueryInterface(IField::kIid, reinterpret_cast<void**>(out));
  }

 private:
  // Each getter is optional: one that fails leaves the row's default. Strings are copied at once
  // because GetLabel and GetName may return borrowed pointers.
  static connectors::table::Field rowOf(IField* f, int32_t index) {
    connectors::table::Field row;
    char* s = nullptr;
    int32_t n = 0;
    row.index = index;
    if (SUCCEEDED(f->GetLabel(&s))) row.label = orEmpty(s);
    if (SUCCEEDED(f->GetName(&s))) row.name = orEmpty(s);
    if (SUCCEEDED(f->GetDataType(&n))) row.type = static_cast<char>(n);
    if (SUCCEEDED(f->GetAttributes(&n))) row.attributes = static_cast<uint32_t>(n);
    if (SUCCEEDED(f->GetMapCode(&n))) row.mapCode = n;
    if (SUCCEEDED(f->GetRefCon(&n))) row.index = n;
    return row;
  }
  static int32_t mapIndexOf(IField* f) {
    int32_t n = -1;
    return SUCCEEDED(f->GetMapIndex(&n)) ? n : -1;
  }

  std::vector<ComPtr<FieldObject>> fields_;
};

class RepeatObject final : public com::Object<RepeatObject, Shim<RepeatObject, IRepeat>> {
 public:
// Each use defines an int32 getter and setter pair for one member, with no range checks.
#define NIMBO_REPEAT_VALUE(Name, member)                                   \
  Answer doGet##Name(int32_t* out) {                                       \
    if (!out) return E_POINTER;                                            \
    *out = member;                                                         \
    return S_OK;                                                           \
  }                                                                        \
  Answer doSet##Name(int32_t v) {                                          \
    member = v;                                                            \
    return S_OK;                                                           \
  }
  NIMBO_REPEAT_VALUE(RepeatType, type_)
  NIMBO_REPEAT_VALUE(StartDate, start_)
  NIMBO_REPEAT_VALUE(EndDate, end_)
  NIMBO_REPEAT_VALUE(Frequency, frequency_)
  NIMBO_REPEAT_VALUE(NumDaysToRepeat, numDays_)
  NIMBO_REPEAT_VALUE(DayOfMonth, dayOfMonth_)
  NIMBO_REPEAT_VALUE(Month, month_)
  NIMBO_REPEAT_VALUE(DayOfWeek, dayOfWeek_)
  NIMBO_REPEAT_VALUE(WeekOfMonth, weekOfMonth_)
#undef NIMBO_REPEAT_VALUE

  Answer doSetDayPattern(const int16_t* v) { return copyIn(v, days_); }
  // The patterns have fixed lengths (7 days, 12 months, 6 weeks); the caller's arrays must hold at
  // least that many elements.
  Answer doGetDayPattern(int16_t* out) { return copyOut(days_, out); }
  Answer doSetMonthPattern(const int16_t* v) { return copyIn(v, months_); }
  Answer doGetMonthPattern(int16_t* out) { return copyOut(months_, out); }
  Answer doSetWeekPattern(const int16_t* v) { return copyIn(v, weeks_); }
  Answer doGetWeekPattern(int16_t* out) { return copyOut(weeks_, out); }
  // Replaces the whole exclusion list; at most 100000 dates, and a null pointer is allowed only
  // for 0 dates.
  Answer doSetExclusionDates(int32_t n, const int32_t* dates) {
    if (n < 0 || n > 100000) return E_INVALIDARG;
    if (n > 0 && !dates) return E_POINTER;
    exclusions_.assign(dates, dates + n);
    return S_OK;
  }
  Answer doGetExclusionDates(int32_t* n, int32_t** dates) {
    if (!n || !dates) return E_POINTER;
    // A separate copy, so a later SetExclusionDates does not move the buffer the caller holds. An
    // empty list answers 0 and a null pointer.
    handedOut_ = exclusions_;  // engine-owned until the next call
    *n = static_cast<int32_t>(handedOut_.size());
    *dates = handedOut_.empty() ? nullptr : handedOut_.data();
    return S_OK;
  }
  Answer doSetStartDateField(const char* v) { return setText(startField_, v); }
  Answer doGetStartDateField(char** out) { return getText(startField_, out); }
  Answer doSetEndDateField(const char* v) { return setText(endField_, v); }
  Answer doGetEndDateField(char** out) { return getText(endField_, out); }
  // The occurrence after nStartDate (-1: the first), by the translator runtime's rules; an invalid
  // repetition gives E_INVALIDARG.
  Answer doGetNextDate(int32_t nStartDate, int32_t* pnNextDate) {
    if (!pnNextDate) return E_POINTER;
    translator::RepeatRecord record;
    // The record is filled from this object's current values, so every setter call made before
    // this one counts; a read failure is E_UNEXPECTED.
    if (translator::ReadRepeatObject(this, record) != 0) return E_UNEXPECTED;
    int32_t current = nStartDate, next = 0;
    if (translator::NextOccurrence(record, current, next) != 0) return E_INVALIDARG;
    *pnNextDate = next;
    return S_OK;
  }

 private:
  template <size_t N>
  static HRESULT copyIn(const int16_t* v, std::array<int16_t, N>& to) {
    if (!v) return E_POINTER;
    std::copy(v, v + N, to.begin());
    return S_OK;
  }
  template <size_t N>
  static HRESULT copyOut(const std::array<int16_t, N>& from, int16_t* out) {
    if (!out) return E_POINTER;
    std::copy(from.begin(), from.end(), out);
    return S_OK;
  }
  static HRESULT setText(std::string& s, const char* v) {
    if (!v) return E_POINTER;
    s = v;
    return S_OK;
  }
  static HRESULT getText(const std::string& s, char** out) {
    if (!out) return E_POINTER;
    *out = const_cast<char*>(s.c_str());
    return S_OK;
  }

  // end_ starts at -1 and every other value at 0.
  int32_t type_ = 0, start_ = 0, end_ = -1, frequency_ = 0, numDays_ = 0, dayOfMonth_ = 0, month_ = 0;
  int32_t dayOfWeek_ = 0, weekOfMonth_ = 0;
  std::array<int16_t, 7> days_{};
  std::array<int16_t, 12> months_{};
  std::array<int16_t, 6> weeks_{};
  std::vector<int32_t> exclusions_, handedOut_;
  std::string startField_, endField_;
};

// ---- Context, sections, session, queries, folders -----------------------------------------------------------

class Context final : public EngineObject<Context, Shim<Context, IConnectorContext>> {
 public:
  explicit Context(std::shared_ptr<ServiceHub> hub) : EngineObject(std::move(hub), ServiceObject::kContext) {}

  // Every getter reads the hub's current section state at call time, not a copy taken when the
  // context was made.
  Answer doGetSectionType(int32_t* out) { return put(hub_->section().sectionType, out); }
  Answer doGetSectionSubType(int32_t* out) { return put(hub_->section().subType, out); }
  // Borrowed pointer into the hub's section, valid until its data file string changes.
  Answer doGetDataFile(char** out) {
    if (!out) return E_POINTER;
    *out = const_cast<char*>(hub_->section().dataFile.c_str());
    return S_OK;
  }
  // All six values are replaced together.
  Answer doSetShortValues(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e, uint16_t f) {
    hub_->section().shortValues = {a, b, c, d, e, f};
    return S_OK;
  }
  // Always reports 0.
  Answer doGetOpenFlag(int32_t* out) { return put(0, out); }
  Answer doWantsField(const char* label, int32_t* out) {
    if (!label || !out) return E_POINTER;
    const SectionState& s = hub_->section();
    *out = s.recordIsAdd || s.writeDelta.count(label) ? 1 : 0;
    return S_OK;
  }
  // A value from the target image wins; a label that is a field of the section but has no value
  // gives ""; any other label is E_INVALIDARG. Returned pointers are borrowed.
  Answer doGetFieldText(const char* label, char** out) {
    if (!label || !out) return E_POINTER;
    *out = nullptr;
    SectionState& s = hub_->section();
    auto it = s.targetImage.find(label);
    if (it != s.targetImage.end()) {
      *out = const_cast<char*>(it->second.c_str());
      return S_OK;
    }
    for (const connectors::table::Field& f : s.fields.fields) {
      if (f.label == label) {
        *out = const_cast<char*>("");
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  Answer doGetFieldCount(int32_t* out) { return put(static_cast<int32_t>(hub_->section().fields.fields.size()), out); }
  Answer doGetFieldByIndex(int32_t i, IField** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const SectionState& s = hub_->section();
    const auto& rows = s.fields.fields;
    if (i < 0 || static_cast<size_t>(i) >= rows.size()) return E_INVALIDARG;
    // The side driver's object of that row, the one it reads and writes with; without a driver (tests of
    // the services alone) a new object per call.
    if (s.fieldObjects && static_cast<size_t>(i) < s.fieldObjects->size() && (*s.fieldObjects)[static_cast<size_t>(i)]) {
      IField* f = (*s.fieldObjects)[static_cast<size_t>(i)].get();
      // The caller receives its own reference to the shared object.
      f->AddRef();
      *out = f;
      return S_OK;
    }
    *out = makeField(rows[static_cast<size_t>(i)], -1).detach();
    return S_OK;
  }

 private:
  static HRESULT put(int32_t v, int32_t* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  std::vector<ComPtr<IField>> fields_;
};

class SectionInfo final : public com::Object<SectionInfo, Shim<SectionInfo, ISectionInfo>> {
 public:
  // Keeps a copy of the section, so later changes to the hub's list do not reach it.
  explicit SectionInfo(connectors::table::Section s) : s_(std::move(s)) {}
  Answer doGetSectionType(int32_t* out) { return put(s_.type, out); }
  Answer doGetSectionSubType(int32_t* out) { return put(s_.subType, out); }
  // Writes at most 63 characters and a NUL into the caller's buffer *out.
  Answer doGetSectionName(char** out) {
    // *out must point to the caller's buffer, which needs room for 64 bytes.
    if (!out || !*out) return E_POINTER;
    size_t n = std::min<size_t>(s_.name.size(), 63);
    std::memcpy(*out, s_.name.data(), n);
    (*out)[n] = '\0';
    return S_OK;
  }

 private:
  static HRESULT put(int32_t v, int32_t* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  connectors::table::Section s_;
};

class SectionServices final : public EngineObject<SectionServices, Shim<SectionServices, ISectionServices>> {
 public:
  explicit SectionServices(std::shared_ptr<ServiceHub> hub) : EngineObject(std::move(hub), ServiceObject::kSectionServices) {}
  Answer doGetSystemText(char** out) {
    if (!out) return E_POINTER;
    *out = const_cast<char*>(hub_->section().systemText.c_str());
    return S_OK;
  }
  Answer doGetSectionInfo(int32_t type, int32_t subType, ISectionInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The first section with a matching type and subtype is used.
    for (const connectors::table::Section& s : hub_->section().sections) {
      if (s.type == type && s.subType == subType) {
        *out = SectionInfo::make(s).detach();
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
};

// Not an EngineObject, so hub refusals never apply to its QueryInterface; the same holds for the
// query, options, table, folder and lookup objects below.
class SessionInfo final : public com::Object<SessionInfo, Shim<SessionInfo, ISessionInfo>> {
 public:
  explicit SessionInfo(std::shared_ptr<ServiceHub> hub) : hub_(std::move(hub)) {}
  Answer doGetSessionMode(int32_t* out) {
    if (!out) return E_POINTER;
    *out = hub_->sessionMode;
    return S_OK;
  }
  Answer doGetUnattended(uint8_t* out) {
    if (!out) return E_POINTER;
    *out = hub_->unattended ? 1 : 0;
    return S_OK;
  }

 private:
  std::shared_ptr<ServiceHub> hub_;
};

class QueryFieldsInfo final : public com::Object<QueryFieldsInfo, Shim<QueryFieldsInfo, IQueryFieldsInfo>> {
 public:
  // The reason is fixed when the object is made, from the hub's queryReason at that moment.
  explicit QueryFieldsInfo(int32_t reason) : reason_(reason) {}
  Answer doGetReason(int32_t* out) {
    if (!out) return E_POINTER;
    *out = reason_;
    return S_OK;
  }

 private:
  int32_t reason_;
};

class OptionsInfo final : public com::Object<OptionsInfo, Shim<OptionsInfo, IOptionsInfo>> {
 public:
  // The window value is copied in at creation.
  explicit OptionsInfo(uint32_t window) : window_(window) {}
  Answer doGetOwnerWindow(uint32_t* out) {
    if (!out) return E_POINTER;
    *out = window_;
    return S_OK;
  }

 private:
  uint32_t window_;
};

class TableServices final : public com::Object<TableServices, Shim<TableServices, ITableServices>> {};

class FolderServices final : public com::Object<FolderServices, Shim<FolderServices, IFolderServices>> {
 public:
  explicit FolderServices(std::shared_ptr<ServiceHub> hub) : hub_(std::move(hub)) {}
  Answer doGetExistingFolders(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;  // null: no existing folders, the connector may add its own
    // A placeholder that answers IUnknown only stands for existing folders when the hub says there
    // are some.
    if (hub_->existingFolders) return placeholder(out);
    return S_OK;
  }
  Answer doGetSectionType(int32_t* out) {
    if (!out) return E_POINTER;
    *out = hub_->section().sectionType;
    return S_OK;
  }

 private:
  std::shared_ptr<ServiceHub> hub_;
};

class FolderItem final : public com::Object<FolderItem, Shim<FolderItem, IFolderItem>> {
 public:
  explicit FolderItem(std::shared_ptr<ServiceHub> hub) : hub_(std::move(hub)) {}
  Answer doSetText(const char* text, int32_t id) {
    if (!text) return E_POINTER;
    // Locked ids cannot be written; any other id's text is created or overwritten.
    if (hub_->lockedItems.count(id)) return E_ACCESSDENIED;
    hub_->itemTexts[id] = text;
    return S_OK;
  }

 private:
  std::shared_ptr<ServiceHub> hub_;
};

class ItemLookup final : public com::Object<ItemLookup, Shim<ItemLookup, IItemLookup>> {
 public:
  explicit ItemLookup(std::shared_ptr<ServiceHub> hub) : hub_(std::move(hub)) {}
  // The id is ignored: every call makes a new item, and all of them write into the hub's shared
  // item texts by the id given to SetText.
  Answer doGetItem(int32_t, IFolderItem** out) {
    if (!out) return E_POINTER;
    *out = FolderItem::make(hub_).detach();
    return S_OK;
  }

 private:
  std::shared_ptr<ServiceHub> hub_;
};

// One folder of the folder list; it writes through to the hub's entry, so the list outlives no object.
class FolderObject final : public com::Object<FolderObject, Shim<FolderObject, IEngineFolder>> {
 public:
  // index_ addresses the hub's folder vector, so the object stays valid across later appends that
  // reallocate it.
  FolderObject(std::shared_ptr<ServiceHub> hub, size_t index) : hub_(std::move(hub)), index_(index) {}
  Answer doSetNumber(int32_t number) { return with([&](EngineFolder& f) { f.number = number; }); }
  // At most size bytes of name are read, up to its first NUL.
  Answer doSetName(int32_t size, const char* name) {
    // A null name or a negative size gives E_INVALIDARG.
    if (!name || size < 0) return E_INVALIDARG;
    // strnlen stops at the first NUL: size 10 with "ab" stores "ab"; size 1 stores "a".
    return with([&](EngineFolder& f) { f.name.assign(name, ::strnlen(name, static_cast<size_t>(size))); });
  }
  Answer doSetType(int32_t type) { return with([&](EngineFolder& f) { f.type = type; }); }
  Answer doSetFlags(int32_t flags) { return with([&](EngineFolder& f) { f.flags = flags; }); }

 private:
  template <typename Fn>
  HRESULT with(Fn&& fn) {
    if (index_ >= hub_->folders.size()) return E_UNEXPECTED;  // the test cleared the list
    fn(hub_->folders[index_]);
    return S_OK;
  }
  std::shared_ptr<ServiceHub> hub_;
  size_t index_;
};

class FolderList final : public com::Object<FolderList, Shim<FolderList, IEngineFolderList>> {
 public:
  explicit FolderList(std::shared_ptr<ServiceHub> hub) : hub_(std::move(hub)) {}
  Answer doAddFolder(IEngineFolder** out, int32_t* index) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Keeps the new index representable in the int32 reported to the caller.
    if (hub_->folders.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_OUTOFMEMORY;
    // A default folder is appended, and the returned object fills it in through the hub.
    hub_->folders.emplace_back();
    size_t at = hub_->folders.size() - 1;
    *out = FolderObject::make(hub_, at).detach();
    if (index) *index = static_cast<int32_t>(at);
    return S_OK;
  }

 private:
  std::shared_ptr<ServiceHub> hub_;
};

class Utility final : public EngineObject<Utility, Shim<Utility, IUtility>> {
 public:
  explicit Utility(std::shared_ptr<ServiceHub> hub) : EngineObject(std::move(hub), ServiceObject::kUtility) {}
  // The refusal check runs before dispatch, so the hub can withhold any interface here. Objects
  // handed out still pass their own QueryInterface, where ErrorLog and storage add their own
  // refusal checks.
  Answer doGetInterface(const GUID* riid, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!riid) return E_INVALIDARG;
    const GUID& iid = *riid;
    if (hub_->refused(ServiceObject::kUtility, iid)) return E_NOINTERFACE;
    // Both log interfaces come from one ErrorLog object, and each call makes a new one.
    if (iid == IErrorLog::kIid || iid == ILegacyErrorLog::kIid) return handOut(ErrorLog::make(hub_).get(), iid, out);
    if (iid == IEngineStorage::kIid) return handOut(makeStorage(hub_).get(), iid, out);
    if (iid == IItemLookup::kIid) return handOut(ItemLookup::make(hub_).get(), iid, out);
    if (iid == IFolderServices::kIid) return handOut(FolderServices::make(hub_).get(), iid, out);
    // These two are answered with an IUnknown-only placeholder.
    if (iid == connectors::kIidHandheldEngineService || iid == connectors::kIidOrganizerUtility) return placeholder(out);
    return E_NOINTERFACE;
  }
};

// One template serves every services interface; self_, not I, decides which companion interfaces
// doGetInterface offers.
template <typename I>
class Services final : public EngineObject<Services<I>, Shim<Services<I>, I>> {
  using Super = EngineObject<Services<I>, Shim<Services<I>, I>>;

 public:
  Services(std::shared_ptr<ServiceHub> hub, ServiceObject kind) : Super(std::move(hub), kind) {}

  Answer doGetInterface(const GUID* riid, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!riid) return E_INVALIDARG;
    const GUID& iid = *riid;
    auto& hub = this->hub_;
    if (hub->refused(this->self_, iid)) return E_NOINTERFACE;
    // IUtility is offered by every kind, ahead of the kind-specific ones.
    if (iid == IUtility::kIid) return handOut(makeUtility(hub).get(), iid, out);
    switch (this->self_) {
      case ServiceObject::kConnectorServices:
        if (iid == IConnectorContext::kIid) return handOut(Context::make(hub).get(), iid, out);
        if (iid == ISectionServices::kIid) return handOut(SectionServices::make(hub).get(), iid, out);
        break;
      case ServiceObject::kSessionServices:
        if (iid == ISessionInfo::kIid) return handOut(SessionInfo::make(hub).get(), iid, out);
        break;
      case ServiceObject::kQueryFieldsServices:
        // The query reason is copied now, so later changes to the hub do not reach this info
        // object.
        if (iid == IQueryFieldsInfo::kIid) return handOut(QueryFieldsInfo::make(hub->queryReason).get(), iid, out);
        break;
      case ServiceObject::kQueryFoldersServices:
        if (iid == connectors::kIidFolderQueryObject) return placeholder(out);
        if (iid == IFolderServices::kIid) return handOut(FolderServices::make(hub).get(), iid, out);
        if (iid == IItemLookup::kIid) return handOut(ItemLookup::make(hub).get(), iid, out);
        break;
      case ServiceObject::kOptionsServices:
        if (iid == IOptionsInfo::kIid) return handOut(OptionsInfo::make(hub->ownerWindow).get(), iid, out);
        break;
      case ServiceObject::kTableServices:
        if (iid == ITableServices::kIid) return handOut(TableServices::make().get(), iid, out);
        break;
      default:
        break;
    }
    return E_NOINTERFACE;
  }
};

}  // namespace

// Order matters: no error first, then every form of end-of-records, then failing HRESULTs passed
// unchanged, then an hr of 1 to 0xFFFF used as a message number, else the id. Id 12 with S_OK
// gives engineFailure(12); id 0 with hr 5 gives engineFailure(5); E_FAIL stays E_FAIL.
HRESULT logResult(int32_t id, HRESULT hr) {
  if (id == 0 && hr == S_OK) return S_OK;
  // kMsgNoMoreRecords is matched as an id, as a raw hr and as the engine info code itself, so each
  // form maps to the same answer.
  const HRESULT endOfRecords = connectors::engineInfo(connectors::kMsgNoMoreRecords);
  if (id == connectors::kMsgNoMoreRecords || hr == connectors::kMsgNoMoreRecords ||
      hr == connectors::kHrNoMoreRecords || hr == endOfRecords) {
    return endOfRecords;
  }
  if (FAILED(hr)) return hr;
  if (hr >= 1 && hr <= 0xFFFF) return connectors::engineFailure(static_cast<uint32_t>(hr));
  return connectors::engineFailure(static_cast<uint32_t>(id));
}

// Exact, case-sensitive match over the fixed names; any other name gives nullopt.
std::optional<ServiceObject> serviceObjectNamed(std::string_view name) {
  static const std::pair<const char*, ServiceObject> kNames[] = {
      {"connector", ServiceObject::kConnectorServices}, {"session", ServiceObject::kSessionServices},
      {"fields", ServiceObject::kQueryFieldsServices}, {"folders", ServiceObject::kQueryFoldersServices},
      {"options", ServiceObject::kOptionsServices}, {"table", ServiceObject::kTableServices},
      {"utility", ServiceObject::kUtility}, {"storage", ServiceObject::kStorage},
      {"errorlog", ServiceObject::kErrorLog}, {"context", ServiceObject::kContext},
      {"sections", ServiceObject::kSectionServices}};
  for (const auto& [n, o] : kNames) {
    if (name == n) return o;
  }
  return std::nullopt;
}

// Linear scan of the object and IID pairs; listing a pair twice changes nothing.
bool ServiceHub::refused(ServiceObject object, const IID& iid) const {
  for (const auto& [o, i] : refused_) {
    if (o == object && i == iid) return true;
  }
  return false;
}

// Only the six services kinds build an object; utility, storage, error log, context and section
// services give null here and have their own makers or are reached through doGetInterface.
ComPtr<IServices> makeServices(std::shared_ptr<ServiceHub> hub, ServiceObject kind) {
  IServices* out = nullptr;
  switch (kind) {
    case ServiceObject::kConnectorServices: out = Services<IConnectorServices>::make(hub, kind).detach(); break;
    case ServiceObject::kSessionServices: out = Services<ISessionServices>::make(hub, kind).detach(); break;
    case ServiceObject::kQueryFieldsServices: out = Services<IQueryFieldsServices>::make(hub, kind).detach(); break;
    case ServiceObject::kQueryFoldersServices: out = Services<IQueryFoldersServices>::make(hub, kind).detach(); break;
    case ServiceObject::kOptionsServices: out = Services<IConnectorOptionsServices>::make(hub, kind).detach(); break;
    case ServiceObject::kTableServices: out = Services<IServices>::make(hub, kind).detach(); break;
    default: return nullptr;
  }
  // adopt takes over the reference detached above without adding another.
  return ComPtr<IServices>::adopt(out);
}

ComPtr<IUtility> makeUtility(std::shared_ptr<ServiceHub> hub) { return Utility::make(std::move(hub)); }

ComPtr<IEngineStorage> makeStorage(std::shared_ptr<ServiceHub> hub) {
  // The scope is read before hub is moved into the new object; after the move hub would be empty.
  std::string scope = hub->scope();
  return StorageObject::make(std::move(hub), std::move(scope));
}

ComPtr<IField> makeField(const connectors::table::Field& row, int32_t mapIndex) {
  return FieldObject::make(row, mapIndex);
}
ComPtr<IFieldList> makeFieldList(const connectors::table::FieldList& list) { return FieldListObject::make(list); }
ComPtr<IRepeat> makeRepeat() { return RepeatObject::make(); }
ComPtr<IEngineFolderList> makeFolderList(std::shared_ptr<ServiceHub> hub) { return FolderList::make(std::move(hub)); }

}  // namespace cvengine
