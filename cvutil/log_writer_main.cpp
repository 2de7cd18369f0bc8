// File: cvutil/log_writer_main.cpp
// cvutil-log-writer: writes numbered trace lines through the session log, for the tests that run several
// writers at once.
//
//   cvutil-log-writer <log path> <writer name> <count>
//
// Writes <count> lines "<writer name> line <n>" (n from 1) with LogTrace0 into the log at <log path>. Exits 0
// when every line was handed over, 1 when a write failed, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cvutil/session_log.h"
#include "platform/base/process.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cvutil-log-writer <log path> <writer name> <count>\n");
    return 2;
  }
  int count = std::atoi(argv[3]);
  if (count <= 0) {
    std::fprintf(stderr, "cvutil-log-writer: count '%s' is not a positive number\n", argv[3]);
    return 2;
  }
  (void)platform::process::registerSelf();
  cvutil::LogSetFilePath(argv[1]);
  int failures = 0;
  for (int n = 1; n <= count; ++n) {
    std::string line = std::string(argv[2]) + " line " + std::to_string(n);
    if (cvutil::LogTrace0(line.c_str()) != 0) ++failures;
  }
  if (failures > 0) {
    std::fprintf(stderr, "cvutil-log-writer: %d of %d lines could not be written to '%s'\n", failures, count, argv[1]);
    return 1;
  }
  return 0;
}
