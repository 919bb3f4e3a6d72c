/*
 * Runs the machine's due timers on a fixed schedule until a stop is requested, taking the
 * machine's lock anew for each tick.
 */
#include "network-manager/server/drive_timer_events.h"

#include "plugin-lib/logging.h"

namespace wm::nm {

void drive_all_timers(SharedFsm& fsm) {
  WM_LOG(kInfo, "vosk_qmx_plugin_network_manager::server::drive_timer_events",
         "Drive all fsm timers");
  fsm.with_lock([](PluginFsm& machine) { machine.run_due_timers(); });
}

void run_ticks(std::stop_token stop, const Clock& clock, Clock::duration period,
               const std::function<void()>& tick) {
  auto next = clock.now();
  while (clock.wait_until(stop, next)) {
    tick();
    // Counted from the deadline, not from the wake-up: a tick for 10 that runs at 13 is followed
    // by one at 20, not 23.
    next += period;
  }
}

void drive_timer_events(std::shared_ptr<SharedFsm> fsm, std::stop_token stop, const Clock& clock,
                        Clock::duration period) {
  run_ticks(stop, clock, period, [&fsm] { drive_all_timers(*fsm); });
}

}  // namespace wm::nm
