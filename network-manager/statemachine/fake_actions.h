#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network-manager/statemachine/plugin_actions.h"

namespace wm::nm::testing {

// Records every action call into a journal shared with the test, and fails those it is told to.
class FakeActions final : public PluginActions {
 public:
  explicit FakeActions(std::vector<std::string>& journal) : journal_(journal) {}

  // The error the named action returns instead of success.
  std::map<std::string, Error> failures;
  // Called with the action's name before it returns; lets a test look at the machine mid-step.
  std::function<void(const std::string&)> on_call;

  Result<> refresh_plugin_token(ActionContext&) override { return call("refresh_plugin_token"); }
  Result<> store_route_table(ActionContext&) override { return call("store_route_table"); }
  Result<> start_tmb_server(ActionContext&) override { return call("start_tmb_server"); }
  Result<> add_route(ActionContext&, const AddRouteRequest& request) override {
    return call("add_route", request.destination);
  }
  Result<> enable_ipv6_resolution(ActionContext&, const AddRouteRequest& request) override {
    return call("enable_ipv6_resolution", request.destination);
  }
  Result<> delete_route(ActionContext&, const DeleteRouteRequest& request) override {
    return call("delete_route", request.destination);
  }
  Result<> process_route_change(ActionContext& ctx, const RouteChange& change) override {
    ctx.queue_event(RouteTableChanged{});
    return call("process_route_change", change.route.destination.to_string());
  }
  Result<> stop_tmb_server(ActionContext&) override { return call("stop_tmb_server"); }
  Result<> restore_route_table(ActionContext&) override { return call("restore_route_table"); }
  Result<> disable_ipv6_resolution(ActionContext&) override {
    return call("disable_ipv6_resolution");
  }
  void terminate_process(int status) override {
    (void)call("terminate_process", std::to_string(status));
  }

 private:
  Result<> call(const std::string& name, const std::string& argument = "") {
    journal_.push_back(argument.empty() ? name : name + " " + argument);
    if (on_call) on_call(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return {};
  }

  std::vector<std::string>& journal_;
};

}  // namespace wm::nm::testing
