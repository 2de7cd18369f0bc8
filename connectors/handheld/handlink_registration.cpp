// HandLink.dll's exports: the class object of HandLinkManager, the unload check, self-registration (the
// registry script with the version block's replacements and the product block, the categories of the
// products HandLinkres.dll enables) and DllInstall, through which installers add and remove products. The
// plain registration entry points install and remove the product "STANDALONE".
#include "connectors/common/registration.h"
#include "connectors/handheld/handlink_manager.h"
#include "connectors/handheld/pilot_translator.h"

namespace handheld {
namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "HandLink";
    s.classes = {r::serverClass<HandLinkManager>(kHandLinkClsid)};
    s.enabledProducts = r::EnabledProducts{std::string(kResourceLibrary), true};
    s.products = r::Products::kInstaller;
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace handheld

NIMBO_MODULE_INFO("HandLink.dll")
NIMBO_SERVER_EXPORTS(handheld::server)
NIMBO_SERVER_INSTALL_EXPORT(handheld::server)
