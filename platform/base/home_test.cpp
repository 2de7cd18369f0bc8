/*
 * Tests of Home against a home that the ::testing::PlatformHomeTest fixture points $NIMBO_HOME at.
 * They cover following the variables, making folders with mode 0700, narrowing folders found with
 * a wider mode, the error when a file blocks a level, and the fallback to $XDG_DATA_HOME. A last
 * test checks the fixture's own setup.
 */
#include "platform/base/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/home_path.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform {
namespace {

TEST(Home, FollowsNimboHomeAndCreatesSubFolders) {
  EXPECT_EQ(Home::current().path(), ::testing::PlatformHomeTest::home());
  auto run = Home::current().sub("run/mutex");
  ASSERT_TRUE(run.ok()) << run.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(run->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Exactly 0700 whatever the umask, since makeFolders runs chmod on each folder it makes.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The home holds the registry with the account's password: one found open to others is closed again.
TEST(Home, AnExistingHomeIsMadePrivate) {
  const std::string home = ::testing::PlatformHomeTest::home();
  // Home::current() finds this folder with stat, and because the owner is this user and the mode
  // is not 0700, it narrows it.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  EXPECT_EQ(Home::current().path(), home);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Folders of the home made by other means with a wider mode are narrowed on the way down, whether the whole
// path was there already or only its upper part.
TEST(Home, SubFoldersFoundOpenToOthersAreMadePrivate) {
  for (const bool lowerExists : {true, false}) {
    SCOPED_TRACE(lowerExists ? "both levels there" : "only the upper level there");
    // Each round uses its own name, so the second round's mkdir does not meet the first round's
    // folders with EEXIST.
    const std::string upper = Home::current().file(lowerExists ? "a" : "b");
    const std::string lower = upper + "/inner";
    ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(upper.c_str(), 0755), 0);
    if (lowerExists) {
      ASSERT_EQ(::mkdir(lower.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(lower.c_str(), 0755), 0);
    }
    // For "a/inner", sub's walk narrows each level in turn. For "b/inner", it narrows "b", then
    // finds "inner" missing, makes it with makeFolders and sets every level from there down to
    // 0700 with keepPrivate.
    auto made = Home::current().sub(lowerExists ? "a/inner" : "b/inner");
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(*made, lower);
    for (const std::string& folder : {upper, lower}) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
  }
}

TEST(Home, SubFolderBlockedByAFileIsAnError) {
  // A plain file named "run" stands where sub needs a folder level.
  std::ofstream(Home::current().file("run")) << "x";
  auto run = Home::current().sub("run/mutex");
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run, ::testing::FailsWith(errc::kPathNotFound, "run"));
}

TEST(Home, DefaultsToXdgDataHome) {
  std::string saved = std::getenv("NIMBO_HOME");
  ::unsetenv("NIMBO_HOME");
  ::setenv("XDG_DATA_HOME", (::testing::PlatformHomeTest::root() + "/xdg/").c_str(), 1);
  const std::string xdg = ::testing::PlatformHomeTest::root() + "/xdg/nimbo";
  // currentHomePath only reads variables, so the folder is still missing until Home::current()
  // makes it.
  EXPECT_EQ(currentHomePath(), xdg);  // the path alone: nothing made yet
  EXPECT_FALSE(std::filesystem::exists(xdg));
  EXPECT_EQ(Home::current().path(), xdg);
  EXPECT_TRUE(std::filesystem::is_directory(xdg));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("NIMBO_HOME", saved.c_str(), 1);
}

TEST(TestHome, ProgramFolderHoldsTheBuiltModulesAndTheRootIsTheCurrentFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), ::testing::PlatformHomeTest::root());
  struct stat linked {}, built {};
  ASSERT_EQ(::stat((::testing::PlatformHomeTest::bin() + "/libplatform.so").c_str(), &linked), 0);
  ASSERT_EQ(::stat((::testing::home::buildBin() + "/libplatform.so").c_str(), &built), 0);
  EXPECT_EQ(linked.st_ino, built.st_ino) << "modules are hard links to build/bin";
  EXPECT_EQ(std::getenv("http_proxy"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), ::testing::kTestTimeZone);
}

}  // namespace
}  // namespace platform
