#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace wm::nm {

// Starts the broker channel's run loop as a task of its own, with the plugin token of that moment
// (or none) and the token that ends it. Returns at once: nobody waits for the task.
using BrokerTaskLauncher =
    std::function<void(std::optional<std::string> plugin_token, std::stop_token cancel)>;

}  // namespace wm::nm
