/*
 * Drives the plugin state machine against recording fake actions and a hand-moved clock, and
 * checks what it did through a single journal. The log sink and the fake actions append to the
 * same vector, so the comparisons cover the relative order of log lines and action calls as well
 * as their presence. A test normally brings the machine to a known state with reach, which also
 * empties the journal, then sends inputs and compares journal, state text and queue length.
 * dispatch_event is used where queued events must stay visible, and dispatch_and_drain or
 * run_due_timers where their effects are wanted too.
 */
#include "network-manager/statemachine/plugin_fsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "network-manager/statemachine/fake_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr auto kToken = PluginFsmTimers::kTokenRefreshTimer;
constexpr auto kShutdown = PluginFsmTimers::kShutdownTimer;

// The parse result is dereferenced unchecked, so pass only well-formed address literals.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

AddRouteRequest add_request() { return {"10.1.0.0", 16, "eth0", "192.168.1.1", "caller"}; }
DeleteRouteRequest delete_request() { return {"10.2.0.0", 16, "eth0", "caller"}; }
RouteChangeEvent route_change() {
  return {RouteChange{RouteChange::Kind::kDelete, Route{ip("10.3.0.0"), 16, std::nullopt, 2}}};
}

// One sample of every event, in variant order.
std::vector<PluginFsmEvents> all_events() {
  // The order is compared with the event names in the Names test, and EveryStateAgainstEveryEvent
  // covers only what is listed here, so a new event type needs a sample in both places.
  return {route_change(),
          delete_request(),
          ShutdownRequest{},
          RouteTableChanged{},
          PluginTokenRefreshEvent{},
          DeactivateRequest{},
          InitializeRequest{},
          add_request(),
          ShutdownTimerEvent{},
          ActivateRequest{}};
}

// A level other than info or error becomes "OTHER", which no expected journal contains, so an
// unexpected level fails the comparison.
std::string level_text(plugin::Level level) {
  switch (level) {
    case plugin::Level::kInfo:
      return "INFO";
    case plugin::Level::kError:
      return "ERROR";
    default:
      return "OTHER";
  }
}

// Holds one machine with its fakes. SetUp and TearDown are also called by hand in the table tests
// to get a fresh machine per case; the clock is not reset by that, which is harmless because
// timers count from the moment they are armed.
class PluginFsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this and writes to journal_, so it must be removed before the fixture is
    // destroyed; TearDown does that.
    plugin::set_test_log_sink([this](const plugin::LogRecord& record) {
      // Records logged under other targets are dropped, so the expected journals need to list only
      // the machine's own lines.
      if (record.target != kFsmLogTarget) return;
      EXPECT_EQ(record.field, "message");
      journal_.push_back(level_text(record.level) + " " + record.text);
    });
    auto actions = std::make_unique<testing::FakeActions>(journal_);
    // The raw pointer is taken before ownership moves into the machine. It is valid only while
    // this fsm_ lives, and a repeated SetUp replaces both.
    actions_ = actions.get();
    fsm_ = std::make_unique<PluginFsm>(PluginFsmContext{}, std::move(actions), clock_);
  }
  void TearDown() override { plugin::set_test_log_sink({}); }

  // The inputs that lead from Fsm::Stopped to `state`.
  void reach(FsmState state) {
    std::vector<FsmInput> path;
    const std::vector<FsmInput> all = {StartInput{}, InitializeRequest{}, ActivateRequest{},
                                       DeactivateRequest{}, ShutdownRequest{}};
    // The values are how many inputs to send from the front of the list, not indexes: kActive maps
    // to 3, so Start, Initialize and Activate are sent.
    const std::map<FsmState, size_t> steps = {
        {FsmState::kStopped, 0}, {FsmState::kLaunched, 1}, {FsmState::kInitialized, 2},
        {FsmState::kActive, 3},  {FsmState::kInactive, 4}, {FsmState::kShuttingDown, 5}};
    // A failed ASSERT here leaves only reach, not the calling test, so later failures in that test
    // may merely follow from this one.
    for (size_t i = 0; i < steps.at(state); ++i) ASSERT_TRUE(fsm_->dispatch_and_drain(all[i]));
    ASSERT_EQ(fsm_->current_states_text(), "[" + std::string(state_text(state)) + "]");
    // Drops the entries made on the way, so the tests see only what their own input causes.
    journal_.clear();
  }

  std::vector<std::string> journal_;
  // Declared before fsm_ and therefore destroyed after it, as the machine keeps a reference to the
  // clock. The same order keeps journal_ alive longer than the machine that owns the fake actions.
  ManualClock clock_;
  testing::FakeActions* actions_ = nullptr;
  std::unique_ptr<PluginFsm> fsm_;
};

// Tries all 60 pairs of six states and ten events. The ten pairs in the table must succeed with
// exactly the listed effects; the other 50 must be refused and leave journal, state, queue and
// context as they were.
TEST_F(PluginFsmTest, EveryStateAgainstEveryEvent) {
  struct Accepted {
    std::vector<std::string> journal;
    std::string next;
    // Events left waiting after the dispatch. Only RouteChangeEvent expects 1, the
    // RouteTableChanged event it raises.
    size_t queued = 0;
  };
  const std::string refresh = "refresh_plugin_token";
  // A pair missing from this map is expected to be refused, so allowing a new transition means
  // adding a row here.
  const std::map<std::pair<FsmState, std::string>, Accepted> accepted = {
      {{FsmState::kLaunched, "InitializeRequest"},
       {{"INFO Transition is allowed", "INFO Entered state [Initialized]."}, "[Initialized]"}},
      {{FsmState::kInitialized, "ActivateRequest"},
       {{"INFO Entered state [Active].", refresh, "store_route_table", "start_tmb_server"},
        "[Active]"}},
      {{FsmState::kActive, "RouteChangeEvent"}, {{"process_route_change 10.3.0.0"}, "[Active]", 1}},
      {{FsmState::kActive, "DeleteRouteRequest"}, {{"delete_route 10.2.0.0"}, "[Active]"}},
      {{FsmState::kActive, "RouteTableChanged"}, {{}, "[Active]"}},
      {{FsmState::kActive, "PluginTokenRefreshEvent"}, {{refresh}, "[Active]"}},
      {{FsmState::kActive, "AddRouteRequest"},
       {{"add_route 10.1.0.0", "enable_ipv6_resolution 10.1.0.0"}, "[Active]"}},
      {{FsmState::kActive, "DeactivateRequest"},
       {{"stop_tmb_server", "restore_route_table", "disable_ipv6_resolution",
         "INFO Entered state [Inactive]."},
        "[Inactive]"}},
      {{FsmState::kInactive, "ShutdownRequest"},
       {{"INFO Entered state [ShuttingDown]."}, "[ShuttingDown]"}},
      {{FsmState::kShuttingDown, "ShutdownTimerEvent"},
       {{"INFO Terminating...", "terminate_process 0"}, "[ShuttingDown]"}},
  };

  size_t accepted_seen = 0;
  for (FsmState state : {FsmState::kStopped, FsmState::kLaunched, FsmState::kInitialized,
                         FsmState::kActive, FsmState::kInactive, FsmState::kShuttingDown}) {
    for (const PluginFsmEvents& event : all_events()) {
      const std::string name(event_name(event));
      SCOPED_TRACE(std::string(state_text(state)) + " + " + name);
      SetUp();
      reach(state);
      const std::string before = fsm_->current_states_text();
      // A context with something in every field shows whether a refused event touches it.
      auto& ctx = fsm_->context();
      ctx.route_result = fail("earlier outcome");
      ctx.tracked_endpoints[ip("10.9.0.0")] = Route{ip("10.9.0.0"), 16, std::nullopt, 3};
      // Keeps a copy of the handle, not of the token: a refresh replaces the whole handle, so
      // comparing pointers later reveals one even if the token text were equal.
      const PluginTokenHandle token = ctx.plugin_token;

      // Dispatches without draining; a drain would handle the raised event at once and the queue
      // length could not be checked.
      const DispatchResult result = fsm_->dispatch_event(EventInput{event});

      if (auto it = accepted.find({state, name}); it != accepted.end()) {
        ++accepted_seen;
        ASSERT_TRUE(result);
        EXPECT_THAT(journal_, ElementsAreArray(it->second.journal));
        EXPECT_EQ(fsm_->current_states_text(), it->second.next);
        EXPECT_EQ(fsm_->queued_events(), it->second.queued);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), DispatchError::kNoTransition);
        EXPECT_THAT(journal_, IsEmpty());
        EXPECT_EQ(fsm_->current_states_text(), before);
        EXPECT_EQ(fsm_->queued_events(), 0u);
        ASSERT_TRUE(ctx.route_result.has_value());
        ASSERT_FALSE(ctx.route_result->has_value());
        EXPECT_EQ(ctx.route_result->error().message(), "earlier outcome");
        EXPECT_EQ(ctx.tracked_endpoints.size(), 1u);
        EXPECT_EQ(ctx.plugin_token, token);
      }
      TearDown();
    }
  }
  // Catches rows that were never matched, for example because of a misspelt event name, which
  // would otherwise go unnoticed.
  EXPECT_EQ(accepted_seen, accepted.size());
}

// The start signal works once, from Fsm::Stopped; a second one is refused without a log line or a
// state change.
TEST_F(PluginFsmTest, StartSignal) {
  EXPECT_EQ(fsm_->current_states_text(), "[Fsm::Stopped]");
  EXPECT_THAT(fsm_->current_states(), ElementsAre(FsmState::kStopped));
  // Timers before the start signal are accepted and do nothing.
  EXPECT_TRUE(fsm_->dispatch_event(TimerInput{kToken}));
  // The timer input succeeded but queued nothing, because the timer is not armed.
  EXPECT_EQ(fsm_->queued_events(), 0u);

  ASSERT_TRUE(fsm_->dispatch_event(StartInput{}));
  EXPECT_EQ(fsm_->current_states_text(), "[Launched]");
  EXPECT_THAT(journal_, ElementsAre("INFO Entered state [Launched]."));

  journal_.clear();
  const DispatchResult again = fsm_->dispatch_event(StartInput{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DispatchError::kNoTransition);
  EXPECT_THAT(journal_, IsEmpty());
  EXPECT_EQ(fsm_->current_states_text(), "[Launched]");
}

// Checks the 3480-second period at its edges, and that periods missed between polls are made up
// one signal at a time.
TEST_F(PluginFsmTest, TokenRefreshTimerRepeatsWhileActive) {
  reach(FsmState::kInitialized);
  EXPECT_FALSE(fsm_->is_armed(kToken));
  // Before Activate nothing is due, however long we wait.
  clock_.advance(10000s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);

  ASSERT_TRUE(fsm_->dispatch_and_drain(ActivateRequest{}));
  EXPECT_TRUE(fsm_->is_armed(kToken));
  // One second short of the period gives nothing; the next second makes exactly 3480 and the timer
  // is due, so the limit is inclusive.
  clock_.advance(3479s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);
  clock_.advance(1s);
  EXPECT_EQ(fsm_->next_due_timer(), kToken);
  // The next period counts from the poll that found it due.
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);
  clock_.advance(3479s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);

  // Three whole periods overdue: three signals in the same poll, three refreshes in one drain.
  clock_.advance(1s + 2 * 3480s + 100s);
  journal_.clear();
  size_t signals = 0;
  while (auto due = fsm_->next_due_timer()) {
    EXPECT_EQ(*due, kToken);
    ASSERT_TRUE(fsm_->dispatch_event(TimerInput{*due}));
    ++signals;
  }
  EXPECT_EQ(signals, 3u);
  EXPECT_EQ(fsm_->queued_events(), 3u);
  // A timer input only queues a refresh event; the action itself runs in the drain below.
  EXPECT_THAT(journal_, IsEmpty());
  fsm_->drain_events();
  EXPECT_THAT(journal_,
              ElementsAre("refresh_plugin_token", "refresh_plugin_token", "refresh_plugin_token"));
  // The 100 seconds beyond the third period are not carried over. If they were, 100 + 3479 would
  // exceed 3480 and the timer would be due here.
  clock_.advance(3479s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);
}

// The token timer must be disarmed before the first deactivation action runs, and a signal still
// owed from before must not lead to another refresh.
TEST_F(PluginFsmTest, DeactivationCancelsTokenTimerFirst) {
  reach(FsmState::kActive);
  // Found two periods overdue: one signal given, one still owed when the deactivation comes.
  clock_.advance(2 * 3480s);
  ASSERT_EQ(fsm_->next_due_timer(), kToken);

  std::vector<bool> armed_during;
  // Samples the timer from inside each action call, since checking after the dispatch could not
  // show whether it was cancelled before or after the actions. Three actions run, hence three
  // values below.
  actions_->on_call = [&](const std::string&) { armed_during.push_back(fsm_->is_armed(kToken)); };
  ASSERT_TRUE(fsm_->dispatch_and_drain(DeactivateRequest{}));
  EXPECT_THAT(armed_during, ElementsAre(false, false, false));
  EXPECT_THAT(journal_, ElementsAre("stop_tmb_server", "restore_route_table",
                                    "disable_ipv6_resolution", "INFO Entered state [Inactive]."));

  journal_.clear();
  // The owed signal still comes out but finds the timer disarmed.
  ASSERT_EQ(fsm_->next_due_timer(), kToken);
  EXPECT_TRUE(fsm_->dispatch_event(TimerInput{kToken}));
  EXPECT_EQ(fsm_->queued_events(), 0u);
  // Far more than one period passes with nothing due, so the cancelled timer has also stopped
  // producing new signals.
  clock_.advance(100000s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);
  EXPECT_THAT(journal_, IsEmpty());
}

// Entering ShuttingDown arms a one-shot timer: nothing happens at 9 seconds, and at 10 the process
// is ended.
TEST_F(PluginFsmTest, ShutdownTimerEndsTheProcessTenSecondsLater) {
  reach(FsmState::kActive);
  // Not armed before Shutdown: a signal for it does nothing.
  EXPECT_TRUE(fsm_->dispatch_event(TimerInput{kShutdown}));
  EXPECT_EQ(fsm_->queued_events(), 0u);
  ASSERT_TRUE(fsm_->dispatch_and_drain(DeactivateRequest{}));
  ASSERT_TRUE(fsm_->dispatch_and_drain(ShutdownRequest{}));
  EXPECT_TRUE(fsm_->is_armed(kShutdown));

  journal_.clear();
  clock_.advance(9s);
  ASSERT_TRUE(fsm_->run_due_timers());
  EXPECT_THAT(journal_, IsEmpty());
  clock_.advance(1s);
  // run_due_timers feeds the signal and then drains, so the queued shutdown event is handled
  // within this one call.
  ASSERT_TRUE(fsm_->run_due_timers());
  EXPECT_THAT(journal_, ElementsAre("INFO Terminating...", "terminate_process 0"));
  // A once timer fires once.
  clock_.advance(100s);
  EXPECT_EQ(fsm_->next_due_timer(), std::nullopt);
}

// A failing action is logged as an error right after its own journal entry; the remaining actions
// still run, the target state is reached and the dispatch reports success.
TEST_F(PluginFsmTest, ActionFailuresAreLoggedAndTheTransitionCompletes) {
  struct Case {
    std::string action;
    Error error;
    FsmState from;
    FsmInput input;
    // Some steps log the message of the error itself, others a fixed text. A failed add_route
    // returns "No such network interface." but the line reads "Failed to add route.".
    std::vector<std::string> journal;
    std::string next;
  };
  // Wrapped with context in most cases. The expected lines hold only the added context, so the
  // inner "os error" must not show up in them.
  const Error cause("os error");
  const std::vector<Case> cases = {
      {"refresh_plugin_token",
       cause.context("Failed to get plugin token."),
       FsmState::kInitialized,
       ActivateRequest{},
       {"INFO Entered state [Active].", "refresh_plugin_token", "ERROR Failed to get plugin token.",
        "store_route_table", "start_tmb_server"},
       "[Active]"},
      {"store_route_table",
       cause.context("Failed to store route table"),
       FsmState::kInitialized,
       ActivateRequest{},
       {"INFO Entered state [Active].", "refresh_plugin_token", "store_route_table",
        "ERROR Failed to store route table", "start_tmb_server"},
       "[Active]"},
      {"add_route",
       Error("No such network interface."),
       FsmState::kActive,
       add_request(),
       {"add_route 10.1.0.0", "ERROR Failed to add route.", "enable_ipv6_resolution 10.1.0.0"},
       "[Active]"},
      {"enable_ipv6_resolution",
       cause.context("Failed to fix ipv6 dns resolution."),
       FsmState::kActive,
       add_request(),
       {"add_route 10.1.0.0", "enable_ipv6_resolution 10.1.0.0",
        "ERROR Failed to enable IPv6 DNS resolution."},
       "[Active]"},
      {"delete_route",
       cause.context("Failed to delete route"),
       FsmState::kActive,
       delete_request(),
       {"delete_route 10.2.0.0", "ERROR Failed to delete route."},
       "[Active]"},
      {"process_route_change",
       cause.context("Failed to list routes."),
       FsmState::kActive,
       route_change(),
       {"process_route_change 10.3.0.0", "ERROR Failed to list routes."},
       "[Active]"},
      {"refresh_plugin_token",
       cause.context("Failed to get plugin token."),
       FsmState::kActive,
       PluginTokenRefreshEvent{},
       {"refresh_plugin_token", "ERROR Failed to get plugin token."},
       "[Active]"},
      {"restore_route_table",
       cause.context("Failed to retrieve original route table."),
       FsmState::kActive,
       DeactivateRequest{},
       {"stop_tmb_server", "restore_route_table", "ERROR Failed to retrieve original route table.",
        "disable_ipv6_resolution", "INFO Entered state [Inactive]."},
       "[Inactive]"},
      {"disable_ipv6_resolution",
       Error("Command did not succeed."),
       FsmState::kActive,
       DeactivateRequest{},
       {"stop_tmb_server", "restore_route_table", "disable_ipv6_resolution",
        "ERROR Failed to disable IPv6 DNS resolution.", "INFO Entered state [Inactive]."},
       "[Inactive]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " in " + std::string(state_text(c.from)));
    SetUp();
    reach(c.from);
    // Set only after reach, because the way to Active already calls actions such as
    // refresh_plugin_token, and a failure there would disturb the setup.
    actions_->failures.emplace(c.action, c.error);
    EXPECT_TRUE(fsm_->dispatch_event(c.input));
    EXPECT_THAT(journal_, ElementsAreArray(c.journal));
    EXPECT_EQ(fsm_->current_states_text(), c.next);
    TearDown();
  }
}

// A failed first refresh leaves the token empty but must not stop the periodic one, otherwise the
// plugin would never try again while active.
TEST_F(PluginFsmTest, FailedRefreshOnActivationStillArmsTheTimer) {
  reach(FsmState::kInitialized);
  actions_->failures.emplace("refresh_plugin_token", Error("Failed to get plugin token."));
  ASSERT_TRUE(fsm_->dispatch_and_drain(ActivateRequest{}));
  EXPECT_TRUE(fsm_->is_armed(kToken));
  EXPECT_FALSE(fsm_->context().plugin_token->copy().has_value());
  clock_.advance(3480s);
  journal_.clear();
  // The failure set above still applies, so the second attempt, one period later, is logged as an
  // error too.
  ASSERT_TRUE(fsm_->run_due_timers());
  EXPECT_THAT(journal_, ElementsAre("refresh_plugin_token", "ERROR Failed to get plugin token."));
}

TEST_F(PluginFsmTest, DrainHandlesEventsQueuedDuringTheDrain) {
  reach(FsmState::kActive);
  // The route change queues RouteTableChanged, which the same drain handles (and ignores).
  ASSERT_TRUE(fsm_->dispatch_and_drain(route_change()));
  EXPECT_EQ(fsm_->queued_events(), 0u);
  EXPECT_THAT(journal_, ElementsAre("process_route_change 10.3.0.0"));
}

// The token handle exists from the start and only its content is empty, so readers can call copy()
// without checking the pointer.
TEST(PluginFsmContextTest, FreshContextHoldsNothing) {
  const PluginFsmContext ctx;
  EXPECT_FALSE(ctx.route_result.has_value());
  ASSERT_NE(ctx.plugin_token, nullptr);
  EXPECT_FALSE(ctx.plugin_token->copy().has_value());
  EXPECT_FALSE(ctx.tmb_cancellation_token.has_value());
  EXPECT_TRUE(ctx.tracked_endpoints.empty());
}

// Pins the exact texts, which log lines and comparisons elsewhere in these tests depend on.
TEST(PluginFsmTextTest, Names) {
  EXPECT_EQ(InitializeRequest{}.text(), "InitializeRequest");
  EXPECT_EQ(ActivateRequest{}.text(), "ActivateRequest");
  EXPECT_EQ(DeactivateRequest{}.text(), "DeactivateRequest");
  std::vector<std::string_view> names;
  for (const auto& event : all_events()) names.push_back(event_name(event));
  EXPECT_THAT(names, ElementsAre("RouteChangeEvent", "DeleteRouteRequest", "ShutdownRequest",
                                 "RouteTableChanged", "PluginTokenRefreshEvent",
                                 "DeactivateRequest", "InitializeRequest", "AddRouteRequest",
                                 "ShutdownTimerEvent", "ActivateRequest"));
  EXPECT_EQ(dispatch_error_text(DispatchError::kNoTransition), "NoTransition");
  EXPECT_EQ(dispatch_error_text(DispatchError::kQueueOverCapacity), "QueueOverCapacity");
  EXPECT_EQ(dispatch_error_text(DispatchError::kNotSupported), "NotSupported");
  EXPECT_EQ(dispatch_error_text(DispatchError::kTimerNotStarted), "TimerNotStarted");
  std::vector<std::string_view> states;
  // Goes through the numeric codes 0 to 5, so reordering FsmState fails here even if each name
  // still fits its state.
  for (int code = 0; code < 6; ++code) states.push_back(state_text(static_cast<FsmState>(code)));
  EXPECT_THAT(states, ElementsAre("Launched", "Active", "ShuttingDown", "Initialized", "Inactive",
                                  "Fsm::Stopped"));
}

// Equal addresses must hash alike for map lookups to work, while an IPv4 address and its
// IPv6-mapped form must remain two separate keys.
TEST(IpAddressHashTest, EqualAddressesHashAlike) {
  const IpAddressHash hash;
  EXPECT_EQ(hash(ip("2001:db8::1")), hash(ip("2001:db8::1")));
  std::unordered_map<IpAddress, int, IpAddressHash> map;
  map[ip("10.0.0.1")] = 1;
  map[ip("::ffff:10.0.0.1")] = 2;
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace wm::nm
