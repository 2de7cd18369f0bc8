#include "platform/base/starter.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace platform::starter {
namespace {

std::thread::id gFirstRanOn;
void first() { gFirstRanOn = std::this_thread::get_id(); }

// The start thread is one per process: this test walks it through its life. No job is taken before it is begun;
// the job handed runs on the start thread after first, while the caller goes on; a second job is refused (the
// caller does that work itself), and so is a second start.
TEST(StarterTest, RunsTheOneJobHandedOnTheStartThreadAfterFirst) {
  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a job ran without a start thread"; }));

  begin(&first, 2);
  std::promise<std::thread::id> ranOn;
  std::future<std::thread::id> ran = ranOn.get_future();
  ASSERT_TRUE(hand([&ranOn] { ranOn.set_value(std::this_thread::get_id()); }));
  const std::thread::id on = ran.get();
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_EQ(on, gFirstRanOn) << "first ran on another thread, or not before the job";

  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a second job ran"; }));
  begin(&first, 0);
  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a job ran on a second start thread"; }));
}

}  // namespace
}  // namespace platform::starter
