#include "testing/home.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/module/module.h"

namespace testing {
namespace {

namespace fsys = std::filesystem;

struct State {
  std::string root;
  std::string previousCwd;
  // A suite whose tests share one root (shareRootInSuite): the root, once its first test made it, and whether
  // any of its tests failed so far.
  bool shareSuite = false;
  std::string suiteRoot;
  bool suiteFailed = false;
};
State& state() {
  static State s;
  return s;
}

bool isElf(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Fills bin/ from build/bin: ELF files as hard links (one inode, so a module loads once whichever folder it is
// reached through), everything else as copies (a test may change its own data files).
void populateBin(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    fsys::path target = fsys::path(to) / entry.path().filename();
    if (isElf(entry.path())) {
      if (::link(entry.path().c_str(), target.c_str()) == 0) continue;
    }
    fsys::copy_file(entry.path(), target, fsys::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "test home: cannot copy '%s' to '%s': %s\n", entry.path().c_str(), target.c_str(),
                   ec.message().c_str());
    }
  }
}

void must(const platform::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "test home: %s\n", r.error().text().c_str());
    std::abort();
  }
}

}  // namespace

ToolRun runShell(const std::string& commandLine) {
  ToolRun r;
  FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

ToolRun runTool(const std::string& commandLine) { return runShell(PlatformHomeTest::bin() + "/" + commandLine); }

ToolRun registerModules(std::initializer_list<std::string_view> modules) {
  ToolRun r;
  r.status = 0;
  for (std::string_view name : modules) {
    int status = 0;
    auto loaded = platform::module::load(name);
    if (!loaded) {
      status = 1;
      r.out += "registering " + std::string(name) + ": " + loaded.error().text() + "\n";
    } else {
      const std::string file = platform::module::fileName(*loaded);
      auto entry = platform::module::symbol(*loaded, "DllRegisterServer");
      if (!entry) {
        status = 2;
        r.out += "module '" + file + "' has no entry DllRegisterServer\n";
      } else {
        // HRESULT DllRegisterServer(void); a failure is negative.
        const int32_t hr = reinterpret_cast<int32_t (*)()>(*entry)();
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        status = hr < 0 ? 3 : 0;
        r.out += "DllRegisterServer of '" + file + (hr < 0 ? "' failed: " + std::string(code) : "' succeeded") + "\n";
      }
      platform::module::free(*loaded);
    }
    if (r.status == 0) r.status = status;
  }
  return r;
}

std::string PlatformHomeTest::root() { return state().root; }
std::string PlatformHomeTest::home() { return state().root + "/home"; }
std::string PlatformHomeTest::bin() { return state().root + "/bin"; }

namespace home {

std::string buildBin() {
  if (const char* b = std::getenv("NIMBO_BUILD_BIN"); b && *b) return b;
#ifdef NIMBO_BUILD_BIN_DEFAULT
  return NIMBO_BUILD_BIN_DEFAULT;
#else
  return "build/bin";
#endif
}

void setUp(const std::string& testName) {
  static std::atomic<int> counter{0};
  std::string root = state().shareSuite ? state().suiteRoot : std::string();
  if (root.empty()) {
    std::string base = "/tmp/nimbo-test-homes";
    if (const char* r = std::getenv("NIMBO_TEST_ROOT"); r && *r) base = r;
    // Short names keep deep paths inside the 260-byte buffers some callers use.
    root = base + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::error_code ec;
    fsys::remove_all(root, ec);
    must(platform::makeFolders(root + "/home"));
    must(platform::makeFolders(root + "/bin", 0755));
    populateBin(buildBin(), root + "/bin");
    if (state().shareSuite) state().suiteRoot = root;
  }
  std::ofstream(root + "/TEST") << testName << "\n";

  state().root = root;
  char cwd[4096];
  state().previousCwd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  if (::chdir(root.c_str()) != 0) std::fprintf(stderr, "test home: cannot enter '%s'\n", root.c_str());

  ::setenv("NIMBO_HOME", (root + "/home").c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                        "all_proxy", "ALL_PROXY", "ftp_proxy", "FTP_PROXY"}) {
    ::unsetenv(v);
  }
  ::setenv("TZ", kTestTimeZone, 1);
  ::tzset();
  // No test cuts the power, and the crash matrices kill processes, whose writes the kernel keeps: writes are not
  // taken through to the disk (platform::fs::flushesToDisk), in the test and in every process it starts. A value
  // given from outside (NIMBO_TEST_NO_DISK_FLUSH=0, to compare) is kept.
  ::setenv("NIMBO_TEST_NO_DISK_FLUSH", "1", 0);
  // Windows stay headless in tests whatever display the developer has; tests labelled visible get
  // NIMBO_UI=visible from CTest.
  ::setenv("NIMBO_UI", "headless", 0);
  platform::testing::resetProcessState();
  // After the reset, which undoes it: modules of build/bin report the test's bin/ as their folder.
  platform::testing::redirectProgramFolder(root + "/bin");
}

void tearDown(bool passed) {
  platform::testing::resetProcessState();
  if (!state().previousCwd.empty() && ::chdir(state().previousCwd.c_str()) != 0) {
    std::fprintf(stderr, "test home: cannot return to '%s'\n", state().previousCwd.c_str());
  }
  if (state().shareSuite && state().root == state().suiteRoot) {
    state().suiteFailed = state().suiteFailed || !passed;  // the suite's end removes or keeps it
  } else if (passed) {
    std::error_code ec;
    fsys::remove_all(state().root, ec);
  } else {
    std::fprintf(stderr, "test home kept for inspection: %s\n", state().root.c_str());
  }
  state().root.clear();
}

void shareRootInSuite() {
  State& st = state();
  st.shareSuite = true;
  if (st.suiteRoot.empty()) st.suiteRoot = st.root;  // called by a running test: its root is the suite's
}

void endSuite() {
  State& st = state();
  if (st.shareSuite && !st.suiteRoot.empty()) {
    if (!st.suiteFailed) {
      std::error_code ec;
      fsys::remove_all(st.suiteRoot, ec);
    } else {
      std::fprintf(stderr, "test home kept for inspection: %s\n", st.suiteRoot.c_str());
    }
  }
  st.shareSuite = false;
  st.suiteRoot.clear();
  st.suiteFailed = false;
}

}  // namespace home
}  // namespace testing
