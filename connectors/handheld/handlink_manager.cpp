// HandLinkManager: the handheld connector's manager.
#include "connectors/handheld/handlink_manager.h"

#include "connectors/common/failure_report.h"
#include "connectors/common/table_provider.h"
#include "connectors/handheld/handlink_options.h"
#include "connectors/handheld/pilot_translator.h"
#include "platform/module/module.h"

namespace handheld {

namespace com = platform::com;
using connectors::Answer;

namespace {

// Hands `part` to the caller with its own reference while the manager keeps its own; a null part
// gives E_FAIL and leaves `*out` as the caller set it.
template <typename I>
HRESULT handOut(I* part, I** out) {
  if (!part) return E_FAIL;
  part->AddRef();
  *out = part;
  return S_OK;
}

}  // namespace

HandLinkManager::~HandLinkManager() = default;

PilotTranslator* HandLinkManager::translator() {
  // Made on first use; if creation fails, translator_ stays null and the next call tries again.
  if (!translator_) translator_ = PilotTranslator::make();
  return translator_.get();
}

Answer HandLinkManager::doGetConnector(const GUID*, int32_t, int32_t, IConnector** out) {
  // Every getter checks `out` and clears it first, so each failure path below returns with `*out`
  // null.
  if (!out) return E_POINTER;
  *out = nullptr;
  PilotTranslator* t = translator();
  // Converts by way of IConnector2, so the pointer handed out is the IConnector within the
  // translator's IConnector2 base.
  return handOut<IConnector>(t ? static_cast<IConnector*>(static_cast<IConnector2*>(t)) : nullptr, out);
}

Answer HandLinkManager::doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A translator that cannot be made reaches handOut as null and gives E_FAIL.
  return handOut<IQueryFields>(translator(), out);
}

Answer HandLinkManager::doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // No folder part of this kind: success with `*out` still null.
  return S_OK;
}

Answer HandLinkManager::doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!options_) options_ = com::ComPtr<IConnectorOptions2>(HandLinkOptions::make().get());
  return handOut<IConnectorOptions>(options_.get(), out);
}

Answer HandLinkManager::doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!folders_) {
    PilotTranslator* t = translator();
    // Without a translator nothing is kept, so a later request retries.
    if (!t) return E_FAIL;
    folders_ = HandlinkFolders::make(com::ComPtr<PilotTranslator>(t));
  }
  return handOut<IQueryFolders2>(folders_.get(), out);
}

Answer HandLinkManager::doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!tableProvider_) {
    std::string library = connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary);
    auto made = connectors::TableProvider::make(std::move(library), kTranslatorSource);
    // A failed make keeps nothing and returns E_FAIL; the next request retries.
    if (!made) return E_FAIL;
    made->setShortBuffer(connectors::TableProvider::ShortBuffer::kKeepSize);
    tableProvider_ = com::ComPtr<ITableProvider>(made.get());
  }
  return handOut<ITableProvider>(tableProvider_.get(), out);
}

}  // namespace handheld
