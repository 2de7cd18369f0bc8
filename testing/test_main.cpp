// The main of every test program: GoogleTest with a fresh platform home around each test (testing/home.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ui/box.h"
#include "testing/home.h"

namespace {

class HomeListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    ::testing::home::setUp(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    ::testing::home::tearDown(!info.result()->Failed());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HomeListener);
  // A question nobody answered fails the running test, unless it allowed that: unattended runs never hang.
  platform::ui::testing::setUnansweredHandler(
      [](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
  return RUN_ALL_TESTS();
}
