// File: connectors/online/connector_manager.h
// ConnectorManager: the class the engine creates for the online connector. It opens and closes the online
// session of an engine session through NimboXlatorUtil and hands out the connector's parts (options object,
// table provider), each created on first request and kept until the manager goes.
#pragma once

#include <vector>

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace online {

class ConnectorOptions;
class NimboConnector;

class ConnectorManager final : public platform::com::Object<ConnectorManager, connectors::Shim<ConnectorManager, IConnectorManager2>> {
 public:
  ConnectorManager() = default;

  // For section types 0, 3, 4 and 6: that type's connector, created on first request, which becomes current;
  // for another type the current connector (E_INVALIDARG and null when there is none yet).
  connectors::Answer doGetConnector(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                       IConnector** ppConnectorInterface);
  // The current connector's field-query or folder part; a section-less connector is made current when there
  // is none.
  connectors::Answer doGetQueryFields(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                         IQueryFields** ppQueryFieldsInterface);
  connectors::Answer doGetQueryFolders2(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                           IQueryFolders2** ppQueryFolders2Interface);
  // The online connector has no folder query of the first kind: a null part and S_OK.
  connectors::Answer doGetQueryFolders(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                          IQueryFolders** ppQueryFoldersInterface);
  // The options object, created once; handed out with a reference. E_POINTER for a null out-pointer.
  connectors::Answer doGetConnectorOptions(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                              IConnectorOptions** ppConnectorOptionsInterface);
  // The table provider over NimboXlatorRes.dll beside this module, created once; handed out with a
  // reference. E_POINTER for a null out-pointer.
  connectors::Answer doGetTableProvider(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                           ITableProvider** ppTableProvider);

  // Keeps the services (no reference) and reads the session mode. For a data run (mode 1) it turns the
  // account prompts off, obtains IUtility and from it the engine storage, and only when both were obtained
  // connects and authenticates with the account in that storage: a refusal is returned at once (0x80040FBF
  // for a success without an object) and nothing connects, so the engine never ends a session whose CAP
  // session stays open. A failed connect or authentication gives E_FAIL. Other modes: S_OK without
  // connecting. A refused ISessionInfo is returned as it is. phSession is not written.
  connectors::Answer doBeginSession(uint32_t* phSession, ISessionServices* pSessionServices);
  // Ends the CAP session, forgetting its authentication, and disconnects. S_OK.
  connectors::Answer doEndSession(uint32_t hSession);

 private:
  // Releases every part created, once each, in the reverse order of creation.
  ~ConnectorManager();
  friend class platform::com::Object<ConnectorManager, connectors::Shim<ConnectorManager, IConnectorManager2>>;

  // Keeps a created part; parts_ holds one reference of each, in creation order.
  void keep(IUnknown* part) { parts_.push_back(platform::com::ComPtr<IUnknown>(part)); }

  NimboConnector* connectorFor(int32_t engineSectionType);
  NimboConnector* currentOrSectionless();

  ISessionServices* sessionServices_ = nullptr;
  NimboConnector* typed_[4] = {};                 // calendar, address book, to-do list, notepad; via parts_
  NimboConnector* current_ = nullptr;             // owned through parts_  // not AddRef'd: valid for the engine session
  IConnectorOptions* options_ = nullptr;         // owned through parts_
  ITableProvider* tableProvider_ = nullptr;      // owned through parts_
  std::vector<platform::com::ComPtr<IUnknown>> parts_;
};

}  // namespace online
