// The shell's responses on the tray's stream: any bytes either fail to parse or are shown (state,
// notification, support archive) or refused with an error text, never a crash; the icon only
// ever shows one of the four states.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/auth_token.h"
#include "tray/fuzz_env.h"
#include "tray/shell_stream_manager.h"
#include "tray/tray_menu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::tray;
  // The parser's complaint about every bad string would swamp the run's own output.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  static FuzzTray& tray = fuzz_tray();
  // Never opened: only its handling of one response is under test.
  static auto* const token = new wm::desktop::TrayTokenSlot;
  static auto* const manager = new ShellStreamManager(tray.env, *token);
  ShellResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto error = manager->handle_stream_message(response);
  const bool taken = response.has_connection_status_response() ||
                     response.has_notification_message() ||
                     response.has_archive_generate_status_message();
  if (taken == error.has_value()) std::abort();
  const Status shown = tray.env.current_status->status;
  if (!tray.surface->icon.empty() && tray.surface->icon != state_icon(shown)) std::abort();
  return 0;
}
