#include "network-manager/server/drive_timer_events.h"

#include <condition_variable>
#include <mutex>

#include "plugin-lib/logging.h"

namespace wm::nm {

void drive_all_timers(SharedFsm& fsm) {
  WM_LOG(kInfo, "vosk_qmx_plugin_network_manager::server::drive_timer_events",
         "Drive all fsm timers");
  fsm.with_lock([](PluginFsm& machine) { machine.run_due_timers(); });
}

void drive_timer_events(std::shared_ptr<SharedFsm> fsm, std::stop_token stop,
                        std::chrono::steady_clock::duration period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    drive_all_timers(*fsm);
    next += period;
  }
}

}  // namespace wm::nm
