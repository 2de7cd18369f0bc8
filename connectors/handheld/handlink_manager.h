// File: connectors/handheld/handlink_manager.h
// HandLinkManager: the class the engine creates for the handheld connector (HandLink.dll). One translator
// (PilotTranslator) serves every handheld section; the manager also hands out its field-query part, the
// folder part (HandlinkFolders) and the table provider over HandLinkres.dll. Each part is created on first
// request and kept, with one reference, until the manager goes.
#pragma once

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace handheld {

inline constexpr CLSID kHandLinkClsid =
    makeGuid(0x7EBB4A80, 0xE772, 0x11D2, {0x90, 0x68, 0x00, 0x10, 0x4B, 0x94, 0xF2, 0xFF});

class PilotTranslator;

class HandLinkManager final
    : public platform::com::Object<HandLinkManager, connectors::Shim<HandLinkManager, IConnectorManager2>> {
 public:
  HandLinkManager() = default;

  // The translator, for every section type (0, 3, 4, 6, 7, 9 and any other), with a reference each time;
  // E_FAIL when it cannot be created.
  connectors::Answer doGetConnector(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                                    IConnector** ppConnectorInterface);
  // The translator's field-query part.
  connectors::Answer doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** pp);
  // No folder query of the first kind: S_OK and null.
  connectors::Answer doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** pp);
  // The options object (HandLinkOptions), made on first request and kept; S_OK.
  connectors::Answer doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** pp);
  connectors::Answer doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** pp);
  // The table provider over HandLinkres.dll beside this module; a buffer too small leaves the size given.
  connectors::Answer doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** pp);
  // Keeps the services without a reference; *phSession is not written.
  connectors::Answer doBeginSession(uint32_t*, ISessionServices* pSessionServices) {
    sessionServices_ = pSessionServices;
    return S_OK;
  }
  connectors::Answer doEndSession(uint32_t) { return S_OK; }

 private:
  ~HandLinkManager();
  friend class platform::com::Object<HandLinkManager, connectors::Shim<HandLinkManager, IConnectorManager2>>;

  PilotTranslator* translator();

  platform::com::ComPtr<PilotTranslator> translator_;
  platform::com::ComPtr<IQueryFolders2> folders_;
  platform::com::ComPtr<ITableProvider> tableProvider_;
  platform::com::ComPtr<IConnectorOptions2> options_;
  ISessionServices* sessionServices_ = nullptr;  // not counted
};

}  // namespace handheld
