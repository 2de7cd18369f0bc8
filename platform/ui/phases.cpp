// File: platform/ui/phases.cpp
#include "platform/ui/phases.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::ui {
namespace {
double seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
const bool kOn = std::getenv("NIMBO_PHASES") != nullptr;
std::mutex gMutex;
double gWall = 0, gProcess = 0;
}  // namespace

void phaseMark(const char* name) {
  if (!kOn) return;
  const double wall = seconds(CLOCK_MONOTONIC);
  const double process = seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread = seconds(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard lock(gMutex);
  const bool first = gWall == 0;
  std::fprintf(stderr, "phase %-22s monotonic %.6f  +%7.3f ms  cpu +%7.3f ms  (process %7.3f, thread %7.3f ms)\n",
               name, wall, first ? 0.0 : (wall - gWall) * 1e3, first ? 0.0 : (process - gProcess) * 1e3,
               process * 1e3, thread * 1e3);
  gWall = wall;
  gProcess = process;
}

}  // namespace platform::ui
