#pragma once

#include <string>

#include "desktop/auth_token.h"
#include "desktop/platform.h"

namespace wm::tray {

inline constexpr std::string_view kPluginName = "Wendmere Client Tray";

// TRAY_AUTH_TOKEN: the token of the latest GetPluginToken call, "" before the first.
desktop::TrayTokenSlot& tray_auth_token();

// Fetches a new token into `slot`; the shell is asked again every second until it hands one out.
// False when the calling thread was stopped first.
bool retrieve_auth_token(desktop::TrayTokenSlot& slot, const std::string& socket_folder,
                         const desktop::Sleep& sleep,
                         std::chrono::milliseconds timeout = desktop::kAnswerTimeout);

// The tray's metadata of every stream call: its plugin id, the token read from `slot`, the
// process's user id.
tl::expected<desktop::Metadata, grpc::Status> header_interceptor(desktop::TrayTokenSlot& slot);

}  // namespace wm::tray
