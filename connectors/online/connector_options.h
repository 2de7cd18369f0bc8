// File: connectors/online/connector_options.h
// ConnectorOptions: the online connector's options object. DoOptions shows the account dialog of
// NimboXlatorUtil on the engine's storage, so the account the engine synchronises with is the one edited.
#pragma once

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace online {

// QueryInterface answers IUnknown and IConnectorOptions only: the handheld-only methods of
// IConnectorOptions2 are not offered.
class ConnectorOptions final : public platform::com::Object<ConnectorOptions, connectors::Shim<ConnectorOptions, IConnectorOptions>> {
 public:
  // Keeps the services (with a reference) and obtains IOptionsInfo from them, then IUtility and from it the
  // engine storage; the utility is released again. The first refusal is returned (0x80040FBF when a service
  // answered success without an object); what was obtained before it is kept. E_POINTER for null services.
  connectors::Answer doInitialize(IConnectorOptionsServices* pConnectorOptionsServices);
  // Makes the engine's storage the account source (XlatorUtil_SetInvokedByRVN(0)) and shows the
  // user-information dialog on it (a null storage without Initialize). Always S_OK, whatever the dialog did.
  connectors::Answer doDoOptions();
  // Releases the storage, IOptionsInfo and the services. S_OK.
  connectors::Answer doCleanup();

 private:
  ~ConnectorOptions() = default;
  friend class platform::com::Object<ConnectorOptions, connectors::Shim<ConnectorOptions, IConnectorOptions>>;

  platform::com::ComPtr<IConnectorOptionsServices> services_;
  platform::com::ComPtr<IOptionsInfo> optionsInfo_;
  platform::com::ComPtr<IEngineStorage> storage_;
};

}  // namespace online
