// File: connectors/common/interfaces.h
// The interfaces between the synchronisation engine and its connectors, expanded from interface_table.h:
// the connector side (IConnectorManager(2), IConnector(2), IQueryFields, IQueryFolders(2),
// IConnectorOptions(2), IErrorText, ITableProvider) and the engine side that connectors call (the services
// family, IUtility, IConnectorContext, IField, IFieldList, IRepeat, the error logs, the storage…).
//
// Like IUnknown in platform/com/types.h these names are global: they are the contract between separately
// built modules. Each interface names its identifier as kIid and its base as Base (so com::Object answers
// the base's identifier too).
//
// Ownership across the boundary: out-texts point into storage of the callee, valid until its next call on
// the same object, never freed by the caller; objects handed out through out-pointers carry a reference for
// the caller; services received by an Initialize are kept with a reference until the matching Cleanup.
//
// Every COM class of the system implements these interfaces through the generated shim (shim.h). Test doubles
// may instead derive NotImplemented<I>, whose every method (IUnknown's three excepted) answers E_NOTIMPL until
// the double overrides it.
#pragma once

#include <cstdint>

#include "connectors/common/interface_table.h"
#include "platform/com/com.h"
#include "platform/com/types.h"

// Every interface, declared before any is defined, since their methods name each other.
#define NIMBO_FORWARD_INTERFACE(name, base, iid, methods) struct name;
NIMBO_INTERFACE_TABLE(NIMBO_FORWARD_INTERFACE)
#undef NIMBO_FORWARD_INTERFACE

// A folder offered by IQueryFolders::GetFolders (engine layout).
struct SFolderInfo {
  uint32_t ulVersion;
  union {
    char* pszA;
    char16_t* pszW;
  } Name;
  uint32_t ulType;
  uint32_t ulFlags;
  uint32_t cbId;     // bytes at pbId
  uint8_t* pbId;
  char* pszIcon;
};

// The folders of IQueryFolders::GetFolders: cFolders entries at aInfo.
struct SFolderInfoList {
  uint32_t cFolders;
  SFolderInfo* aInfo;
};

#define NIMBO_DECLARE_METHOD(iface, number, name, params, args) virtual HRESULT name params = 0;
#define NIMBO_DECLARE_INTERFACE(name, base, iid, methods) \
  struct name : base {                                    \
    static constexpr IID kIid = makeGuid iid;             \
    using Base = base;                                    \
    methods(NIMBO_DECLARE_METHOD)                         \
   protected:                                             \
    ~name() = default;                                    \
  };
NIMBO_INTERFACE_TABLE(NIMBO_DECLARE_INTERFACE)
#undef NIMBO_DECLARE_INTERFACE
#undef NIMBO_DECLARE_METHOD

namespace connectors {

// Identifiers the engine answers that carry no interface of their own here: the folder-query object of the
// folder-query services, and two placeholders of IUtility (the handheld's engine service, the Organizer's
// utility object) that answer IUnknown only.
inline constexpr IID kIidFolderQueryObject =
    makeGuid(0x51DE2FF0, 0x42B6, 0x11D2, {0x86, 0xE1, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5});
inline constexpr IID kIidHandheldEngineService =
    makeGuid(0x127A3E60, 0x6F62, 0x11D3, {0x95, 0x51, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8});
inline constexpr IID kIidOrganizerUtility =
    makeGuid(0x51DE2FF2, 0x42B6, 0x11D2, {0x86, 0xE1, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5});

// ---- Stubs ------------------------------------------------------------------------------------------------

// StubChain<I, Top, Hook> implements every method declared by I and its bases (not IUnknown's) on top of
// Top, each returning hook_(method number, method name). Used by NotImplemented and by tests that record
// which method ran.
template <typename I, typename Top, typename Hook>
struct StubChain;

template <typename Top, typename Hook>
struct StubChain<IUnknown, Top, Hook> : Top {
 protected:
  Hook hook_;
};

#define NIMBO_STUB_METHOD(iface, number, name, params, args) \
  HRESULT name params override { return this->hook_(number, #name); }
#define NIMBO_STUB_INTERFACE(name, base, iid, methods)              \
  template <typename Top, typename Hook>                            \
  struct StubChain<::name, Top, Hook> : StubChain<::base, Top, Hook> { \
    methods(NIMBO_STUB_METHOD)                                      \
  };
NIMBO_INTERFACE_TABLE(NIMBO_STUB_INTERFACE)
#undef NIMBO_STUB_INTERFACE
#undef NIMBO_STUB_METHOD

struct NotImplementedHook {
  HRESULT operator()(int, const char*) const { return E_NOTIMPL; }
};

// I with every method answering E_NOTIMPL; derive, override what is answered, and let com::Object supply
// IUnknown. kIid and Base are I's.
template <typename I>
struct NotImplemented : StubChain<I, I, NotImplementedHook> {
  static constexpr IID kIid = I::kIid;
  using Base = typename I::Base;

 protected:
  ~NotImplemented() = default;
};

// ---- Obtaining services ------------------------------------------------------------------------------------

// Asks source (a services object or IUtility) for interface I through GetInterface. On success out holds
// the reference handed out; a success without an object gives 0x80040FBF (an engine service could not be
// obtained); a failure is returned as it is, with out empty.
template <typename I, typename Source>
HRESULT getInterface(Source* source, platform::com::ComPtr<I>& out) {
  out.reset();
  if (!source) return E_POINTER;
  IUnknown* raw = nullptr;
  HRESULT hr = source->GetInterface(&I::kIid, &raw);
  if (FAILED(hr)) {
    if (raw) raw->Release();
    return hr;
  }
  if (!raw) return static_cast<HRESULT>(0x80040FBFu);
  out = platform::com::ComPtr<I>::adopt(static_cast<I*>(raw));
  return S_OK;
}

}  // namespace connectors
