// The smallest gRPC server of the same kind as the daemon's: one service without any method
// implemented, on a Unix socket and on a TCP address, with the same server settings.
//
//   empty_grpc_server <unix socket path> <host:port>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "contracts/grpc_settings.h"
#include "contracts/tessel_plugins.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: empty_grpc_server <unix socket path> <host:port>\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tessel::plugins::Lifecycle::Service unimplemented;
  grpc::ServerBuilder builder;
  wm::contracts::apply_server_defaults(builder);
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.AddListeningPort(argv[2], grpc::InsecureServerCredentials());
  builder.RegisterService(&unimplemented);
  const auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "empty_grpc_server: cannot listen\n");
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->Shutdown();
  return 0;
}
