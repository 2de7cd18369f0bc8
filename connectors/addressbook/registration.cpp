// OexLink5.dll's exports: the class object of OE5ConnectorManager, the unload check, self-registration (the
// registry script, the type library and the product categories of OexLink5Res.dll) and the product keys of
// DllInstall. The address-book connector has no help system.
#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/connector_manager.h"
#include "connectors/common/registration.h"

namespace addressbook {
namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "OexLink5";
    s.classes = {r::serverClass<OE5ConnectorManager>(kManagerClsid)};
    s.typeLibrary = r::TypeLibrary{kTypeLibId, 1, 0, "OutlookExpress 1.0 Type Library"};
    s.enabledProducts = r::EnabledProducts{std::string(kResourceLibrary), false};
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace addressbook

NIMBO_MODULE_INFO("OexLink5.dll")
NIMBO_SERVER_EXPORTS(addressbook::server)
NIMBO_SERVER_INSTALL_EXPORT(addressbook::server)
