// File: desktop/start_line.h
// NimboDesk's line on stderr when its start timer runs out: the moment the timer ended (the run's start), the
// moment it was set (the end of the program's start) and the processor time the process had taken by then, the
// moments on the monotonic clock. bench/desktop_road reads it back; it also reads the line of an older NimboDesk,
// which has no set moment:
//   NimboDesk: start timer ended, monotonic 812.123456789 s; set at monotonic 811.973012345 s; start-up …
//   NimboDesk: start timer ended, monotonic 812.123456789 s; start-up processor time 0.021000 s
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace nimbodesk::start_line {

inline constexpr std::string_view kEnded = "start timer ended, monotonic ";
inline constexpr std::string_view kSet = "set at monotonic ";
inline constexpr std::string_view kCpu = "start-up processor time ";

// The line, with its newline.
inline std::string format(const timespec& ended, const timespec& set, double processorSeconds) {
  char line[200];
  std::snprintf(line, sizeof line, "NimboDesk: %.*s%lld.%09ld s; %.*s%lld.%09ld s; %.*s%.6f s\n",
                static_cast<int>(kEnded.size()), kEnded.data(), static_cast<long long>(ended.tv_sec),
                static_cast<long>(ended.tv_nsec), static_cast<int>(kSet.size()), kSet.data(),
                static_cast<long long>(set.tv_sec), static_cast<long>(set.tv_nsec), static_cast<int>(kCpu.size()),
                kCpu.data(), processorSeconds);
  return line;
}

// What the line tells, in seconds; a part the line does not have is -1.
struct Moments {
  double ended = -1;
  double set = -1;
  double processorSeconds = -1;
};

// The first such line of text (a program's whole stderr); nullopt when there is none.
inline std::optional<Moments> read(std::string_view text) {
  const size_t at = text.find(kEnded);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  const std::string line(text.substr(at, end - at));  // strtod needs the end of the text marked
  auto number = [&line](std::string_view key) {
    const size_t k = line.find(key);
    return k == std::string::npos ? -1.0 : std::strtod(line.c_str() + k + key.size(), nullptr);
  };
  Moments m;
  m.ended = number(kEnded);
  m.set = number(kSet);
  m.processorSeconds = number(kCpu);
  return m;
}

}  // namespace nimbodesk::start_line
