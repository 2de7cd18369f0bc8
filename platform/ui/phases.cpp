// File: platform/ui/phases.cpp
#include "platform/ui/phases.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::ui {
namespace {
// Returns the reading of the given clock in seconds, as a double.
double phaseSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Read once, during static initialization; later changes to the environment have no effect.
const bool kPhasesOn = std::getenv("NIMBO_PHASES") != nullptr;
std::mutex gPhaseMutex;
double gPhaseWall = 0, gPhaseProcess = 0;
long gPhaseFaults = 0;
}  // namespace

void phaseMark(const char* name) {
  if (!kPhasesOn) return;
  const double wall = phaseSeconds(CLOCK_MONOTONIC);
  const double process = phaseSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread = phaseSeconds(CLOCK_THREAD_CPUTIME_ID);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The lock keeps each delta paired with the previous reading when marks come from several
  // threads.
  std::lock_guard lock(gPhaseMutex);
  // A zero wall time means there was no earlier mark, so the first line prints zero deltas.
  const bool first = gPhaseWall == 0;
  std::fprintf(stderr,
               "phase %-22s monotonic %.6f  +%7.3f ms  cpu +%7.3f ms  faults +%4ld  (process %7.3f, thread %7.3f ms, "
               "%ld faults)\n",
               name, wall, first ? 0.0 : (wall - gPhaseWall) * 1e3, first ? 0.0 : (process - gPhaseProcess) * 1e3,
               first ? 0 : usage.ru_minflt - gPhaseFaults, process * 1e3, thread * 1e3, usage.ru_minflt);
  // ru_minflt counts minor page faults; the delta printed above is taken against this stored
  // value.
  gPhaseFaults = usage.ru_minflt;
  gPhaseWall = wall;
  gPhaseProcess = process;
}

}  // namespace platform::ui
