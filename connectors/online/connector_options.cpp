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
  // The dialog edits the account of the engine's storage; the source is put back afterwards, so a connection
  // test or a run that follows signs in with the account its caller chose (the desktop's own).
  const uint8_t before = XlatorUtil_SetInvokedByRVN(0);
  (void)XlatorUtil_DisplayDialog(0, storage_.get());
  (void)XlatorUtil_SetInvokedByRVN(before);
  return S_OK;
}

Answer ConnectorOptions::doCleanup() {
  storage_.reset();
  optionsInfo_.reset();
  services_.reset();
  return S_OK;
}

}  // namespace online
