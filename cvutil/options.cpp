// File: cvutil/options.cpp
// The options file over the platform's private-profile functions.
#include "cvutil/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "cvutil/session_log.h"
#include "platform/base/path.h"
#include "platform/registry/profile.h"

namespace cvutil {
namespace {

// Empty means the path has not been located yet. testing::resetOptions empties it again.
std::string& cachedPath() {
  static std::string path;
  return path;
}

void logOptionProblem(const std::string& what) {
  std::string line = "options file '" + GetOptionsFilePath() + "': " + what;
  LogTrace0(line.c_str());
}

}  // namespace

// The path is built once from the session log's folder. A null log path gives folderOf("") plus
// the file name. Later changes to the log path do not move it.
const std::string& GetOptionsFilePath() {
  std::string& path = cachedPath();
  if (path.empty()) {
    const char* log = LogGetFilePath();
    path = platform::path::folderOf(log != nullptr ? log : "") + kOptionsFileName;
  }
  return path;
}

// Digits are accumulated in 64 bits. A lone sign, empty text or blanks alone fail at the first
// digit check.
bool ParseOptionNumber(const char* text, int32_t& value) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // Stops at INT32_MAX + 1, the magnitude of INT32_MIN, so "-2147483648" still parses, while
    // "2147483648" is refused at the range check below.
    if (n > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return false;
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return false;
  value = static_cast<int32_t>(n);
  return true;
}

int32_t ReadOptionInt(const char* section, const char* key, int32_t defaultValue) {
  char buffer[64];
  // The empty default makes an absent key and an empty value look the same; both lead to the
  // write-back below.
  platform::profile::getString(GetOptionsFilePath(), section, key, "", buffer);
  if (buffer[0] != '\0') {
    int32_t value = 0;
    if (ParseOptionNumber(buffer, value)) return value;
    // Bad text is logged and the default returned without writing, so the user's text stays in the
    // file.
    logOptionProblem(std::string("[") + section + "] " + key + " = '" + buffer + "' is not a number; using " +
                     std::to_string(defaultValue));
    return defaultValue;
  }
  WriteOptionInt(section, key, defaultValue);
  return defaultValue;
}

uint32_t WriteOptionInt(const char* section, const char* key, int32_t value) {
  return WriteOptionString(section, key, std::to_string(value).c_str());
}

uint32_t WriteOptionString(const char* section, const char* key, const char* text) {
  // Null text is written as an empty value.
  auto written = platform::profile::writeString(GetOptionsFilePath(), section, key, text != nullptr ? text : "");
  if (!written) {
    logOptionProblem(std::string("cannot write [") + section + "] " + key + ": " + written.error().text());
    return written.code();
  }
  return 0;
}

namespace testing {
void resetOptions() { cachedPath().clear(); }
}  // namespace testing

}  // namespace cvutil
