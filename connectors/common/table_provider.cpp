// File: connectors/common/table_provider.cpp
// ITableProvider over the connector's resource library.
#include "connectors/common/table_provider.h"

#include <cstring>
#include <utility>

#include "connectors/common/codes.h"
#include "platform/base/path.h"
#include "platform/module/resources.h"

namespace connectors {

// The bundle is dropped. The call is made only for its reading of the library, so that a later
// TableProvider over the same path finds it already read.
void readTableAhead(std::string_view connectorModulePath, std::string_view libraryFile) {
  if (connectorModulePath.empty() || libraryFile.empty()) return;
  (void)platform::res::Bundle::fromFile(platform::path::folderOf(connectorModulePath) + std::string(libraryFile));
}

TableProvider::TableProvider(std::string libraryPath, std::string reportSource)
    : libraryPath_(std::move(libraryPath)), reportSource_(std::move(reportSource)) {}

Answer TableProvider::doInit(IServices* pServices) {
  (void)Term();
  if (!pServices) return E_POINTER;
  // The services are kept before the query, so even a refused Init holds them until Term.
  services_ = platform::com::ComPtr<IServices>(pServices);
  (void)report_.attach(pServices);
  HRESULT hr = getInterface(pServices, tableServices_);
  // __LINE__ gives the report its site. On failure the report's own result is returned, not hr.
  if (FAILED(hr)) return report_.code(reportSource_.c_str(), __LINE__, kMsgServiceMissing, hr);
  return hr;
}

std::string TableProvider::readTable() const {
  if (libraryPath_.empty()) return {};
  auto bundle = platform::res::Bundle::fromFile(libraryPath_);
  if (!bundle) return {};
  auto data = bundle->data(platform::res::Kind::kRcdata, kTableResource);
  return data ? *data : std::string();
}

Answer TableProvider::doGetTable(uint32_t* pcbSize, void* pBuffer) {
  if (!pcbSize) return E_POINTER;
  // The offered size is taken before *pcbSize is zeroed, so every early return below leaves 0.
  uint32_t offered = *pcbSize;
  *pcbSize = 0;
  if (!pBuffer) return E_POINTER;
  std::string table = readTable();
  if (table.empty()) return E_FAIL;
  // For example, a 25-byte table with 24 bytes offered answers kHrBufferTooSmall and nothing is
  // copied. *pcbSize stays 0 unless the mode is kKeepSize.
  if (offered < table.size()) {
    if (shortBuffer_ == ShortBuffer::kKeepSize) *pcbSize = offered;
    return kHrBufferTooSmall;
  }
  std::memcpy(pBuffer, table.data(), table.size());
  *pcbSize = static_cast<uint32_t>(table.size());
  return S_OK;
}

Answer TableProvider::doGetTableSize(int32_t* pcbSize) {
  if (!pcbSize) return E_POINTER;
  *pcbSize = 0;
  std::string table = readTable();
  // An empty resource is treated like a missing one.
  if (table.empty()) return E_FAIL;
  *pcbSize = static_cast<int32_t>(table.size());
  return S_OK;
}

Answer TableProvider::doTerm() {
  report_.detach();
  tableServices_.reset();
  services_.reset();
  return S_OK;
}

}  // namespace connectors
