// The COM runtime: error conversion, creation by CLSID and ProgID, GUID text, initialisation, task memory.
#include "platform/com/com.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "platform/base/mem.h"
#include "platform/base/reset.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace platform::com {

namespace {

// Function-local statics are built on first use, so calls made during other files' static
// initialisation still find them.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
// An empty sink means reportBoundaryError writes to stderr.
ErrorSink& sink() {
  static ErrorSink s;
  return s;
}

// Each factory holds one reference, taken by registerClassObject and released by revokeClassObject
// or resetCom. registerClassObject refuses a second entry for a CLSID, so at most one entry
// matches.
struct Registrations {
  std::mutex mutex;
  std::vector<std::pair<CLSID, IClassFactory*>> factories;
};
Registrations& registrations() {
  static Registrations r;
  return r;
}

// Modules loaded by createInstance: each keeps exactly one reference, so they stay loaded.
std::mutex& loadedMutex() {
  // Guards both loadedByCreation and entryByPath.
  static std::mutex m;
  return m;
}
// A handle appears once. When a load returns a handle already here, its extra reference is freed
// at once.
std::set<module::Handle>& loadedByCreation() {
  static std::set<module::Handle> s;
  return s;
}
// The class object entries of those modules, by the path a creation named the module with: a later creation from
// that path that still finds a file there calls the entry at once, with one stat instead of the loader's three
// and its look for the entry (the loader would take the module loaded from that path as it is too). A file gone
// is left to the loader, which reports it. Emptied with the process state.
std::map<std::string, DllGetClassObjectFn, std::less<>>& entryByPath() {
  // std::less<> lets find take the string_view path without building a std::string.
  static std::map<std::string, DllGetClassObjectFn, std::less<>> m;
  return m;
}

// Shared by all threads. A value other than S_OK makes initialize fail.
std::atomic<HRESULT> gInitFailure{S_OK};
// Per thread, so initialisations on one thread do not affect another's count.
thread_local int tInitCount = 0;

// Clears the sink, the entry cache, the test registrations and the injected failure. Loaded
// modules stay loaded, and tInitCount is zeroed only for the calling thread.
void resetCom() {
  {
    std::lock_guard lock(sinkMutex());
    sink() = nullptr;
  }
  {
    std::lock_guard lock(loadedMutex());
    entryByPath().clear();
  }
  std::vector<IClassFactory*> drop;
  {
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    for (auto& [clsid, f] : r.factories) drop.push_back(f);
    r.factories.clear();
  }
  // The releases run after r.mutex is dropped. A release that re-enters this code cannot then
  // block on the lock.
  for (IClassFactory* f : drop) f->Release();
  gInitFailure = S_OK;
  tInitCount = 0;
}

const platform::testing::ResetHook kResetRegistered(&resetCom);

// Answers -1 for anything that is not a hex digit, which readHex treats as a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` characters starting at pos, most significant first: "1A" gives 0x1A = 26.
// There is no bounds check, so the caller must have checked the text's length. guidFromString
// checks for exactly 38 characters first.
bool readHex(std::string_view text, size_t pos, size_t digits, uint64_t& out) {
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = hexValue(text[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

// Header of a task block: its size, so taskRealloc can copy.
struct alignas(16) TaskHeader {
  // Keeps the requested size. A 16-byte-aligned header keeps the block after it as aligned as
  // malloc's own, up to 16 bytes.
  size_t bytes;
};

}  // namespace

// ---- HRESULT <-> Error ----------------------------------------------------------------------------------

HRESULT hresultOf(const Error& error) {
  // Example: code 2 becomes HRESULT_FROM_WIN32(2), 0x80070002. A code that already has the top bit
  // set passes through unchanged.
  if (error.code == 0) return E_FAIL;
  if (error.code & 0x80000000u) return static_cast<HRESULT>(error.code);
  return HRESULT_FROM_WIN32(error.code);
}

std::string hresultText(HRESULT hr) {
  char hex[16];
  // "0x" plus eight digits plus a NUL is 11 characters, which fits in the 16-byte buffer.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(hr));
  const char* name = nullptr;
  switch (hr) {
    case S_OK: name = "success"; break;
    case S_FALSE: name = "false"; break;
    case E_NOTIMPL: name = "not implemented"; break;
    case E_NOINTERFACE: name = "no such interface"; break;
    case E_POINTER: name = "null pointer"; break;
    case E_ABORT: name = "aborted"; break;
    case E_FAIL: name = "unspecified failure"; break;
    case E_UNEXPECTED: name = "unexpected failure"; break;
    case E_ACCESSDENIED: name = "access denied"; break;
    case E_OUTOFMEMORY: name = "out of memory"; break;
    case E_INVALIDARG: name = "invalid argument"; break;
    case CLASS_E_NOAGGREGATION: name = "class does not support aggregation"; break;
    case CLASS_E_CLASSNOTAVAILABLE: name = "class not available from this module"; break;
    case REGDB_E_CLASSNOTREG: name = "class not registered"; break;
    case CO_E_CLASSSTRING: name = "invalid class string"; break;
    case CO_E_OBJISREG: name = "class already registered"; break;
    case HRESULT_FROM_WIN32(errc::kModuleNotFound): name = "module not found"; break;
    case HRESULT_FROM_WIN32(errc::kProcNotFound): name = "entry not found"; break;
    default: break;
  }
  return name ? std::string(hex) + " (" + name + ")" : std::string(hex);
}

Error errorOf(HRESULT hr, std::string_view what) {
  return Error(static_cast<uint32_t>(hr), std::string(what) + ": " + hresultText(hr));
}

void setErrorSink(ErrorSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

void reportBoundaryError(std::string_view name, const Error& error) {
  // The sink is copied under the lock and called outside it. A sink that calls setErrorSink does
  // not deadlock, and another thread may replace the sink meanwhile.
  ErrorSink s;
  {
    std::lock_guard lock(sinkMutex());
    s = sink();
  }
  if (s) {
    s(name, error);
  } else {
    // %.* is needed because name is a string_view and may not end in a NUL.
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(), error.text().c_str());
  }
}

// ---- GUID text ------------------------------------------------------------------------------------------

HRESULT guidFromString(std::string_view text, GUID* out) {
  // *out is zeroed before any check, so every failure leaves the zero GUID.
  if (!out) return E_POINTER;
  *out = GUID_NULL;
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return CO_E_CLASSSTRING;
  }
  GUID g{};
  uint64_t v = 0;
  // The offsets follow the fixed layout: Data1 at 1, Data2 at 10, Data3 at 15.
  if (!readHex(text, 1, 8, v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<uint32_t>(v);
  if (!readHex(text, 10, 4, v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!readHex(text, 15, 4, v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // Data4's eight bytes take two digits each, skipping the dash at 24.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(text, kBytePos[i], 2, v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return S_OK;
}

std::string toString(const GUID& g) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hex digits, written by hand: the engine and the registry
  // name classes by this text many times a start, and snprintf takes some 4,000 instructions a call for it.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Filling with '-' supplies the four dashes, so only the braces and digits are written
  // afterwards.
  std::string out(38, '-');
  out.front() = '{';
  out.back() = '}';
  // Writes digits from the right, taking the low nibble each time. Data2 0x6 with four digits
  // gives "0006".
  auto put = [&](size_t at, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[at + static_cast<size_t>(i)] = kDigits[value & 0xF];
  };
  put(1, g.Data1, 8);
  put(10, g.Data2, 4);
  put(15, g.Data3, 4);
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) put(kBytePos[i], g.Data4[i], 2);
  return out;
}

GUID createGuid() {
  static std::mutex m;
  // Seeded once, from eight random_device words. The mutex serialises draws because the engine
  // holds state between calls.
  static std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t a, b;
  {
    std::lock_guard lock(m);
    a = engine();
    b = engine();
  }
  GUID g{};
  g.Data1 = static_cast<uint32_t>(a >> 32);
  g.Data2 = static_cast<uint16_t>(a >> 16);
  // Data3 keeps the low 12 bits of a and sets the version nibble to 4.
  g.Data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000);  // version 4
  // The bytes of b go in high byte first. The first byte's top two bits are then forced to 10.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (56 - 8 * i));
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // variant 10xx
  return g;
}

// ---- Creation -------------------------------------------------------------------------------------------

namespace {

// The class's object from its module, whose path the registry gave.
HRESULT createFromModule(const CLSID& clsid, std::string_view path, const IID& iid, void** out) {
  // A registered but empty InprocServer32 value counts as no registration.
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  DllGetClassObjectFn getClassObject = nullptr;
  {
    std::lock_guard lock(loadedMutex());
    if (auto it = entryByPath().find(path); it != entryByPath().end()) getClassObject = it->second;
  }
  if (getClassObject) {
    struct stat st {};
    // A cached entry is used only if a regular file still exists at the path. Otherwise the loader
    // runs again and reports what is wrong.
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) getClassObject = nullptr;
  }
  if (!getClassObject) {
    auto loaded = module::load(path);
    if (!loaded) {
      Error e = loaded.error();
      reportBoundaryError("createInstance", Error(e.code, "class " + toString(clsid) + ": " + e.text()));
      // The code in the loader's error is a system error number, so it is wrapped rather than
      // returned as it stands.
      return HRESULT_FROM_WIN32(e.code);
    }
    module::Handle h = *loaded;
    {
      std::lock_guard lock(loadedMutex());
      // The module stays loaded through the single reference kept in the set.
      if (!loadedByCreation().insert(h).second) module::free(h);  // one reference is enough
    }
    auto entry = module::symbol(h, "DllGetClassObject");
    // The module stays loaded without a cache entry, so the next creation from this path loads and
    // searches again.
    if (!entry) return HRESULT_FROM_WIN32(errc::kProcNotFound);
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(*entry);
    std::lock_guard lock(loadedMutex());
    // insert_or_assign replaces an entry cached from an earlier load from this path.
    entryByPath().insert_or_assign(std::string(path), getClassObject);
  }
  ComPtr<IClassFactory> factory;
  HRESULT hr = getClassObject(clsid, IClassFactory::kIid, factory.putVoid());
  if (FAILED(hr)) return hr;
  // A module that claims success but gives no factory is answered E_UNEXPECTED.
  if (!factory) return E_UNEXPECTED;
  // The factory's reference ends when the ComPtr goes out of scope, after CreateInstance has
  // returned.
  return factory->CreateInstance(nullptr, iid, out);
}

HRESULT createFromRegistry(const CLSID& clsid, const IID& iid, void** out) {
  // Missing key and missing default value both answer REGDB_E_CLASSNOTREG.
  auto key =
      reg::Key::open(reg::Root::ClassesRoot, "CLSID\\" + toString(clsid) + "\\InprocServer32", reg::Access::Read);
  if (!key) return REGDB_E_CLASSNOTREG;
  auto path = key->getString("");
  if (!path) return REGDB_E_CLASSNOTREG;
  return createFromModule(clsid, *path, iid, out);
}

// The checks of a creation's arguments, then test registrations and the categories manager, which come before
// any module: the outcome, or nothing when the class is to be created from its module.
std::optional<HRESULT> createRegistered(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                                        void** out) {
  // *out is cleared before any later check, so every failure leaves it null.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // For example, CLSCTX_LOCAL_SERVER alone has neither in-process bit and is refused.
  if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
  ComPtr<IClassFactory> registered;
  {
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    for (auto& [id, f] : r.factories) {
      // The ComPtr takes its own reference, so the factory outlives a revoke made after the lock
      // is released. CreateInstance runs outside the lock.
      if (id == clsid) registered = ComPtr<IClassFactory>(f);
    }
  }
  if (registered) return registered->CreateInstance(nullptr, iid, out);
  // The built-in categories manager is answered without any registry entry.
  if (clsid == CLSID_StdComponentCategoriesMgr) return internal::createCategoriesManager(iid, out);
  return std::nullopt;
}

}  // namespace

HRESULT createInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out) {
  // The optional is empty only when neither a test registration nor the built-in manager matched.
  // Only then is the registry read.
  if (auto hr = createRegistered(clsid, outer, context, iid, out)) return *hr;
  return createFromRegistry(clsid, iid, out);
}

HRESULT createInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out,
                       std::string_view inprocServer) {
  if (auto hr = createRegistered(clsid, outer, context, iid, out)) return *hr;
  // Unlike the other overload, the registry is not read: the caller's path goes straight to
  // createFromModule.
  return createFromModule(clsid, inprocServer, iid, out);
}

HRESULT clsidFromProgId(std::string_view progId, CLSID* out) {
  if (!out) return E_POINTER;
  *out = GUID_NULL;
  // A backslash is refused so the name cannot reach into a deeper key, such as "CLSID\\…", under
  // HKCR.
  if (progId.empty() || !reg::checkKeyPath(progId).ok() || progId.find('\\') != std::string_view::npos) {
    return CO_E_CLASSSTRING;
  }
  // Opens <name>\CLSID and parses its default value. Every failure along the way becomes
  // CO_E_CLASSSTRING, except the result of guidFromString, which is returned as it stands.
  auto readClsid = [&](std::string_view name) -> HRESULT {
    auto key = reg::Key::open(reg::Root::ClassesRoot, std::string(name) + "\\CLSID", reg::Access::Read);
    if (!key) return CO_E_CLASSSTRING;
    auto text = key->getString("");
    if (!text) return CO_E_CLASSSTRING;
    return guidFromString(*text, out);
  };
  if (SUCCEEDED(readClsid(progId))) return S_OK;
  auto curVerKey = reg::Key::open(reg::Root::ClassesRoot, std::string(progId) + "\\CurVer", reg::Access::Read);
  if (!curVerKey) return CO_E_CLASSSTRING;
  auto curVer = curVerKey->getString("");
  // CurVer is followed once: a CurVer pointing at a name without its own CLSID ends here.
  if (!curVer || curVer->empty() || curVer->find('\\') != std::string::npos || !reg::checkKeyPath(*curVer).ok()) {
    return CO_E_CLASSSTRING;
  }
  HRESULT hr = readClsid(*curVer);
  // Any failure here is mapped to CO_E_CLASSSTRING with *out zeroed. CurVer is read once and not
  // chased further.
  if (FAILED(hr)) *out = GUID_NULL;
  return FAILED(hr) ? CO_E_CLASSSTRING : S_OK;
}

// ---- Initialisation and task memory ---------------------------------------------------------------------

HRESULT initialize() {
  HRESULT injected = gInitFailure.load();
  // An injected failure returns before the counter changes, so no uninitialize is owed.
  if (injected != S_OK) return injected;
  // The first call on a thread gives S_OK and a count of 1. A second call gives S_FALSE and a
  // count of 2.
  return tInitCount++ == 0 ? S_OK : S_FALSE;
}

void uninitialize() {
  // The count never goes below zero, however many extra calls are made.
  if (tInitCount > 0) --tInitCount;
}

int initializeCount() { return tInitCount; }

void* taskAlloc(size_t bytes) {
  if (!mem::internal::allocationAllowed()) return nullptr;
  // Keeps sizeof(TaskHeader) + bytes from wrapping around SIZE_MAX.
  if (bytes > SIZE_MAX - sizeof(TaskHeader)) return nullptr;
  auto* header = static_cast<TaskHeader*>(std::malloc(sizeof(TaskHeader) + bytes));
  if (!header) return nullptr;
  header->bytes = bytes;
  // The caller gets the memory just after the header. taskFree and taskRealloc step back one
  // header to find the block.
  return header + 1;
}

void* taskRealloc(void* p, size_t bytes) {
  if (!p) return taskAlloc(bytes);
  if (!mem::internal::allocationAllowed()) return nullptr;
  if (bytes > SIZE_MAX - sizeof(TaskHeader)) return nullptr;
  auto* old = static_cast<TaskHeader*>(p) - 1;
  // On failure realloc leaves the old block untouched, so p stays valid, as the header's contract
  // promises.
  auto* header = static_cast<TaskHeader*>(std::realloc(old, sizeof(TaskHeader) + bytes));
  if (!header) return nullptr;
  header->bytes = bytes;
  return header + 1;
}

void taskFree(void* p) {
  if (p) std::free(static_cast<TaskHeader*>(p) - 1);
}

char* taskStrDup(std::string_view text) {
  // One extra byte holds the NUL. Empty text gives a one-byte "" block.
  auto* p = static_cast<char*>(taskAlloc(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace platform::com

namespace platform::com::testing {

Result<void> registerClassObject(const CLSID& clsid, IClassFactory* factory) {
  // Both refusals happen before AddRef, so a failed registration takes no reference.
  if (!factory) return Error(errc::kBadParameter, "registerClassObject " + toString(clsid) + ": no factory");
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  for (auto& [id, f] : r.factories) {
    if (id == clsid) {
      return Error(static_cast<uint32_t>(CO_E_OBJISREG),
                   "class " + toString(clsid) + " is already registered for this test");
    }
  }
  factory->AddRef();
  r.factories.emplace_back(clsid, factory);
  return success();
}

Result<void> revokeClassObject(const CLSID& clsid) {
  IClassFactory* drop = nullptr;
  {
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    for (auto it = r.factories.begin(); it != r.factories.end(); ++it) {
      if (it->first == clsid) {
        drop = it->second;
        // Stops at the first match; registerClassObject keeps CLSIDs unique, so there is no second
        // one.
        r.factories.erase(it);
        break;
      }
    }
  }
  if (!drop) return Error(errc::kNotFound, "class " + toString(clsid) + " has no test registration");
  // Released outside r.mutex, as in resetCom.
  drop->Release();
  return success();
}

// Stored in an atomic, so initialize on any thread sees the new value.
void failInitialize(HRESULT hr) { gInitFailure = hr; }

}  // namespace platform::com::testing
