// File: translator/runtime/test_log.h
// For tests: what the utility library's log file says, and how often a text stands in it.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "cvutil/session_log.h"

namespace translator::test_log {

// The whole log file ("" when there is none).
inline std::string Log() {
  std::ifstream in(cvutil::LogGetFilePath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How often `what` stands in `text` (overlapping matches count).
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How often `what` stands in the log file.
inline size_t LogCount(const std::string& what) { return Count(Log(), what); }

}  // namespace translator::test_log
