#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "network-manager/statemachine/plugin_actions.h"

namespace wm::nm::testing {

// Route actions that set route_result as they are told and record the requests they get; every
// other action does nothing and succeeds.
class ScriptedRouteActions final : public PluginActions {
 public:
  // What an add or a delete sets as route_result and returns; none leaves route_result alone.
  std::optional<Result<>> add_outcome = Result<>();
  std::optional<Result<>> delete_outcome = Result<>();
  std::vector<AddRouteRequest> added;
  std::vector<DeleteRouteRequest> deleted;
  // Sees the text form of each route request as it arrives.
  std::function<void(const std::string&)> on_request;
  // Runs on terminate_process; without it the process goes on.
  std::function<void(int)> on_terminate;

  Result<> add_route(ActionContext& ctx, const AddRouteRequest& request) override {
    if (on_request) on_request(request.text());
    added.push_back(request);
    return settle(ctx, add_outcome);
  }
  Result<> delete_route(ActionContext& ctx, const DeleteRouteRequest& request) override {
    if (on_request) on_request(request.text());
    deleted.push_back(request);
    return settle(ctx, delete_outcome);
  }
  Result<> refresh_plugin_token(ActionContext&) override { return {}; }
  Result<> store_route_table(ActionContext&) override { return {}; }
  Result<> start_tmb_server(ActionContext&) override { return {}; }
  Result<> enable_ipv6_resolution(ActionContext&, const AddRouteRequest&) override { return {}; }
  Result<> process_route_change(ActionContext&, const RouteChange&) override { return {}; }
  Result<> stop_tmb_server(ActionContext&) override { return {}; }
  Result<> restore_route_table(ActionContext&) override { return {}; }
  Result<> disable_ipv6_resolution(ActionContext&) override { return {}; }
  void terminate_process(int status) override {
    if (on_terminate) on_terminate(status);
  }

 private:
  static Result<> settle(ActionContext& ctx, const std::optional<Result<>>& outcome) {
    if (outcome) ctx.context().route_result = *outcome;
    return outcome.value_or(Result<>());
  }
};

}  // namespace wm::nm::testing
