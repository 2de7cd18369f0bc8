#include "platform/base/starter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace platform::starter {
namespace {

// kNone: no start thread. kWaiting: it runs or will run, and waits for its job. kHanding: hand() is placing the
// job. kHanded: the job is placed (Start::job). A futex word, read and changed atomically.
enum State : int { kNone, kWaiting, kHanding, kHanded };

// Constant-initialised: begin() runs before any of this library's constructors.
struct Start {
  int state = kNone;
  bool begun = false;
  int stacks = 0;
  void (*first)() = nullptr;
  std::function<void()>* job = nullptr;  // written before kHanded is published, read after it is seen
};
constinit Start gStart;

// Starts a detached thread; false when none could be started.
bool detached(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const bool started = ::pthread_create(&t, &attr, run, arg) == 0;
  (void)::pthread_attr_destroy(&attr);
  return started;
}

// One of a chain of threads that end at once: each starts the next before it ends, so that each is given a stack
// of its own (a thread started after another ended would take that one's stack from the cache).
void* leaveStack(void* more) {
  const auto left = reinterpret_cast<uintptr_t>(more);
  if (left > 0) (void)detached(leaveStack, reinterpret_cast<void*>(left - 1));
  return nullptr;
}

void* serve(void*) {
  if (gStart.first != nullptr) gStart.first();
  if (gStart.stacks > 0) (void)detached(leaveStack, reinterpret_cast<void*>(static_cast<uintptr_t>(gStart.stacks - 1)));
  int state = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE);
  while (state != kHanded) {
    (void)::syscall(SYS_futex, &gStart.state, FUTEX_WAIT_PRIVATE, state, nullptr, nullptr, 0);
    state = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE);
  }
  std::unique_ptr<std::function<void()>> job(gStart.job);
  try {
    (*job)();
  } catch (...) {
    // The job's work is the start's help, never its result: what it did not do, the program does when it needs it.
  }
  return nullptr;
}

}  // namespace

void begin(void (*first)(), int stacks) {
  if (gStart.begun) return;
  gStart.begun = true;
  gStart.first = first;
  gStart.stacks = stacks;
  __atomic_store_n(&gStart.state, kWaiting, __ATOMIC_RELEASE);
  if (!detached(serve, nullptr)) __atomic_store_n(&gStart.state, kNone, __ATOMIC_RELEASE);
}

bool hand(std::function<void()> job) {
  if (!job || __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE) != kWaiting) return false;
  auto placed = std::make_unique<std::function<void()>>(std::move(job));
  int expected = kWaiting;
  if (!__atomic_compare_exchange_n(&gStart.state, &expected, kHanding, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return false;
  gStart.job = placed.release();
  __atomic_store_n(&gStart.state, kHanded, __ATOMIC_RELEASE);
  (void)::syscall(SYS_futex, &gStart.state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return true;
}

}  // namespace platform::starter
