#pragma once

#include "common/result.h"
#include "network-manager/records/route_requests.h"
#include "network-manager/route/route.h"
#include "network-manager/statemachine/events.h"
#include "network-manager/statemachine/plugin_fsm_context.h"

namespace wm::nm {

// What an action may touch: the machine's context and the tail of its event queue.
class ActionContext {
 public:
  ActionContext(PluginFsmContext& context, EventQueue& queue) : context_(context), queue_(queue) {}

  PluginFsmContext& context() { return context_; }
  // Handled in the drain that follows the current input, after the events queued before it.
  void queue_event(PluginFsmEvents event) { queue_.push_back(std::move(event)); }

 private:
  PluginFsmContext& context_;
  EventQueue& queue_;
};

// The machine's actions. Each runs to completion inside the dispatch, under the machine's lock,
// and reports failure as an error value; the machine logs the error's outermost text at ERROR and
// goes on with the next step. Where noted, the machine wraps the error in a text of its own
// before logging, so an implementation returns its own error unchanged there too.
class PluginActions {
 public:
  virtual ~PluginActions() = default;

  // Error's own text is logged: "Failed to get plugin token." from the token fetch.
  virtual Result<> refresh_plugin_token(ActionContext& ctx) = 0;
  // Error's own text is logged: "Failed to list routes." or "Failed to store route table".
  virtual Result<> store_route_table(ActionContext& ctx) = 0;
  // Never fails in practice; an error would be logged with its own text.
  virtual Result<> start_tmb_server(ActionContext& ctx) = 0;
  // Sets route_result itself. The machine logs any error as "Failed to add route.".
  virtual Result<> add_route(ActionContext& ctx, const AddRouteRequest& request) = 0;
  // The machine logs any error as "Failed to enable IPv6 DNS resolution.".
  virtual Result<> enable_ipv6_resolution(ActionContext& ctx, const AddRouteRequest& request) = 0;
  // Sets route_result itself. The machine logs any error as "Failed to delete route.".
  virtual Result<> delete_route(ActionContext& ctx, const DeleteRouteRequest& request) = 0;
  // May queue RouteTableChanged. Error's own text is logged: "Failed to list routes.".
  virtual Result<> process_route_change(ActionContext& ctx, const RouteChange& change) = 0;
  // Never fails in practice; an error would be logged with its own text.
  virtual Result<> stop_tmb_server(ActionContext& ctx) = 0;
  // Error's own text is logged: "Failed to list routes." or
  // "Failed to retrieve original route table.".
  virtual Result<> restore_route_table(ActionContext& ctx) = 0;
  // The machine logs any error as "Failed to disable IPv6 DNS resolution.".
  virtual Result<> disable_ipv6_resolution(ActionContext& ctx) = 0;
  // Ends the process at once with `status`: no clean-up, no task stopped or waited for. The
  // "Terminating..." line logged just before must still reach the log files. Only a test double
  // returns; the machine then stays where it is.
  virtual void terminate_process(int status) = 0;
};

}  // namespace wm::nm
