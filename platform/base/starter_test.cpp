#include "platform/base/starter.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

std::promise<std::thread::id> gEntered;  // the thread heldFirst runs on, set as it begins
std::promise<void> gRelease;
void heldFirst() {
  gEntered.set_value(std::this_thread::get_id());
  gRelease.get_future().wait();
}

// A job handed as the start thread is held up inside first (the heap's first huge page slow to come, say) runs at
// once on a thread of its own, neither the caller's nor the start thread's: it is done while first still holds the
// start thread. Run in a fresh process, as the start thread is one per process.
TEST(StarterTest, AJobHandedWhileFirstHoldsTheStartThreadRunsOnAThreadOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        begin(&heldFirst, 2);
        const std::thread::id startThread = gEntered.get_future().get();
        std::promise<std::thread::id> ranOn;
        if (!hand([&ranOn] { ranOn.set_value(std::this_thread::get_id()); }, true)) std::exit(2);
        const std::thread::id on = ranOn.get_future().get();
        if (on == startThread || on == std::this_thread::get_id()) std::exit(3);
        gRelease.set_value();
        if (hand([] {})) std::exit(4);  // one job only, wherever it ran
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::starter
