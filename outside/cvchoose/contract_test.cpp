// The record-chooser stand-in alone: both builds loaded by path from a session folder, ChooseRecords called by
// hand, its answer set through outsidectl's verbs.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "outside/cvchoose/ctl.h"
#include "outside/cvchoose/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "testing/home.h"

namespace outside::cvchoose {
namespace {

using ChooseFn = int32_t (*)(void*);

class CvchooseStandInTest : public ::testing::PlatformHomeTest {
 protected:
  // Installs a build into the session folder through outsidectl and loads it from there.
  platform::module::Handle Load(const char* build) {
    const std::string folder = root() + "/session-" + build;
    std::filesystem::create_directories(folder);
    std::ostringstream out, err;
    EXPECT_EQ(runCtl(platform::Home::current(), {"install", build, folder}, out, err), 0) << err.str();
    auto h = platform::module::load(folder + "/cvchoose.dll");
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : nullptr;
  }
  int Ctl(std::vector<std::string> args) {
    std::ostringstream out, err;
    return runCtl(platform::Home::current(), args, out, err);
  }
};

// The answer is the setting "result" (default 1), whatever it is; every call is journalled with it.
TEST_F(CvchooseStandInTest, ChooseRecordsAnswersItsSetting) {
  platform::module::Handle h = Load("with");
  ASSERT_NE(h, nullptr);
  auto s = platform::module::symbol(h, "ChooseRecords");
  ASSERT_TRUE(s);
  const ChooseFn choose = reinterpret_cast<ChooseFn>(*s);
  int ctx = 0;
  EXPECT_EQ(choose(&ctx), 1);
  for (int32_t answer : {0, 2, 7, -3, 1}) {
    ASSERT_EQ(Ctl({"set", "result", std::to_string(answer)}), 0);
    EXPECT_EQ(choose(&ctx), answer);
  }
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->setResult(5));
  EXPECT_EQ(choose(&ctx), 5);
  auto calls = fixture->calls();
  ASSERT_TRUE(calls);
  std::string results;
  for (const auto& c : *calls) results += c.result + " ";
  EXPECT_EQ(results, "1 0 2 7 -3 1 5 ");
  platform::module::free(h);
}

// The second build loads but has no "ChooseRecords"; outsidectl refuses a build it does not know.
TEST_F(CvchooseStandInTest, TheBuildWithoutTheExportLoadsWithoutIt) {
  platform::module::Handle h = Load("without");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(platform::module::symbol(h, "ChooseRecords"));
  platform::module::free(h);
  EXPECT_EQ(Ctl({"install", "neither", root()}), 2);
  EXPECT_EQ(Ctl({"install", "with"}), 2);
  EXPECT_EQ(Ctl({"install", "with", root() + "/no/such/folder"}), 1);
}

}  // namespace
}  // namespace outside::cvchoose
