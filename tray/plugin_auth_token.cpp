/*
 * Ties the shared token code to this program's plugin id and name and holds the one slot of the
 * process. A token has to be fetched into a slot before metadata built from that slot can carry
 * it.
 */
#include "tray/plugin_auth_token.h"

#include "tray/identity.h"
#include "tray/surface.h"

namespace wm::tray {

desktop::TrayTokenSlot& tray_auth_token() {
  // Never destroyed: stream threads may read it while the process ends.
  static desktop::TrayTokenSlot* const slot = new desktop::TrayTokenSlot(
      [](std::chrono::milliseconds pause) { process_env().sleep(pause); });
  return *slot;
}

bool retrieve_auth_token(desktop::TrayTokenSlot& slot, const std::string& socket_folder,
                         const desktop::Sleep& sleep, std::chrono::milliseconds timeout) {
  return desktop::retrieve_auth_token(
      slot, {socket_folder, {std::string(kPluginId), std::string(kPluginName)}, timeout, sleep});
}

// The slot is captured by reference and read when the metadata is made, not copied beforehand.
tl::expected<desktop::Metadata, grpc::Status> header_interceptor(desktop::TrayTokenSlot& slot) {
  return desktop::header_interceptor({kPluginId, [&slot] { return slot.get_auth_token_sync(); }});
}

}  // namespace wm::tray
