#include "network-manager/server/drive_timer_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wm::nm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the tick schedule on a manual clock in its own thread; each tick records the clock's
// reading (in seconds from the start) and may run a step of the test.
class TickScheduleTest : public ::testing::Test {
 protected:
  void start(std::function<void(int)> during_tick = {}) {
    during_tick_ = std::move(during_tick);
    driver_ = std::jthread([this](std::stop_token stop) {
      run_ticks(stop, clock_, 10s, [this] {
        int index = 0;
        {
          std::lock_guard lock(mutex_);
          index = static_cast<int>(ticks_.size());
          ticks_.push_back(seconds_now());
        }
        if (during_tick_) during_tick_(index);
        ticked_.notify_all();
      });
    });
  }

  // Waits until `count` ticks have run and returns their readings.
  std::vector<long> wait_for_ticks(size_t count) {
    std::unique_lock lock(mutex_);
    ticked_.wait(lock, [&] { return ticks_.size() >= count; });
    return ticks_;
  }

  long seconds_now() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - kStart).count());
  }

  static constexpr Clock::time_point kStart = Clock::time_point{} + 1000s;
  ManualClock clock_{kStart};
  std::function<void(int)> during_tick_;
  std::mutex mutex_;
  std::condition_variable ticked_;
  std::vector<long> ticks_;
  std::jthread driver_;
};

TEST_F(TickScheduleTest, FirstTickAtOnceThenEveryPeriodInTheSamePhase) {
  start();
  EXPECT_THAT(wait_for_ticks(1), ElementsAre(0));
  // Late wake-ups do not shift the schedule: the next deadlines stay at 20 and 30.
  clock_.advance(13s);
  EXPECT_THAT(wait_for_ticks(2), ElementsAre(0, 13));
  clock_.advance(6s);
  clock_.advance(1s);
  EXPECT_THAT(wait_for_ticks(3), ElementsAre(0, 13, 20));
  clock_.advance(10s);
  EXPECT_THAT(wait_for_ticks(4), ElementsAre(0, 13, 20, 30));
}

TEST_F(TickScheduleTest, TicksMissedDuringALongTickFollowAtOnce) {
  // The second tick takes 25 s (as when it waits for the machine's lock): the ticks due at 20
  // and 30 follow at once, and the one after waits for 40.
  start([this](int index) {
    if (index == 1) clock_.advance(25s);
  });
  wait_for_ticks(1);
  clock_.advance(10s);
  EXPECT_THAT(wait_for_ticks(4), ElementsAre(0, 10, 35, 35));
  clock_.advance(4s);
  clock_.advance(1s);
  EXPECT_THAT(wait_for_ticks(5), ElementsAre(0, 10, 35, 35, 40));
}

TEST_F(TickScheduleTest, StopEndsTheWait) {
  start();
  wait_for_ticks(1);
  driver_.request_stop();
  driver_.join();
  clock_.advance(60s);
  EXPECT_THAT(ticks_, ElementsAre(0));
}

}  // namespace
}  // namespace wm::nm
