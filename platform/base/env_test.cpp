/*
 * Tests the environment overlay: case-insensitive lookup, the exact-name preference among real
 * entries, the merged list for started processes, clearing by the reset hook, and refusal of
 * malformed names. Real variables are set with setenv through RealVariable, so the overlay can be
 * checked against the real environment.
 */
#include "platform/base/env.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/reset.h"

namespace platform::env {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

// Sets a real variable for the length of a test.
class RealVariable {
 public:
  // Overwrites any existing value (third argument 1); only the pointer is kept, so name must
  // outlive the object, as a string literal does.
  RealVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~RealVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EnvOverlay, NamesIgnoreCaseAndTheRealEnvironmentStaysAsItWas) {
  RealVariable real("NIMBO_PROBE", "real");
  EXPECT_EQ(get("nimbo_probe"), "real");

  set("Nimbo_Probe", "overlay");
  EXPECT_EQ(get("NIMBO_PROBE"), "overlay");
  EXPECT_EQ(get("nimbo_probe"), "overlay");
  // std::getenv reads the real environment, which set() leaves untouched.
  EXPECT_STREQ(std::getenv("NIMBO_PROBE"), "real");

  set("NIMBO_PROBE", std::nullopt);
  EXPECT_EQ(get("Nimbo_Probe"), std::nullopt);
  EXPECT_STREQ(std::getenv("NIMBO_PROBE"), "real");

  EXPECT_EQ(get("NIMBO_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(EnvOverlay, ExactRealNameWinsOverAnotherCase) {
  RealVariable upper("NIMBO_TWICE", "upper");
  RealVariable mixed("Nimbo_Twice", "mixed");
  // With both spellings real, each exact name finds its own entry before the case-insensitive
  // fallback is tried.
  EXPECT_EQ(get("Nimbo_Twice"), "mixed");
  EXPECT_EQ(get("NIMBO_TWICE"), "upper");
}

TEST(EnvOverlay, MergedListReplacesRemovesAndAdds) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  RealVariable gone("NIMBO_GONE", "1");
  set("Path", "/opt/conduits");
  set("nimbo_gone", std::nullopt);
  set("NIMBO_NEW", "a=b");

  const std::vector<std::string> merged = environment();
  EXPECT_THAT(merged, Contains("Path=/opt/conduits"));
  // The overlay key for "Path" is "PATH", so the real PATH entry is dropped and the replacement
  // appears once, spelled as in set().
  EXPECT_THAT(merged, Not(Contains(StartsWith("PATH="))));
  EXPECT_THAT(merged, Not(Contains(StartsWith("NIMBO_GONE="))));
  EXPECT_THAT(merged, Contains("NIMBO_NEW=a=b"));
  EXPECT_THAT(merged, Contains(StartsWith("NIMBO_HOME=")));
  EXPECT_EQ(std::count_if(merged.begin(), merged.end(),
                          [](const std::string& e) { return e.rfind("Path=", 0) == 0; }),
            1);
}

TEST(EnvOverlay, ResetBetweenTestsClearsTheOverlay) {
  const std::optional<std::string> path = get("PATH");
  set("PATH", "/nowhere");
  set("NIMBO_ADDED", "x");
  // Runs the registered reset hooks, among them the one clearing the overlay, so PATH reads its
  // real value again.
  platform::testing::resetProcessState();
  EXPECT_EQ(get("PATH"), path);
  EXPECT_EQ(get("NIMBO_ADDED"), std::nullopt);
}

TEST(EnvOverlay, MalformedNamesAreIgnored) {
  set("", "x");
  set("A=B", "x");
  EXPECT_EQ(get("A=B"), std::nullopt);
  EXPECT_THAT(environment(), Not(Contains(StartsWith("=x"))));
  EXPECT_THAT(environment(), Not(Contains(StartsWith("A=B="))));
}

}  // namespace
}  // namespace platform::env
