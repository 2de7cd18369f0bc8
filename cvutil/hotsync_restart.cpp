// Closing and restarting HotSync Manager (see hotsync_restart.h).
#include "cvutil/hotsync_restart.h"

#include <unistd.h>

#include "cvutil/hotsync_registry.h"
#include "platform/base/process.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"

namespace cvutil {
namespace {

namespace reg = platform::reg;
namespace ui = platform::ui;
namespace process = platform::process;

constexpr uint16_t kLanguageJapanese = 0x11;

// The note's values in noteKey; nullopt when there is no note.
std::optional<int32_t> readNote(const std::string& noteKey) {
  if (noteKey.empty()) return std::nullopt;
  auto key = reg::Key::open(reg::Root::ClassesRoot, noteKey, reg::Access::Read);
  if (!key) return std::nullopt;
  auto closed = key->getDword(kHotSyncClosedValue);
  if (!closed || *closed == 0) return std::nullopt;
  auto ask = key->getDword(kHotSyncAskValue);
  return ask && *ask != 0 ? 1 : 0;
}

// What SetAskOnExit(0) would answer: 1 unless "DontAskExit" is 1 (also when the key is not there).
int32_t askQuestionIsOn() {
  auto key = reg::Key::open(reg::Root::CurrentUser, kHotSyncManagerKey, reg::Access::Read);
  if (!key) return 1;
  auto dontAsk = key->getDword("DontAskExit");
  return dontAsk && *dontAsk == 1 ? 0 : 1;
}

bool writeNote(const std::string& noteKey, int32_t askWasOn) {
  auto key = reg::Key::create(reg::Root::ClassesRoot, noteKey);
  return key && key->setDword(kHotSyncAskValue, askWasOn != 0 ? 1 : 0) && key->setDword(kHotSyncClosedValue, 1);
}

void clearNote(const std::string& noteKey) {
  auto key = reg::Key::open(reg::Root::ClassesRoot, noteKey, reg::Access::Full);
  if (!key) return;
  (void)key->deleteValue(kHotSyncClosedValue);
  (void)key->deleteValue(kHotSyncAskValue);
}

}  // namespace

HotSyncClosing CloseHotSyncManager(const std::string& title, const std::string& noteKey) {
  HotSyncClosing closing;
  ui::HWND window = title.empty() ? 0 : ui::findWindow(std::nullopt, title);
  if (window == 0 && (platform::text::userLanguage() & 0x3FF) == kLanguageJapanese) {
    window = ui::findWindow(std::nullopt, kHotSyncEnglishTitle);
  }
  if (window == 0) return PendingHotSyncClosing(noteKey);
  const std::optional<int32_t> note = readNote(noteKey);
  closing.running = true;
  closing.pid = ui::windowProcessId(window);
  // The note goes first, with what the question was: a caller ended before the restart leaves the next one
  // all it needs. An earlier close that never got to its restart had turned the question off already: its
  // note knows what it was before.
  closing.askWasOn = note ? *note : askQuestionIsOn();
  if (!noteKey.empty()) closing.noted = writeNote(noteKey, closing.askWasOn);
  (void)SetAskOnExit(0);
  (void)ui::postMessage(window, ui::WM_CLOSE, 0, 0);
  return closing;
}

HotSyncClosing PendingHotSyncClosing(const std::string& noteKey) {
  HotSyncClosing closing;
  if (const std::optional<int32_t> note = readNote(noteKey)) {
    closing.running = true;
    closing.noted = true;
    closing.askWasOn = *note;
  }
  return closing;
}

int32_t RestartHotSyncManager(const HotSyncClosing& closing, const std::string& programFile, uint32_t exitCode,
                              const std::string& noteKey, std::string* why) {
  if (!closing.running) return 0;
  // Only the process that owned the window is waited for, and never the caller's own.
  if (closing.pid != 0 && closing.pid != static_cast<uint32_t>(::getpid())) {
    if (auto running = process::open(static_cast<int>(closing.pid))) {
      if (running->wait(kHotSyncCloseWaitMs) == platform::sync::WaitResult::Timeout) {
        (void)running->terminate(exitCode);
      }
    }
  }
  // Put back only once it has ended: the close request was posted, and HotSync Manager reads the setting when
  // it handles it.
  if (closing.askWasOn != 0) (void)SetAskOnExit(1);
  std::string folder;
  if (GetHotSyncPath(folder) != 0) {
    if (!noteKey.empty()) clearNote(noteKey);
    if (why) *why = "HotSync Manager's folder is not known (Core\\HotSyncPath)";
    return -1;
  }
  const std::string program = folder + programFile;
  auto started = process::start(program, "", process::kShowMinimized, false);
  if (!started) {
    if (why) *why = "cannot start HotSync Manager '" + program + "': " + started.error().text();
    return -1;
  }
  if (!noteKey.empty()) clearNote(noteKey);
  return 0;
}

}  // namespace cvutil
