/*
 * Turns shell answers into named events for the page: the public emit functions build a JSON
 * payload and hand it to one shared helper, which logs the call, looks up the app handle and
 * emits. Connection statuses go through connection_status_json, the other payloads are plain
 * strings. A missing handle or a failed send comes back in the Result, and the line with the
 * payload is logged only after a send that worked.
 */
#include "main-window/page_events.h"

#include "common/text_form.h"
#include "desktop/app_handle.h"
#include "desktop/json_log.h"
#include "desktop/stream_core.h"

namespace wm::main_window {

using desktop::log_info;

shell::Json connection_status_json(const ConnectionStatusResponse& response) {
  shell::Json out = shell::Json::object();
  // Reading an unset submessage gives protobuf's default instance, so without this check an absent
  // status would look like a present one with default values.
  if (!response.has_ozta_plugin_status()) {
    out["ozta_plugin_status"] = nullptr;
    return out;
  }
  const auto& status = response.ozta_plugin_status();
  shell::Json plugin = shell::Json::object();
  plugin["overall_connection_status"] = static_cast<int32_t>(status.overall_connection_status());
  // Made as an array before the loop, so an empty list still comes out as [] and not as null.
  shell::Json connections = shell::Json::array();
  for (const auto& connection : status.qevo_connections()) {
    shell::Json item = shell::Json::object();
    item["qevo_id"] = connection.qevo_id();
    item["region"] = connection.region();
    item["qevo_connection_status"] = static_cast<int32_t>(connection.qevo_connection_status());
    connections.push_back(std::move(item));
  }
  plugin["qevo_connections"] = std::move(connections);
  out["ozta_plugin_status"] = std::move(plugin);
  return out;
}

ConnectionStatusResponse connecting_status() {
  ConnectionStatusResponse response;
  response.mutable_ozta_plugin_status()->set_overall_connection_status(tessel::shared::Connecting);
  return response;
}

namespace {

// `payload_text` is the payload's log form; it is made only once the event is out.
template <class MakeText>
Result<void> emit(std::string_view emitter, const std::string& event, const shell::Json& payload,
                  MakeText&& log_text) {
  log_info(std::string(emitter) + " function called.");
  auto handle = desktop::get_app_handle();
  if (!handle) return fail("no application handle available");
  // Leaves before log_text runs, so a failed send logs no payload.
  if (auto sent = handle->emit(event, payload); !sent) return sent;
  log_info("Emitted " + event + log_text());
  return {};
}

// The JSON value copies the text, and the lambda may hold it by reference because emit calls it
// before returning.
Result<void> emit_text(std::string_view emitter, const std::string& event, std::string text) {
  return emit(emitter, event, shell::Json(text),
              [&] { return " event with payload " + wm::quoted(text); });
}

}  // namespace

Result<void> emit_connection_status_update(ConnectionStatusResponse response) {
  return emit("emit_connection_status_update", "connection_status_update",
              connection_status_json(response),
              [&] { return " event with payload " + desktop::debug_text(response); });
}

Result<void> emit_auth_status_update(std::string status) {
  return emit_text("emit_auth_status_update", "auth_status_update", std::move(status));
}

Result<void> emit_archive_generation_status_update(std::string status) {
  return emit_text("emit_archive_generation_status_update", "archive_generation_status_update",
                   std::move(status));
}

Result<void> emit_error_message(std::string error) {
  return emit_text("emit_error_message", "error_message_event", std::move(error));
}

Result<void> emit_open_auth_link(std::string link) {
  // The page gets the link unchanged; the log line shows what link_text makes of it.
  return emit("emit_open_auth_link", "open_auth_link", shell::Json(link),
              [&] { return " event with link: " + wm::quoted(shell::link_text(link)); });
}

}  // namespace wm::main_window
