// BadScript.dll: a server whose registry script has a syntax error, and whose DllGetClassObject answers no
// class.
#include "platform/com/com.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"

NIMBO_MODULE_INFO("BadScript.dll")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID&, const IID&, void** out) {
  if (out) *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return platform::com::comBoundary("DllRegisterServer", [] {
    return platform::com::runRegistrarResource(platform::module::thisModule(), 101, {}, true);
  });
}
