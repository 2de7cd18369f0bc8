// File: connectors/common/shim.h
// The COM side of every class of the system that implements interfaces of interface_table.h, generated from
// that table. Shim<Impl, I> implements each method of I and of its bases (IUnknown's three excepted) as a
// noexcept override that calls Impl's method of the same name with "do" in front (GetLabel calls doGetLabel)
// with the same arguments, through platform::com::comBoundary, the one wrapper at a COM boundary:
//
//   class Field final : public platform::com::Object<Field, connectors::Shim<Field, IField>> {
//    public:
//     connectors::Answer doGetLabel(char** label) { *label = label_.data(); return S_OK; }
//     platform::Result<void> doSetLabel(const char* label) { … }
//   };
//
// An implementation method returns
//  - Result<void>: S_OK, or an Error, reported once and answered as its HRESULT;
//  - Answer (Result<HRESULT>): the value is answered as it stands (S_OK, S_FALSE, or a failure the method
//    has reported itself, such as what a connector's error log returned); an Error as above.
// An exception leaving it is caught at the boundary and reported once: std::bad_alloc is answered
// E_OUTOFMEMORY, any other E_UNEXPECTED. A method Impl does not have answers E_NOTIMPL, as do the table's
// ReservedN methods. Implementation methods are public: the class is final and reached through its
// interfaces, and a private one would not be seen (its method would answer E_NOTIMPL).
//
// Where a failure is reported: Impl's `void reportBoundaryFailure(std::string_view method, const
// platform::Error&)` when it has one (a connector sends it to the engine's error log, see failure_report.h),
// else the platform's error sink.
//
// An interface's method that appears in two interfaces of one class (GetInterface of IServices and IUtility)
// calls the one implementation method.
#pragma once

#include <string_view>
#include <type_traits>

#include "connectors/common/interfaces.h"
#include "platform/base/result.h"
#include "platform/com/com.h"

namespace connectors {

// What an implementation method answers when it has more to say than success or an Error.
using Answer = platform::Result<HRESULT>;

namespace shim_internal {

template <typename... T>
constexpr void unused(const T&...) noexcept {}

template <typename Impl, typename Fn>
HRESULT answer(Impl& self, std::string_view method, Fn&& fn) noexcept {
  using R = std::invoke_result_t<Fn&>;
  static_assert(std::is_same_v<R, platform::Result<void>> || std::is_same_v<R, Answer>,
                "an implementation method returns platform::Result<void> or connectors::Answer");
  if constexpr (requires(const platform::Error& e) { self.reportBoundaryFailure(method, e); }) {
    return platform::com::comBoundary(method, fn, [&self](std::string_view name, const platform::Error& e) {
      self.reportBoundaryFailure(name, e);
    });
  } else {
    return platform::com::comBoundary(method, fn);
  }
}

// Chain<I, Top, Impl> implements every method declared by I and its bases on top of Top (the interface the
// shim stands for), each calling Impl's do-method.
template <typename I, typename Top, typename Impl>
struct Chain;

template <typename Top, typename Impl>
struct Chain<IUnknown, Top, Impl> : Top {};

#define NIMBO_SHIM_METHOD(iface, number, name, params, args)                                           \
  HRESULT name params noexcept override {                                                              \
    Impl* self = static_cast<Impl*>(this);                                                             \
    if constexpr (requires { self->do##name args; }) {                                                 \
      return ::connectors::shim_internal::answer(*self, #iface "::" #name,                             \
                                                 [&] { return self->do##name args; });                \
    } else {                                                                                           \
      static_assert(!requires { &Impl::do##name; },                                                    \
                    "do" #name " does not take the arguments of " #iface "::" #name);                  \
      ::connectors::shim_internal::unused args;                                                       \
      return E_NOTIMPL;                                                                                \
    }                                                                                                  \
  }
#define NIMBO_SHIM_INTERFACE(name, base, iid, methods)                      \
  template <typename Top, typename Impl>                                    \
  struct Chain<::name, Top, Impl> : Chain<::base, Top, Impl> {              \
    methods(NIMBO_SHIM_METHOD)                                              \
  };
NIMBO_INTERFACE_TABLE(NIMBO_SHIM_INTERFACE)
#undef NIMBO_SHIM_INTERFACE
#undef NIMBO_SHIM_METHOD

}  // namespace shim_internal

// I implemented by Impl's do-methods; a base of platform::com::Object like I itself (kIid and Base are I's).
template <typename Impl, typename I>
struct Shim : shim_internal::Chain<I, I, Impl> {
  static constexpr IID kIid = I::kIid;
  using Base = typename I::Base;

 protected:
  ~Shim() = default;
};

}  // namespace connectors
