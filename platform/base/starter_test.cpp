#include "platform/base/starter.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace platform::starter {
namespace {

std::thread::id gFirstRanOn;
void first() { gFirstRanOn = std::this_thread::get_id(); }

// Whether the calling thread may run on the processors the process may (a thread started away from its creator's
// processor is given them back).
bool onTheProcessesProcessors(const cpu_set_t& process) {
  cpu_set_t mine;
  return ::sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_EQUAL(&mine, &process);
}

// The start thread is one per process: this test walks it through its life. No job is taken before it is begun;
// the job handed runs on the start thread after first, while the caller goes on; a second job is refused (the
// caller does that work itself), and so is a second start.
TEST(StarterTest, RunsTheOneJobHandedOnTheStartThreadAfterFirst) {
  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a job ran without a start thread"; }));

  cpu_set_t process;
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  begin(&first, 2);
  std::promise<std::thread::id> ranOn;
  std::future<std::thread::id> ran = ranOn.get_future();
  bool everywhere = false;
  ASSERT_TRUE(hand([&] {
    everywhere = onTheProcessesProcessors(process);
    ranOn.set_value(std::this_thread::get_id());
  }));
  const std::thread::id on = ran.get();
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_EQ(on, gFirstRanOn) << "first ran on another thread, or not before the job";
  EXPECT_TRUE(everywhere) << "the start thread kept a narrower set of processors";

  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a second job ran"; }));
  begin(&first, 0);
  EXPECT_FALSE(hand([] { ADD_FAILURE() << "a job ran on a second start thread"; }));
}

// Work started away runs on a thread of its own, which has the process's processors once it runs (begun away from
// the caller's when the start thread was begun, as in the test before).
TEST(StarterTest, StartsWorkAwayOnAThreadOfItsOwn) {
  cpu_set_t process;
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  std::promise<std::thread::id> ranOn;
  bool everywhere = false;
  ASSERT_TRUE(startAway([&] {
    everywhere = onTheProcessesProcessors(process);
    ranOn.set_value(std::this_thread::get_id());
  }));
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(everywhere);
  EXPECT_FALSE(startAway(nullptr));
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
        cpu_set_t process;
        if (::sched_getaffinity(0, sizeof process, &process) != 0) std::exit(5);
        begin(&heldFirst, 2);
        const std::thread::id startThread = gEntered.get_future().get();
        std::promise<std::thread::id> ranOn;
        bool everywhere = false;
        if (!hand(
                [&] {
                  everywhere = onTheProcessesProcessors(process);
                  ranOn.set_value(std::this_thread::get_id());
                },
                true))
          std::exit(2);
        const std::thread::id on = ranOn.get_future().get();
        if (on == startThread || on == std::this_thread::get_id()) std::exit(3);
        if (!everywhere) std::exit(6);
        gRelease.set_value();
        if (hand([] {})) std::exit(4);  // one job only, wherever it ran
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::starter
