// SampleServer.dll: an in-process server with one class answered under two CLSIDs, self-registration by its
// registry script, a type library, a category, and products added by DllInstall.
#include <limits>
#include <string>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "testing/com/sample_server.h"

namespace com = platform::com;

namespace {

// An in-process COM server for one sample class: DllGetClassObject accepts kSampleClsid or
// kSampleAliasClsid and makes a SampleFactory that carries the requested CLSID, and that factory's
// CreateInstance hands the same CLSID to each Sample, so GetClsid reports which alias created the
// object. DllRegisterServer runs registrar script 101, registers the type library, then the
// component category. DllUnregisterServer undoes those same steps in reverse order. DllInstall
// turns its command-line text into a subkey under the class key, or removes that subkey.
class Sample final : public com::Object<Sample, ISample> {
 public:
  explicit Sample(const CLSID& clsid) : clsid_(clsid) {}
  HRESULT GetClsid(CLSID* out) override {
    if (!out) return E_POINTER;
    *out = clsid_;
    return S_OK;
  }
  HRESULT Add(int32_t a, int32_t b, int32_t* sum) override {
    if (!sum) return E_POINTER;
    // The sum is formed in 64 bits so it cannot wrap before the range check. For example,
    // 2147483647 + 1 gives 2147483648, which is above the int32 maximum, so the call returns
    // E_INVALIDARG and *sum is left untouched.
    int64_t s = int64_t{a} + b;
    if (s > std::numeric_limits<int32_t>::max() || s < std::numeric_limits<int32_t>::min()) return E_INVALIDARG;
    *sum = static_cast<int32_t>(s);
    return S_OK;
  }

 private:
  CLSID clsid_;
};

// One factory per requested CLSID: the objects it makes know which one they were asked for.
class SampleFactory final : public com::Object<SampleFactory, IClassFactory> {
 public:
  explicit SampleFactory(const CLSID& clsid) : clsid_(clsid) {}
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused; *out has already been cleared, so the caller never sees a stale
    // pointer.
    if (outer) return CLASS_E_NOAGGREGATION;
    return com::comBoundary("CreateInstance", [&]() -> HRESULT { return Sample::make(clsid_)->QueryInterface(iid, out); });
  }
  HRESULT LockServer(bool lock) override {
    lock ? com::lockModule() : com::unlockModule();
    return S_OK;
  }

 private:
  CLSID clsid_;
};

platform::Result<void> productKey(bool install, const std::string& product) {
  std::string path = "CLSID\\" + com::toString(kSampleClsid) + "\\Implemented Products";
  if (install) {
    // Creating the key is the whole effect, so the opened key is discarded at once.
    ASSIGN_OR_RETURN(auto key, platform::reg::Key::create(platform::reg::Root::ClassesRoot, path + "\\" + product));
    (void)key;
    return platform::success();
  }
  // Removal opens the parent "Implemented Products" key and deletes the product subtree. If that
  // parent cannot be opened, the open error is returned.
  ASSIGN_OR_RETURN(auto key, platform::reg::Key::open(platform::reg::Root::ClassesRoot, path));
  return key.deleteTree(product);
}

}  // namespace

NIMBO_MODULE_INFO("SampleServer.dll")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only these two CLSIDs are answered, and each request gets a fresh factory bound to it.
  if (clsid != kSampleClsid && clsid != kSampleAliasClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return com::comBoundary("DllGetClassObject", [&]() -> HRESULT { return SampleFactory::make(clsid)->QueryInterface(iid, out); });
}

extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return com::canUnloadNow(); }

extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return com::comBoundary("DllRegisterServer", []() -> platform::Result<void> {
    auto self = platform::module::thisModule();
    RETURN_IF_ERROR(com::runRegistrarResource(self, 101, {}, true));
    RETURN_IF_ERROR(com::registerTypeLibrary(self, kSampleLibId, 1, 0, "Nimbo Sample 1.0 Type Library"));
    ASSIGN_OR_RETURN(auto categories, com::create<ICatRegister>(CLSID_StdComponentCategoriesMgr));
    HRESULT hr = categories->RegisterClassImplCategories(kSampleClsid, 1, &kSampleCategory);
    if (FAILED(hr)) return com::errorOf(hr, "RegisterClassImplCategories");
    return platform::success();
  });
}

// Teardown runs in the reverse of registration order: category, then type library, then the script
// run with false.
extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  return com::comBoundary("DllUnregisterServer", []() -> platform::Result<void> {
    auto self = platform::module::thisModule();
    ASSIGN_OR_RETURN(auto categories, com::create<ICatRegister>(CLSID_StdComponentCategoriesMgr));
    HRESULT hr = categories->UnRegisterClassImplCategories(kSampleClsid, 1, &kSampleCategory);
    if (FAILED(hr)) return com::errorOf(hr, "UnRegisterClassImplCategories");
    RETURN_IF_ERROR(com::unregisterTypeLibrary(kSampleLibId, 1, 0));
    return com::runRegistrarResource(self, 101, {}, false);
  });
}

// install: adds "Implemented Products\<text>" under the class key; 0 removes it. The text is cut to 100
// bytes; an empty text does nothing.
extern "C" NIMBO_EXPORT HRESULT DllInstall(int32_t install, const char16_t* commandLine) {
  return com::comBoundary("DllInstall", [&]() -> platform::Result<void> {
    std::u16string_view wide = commandLine ? std::u16string_view(commandLine) : std::u16string_view();
    ASSIGN_OR_RETURN(std::string product, platform::text::narrow(wide));
    // The text is cut to at most 100 bytes after it is narrowed from UTF-16, so the limit applies
    // to the narrowed bytes.
    product.resize(platform::text::cutLength(product, 100));
    // A null command line becomes an empty view, so it also lands here and succeeds without
    // touching the registry.
    if (product.empty()) return platform::success();
    // Any nonzero install value adds the key; zero removes it.
    return productKey(install != 0, product);
  });
}
