#include "network-manager/statemachine/plugin_fsm.h"

#include <algorithm>
#include <utility>

#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

using namespace std::chrono_literals;

template <class E, size_t I = 0>
constexpr size_t ev() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, PluginFsmEvents>, E>) {
    return I;
  } else {
    return ev<E, I + 1>();
  }
}

enum class Step : uint8_t {
  kRefreshPluginToken,
  kStoreRouteTable,
  kStartTmbServer,
  kProcessRouteChange,
  kDeleteRoute,
  kAddRoute,
  kEnableIpv6Resolution,
  kStopTmbServer,
  kRestoreRouteTable,
  kDisableIpv6Resolution,
  kTerminate,
};

enum class Guard : uint8_t { kNone, kLogAllowed };

// The transition only runs its steps: no exit or entry steps, timers untouched.
constexpr std::optional<FsmState> kStay = std::nullopt;
// The last step ends the process; should it return, the machine stays where it is.
constexpr std::optional<FsmState> kEnd = std::nullopt;

struct Transition {
  FsmState from;
  size_t event;
  Guard guard;
  std::vector<Step> steps;
  std::optional<FsmState> to;
};

using enum FsmState;
using enum Step;

// Every pair missing here is refused with NoTransition. A move into another state runs, in order:
// the old state's exit (cancel its timer), the steps, the new state's entry hook, the state
// change, and the arming of the new state's timer (see states() below).
const std::vector<Transition>& transitions() {
  static const std::vector<Transition> table = {
      // clang-format off
      // from          event                          guard               steps                                                          next
      {kLaunched,     ev<InitializeRequest>(),       Guard::kLogAllowed, {},                                                            kInitialized},
      {kInitialized,  ev<ActivateRequest>(),         Guard::kNone,       {},                                                            kActive},
      {kActive,       ev<RouteChangeEvent>(),        Guard::kNone,       {kProcessRouteChange},                                         kStay},
      {kActive,       ev<DeleteRouteRequest>(),      Guard::kNone,       {kDeleteRoute},                                                kStay},
      {kActive,       ev<RouteTableChanged>(),       Guard::kNone,       {},                                                            kStay},
      {kActive,       ev<PluginTokenRefreshEvent>(), Guard::kNone,       {kRefreshPluginToken},                                         kStay},
      {kActive,       ev<AddRouteRequest>(),         Guard::kNone,       {kAddRoute, kEnableIpv6Resolution},                            kStay},
      {kActive,       ev<DeactivateRequest>(),       Guard::kNone,       {kStopTmbServer, kRestoreRouteTable, kDisableIpv6Resolution},  kInactive},
      {kInactive,     ev<ShutdownRequest>(),         Guard::kNone,       {},                                                            kShuttingDown},
      {kShuttingDown, ev<ShutdownTimerEvent>(),      Guard::kNone,       {kTerminate},                                                  kEnd},
      // clang-format on
  };
  return table;
}

struct StateRow {
  std::string_view text;
  // Run by the entry hook after its "Entered state [..]." line.
  std::vector<Step> entry_steps;
  // Armed on entry, cancelled on exit.
  std::optional<PluginFsmTimers> timer;
};

// Indexed by the state's code, so in declared order.
const StateRow& states(FsmState state) {
  static const std::array<StateRow, 6> table = {{
      // clang-format off
      // text            entry steps                                              timer
      {"Launched",     {},                                                        std::nullopt},
      {"Active",       {kRefreshPluginToken, kStoreRouteTable, kStartTmbServer},  PluginFsmTimers::kTokenRefreshTimer},
      {"ShuttingDown", {},                                                        PluginFsmTimers::kShutdownTimer},
      {"Initialized",  {},                                                        std::nullopt},
      {"Inactive",     {},                                                        std::nullopt},
      {"Fsm::Stopped", {},                                                        std::nullopt},
      // clang-format on
  }};
  return table.at(static_cast<size_t>(state));
}

struct TimerRow {
  TimerKind kind;
  std::chrono::seconds duration;
  bool cancel_on_exit;
  PluginFsmEvents event;
};

// Indexed by the timer's id.
const TimerRow& timers(PluginFsmTimers id) {
  static const std::array<TimerRow, kTimerCount> table = {{
      // clang-format off
      // kind                  duration  cancel on exit  event it queues
      {TimerKind::kRepeating,  3480s,    true,           PluginTokenRefreshEvent{}},
      {TimerKind::kOnce,       10s,      true,           ShutdownTimerEvent{}},
      // clang-format on
  }};
  return table.at(static_cast<size_t>(id));
}

const Transition* find_transition(FsmState from, size_t event) {
  for (const auto& row : transitions()) {
    if (row.from == from && row.event == event) return &row;
  }
  return nullptr;
}

// Runs one step. Where the machine wraps an action's error, the wrapping text is what gets logged.
// `event` is the one that triggered the transition; entry steps take no payload and get none.
Result<> run_step(Step step, PluginActions& actions, ActionContext& ctx,
                  const PluginFsmEvents* event) {
  switch (step) {
    case kRefreshPluginToken:
      return actions.refresh_plugin_token(ctx);
    case kStoreRouteTable:
      return actions.store_route_table(ctx);
    case kStartTmbServer:
      return actions.start_tmb_server(ctx);
    case kProcessRouteChange:
      return actions.process_route_change(ctx, std::get<RouteChangeEvent>(*event).change);
    case kDeleteRoute:
      return with_context(actions.delete_route(ctx, std::get<DeleteRouteRequest>(*event)),
                          "Failed to delete route.");
    case kAddRoute:
      return with_context(actions.add_route(ctx, std::get<AddRouteRequest>(*event)),
                          "Failed to add route.");
    case kEnableIpv6Resolution:
      return with_context(actions.enable_ipv6_resolution(ctx, std::get<AddRouteRequest>(*event)),
                          "Failed to enable IPv6 DNS resolution.");
    case kStopTmbServer:
      return actions.stop_tmb_server(ctx);
    case kRestoreRouteTable:
      return actions.restore_route_table(ctx);
    case kDisableIpv6Resolution:
      return with_context(actions.disable_ipv6_resolution(ctx),
                          "Failed to disable IPv6 DNS resolution.");
    case kTerminate:
      WM_LOG(kInfo, kFsmLogTarget, "Terminating...");
      actions.terminate_process(0);
      return {};
  }
  return {};
}

// Every step runs whatever the previous one returned; a failure is only logged.
void run_steps(const std::vector<Step>& steps, PluginActions& actions, ActionContext ctx,
               const PluginFsmEvents* event) {
  for (Step step : steps) {
    if (auto result = run_step(step, actions, ctx, event); !result) {
      WM_LOG(kError, kFsmLogTarget, result.error().message());
    }
  }
}

}  // namespace

std::string_view state_text(FsmState state) { return states(state).text; }

std::string_view dispatch_error_text(DispatchError error) {
  switch (error) {
    case DispatchError::kNoTransition:
      return "NoTransition";
    case DispatchError::kQueueOverCapacity:
      return "QueueOverCapacity";
    case DispatchError::kNotSupported:
      return "NotSupported";
    case DispatchError::kTimerNotStarted:
      return "TimerNotStarted";
  }
  return "Unknown";
}

PluginFsm::PluginFsm(PluginFsmContext context, std::unique_ptr<PluginActions> actions, Clock& clock)
    : context_(std::move(context)), actions_(std::move(actions)), clock_(clock) {}

DispatchResult PluginFsm::dispatch_event(FsmInput input) {
  struct Visitor {
    PluginFsm& fsm;
    DispatchResult operator()(StartInput) {
      if (fsm.state_ != kStopped) return tl::unexpected(DispatchError::kNoTransition);
      fsm.enter(kLaunched);
      return {};
    }
    DispatchResult operator()(TimerInput timer) { return fsm.dispatch_timer(timer.id); }
    DispatchResult operator()(const EventInput& event) {
      return fsm.dispatch_plain_event(event.event);
    }
  };
  return std::visit(Visitor{*this}, input.value);
}

DispatchResult PluginFsm::dispatch_timer(PluginFsmTimers id) {
  // A signal for a timer that is not armed (cancelled, never armed, or an unknown id) is a
  // success with no effect.
  if (index(id) >= kTimerCount || !armed_[index(id)]) return {};
  queue_.push_back(timers(id).event);
  return {};
}

DispatchResult PluginFsm::dispatch_plain_event(const PluginFsmEvents& event) {
  const Transition* row = find_transition(state_, event.index());
  if (row == nullptr) return tl::unexpected(DispatchError::kNoTransition);
  if (row->guard == Guard::kLogAllowed) WM_LOG(kInfo, kFsmLogTarget, "Transition is allowed");
  if (row->to) {
    if (auto timer = states(state_).timer) cancel(*timer);
  }
  run_steps(row->steps, *actions_, ActionContext(context_, queue_), &event);
  if (row->to) enter(*row->to);
  return {};
}

void PluginFsm::enter(FsmState state) {
  WM_LOG(kInfo, kFsmLogTarget, "Entered state [" + std::string(state_text(state)) + "].");
  run_steps(states(state).entry_steps, *actions_, ActionContext(context_, queue_), nullptr);
  state_ = state;
  if (auto timer = states(state).timer) arm(*timer);
}

void PluginFsm::arm(PluginFsmTimers id) {
  const TimerRow& row = timers(id);
  std::erase_if(timers_, [id](const TimerEntry& entry) { return entry.id == id; });
  timers_.push_back(TimerEntry{id, row.kind, clock_.now(), row.duration});
  armed_[index(id)] = ArmedTimer{id, row.cancel_on_exit};
}

void PluginFsm::cancel(PluginFsmTimers id) {
  auto& armed = armed_[index(id)];
  if (!armed || !armed->cancel_on_exit) return;
  // The pending-repeats slot is left alone: its signals find the timer disarmed.
  std::erase_if(timers_, [id](const TimerEntry& entry) { return entry.id == id; });
  armed.reset();
}

void PluginFsm::drain_events() {
  while (!queue_.empty()) {
    PluginFsmEvents event = std::move(queue_.front());
    queue_.pop_front();
    (void)dispatch_event(EventInput{std::move(event)});
  }
}

DispatchResult PluginFsm::dispatch_and_drain(FsmInput input) {
  auto result = dispatch_event(std::move(input));
  if (result) drain_events();
  return result;
}

DispatchResult PluginFsm::run_due_timers() {
  while (auto due = next_due_timer()) {
    auto result = dispatch_event(TimerInput{*due});
    if (!result) return result;
  }
  drain_events();
  return {};
}

std::string PluginFsm::current_states_text() const {
  return "[" + std::string(state_text(state_)) + "]";
}

std::optional<PluginFsmTimers> PluginFsm::next_due_timer() {
  if (pending_) {
    const PendingRepeats owed = *pending_;
    pending_.reset();
    if (owed.remaining > 1) pending_ = PendingRepeats{owed.id, owed.remaining - 1};
    return owed.id;
  }
  const Clock::time_point now = clock_.now();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // A clock that went backwards counts as no time passed.
    const auto elapsed = std::max(std::chrono::nanoseconds(now - it->start), 0ns);
    if (elapsed < it->duration) continue;
    const PluginFsmTimers id = it->id;
    if (it->kind == TimerKind::kRepeating) {
      const auto periods = static_cast<uint64_t>(elapsed / it->duration);
      if (periods > 1) pending_ = PendingRepeats{id, periods - 1};
      it->start = now;
    } else {
      timers_.erase(it);
    }
    return id;
  }
  return std::nullopt;
}

}  // namespace wm::nm
