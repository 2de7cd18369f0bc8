// File: cvutil/hotsync_restart.h
// Closing HotSync Manager while its set-up changes and starting it again afterwards, so that it reads the new
// set-up. Shared by the handheld connector's options and HandUi's HotSync-user dialog.
//
// A close may be noted in a registry key of the caller (below HKEY_CLASSES_ROOT) before WM_CLOSE goes out,
// and the note is cleared once HotSync Manager was started again. A caller that was ended in between leaves
// the note behind; the next closing finds it and counts HotSync Manager as running, so that the next
// restart starts it. HotSync Manager is never left closed by an interrupted caller for longer than that.
#pragma once

#include <cstdint>
#include <string>

namespace cvutil {

// HotSync Manager is given this long (platform clock) to end after the close request before it is ended.
inline constexpr uint32_t kHotSyncCloseWaitMs = 5000;
// HotSync Manager's window title for a Japanese user language when none has the resource's title.
inline constexpr const char* kHotSyncEnglishTitle = "HotSync Manager";
// The values of a close note in the caller's key: the close is pending (DWORD 1), and whether the exit
// question must be put back afterwards (DWORD 0/1).
inline constexpr const char* kHotSyncClosedValue = "HotSyncClosed";
inline constexpr const char* kHotSyncAskValue = "HotSyncAskOnExit";

struct HotSyncClosing {
  bool running = false;  // HotSync Manager was running (or an earlier close of it was noted): start it again
  bool noted = false;    // the close is noted in the caller's key
  uint32_t pid = 0;      // the process that owned the window; 0 when only a note was found
  int32_t askWasOn = 0;  // SetAskOnExit(0) answered 1: the exit question is asked again afterwards
};

// Finds HotSync Manager's window by title (none for an empty title) and, when there is none and the user's
// language is Japanese, by kHotSyncEnglishTitle. When found: notes the close in noteKey (when given), turns
// the exit question off (SetAskOnExit(0)) and posts WM_CLOSE (posted, so a HotSync Manager that does not
// answer cannot hold the caller). When no window is found but noteKey holds a note, the note's close counts as
// running. Nothing is changed when neither is there.
HotSyncClosing CloseHotSyncManager(const std::string& title, const std::string& noteKey = "");

// The note a close left in noteKey and no restart cleared, as a closing to end with RestartHotSyncManager
// (running false when there is none). HotSync Manager itself is not looked for.
HotSyncClosing PendingHotSyncClosing(const std::string& noteKey);

// Ends what CloseHotSyncManager began; nothing when HotSync Manager was not running. Otherwise waits up to
// kHotSyncCloseWaitMs on the platform clock for its process (only a process of this home other than the
// caller's) and ends it with exitCode when it is still running; puts the exit question back when it was on;
// starts <HotSync Manager's folder><programFile> minimised; clears the note. 0; -1 when HotSync Manager's
// folder is not known (the note is cleared: there is nothing to start) or the program cannot be started (the
// note is kept, so the next closing tries again); why then says which.
int32_t RestartHotSyncManager(const HotSyncClosing& closing, const std::string& programFile, uint32_t exitCode,
                              const std::string& noteKey = "", std::string* why = nullptr);

}  // namespace cvutil
