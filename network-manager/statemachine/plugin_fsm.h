#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>
#include <vector>

#include "network-manager/statemachine/clock.h"
#include "network-manager/statemachine/events.h"
#include "network-manager/statemachine/plugin_actions.h"
#include "network-manager/statemachine/plugin_fsm_context.h"

namespace wm::nm {

inline constexpr std::string_view kFsmLogTarget = "vosk_qmx_plugin_network_manager::statemachine";

// In declared order; the codes stay inside the machine, callers see current_states_text().
enum class FsmState : uint8_t {
  kLaunched,
  kActive,
  kShuttingDown,
  kInitialized,
  kInactive,
  kStopped,
};
// "Launched", "Active", ..., "Fsm::Stopped"
std::string_view state_text(FsmState state);

enum class PluginFsmTimers : uint8_t {
  kTokenRefreshTimer = 0,
  kShutdownTimer = 1,
};
inline constexpr size_t kTimerCount = 2;

enum class TimerKind : uint8_t { kOnce, kRepeating };

// Present while its timer is armed.
struct ArmedTimer {
  PluginFsmTimers id;
  bool cancel_on_exit = true;
};

// One entry of the list the timer driver polls.
struct TimerEntry {
  PluginFsmTimers id;
  TimerKind kind;
  Clock::time_point start;
  std::chrono::nanoseconds duration;
};

// Further signals owed for a repeating timer found several periods overdue.
struct PendingRepeats {
  PluginFsmTimers id;
  uint64_t remaining;
};

enum class DispatchError : uint8_t {
  kNoTransition,
  // The three below are never produced; callers keep a branch for them all the same.
  kQueueOverCapacity,
  kNotSupported,
  kTimerNotStarted,
};
// "NoTransition", "QueueOverCapacity", "NotSupported", "TimerNotStarted"
std::string_view dispatch_error_text(DispatchError error);

using DispatchResult = tl::expected<void, DispatchError>;

// The start signal, sent once by start-up.
struct StartInput {};
// A due timer, sent by the timer driver.
struct TimerInput {
  PluginFsmTimers id;
};
// One event from a lifecycle call, a Routes handler, the route listener or the queue.
struct EventInput {
  PluginFsmEvents event;
};

template <class T, class Variant>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<T, Ts> + ...) == 1> {};

template <class T>
concept PluginFsmEvent = IsAlternative<T, PluginFsmEvents>::value;

// The argument of dispatch_event. Any single event converts to it directly.
struct FsmInput {
  std::variant<StartInput, TimerInput, EventInput> value;

  FsmInput(StartInput start) : value(start) {}
  FsmInput(TimerInput timer) : value(timer) {}
  FsmInput(EventInput event) : value(std::move(event)) {}
  FsmInput(PluginFsmEvents event) : value(EventInput{std::move(event)}) {}
  template <PluginFsmEvent E>
  FsmInput(E event) : value(EventInput{PluginFsmEvents(std::move(event))}) {}
};

// The plugin's lifecycle state machine. Synchronous: an input is handled completely, actions
// included, before dispatch_event returns; events raised meanwhile wait in the queue for
// drain_events. Not thread-safe: callers serialise through SharedFsm.
class PluginFsm {
 public:
  // Starts in Fsm::Stopped with no timer armed and an empty queue. `clock` must outlive the
  // machine.
  PluginFsm(PluginFsmContext context, std::unique_ptr<PluginActions> actions, Clock& clock);

  PluginFsm(const PluginFsm&) = delete;
  PluginFsm& operator=(const PluginFsm&) = delete;

  // Handles one input completely. Only kNoTransition is ever returned; it changes nothing.
  DispatchResult dispatch_event(FsmInput input);
  // Dispatches queued events, oldest first, until the queue is empty, including events queued
  // during the drain. Their results are discarded.
  void drain_events();
  // The usual caller sequence under the lock: dispatch, and drain only when that succeeded.
  DispatchResult dispatch_and_drain(FsmInput input);
  // The timer driver's sequence under the lock: feed every due timer, then drain once.
  DispatchResult run_due_timers();

  // One region, so exactly one state.
  std::vector<FsmState> current_states() const { return {state_}; }
  // "[Active]"
  std::string current_states_text() const;

  // The next due timer, advancing the timer list; none when nothing is due.
  std::optional<PluginFsmTimers> next_due_timer();

  bool is_armed(PluginFsmTimers id) const {
    return index(id) < kTimerCount && armed_[index(id)].has_value();
  }
  size_t queued_events() const { return queue_.size(); }

  PluginFsmContext& context() { return context_; }
  const PluginFsmContext& context() const { return context_; }
  PluginActions& actions() { return *actions_; }

 private:
  static size_t index(PluginFsmTimers id) { return static_cast<size_t>(id); }

  DispatchResult dispatch_timer(PluginFsmTimers id);
  DispatchResult dispatch_plain_event(const PluginFsmEvents& event);
  void enter(FsmState state);
  void arm(PluginFsmTimers id);
  void cancel(PluginFsmTimers id);

  // Field order follows the machine record: context, armed timers, state, queue, timer list.
  PluginFsmContext context_;
  std::array<std::optional<ArmedTimer>, kTimerCount> armed_;
  FsmState state_ = FsmState::kStopped;
  EventQueue queue_;
  std::vector<TimerEntry> timers_;
  std::optional<PendingRepeats> pending_;

  std::unique_ptr<PluginActions> actions_;
  Clock& clock_;
};

}  // namespace wm::nm
