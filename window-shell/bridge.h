#pragma once

#include <string>

#include "window-shell/dispatcher.h"

namespace wm::shell {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "wm";

// The script injected at document start into the top frame of a window's page: window.__WM__
// with invoke, events, locale, open-link and the window API.
std::string bridge_script(const std::string& window_label);

// The script that hands one event to a page's listeners (none listening: nothing happens).
std::string event_script(const std::string& event, const Json& payload);

}  // namespace wm::shell
