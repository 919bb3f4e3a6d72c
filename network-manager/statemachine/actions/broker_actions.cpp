/*
 * Starts and stops the broker task. Starting copies the context's plugin token into latest_token_,
 * saves a stop source in the context and hands the launcher a token callback with the matching
 * stop token; stopping goes through the saved source.
 */
#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

Result<> NetworkManagerActions::start_tmb_server(ActionContext& ctx) {
  const std::string target = actions::target("start_tmb_server");
  WM_LOG(kInfo, target, "Starting TMB server action.");
  latest_token_->set(actions::copy_token(ctx.context()));
  // An earlier source is dropped without being cancelled.
  std::stop_source cancel;
  // Copies of a stop_source share one stop state, so a stop requested on this copy reaches the
  // token given to the launcher.
  ctx.context().tmb_cancellation_token = cancel;
  launch_broker_(
      [this](bool fresh) {
        // A failed fetch leaves latest_token_ as it was, so the callback then returns the previous
        // token again.
        if (fresh) fetch_broker_token();
        return latest_token_->copy();
      },
      cancel.get_token());
  WM_LOG(kInfo, target, "Started TMB Server");
  return {};
}

void NetworkManagerActions::fetch_broker_token() {
  Result<std::string> token = [&] {
    // auth_client_ may only be used under this lock, which ends before the token is stored.
    std::lock_guard lock(auth_mutex_);
    return auth_client_.fetch_token();
  }();
  if (!token) {
    WM_LOG(kWarn, actions::target("start_tmb_server"),
           "Failed to refresh the broker's plugin token: " + token.error().full());
    return;
  }
  latest_token_->set(std::move(*token));
  WM_LOG(kInfo, actions::target("start_tmb_server"), "Refreshed the broker's plugin token");
}

Result<> NetworkManagerActions::stop_tmb_server(ActionContext& ctx) {
  const std::string target = actions::target("stop_tmb_server");
  auto& cancel = ctx.context().tmb_cancellation_token;
  if (!cancel) {
    WM_LOG(kWarn, target, "Requested TMB termination, but no cancellation token found.");
    return {};
  }
  // Only asks: the task notices on its own, and nobody waits for it under the machine's lock.
  cancel->request_stop();
  WM_LOG(kInfo, target, "Initiated termination of TMB server.");
  return {};
}

}  // namespace wm::nm
