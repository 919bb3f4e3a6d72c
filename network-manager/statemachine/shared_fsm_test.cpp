/*
 * Tests the fair mutex alone and then the state machine behind it, using real threads for ordering
 * and exclusion. No log sink is installed, so the journal holds action calls only.
 */
#include "network-manager/statemachine/shared_fsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "network-manager/statemachine/fake_actions.h"

namespace wm::nm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(FairMutexTest, ServesWaitersInArrivalOrder) {
  FairMutex mutex;
  std::vector<int> order;
  // Holding the lock first forces all the waiters to queue up, which makes their arrival order
  // known.
  mutex.lock();
  std::vector<std::jthread> waiters;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&mutex, &order, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // The holder plus every waiter so far: waiter i has taken its ticket before i+1 starts.
    mutex.wait_for_contenders(static_cast<uint64_t>(i) + 2);
  }
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  // Destroying the jthreads joins them, so order is complete and no longer written to when it is
  // read.
  waiters.clear();
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(mutex.contenders(), 0u);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

class SharedFsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto actions = std::make_unique<testing::FakeActions>(journal_);
    shared_ = SharedFsm::make(PluginFsmContext{}, std::move(actions), clock_);
  }

  std::vector<std::string> journal_;
  ManualClock clock_;
  SharedFsmHandle shared_;
};

// A refused input must leave earlier queued events waiting; the next accepted input then drains
// them.
TEST_F(SharedFsmTest, DrainsOnlyAfterASuccessfulDispatch) {
  for (FsmInput input :
       {FsmInput(StartInput{}), FsmInput(InitializeRequest{}), FsmInput(ActivateRequest{})}) {
    ASSERT_TRUE(shared_->dispatch_and_drain(std::move(input)));
  }
  journal_.clear();
  // Leave one refresh queued, as a due timer does.
  clock_.advance(3480s);
  shared_->with_lock([](PluginFsm& fsm) {
    ASSERT_EQ(fsm.next_due_timer(), PluginFsmTimers::kTokenRefreshTimer);
    ASSERT_TRUE(fsm.dispatch_event(TimerInput{PluginFsmTimers::kTokenRefreshTimer}));
  });

  const DispatchResult refused = shared_->dispatch_and_drain(InitializeRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DispatchError::kNoTransition);
  // The temporary guard releases the lock at the end of this statement, so the dispatch below can
  // take it.
  EXPECT_EQ(shared_->lock()->queued_events(), 1u);
  EXPECT_TRUE(journal_.empty());

  // Accepted in Active without running an action of its own, so the refresh in the journal can
  // only come from the queued event.
  ASSERT_TRUE(shared_->dispatch_and_drain(RouteTableChanged{}));
  EXPECT_EQ(shared_->lock()->queued_events(), 0u);
  EXPECT_THAT(journal_, ElementsAre("refresh_plugin_token"));
}

TEST_F(SharedFsmTest, CallersReadTheContextUnderTheSameLock) {
  ASSERT_TRUE(shared_->dispatch_and_drain(StartInput{}));
  ASSERT_TRUE(shared_->dispatch_and_drain(InitializeRequest{}));
  ASSERT_TRUE(shared_->dispatch_and_drain(ActivateRequest{}));
  journal_.clear();
  constexpr int kCallers = 8;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([this, i] {
        // Dispatch and context read share one lock hold, so no other caller can overwrite
        // route_result in between. The machine is called directly because with_lock already holds
        // the mutex that SharedFsm::dispatch_and_drain would take.
        const bool has_result = shared_->with_lock([i](PluginFsm& fsm) {
          if (!fsm.dispatch_and_drain(
                  AddRouteRequest{"10.0.0." + std::to_string(i), 32, "lo", "", "caller"})) {
            return false;
          }
          // Stands in for the action, which fills the slot in the real plugin.
          fsm.context().route_result = Result<>{};
          return fsm.context().route_result.has_value();
        });
        EXPECT_TRUE(has_result);
      });
    }
  }
  // One whole transition at a time: each addition is followed by its own IPv6 step.
  ASSERT_EQ(journal_.size(), 2u * kCallers);
  for (size_t i = 0; i < journal_.size(); i += 2) {
    const std::string destination = journal_[i].substr(journal_[i].find(' ') + 1);
    EXPECT_EQ(journal_[i], "add_route " + destination);
    EXPECT_EQ(journal_[i + 1], "enable_ipv6_resolution " + destination);
  }
  EXPECT_EQ(shared_->with_lock([](PluginFsm& fsm) { return fsm.current_states_text(); }),
            "[Active]");
}

}  // namespace
}  // namespace wm::nm
