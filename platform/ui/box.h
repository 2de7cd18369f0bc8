// File: platform/ui/box.h
// Message boxes, WinHelp and debugger output of the headless user interface. Nothing is drawn: boxes and
// help requests are answered by the script (platform/ui/script.h) and every call is recorded
// (platform/ui/record.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/ui/types.h"

namespace platform::ui {

// Shows a message box with the buttons of flags (MB_OK…): returns the scripted answer (IDOK…). With no
// matching rule, or a rule whose answer is not a button of this box, nothing is shown and the result is 0
// (recorded as answer=unanswered with the reason). Recorded: text, caption, flags, answer and the rule used.
NIMBO_EXPORT int messageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t flags);

// Starts help on file with command (HELP_CONTEXT…) and data. Returns true unless a rule says "help fail".
// Recorded: file, command, data, result.
NIMBO_EXPORT bool winHelp(HWND owner, std::string_view file, uint32_t command, uint64_t data);

// Text for a debugger: recorded as a "debug" event.
NIMBO_EXPORT void debugOutput(std::string_view text);

// Records that something asked the user and was not answered (a box, a dialog, a scripted action that failed),
// counts it and tells the unanswered handler. what names it ("box text=…"), reason why.
NIMBO_EXPORT void reportUnanswered(const std::string& what, const std::string& reason);

namespace testing {
// Called at each unanswered question unless the running test called allowUnanswered(true); the test main
// installs one that fails the running test. nullptr removes it. Survives resets. Returns the handler it
// replaces, so a test that installs its own can put the previous one back.
NIMBO_EXPORT std::function<void(const std::string& what)> setUnansweredHandler(
    std::function<void(const std::string& what)> handler);
// Lets the running test leave questions unanswered without failing (reset between tests).
NIMBO_EXPORT void allowUnanswered(bool allow = true);
NIMBO_EXPORT bool unansweredAllowed();
// Questions left unanswered since the last reset.
NIMBO_EXPORT int unansweredCount();
}  // namespace testing

}  // namespace platform::ui
