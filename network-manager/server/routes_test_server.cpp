// Serves the Routes service on the address given, to the user ids given, over a state machine
// whose route actions succeed and print what they were asked on standard output:
//   routes_test_server <address> <uid>...
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "network-manager/server/routes.h"

namespace {

using namespace wm;
using namespace wm::nm;

class PrintingActions final : public PluginActions {
 public:
  Result<> add_route(ActionContext& ctx, const AddRouteRequest& request) override {
    std::cout << request.text() << std::endl;
    ctx.context().route_result = Result<>();
    return {};
  }
  Result<> delete_route(ActionContext& ctx, const DeleteRouteRequest& request) override {
    std::cout << request.text() << std::endl;
    ctx.context().route_result = Result<>();
    return {};
  }
  Result<> refresh_plugin_token(ActionContext&) override { return {}; }
  Result<> store_route_table(ActionContext&) override { return {}; }
  Result<> start_tmb_server(ActionContext&) override { return {}; }
  Result<> enable_ipv6_resolution(ActionContext&, const AddRouteRequest&) override { return {}; }
  Result<> process_route_change(ActionContext&, const RouteChange&) override { return {}; }
  Result<> stop_tmb_server(ActionContext&) override { return {}; }
  Result<> restore_route_table(ActionContext&) override { return {}; }
  Result<> disable_ipv6_resolution(ActionContext&) override { return {}; }
  void terminate_process(int status) override { std::exit(status); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: routes_test_server <address> <uid>..." << std::endl;
    return 2;
  }
  std::vector<uint32_t> uids;
  for (int i = 2; i < argc; ++i) uids.push_back(static_cast<uint32_t>(std::stoul(argv[i])));

  auto fsm =
      SharedFsm::make(PluginFsmContext{}, std::make_unique<PrintingActions>(), steady_clock());
  for (FsmInput input :
       {FsmInput(StartInput{}), FsmInput(InitializeRequest{}), FsmInput(ActivateRequest{})}) {
    if (!fsm->dispatch_and_drain(std::move(input))) return 3;
  }
  auto served = run_routes_server(fsm, argv[1], std::move(uids));
  if (!served) {
    std::cerr << "error: " << served.error().message() << std::endl;
    return 1;
  }
  return 0;
}
