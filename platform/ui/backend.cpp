// The choice of back end and the hooks the window system calls.
#include "platform/ui/backend.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/home_path.h"
#include "platform/base/path.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"

namespace platform::ui {

Backend::~Backend() = default;

namespace {

constexpr int kUnchosen = 0, kHeadless = 1, kVisible = 2;
std::atomic<int> chosen{kUnchosen};
std::atomic<uint32_t> drawingThread{0};
Backend* visibleBackend = nullptr;  // set once, before chosen becomes kVisible; never freed (lives to exit)
std::mutex chooseMu;

// The folder of this library: the visible library is its neighbour (build/bin, or a test's bin/).
std::string ownFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return "";
  return path::folderOf(info.dli_fname);
}

using Factory = Backend* (*)(std::string* error);

Backend* loadVisible(std::string* reason) {
  const std::string lib = path::join(ownFolder(), "libplatform_ui_visible.so");
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    *reason = "the visible back end is not available (" + std::string(e ? e : lib) + ")";
    return nullptr;
  }
  auto factory = reinterpret_cast<Factory>(::dlsym(h, "nimboUiVisibleBackend"));
  if (!factory) {
    *reason = "the visible back end " + lib + " has no entry nimboUiVisibleBackend";
    return nullptr;
  }
  return factory(reason);
}

int choose() {
  std::lock_guard lock(chooseMu);
  if (int c = chosen.load(); c != kUnchosen) return c;
  const char* mode = std::getenv("NIMBO_UI");
  const std::string want = mode ? mode : "";
  bool tryVisible = false;
  if (want == "visible") {
    tryVisible = true;
  } else if (want.empty()) {
    const char* display = std::getenv("DISPLAY");
    struct stat st {};
    tryVisible = display && *display && ::stat((currentHomePath() + "/ui/answers").c_str(), &st) != 0;
  } else if (want != "headless") {
    std::fprintf(stderr, "%s: NIMBO_UI='%s' is neither headless nor visible; windows stay headless\n",
                 programName().c_str(), want.c_str());
  }
  if (tryVisible) {
    std::string reason;
    if (Backend* b = loadVisible(&reason)) {
      visibleBackend = b;
      drawingThread.store(currentThreadId());
      chosen.store(kVisible);
      recorder().event("backend", {{"name", "visible"}});
      return kVisible;
    }
    std::fprintf(stderr, "%s: %s; windows stay headless\n", programName().c_str(), reason.c_str());
  }
  chosen.store(kHeadless);
  return kHeadless;
}

}  // namespace

std::string_view backendName() {
  int c = chosen.load(std::memory_order_acquire);
  if (c == kUnchosen) c = choose();
  return c == kVisible ? "visible" : "headless";
}

Backend* drawingBackend() {
  int c = chosen.load(std::memory_order_acquire);
  if (c == kUnchosen) c = choose();
  if (c != kVisible || drawingThread.load() != currentThreadId()) return nullptr;
  return visibleBackend;
}

namespace internal {

void noteChanged(HWND hwnd) {
  if (chosen.load(std::memory_order_acquire) == kVisible) visibleBackend->changed(hwnd);
}

void waitForInput(int fd, int timeoutMs) {
  if (chosen.load(std::memory_order_acquire) == kVisible && drawingThread.load() == currentThreadId()) {
    visibleBackend->wait(fd, timeoutMs);
    return;
  }
  pollfd pfd{fd, POLLIN, 0};
  (void)::poll(&pfd, 1, timeoutMs);
}

bool visible() { return chosen.load(std::memory_order_acquire) == kVisible; }

}  // namespace internal
}  // namespace platform::ui
