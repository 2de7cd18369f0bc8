// ConnectorManager: the online session of an engine session, and the connector's parts.
#include "connectors/online/connector_manager.h"

#include <algorithm>
#include <string>

#include "account/xlator_util.h"
#include "cap/gate/cap_gate.h"
#include "connectors/common/failure_report.h"
#include "connectors/common/table_provider.h"
#include "connectors/online/connector_options.h"
#include "connectors/online/nimbo_connector.h"
#include "connectors/online/online_ids.h"
#include "platform/module/module.h"

namespace online {

namespace com = platform::com;
using connectors::Answer;

namespace {

constexpr const char* kSource = "Translator\\ConnectorManager";

// A session that cannot start is reported once to the session's log, naming the step, and the log's result is
// answered (E_FAIL without a log): without it the engine's run log could only say that BeginSession failed.
HRESULT sessionFailure(ISessionServices* services, int32_t line, const std::string& why) {
  connectors::FailureReporter report;
  if (FAILED(report.attach(services)) || !report.legacyLog()) return E_FAIL;
  return report.legacyLog()->LogErrorText(kSource, line, why.c_str(), connectors::kMsgSetupFailed, E_FAIL);
}

// Why the sign-in failed: only the service's refusal of the account is a refused sign-in; a service that gave no
// usable answer is told as such, with the CAP layer's reason.
std::string signInFailure() {
  if (XlatorUtil_GetLastAuthResult() == static_cast<int32_t>(cap::gate::kAuthFailed)) {
    return "the online service did not accept the user name and password";
  }
  std::string why(512, '\0');
  const int32_t n = XlatorUtil_GetErrorText(why.data(), static_cast<int32_t>(why.size()));
  why.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(why.size()) - 1)));
  return "the online service gave no answer to the sign-in" + (why.empty() ? std::string() : ": " + why);
}

template <typename I>
HRESULT clearOut(I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_OK;
}

}  // namespace

ConnectorManager::~ConnectorManager() {
  while (!parts_.empty()) parts_.pop_back();
}

NimboConnector* ConnectorManager::connectorFor(int32_t engineSectionType) {
  int slot = -1;
  switch (engineSectionType) {
    case 0: slot = 0; break;
    case 3: slot = 1; break;
    case 4: slot = 2; break;
    case 6: slot = 3; break;
    default: break;
  }
  if (slot < 0) return nullptr;
  if (!typed_[slot]) {
    com::ComPtr<NimboConnector> made = NimboConnector::make(engineSectionType);
    typed_[slot] = made.get();
    keep(static_cast<IConnector*>(typed_[slot]));
  }
  return typed_[slot];
}

NimboConnector* ConnectorManager::currentOrSectionless() {
  if (!current_) {
    com::ComPtr<NimboConnector> made = NimboConnector::make(-1);
    current_ = made.get();
    keep(static_cast<IConnector*>(current_));
  }
  return current_;
}

Answer ConnectorManager::doGetConnector(const GUID*, int32_t section, int32_t, IConnector** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (NimboConnector* typed = connectorFor(section)) current_ = typed;
  if (!current_) return E_INVALIDARG;  // no section asked for yet
  *out = static_cast<IConnector*>(current_);
  (*out)->AddRef();
  return S_OK;
}

Answer ConnectorManager::doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  *out = static_cast<IQueryFields*>(currentOrSectionless());
  (*out)->AddRef();
  return S_OK;
}

Answer ConnectorManager::doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  *out = static_cast<IQueryFolders2*>(currentOrSectionless());
  (*out)->AddRef();
  return S_OK;
}

Answer ConnectorManager::doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** out) {
  return clearOut(out);
}

Answer ConnectorManager::doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!options_) {
    com::ComPtr<ConnectorOptions> made = ConnectorOptions::make();
    options_ = made.get();
    keep(options_);
  }
  options_->AddRef();
  *out = options_;
  return S_OK;
}

Answer ConnectorManager::doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!tableProvider_) {
    std::string library =
        connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary);
    auto made = connectors::TableProvider::make(std::move(library), "Translator\\RVNXlatorQueryTables");
    tableProvider_ = made.get();
    keep(tableProvider_);
  }
  tableProvider_->AddRef();
  *out = tableProvider_;
  return S_OK;
}

Answer ConnectorManager::doBeginSession(uint32_t*, ISessionServices* services) {
  sessionServices_ = services;
  if (!services) return E_POINTER;
  com::ComPtr<ISessionInfo> info;
  HRESULT hr = connectors::getInterface(services, info);
  if (FAILED(hr)) return hr;
  int32_t mode = 0;
  hr = info->GetSessionMode(&mode);
  if (FAILED(hr)) return hr;
  if (mode != 1) return S_OK;

  XlatorUtil_SetPromptForUserInfo(0);
  // Everything the connection needs is obtained before connecting.
  com::ComPtr<IUtility> utility;
  hr = connectors::getInterface(services, utility);
  if (FAILED(hr)) return hr;
  com::ComPtr<IEngineStorage> storage;
  hr = connectors::getInterface(utility.get(), storage);
  if (FAILED(hr)) return hr;
  if (!XlatorUtil_Connect(storage.get())) {
    return sessionFailure(services, __LINE__, "could not connect to the online service");
  }
  if (!XlatorUtil_AuthenticateUser(storage.get())) {
    return sessionFailure(services, __LINE__, signInFailure());
  }
  return S_OK;
}

Answer ConnectorManager::doEndSession(uint32_t) {
  // The CAP session ends with the engine's: the next session authenticates afresh, so a service that asks
  // for a full resynchronisation in between is heard.
  (void)XlatorUtil_SendEndSession(0);
  (void)XlatorUtil_Disconnect();
  return S_OK;
}

}  // namespace online
