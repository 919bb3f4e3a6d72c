#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace wm::nm {

// The plugin token for each attempt of the broker task (or none): the latest the plugin has, or
// with `fresh` a newly fetched one, after the broker refused the last as unauthenticated.
using BrokerTokenSource = std::function<std::optional<std::string>(bool fresh)>;

// Starts the broker channel's run loop as a task of its own, with where it gets its plugin token
// and the token that ends it. Returns at once: nobody waits for the task.
using BrokerTaskLauncher = std::function<void(BrokerTokenSource tokens, std::stop_token cancel)>;

}  // namespace wm::nm
