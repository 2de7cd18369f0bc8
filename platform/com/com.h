// File: platform/com/com.h
// The COM runtime: smart pointers, objects with one reference count that hold their module in memory, class
// factories, the one wrapper that turns a Result into an HRESULT at a COM boundary, creation by CLSID (test
// registrations, the built-in categories manager, then HKCR\CLSID\{x}\InprocServer32), ProgIDs, GUID text,
// per-thread initialisation counting and task memory.
//
//   ComPtr<ISample> sample;
//   HRESULT hr = com::createInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ISample::kIid, sample.put());
//
//   HRESULT Connector::Synchronize(ISyncContext* ctx) noexcept {
//     return com::comBoundary("Synchronize", [&] { return impl_.synchronize(*ctx); });
//   }
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/com/types.h"

namespace platform::com {

// ---- HRESULT <-> Error ----------------------------------------------------------------------------------

// The HRESULT of an error: a code with the top bit set is an HRESULT already; a system error number n becomes
// HRESULT_FROM_WIN32(n); 0 (an error without a code) becomes E_FAIL.
NIMBO_EXPORT HRESULT hresultOf(const Error& error);
// An Error carrying hr as its code and "<what>: <hr text>" as context.
NIMBO_EXPORT Error errorOf(HRESULT hr, std::string_view what);
// "0x80040154 (class not registered)", or the hex number alone for an unnamed code.
NIMBO_EXPORT std::string hresultText(HRESULT hr);

// Where comBoundary reports a failure: by default one line on stderr, "<name> failed: <text>".
using ErrorSink = std::function<void(std::string_view name, const Error& error)>;
// Replaces the sink (an empty function restores the default); reset between tests.
NIMBO_EXPORT void setErrorSink(ErrorSink sink);
NIMBO_EXPORT void reportBoundaryError(std::string_view name, const Error& error);

// The one wrapper at a COM boundary: runs fn and answers its outcome as an HRESULT. fn returns
//  - Result<void>: S_OK, or the error's HRESULT;
//  - Result<HRESULT>: the value as it stands (S_OK, S_FALSE, or a failure fn has already reported itself,
//    such as the result of a connector's error log), or the error's HRESULT;
//  - HRESULT: as it stands.
// Every exception is caught: std::bad_alloc gives E_OUTOFMEMORY, others E_UNEXPECTED. An Error or an exception
// is reported once, naming the method, to report (called as report(name, error); it must not throw, and an
// exception it throws is dropped), by default the error sink.
template <typename Fn, typename Report = void (*)(std::string_view, const Error&)>
HRESULT comBoundary(std::string_view name, Fn&& fn, Report&& report = reportBoundaryError) noexcept {
  auto failed = [&](const Error& error) noexcept {
    try {
      report(name, error);
    } catch (...) {
    }
    return hresultOf(error);
  };
  try {
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_same_v<R, HRESULT>) {
      return fn();
    } else if constexpr (std::is_same_v<R, Result<HRESULT>>) {
      Result<HRESULT> r = fn();
      return r.ok() ? r.value() : failed(r.error());
    } else {
      static_assert(std::is_same_v<R, Result<void>>,
                    "a COM boundary answers Result<void>, Result<HRESULT> or HRESULT");
      Result<void> r = fn();
      return r.ok() ? S_OK : failed(r.error());
    }
  } catch (const std::bad_alloc&) {
    return failed(Error(static_cast<uint32_t>(E_OUTOFMEMORY), "out of memory"));
  } catch (const std::exception& e) {
    return failed(Error(static_cast<uint32_t>(E_UNEXPECTED), e.what()));
  } catch (...) {
    return failed(Error(static_cast<uint32_t>(E_UNEXPECTED), "unknown exception"));
  }
}

// ---- ComPtr ---------------------------------------------------------------------------------------------

// Holds one reference to an interface. Copying adds a reference, destruction releases it.
template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes a new reference to p.
  explicit ComPtr(I* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <typename U, std::enable_if_t<std::is_convertible_v<U*, I*>, int> = 0>
  ComPtr(ComPtr<U> other) : p_(other.detach()) {}  // NOLINT(google-explicit-constructor)
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns.
  static ComPtr adopt(I* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }

  I* get() const { return p_; }
  I* operator->() const { return p_; }
  I& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Gives up the reference without releasing it.
  I* detach() { return std::exchange(p_, nullptr); }
  // Releases what is held and gives the address of the pointer, for out-parameters.
  I** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

  // Queries the object for another interface; an empty pointer and the HRESULT when it has none.
  template <typename U>
  ComPtr<U> as(HRESULT* hr = nullptr) const {
    ComPtr<U> out;
    HRESULT r = p_ ? p_->QueryInterface(U::kIid, out.putVoid()) : E_POINTER;
    if (hr) *hr = r;
    return out;
  }

 private:
  I* p_ = nullptr;
};

// ---- The module lock ------------------------------------------------------------------------------------

// The lock count of the module this code is compiled into (hidden visibility keeps one per module): live
// objects, class factories and LockServer(true) calls. DllCanUnloadNow answers from it.
inline std::atomic<long>& moduleLockCount() {
  static std::atomic<long> count{0};
  return count;
}
inline void lockModule() { ++moduleLockCount(); }
inline void unlockModule() { --moduleLockCount(); }
// S_OK when nothing holds this module, else S_FALSE: the body of DllCanUnloadNow.
inline HRESULT canUnloadNow() { return moduleLockCount().load() == 0 ? S_OK : S_FALSE; }

// ---- Object ---------------------------------------------------------------------------------------------

namespace internal {
template <typename First, typename... Rest>
struct FirstOf {
  using type = First;
};
}  // namespace internal

// The base of a COM object implementing the interfaces I...: one reference count for all of them, and the
// module lock held while the object lives. QueryInterface answers IUnknown, each I and each base of an I that
// declares it (`using Base = IDispatch;`). Derived is destroyed by the last Release.
//
//   class Sample final : public com::Object<Sample, ISample> { … };
//   ComPtr<Sample> s = Sample::make(args…);
template <typename Derived, typename... I>
class Object : public I... {
 public:
  Object() { lockModule(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // A new object with one reference, held by the result.
  template <typename... Args>
  static ComPtr<Derived> make(Args&&... args) {
    return ComPtr<Derived>::adopt(new Derived(std::forward<Args>(args)...));
  }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IUnknown::kIid) {
      *out = static_cast<IUnknown*>(static_cast<typename internal::FirstOf<I...>::type*>(this));
    } else {
      (void)(findFace<I>(iid, out) || ...);
    }
    if (!*out) {
      if (!static_cast<Derived*>(this)->queryOther(iid, out)) return E_NOINTERFACE;
      return S_OK;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~Object() { unlockModule(); }
  // A derived class may answer further IIDs (writing *out with a reference counted); false by default.
  bool queryOther(const IID&, void**) { return false; }

 private:
  template <typename Face>
  bool findFace(const IID& iid, void** out) {
    if (iid == Face::kIid) {
      *out = static_cast<Face*>(this);
      return true;
    }
    if constexpr (requires { typename Face::Base; }) {
      if (iid == Face::Base::kIid) {
        *out = static_cast<typename Face::Base*>(static_cast<Face*>(this));
        return true;
      }
    }
    return false;
  }

  std::atomic<uint32_t> refs_{1};
};

// The class factory of T (default-constructible, derived from Object<T, …>). Answers CreateInstance by
// making a T and querying it; refuses aggregation with CLASS_E_NOAGGREGATION.
template <typename T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return comBoundary("CreateInstance", [&]() -> HRESULT {
      ComPtr<T> object = T::make();
      return object->QueryInterface(iid, out);
    });
  }
  HRESULT LockServer(bool lock) override {
    if (lock) {
      lockModule();
    } else {
      unlockModule();
    }
    return S_OK;
  }
};

// ---- GUID text ------------------------------------------------------------------------------------------

// Reads the braced 38-character form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in either case.
// Anything else: CO_E_CLASSSTRING and *out = zero GUID. E_POINTER for a null out.
NIMBO_EXPORT HRESULT guidFromString(std::string_view text, GUID* out);
// The braced upper-case form.
NIMBO_EXPORT std::string toString(const GUID& guid);
// A random (version 4) GUID.
NIMBO_EXPORT GUID createGuid();

// ---- Creation -------------------------------------------------------------------------------------------

// Creates an object of class clsid and queries it for iid (the shape of CoCreateInstance). Looks, in order,
// at test registrations, the built-in categories manager, then HKCR\CLSID\{clsid}\InprocServer32: that module
// is loaded (and stays loaded), its DllGetClassObject is asked for the requested clsid's IClassFactory, and
// the factory creates the object. context must include an in-process bit; the local-server bit is ignored.
// Errors: E_POINTER (out null), CLASS_E_NOAGGREGATION (outer), REGDB_E_CLASSNOTREG (no registration or an
// empty path), HRESULT_FROM_WIN32(126) (file missing), HRESULT_FROM_WIN32(127) (no DllGetClassObject), or
// what the module answers. *out is nullptr on failure.
NIMBO_EXPORT HRESULT createInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                                    void** out);
// The same, with the class's InprocServer32 path read by the caller (a look-up among others, on one snapshot of
// the registry) instead of here: an empty path answers REGDB_E_CLASSNOTREG. Test registrations and the
// categories manager still come first.
NIMBO_EXPORT HRESULT createInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out,
                                    std::string_view inprocServer);

// createInstance for an interface type, with the reason of a failure in the Error (code = the HRESULT).
template <typename I>
Result<ComPtr<I>> create(const CLSID& clsid, uint32_t context = CLSCTX_INPROC_SERVER) {
  ComPtr<I> out;
  HRESULT hr = createInstance(clsid, nullptr, context, I::kIid, out.putVoid());
  if (FAILED(hr)) return errorOf(hr, "cannot create an object of class " + toString(clsid));
  return out;
}

// The CLSID of a ProgID: HKCR\<progId>\CLSID, else HKCR\<progId>\CurVer followed once. CO_E_CLASSSTRING
// when neither gives a valid CLSID (also for an empty or bad name); *out is the zero GUID then.
NIMBO_EXPORT HRESULT clsidFromProgId(std::string_view progId, CLSID* out);

// ---- Initialisation and task memory ---------------------------------------------------------------------

// Counts initialisations per thread: S_OK for the first, S_FALSE for the next ones (each needs one
// uninitialize). Creation does not require it. A failure injected by testing::failInitialize is returned
// instead, and nothing is counted.
NIMBO_EXPORT HRESULT initialize();
// Drops one initialisation of this thread; ignored when there is none.
NIMBO_EXPORT void uninitialize();
// The initialisations this thread holds.
NIMBO_EXPORT int initializeCount();

// Task memory: a block for another module to free with taskFree. nullptr when memory runs out or an injected
// failure (mem::testing::failAllocationsAfter) refuses it. 0 bytes gives a distinct freeable block.
NIMBO_EXPORT void* taskAlloc(size_t bytes);
// Resizes a task block (nullptr: allocates); on failure nullptr and the old block stays valid.
NIMBO_EXPORT void* taskRealloc(void* p, size_t bytes);
// Frees a task block; nullptr is ignored.
NIMBO_EXPORT void taskFree(void* p);
// A task-memory copy of text with a NUL, or nullptr.
NIMBO_EXPORT char* taskStrDup(std::string_view text);

}  // namespace platform::com

namespace platform::com::testing {
// Makes createInstance answer clsid with factory (a reference is taken) before looking anywhere else, until
// revoked or the end of the test. A second claim on one CLSID fails with CO_E_OBJISREG.
NIMBO_EXPORT Result<void> registerClassObject(const CLSID& clsid, IClassFactory* factory);
// Removes a registration; errc::kNotFound when there is none.
NIMBO_EXPORT Result<void> revokeClassObject(const CLSID& clsid);
// Makes every later initialize() on any thread return hr (S_OK switches the injection off).
NIMBO_EXPORT void failInitialize(HRESULT hr);
}  // namespace platform::com::testing
