// NimboXlator.dll's exports: the class object of ConnectorManager, the unload check, self-registration (the
// registry script, the type library, the product categories of NimboXlatorRes.dll, the help system and the
// help contents fix; a newer registered file keeps its registration) and the product keys of DllInstall.
#include "connectors/online/registration.h"

#include "connectors/online/connector_manager.h"
#include "connectors/online/online_ids.h"

namespace online {
namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "NimboXlator";
    s.classes = {r::serverClass<ConnectorManager>(kManagerClsid)};
    s.typeLibrary = r::TypeLibrary{kTypeLibId, 1, 0, "NimboXlator 1.0 Type Library"};
    s.enabledProducts = r::EnabledProducts{std::string(kResourceLibrary), false};
    s.helpSystems = {{kHelpSystemId, std::string(kHelpContentsFile), std::string(kHelpString), std::string(kHelpFile)}};
    s.respectOtherFiles = true;
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace online

NIMBO_MODULE_INFO("NimboXlator.dll")
NIMBO_SERVER_EXPORTS(online::server)
NIMBO_SERVER_INSTALL_EXPORT(online::server)
