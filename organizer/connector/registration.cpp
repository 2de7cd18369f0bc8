// File: organizer/connector/registration.cpp
// cvxverdel5.dll's exports: the class object of VerdelIConnectorManager, the unload check, and
// self-registration through products (the plain entry points install and remove "STANDALONE"; DllInstall
// adds and removes an installer's product): the registry script with the version block's replacements and the
// product block, and the categories of the products the module's own enabled-products table lists. Once the
// connector is registered, VerdelApi.DLL is registered with it (from its registered file when that still
// exists, else from beside this module), and it is unregistered when the connector's class goes. A VerdelApi
// that cannot be registered does not fail the connector's registration: the translator's Initialize tries
// again and reports what stops it.
#include <string>

#include "connectors/common/registration.h"
#include "organizer/connector/api_layer.h"
#include "organizer/connector/connector_manager.h"
#include "organizer/connector/ids.h"
#include "organizer/connector/trace.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace organizer::connector {
namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "cvxverdel5";
    s.classes = {r::serverClass<VerdelIConnectorManager>(kManagerClsid)};
    s.enabledProducts = r::EnabledProducts{std::string(), true};
    s.products = r::Products::kInstaller;
    return s;
  }();
  return s;
}

bool managerRegistered() {
  namespace reg = platform::reg;
  return reg::Key::open(reg::Root::ClassesRoot, "CLSID\\" + platform::com::toString(kManagerClsid),
                        reg::Access::Read)
      .ok();
}

// Registers or unregisters VerdelApi beside the connector; a failure is a trace line only.
void apiLayer(bool doRegister) {
  ApiLayer layer = dealWithApiLayer(doRegister, false, platform::module::folder(platform::module::thisModule()));
  if (!layer.ok || FAILED(layer.hr)) {
    traceStep(TraceKind::kLine, doRegister ? "Could not register api layer\n" : "Could not unregister api layer\n");
  }
}

}  // namespace
}  // namespace organizer::connector

NIMBO_MODULE_INFO("cvxverdel5.dll")

namespace oc = organizer::connector;

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  return connectors::registration::getClassObject(oc::server, clsid, iid, out);
}
extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return platform::com::canUnloadNow(); }
extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  oc::TraceScope scope("DllRegisterServer");
  HRESULT hr = connectors::registration::dllRegisterServer(oc::server, platform::module::thisModule());
  if (SUCCEEDED(hr)) oc::apiLayer(true);
  return hr;
}
extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  oc::TraceScope scope("DllUnregisterServer");
  HRESULT hr = connectors::registration::dllUnregisterServer(oc::server, platform::module::thisModule());
  if (SUCCEEDED(hr) && !oc::managerRegistered()) oc::apiLayer(false);
  return hr;
}
extern "C" NIMBO_EXPORT HRESULT DllInstall(int32_t install, const char16_t* commandLine) {
  const bool wasRegistered = oc::managerRegistered();
  HRESULT hr = connectors::registration::dllInstall(oc::server, platform::module::thisModule(), install, commandLine);
  if (SUCCEEDED(hr) && install && !wasRegistered && oc::managerRegistered()) oc::apiLayer(true);
  if (SUCCEEDED(hr) && !install && wasRegistered && !oc::managerRegistered()) oc::apiLayer(false);
  return hr;
}
