#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

inline constexpr std::chrono::seconds kTimerDrivePeriod{10};

// One tick: feeds every due timer to the machine, then drains its queue, all under one lock.
void drive_all_timers(SharedFsm& fsm);

// Ticks every `period`, the first at once, until `stop` is requested. Ticks missed while a tick
// waited for the lock follow at once, and the schedule keeps its original phase.
void drive_timer_events(std::shared_ptr<SharedFsm> fsm, std::stop_token stop,
                        std::chrono::steady_clock::duration period = kTimerDrivePeriod);

}  // namespace wm::nm
