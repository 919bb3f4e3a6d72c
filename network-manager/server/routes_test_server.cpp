// Serves the Routes service on the address given, to the user ids given, over a state machine
// whose route actions succeed and print what they were asked on standard output:
//   routes_test_server <address> <uid>...
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "network-manager/server/routes.h"
#include "network-manager/server/scripted_route_actions.h"

using namespace wm;
using namespace wm::nm;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: routes_test_server <address> <uid>..." << std::endl;
    return 2;
  }
  std::vector<uint32_t> uids;
  for (int i = 2; i < argc; ++i) uids.push_back(static_cast<uint32_t>(std::stoul(argv[i])));

  auto actions = std::make_unique<nm::testing::ScriptedRouteActions>();
  actions->on_request = [](const std::string& text) { std::cout << text << std::endl; };
  actions->on_terminate = [](int status) { std::exit(status); };
  auto fsm = SharedFsm::make(PluginFsmContext{}, std::move(actions), steady_clock());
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
