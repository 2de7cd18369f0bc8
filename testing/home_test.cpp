// The test main's homes: each test gets a root of its own, removed after it passed; the tests of a suite that
// shares its root (home::shareRootInSuite) run in one root, each finding it as the one before left it, and the
// root goes after the suite's last test.
#include "testing/home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
