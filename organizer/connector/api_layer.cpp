// File: organizer/connector/api_layer.cpp
#include "organizer/connector/api_layer.h"

#include "organizer/api/verdel_api.h"
#include "organizer/connector/ids.h"
#include "organizer/connector/setup_paths.h"
#include "organizer/connector/trace.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace organizer::connector {

namespace com = platform::com;
namespace reg = platform::reg;
namespace mod = platform::module;

namespace {

// The default value of this key names the file that VerdelApi's in-process server is loaded from.
const std::string kApiServerKey = "CLSID\\" + com::toString(kVerdelApiClsid) + "\\InprocServer32";

// The file VerdelApi is registered from, when the registration names one that exists; "" otherwise.
std::string registeredApiFile() {
  auto key = reg::Key::open(reg::Root::ClassesRoot, kApiServerKey, reg::Access::Read);
  if (!key) return {};
  auto file = key->getString("");
  // A missing value, an empty value or a file that is no longer on disk all count as unregistered,
  // so the caller registers again.
  if (!file || file->empty() || !platform::fs::attributes(*file).exists) return {};
  return *file;
}

// Loads file, runs its DllRegisterServer (or DllUnregisterServer) and frees it again.
HRESULT loadAndRegister(const std::string& file, bool doRegister, std::string& reason) {
  auto loaded = mod::load(file);
  if (!loaded) {
    traceStep(TraceKind::kLine, "Could not Load object dll " + file + "\n");
    reason = "cannot load " + file + ": " + loaded.error().text();
    return E_FAIL;
  }
  // The register flag picks the entry point. Both entry points take no arguments and return an
  // HRESULT, which is the cast used below.
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  auto fn = mod::symbol(*loaded, entry);
  if (!fn) {
    traceStep(TraceKind::kLine, "Could not find DllRegisterServer() method in Object " + file + "\n");
    reason = file + " has no " + entry;
    // Once the load has succeeded, each path frees the module before returning.
    mod::free(*loaded);
    return E_FAIL;
  }
  HRESULT hr = reinterpret_cast<HRESULT (*)()>(*fn)();
  if (FAILED(hr)) reason = std::string(entry) + " of " + file + " failed: " + com::hresultText(hr);
  mod::free(*loaded);
  return hr;
}

}  // namespace

ApiLayer dealWithApiLayer(bool register_, bool wantObject, const std::string& moduleFolder) {
  TraceScope scope("DealWithApiLayer");
  ApiLayer out;
  PathsSetup paths = setupPaths();
  if (!paths.ok) {
    out.reason = "the Organizer's registry keys below HKEY_LOCAL_MACHINE\\" + std::string(kOrganizerKey) +
                 " and \\" + kComponentsKey + " are missing or incomplete";
    return out;
  }
  // ok becomes true once the paths are set and goes back to false only if the library fails to
  // load; any later failure shows only in hr and reason.
  out.ok = true;
  // The library is loaded from the Organizer folder only to prove that it is there and loads.
  const std::string library = platform::path::join(paths.organizerFolder, kOrgLibrary);
  auto loaded = mod::load(library);
  if (!loaded) {
    traceStep(TraceKind::kLine, "Could not load Organizer Api from " + library + "\n");
    out.ok = false;
    out.reason = "the Organizer library " + library + " cannot be loaded: " + loaded.error().text();
    return out;
  }
  // When an object is wanted and the registration names an existing file, no registration runs.
  // Without wantObject the register or unregister step always runs, using the registered file if
  // it exists and otherwise moduleFolder joined with kVerdelApiFile.
  const bool registered = wantObject && !registeredApiFile().empty();
  if (!registered) {
    std::string file = registeredApiFile();
    if (file.empty()) file = platform::path::join(moduleFolder, kVerdelApiFile);
    out.hr = loadAndRegister(file, register_, out.reason);
  }
  // hr is still S_OK here when registration was skipped, so the object is created both after a
  // successful registration and when none was needed.
  if (SUCCEEDED(out.hr) && wantObject) {
    out.hr = com::createInstance(kVerdelApiClsid, nullptr, CLSCTX_INPROC_SERVER, IVerdelApi::kIid, out.api.putVoid());
    if (FAILED(out.hr)) {
      traceStep(TraceKind::kLine, "CoCreateInstance\n");
      out.reason = "cannot create the VerdelApi object: " + com::hresultText(out.hr);
      // A failed creation empties api, so a non-null api always goes with a successful hr.
      out.api.reset();
    }
  }
  // The library is freed only after the object was created; it was held only to prove that it
  // loads.
  mod::free(*loaded);
  return out;
}

}  // namespace organizer::connector
