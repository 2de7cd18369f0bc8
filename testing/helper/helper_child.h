// File: testing/helper/helper_child.h
// For tests that start nimbo-test-helper: the command line, a guard that ends the child when the test ends
// however it ends, and bounded polling for the files the helper writes.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/process.h"
#include "testing/home.h"

namespace testing::helper {

// The helper program in the test's program folder.
inline std::string program() { return PlatformHomeTest::bin() + "/nimbo-test-helper"; }

// Starts the helper with the given arguments (a command-line tail: "sleep 100").
inline platform::Result<platform::process::Process> start(const std::string& args,
                                                          int show = platform::process::kShowDefault,
                                                          bool inherit = false) {
  return platform::process::start(program(), "nimbo-test-helper " + args, show, inherit);
}

// Ends the child when the test ends, unless it has ended already.
class ChildGuard {
 public:
  explicit ChildGuard(platform::process::Process p) : p_(std::move(p)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (p_.valid() && p_.wait(0) == platform::sync::WaitResult::Timeout) (void)p_.terminate(1);
  }
  platform::process::Process& operator*() { return p_; }
  platform::process::Process* operator->() { return &p_; }

 private:
  platform::process::Process p_;
};

// The contents of a file, or nullopt when it cannot be read.
inline std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls for a file the helper writes (whole, through a rename), up to timeoutMs of real time.
inline std::optional<std::string> waitForFile(const std::string& path, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto text = readText(path)) return text;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing::helper
