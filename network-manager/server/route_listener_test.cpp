#include "network-manager/server/route_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "network-manager/route/fake_route_table.h"
#include "network-manager/statemachine/fake_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

using ::testing::ElementsAre;

// A FakeRouteTable's listener that tells the test once the listener task has subscribed, so no
// change the test sends can be lost before the subscription exists.
class WatchedListener final : public RouteChangeListener {
 public:
  RouteChangeStream route_listen_stream() const override {
    auto stream = inner.route_listen_stream();
    std::lock_guard lock(mutex_);
    subscribed_ = true;
    cv_.notify_all();
    return stream;
  }
  void wait_subscribed() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return subscribed_; });
  }

  FakeRouteTable inner;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool subscribed_ = false;
};

RouteChange change_of(uint8_t second_octet) {
  return {RouteChange::Kind::kAdd,
          Route{IpAddress::v4({10, second_octet, 0, 0}), 16, std::nullopt, 2}};
}

TEST(RouteListenerTest, RefusedChangeIsLoggedAndTheNextIsHandled) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<plugin::LogRecord> errors;
  std::vector<std::string> journal;  // written under the machine's lock
  std::vector<std::string> calls;    // action names, under `mutex`
  plugin::set_test_log_sink([&](const plugin::LogRecord& record) {
    if (record.level != plugin::Level::kError) return;
    std::lock_guard lock(mutex);
    errors.push_back(record);
    cv.notify_all();
  });

  ManualClock clock;
  auto actions = std::make_unique<testing::FakeActions>(journal);
  actions->on_call = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    calls.push_back(name);
    cv.notify_all();
  };
  auto fsm = SharedFsm::make(PluginFsmContext{}, std::move(actions), clock);
  ASSERT_TRUE(fsm->dispatch_and_drain(StartInput{}));
  ASSERT_TRUE(fsm->dispatch_and_drain(InitializeRequest{}));

  WatchedListener table;
  std::jthread listener([&](std::stop_token stop) { run_route_listener(fsm, table, stop); });
  table.wait_subscribed();

  // Initialized, not Active: the machine refuses the change.
  table.inner.push_change(change_of(1));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !errors.empty(); });
  }
  ASSERT_TRUE(fsm->dispatch_and_drain(ActivateRequest{}));
  fsm->with_lock([&](PluginFsm&) { journal.clear(); });

  table.inner.push_change(change_of(2));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] {
      return std::find(calls.begin(), calls.end(), "process_route_change") != calls.end();
    });
  }
  // The listener holds the lock through its drain, so the queued RouteTableChanged is gone.
  fsm->with_lock([&](PluginFsm& machine) {
    EXPECT_THAT(journal, ElementsAre("process_route_change 10.2.0.0"));
    EXPECT_EQ(machine.queued_events(), 0u);
  });

  // The end of the stream ends the task without a word.
  table.inner.close_streams();
  listener.join();
  plugin::set_test_log_sink({});

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "vosk_qmx_plugin_lib::logging");
  EXPECT_EQ(errors[0].field, "message");
  EXPECT_EQ(errors[0].text, "Failed to dispatch an event for the route change. NoTransition");
}

TEST(RouteListenerTest, StopEndsTheWait) {
  std::vector<std::string> journal;
  ManualClock clock;
  auto fsm =
      SharedFsm::make(PluginFsmContext{}, std::make_unique<testing::FakeActions>(journal), clock);
  FakeRouteTable table;
  std::jthread listener([&](std::stop_token stop) { run_route_listener(fsm, table, stop); });
  listener.request_stop();
  listener.join();
  EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace wm::nm
