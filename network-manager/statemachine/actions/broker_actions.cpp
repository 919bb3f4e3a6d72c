#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

Result<> NetworkManagerActions::start_tmb_server(ActionContext& ctx) {
  const std::string target = actions::target("start_tmb_server");
  WM_LOG(kInfo, target, "Starting TMB server action.");
  // The task keeps this copy for its life: later refreshes do not reach it.
  std::optional<std::string> token = actions::copy_token(ctx.context());
  // An earlier source is dropped without being cancelled.
  std::stop_source cancel;
  ctx.context().tmb_cancellation_token = cancel;
  launch_broker_(std::move(token), cancel.get_token());
  WM_LOG(kInfo, target, "Started TMB Server");
  return {};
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
