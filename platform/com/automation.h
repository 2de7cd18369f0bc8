// File: platform/com/automation.h
// Automation: BSTR, VARIANT, DATE, IDispatch and their functions (global, as the contract between modules),
// and platform::automation's helpers: owning BStr and Variant, DispatchDriver for callers and DispatchServer
// for objects that answer Invoke from a table of (DISPID, kind) handlers.
//
// BSTR is 8-bit text in the process code page: a pointer to the first character, with the 32-bit byte length
// stored just before it and a NUL after it. Arguments travel in DISPPARAMS in reverse order (the last argument
// first); a property put passes its value as the one named argument DISPID_PROPERTYPUT (-3).
// DATE counts days from 1899-12-30 00:00 with the time of day as the fraction; dates from 1900-01-01 to
// 9999-12-31 are valid.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/com/com.h"
#include "platform/com/types.h"

using BSTR = char*;
using DISPID = int32_t;
using DATE = double;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_BYREF = 0x4000,
};

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

struct IDispatch;

// A tagged value. VT_BSTR owns its text and VT_DISPATCH/VT_UNKNOWN a reference (VariantClear frees them);
// a VT_BYREF value points at storage the caller owns.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int16_t iVal;            // VT_I2
    int32_t lVal;            // VT_I4
    double dblVal;           // VT_R8
    VARIANT_BOOL boolVal;    // VT_BOOL: 0 false, any other value true (VARIANT_TRUE written)
    DATE date;               // VT_DATE
    BSTR bstrVal;            // VT_BSTR
    IUnknown* punkVal;       // VT_UNKNOWN
    IDispatch* pdispVal;     // VT_DISPATCH
    VARIANT* pvarVal;        // VT_VARIANT | VT_BYREF
    int16_t* piVal;          // VT_I2 | VT_BYREF
    int32_t* plVal;          // VT_I4 | VT_BYREF
    double* pdblVal;         // VT_R8 | VT_BYREF
    VARIANT_BOOL* pboolVal;  // VT_BOOL | VT_BYREF
    DATE* pdate;             // VT_DATE | VT_BYREF
    BSTR* pbstrVal;          // VT_BSTR | VT_BYREF
  };
};

// Arguments of Invoke: rgvarg holds the named arguments first, then the positional ones in reverse order.
struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

// What a server reports with DISP_E_EXCEPTION. The caller frees the texts (SysFreeString).
struct EXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  void* pfnDeferredFillIn;
  HRESULT scode;
};

struct IDispatch : IUnknown {
  static constexpr IID kIid = makeGuid(0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, char** names, uint32_t count, uint32_t lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, const IID& iid, uint32_t lcid, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// A new BSTR holding text up to its NUL (nullptr gives nullptr), or length bytes of text (nullptr text: that
// many zero bytes). nullptr when memory runs out.
NIMBO_EXPORT BSTR SysAllocString(const char* text);
NIMBO_EXPORT BSTR SysAllocStringLen(const char* text, uint32_t length);
// Bytes of text, without the NUL; 0 for nullptr.
NIMBO_EXPORT uint32_t SysStringLen(BSTR text);
// Frees a BSTR; nullptr is ignored.
NIMBO_EXPORT void SysFreeString(BSTR text);

NIMBO_EXPORT void VariantInit(VARIANT* v);
// Frees what v owns and makes it VT_EMPTY. E_INVALIDARG for a null v.
NIMBO_EXPORT HRESULT VariantClear(VARIANT* v);
// Clears dest, then copies src into it (text duplicated, references added, by-reference pointers copied).
NIMBO_EXPORT HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts src (followed through VT_BYREF) to type vt into dest; dest may be src. Conversions: among VT_I2,
// VT_I4, VT_R8 and VT_BOOL (non-zero is true, true is -1); VT_DATE <-> VT_R8; VT_BSTR <-> VT_I2, VT_I4, VT_R8 as
// decimal text; VT_EMPTY to 0, false or "". Fractions round half to even. VT_BOOL <-> VT_BSTR and
// VT_DATE <-> VT_BSTR are DISP_E_TYPEMISMATCH (dates travel as VT_DATE); values out of range DISP_E_OVERFLOW;
// an unknown target type DISP_E_BADVARTYPE. dest is unchanged on failure.
NIMBO_EXPORT HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);

namespace platform::automation {

// An owned BSTR.
class NIMBO_EXPORT BStr {
 public:
  BStr() = default;
  explicit BStr(std::string_view text);
  BStr(const BStr& other);
  BStr(BStr&& other) noexcept;
  BStr& operator=(BStr other) noexcept;
  ~BStr();
  // Takes over a BSTR the caller owns.
  static BStr attach(BSTR text);
  BSTR get() const { return p_; }
  BSTR detach();
  std::string str() const;
  uint32_t length() const { return SysStringLen(p_); }

 private:
  BSTR p_ = nullptr;
};

// An owned VARIANT.
class NIMBO_EXPORT Variant {
 public:
  Variant();
  Variant(int16_t value);            // NOLINT(google-explicit-constructor) VT_I2
  Variant(int32_t value);            // NOLINT(google-explicit-constructor) VT_I4
  Variant(double value);             // NOLINT(google-explicit-constructor) VT_R8
  Variant(bool value);               // NOLINT(google-explicit-constructor) VT_BOOL
  Variant(std::string_view text);    // NOLINT(google-explicit-constructor) VT_BSTR
  Variant(const char* text);         // NOLINT(google-explicit-constructor) VT_BSTR
  Variant(IDispatch* object);        // NOLINT(google-explicit-constructor) VT_DISPATCH, a reference added
  static Variant fromDate(DATE date);
  // VT_VARIANT | VT_BYREF pointing at target, which must outlive every use.
  static Variant byRef(VARIANT* target);
  // Takes over a VARIANT the caller owns (leaving it VT_EMPTY).
  static Variant attach(VARIANT& raw);
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  VARTYPE type() const { return v_.vt; }
  const VARIANT& raw() const { return v_; }
  VARIANT& raw() { return v_; }
  // Clears the value and gives its address, for out-parameters.
  VARIANT* put();

  // The value converted by VariantChangeType; the error's code is its HRESULT.
  Result<Variant> changeType(VARTYPE vt) const;
  Result<int16_t> toI2() const;
  Result<int32_t> toI4() const;
  Result<double> toR8() const;
  Result<bool> toBool() const;
  Result<DATE> toDate() const;
  Result<std::string> toString() const;
  // The object of a VT_DISPATCH value (followed through VT_BYREF); DISP_E_TYPEMISMATCH otherwise.
  Result<com::ComPtr<IDispatch>> toDispatch() const;

 private:
  VARIANT v_;
};

// ---- DATE -----------------------------------------------------------------------------------------------

struct DateParts {
  int32_t year = 1900;  // 1900 … 9999
  int32_t month = 1;    // 1 … 12
  int32_t day = 1;      // 1 … 31
  int32_t hour = 0;     // 0 … 23
  int32_t minute = 0;   // 0 … 59
  int32_t second = 0;   // 0 … 59
  bool operator==(const DateParts&) const = default;
};

// The DATE of the parts. Fields out of range (February 30, hour 24, year 1899) give E_INVALIDARG.
NIMBO_EXPORT Result<DATE> dateFromParts(const DateParts& parts);
// The parts of a DATE, rounded to the nearest second first (10:29:59.9996 is 10:30:00). Dates outside
// 1900-01-01 … 9999-12-31 (after rounding) and non-finite values give E_INVALIDARG.
NIMBO_EXPORT Result<DateParts> partsFromDate(DATE date);

// ---- Callers ----------------------------------------------------------------------------------------------

// Calls an IDispatch by DISPID with arguments in their natural order; the driver reverses them and passes a
// put's value as the named argument DISPID_PROPERTYPUT. A failure's Error has the HRESULT as its code; for
// DISP_E_EXCEPTION its text carries the server's source and description.
class NIMBO_EXPORT DispatchDriver {
 public:
  DispatchDriver() = default;
  explicit DispatchDriver(com::ComPtr<IDispatch> object) : object_(std::move(object)) {}
  // Creates the object of a ProgID (clsidFromProgId, then createInstance for IDispatch).
  static Result<DispatchDriver> create(std::string_view progId);

  Result<Variant> get(DISPID member, std::span<const Variant> args = {}) const;
  Result<Variant> put(DISPID member, const Variant& value, std::span<const Variant> args = {}) const;
  Result<Variant> call(DISPID member, std::span<const Variant> args = {}) const;
  Result<Variant> invoke(DISPID member, uint16_t flags, std::span<const Variant> args, const Variant* putValue) const;

  IDispatch* object() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  com::ComPtr<IDispatch> object_;
};

// ---- Servers ----------------------------------------------------------------------------------------------

enum class MemberKind : uint16_t {
  kMethod = DISPATCH_METHOD,
  kGet = DISPATCH_PROPERTYGET,
  kPut = DISPATCH_PROPERTYPUT,
};

// The arguments of one Invoke in their natural order (first argument at 0), each followed through VT_BYREF.
// A typed read of the wrong type fails with DISP_E_TYPEMISMATCH and remembers the argument for argErr.
class NIMBO_EXPORT DispatchArgs {
 public:
  DispatchArgs(const DISPPARAMS& params, bool isPut);
  size_t count() const { return positional_; }
  // The argument at index, by reference followed; nullptr past the end.
  const VARIANT* at(size_t index) const;
  // The raw argument as passed (a by-reference argument stays one), for writing back through it.
  VARIANT* rawAt(size_t index) const;
  // A put's value.
  const VARIANT* value() const;

  Result<int16_t> i2(size_t index) const;
  Result<int32_t> i4(size_t index) const;
  Result<bool> boolean(size_t index) const;
  Result<std::string> str(size_t index) const;
  Result<DATE> date(size_t index) const;
  Result<Variant> variant(size_t index) const;
  // The same reads of a put's value.
  Result<Variant> putValue() const;

  // The argument a failed read was about (its DISPPARAMS index), for argErr.
  uint32_t failedArgument() const { return failed_; }

 private:
  Result<Variant> convert(const VARIANT* v, size_t index, VARTYPE vt) const;
  const DISPPARAMS& params_;
  size_t named_;
  size_t positional_;
  mutable uint32_t failed_ = 0;
};

using DispatchHandler = std::function<Result<Variant>(const DispatchArgs& args)>;

// Answers Invoke from handlers registered per (DISPID, kind) with the count of positional arguments they take
// (a put's value not counted). Unknown member: DISP_E_MEMBERNOTFOUND; wrong count: DISP_E_BADPARAMCOUNT; a put
// without its named argument: DISP_E_PARAMNOTFOUND; other named arguments: DISP_E_NONAMEDARGS; a failed typed
// read: DISP_E_TYPEMISMATCH with argErr; any other handler error: DISP_E_EXCEPTION with EXCEPINFO (source, the
// error's text as description, its HRESULT as scode).
class NIMBO_EXPORT DispatchServer {
 public:
  explicit DispatchServer(std::string source);
  void on(DISPID member, MemberKind kind, uint32_t argCount, DispatchHandler handler);
  HRESULT invoke(DISPID member, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                 uint32_t* argErr) const;

 private:
  struct Entry {
    DISPID member;
    MemberKind kind;
    uint32_t argCount;
    DispatchHandler handler;
  };
  std::string source_;
  std::vector<Entry> entries_;
};

// A COM object whose IDispatch is answered by a DispatchServer that the derived class fills in its
// constructor (dispatch_.on(…)).
template <typename Derived>
class DispatchObject : public com::Object<Derived, IDispatch> {
 public:
  explicit DispatchObject(std::string source) : dispatch_(std::move(source)) {}
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(const IID&, char**, uint32_t, uint32_t, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID member, const IID&, uint32_t, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) override {
    return dispatch_.invoke(member, flags, params, result, excepInfo, argErr);
  }

 protected:
  DispatchServer dispatch_;
};

}  // namespace platform::automation
