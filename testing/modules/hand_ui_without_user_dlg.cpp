// A HandUi.dll that exports LoginWnd but not UserDlg, for the handheld options' test of a dialog module that
// lacks the entry (built outside the program folder).
#include <cstdint>

#include "platform/base/export.h"

struct IEngineStorage;

extern "C" NIMBO_EXPORT int32_t LoginWnd(IEngineStorage*) { return 0; }
