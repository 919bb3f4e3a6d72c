#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/platform.h"
#include "desktop/tessel_shell_ui.pb.h"

namespace wm::tray {

using ShellRequest = tessel::shell::ShellCommunicationChannelRequest;
// The shell stream's add_message: queues with retry and returns when queued or dropped.
using AddShellMessage = std::function<void(const ShellRequest&)>;

// The user's desktop folder as lossy text, or the empty text (the tray's entry lines).
std::string user_desktop_directory(std::optional<std::string> home = desktop::home_folder());

// The request that asks the shell for a support archive of `log_source`, put into
// `destination`: the tray's plugin id, a present empty token and the process's user id.
ShellRequest archive_request(const std::string& destination, const std::string& log_source);

// Queues the request through `add_message`; the closing line comes even when it gave up.
void send_archive_generate_initiate_message(const std::string& destination,
                                            const std::string& log_source,
                                            const AddShellMessage& add_message);

// The archive item's click: takes the desktop and the log folder now and queues the request
// from a thread of its own, so the caller (the main thread) returns at once.
void request_support_archive(AddShellMessage add_message,
                             std::optional<std::string> home = desktop::home_folder());

}  // namespace wm::tray
