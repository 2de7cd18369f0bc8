// File: organizer/connector/connector_manager.cpp
#include "organizer/connector/connector_manager.h"

#include <cstring>

#include "organizer/connector/ids.h"
#include "organizer/connector/org_translator.h"
#include "organizer/connector/setup_paths.h"
#include "platform/module/module.h"
#include "platform/ui/box.h"

namespace organizer::connector {

namespace com = platform::com;
using connectors::Answer;

// ---- OrgConnectorOptions ----------------------------------------------------------------------------------

Answer OrgConnectorOptions::doInitialize(IConnectorOptionsServices* services) {
  if (!services) return E_POINTER;
  // The services are kept with a counted reference for the lifetime of this object.
  services_ = com::ComPtr<IConnectorOptionsServices>(services);
  com::ComPtr<IOptionsInfo> info;
  // Without IOptionsInfo, owner_ stays 0 and the message boxes of fail have no owner window.
  if (SUCCEEDED(connectors::getInterface(services, info)) && info) info->GetOwnerWindow(&owner_);
  return S_OK;
}

HRESULT OrgConnectorOptions::fail(const char* text) {
  platform::ui::messageBox(owner_, text, "", platform::ui::MB_OK);
  // -1 is not a named HRESULT; the options test compares DoOptions' answer with exactly this
  // value.
  return static_cast<HRESULT>(-1);
}

Answer OrgConnectorOptions::doDoOptions() {
  if (FAILED(com::initialize())) return fail("Unable to initialize COM");
  // Every failure after COM initialised successfully goes through this lambda, so each initialise
  // is paired with one uninitialise.
  auto failed = [this](const char* text) {
    HRESULT hr = fail(text);
    com::uninitialize();
    return hr;
  };
  CLSID found{};
  // Only whether the ProgID resolves is used. The class below is created from kOptionsClsid, not
  // from found.
  if (FAILED(com::clsidFromProgId(kOptionsProgId, &found))) return failed("Unable to get CLSID from ProgID.");
  com::ComPtr<IUnknown> unknown;
  if (FAILED(com::createInstance(kOptionsClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, unknown.putVoid())) ||
      !unknown) {
    return failed("QueryInterface() for IUnknown failed.");
  }
  com::ComPtr<IDoOptionsDlg> dialog = unknown.as<IDoOptionsDlg>();
  // The IUnknown is released as soon as the dialog interface is held; the dialog is likewise
  // released before uninitialise.
  unknown.reset();
  if (!dialog) return failed("QueryInterface() for IDoOptionsDlg failed.");
  int32_t result = 0;
  HRESULT hr = dialog->DoOptionsDlg(&result);
  dialog.reset();
  // A dialog that could not be shown is a failure, not a choice the user made.
  if (FAILED(hr)) return failed("DoOptionsDlg() failed.");
  com::uninitialize();
  return S_OK;
}

// ---- VerdelIConnectorManager ------------------------------------------------------------------------------

VerdelIConnectorManager::VerdelIConnectorManager() : settings_(std::make_shared<OrgSessionSettings>()) {
  // The record is zeroed so its strings start empty: szSection and szOrganizerDir are "" until a
  // session or the translator fills them.
  std::memset(settings_.get(), 0, sizeof(OrgSessionSettings));
}

VerdelIConnectorManager::~VerdelIConnectorManager() = default;

template <typename I>
HRESULT VerdelIConnectorManager::translatorFace(I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The translator is made once, from this module's folder, and every face (connector, query
  // fields, query folders) is handed out from that one object.
  if (!translator_) translator_ = OrgTranslator::make(platform::module::folder(platform::module::thisModule()));
  if (!translator_) return E_FAIL;
  // The static_cast assumes OrgTranslator derives from I. The added reference belongs to the
  // caller.
  I* face = static_cast<I*>(translator_.get());
  face->AddRef();
  *out = face;
  return S_OK;
}

Answer VerdelIConnectorManager::doGetConnector(const GUID*, int32_t section, int32_t subType, IConnector** out) {
  HRESULT hr = translatorFace(out);
  if (FAILED(hr)) return hr;
  translator_->bindSettings(settings_);
  // lastSection_ and lastSubType_ start at -1. For example, calls with (3,0), (3,0) and then (0,1)
  // empty szSection on the first call (already empty), keep it on the second, and empty it again
  // on the third.
  if (section != lastSection_ || subType != lastSubType_) settings_->szSection[0] = '\0';
  lastSection_ = section;
  lastSubType_ = subType;
  return S_OK;
}

Answer VerdelIConnectorManager::doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** out) {
  return translatorFace(out);
}

Answer VerdelIConnectorManager::doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** out) {
  return translatorFace(out);
}

Answer VerdelIConnectorManager::doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The options object is also made once and shared by every later request.
  if (!options_) options_ = OrgConnectorOptions::make();
  if (!options_) return E_FAIL;
  IConnectorOptions* face = static_cast<IConnectorOptions*>(options_.get());
  face->AddRef();
  *out = face;
  return S_OK;
}

Answer VerdelIConnectorManager::doBeginSession(uint32_t*, ISessionServices* services) {
  sessionServices_ = services;
  com::ComPtr<ISessionInfo> info;
  // Without services or ISessionInfo, the record keeps its current mode-free contents and the call
  // still succeeds.
  if (!services || FAILED(connectors::getInterface(services, info)) || !info) return S_OK;
  int32_t mode = 0;
  uint8_t unattended = 0;
  info->GetSessionMode(&mode);
  info->GetUnattended(&unattended);
  settings_->bUnattended = unattended;
  if (mode == 1) {
    PathsSetup paths = setupPaths();
    const std::string& folder = paths.organizerFolder;
    // The folder is copied only if it fits together with its terminator; a longer folder leaves
    // szOrganizerDir as it was.
    if (folder.size() < sizeof settings_->szOrganizerDir) {
      std::memcpy(settings_->szOrganizerDir, folder.c_str(), folder.size() + 1);
    }
  }
  return S_OK;
}

Answer VerdelIConnectorManager::doEndSession(uint32_t session) {
  // The translator learns that the session ended only if a connector was ever requested.
  if (translator_) translator_->onEndSession(session);
  return S_OK;
}

}  // namespace organizer::connector
