// nimbo-test-helper: a child process for the platform's tests. Each sub-command does one thing a test needs
// from another process and reports through its exit code or a file the test names. Files are written through
// a temporary name and renamed, so a test polling for one never reads half of it. Every wait is bounded, so a
// helper that a test forgets never outlives it by long.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/base/sync.h"
#include "testing/helper/write_whole.h"

// The process environment. POSIX headers do not declare it, so it is declared here; report lists
// every entry of it.
extern char** environ;

namespace {

// Printed to stdout for --help, and to stderr after any argument problem.
constexpr const char* kUsage =
    "usage: nimbo-test-helper COMMAND ARGS…\n"
    "  exit CODE                        exit with CODE\n"
    "  sleep MS                         sleep MS milliseconds (at most 120000), then exit 0\n"
    "  hold-mutex NAME READY_FILE MS    take the named mutex (waiting up to 10 s), write how the wait ended\n"
    "                                   (Object, Abandoned…) to READY_FILE, hold it MS milliseconds (at most\n"
    "                                   120000), release it and exit 0\n"
    "  report OUT_FILE                  write to OUT_FILE one line per argument (arg=…), environment entry\n"
    "                                   (env=…) and inherited descriptor above 2 (fd=…), and the show state\n"
    "                                   (show=…)\n"
    "  open PID                         open process PID; exit 0, or the error code\n"
    "  terminate PID CODE               open process PID, terminate it with CODE and wait up to 5 s for it;\n"
    "                                   exit 0, or the error code\n";

// The upper bound for sleep and hold-mutex times, so a forgotten helper is gone within two
// minutes.
constexpr long kMaxSleepMs = 120000;

int usage(const char* problem) {
  std::fprintf(stderr, "nimbo-test-helper: %s\n%s", problem, kUsage);
  // Exit status 2 marks a usage error, apart from the statuses the commands produce.
  return 2;
}

// Accepts only a whole decimal number within [min, max]. "12" passes; "12x", an empty text, or a
// value beyond long (errno ERANGE) fail and leave *out unchanged.
bool parseLong(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

using testing::helper::writeWhole;

int fail(const platform::Error& e) {
  std::fprintf(stderr, "nimbo-test-helper: %s\n", e.text().c_str());
  // An exit status carries only 8 bits, so only the low byte of the error code survives. Code
  // 0x105 exits as 5, and a code whose low byte is 0 exits as 0.
  return static_cast<int>(e.code & 0xFF);
}

int holdMutex(const char* name, const std::string& readyFile, long holdMs) {
  auto m = platform::sync::NamedMutex::createOrOpen(name);
  if (!m) return fail(m.error());
  platform::Error why;
  // A failed wait exits with its error code before any ready file is written.
  const auto r = m->wait(10000, &why);
  if (r == platform::sync::WaitResult::Failed) return fail(why);
  // The file is written before the hold begins, so a test polling for it knows the mutex is
  // already held. It is written on Timeout too, so the test learns how the wait ended before the
  // helper exits 1.
  if (!writeWhole(readyFile, std::string(platform::sync::toString(r)) + "\n")) {
    std::fprintf(stderr, "nimbo-test-helper: cannot write '%s'\n", readyFile.c_str());
    return 1;
  }
  // A timed-out wait holds nothing, so there is nothing to release.
  if (r == platform::sync::WaitResult::Timeout) return 1;
  platform::clock::sleep(static_cast<uint32_t>(holdMs));
  if (auto rel = m->release(); !rel) return fail(rel.error());
  return 0;
}

int report(const std::string& outFile, int argc, char** argv) {
  std::string text;
  // Lines come in a fixed order: every argv entry (including the program name and "report"), then
  // the environment, the show state, and the descriptors.
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  for (char** e = environ; *e; ++e) text += std::string("env=") + *e + "\n";
  text += "show=" + std::to_string(platform::process::startupShowState()) + "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
      long fd = 0;
      // Names "." and "..", and descriptors 0 to 2, fail parseLong's range. The directory's own
      // descriptor is skipped because opendir opened it, not the parent.
      if (!parseLong(ent->d_name, 3, 1 << 30, &fd) || fd == own) continue;
      text += "fd=" + std::to_string(fd) + "\n";
    }
    ::closedir(d);
  }
  return writeWhole(outFile, text) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string_view cmd = argv[1];
  long n = 0, code = 0;
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "exit") {
    // Only 0 to 255, the range an exit status can carry.
    if (argc != 3 || !parseLong(argv[2], 0, 255, &code)) return usage("exit needs a code from 0 to 255");
    return static_cast<int>(code);
  }
  if (cmd == "sleep") {
    if (argc != 3 || !parseLong(argv[2], 0, kMaxSleepMs, &n)) return usage("sleep needs 0 … 120000 ms");
    platform::clock::sleep(static_cast<uint32_t>(n));
    return 0;
  }
  if (cmd == "hold-mutex") {
    if (argc != 5 || !parseLong(argv[4], 0, kMaxSleepMs, &n)) {
      return usage("hold-mutex needs a name, a ready file and 0 … 120000 ms");
    }
    return holdMutex(argv[2], argv[3], n);
  }
  if (cmd == "report") {
    if (argc < 3) return usage("report needs an output file");
    return report(argv[2], argc, argv);
  }
  if (cmd == "open" || cmd == "terminate") {
    const bool kill = cmd == "terminate";
    // terminate takes a PID and a CODE (argc 4), open only a PID (argc 3). The PID must be
    // positive and fit int32; the code must fit uint32.
    if (argc != (kill ? 4 : 3) || !parseLong(argv[2], 1, INT32_MAX, &n) ||
        (kill && !parseLong(argv[3], 0, UINT32_MAX, &code))) {
      return usage("open needs a pid; terminate a pid and an exit code");
    }
    auto p = platform::process::open(static_cast<int>(n));
    if (!p) return fail(p.error());
    // open answers only whether the process could be opened.
    if (!kill) return 0;
    if (auto t = p->terminate(static_cast<uint32_t>(code)); !t) return fail(t.error());
    platform::Error why;
    // Anything but Object within 5 s, a timeout or a failed wait, counts as the process not ending
    // and exits 1.
    if (p->wait(5000, &why) != platform::sync::WaitResult::Object) {
      std::fprintf(stderr, "nimbo-test-helper: process %ld did not end\n", n);
      return 1;
    }
    return 0;
  }
  return usage("unknown command");
}
