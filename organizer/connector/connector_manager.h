// File: organizer/connector/connector_manager.h
// VerdelIConnectorManager: the class the engine creates for the Organizer connector (cvxverdel5.dll). It has no
// table provider: the engine reads the field-definition table from the module's resources. Every section gets
// the one OrgTranslator, bound to the session record the manager owns; the options object shows the Organizer
// options dialog of OptPanelServer.dll.
#pragma once

#include <memory>
#include <string>

#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "organizer/api/verdel_api.h"
#include "platform/com/com.h"

namespace organizer::connector {

class OrgTranslator;

// OrgConnectorOptions: IConnectorOptions of the Organizer connector.
class OrgConnectorOptions final
    : public platform::com::Object<OrgConnectorOptions, connectors::Shim<OrgConnectorOptions, IConnectorOptions>> {
 public:
  // Keeps the services (a reference) and the owner window IOptionsInfo names. S_OK.
  connectors::Answer doInitialize(IConnectorOptionsServices* pConnectorOptionsServices);
  // Shows OptPanelServer's options dialog. Each failing step (COM not initialised; "CreateOptionsDialog.1" not
  // registered; the class not created; no IDoOptionsDlg; the dialog itself failing) shows a message box naming
  // it and answers -1.
  connectors::Answer doDoOptions();
  connectors::Answer doCleanup() { return S_OK; }

 private:
  ~OrgConnectorOptions() = default;
  friend class platform::com::Object<OrgConnectorOptions, connectors::Shim<OrgConnectorOptions, IConnectorOptions>>;

  HRESULT fail(const char* text);

  platform::com::ComPtr<IConnectorOptionsServices> services_;
  uint32_t owner_ = 0;
};

class VerdelIConnectorManager final
    : public platform::com::Object<VerdelIConnectorManager,
                                   connectors::Shim<VerdelIConnectorManager, IConnectorManager>> {
 public:
  VerdelIConnectorManager();

  // The translator's IConnector face (made on first use, E_FAIL when it cannot be), bound to the session
  // record. Another (section, sub-type) than the previous call's empties the record's section name, so the
  // Organizer section is chosen again.
  connectors::Answer doGetConnector(const GUID* riid, int32_t nSection, int32_t nSectionSubType,
                                    IConnector** ppConnectorInterface);
  // The translator's other faces, made on first use without binding the record.
  connectors::Answer doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** ppQueryFields);
  connectors::Answer doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** ppQueryFolders);
  connectors::Answer doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** ppOptions);
  // Keeps the services (no reference) and reads the session mode and the unattended flag into the record;
  // a data run (mode 1) sets the search path the Organizer library is found through and keeps the Organizer
  // folder. S_OK; *phSession is not written.
  connectors::Answer doBeginSession(uint32_t* phSession, ISessionServices* pSessionServices);
  connectors::Answer doEndSession(uint32_t hSession);

  const std::shared_ptr<OrgSessionSettings>& settings() const { return settings_; }

 private:
  ~VerdelIConnectorManager();
  friend class platform::com::Object<VerdelIConnectorManager,
                                     connectors::Shim<VerdelIConnectorManager, IConnectorManager>>;

  // Hands out the translator's face I with a reference, making the translator on first use (E_FAIL when it
  // cannot be made).
  template <typename I>
  HRESULT translatorFace(I** out);

  platform::com::ComPtr<OrgTranslator> translator_;
  platform::com::ComPtr<OrgConnectorOptions> options_;
  ISessionServices* sessionServices_ = nullptr;  // not counted
  std::shared_ptr<OrgSessionSettings> settings_;  // shared with the translator, which may outlive the manager
  int32_t lastSection_ = -1;
  int32_t lastSubType_ = -1;
};

}  // namespace organizer::connector
