// File: connectors/addressbook/connector_manager.h
// OE5ConnectorManager: the class the engine creates for the address-book connector (OexLink5.dll). It hands
// out the one section object, OE5ContactConnector, for section 3 and the table provider over OexLink5Res.dll;
// each is created on first request and kept, with one reference, until the manager goes.
#pragma once

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace addressbook {

class OE5ContactConnector;

class OE5ConnectorManager final
    : public platform::com::Object<OE5ConnectorManager, connectors::Shim<OE5ConnectorManager, IConnectorManager2>> {
 public:
  OE5ConnectorManager() = default;

  // Section 3: the address-book connector (created once; E_FAIL when it cannot be), which becomes current.
  // Another section: the current connector; before any section-3 request none, and E_FAIL.
  connectors::Answer doGetConnector(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                                    IConnector** ppConnectorInterface);
  // The connector has no field query, folder query or options: a null object and S_OK.
  connectors::Answer doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** pp);
  connectors::Answer doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** pp);
  connectors::Answer doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** pp);
  connectors::Answer doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** pp);
  // The table provider over OexLink5Res.dll beside this module, created once; handed out with a reference.
  connectors::Answer doGetTableProvider(const GUID* riid, int32_t, int32_t, ITableProvider** ppTableProvider);
  // Keeps the session services (no reference) and reads the session mode, which the connector does not use.
  // S_OK; *phSession is not written.
  connectors::Answer doBeginSession(uint32_t* phSession, ISessionServices* pSessionServices);
  connectors::Answer doEndSession(uint32_t) { return S_OK; }

 private:
  ~OE5ConnectorManager();
  friend class platform::com::Object<OE5ConnectorManager, connectors::Shim<OE5ConnectorManager, IConnectorManager2>>;

  IConnector* current_ = nullptr;                         // not counted: the address-book connector
  platform::com::ComPtr<IConnector> contacts_;            // one reference
  ISessionServices* sessionServices_ = nullptr;           // not counted
  platform::com::ComPtr<ITableProvider> tableProvider_;   // one reference
};

}  // namespace addressbook
