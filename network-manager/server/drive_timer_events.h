#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "network-manager/statemachine/clock.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

inline constexpr std::chrono::seconds kTimerDrivePeriod{10};

// One tick: feeds every due timer to the machine, then drains its queue, all under one lock.
void drive_all_timers(SharedFsm& fsm);

// Runs `tick` every `period` of `clock`, the first at once, until `stop` is requested. Ticks
// missed while a tick ran (or waited for the lock) follow at once, and the schedule keeps its
// original phase.
void run_ticks(std::stop_token stop, const Clock& clock, Clock::duration period,
               const std::function<void()>& tick);

// Drives the machine's timers on that schedule.
void drive_timer_events(std::shared_ptr<SharedFsm> fsm, std::stop_token stop, const Clock& clock,
                        Clock::duration period = kTimerDrivePeriod);

}  // namespace wm::nm
