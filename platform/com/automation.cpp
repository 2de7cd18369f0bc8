// Automation: BSTR and VARIANT functions, DATE conversion, the dispatch driver and server.
#include "platform/com/automation.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/base/clock.h"

namespace {

// A BSTR block: the 32-bit length, then the text and a NUL.
constexpr size_t kPrefix = sizeof(uint32_t);

// Accepts only digits, signs, '.', 'e', 'E' and blanks, with at least one digit, so strtod never
// sees forms it would otherwise take such as "inf", "nan" or "0x10"; order is not checked, so
// "1-2" passes here and is refused once strtod stops at the '-'.
bool isNumericText(std::string_view s) {
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E' && c != ' ' && c != '\t') {
      return false;
    }
  }
  return digit;
}

// Reads decimal text as a double; DISP_E_TYPEMISMATCH when it is not a number.
HRESULT parseNumber(BSTR text, double& out) {
  // Built with SysStringLen, so a null BSTR becomes empty text and fails for lack of a digit; a
  // NUL inside the text fails the filter, which lets c_str() stand for the whole text.
  std::string s(text ? text : "", SysStringLen(text));
  if (!isNumericText(s)) return DISP_E_TYPEMISMATCH;
  // Cleared first so an ERANGE seen below comes from this strtod call.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // strtod skips leading blanks itself; trailing ones are skipped just above, so "12 " still
  // counts as fully read.
  if (!end || *end != '\0') return DISP_E_TYPEMISMATCH;
  // Only an infinite result is overflow: an underflow such as "1e-999" also sets ERANGE, but its
  // tiny value is accepted.
  if (errno == ERANGE && std::isinf(v)) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

// Rounds half to even and checks the range of the integer type.
template <typename T>
HRESULT toInteger(double v, T& out) {
  if (!std::isfinite(v)) return DISP_E_OVERFLOW;
  double r = std::nearbyint(v);  // the default rounding mode rounds half to even
  // The range check runs on the rounded value: for int16_t, 32767.4 gives 32767 but 32767.5 rounds
  // to 32768 and overflows; 2.5 becomes 2 and 3.5 becomes 4.
  if (r < static_cast<double>(std::numeric_limits<T>::min()) || r > static_cast<double>(std::numeric_limits<T>::max())) {
    return DISP_E_OVERFLOW;
  }
  out = static_cast<T>(r);
  return S_OK;
}

// The DATE range: 0100-01-01 … 9999-12-31 23:59:59, as days from 1899-12-30.
constexpr double kMinDate = -657434.0;
// The upper bound is exclusive where it is used, so kMaxDate itself is refused.
constexpr double kMaxDate = 2958466.0;

// Follows a by-reference value to the value it points at; nullptr for a by-reference type we do not know.
const VARIANT* dereference(const VARIANT* src, VARIANT& scratch) {
  if (!(src->vt & VT_BYREF)) return src;
  VARTYPE base = static_cast<VARTYPE>(src->vt & ~VT_BYREF);
  if (base == VT_VARIANT) {
    if (!src->pvarVal) return nullptr;
    return dereference(src->pvarVal, scratch);  // a VARIANT may itself hold a by-reference value
  }
  // The pointed-at value is copied into scratch, but a BSTR only by pointer, so scratch must never
  // be cleared and lives only as long as the referenced string.
  VariantInit(&scratch);
  scratch.vt = base;
  switch (base) {
    case VT_I2: if (!src->piVal) return nullptr; scratch.iVal = *src->piVal; break;
    case VT_I4: if (!src->plVal) return nullptr; scratch.lVal = *src->plVal; break;
    case VT_R8: if (!src->pdblVal) return nullptr; scratch.dblVal = *src->pdblVal; break;
    case VT_BOOL: if (!src->pboolVal) return nullptr; scratch.boolVal = *src->pboolVal; break;
    case VT_DATE: if (!src->pdate) return nullptr; scratch.date = *src->pdate; break;
    case VT_BSTR: if (!src->pbstrVal) return nullptr; scratch.bstrVal = *src->pbstrVal; break;  // borrowed
    // Any other by-reference type, and a null pointer in the cases above, make VariantChangeType
    // answer DISP_E_BADVARTYPE.
    default: return nullptr;
  }
  return &scratch;
}

std::string formatDouble(double v) {
  char buf[64];
  // %.15g keeps 15 significant digits and drops trailing zeros: 0.1 gives "0.1" and 1e20 gives
  // "1e+20".
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

// ---- BSTR ---------------------------------------------------------------------------------------------------

BSTR SysAllocStringLen(const char* text, uint32_t length) {
  // One block holds the 4-byte length, the text and a NUL; the pointer handed out is the text, so
  // SysStringLen and SysFreeString step back kPrefix bytes. The stored length, not the NUL, is the
  // size, so embedded NULs count.
  auto* block = static_cast<char*>(platform::com::taskAlloc(kPrefix + size_t{length} + 1));
  if (!block) return nullptr;
  std::memcpy(block, &length, kPrefix);
  char* p = block + kPrefix;
  if (text) {
    std::memcpy(p, text, length);
  } else {
    std::memset(p, 0, length);
  }
  p[length] = '\0';
  return p;
}

BSTR SysAllocString(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  // A C string longer than the 32-bit length field can hold gets null, as a failed allocation
  // does.
  if (n > std::numeric_limits<uint32_t>::max()) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(n));
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t n;
  // memcpy reads the prefix without assuming it is aligned for uint32_t; text must come from
  // SysAllocStringLen.
  std::memcpy(&n, text - kPrefix, kPrefix);
  return n;
}

void SysFreeString(BSTR text) {
  if (text) platform::com::taskFree(text - kPrefix);
}

// ---- VARIANT ------------------------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  if (!v) return;
  // The whole union is zeroed so no stale pointer survives under the VT_EMPTY tag.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Only BSTR, IDispatch and IUnknown values are owned; any other tag, by-reference ones included,
  // holds nothing to free and is just reset, so clearing twice is harmless.
  switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
    case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
    default: break;
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // The copy is finished before dest is cleared, so a failed BSTR allocation returns E_OUTOFMEMORY
  // with dest untouched. BSTRs are duplicated, interfaces gain a reference, and everything else,
  // by-reference pointers included, is copied bitwise.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if (src->vt == VT_DISPATCH && src->pdispVal) {
    src->pdispVal->AddRef();
  } else if (src->vt == VT_UNKNOWN && src->punkVal) {
    src->punkVal->AddRef();
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t /*flags*/, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT scratch;
  // By-reference sources are read through dereference, so a VT_I4|VT_BYREF converts like a VT_I4.
  const VARIANT* from = dereference(src, scratch);
  if (!from) return DISP_E_BADVARTYPE;

  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  const VARTYPE st = from->vt;
  if (st == vt) {
    // A same-type BOOL is normalized: any nonzero value becomes VARIANT_TRUE.
    if (vt == VT_BOOL) {
      out.boolVal = from->boolVal ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      // A BSTR borrowed through scratch is deep-copied here, so out owns its own string.
      HRESULT hr = VariantCopy(&out, from);
      if (FAILED(hr)) return hr;
    }
  } else {
    // The source as a number, where it has one.
    double number = 0;
    bool numeric = true;
    switch (st) {
      case VT_EMPTY: number = 0; break;
      case VT_I2: number = from->iVal; break;
      case VT_I4: number = from->lVal; break;
      case VT_R8: number = from->dblVal; break;
      // True counts as -1, so true read as VT_I4 gives -1.
      case VT_BOOL: number = from->boolVal ? -1 : 0; break;
      case VT_DATE: number = from->date; break;
      // Text gets its number only for the numeric targets below, so text to BOOL or DATE is
      // refused without parsing.
      case VT_BSTR: break;
      default: numeric = false; break;
    }
    if (!numeric) return DISP_E_TYPEMISMATCH;
    switch (vt) {
      case VT_I2:
      case VT_I4:
      case VT_R8: {
        // A DATE reads only as VT_R8, giving its day count; the integer targets refuse it.
        if (st == VT_DATE && vt != VT_R8) return DISP_E_TYPEMISMATCH;
        if (st == VT_BSTR) {
          HRESULT hr = parseNumber(from->bstrVal, number);
          if (FAILED(hr)) return hr;
        }
        HRESULT hr = S_OK;
        if (vt == VT_I2) hr = toInteger(number, out.iVal);
        if (vt == VT_I4) hr = toInteger(number, out.lVal);
        if (vt == VT_R8) out.dblVal = number;
        if (FAILED(hr)) return hr;
        break;
      }
      case VT_BOOL:
        if (st == VT_BSTR || st == VT_DATE) return DISP_E_TYPEMISMATCH;
        // No rounding here: 0.4 gives true because it is nonzero.
        out.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case VT_DATE:
        // Only a double or an empty value becomes a DATE; an empty one is day 0, inside the range.
        if (st != VT_R8 && st != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        if (!std::isfinite(number) || number < kMinDate || number >= kMaxDate) return DISP_E_OVERFLOW;
        out.date = number;
        break;
      case VT_BSTR: {
        std::string text;
        switch (st) {
          // An empty value gives a zero-length BSTR, which is still allocated and not null.
          case VT_EMPTY: break;
          case VT_I2: text = std::to_string(from->iVal); break;
          case VT_I4: text = std::to_string(from->lVal); break;
          case VT_R8: text = formatDouble(from->dblVal); break;
          default: return DISP_E_TYPEMISMATCH;  // BOOL and DATE do not travel as text
        }
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        if (!out.bstrVal) return E_OUTOFMEMORY;
        break;
      }
      // Any numeric or text source yields an empty value; non-numeric sources were refused above.
      case VT_EMPTY:
        break;
      default:
        return DISP_E_BADVARTYPE;
    }
  }
  // Every failing return above leaves dest as it was; only success replaces it.
  VariantClear(dest);  // dest may be src: the value is already in out
  *dest = out;
  return S_OK;
}

namespace platform::automation {

// ---- BStr -------------------------------------------------------------------------------------------------

BStr::BStr(std::string_view text) : p_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {
  // Even an empty view allocates a block, so a BStr built from text is never null; failure throws
  // instead.
  if (!p_) throw std::bad_alloc();
}
// A null source copies as null without throwing; only a failed allocation of a non-null copy
// throws.
BStr::BStr(const BStr& other) : p_(other.p_ ? SysAllocStringLen(other.p_, other.length()) : nullptr) {
  if (other.p_ && !p_) throw std::bad_alloc();
}
BStr::BStr(BStr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
BStr& BStr::operator=(BStr other) noexcept {
  // Taking other by value covers copy and move assignment alike: the old string leaves with other
  // and its destructor frees it.
  std::swap(p_, other.p_);
  return *this;
}
BStr::~BStr() { SysFreeString(p_); }
BStr BStr::attach(BSTR text) {
  // Takes ownership of text as it is, null included, with no copy; the destructor frees it.
  BStr b;
  b.p_ = text;
  return b;
}
// After detach the caller owns the string and must free it with SysFreeString.
BSTR BStr::detach() { return std::exchange(p_, nullptr); }
// Built with the stored length so embedded NULs are kept.
std::string BStr::str() const { return p_ ? std::string(p_, length()) : std::string(); }

// ---- Variant ----------------------------------------------------------------------------------------------

Variant::Variant() { VariantInit(&v_); }
Variant::Variant(int16_t value) : Variant() {
  v_.vt = VT_I2;
  v_.iVal = value;
}
Variant::Variant(int32_t value) : Variant() {
  v_.vt = VT_I4;
  v_.lVal = value;
}
Variant::Variant(double value) : Variant() {
  v_.vt = VT_R8;
  v_.dblVal = value;
}
Variant::Variant(bool value) : Variant() {
  v_.vt = VT_BOOL;
  v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}
Variant::Variant(std::string_view text) : Variant() {
  // The BSTR exists before vt is set: if BStr throws, the delegated constructor has already run,
  // so the destructor clears a variant that is still empty.
  v_.bstrVal = BStr(text).detach();
  v_.vt = VT_BSTR;
}
Variant::Variant(const char* text) : Variant(std::string_view(text ? text : "")) {}
Variant::Variant(IDispatch* object) : Variant() {
  v_.vt = VT_DISPATCH;
  // The Variant holds its own reference, which VariantClear releases.
  v_.pdispVal = object;
  if (object) object->AddRef();
}
Variant Variant::fromDate(DATE date) {
  Variant v;
  v.v_.vt = VT_DATE;
  v.v_.date = date;
  return v;
}
Variant Variant::byRef(VARIANT* target) {
  Variant v;
  // The target is not owned: VariantClear does nothing for this tag, so target must outlive the
  // Variant.
  v.v_.vt = VT_VARIANT | VT_BYREF;
  v.v_.pvarVal = target;
  return v;
}
Variant Variant::attach(VARIANT& raw) {
  Variant v;
  v.v_ = raw;
  // raw is reset so the contents have one owner and are not freed twice.
  VariantInit(&raw);
  return v;
}
Variant::Variant(const Variant& other) : Variant() {
  // With both pointers non-null, VariantCopy fails here only for lack of memory, hence bad_alloc.
  if (FAILED(VariantCopy(&v_, &other.v_))) throw std::bad_alloc();
}
Variant::Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
Variant& Variant::operator=(const Variant& other) {
  if (this != &other && FAILED(VariantCopy(&v_, &other.v_))) throw std::bad_alloc();
  return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    VariantClear(&v_);
    v_ = other.v_;
    VariantInit(&other.v_);
  }
  return *this;
}
Variant::~Variant() { VariantClear(&v_); }

VARIANT* Variant::put() {
  // Clears first so a value written through the returned pointer cannot leak the previous one.
  VariantClear(&v_);
  return &v_;
}

Result<Variant> Variant::changeType(VARTYPE vt) const {
  Variant out;
  HRESULT hr = VariantChangeType(&out.v_, &v_, 0, vt);
  if (FAILED(hr)) {
    // Both types appear as their numeric VARTYPE codes.
    return com::errorOf(hr, "cannot convert a value of type " + std::to_string(v_.vt) + " to type " +
                                std::to_string(vt));
  }
  return out;
}

Result<int16_t> Variant::toI2() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_I2));
  return v.v_.iVal;
}
Result<int32_t> Variant::toI4() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_I4));
  return v.v_.lVal;
}
Result<double> Variant::toR8() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_R8));
  return v.v_.dblVal;
}
Result<bool> Variant::toBool() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_BOOL));
  return v.v_.boolVal != 0;
}
Result<DATE> Variant::toDate() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_DATE));
  return v.v_.date;
}
Result<std::string> Variant::toString() const {
  ASSIGN_OR_RETURN(Variant v, changeType(VT_BSTR));
  return std::string(v.v_.bstrVal ? v.v_.bstrVal : "", SysStringLen(v.v_.bstrVal));
}
Result<com::ComPtr<IDispatch>> Variant::toDispatch() const {
  // Only VARIANT-by-reference chains are followed; VT_DISPATCH|VT_BYREF is refused as not an
  // object.
  const VARIANT* v = &v_;
  while (v && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
  if (!v || v->vt != VT_DISPATCH) return com::errorOf(DISP_E_TYPEMISMATCH, "the value is not an object");
  return com::ComPtr<IDispatch>(v->pdispVal);
}

// ---- DATE -------------------------------------------------------------------------------------------------

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysFrom1899To1970 = 25569;  // 1899-12-30 … 1970-01-01
constexpr double kFirstValidDate = 2.0;         // 1900-01-01
constexpr double kPastLastValidDate = 2958466.0;  // 10000-01-01
}  // namespace

// Year, hour, minute and second are bounded here; month and day are left to clock::fromUtc, whose
// empty result marks a day that does not exist, such as February 30.
Result<DATE> dateFromParts(const DateParts& p) {
  if (p.year < 1900 || p.year > 9999 || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
      p.second < 0 || p.second > 59) {
    return com::errorOf(E_INVALIDARG, "date " + std::to_string(p.year) + "-" + std::to_string(p.month) + "-" +
                                          std::to_string(p.day) + " " + std::to_string(p.hour) + ":" +
                                          std::to_string(p.minute) + ":" + std::to_string(p.second) +
                                          " is out of range");
  }
  clock::DateTime fields;
  fields.year = p.year;
  fields.month = p.month;
  fields.day = p.day;
  fields.hour = p.hour;
  fields.minute = p.minute;
  fields.second = p.second;
  auto seconds = clock::fromUtc(fields);
  if (!seconds) {
    return com::errorOf(E_INVALIDARG, "date " + std::to_string(p.year) + "-" + std::to_string(p.month) + "-" +
                                          std::to_string(p.day) + " does not exist");
  }
  // Seconds since 1970 become days since 1899-12-30 with the time as a fraction: 1970-01-02
  // 12:00:00 is 129600 s, giving 25569 + 1.5 = 25570.5.
  return static_cast<double>(kDaysFrom1899To1970) + static_cast<double>(*seconds) / kSecondsPerDay;
}

Result<DateParts> partsFromDate(DATE date) {
  auto outOfRange = [&] {
    return com::errorOf(E_INVALIDARG, "DATE " + formatDouble(date) + " is outside 1900-01-01 … 9999-12-31");
  };
  if (!std::isfinite(date) || date < kFirstValidDate || date >= kPastLastValidDate) return outOfRange();
  // Round to the nearest second before splitting, so 10:29:59.9996 reads as 10:30.
  auto total = static_cast<int64_t>(std::llround(date * kSecondsPerDay));
  // Rounding can carry a value just under the limit onto it, such as 2958465.9999999, so the bound
  // is checked again in whole seconds.
  if (total >= static_cast<int64_t>(kPastLastValidDate) * kSecondsPerDay) return outOfRange();
  // The 1970 offset is taken off in seconds so clock::toUtc receives seconds since 1970.
  clock::DateTime f = clock::toUtc(total - kDaysFrom1899To1970 * kSecondsPerDay);
  return DateParts{f.year, f.month, f.day, f.hour, f.minute, f.second};
}

// ---- DispatchDriver ---------------------------------------------------------------------------------------

Result<DispatchDriver> DispatchDriver::create(std::string_view progId) {
  CLSID clsid{};
  // The ProgID is resolved to a class first; the object is then created in process or as a local
  // server and asked directly for IDispatch.
  HRESULT hr = com::clsidFromProgId(progId, &clsid);
  if (FAILED(hr)) return com::errorOf(hr, "cannot find the class of '" + std::string(progId) + "'");
  com::ComPtr<IDispatch> object;
  hr = com::createInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                           object.putVoid());
  if (FAILED(hr)) return com::errorOf(hr, "cannot create '" + std::string(progId) + "'");
  return DispatchDriver(std::move(object));
}

// get, put and call differ only in the dispatch flag; only put supplies a value.
Result<Variant> DispatchDriver::get(DISPID member, std::span<const Variant> args) const {
  return invoke(member, DISPATCH_PROPERTYGET, args, nullptr);
}
Result<Variant> DispatchDriver::put(DISPID member, const Variant& value, std::span<const Variant> args) const {
  return invoke(member, DISPATCH_PROPERTYPUT, args, &value);
}
Result<Variant> DispatchDriver::call(DISPID member, std::span<const Variant> args) const {
  return invoke(member, DISPATCH_METHOD, args, nullptr);
}

Result<Variant> DispatchDriver::invoke(DISPID member, uint16_t flags, std::span<const Variant> args,
                                       const Variant* putValue) const {
  const std::string what = "member " + std::to_string(member);
  if (!object_) return com::errorOf(E_POINTER, "cannot invoke " + what + ": no object");
  // Shallow copies: the callee reads the arguments while the caller's Variants keep owning them.
  std::vector<VARIANT> packed;
  packed.reserve(args.size() + 1);
  // IDispatch takes arguments last first, with the named ones ahead: a put value goes at index 0
  // under the one name DISPID_PROPERTYPUT, so put(v, {a, b}) packs v, b, a.
  if (putValue) packed.push_back(putValue->raw());
  for (size_t i = args.size(); i-- > 0;) packed.push_back(args[i].raw());
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{packed.empty() ? nullptr : packed.data(), putValue ? &named : nullptr,
                    static_cast<uint32_t>(packed.size()), putValue ? 1u : 0u};
  Variant result;
  EXCEPINFO info{};
  uint32_t argErr = 0;
  // result.put() clears anything result held before Invoke writes into it.
  HRESULT hr = object_->Invoke(member, GUID_NULL, 0, flags, &params, result.put(), &info, &argErr);
  // The EXCEPINFO strings are attached on every path, success included, so whatever the callee
  // allocated is freed; info starts zeroed, so fields left untouched are null.
  BStr source = BStr::attach(info.bstrSource);
  BStr description = BStr::attach(info.bstrDescription);
  BStr help = BStr::attach(info.bstrHelpFile);
  if (FAILED(hr)) {
    Error e = com::errorOf(hr, "invoke of " + what + " failed");
    if (hr == DISP_E_EXCEPTION) {
      e.context += ": " + (source.length() ? source.str() + ": " : std::string()) + description.str();
      if (info.scode) e.context += " (" + com::hresultText(info.scode) + ")";
    } else if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) {
      // argErr counts in the packed, reversed list: for call(m, {a, b}) an argErr of 0 points at
      // b.
      e.context += " (argument " + std::to_string(argErr) + " of the packed list)";
    }
    return e;
  }
  return result;
}

// ---- DispatchArgs -----------------------------------------------------------------------------------------

DispatchArgs::DispatchArgs(const DISPPARAMS& params, bool isPut)
    : params_(params), named_(isPut ? 1 : 0), positional_(params.cArgs - (isPut ? 1 : 0)) {}

VARIANT* DispatchArgs::rawAt(size_t index) const {
  // Index 0 is the first argument as the caller wrote it: with a put value and two positional
  // arguments, index 0 maps to rgvarg[2], index 1 to rgvarg[1], and rgvarg[0] holds the value. An
  // index past the positional count gives nullptr.
  if (index >= positional_) return nullptr;
  // Positional arguments follow the named ones, last argument first.
  return &params_.rgvarg[named_ + positional_ - 1 - index];
}

const VARIANT* DispatchArgs::at(size_t index) const {
  // Other by-reference tags are left to VariantChangeType, which reads them through dereference.
  const VARIANT* v = rawAt(index);
  while (v && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
  return v;
}

const VARIANT* DispatchArgs::value() const {
  if (!named_) return nullptr;
  const VARIANT* v = &params_.rgvarg[0];
  while (v && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
  return v;
}

Result<Variant> DispatchArgs::convert(const VARIANT* v, size_t packedIndex, VARTYPE vt) const {
  // A missing argument is reported as not found, with its packed index kept in failed_ for the
  // server to hand back as argErr.
  if (!v) {
    failed_ = static_cast<uint32_t>(packedIndex);
    return com::errorOf(DISP_E_PARAMNOTFOUND, "argument missing");
  }
  Variant out;
  // VT_EMPTY means take the value as it is, copied instead of converted.
  HRESULT hr = vt == VT_EMPTY ? VariantCopy(out.put(), v) : VariantChangeType(out.put(), v, 0, vt);
  // Overflow stays overflow; every other failure, such as DISP_E_BADVARTYPE for an unknown
  // by-reference type, becomes a type mismatch.
  if (FAILED(hr)) {
    failed_ = static_cast<uint32_t>(packedIndex);
    // Only a type mismatch is the caller's fault in the argument's type; report overflow the same way.
    return com::errorOf(hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH,
                        "argument of type " + std::to_string(v->vt) + " cannot be read as type " + std::to_string(vt));
  }
  return out;
}

namespace {
// The same slot rawAt reads, expressed as the index argErr refers to.
size_t packedIndexOf(size_t named, size_t positional, size_t index) { return named + positional - 1 - index; }
}  // namespace

Result<int16_t> DispatchArgs::i2(size_t index) const {
  ASSIGN_OR_RETURN(Variant v, convert(at(index), packedIndexOf(named_, positional_, index), VT_I2));
  return v.raw().iVal;
}
Result<int32_t> DispatchArgs::i4(size_t index) const {
  ASSIGN_OR_RETURN(Variant v, convert(at(index), packedIndexOf(named_, positional_, index), VT_I4));
  return v.raw().lVal;
}
Result<bool> DispatchArgs::boolean(size_t index) const {
  ASSIGN_OR_RETURN(Variant v, convert(at(index), packedIndexOf(named_, positional_, index), VT_BOOL));
  return v.raw().boolVal != 0;
}
Result<std::string> DispatchArgs::str(size_t index) const {
  // The text check runs after VARIANT references are followed, so VT_BSTR|VT_BYREF is refused too;
  // a missing argument (null) goes on to convert, which reports it as not found.
  const VARIANT* v = at(index);
  // Only text is text here: a number handed where a string is expected is the caller's mistake.
  if (v && v->vt != VT_BSTR) {
    failed_ = static_cast<uint32_t>(packedIndexOf(named_, positional_, index));
    return com::errorOf(DISP_E_TYPEMISMATCH, "argument " + std::to_string(index) + " is not text");
  }
  ASSIGN_OR_RETURN(Variant t, convert(v, packedIndexOf(named_, positional_, index), VT_BSTR));
  BSTR text = t.raw().bstrVal;
  return std::string(text ? text : "", SysStringLen(text));
}
Result<DATE> DispatchArgs::date(size_t index) const {
  ASSIGN_OR_RETURN(Variant v, convert(at(index), packedIndexOf(named_, positional_, index), VT_DATE));
  return v.raw().date;
}
Result<Variant> DispatchArgs::variant(size_t index) const {
  return convert(at(index), packedIndexOf(named_, positional_, index), VT_EMPTY);
}
// The put value sits at packed index 0.
Result<Variant> DispatchArgs::putValue() const { return convert(value(), 0, VT_EMPTY); }

// ---- DispatchServer ---------------------------------------------------------------------------------------

DispatchServer::DispatchServer(std::string source) : source_(std::move(source)) {}

void DispatchServer::on(DISPID member, MemberKind kind, uint32_t argCount, DispatchHandler handler) {
  // Entries keep registration order and invoke takes the first match, so a later duplicate for the
  // same member and kind is never reached.
  entries_.push_back({member, kind, argCount, std::move(handler)});
}

HRESULT DispatchServer::invoke(DISPID member, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excepInfo, uint32_t* argErr) const {
  if (!params) return E_INVALIDARG;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    if (e.member != member) continue;
    // The kind's value is tested as bits of flags, so when several bits are set the first entry
    // sharing any of them is chosen.
    if (flags & static_cast<uint16_t>(e.kind)) {
      found = &e;
      break;
    }
  }
  if (!found) return DISP_E_MEMBERNOTFOUND;
  const bool isPut = found->kind == MemberKind::kPut;
  // A put must carry exactly one named argument, DISPID_PROPERTYPUT; every other kind takes none.
  if (isPut) {
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }
  // The positional count must match exactly: a put registered with argCount 0 accepts cArgs 1, the
  // value alone.
  if (params->cArgs - params->cNamedArgs != found->argCount) return DISP_E_BADPARAMCOUNT;

  DispatchArgs args(*params, isPut);
  // r needs a value before the try; a handler that returns replaces it.
  Result<Variant> r = Error();
  // Running out of memory becomes E_OUTOFMEMORY with no EXCEPINFO; any other std::exception
  // becomes an E_UNEXPECTED error carrying what().
  try {
    r = found->handler(args);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    r = Error(static_cast<uint32_t>(E_UNEXPECTED), e.what());
  }
  if (!r.ok()) {
    HRESULT hr = com::hresultOf(r.error());
    // Argument faults go back directly, with argErr set to the packed index DispatchArgs recorded
    // when the caller supplied one.
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_OVERFLOW) {
      if (argErr) *argErr = args.failedArgument();
      return hr;
    }
    // Every other failure becomes DISP_E_EXCEPTION carrying the server's source, the error text
    // and its HRESULT; the caller frees those strings, as DispatchDriver::invoke does by attaching
    // them.
    if (excepInfo) {
      *excepInfo = EXCEPINFO{};
      excepInfo->bstrSource = SysAllocString(source_.c_str());
      excepInfo->bstrDescription = SysAllocString(r.error().context.c_str());
      excepInfo->scode = hr;
    }
    return DISP_E_EXCEPTION;
  }
  if (result) {
    // Whatever result held is released first, so the caller must pass an initialized VARIANT; with
    // a null result the value is dropped.
    VariantClear(result);
    *result = std::move(r).value().raw();
    // The Variant moved out of r is gone with r; what it owned now belongs to *result.
    VariantInit(&r.value().raw());
  }
  return S_OK;
}

}  // namespace platform::automation
