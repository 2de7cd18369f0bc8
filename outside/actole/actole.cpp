// actole.dll: the in-process server of "ACTOLE.DATABASE".
#include "outside/actole/fixture.h"
#include "outside/actole/server.h"
#include "platform/com/com.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"

namespace com = platform::com;

NIMBO_MODULE_INFO("actole.dll")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  // out is cleared before the class check, so even a refused class leaves the caller with null.
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only the one class is served; any other CLSID is refused before a factory is made.
  if (clsid != outside::actole::kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  // comBoundary turns the lambda's outcome into the HRESULT this export returns.
  return com::comBoundary("DllGetClassObject", [&]() -> HRESULT {
    return outside::actole::createClassFactory()->QueryInterface(iid, out);
  });
}

extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return com::canUnloadNow(); }

extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return com::comBoundary("DllRegisterServer", []() -> platform::Result<void> {
    // The last argument writes (true) or removes (false) the keys of the same script, so
    // registration and removal cover the same keys.
    return com::runRegistrar(platform::module::thisModule(), outside::actole::registryScript(), {}, true);
  });
}

extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  return com::comBoundary("DllUnregisterServer", []() -> platform::Result<void> {
    return com::runRegistrar(platform::module::thisModule(), outside::actole::registryScript(), {}, false);
  });
}
