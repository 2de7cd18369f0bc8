// NimboDesk's start-up as a person sees it: from the program's start to its main window shown, with its windows
// drawn on an X display (the visible back end, Qt) beside the same start-up headless, in one invocation. The
// display is an Xvfb server of the benchmark's own, started once before the first round and ended after the
// last, so the toolkit's connection to a display that is already up is part of the figure, not the server's own
// start. The rounds alternate headless and visible; each starts NimboDesk in one home, waits for its main window,
// posts the Exit command and waits for the end.
//
//   usage: visible_startup_bench [ROUNDS]      (default 11)
//
// VISIBLE_STARTUP_BIN names another program folder to start NimboDesk from (another build, to compare).
//
// Printed: the median, fastest and slowest start-up of each back end, the median difference (target: at most
// 150 ms) and the machine's load average, as a shared machine skews every figure. "Shown" is, headless, the
// main window visible in the window system; visible, the record's "shown" line, written once the
// toolkit mapped the window with its controls.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/ui/record.h"
#include "platform/ui/window.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

constexpr const char* kWindowClass = "NimboDeskWnd";
constexpr uint32_t kCmdExit = 57665;
constexpr int kStepMs = 60000;  // the longest a start or an end may take on a loaded machine

std::vector<int> children;  // killed when the benchmark gives up, so no server or program outlives it

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "visible_startup_bench: %s\n", why.c_str());
  for (int pid : children) ::kill(pid, SIGKILL);
  std::exit(1);
}

// The program folder: the build's programs and modules linked beside a settings file of their own.
std::string makeBin(const std::string& root) {
  const std::string dir = root + "/bin/";
  fs::create_directories(dir);
  const char* from = std::getenv("VISIBLE_STARTUP_BIN");
  for (const auto& entry : fs::directory_iterator(from && *from ? from : NIMBO_VISIBLE_STARTUP_BIN)) {
    if (!entry.is_regular_file() || entry.path().filename() == "NimboSettings.cfg") continue;
    std::error_code ec;
    fs::create_hard_link(entry.path(), dir + entry.path().filename().string(), ec);
    if (ec) fs::copy_file(entry.path(), dir + entry.path().filename().string());
  }
  const std::string cfg = std::string("[Common]\r\nCompany Name=Wrenfield\r\nProduct Name=Nimbo Desktop\r\nWindow Class=") +
                          kWindowClass + "\r\n";
  if (auto w = platform::fs::writeFile(dir + "NimboSettings.cfg", cfg); !w) die(w.error().text());
  return dir;
}

// Waits until done() holds, looking every millisecond; false after ms.
template <typename F>
bool waitFor(int ms, F done) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    ::usleep(1000);
  }
  return false;
}

// An Xvfb display of the benchmark's own, on the first free display number from 90.
class Display {
 public:
  Display() {
    for (int n = 90; n < 190; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      auto started = platform::process::start("/usr/bin/Xvfb",
                                              "Xvfb :" + std::to_string(n) + " -screen 0 1024x768x24 -nolisten tcp",
                                              platform::process::kShowDefault, false);
      if (!started) die("cannot start Xvfb: " + started.error().text());
      server_ = *started;
      children.push_back(server_->pid());
      if (!waitFor(kStepMs, [&] { return fs::exists(socket); })) die("Xvfb :" + std::to_string(n) + " never came up");
      name_ = ":" + std::to_string(n);
      return;
    }
    die("no free X display number");
  }
  ~Display() {
    if (server_) (void)server_->terminate(0);
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<platform::process::Process> server_;
  std::string name_;
};

// One start of NimboDesk with the back end given: milliseconds from its start to its main window shown.
double startOnce(const std::string& bin, const std::string& home, const std::string& backend) {
  ::setenv("NIMBO_UI", backend.c_str(), 1);
  const std::string record = home + "/ui/record";
  const auto t0 = Clock::now();
  auto started = platform::process::start(bin + "NimboDesk", "NimboDesk", platform::process::kShowDefault, false);
  if (!started) die("cannot start NimboDesk: " + started.error().text());
  platform::process::Process desk = *started;
  const int64_t pid = desk.pid();
  children.push_back(desk.pid());
  ui::HWND window = 0;
  const bool shown = waitFor(kStepMs, [&] {
    if (!window) window = ui::findWindow(std::string_view(kWindowClass), std::nullopt);
    if (!window) return false;
    if (backend == "headless") return ui::isWindowVisible(window);
    auto lines = ui::readRecord(record);
    if (!lines) return false;
    for (const auto& l : *lines)
      if (l.pid == pid && l.event == "shown" && l.field("hwnd") == std::to_string(window)) return true;
    return false;
  });
  const auto t1 = Clock::now();
  if (!shown) die(backend + ": NimboDesk showed no main window within " + std::to_string(kStepMs / 1000) + " s");
  if (!ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0)) die("cannot post Exit to NimboDesk");
  if (desk.wait(kStepMs) != platform::sync::WaitResult::Object) die(backend + ": NimboDesk did not end");
  children.pop_back();
  if (auto code = desk.exitCode(); !code || *code != 0) die(backend + ": NimboDesk ended with a failure");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  char pattern[] = "/tmp/visible-startup-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
  const std::string root = pattern;
  const std::string bin = makeBin(root);
  const std::string home = root + "/home";
  fs::create_directories(home);
  ::setenv("NIMBO_HOME", home.c_str(), 1);
  Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);

  (void)startOnce(bin, home, "headless");  // the first start warms the page cache for both
  (void)startOnce(bin, home, "visible");
  std::vector<double> headless, visible, difference;
  for (int r = 0; r < rounds; ++r) {
    headless.push_back(startOnce(bin, home, "headless"));
    visible.push_back(startOnce(bin, home, "visible"));
    difference.push_back(visible.back() - headless.back());
  }
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("\nNimboDesk start-up to its main window shown, %d rounds (load average %.1f)\n", rounds, load);
  std::printf("%-10s %10s %10s %10s\n", "back end", "median_ms", "min_ms", "max_ms");
  for (const auto& [name, v] : {std::pair{"headless", &headless}, std::pair{"visible", &visible}})
    std::printf("%-10s %10.1f %10.1f %10.1f\n", name, median(*v), *std::min_element(v->begin(), v->end()),
                *std::max_element(v->begin(), v->end()));
  const double added = median(difference);
  std::printf("visible adds %.1f ms (median of the rounds' differences; target at most 150 ms): %s\n", added,
              added <= 150 ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
