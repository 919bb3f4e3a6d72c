#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "main-window/stream_manager.h"
#include "window-shell/dispatcher.h"

namespace wm::main_window {

// The shell commands: each queues one request through `manager` and returns once add_message
// has returned (queued or given up). Only the sign-in with a token can fail.
Result<void> send_magic_string_to_shell(StreamManager& manager, const std::string& token);
void send_local_auth_request_to_shell(StreamManager& manager);
void send_connection_status_request(StreamManager& manager);
void send_auth_status_request(StreamManager& manager);
void send_initial_system_check_request(StreamManager& manager);
void send_disconnect_request_to_shell(StreamManager& manager);
void send_archive_generate_initiate_message(StreamManager& manager);

// Runs a command body off the main thread.
using Spawn = std::function<void(std::function<void()>)>;
void spawn_detached(std::function<void()> task);

// The page commands by name: "log_from_js" answered at once, the shell commands each as a
// spawned task that answers when its body is done. Other names are the dispatcher's to refuse.
std::vector<std::pair<std::string, shell::CommandHandler>> page_commands(
    StreamManager& manager, Spawn spawn = spawn_detached);

}  // namespace wm::main_window
