#pragma once

#include <string>

#include "common/result.h"
#include "desktop/tessel_shell_ui.pb.h"
#include "window-shell/dispatcher.h"

namespace wm::main_window {

using ConnectionStatusResponse = tessel::shell::ConnectionStatusResponse;

// The page's form of a connection status: snake_case keys in field order, enums as their raw
// numbers, "ozta_plugin_status" null when absent, "qevo_connections" always an array.
shell::Json connection_status_json(const ConnectionStatusResponse& response);

// Overall status Connecting with no regions: what the page shows while a stream or a sign-in is
// under way.
ConnectionStatusResponse connecting_status();

// The five events to every window. Each fails with "no application handle available" before
// setup; callers drop the error.
Result<void> emit_connection_status_update(ConnectionStatusResponse response);
Result<void> emit_auth_status_update(std::string status);
Result<void> emit_archive_generation_status_update(std::string status);
Result<void> emit_error_message(std::string error);
Result<void> emit_open_auth_link(std::string link);

}  // namespace wm::main_window
