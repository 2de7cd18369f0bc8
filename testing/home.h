// File: testing/home.h
// Every test runs in a fresh platform home. The shared test main (test_main.cpp) prepares, before each test:
//   <root>/home/   the test's $NIMBO_HOME (empty)
//   <root>/bin/    the program folder: modules and programs of build/bin hard-linked (copied when linking
//                  fails), other files copied, so a test may delete or add files without touching build/bin
// and makes <root> the current directory, clears the proxy variables, pins TZ to a zone with daylight
// saving time, sets NIMBO_TEST_NO_DISK_FLUSH=1 unless it is set (writes are not flushed to the disk: no test
// cuts the power) and makes every build/bin module report bin/ as its folder. A message box or dialog that no
// script rule answers fails the test, unless the test called platform::ui::testing::allowUnanswered(). After the test
// the platform's process state is reset and <root> is removed, unless the test failed, in which case it is kept and its
// path printed.
//
// <root> lies under $NIMBO_TEST_ROOT (CTest sets build/test-homes). Plain TESTs get all of this from the test
// main; PlatformHomeTest gives a fixture the paths.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace testing {

// The time zone the test home pins: US Eastern rules, written as a POSIX rule so no zone database is needed.
inline constexpr const char* kTestTimeZone = "EST5EDT,M3.2.0,M11.1.0";

class PlatformHomeTest : public ::testing::Test {
 public:
  // The current test's root, home and program folder (no trailing '/').
  static std::string root();
  static std::string home();
  static std::string bin();
};

// What a program run by a test printed (stdout and stderr together) and its exit status (-1 when it did not
// exit normally or could not start).
struct ToolRun {
  int status = -1;
  std::string out;
};
// Runs a shell command line from the current folder (the test root).
ToolRun runShell(const std::string& commandLine);
// Runs a program of the test's bin/ folder: commandLine starts with the program's name ("regtool export").
ToolRun runTool(const std::string& commandLine);
// Registers modules in the current home as `comreg MODULE…` does: each module found as the platform finds it (one
// loaded already, else the test's bin/) and its DllRegisterServer called; the status is comreg's (0 done, 1 a module
// could not be loaded, 2 it has no DllRegisterServer, 3 that failed, the first failure's), out a line per module. It
// runs in the test's own process: for a test that only needs the modules registered, to which a sanitized program's
// start and end (some 0.4 CPU-s) add nothing. The tests of comreg and of a module's registration run comreg itself.
ToolRun registerModules(std::initializer_list<std::string_view> modules);

namespace home {
// The folder the modules and programs come from ($NIMBO_BUILD_BIN, else the build tree's bin).
std::string buildBin();
// Called by the test main around each test; exposed for test programs with a main of their own.
void setUp(const std::string& testName);
void tearDown(bool passed);
// Called by a test (its fixture's SetUp or SetUpTestSuite): from here to the end of its suite every test runs in
// one root, the running test's or the next one's. Its home and bin/ go from each test to the next as that test
// left them, for a suite that prepares once what all its tests start from (a crash matrix's prepared homes and
// uninterrupted runs, made by child processes that recorded the paths of bin/); such a test leaves the home it
// starts from as it found it. The root is removed after the suite's last test (endSuite, called by the test main),
// or kept and its path printed when any of them failed.
void shareRootInSuite();
void endSuite();
}  // namespace home

}  // namespace testing
