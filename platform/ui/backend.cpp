// The choice of back end and the hooks the window system calls.
#include "platform/ui/backend.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/base/clock.h"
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

// The alarm of a thread's headless waits: a timerfd armed at the absolute moment the wait is due (armed only
// when that moment changes). A child made by fork shares the parent's timer, so the child drops its copy and
// makes its own at its first timed wait.
struct Alarm {
  int fd = -1;
  uint64_t armedUs = 0;
  ~Alarm() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local Alarm alarmOfThread;
std::once_flag forkHook;

void dropAlarmInChild() {
  if (alarmOfThread.fd >= 0) ::close(alarmOfThread.fd);
  alarmOfThread.fd = -1;
}

// The thread's alarm set for dueUs; -1 when no timerfd can be had.
int alarmAt(uint64_t dueUs) {
  Alarm& a = alarmOfThread;
  if (a.fd < 0) {
    std::call_once(forkHook, [] { (void)::pthread_atfork(nullptr, nullptr, &dropAlarmInChild); });
    a.fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (a.fd < 0) return -1;
    a.armedUs = 0;
  }
  if (a.armedUs != dueUs) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(dueUs / 1000000u);
    when.it_value.tv_nsec = static_cast<long>(dueUs % 1000000u) * 1000 + (dueUs == 0 ? 1 : 0);  // 0 disarms
    if (::timerfd_settime(a.fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
      a.armedUs = 0;
      return -1;
    }
    // Once it has fired for dueUs it stays readable, which is right: that moment has passed for every later
    // wait for it as well.
    a.armedUs = dueUs;
  }
  return a.fd;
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

bool waitForInput(int fd, uint64_t dueUs, int also) {
  // What is left of the wait, in whole microseconds; 0 when due already.
  auto leftUs = [dueUs] {
    const uint64_t now = clock::tickUs();
    return dueUs > now ? dueUs - now : 0;
  };
  if (chosen.load(std::memory_order_acquire) == kVisible && drawingThread.load() == currentThreadId()) {
    // The toolkit's timers count milliseconds: rounded up, so the wait does not end before the moment.
    int timeoutMs = -1;
    if (dueUs != kNoDue)
      timeoutMs = static_cast<int>(
          std::min<uint64_t>((leftUs() + 999) / 1000, static_cast<uint64_t>(std::numeric_limits<int>::max())));
    visibleBackend->wait(fd, timeoutMs);
    return false;
  }
  // The queue's event, the other descriptor and the thread's alarm; a negative descriptor is skipped by poll.
  pollfd pfds[3] = {{fd, POLLIN, 0}, {also, POLLIN, 0}, {-1, POLLIN, 0}};
  if (dueUs == kNoDue) {
    (void)::poll(pfds, 2, -1);
  } else if (const int alarm = alarmAt(dueUs); alarm >= 0) {
    pfds[2].fd = alarm;
    (void)::poll(pfds, 3, -1);
  } else {
    // No timerfd (out of descriptors): a relative time-out, which the kernel never ends early.
    const uint64_t left = leftUs();
    const timespec limit{static_cast<time_t>(left / 1000000u), static_cast<long>(left % 1000000u) * 1000};
    (void)::ppoll(pfds, 2, &limit, nullptr);
  }
  return also >= 0 && (pfds[1].revents & POLLIN) != 0;
}

bool visible() { return chosen.load(std::memory_order_acquire) == kVisible; }

}  // namespace internal
}  // namespace platform::ui
