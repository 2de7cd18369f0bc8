// File: hotsync/link_server_module.cpp
// NimboLinkServer.dll: the in-process COM class LinkServer (ILinkServer) over LinkSession, registered under
// the dynamic class identifier of this copy of the module, and its exports. The engine "cvengine.dll" is
// loaded from the module's own folder and bound by ordinal on first use; the account utilities are
// NimboXlatorUtil's exports.
#include <mutex>

#include "account/xlator_util.h"
#include "connectors/common/registration.h"
#include "connectors/common/shim.h"
#include "hotsync/link_server.h"
#include "platform/base/export.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace hotsync {

namespace {

// The engine of this process, bound once; null when it cannot be loaded (the failure is told on the
// platform's error sink once).
const connectors::EngineApi* engine() {
  static std::once_flag once;
  static connectors::EngineApi api;
  static bool bound = false;
  std::call_once(once, [] {
    // The engine of the product's folder, where the link server itself lives (HotSync Manager's program
    // folder is another).
    auto module = platform::module::load(platform::module::folder(platform::module::thisModule()) +
                                         std::string(connectors::kModuleName));
    if (!module) {
      platform::com::reportBoundaryError("NimboLinkServer", module.error());
      return;
    }
    auto entries = connectors::bindEngine(*module);
    if (!entries) {
      platform::com::reportBoundaryError("NimboLinkServer", entries.error());
      return;
    }
    api = *entries;
    bound = true;
  });
  return bound ? &api : nullptr;
}

LinkDeps moduleDeps() {
  LinkDeps d;
  d.engine = engine();
  d.account.setInvokedBy = &XlatorUtil_SetInvokedByRVN;
  d.account.authenticate = &XlatorUtil_AuthenticateUser;
  d.account.sendEndSession = &XlatorUtil_SendEndSession;
  return d;
}

}  // namespace

class LinkServer final : public platform::com::Object<LinkServer, connectors::Shim<LinkServer, ILinkServer>> {
 public:
  connectors::Answer doStartup(uint32_t hParentWnd, void* hParentInst, int32_t, const char* pszUserDir, int32_t) {
    // The HTTP client's library is loaded by the first sign-in, on this thread: loaded on another while the
    // engine finds its connectors, it held the loader's lock they wait for (see CondNotify's HS_Notify).
    return session_.startup(hParentWnd, hParentInst, pszUserDir);
  }
  connectors::Answer doShutdown() { return session_.shutdown(); }
  connectors::Answer doTranslateSection(int32_t, const char* pszUserDir, int32_t bLocalSync, int32_t,
                                        const char* pszLogFile, int32_t nType) {
    return session_.translateSection(pszUserDir, bLocalSync, pszLogFile, nType);
  }
  connectors::Answer doGetErrorText(HRESULT hError, int32_t* pnSize, char* pszErrorTxt) {
    return session_.errorText(hError, pnSize, pszErrorTxt);
  }

 private:
  LinkSession session_{&moduleDeps};
};

namespace {

// The registry script of this copy: its class key under the dynamic identifier, with the module's path, the
// ProgIDs, and neither a threading model nor a type library. Empty when the identifier cannot be made.
std::string registryScript() {
  CLSID id{};
  const std::string path = platform::module::filePath(platform::module::thisModule());
  if (FAILED(dynamicClsid(path, &id))) return {};
  return "HKCR\n{\n  NoRemove CLSID\n  {\n    " + platform::com::toString(id) +
         " = s 'LinkServer Class'\n    {\n      InprocServer32 = s '%MODULE%'\n"
         "      ProgID = s 'LinkServer.LinkServer.1'\n      VersionIndependentProgID = s 'LinkServer.LinkServer'\n"
         "    }\n  }\n}\n";
}

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "NimboLinkServer";
    s.classes = {r::familyClass<LinkServer>(kLinkServerClsid, kFamilyFirst, kFamilyLast)};
    s.scriptText = &registryScript;
    return s;
  }();
  return s;
}

}  // namespace

}  // namespace hotsync

NIMBO_MODULE_INFO("NimboLinkServer.dll")
NIMBO_SERVER_EXPORTS(hotsync::server)

extern "C" {

NIMBO_EXPORT HRESULT GetDynamicClsID(CLSID* out) {
  return hotsync::dynamicClsid(platform::module::filePath(platform::module::thisModule()), out);
}

NIMBO_EXPORT int32_t DataSyncProgress(int32_t event, int32_t value, int32_t value2) {
  return hotsync::linkProgress(event, value, value2);
}

}  // extern "C"
