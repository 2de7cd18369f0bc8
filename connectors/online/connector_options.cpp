// ConnectorOptions: the account dialog on the engine's storage.
#include "connectors/online/connector_options.h"

#include "account/xlator_util.h"

namespace online {

namespace com = platform::com;
using connectors::Answer;

Answer ConnectorOptions::doInitialize(IConnectorOptionsServices* services) {
  if (!services) return E_POINTER;
  Cleanup();
  services_ = com::ComPtr<IConnectorOptionsServices>(services);
  HRESULT hr = connectors::getInterface(services, optionsInfo_);
  if (FAILED(hr)) return hr;
  com::ComPtr<IUtility> utility;
  hr = connectors::getInterface(services, utility);
  if (FAILED(hr)) return hr;
  return connectors::getInterface(utility.get(), storage_);
}

Answer ConnectorOptions::doDoOptions() {
  XlatorUtil_SetInvokedByRVN(0);
  (void)XlatorUtil_DisplayDialog(0, storage_.get());
  return S_OK;
}

Answer ConnectorOptions::doCleanup() {
  storage_.reset();
  optionsInfo_.reset();
  services_.reset();
  return S_OK;
}

}  // namespace online
