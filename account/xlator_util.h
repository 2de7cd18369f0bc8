// File: account/xlator_util.h
// The exports of NimboXlatorUtil.dll: the connection utilities through which the online-service connector,
// the desktop program and the HotSync link server start and end the CAP session with the stored account, ask
// whether a section needs a full resynchronisation, record that one completed, and show the account dialogs.
//
// The names are plain C names; the module also answers the decorated spellings ("_XlatorUtil_Connect@4"
// through module::symbol) and ordinals 1-12 in alphabetical order of the names. storage is the engine's
// IEngineStorage of the caller, or null; it is not kept after the call. Section types are the engine's: 0
// calendar, 3 address book, 4 to-do list, 6 notepad. Results of type uint8_t are booleans (1 true). Nothing
// throws. An export that needs the account answers failure (0, or −1 for a dialog) when the module did not
// start (NimboUtil1 or the settings file missing); the flag exports work regardless.
#pragma once

#include <stdint.h>

#include "platform/base/export.h"

struct IEngineStorage;

extern "C" {

// (1) One authentication of the CAP session (RVN_CAP_Authenticate). A new client instance (0x40001) posts the
// registered message "NimboTranslatorMessage" with wParam 1 to every top-level window; a requested
// resynchronisation marks the four sections not complete in the account's source. 1 unless the CAP layer
// failed; on failure with the prompt flag set, message 61004 is shown when the service refused the account, and
// message 61026 with the reason when it gave no answer (XlatorUtil_GetLastAuthResult tells which).
NIMBO_EXPORT uint8_t XlatorUtil_AuthenticateUser(IEngineStorage* storage);
// (2) Opens the CAP session with the stored account (RVN_CAP_InitializeEx). After a failed attempt: with the
// prompt flag set the user-information dialog is shown and only OK tries again (any other result ends with
// 0); with it clear at most kConnectAttempts attempts are made, kConnectPauseMs apart, then 0. Each failed
// attempt is written to the debugger output.
NIMBO_EXPORT uint8_t XlatorUtil_Connect(IEngineStorage* storage);
// (3) RVN_CAP_Shutdown; 1.
NIMBO_EXPORT uint8_t XlatorUtil_Disconnect(void);
// (4) which 0: the user-information dialog, 1: the connection dialog; their result (1 OK, 2 Cancel, −1 when
// the dialog cannot be shown). Any other which: nothing shown, 2.
NIMBO_EXPORT int32_t XlatorUtil_DisplayDialog(int32_t which, IEngineStorage* storage);
// (5), (6) The invoked-by and prompt flags.
NIMBO_EXPORT uint8_t XlatorUtil_GetInvokedByRVN(void);
NIMBO_EXPORT uint8_t XlatorUtil_GetPromptForUserInfo(void);
// (7) Whether the section needs a full resynchronisation (account/account_settings.h); 1 when the module did
// not start, since a full resynchronisation never loses data.
NIMBO_EXPORT uint8_t XlatorUtil_IsResyncRequired(int32_t sectionType, IEngineStorage* storage);
// (8) RVN_CAP_EndSession(!flag, 1): the CAP layer always forgets the authentication, so the next session
// authenticates afresh whatever the run's outcome; 1.
NIMBO_EXPORT uint8_t XlatorUtil_SendEndSession(int32_t flag);
// (9), (10) Set a flag (any nonzero value is 1) and return the old value.
NIMBO_EXPORT uint8_t XlatorUtil_SetInvokedByRVN(int32_t flag);
NIMBO_EXPORT uint8_t XlatorUtil_SetPromptForUserInfo(int32_t flag);
// (11) Records the section's outcome (value 1: completed) in the account's source and saves it.
NIMBO_EXPORT void XlatorUtil_SetSyncComplete(int32_t value, int32_t sectionType, IEngineStorage* storage);
// (12) The last synchronised user := the stored user name, saved.
NIMBO_EXPORT void XlatorUtil_UpdateLastSyncUser(IEngineStorage* storage);

// Not an ordinal of the module. When the service declared its own state reset (status 28), the engine's next
// resynchronisation of each section is a union; XlatorUtil_AuthenticateUser marks that in the engine storage it
// is given (connectors::stateResetKey). An authentication without engine storage (the desktop's) keeps the mark
// under the product's "Sync Settings" key ("Service Reset <section type>") instead, and this hands the section's
// mark, if any, to the engine storage given, then clears it there: the connector calls it when it starts a
// resynchronisation.
NIMBO_EXPORT void XlatorUtil_TakeServiceReset(int32_t sectionType, IEngineStorage* storage);

// Not ordinals of the module either. The CAP result of the last XlatorUtil_AuthenticateUser (0 before any, 0 or
// 0x40001 after a success): 0x80040FE9 only when the service refused the account, 0x80040FEA when no answer
// came back (the service cannot be reached, refused certificate, HTTP failure, a reply that is no CAP reply),
// another negative result when the session could not try. A caller tells a refused password from a missing
// service by it.
NIMBO_EXPORT int32_t XlatorUtil_GetLastAuthResult(void);
// Why the CAP layer's last exchange failed, in words (RVN_CAP_GetErrorText): copied into buffer, cut to size - 1
// and NUL-terminated; returns the whole text's length.
NIMBO_EXPORT int32_t XlatorUtil_GetErrorText(char* buffer, int32_t size);

}  // extern "C"

namespace account {
// The bound of XlatorUtil_Connect without prompting, and the pause between its attempts.
inline constexpr int kConnectAttempts = 3;
inline constexpr uint32_t kConnectPauseMs = 500;
}  // namespace account
