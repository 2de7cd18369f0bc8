// File: testing/demo/demo_run_test.cpp
// The demo program itself, run as a user runs it (scripts/run), in a home of the test: a first run, a run the
// service answers with a new client instance (the question the answers file answers Yes), a run the service
// makes a full resynchronisation, and a run whose UI record cannot be written; after the first, the modes of the
// platform home under a umask that takes nothing away.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "outside/nimbo/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "testing/home.h"

namespace {

namespace fsys = std::filesystem;

class DemoRun : public testing::PlatformHomeTest {
 protected:
  std::string demoHome() const { return root() + "/demo"; }
  testing::ToolRun demo() { return testing::runTool("nimbo-demo --home " + demoHome() + " --records 5 --timeout 600"); }
  // A fault rule for the next run's server, in the demo's own platform home.
  void addFault(const std::string& rule) {
    const std::string saved = std::getenv("NIMBO_HOME");
    ::setenv("NIMBO_HOME", (demoHome() + "/platform").c_str(), 1);
    {
      outside::nimbo::Fixture fx;
      ASSERT_TRUE(fx.status().ok());
      ASSERT_TRUE(fx.faults().clear().ok());
      ASSERT_TRUE(fx.faults().add(rule).ok()) << rule;
    }
    ::setenv("NIMBO_HOME", saved.c_str(), 1);
  }
};

TEST_F(DemoRun, FirstRunThenANewClientQuestionThenAFullResynchronisation) {
  const mode_t saved = ::umask(0);  // nothing taken away: every mode below is the program's own choice
  const testing::ToolRun first = demo();
  ::umask(saved);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.find("FAILED"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("100%"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("First run"), std::string::npos) << first.out;

  // The platform home: folders 0700, stores and ui/ files 0600; the demo's settings save no CAP messages.
  const std::string platformHome = demoHome() + "/platform";
  size_t stores = 0;
  auto check = [&](const fsys::path& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
      return;
    }
    const std::string name = path.filename().string();
    const std::string parent = path.parent_path().filename().string();
    const bool store = name.rfind("registry.db", 0) == 0 || name.rfind("engine.db", 0) == 0 || parent == "ui" ||
                       name == "run.log" || name == "nimbo-server.port";
    if (!store) return;
    ++stores;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  };
  check(platformHome);
  for (const auto& entry : fsys::recursive_directory_iterator(platformHome)) check(entry.path());
  EXPECT_GE(stores, 7u) << "registry.db, engine.db, ui/answers and ui/record, the run logs of NimboDesk's and "
                           "HotSync's engine users and the server's port file";
  {
    struct stat st {};
    ASSERT_EQ(::stat((demoHome() + "/logs/tools.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "tools.log";
  }
  auto settings = platform::fs::readFile(demoHome() + "/bin/NimboSettings.cfg", 1 << 16);
  ASSERT_TRUE(settings.ok());
  EXPECT_NE(settings->find("Save CAP Messages=0"), std::string::npos) << *settings;

  // The service saw a new client instance: the answers file says Yes, the run goes on and succeeds.
  addFault("fault cap.instance 1 status=39");
  const testing::ToolRun asked = demo();
  ASSERT_EQ(asked.status, 0) << asked.out;
  EXPECT_EQ(asked.out.find("FAILED"), std::string::npos) << asked.out;

  // The service asks for a full resynchronisation: not an incremental run.
  addFault("fault cap.instance 1 status=28");
  const testing::ToolRun full = demo();
  ASSERT_EQ(full.status, 0) << full.out;
  EXPECT_EQ(full.out.find("Incremental run"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("Full resynchronisation"), std::string::npos) << full.out;

  // The UI record cannot be written (as on a full disk): the demo sees the run's end in the engine's run log,
  // closes the program and reports the engine's texts, instead of waiting out its time-out.
  const std::string record = demoHome() + "/platform/ui/record";
  ASSERT_TRUE(fsys::remove(record));
  ASSERT_TRUE(fsys::create_directory(record));
  const testing::ToolRun blind =
      testing::runTool("nimbo-demo --home " + demoHome() + " --records 5 --timeout 300");
  EXPECT_EQ(blind.status, 0) << blind.out;
  EXPECT_EQ(blind.out.find("did not finish"), std::string::npos) << blind.out;
  EXPECT_NE(blind.out.find("run ends"), std::string::npos) << blind.out;
}

}  // namespace
