#include "desktop/app_handle.h"

#include <mutex>

#include "desktop/json_log.h"

namespace wm::desktop {

namespace {

struct HandleSlot {
  std::mutex mutex;
  std::optional<shell::AppHandle> handle;
};

HandleSlot& slot() {
  // Never destroyed: stream threads may read it while the process ends.
  static HandleSlot* const instance = new HandleSlot;
  return *instance;
}

}  // namespace

void initialize_app_handle(shell::AppHandle handle) {
  log_info("initialize_app_handle function called.");
  std::lock_guard lock(slot().mutex);
  slot().handle = std::move(handle);
}

std::optional<shell::AppHandle> get_app_handle() {
  log_info("get_app_handle function called.");
  std::lock_guard lock(slot().mutex);
  return slot().handle;
}

}  // namespace wm::desktop
