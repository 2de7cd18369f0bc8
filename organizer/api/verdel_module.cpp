// File: organizer/api/verdel_module.cpp
// VerdelApi.DLL's exports: the class object of VerdelApi, the unload check and self-registration (the class
// and its type library); DllUnregisterServer also removes the stored passwords kept below the class's key.
#include "connectors/common/registration.h"
#include "organizer/api/internal/verdel_api_object.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace organizer {
namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "VerdelApi";
    s.classes = {r::serverClass<internal::VerdelApi>(kVerdelApiClsid)};
    s.typeLibrary = r::TypeLibrary{kVerdelApiTypeLib, 1, 0, "VerdelApi 1.0 Type Library"};
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace organizer

NIMBO_MODULE_INFO("VerdelApi.DLL")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  return connectors::registration::getClassObject(organizer::server, clsid, iid, out);
}
extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return platform::com::canUnloadNow(); }
extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return connectors::registration::dllRegisterServer(organizer::server, platform::module::thisModule());
}
// Removes the stored passwords with the class: they are kept below the class's key. Always S_OK.
extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  namespace reg = platform::reg;
  if (auto cls = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}")) {
    (void)cls->deleteTree("PASSWORD");
  }
  (void)connectors::registration::dllUnregisterServer(organizer::server, platform::module::thisModule());
  return S_OK;
}
