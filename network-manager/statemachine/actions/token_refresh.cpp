#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

Result<> NetworkManagerActions::refresh_plugin_token(ActionContext& ctx) {
  Result<std::string> token = [&] {
    std::lock_guard lock(auth_mutex_);
    return auth_client_.fetch_token();
  }();
  // The fetch's error already reads "Failed to get plugin token."; the old handle stays.
  if (!token) return fail(std::move(token.error()));
  latest_token_->set(*token);
  // A new handle, so copies handed out earlier keep the token they were given.
  ctx.context().plugin_token = std::make_shared<PluginTokenSlot>(std::move(*token));
  WM_LOG(kInfo, actions::target("refresh_plugin_token"), "Refreshed the plugin token");
  return {};
}

}  // namespace wm::nm
