// EngineTestConnector.dll: managers and a table provider, just enough for registration and discovery.
#include "testing/engine/test_connector.h"

#include <cstring>

#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/registration.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"

namespace com = platform::com;
using com::ComPtr;
using connectors::Answer;
using connectors::Shim;

namespace {

// The provider's table from this module's resources, read once: the module stays loaded after the folder it
// was loaded from is gone (each test has a folder of its own). E_FAIL when missing.
HRESULT tableText(std::string* out) {
  static const std::string table = [] {
    auto bundle = platform::res::Bundle::of(platform::module::thisModule());
    if (!bundle) return std::string();
    auto data = bundle->data(platform::res::Kind::kRcdata, "TEST_PROVIDER_ITB");
    return data ? *data : std::string();
  }();
  if (table.empty()) return E_FAIL;
  *out = table;
  return S_OK;
}

class TableProvider final : public com::Object<TableProvider, Shim<TableProvider, ITableProvider>> {
 public:
  Answer doInit(IServices* services) {
    Term();
    if (!services) return E_POINTER;
    services_ = ComPtr<IServices>(services);
    ComPtr<IUnknown> unknown;
    if (SUCCEEDED(services->GetInterface(&IUtility::kIid, unknown.put())) && unknown) {
      utility_ = ComPtr<IUtility>::adopt(reinterpret_cast<IUtility*>(unknown.detach()));
      ComPtr<IUnknown> log;
      if (SUCCEEDED(utility_->GetInterface(&ILegacyErrorLog::kIid, log.put())) && log) {
        log_ = ComPtr<ILegacyErrorLog>::adopt(reinterpret_cast<ILegacyErrorLog*>(log.detach()));
      }
    }
    ComPtr<IUnknown> table;
    HRESULT hr = services->GetInterface(&ITableServices::kIid, table.put());
    if (FAILED(hr)) {
      return log_ ? log_->LogErrorCode(kEngineTestSource, __LINE__, connectors::kMsgServiceMissing, hr)
                  : connectors::kHrServiceMissing;
    }
    tableServices_ = std::move(table);
    return hr;
  }
  Answer doGetTable(uint32_t* size, void* buffer) {
    if (!size) return E_POINTER;
    std::string text;
    uint32_t room = *size;
    *size = 0;
    if (FAILED(tableText(&text))) return E_FAIL;
    if (room < text.size() || !buffer) return connectors::kHrBufferTooSmall;
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<uint32_t>(text.size());
    return S_OK;
  }
  Answer doGetTableSize(int32_t* size) {
    if (!size) return E_POINTER;
    *size = 0;
    std::string text;
    if (FAILED(tableText(&text))) return E_FAIL;
    *size = static_cast<int32_t>(text.size());
    return S_OK;
  }
  Answer doTerm() {
    tableServices_.reset();
    log_.reset();
    utility_.reset();
    services_.reset();
    return S_OK;
  }

 private:
  ComPtr<IServices> services_;
  ComPtr<IUtility> utility_;
  ComPtr<ILegacyErrorLog> log_;
  ComPtr<IUnknown> tableServices_;
};

class Manager final : public com::Object<Manager, Shim<Manager, IConnectorManager2>> {
 public:
  Answer doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
    if (!out) return E_POINTER;
    if (!provider_) provider_ = TableProvider::make();
    return provider_->QueryInterface(ITableProvider::kIid, reinterpret_cast<void**>(out));
  }
  Answer doBeginSession(uint32_t* session, ISessionServices*) {
    if (!session) return E_POINTER;
    *session = 1;
    return S_OK;
  }
  Answer doEndSession(uint32_t) { return S_OK; }

 private:
  ComPtr<TableProvider> provider_;
};

class LegacyManager final : public com::Object<LegacyManager, Shim<LegacyManager, IConnectorManager>> {
 public:
  Answer doBeginSession(uint32_t* session, ISessionServices*) {
    if (!session) return E_POINTER;
    *session = 1;
    return S_OK;
  }
  Answer doEndSession(uint32_t) { return S_OK; }
};

// Each manager implements a category of its own.
const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "EngineTestConnector";
    s.classes = {r::serverClass<Manager>(kEngineTestClsid, {kEngineTestCategory}),
                 r::serverClass<LegacyManager>(kLegacyTestClsid, {kLegacyTestCategory})};
    return s;
  }();
  return s;
}

}  // namespace

NIMBO_MODULE_INFO("EngineTestConnector.dll")
NIMBO_SERVER_EXPORTS(server)
