// Shell responses arrive on the per-user socket: any bytes either fail to parse or become a page
// event or an error text, never a crash; a connection status always has its page form.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "main-window/page_events.h"
#include "main-window/stream_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser's complaint about every bad string would swamp the run's own output.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  // Never opened: only its handling of one response is under test.
  static wm::main_window::StreamManager* const manager = new wm::main_window::StreamManager;
  wm::main_window::Response response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  (void)manager->handle_stream_message(response);
  if (response.has_connection_status_response()) {
    const auto json =
        wm::main_window::connection_status_json(response.connection_status_response());
    if (!json.contains("qevo_connections") && !json.contains("ozta_plugin_status")) std::abort();
    (void)json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
