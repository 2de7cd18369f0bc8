// OE5ConnectorManager: the address-book connector's manager.
#include "connectors/addressbook/connector_manager.h"

#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/contact_connector.h"
#include "connectors/common/failure_report.h"
#include "connectors/common/table_provider.h"
#include "platform/module/module.h"

namespace addressbook {

namespace com = platform::com;
using connectors::Answer;

namespace {

// Helper for the queries this connector does not serve: it clears the out pointer and answers
// S_OK, so the engine sees success with a null object. Only a null out pointer gives E_POINTER.
template <typename I>
HRESULT none(I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_OK;
}

}  // namespace

// The defaulted destructor releases the one reference held by each of contacts_ and
// tableProvider_; current_ and sessionServices_ hold none, so nothing is released for them.
OE5ConnectorManager::~OE5ConnectorManager() = default;

Answer OE5ConnectorManager::doGetConnector(const GUID*, int32_t section, int32_t, IConnector** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only section 3 can create or select a connector. Any other section gets whatever section 3
  // last made current.
  if (section == 3) {
    if (!contacts_) {
      com::ComPtr<OE5ContactConnector> made = OE5ContactConnector::make();
      if (!made) return E_FAIL;
      // The conversion goes through IConnector2, so the stored pointer is the IConnector base
      // reached through that interface.
      contacts_ = com::ComPtr<IConnector>(static_cast<IConnector*>(static_cast<IConnector2*>(made.get())));
    }
    current_ = contacts_.get();
  }
  if (!current_) return E_FAIL;
  // The caller gets its own reference, while contacts_ keeps the manager's reference.
  current_->AddRef();
  *out = current_;
  return S_OK;
}

Answer OE5ConnectorManager::doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** out) { return none(out); }
Answer OE5ConnectorManager::doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** out) { return none(out); }
Answer OE5ConnectorManager::doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** out) {
  return none(out);
}
Answer OE5ConnectorManager::doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** out) { return none(out); }

Answer OE5ConnectorManager::doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!tableProvider_) {
    // The library path is resolved beside this module, as in the section object's constructor.
    std::string library = connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary);
    auto made = connectors::TableProvider::make(std::move(library), "Connectors\\OutlookExpress5\\TableProvider");
    if (!made) return E_FAIL;
    tableProvider_ = com::ComPtr<ITableProvider>(made.get());
  }
  tableProvider_->AddRef();
  *out = tableProvider_.get();
  return S_OK;
}

Answer OE5ConnectorManager::doBeginSession(uint32_t*, ISessionServices* services) {
  // The pointer is kept without a reference, and the session mode is read and then dropped.
  sessionServices_ = services;
  com::ComPtr<ISessionInfo> info;
  if (services && SUCCEEDED(connectors::getInterface(services, info)) && info) {
    int32_t mode = 0;
    (void)info->GetSessionMode(&mode);  // read as the engine expects; the address book has one mode
  }
  return S_OK;
}

}  // namespace addressbook
