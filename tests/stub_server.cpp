// A server built from the generated Lifecycle stub with the plugin's server settings, so the
// process tests can check what any peer sees of the framework layer. Usage: stub_server ADDRESS
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <iostream>

#include "contracts/grpc_settings.h"
#include "contracts/tessel_plugins.grpc.pb.h"

namespace {

namespace tp = tessel::plugins;

class FixedLifecycle final : public tp::Lifecycle::Service {
  grpc::Status Initialize(grpc::ServerContext*, const tp::InitializeRequest* request,
                          tp::InitializeResponse* response) override {
    response->set_status_code(200);
    response->set_message(std::to_string(request->configuration_json().value().size()));
    return grpc::Status::OK;
  }
  grpc::Status Heartbeat(grpc::ServerContext*, const tp::HeartbeatRequest*,
                         tp::HeartbeatResponse* response) override {
    response->set_status(1);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: stub_server ADDRESS\n";
    return 2;
  }
  FixedLifecycle service;
  grpc::ServerBuilder builder;
  wm::contracts::apply_server_defaults(builder);
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "stub_server: cannot listen on " << argv[1] << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  server->Wait();
}
