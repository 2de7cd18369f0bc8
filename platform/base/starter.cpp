#include "platform/base/starter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace platform::starter {
namespace {

// kNone: no start thread. kWaiting: it runs or will run, and waits for its job. kHanding: hand() is placing the
// job. kHanded: the job is placed (Start::job). kElsewhere: the job runs on a thread of its own, the start thread
// ends. A futex word, read and changed atomically.
enum State : int { kNone, kWaiting, kHanding, kHanded, kElsewhere };

// Constant-initialised: begin() runs before any of this library's constructors.
struct Start {
  int state = kNone;
  bool begun = false;
  int stacks = 0;
  void (*first)() = nullptr;
  std::function<void()>* job = nullptr;  // written before kHanded is published, read after it is seen
  bool away = false;                     // processors was read: a thread may be started away from its creator
  cpu_set_t processors{};                // the processors the process may run on, as begin() found them
  int mainProcessor = -1;  // where the caller of begin() and of hand() (the main thread) ran, -1 when not known
};
constinit Start gStart;

// Starts a detached thread; false when none could be started. The thread begins on another processor than the
// caller's, where it can: this system places a new thread on its creator's processor, where it waits until the
// creator sleeps or the scheduler next moves it (0.2-4 ms, 0.8-2.3 by median, behind a creator that keeps
// working; started away from it, 0.5 ms by median, a quarter of them past 0.8). The thread's function calls
// comeBack() first, which gives it the process's processors again.
bool detached(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (gStart.away) {
    // Nor on the main thread's processor, where enough are left: main() works on through the start, and a thread
    // the start thread starts there would wait for it.
    cpu_set_t others = gStart.processors;
    for (const int busy : {::sched_getcpu(), __atomic_load_n(&gStart.mainProcessor, __ATOMIC_RELAXED)}) {
      if (busy < 0 || busy >= CPU_SETSIZE || !CPU_ISSET(busy, &others) || CPU_COUNT(&others) < 2) continue;
      CPU_CLR(busy, &others);
    }
    if (!CPU_EQUAL(&others, &gStart.processors)) (void)::pthread_attr_setaffinity_np(&attr, sizeof others, &others);
  }
  pthread_t t;
  const bool started = ::pthread_create(&t, &attr, run, arg) == 0;
  (void)::pthread_attr_destroy(&attr);
  return started;
}

void comeBack() {
  if (gStart.away) (void)::sched_setaffinity(0, sizeof gStart.processors, &gStart.processors);
}

// Starts a thread that can be joined; false when none could be started.
bool joinable(void* (*run)(void*), void* arg, pthread_t* thread) {
  return ::pthread_create(thread, nullptr, run, arg) == 0;
}

// One of a chain of threads that end at once: each starts the next before it ends, so that each is given a stack
// of its own (a thread started after another ended would take that one's stack from the cache). Each joins the
// next before it ends, and the start thread joins the first: a stack is in the cache, ready for the next thread
// made, only once its thread is joined (a detached thread's stack is taken again only once the system has cleared
// its thread id, which a thread made just after may not find yet, mapping a fresh stack instead).
void* leaveStack(void* more) {
  const auto left = reinterpret_cast<uintptr_t>(more);
  pthread_t next;
  if (left > 0 && joinable(leaveStack, reinterpret_cast<void*>(left - 1), &next)) (void)::pthread_join(next, nullptr);
  return nullptr;
}

// Runs a job; an exception it throws ends here. The job's work is the start's help, never its result: what it
// did not do, the program does when it needs it.
void run(std::unique_ptr<std::function<void()>> job) {
  try {
    (*job)();
  } catch (...) {
  }
}

void* runElsewhere(void* job) {
  comeBack();
  run(std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(job)));
  return nullptr;
}

void* serve(void*) {
  comeBack();
  if (gStart.first != nullptr) gStart.first();
  // A job that went elsewhere while first ran has started its threads already: no stacks are left for them.
  if (__atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE) == kElsewhere) return nullptr;
  pthread_t chain;
  const bool chained = gStart.stacks > 0 &&
                       joinable(leaveStack, reinterpret_cast<void*>(static_cast<uintptr_t>(gStart.stacks - 1)), &chain);
  int state = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE);
  while (state != kHanded && state != kElsewhere) {
    (void)::syscall(SYS_futex, &gStart.state, FUTEX_WAIT_PRIVATE, state, nullptr, nullptr, 0);
    state = __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE);
  }
  // The job starts threads: the chain's stacks are theirs once the chain has ended (some tens of microseconds
  // after it was started; a fresh stack would cost its creator more, and the process's end its unmapping).
  if (chained) (void)::pthread_join(chain, nullptr);
  if (state == kHanded) run(std::unique_ptr<std::function<void()>>(gStart.job));
  return nullptr;
}

}  // namespace

void begin(void (*first)(), int stacks) {
  if (gStart.begun) return;
  gStart.begun = true;
  gStart.first = first;
  gStart.stacks = stacks;
  gStart.away = ::sched_getaffinity(0, sizeof gStart.processors, &gStart.processors) == 0;
  gStart.mainProcessor = ::sched_getcpu();
  __atomic_store_n(&gStart.state, kWaiting, __ATOMIC_RELEASE);
  if (!detached(serve, nullptr)) __atomic_store_n(&gStart.state, kNone, __ATOMIC_RELEASE);
}

bool hand(std::function<void()> job, bool heldUp) {
  if (!job || __atomic_load_n(&gStart.state, __ATOMIC_ACQUIRE) != kWaiting) return false;
  __atomic_store_n(&gStart.mainProcessor, ::sched_getcpu(), __ATOMIC_RELAXED);
  auto placed = std::make_unique<std::function<void()>>(std::move(job));
  int expected = kWaiting;
  if (!__atomic_compare_exchange_n(&gStart.state, &expected, kHanding, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return false;
  int handed = kHanded;
  if (heldUp && detached(runElsewhere, placed.get())) {
    (void)placed.release();  // the thread's now
    handed = kElsewhere;
  } else {
    gStart.job = placed.release();
  }
  __atomic_store_n(&gStart.state, handed, __ATOMIC_RELEASE);
  (void)::syscall(SYS_futex, &gStart.state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return true;
}

bool startAway(std::function<void()> work) {
  if (!work) return false;
  auto placed = std::make_unique<std::function<void()>>(std::move(work));
  if (!detached(runElsewhere, placed.get())) return false;
  (void)placed.release();  // the thread's now
  return true;
}

}  // namespace platform::starter
