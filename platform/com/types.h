// File: platform/com/types.h
// The COM contract vocabulary shared by every module: GUID, HRESULT and its codes, IUnknown, IClassFactory,
// ICatRegister, and the types of the module exports (DllGetClassObject…). These names are global and keep
// their customary spelling because they are the contract between separately built modules.
//
// Interfaces are abstract classes with the methods in their customary order and a protected non-virtual
// destructor: an object is destroyed only by its own Release. Each interface names its IID as `kIid`.
#pragma once

#include <cstdint>
#include <cstring>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
  friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
};
using CLSID = GUID;
using IID = GUID;
using CATID = GUID;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

using HRESULT = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The HRESULT of a system error number (2, 126…): 0x8007xxxx; 0 stays S_OK.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

// Class contexts of createInstance.
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// A GUID from its five fields, for constants: makeGuid(0x0002E005, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}).
constexpr GUID makeGuid(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t (&d4)[8]) {
  return GUID{d1, d2, d3, {d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]}};
}

struct IUnknown {
  static constexpr IID kIid = makeGuid(0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  // Slot 0. Writes the interface iid of this object to *out with one reference counted, or nullptr and
  // E_NOINTERFACE; E_POINTER when out is null.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  // Slots 1 and 2. The new count (informational).
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID kIid = makeGuid(0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  // Creates an object and queries it for iid. outer non-null: CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  // Locks (true) or unlocks the server module in memory.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A category's description, for RegisterCategories (which the built-in manager does not implement).
struct CATEGORYINFO {
  CATID catid;
  uint32_t lcid;
  char szDescription[128];
};

struct ICatRegister : IUnknown {
  static constexpr IID kIid = makeGuid(0x0002E012, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  virtual HRESULT RegisterCategories(uint32_t count, const CATEGORYINFO* infos) = 0;
  virtual HRESULT UnRegisterCategories(uint32_t count, const CATID* ids) = 0;
  virtual HRESULT RegisterClassImplCategories(const CLSID& clsid, uint32_t count, const CATID* ids) = 0;
  virtual HRESULT UnRegisterClassImplCategories(const CLSID& clsid, uint32_t count, const CATID* ids) = 0;
  virtual HRESULT RegisterClassReqCategories(const CLSID& clsid, uint32_t count, const CATID* ids) = 0;
  virtual HRESULT UnRegisterClassReqCategories(const CLSID& clsid, uint32_t count, const CATID* ids) = 0;

 protected:
  ~ICatRegister() = default;
};

// The built-in component-categories manager.
inline constexpr CLSID CLSID_StdComponentCategoriesMgr =
    makeGuid(0x0002E005, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});

// Exports of an in-process server, looked up by these names.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
// install: non-zero installs, 0 removes; commandLine: NUL-terminated wide text (may be empty, never null).
using DllInstallFn = HRESULT (*)(int32_t install, const char16_t* commandLine);
