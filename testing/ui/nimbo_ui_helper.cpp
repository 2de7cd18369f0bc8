// nimbo-ui-helper: a second process for the window system's tests. Each sub-command owns a window of the
// home's desktop and reports through a file the test names (written through a temporary name and renamed, so
// a test polling for it never reads half of it). Every run is bounded: a helper the test forgets ends by itself.
//
//   window CLASS TITLE OUT_FILE [LIFETIME_MS]
//       creates a visible top-level window and writes "hwnd=N\nping=0xC…\n" to OUT_FILE; its procedure answers
//       the registered message "NimboTestPing" with wParam + 1 (with lParam = a window: first sends that window
//       "NimboTestEcho" with wParam and answers its result + 1) and 0xBEC5 with 0x5EC5, adds the line
//       "broadcast W" to OUT_FILE.broadcast (replaced whole) for the registered message "NimboTestBroadcast",
//       ends the process at once with 0 on the registered message "NimboTestQuit" (no exit handlers, the window
//       left as it is), and on WM_CLOSE destroys the window and exits 0. Exits 3 when the lifetime (default
//       30000 ms) passes first.
//   hang CLASS TITLE OUT_FILE MS
//       creates the window as above, then never reads its queue for MS milliseconds (at most 120000); exits 0.
//   find CLASS OUT_FILE
//       writes "hwnd=N\npid=P\n" for the topmost window of CLASS (0 when none).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/clock.h"
#include "platform/ui/window.h"
#include "testing/helper/write_whole.h"

namespace {

using namespace platform::ui;

using testing::helper::writeWhole;

int usage() {
  std::fprintf(stderr,
               "usage: nimbo-ui-helper window CLASS TITLE OUT_FILE [LIFETIME_MS]\n"
               "       nimbo-ui-helper hang CLASS TITLE OUT_FILE MS\n"
               "       nimbo-ui-helper find CLASS OUT_FILE\n");
  return 2;
}

long number(const char* text, long fallback) {
  if (!text) return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (*end == '\0' && v > 0 && v <= 120000) ? v : fallback;
}

// Creates the helper's window; 0 on failure (reported).
HWND makeWindow(const std::string& cls, const std::string& title, const std::string& out) {
  const uint32_t ping = registerWindowMessage("NimboTestPing");
  const uint32_t broadcast = registerWindowMessage("NimboTestBroadcast");
  auto reg = registerClass(cls, [=](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == ping && l != 0) {
      // Calls back into the sender's window while the sender waits for this answer.
      const LRESULT echo = sendMessage(static_cast<HWND>(l), registerWindowMessage("NimboTestEcho"), w, 0);
      return echo + 1;
    }
    if (m == ping) return static_cast<LRESULT>(w + 1);
    if (m == 0xBEC5) return 0x5EC5;
    if (m == registerWindowMessage("NimboTestQuit")) std::_Exit(0);
    if (m == broadcast) {
      // The file appears whole (written aside, then renamed), so a reader polling for it never sees it half
      // written; a later broadcast adds its line to what is there.
      const std::string file = out + ".broadcast";
      std::string text;
      if (std::ifstream in(file); in) text.assign(std::istreambuf_iterator<char>(in), {});
      (void)writeWhole(file, text + "broadcast " + std::to_string(w) + "\n");
      return 0;
    }
    if (m == WM_CLOSE) {
      (void)destroyWindow(h);
      postQuitMessage(0);
      return 0;
    }
    return defWindowProc(h, m, w, l);
  });
  if (!reg) {
    std::fprintf(stderr, "nimbo-ui-helper: %s\n", reg.error().text().c_str());
    return 0;
  }
  auto hwnd = createWindow(CreateParams{cls, title, WS_VISIBLE, 0, 0, Rect{0, 0, 300, 200}});
  if (!hwnd) {
    std::fprintf(stderr, "nimbo-ui-helper: %s\n", hwnd.error().text().c_str());
    return 0;
  }
  char text[64];
  std::snprintf(text, sizeof text, "hwnd=%u\nping=0x%X\n", *hwnd, ping);
  if (!writeWhole(out, text)) return 0;
  return *hwnd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "window" && (argc == 5 || argc == 6)) {
    // As NimboDesk's start does: the listener started ahead of the window.
    if (!listenAhead()) return 1;
    if (!makeWindow(argv[2], argv[3], argv[4])) return 1;
    const long lifetime = number(argc == 6 ? argv[5] : nullptr, 30000);
    bool expired = false;
    (void)setTimer(0, 0, static_cast<uint32_t>(lifetime), [&](HWND, uint32_t, uint64_t) {
      expired = true;
      postQuitMessage(3);
    });
    MSG m;
    while (getMessage(m)) (void)dispatchMessage(m);
    return expired ? 3 : 0;
  }
  if (cmd == "hang" && argc == 6) {
    if (!makeWindow(argv[2], argv[3], argv[4])) return 1;
    platform::clock::sleep(static_cast<uint32_t>(number(argv[5], 10000)));
    return 0;
  }
  if (cmd == "find" && argc == 4) {
    const HWND h = findWindow(std::string_view(argv[2]), std::nullopt);
    char text[64];
    std::snprintf(text, sizeof text, "hwnd=%u\npid=%u\n", h, windowProcessId(h));
    return writeWhole(argv[3], text) ? 0 : 1;
  }
  return usage();
}
