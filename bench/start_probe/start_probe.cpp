// File: bench/start_probe/start_probe.cpp
// start_probe_bench: a program's start before main(), several programs alternated. Each is started RUNS times by
// fork and exec with libstart_probe_stop.so preloaded (it ends the program where main() would begin), and the
// median and quartiles of its processor time (user and system, from wait4), its wall time and its page faults
// are printed. Usage: start_probe_bench [-n RUNS] PROGRAM... (default 200 runs), e.g.
//   build-release/bench/start_probe_bench build-release/bin/NimboDesk other-build/bin/NimboDesk
// The program's output goes to /dev/null; its exit status must be 0 (an error before main() is reported).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef NIMBO_START_PROBE_STOP
#error "NIMBO_START_PROBE_STOP names the preloaded library"
#endif

namespace {

struct Sample {
  double cpuMs, wallMs, faults;
};

// One start of program; false when it could not be started or did not end with status 0.
bool startOnce(const std::string& program, Sample& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("LD_PRELOAD", NIMBO_START_PROBE_STOP, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  const auto t1 = std::chrono::steady_clock::now();
  out.cpuMs =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  out.wallMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  out.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      programs.push_back(arg);
    }
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: start_probe_bench [-n RUNS] PROGRAM...\n");
    return 2;
  }
  std::vector<std::vector<Sample>> samples(programs.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t p = 0; p < programs.size(); ++p) {
      Sample s{};
      if (!startOnce(programs[p], s)) {
        std::fprintf(stderr, "start_probe_bench: %s did not reach main() (start %d)\n", programs[p].c_str(), r + 1);
        return 1;
      }
      samples[p].push_back(s);
    }
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("Start before main(), %d starts each, alternated; load average now %.2f %.2f %.2f\n", runs, load[0],
              load[1], load[2]);
  std::printf("%-48s %8s %8s %8s %8s %8s\n", "program", "cpu_ms", "cpu_q1", "cpu_q3", "wall_ms", "faults");
  for (size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> cpu, wall, faults;
    for (const auto& s : samples[p]) {
      cpu.push_back(s.cpuMs);
      wall.push_back(s.wallMs);
      faults.push_back(s.faults);
    }
    std::printf("%-48s %8.2f %8.2f %8.2f %8.2f %8.0f\n", programs[p].c_str(), quantile(cpu, 0.5), quantile(cpu, 0.25),
                quantile(cpu, 0.75), quantile(wall, 0.5), quantile(faults, 0.5));
  }
  std::printf(
      "cpu_ms: user and system processor time from exec to main() (median, quartiles); wall_ms: fork to "
      "reaped; faults: page faults (median)\n");
  return 0;
}
