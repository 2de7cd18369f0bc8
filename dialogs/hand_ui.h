// File: dialogs/hand_ui.h
// HandUi.dll: the handheld connector's dialogs. The connector loads the module by name when the user opens the
// handheld options and calls UserDlg with the engine's storage object; LoginWnd is exported beside it.
//
// Both entries load HandLinkres.dll from HandUi's own folder for the length of one dialog (its texts and the
// templates 129 and 130 come from there). When it cannot be loaded they show "<library path>: <reason>" (cut
// to 510 bytes) and return 0 without a dialog; otherwise they return 1 once the dialog has run. The storage
// may be null: the dialog then runs and stores nothing in it.
//
// UserDlg (template 130): the HotSync users in list 1001, radio 201 (keep the handheld vendor's desktop
// conduits) or 202 (synchronise through the product). OK or a double click in the list stores the chosen user
// under HandLinkres string 2 ("PilotUserName"), writes "1" or "0" to the UseRedirector keys of the six
// handheld databases that exist under HKCR\<string 106>\Enable PalmDesktop (never creating one), sets every
// HotSync user's conduit settings (UserData 113 and 114) for action 0 or 3, and restarts a running HotSync
// Manager minimised after it closed (asked with WM_CLOSE, ended after 5 s on the platform clock).
//
// LoginWnd (template 129): OK stores edit 1000 under string 2 and edit 1001 under string 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/export.h"

struct IEngineStorage;

namespace handui {

// HandLinkres.dll, beside HandUi.dll.
inline constexpr const char* kResourceLibrary = "HandLinkres.dll";

// HandLinkres strings.
inline constexpr uint32_t kStrUserNameKey = 2;       // "PilotUserName"
inline constexpr uint32_t kStrSecondLoginKey = 3;    // the key of the login dialog's second value
inline constexpr uint32_t kStrHotSyncTitle = 104;    // HotSync Manager's window title
inline constexpr uint32_t kStrRedirectorRoot = 106;  // "CLSID\{7EBB4A80-…}" under HKEY_CLASSES_ROOT
inline constexpr uint32_t kStrHotSyncProgram = 110;  // HotSync Manager's program file in its folder

// Templates and controls.
inline constexpr uint32_t kLoginDialog = 129;
inline constexpr int32_t kIdcLoginFirst = 1000;
inline constexpr int32_t kIdcLoginSecond = 1001;
inline constexpr uint32_t kUserDialog = 130;
inline constexpr int32_t kIdcUserList = 1001;
inline constexpr int32_t kIdcVendorConduits = 201;   // value "1", action 0
inline constexpr int32_t kIdcProductConduits = 202;  // value "0", action 3

// HotSync Manager is given this long to close before it is ended (cvutil::kHotSyncCloseWaitMs).
inline constexpr uint32_t kCloseWaitMs = 5000;
// The load-failure text is cut to this many bytes.
inline constexpr size_t kLoadFailureTextMax = 510;

}  // namespace handui

extern "C" {
NIMBO_EXPORT int32_t UserDlg(IEngineStorage* settings);
NIMBO_EXPORT int32_t LoginWnd(IEngineStorage* settings);
}
