// cvengine-sync-run: one run of one section pair in a process of its own, for tests that interrupt runs.
//   cvengine-sync-run <section pair> [--cancel-at-poll N] [--abort-before-commit] [--abort-after-import A|B]
//                     [--run-at locked|read|import-A|import-B|commit COMMAND] [--hotsync USER]
//   cvengine-sync-run --settings <script file>     runs a settings script (settings_core.h), printing its output
// Prints the run log; exits with 0 on success, 17 when cancelled, 50 when records were skipped, 1 for other
// failures and 2 for bad arguments. The aborting
// options end the process with SIGABRT at that point, as a crash would. --run-at runs a shell command at that
// point of the run and waits for its end (two minutes at most) before going on: a test starts a second run of
// the pair there, at a point of the first it chooses, without racing it. The points: the pair's lock taken,
// both sides read, after side A's or B's EndImport, before the commit.
// --hotsync runs the pair inside a HotSync of USER's handheld, begun on this thread through the Sync Manager
// (SYNC20.dll of the program folder), as the link server runs a handheld section.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

// A HotSync of one user's handheld, begun on the calling thread and ended with the object.
class HotSync {
 public:
  bool begin(const std::string& user) {
    auto module = platform::module::load("SYNC20.dll");
    if (!module) {
      std::fprintf(stderr, "cvengine-sync-run: %s\n", module.error().text().c_str());
      return false;
    }
    module_ = *module;
    auto beginFn = platform::module::symbol(module_, "StandInBeginHotSync");
    auto endFn = platform::module::symbol(module_, "StandInEndHotSync");
    if (!beginFn || !endFn) {
      std::fprintf(stderr, "cvengine-sync-run: SYNC20.dll has no HotSync entries\n");
      return false;
    }
    end_ = reinterpret_cast<int32_t (*)()>(*endFn);
    const int32_t r = reinterpret_cast<int32_t (*)(const char*)>(*beginFn)(user.c_str());
    if (r != 0) {
      std::fprintf(stderr, "cvengine-sync-run: the HotSync of %s could not begin (Sync Manager error 0x%x)\n",
                   user.c_str(), static_cast<unsigned>(r));
      end_ = nullptr;
      return false;
    }
    return true;
  }
  ~HotSync() {
    if (end_) {
      const int32_t open = end_();
      if (open != 0) std::fprintf(stderr, "cvengine-sync-run: the HotSync ended with %d handles left open\n", open);
    }
    if (module_) platform::module::free(module_);
  }

 private:
  platform::module::Handle module_ = nullptr;
  int32_t (*end_)() = nullptr;
};

}  // namespace

namespace {

// Runs a shell command and waits for its end; the run goes on whatever the command did.
void runAndWait(const std::string& command) {
  // Quoted as one word of the platform's command line: backslashes before a quote (or the closing quote)
  // doubled, each quote escaped.
  std::string quoted;
  size_t backslashes = 0;
  for (char c : command) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  auto child = platform::process::start("/bin/sh", "sh -c \"" + quoted + "\"", 0, false);
  if (!child) {
    std::fprintf(stderr, "cvengine-sync-run: cannot run %s: %s\n", command.c_str(), child.error().text().c_str());
    return;
  }
  (void)child->wait(120000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cvengine-sync-run <section pair> [--cancel-at-poll N] [--abort-before-commit] "
                         "[--abort-after-import A|B] [--run-at POINT COMMAND] [--hotsync USER]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--settings") == 0 && argc == 3) {
    auto script = platform::fs::readFile(argv[2], 1 << 20);
    auto store = script ? cvengine::Store::open(platform::Home::current()) : platform::Result<cvengine::Store>(script.error());
    if (!store) {
      std::fprintf(stderr, "cvengine-sync-run: %s\n", store.error().text().c_str());
      return 1;
    }
    auto out = cvengine::sync::runSettingsScript(*store, *script);
    if (!out) {
      std::fprintf(stderr, "cvengine-sync-run: %s\n", out.error().text().c_str());
      return 1;
    }
    for (const std::string& line : *out) std::printf("%s\n", line.c_str());
    return 0;
  }
  const long long pair = std::atoll(argv[1]);
  long long cancelAt = 0;
  cvengine::sync::RunHooks hooks;
  std::string hotsyncUser;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cancel-at-poll") == 0 && i + 1 < argc) {
      cancelAt = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--abort-before-commit") == 0) {
      hooks.beforeCommit = [] { std::abort(); };
    } else if (std::strcmp(argv[i], "--abort-after-import") == 0 && i + 1 < argc) {
      int side = argv[++i][0] == 'B' ? 1 : 0;
      hooks.afterEndImport = [side](int s) {
        if (s == side) std::abort();
      };
    } else if (std::strcmp(argv[i], "--run-at") == 0 && i + 2 < argc) {
      const std::string stage = argv[++i];
      std::function<void()> run = [command = std::string(argv[++i])] { runAndWait(command); };
      if (stage == "locked") {
        hooks.afterLock = run;
      } else if (stage == "read") {
        hooks.afterExport = run;
      } else if (stage == "import-A" || stage == "import-B") {
        hooks.afterEndImport = [run, side = stage == "import-B" ? 1 : 0](int s) {
          if (s == side) run();
        };
      } else if (stage == "commit") {
        hooks.beforeCommit = run;
      } else {
        std::fprintf(stderr, "cvengine-sync-run: unknown point %s\n", stage.c_str());
        return 2;
      }
    } else if (std::strcmp(argv[i], "--hotsync") == 0 && i + 1 < argc) {
      hotsyncUser = argv[++i];
    } else {
      std::fprintf(stderr, "cvengine-sync-run: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto store = cvengine::Store::open(platform::Home::current());
  if (!store) {
    std::fprintf(stderr, "cvengine-sync-run: %s\n", store.error().text().c_str());
    return 1;
  }
  HotSync hotsync;
  if (!hotsyncUser.empty() && !hotsync.begin(hotsyncUser)) return 1;
  long long polls = 0;
  cvengine::sync::RunReport report;
  int32_t r = cvengine::sync::runPairStandalone(*store, pair, "default", hooks, &report,
                                                [&] { return cancelAt > 0 && ++polls >= cancelAt; });
  for (const std::string& line : report.log) std::printf("%s\n", line.c_str());
  std::printf("result %d reads %zu writes %zu/%zu\n", r, report.read[0] + report.read[1], report.writes[0],
              report.writes[1]);
  // Exit codes are 8 bits: 0 success, 17 cancelled, 50 records skipped, 1 any other failure.
  const int code = r == 0 ? 0 : r == cvengine::kCodeCancelled ? 17 : r == cvengine::kCodeRecordsSkipped ? 50 : 1;
  return code;
}
