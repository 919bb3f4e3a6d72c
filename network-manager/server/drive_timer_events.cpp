#include "network-manager/server/drive_timer_events.h"

#include "common/stop_wait.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

void drive_all_timers(SharedFsm& fsm) {
  WM_LOG(kInfo, "vosk_qmx_plugin_network_manager::server::drive_timer_events",
         "Drive all fsm timers");
  fsm.with_lock([](PluginFsm& machine) { machine.run_due_timers(); });
}

void drive_timer_events(std::shared_ptr<SharedFsm> fsm, std::stop_token stop,
                        std::chrono::steady_clock::duration period) {
  auto next = std::chrono::steady_clock::now();
  while (wm::sleep_until(stop, next)) {
    drive_all_timers(*fsm);
    next += period;
  }
}

}  // namespace wm::nm
