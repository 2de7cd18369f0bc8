// The test main's homes: each test gets a root of its own, removed after it passed; the tests of a suite that
// shares its root (home::shareRootInSuite) run in one root, each finding it as the one before left it, and the
// root goes after the suite's last test.
#include "testing/home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::string& sharedRoot() {
  static std::string root;
  return root;
}

class SharedRoot : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override { ::testing::home::shareRootInSuite(); }
};

TEST_F(SharedRoot, TheFirstTestLeavesItsHomeAndBin) {
  sharedRoot() = root();
  std::ofstream(home() + "/left") << "home";
  std::ofstream(bin() + "/left.cfg") << "bin";
  EXPECT_TRUE(fs::exists(bin() + "/comreg"));
}

TEST_F(SharedRoot, TheNextTestFindsThemInTheSameRoot) {
  EXPECT_EQ(root(), sharedRoot());
  EXPECT_TRUE(fs::exists(home() + "/left"));
  EXPECT_TRUE(fs::exists(bin() + "/left.cfg"));
  EXPECT_EQ(std::getenv("NIMBO_HOME"), home());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), root());
}

TEST(AfterASharedRoot, TheSuitesRootIsGoneAndTheNextTestHasAFreshOne) {
  ASSERT_FALSE(sharedRoot().empty()) << "the shared suite did not run first";
  EXPECT_FALSE(fs::exists(sharedRoot()));
  EXPECT_NE(::testing::PlatformHomeTest::root(), sharedRoot());
  EXPECT_TRUE(fs::is_empty(::testing::PlatformHomeTest::home()));
}

// A registration in the test's process leaves the registry as comreg leaves it, and fails as comreg fails.
TEST(RegisterModules, LeavesWhatComregLeavesAndFailsAsItFails) {
  const std::string home = ::testing::PlatformHomeTest::home();
  const std::string other = ::testing::PlatformHomeTest::root() + "/other";
  fs::create_directories(other);
  // A program of bin/ run with another home.
  auto runIn = [](const std::string& in, const std::string& command) {
    return ::testing::runShell("NIMBO_HOME='" + in + "' " + ::testing::PlatformHomeTest::bin() + "/" + command);
  };
  const ::testing::ToolRun here = ::testing::registerModules({"SampleServer.dll"});
  ASSERT_EQ(here.status, 0) << here.out;
  const ::testing::ToolRun comreg = runIn(other, "comreg SampleServer.dll");
  ASSERT_EQ(comreg.status, 0) << comreg.out;
  auto exported = [&](const std::string& in) { return runIn(in, "regtool export HKCR"); };
  const ::testing::ToolRun a = exported(home), b = exported(other);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_NE(a.out.find("SampleServer.dll"), std::string::npos) << a.out;
  EXPECT_EQ(a.out, b.out);

  const struct {
    std::initializer_list<std::string_view> modules;
    int status;
    const char* text;
  } failures[] = {
      {{"NoSuchModule.dll"}, 1, "NoSuchModule.dll"},
      {{"NoFactory.dll"}, 2, "has no entry DllRegisterServer"},
      {{"BadScript.dll", "SampleServer.dll"}, 3, "DllRegisterServer of '"},
  };
  for (const auto& row : failures) {
    const ::testing::ToolRun r = ::testing::registerModules(row.modules);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_NE(r.out.find(row.text), std::string::npos) << r.out;
  }
}

}  // namespace
