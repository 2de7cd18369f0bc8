// File: dialogs/opt_panel_server.h
// OptPanelServer.dll: the in-process COM server of the Organizer connector's "Options" dialog. Its one class,
// DoOptionsDlg ("CreateOptionsDialog.1", threading model Apartment), shows dialog 102 of the module's own
// resources through IDoOptionsDlg::DoOptionsDlg and keeps three values for exchanges with Lotus
// Organizer-Notes in win.ini, section "Verdel Lotus Notes Settings".
//
// The edits start from the stored values, and any change of an edit counts: OK after a change writes the three
// keys (an untouched one keeps its stored value, a cleared one is written empty); OK without a change and
// Cancel write nothing. Each write that fails is told in a "Status" box. Help opens the help file named by
// HKCR\CLSID\{5615A2E0-5E21-11D2-9CB5-006008928F3E}\HelpFile at context 233.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

namespace optpanel {

// Class DoOptionsDlg, its interface and its type library.
inline constexpr CLSID kDoOptionsDlgClsid =
    makeGuid(0x1F71D2C3, 0x7CD1, 0x11D2, {0xAA, 0x48, 0x00, 0x10, 0x4B, 0xCD, 0x44, 0x2D});
inline constexpr GUID kTypeLibraryId =
    makeGuid(0x1F71D2C1, 0x7CD1, 0x11D2, {0xAA, 0x48, 0x00, 0x10, 0x4B, 0xCD, 0x44, 0x2D});
inline constexpr const char* kProgId = "CreateOptionsDialog.1";
inline constexpr const char* kVersionIndependentProgId = "CreateOptionsDialog";

// The class whose HelpFile names the connector's help file.
inline constexpr const char* kHelpFileKey = "CLSID\\{5615A2E0-5E21-11D2-9CB5-006008928F3E}\\HelpFile";
inline constexpr uint32_t kHelpContext = 233;

// Dialog 102 and its controls.
inline constexpr uint32_t kOptionsDialog = 102;
inline constexpr int32_t kIdcDatabaseName = 201;
inline constexpr int32_t kIdcUserAccount = 202;
inline constexpr int32_t kIdcPassword = 203;
inline constexpr int32_t kIdcHelp = 204;

// win.ini.
inline constexpr const char* kSection = "Verdel Lotus Notes Settings";
inline constexpr const char* kDatabaseNameKey = "Database Name";
inline constexpr const char* kUserAccountKey = "User Account";
inline constexpr const char* kPasswordKey = "Password";
inline constexpr size_t kNameMax = 128;      // characters of the database name and of the user account
inline constexpr size_t kPasswordMax = 32;   // characters of the password

}  // namespace optpanel
