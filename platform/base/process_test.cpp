#include "platform/base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/env.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::process {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::PlatformHomeTest;
using ::testing::helper::ChildGuard;
using ::testing::helper::waitForFile;
using sync::WaitResult;

// Starts the helper with the words in args. A failed start records a non-fatal failure with the
// error text and returns an empty handle, so the test's later calls fail with errc::kBadHandle
// instead of using a missing value.
Process mustStart(const std::string& args, int show = kShowDefault, bool inherit = false) {
  auto p = ::testing::helper::start(args, show, inherit);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? std::move(p).value() : Process();
}

// Gives each tag its own report file under the root, so rows of one loop never read each other's
// reports as long as their tags differ.
std::string outFile(const std::string& tag) { return PlatformHomeTest::root() + "/" + tag + ".out"; }

// The lines of a helper report that start with prefix, without it.
std::vector<std::string> reportLines(const std::string& report, const std::string& prefix) {
  // rfind(prefix, 0) == 0 tests whether the line starts with prefix; for "arg=report" and prefix
  // "arg=" the line gives "report", and a line equal to the prefix gives an empty string.
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The file for pid in the home's process table, which the header describes as one file per started
// process.
std::string tableEntry(int pid) { return PlatformHomeTest::home() + "/run/proc/" + std::to_string(pid); }

TEST(Process, ExitCodeOfAChildIsSeen) {
  for (int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    ChildGuard child(mustStart("exit " + std::to_string(code)));
    ASSERT_EQ(child->wait(20000), WaitResult::Object);
    // 999 is the fallback when exitCode fails; it matches none of the codes tried, so a failure
    // shows as a mismatch.
    EXPECT_EQ(child->exitCode().valueOr(999), static_cast<uint32_t>(code));
  }
}

TEST(Process, WaitTimesOutOnASleepingChildAndTerminateEndsIt) {
  ChildGuard child(mustStart("sleep 60000"));
  EXPECT_EQ(child->wait(0), WaitResult::Timeout);
  EXPECT_EQ(child->wait(30), WaitResult::Timeout);
  EXPECT_EQ(child->exitCode().valueOr(999), kStillActive);

  // terminate must return only after the process has gone, so the wait(0) below sees Object
  // without a real wait.
  ASSERT_TRUE(child->terminate(7).ok());
  EXPECT_EQ(child->wait(0), WaitResult::Object) << "terminate returns once the process is gone";
  EXPECT_EQ(child->exitCode().valueOr(999), 7u);

  // A second terminate on an ended process is refused, and the exit code stays 7 rather than
  // becoming 8.
  auto again = child->terminate(8);
  EXPECT_EQ(again.code(), errc::kAccessDenied);
  EXPECT_EQ(child->exitCode().valueOr(999), 7u) << "the first exit code stays";
}

TEST(Process, ManualClockWaitOnARunningChildAdvancesByTheTimeout) {
  ChildGuard child(mustStart("sleep 60000"));
  clock::testing::useManualClock(1'000'000'000);
  const uint64_t t0 = clock::tickMs();
  // Under the manual clock a wait on a running child checks once and moves the clock by the whole
  // time-out, so the clock advances by exactly 5000 ms.
  EXPECT_EQ(child->wait(5000), WaitResult::Timeout);
  EXPECT_EQ(clock::tickMs() - t0, 5000u);
  ASSERT_TRUE(child->terminate(0).ok());
  // After terminate the child has already ended, so this wait returns Object without moving the
  // clock, and the total stays 5000.
  EXPECT_EQ(child->wait(5000), WaitResult::Object);
  EXPECT_EQ(clock::tickMs() - t0, 5000u) << "a process that has ended is seen without advancing";
}

TEST(Process, EndedChildIsReapedAndLeavesTheTable) {
  int pid = 0;
  {
    Process p = mustStart("exit 0");
    pid = p.pid();
    EXPECT_TRUE(::testing::helper::readText(tableEntry(pid)).has_value()) << "started children are registered";
    // The handle goes without a wait: the child ends unreaped.
  }
  // The next start collects it.
  const auto deadline = clock::tickMs() + 20000;
  while (startTimeOf(pid).ok() && clock::tickMs() < deadline) clock::sleep(5);
  // The child has ended by now, or the time limit has passed, because startTimeOf fails for a
  // zombie. Only this later start can collect it. Afterwards its /proc entry and its table file
  // must both be gone.
  ChildGuard next(mustStart("exit 0"));
  EXPECT_FALSE(::testing::helper::readText("/proc/" + std::to_string(pid) + "/stat").has_value())
      << "the ended child was left as a zombie";
  EXPECT_FALSE(::testing::helper::readText(tableEntry(pid)).has_value());
}

TEST(Process, OpenRefusesProcessesThePlatformDidNotStartHere) {
  ChildGuard child(mustStart("sleep 60000"));
  // A registered child that was not ours to open in another home.
  const std::string otherHome = PlatformHomeTest::root() + "/other-home";
  ::setenv("NIMBO_HOME", otherHome.c_str(), 1);
  // NIMBO_HOME is set back straight after this open, so every other call in the test uses the
  // test's own home.
  const auto inOtherHome = open(child->pid());
  ::setenv("NIMBO_HOME", PlatformHomeTest::home().c_str(), 1);

  // An entry left behind by an earlier process that had our pid.
  {
    // start=1 cannot match the test program's real start time, so open must treat this entry as
    // left by an earlier process with the same pid.
    std::ofstream(tableEntry(::getpid())) << "start=1\nprogram=/old/program\n";
  }
  const auto reusedPid = open(::getpid());

  // Every result is taken first and checked afterwards in a loop, so each mismatch is reported
  // under its label.
  struct Row {
    const char* what;
    uint32_t code;
    uint32_t expected;
  } rows[] = {
      {"the init process", open(1).code(), errc::kAccessDenied},
      {"a stale entry for a reused pid", reusedPid.code(), errc::kAccessDenied},
      {"a child registered in another home", inOtherHome.code(), errc::kAccessDenied},
      {"pid 0", open(0).code(), errc::kBadParameter},
      {"a negative pid", open(-5).code(), errc::kBadParameter},
      {"a pid beyond any pid_max", open(INT_MAX).code(), errc::kBadParameter},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.code, row.expected);
  }
  // open(::getpid()) above found the stale entry and removed it.
  EXPECT_FALSE(::testing::helper::readText(tableEntry(::getpid())).has_value()) << "the stale entry is removed";
  EXPECT_EQ(child->wait(0), WaitResult::Timeout) << "nothing happened to the child";
}

TEST(Process, RegisteredProcessCanBeOpenedWaitedForAndTerminatedByAnotherProcess) {
  ChildGuard target(mustStart("sleep 60000"));
  // A second handle to the same child, reached through the table rather than through start.
  auto opened = open(target->pid());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->pid(), target->pid());
  EXPECT_EQ(opened->program(), ::testing::helper::program());

  // The helper is not the target's parent: it waits through a pidfd and records the exit code in the table.
  ChildGuard killer(mustStart("terminate " + std::to_string(target->pid()) + " 9"));
  ASSERT_EQ(killer->wait(20000), WaitResult::Object);
  EXPECT_EQ(killer->exitCode().valueOr(999), 0u);
  EXPECT_EQ(target->wait(0), WaitResult::Object);
  // 9 is the code passed to terminate. A process killed in another way would report 128 plus the
  // signal number, which is 137 for SIGKILL.
  EXPECT_EQ(target->exitCode().valueOr(999), 9u) << "the code given to terminate, not the signal";
  EXPECT_EQ(opened->exitCode().valueOr(999), 9u);

  // The test program itself was never registered: another process may not open it.
  ChildGuard opener(mustStart("open " + std::to_string(::getpid())));
  ASSERT_EQ(opener->wait(20000), WaitResult::Object);
  // The helper exits with the error code its open returned, so this checks that open was refused
  // with errc::kAccessDenied.
  EXPECT_EQ(opener->exitCode().valueOr(999), errc::kAccessDenied);
}

TEST(Process, RegisterSelfMakesTheCallerOpenable) {
  ASSERT_TRUE(registerSelf().ok());
  ChildGuard opener(mustStart("open " + std::to_string(::getpid())));
  ASSERT_EQ(opener->wait(20000), WaitResult::Object);
  // An exit code of 0 means the helper's open of the test program succeeded.
  EXPECT_EQ(opener->exitCode().valueOr(999), 0u);
}

TEST(Process, ChildGetsTheEnvironmentOverlayShowStateAndCommandLine) {
  ::setenv("NIMBO_GONE", "real", 1);
  ::setenv("nimbo_show_state", "3", 1);  // a stale value in any spelling must not reach the child
  // The overlay adds NIMBO_PROBE and removes NIMBO_GONE, although the real environment holds
  // NIMBO_GONE=real.
  env::set("NIMBO_PROBE", "overlay value");
  env::set("NIMBO_GONE", std::nullopt);
  const std::string out = outFile("report");
  ChildGuard child(mustStart("report " + out + R"( "two words" a\\\"b c:\dir\)", kShowMinimize));
  const auto report = waitForFile(out);
  ::unsetenv("NIMBO_GONE");
  ::unsetenv("nimbo_show_state");
  ASSERT_TRUE(report.has_value());

  EXPECT_THAT(reportLines(*report, "arg="),
              ElementsAre("nimbo-test-helper", "report", out, "two words", R"(a\"b)", R"(c:\dir\)"));
  const auto environment = reportLines(*report, "env=");
  EXPECT_THAT(environment, Contains("NIMBO_PROBE=overlay value"));
  EXPECT_THAT(environment, Contains("NIMBO_HOME=" + PlatformHomeTest::home()));
  EXPECT_THAT(environment, Not(Contains("NIMBO_GONE=real")));
  EXPECT_THAT(environment, Not(Contains("nimbo_show_state=3")));
  // 6 is kShowMinimize, passed as the show state above. It replaces the lowercase stale value
  // rather than joining it.
  EXPECT_THAT(environment, Contains("NIMBO_SHOW_STATE=6"));
  EXPECT_THAT(reportLines(*report, "show="), ElementsAre("6"));
}

TEST(Process, ShowStateReachesTheChildAsStarted) {
  struct Row {
    const char* what;
    int show;
  } rows[] = {{"hidden", kShowHide}, {"minimised without activation", kShowMinNoActive}, {"default", kShowDefault}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = outFile(std::string("show") + std::to_string(row.show));
    ChildGuard child(mustStart("report " + out, row.show));
    const auto report = waitForFile(out);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(reportLines(*report, "show="), ElementsAre(std::to_string(row.show)));
  }
}

TEST(Process, RunCommandLineFindsTheProgramByItsFirstWord) {
  // A folder with a blank in its name, holding links to the helper and the library it loads from its folder.
  const std::string spaced = PlatformHomeTest::root() + "/my programs";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
  for (const char* file : {"nimbo-test-helper", "libplatform.so"}) {
    // Hard links put the helper, and the library it loads from its own folder, into a folder whose
    // name holds a blank.
    ASSERT_EQ(::link((PlatformHomeTest::bin() + "/" + file).c_str(), (spaced + "/" + file).c_str()), 0) << file;
  }

  struct Row {
    const char* what;
    std::string commandLine;
    std::string out;
    std::string program;  // the child's first argument
  } rows[] = {
      {"quoted, in another letter case", "\"" + PlatformHomeTest::bin() + "/NIMBO-Test-Helper\" report ", "case",
       PlatformHomeTest::bin() + "/NIMBO-Test-Helper"},
      {"unquoted, with a blank in the folder", spaced + "/nimbo-test-helper report ", "spaced",
       spaced + "/nimbo-test-helper"},
      {"quoted, with a blank in the folder", "\"" + spaced + "/nimbo-test-helper\" report ", "quoted",
       spaced + "/nimbo-test-helper"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = outFile(row.out);
    auto p = runCommandLine(row.commandLine + out, kShowMinimize);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ChildGuard child(std::move(p).value());
    const auto report = waitForFile(out);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(reportLines(*report, "show="), ElementsAre("6"));
    // Exactly three arguments show that the blank in the folder name did not split the program
    // path.
    EXPECT_THAT(reportLines(*report, "arg="), ElementsAre(row.program, "report", out));
  }
}

TEST(Process, InheritPassesOnDescriptorsWithoutCloseOnExec) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // At least 3 makes sure the descriptor is not a standard one. It is opened without O_CLOEXEC, so
  // inherit alone decides whether the child gets it.
  ASSERT_GE(fd, 3);
  for (bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "inherit" : "no inherit");
    const std::string out = outFile(inherit ? "inherit" : "closed");
    ChildGuard child(mustStart("report " + out, kShowDefault, inherit));
    const auto report = waitForFile(out);
    ASSERT_TRUE(report.has_value());
    const auto fds = reportLines(*report, "fd=");
    if (inherit) {
      EXPECT_THAT(fds, Contains(std::to_string(fd)));
    } else {
      // The helper reports no descriptor beyond 0, 1 and 2, so an empty list means nothing else
      // was passed on.
      EXPECT_THAT(fds, ElementsAre()) << "only 0, 1 and 2 are passed on";
    }
  }
  ::close(fd);
}

TEST(Process, StartFailuresNameTheProgramAndTheReason) {
  const std::string root = PlatformHomeTest::root();
  // data.txt is not executable. script.txt is made executable below but has no interpreter line,
  // so its start fails as a bad format.
  std::ofstream(root + "/data.txt") << "not a program\n";
  std::ofstream(root + "/script.txt") << "no interpreter line\n";
  ::chmod((root + "/script.txt").c_str(), 0755);

  struct Row {
    const char* what;
    Result<Process> result;
    uint32_t code;
    std::string named;  // the error text names this
  } rows[] = {
      {"missing file", start(root + "/missing", "", kShowDefault, false), errc::kNotFound, "missing"},
      {"missing folder", start(root + "/nofolder/x", "", kShowDefault, false), errc::kPathNotFound, "nofolder"},
      {"not executable", start(root + "/data.txt", "", kShowDefault, false), errc::kAccessDenied, "data.txt"},
      {"a folder", start(root, "", kShowDefault, false), errc::kAccessDenied, root},
      {"not a program", start(root + "/script.txt", "", kShowDefault, false), errc::kBadExeFormat, "script.txt"},
      {"show state too high", start(::testing::helper::program(), "", kShowMax + 1, false), errc::kBadParameter,
       "show state 12"},
      {"negative show state", start(::testing::helper::program(), "", -1, false), errc::kBadParameter,
       "show state -1"},
      {"empty path", start("", "x", kShowDefault, false), errc::kBadParameter, "no program"},
      {"empty command line", runCommandLine("  ", kShowDefault), errc::kBadParameter, "empty"},
      {"unknown bare name", runCommandLine("no-such-program-here --x", kShowDefault), errc::kNotFound,
       "'no-such-program-here': not found in the folders of PATH"},
      {"unknown path", runCommandLine(root + "/missing arg", kShowDefault), errc::kNotFound, "missing"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(row.result.ok());
    EXPECT_EQ(row.result.code(), row.code) << row.result.error().text();
    // FailsWith checks the code and that the error text contains the named part, such as the
    // program or the reason.
    EXPECT_THAT(row.result, ::testing::FailsWith(row.code, row.named));
  }
}

TEST(Process, EmptyHandleFailsEveryCall) {
  Process p;
  Error why;
  // The reason for the failed wait is given only through why, as errc::kBadHandle.
  EXPECT_EQ(p.wait(0, &why), WaitResult::Failed);
  EXPECT_EQ(why.code, errc::kBadHandle);
  EXPECT_EQ(p.terminate(0).code(), errc::kBadHandle);
  EXPECT_EQ(p.exitCode().code(), errc::kBadHandle);
}

TEST(Process, SplitCommandLineFollowsTheWindowsRules) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  } rows[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a   b ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" arg)", {R"(C:\Program Files\x.exe)", "arg"}},
      {R"(c:\dir\prog.exe c:\path\)", {R"(c:\dir\prog.exe)", R"(c:\path\)"}},  // the program takes no escapes
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p a\\b)", {"p", R"(a\\b)"}},          // backslashes not before a quote are literal
      {R"(p a\"b)", {"p", R"(a"b)"}},           // 2n+1 backslashes: n and a literal quote
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},     // 2n backslashes: n and the quote acts
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},         // "" inside quotes is a literal quote
      {R"(p "unclosed tail)", {"p", "unclosed tail"}},
      {R"(p "")", {"p", ""}},                   // an empty quoted word is still a word
      {"p\ta\tb", {"p", "a", "b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(splitCommandLine(row.line), row.words);
  }
}

TEST(Process, StartupShowStateReadsOnlyValidNumbers) {
  struct Row {
    const char* value;  // nullptr: unset
    int expected;
  } rows[] = {{nullptr, kShowDefault}, {"6", 6}, {"0", 0}, {"11", 11}, {"12", kShowDefault},
              {"-1", kShowDefault},    {"", kShowDefault}, {"6x", kShowDefault}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) {
      ::setenv("NIMBO_SHOW_STATE", row.value, 1);
    } else {
      ::unsetenv("NIMBO_SHOW_STATE");
    }
    EXPECT_EQ(startupShowState(), row.expected);
  }
  ::unsetenv("NIMBO_SHOW_STATE");
}

}  // namespace
}  // namespace platform::process
