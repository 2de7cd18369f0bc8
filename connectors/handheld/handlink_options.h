// File: connectors/handheld/handlink_options.h
// HandLinkOptions: the handheld connector's options object, which the manager hands out through
// GetConnectorOptions. It shows HandUi's HotSync-user dialog (DoOptions) and, when the engine applies the
// settings, hooks the product into HotSync Manager (ApplyHandheldOptions): the product's conduit entries or the
// handheld vendor's ones per application, every HotSync user's conduit actions, the notify module, the other
// conduits of the same applications, and a HotSync Manager restart so that it reads its new set-up. Its own
// failures are reported once to the engine's error log, with texts of HandLinkres.dll.
//
// ApplyHandheldOptions(choices, unused, user name, GUID), in order; E_FAIL (reported) stops it:
//  1. the choices record is read (connectors/common/handheld_choices.h); a malformed one changes nothing;
//  2. the conduit folder (HKCR\<string 101>, value <string 109>, at most 260 characters) is read before
//     anything changes: missing, empty or longer changes nothing (HotSync Manager is not touched);
//  3. the stored "PilotUserName" (cut to 259 characters) is looked up among the HotSync users (exact match);
//     a name no HotSync user has leaves every user's database actions as they are (a warning says so);
//  4. HotSync Manager is closed (cvutil/hotsync_restart.h, the close noted under HKCR\<string 101>) and the
//     DWORD <string 102> = 0 written there;
//  5. every HotSync user's conduit actions for the applications without a product conduit key, when the
//     address book's UseRedirector is "0";
//  6. per entry: the product's conduit key (or, for mail and expense not enabled, the vendor's entry back), and
//     the database actions of the chosen user (or every user);
//  7. the notify module registered with the other conduits of the enabled applications disabled, or removed
//     when no entry is enabled;
//  8. HotSync Manager, when it was running (or a note of an interrupted apply says so), started again
//     minimised, also after a failure in 5-7.
// CheckHotSyncSetup: S_OK, 0xC3E80002 (HotSync Manager is not installed or its program cannot be read) or
// 0xC3E80003 (major version below 2), reported with the message's text.
// GetErrorText: the text of the last reported code, else the message of HandLinkres's message table; a
// text is copied only when its length + 1 fits the size, else the size needed is returned with 0x80041094.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connectors/common/failure_report.h"
#include "connectors/common/handheld_choices.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"
#include "platform/module/resource_library.h"
#include "platform/module/resources.h"

namespace handheld {

inline constexpr const char* kOptionsSource = "handlink_options.cpp";
inline constexpr const char* kUserDialogModule = "HandUi.dll";

// HandLinkres strings of the options.
inline constexpr uint32_t kStrSettingsKey = 101;    // the connector's settings key below HKEY_CLASSES_ROOT
inline constexpr uint32_t kStrRestartValue = 102;   // the DWORD written 0 there on apply
inline constexpr uint32_t kStrHotSyncTitle = 104;   // HotSync Manager's window title
inline constexpr uint32_t kStrClassKey = 106;       // the connector's class key (holds "Enable PalmDesktop")
inline constexpr uint32_t kStrConduitFolder = 109;  // the value under the settings key naming the conduit folder
inline constexpr uint32_t kStrHotSyncProgram = 110; // HotSync Manager's program file
inline constexpr const char* kUserNameKey = "PilotUserName";

// Connector codes of the options, with their messages in HandLinkres.
inline constexpr HRESULT kHotSyncNotInstalled = static_cast<HRESULT>(0xC3E80002);
inline constexpr HRESULT kHotSyncTooOld = static_cast<HRESULT>(0xC3E80003);
inline constexpr HRESULT kErrorTextTooSmall = static_cast<HRESULT>(0x80041094);

inline constexpr size_t kConduitFolderMax = 260;
inline constexpr size_t kStoredUserNameMax = 259;
// HotSync Manager ended by force after the close wait gets this exit code.
inline constexpr uint32_t kHotSyncForcedExitCode = 0;

class HandLinkOptions final
    : public platform::com::Object<HandLinkOptions, connectors::Shim<HandLinkOptions, IConnectorOptions2>,
                                   connectors::Shim<HandLinkOptions, IErrorText>> {
 public:
  HandLinkOptions();

  connectors::Answer doInitialize(IConnectorOptionsServices* pConnectorOptionsServices);
  connectors::Answer doDoOptions();
  connectors::Answer doCleanup();
  connectors::Answer doApplyHandheldOptions(const void* pChoices, intptr_t nUnused, const char* pszUserName,
                                            const GUID* pGuid);
  connectors::Answer doReserved5() { return S_OK; }
  connectors::Answer doCheckHotSyncSetup();
  connectors::Answer doGetErrorText(HRESULT hr, int32_t* pnSize, char* pszText);

  void reportBoundaryFailure(std::string_view method, const platform::Error& error) {
    report_.boundary(kOptionsSource, method, error);
  }

 private:
  ~HandLinkOptions();
  friend class platform::com::Object<HandLinkOptions, connectors::Shim<HandLinkOptions, IConnectorOptions2>,
                                     connectors::Shim<HandLinkOptions, IErrorText>>;

  struct Apply;  // one apply's state (handlink_options.cpp)

  std::string string(uint32_t id) const;
  // Reports text once; the answer is E_FAIL.
  HRESULT fail(int32_t line, const std::string& text);
  // Fetches code's message, formats it with the inserts, keeps it as the last error and reports it.
  HRESULT failWithMessage(int32_t line, HRESULT code, std::initializer_list<std::string> inserts);
  // The stored "PilotUserName", cut to kStoredUserNameMax; empty when none is stored.
  std::string storedUserName() const;

  connectors::FailureReporter report_;
  platform::com::ComPtr<IConnectorOptionsServices> services_;
  platform::com::ComPtr<IOptionsInfo> optionsInfo_;
  platform::com::ComPtr<IEngineStorage> storage_;
  uint32_t optionsValue_ = 0;  // the options info's owner window, kept
  std::shared_ptr<platform::module::ResourceLibrary> library_;
  std::optional<platform::res::Bundle> resources_;
  std::string chosenUserName_;
  uint32_t chosenUserId_ = 0;
  bool userChosen_ = false;
  std::string errorText_;  // the text of lastError_
  HRESULT lastError_ = S_OK;
};

}  // namespace handheld
