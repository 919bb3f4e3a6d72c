// The stand-in shell: serves the shell's auth and storage services on the shell socket, and the
// message broker on the broker socket, so the plugin can be run and tested without the real shell.
//
//   standin-shell [--socket-folder DIR] [--storage FILE] [--call-log FILE]
//                 [--broker-script FILE] [--broker-replies FILE]
//
// Prints "listening" on standard output when it serves; stops on SIGTERM or SIGINT.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "contracts/grpc_settings.h"
#include "plugin-lib/filesystem.h"
#include "tools/standin_shell/broker_service.h"
#include "tools/standin_shell/shell_services.h"
#include "tools/standin_shell/shell_state.h"

namespace {

constexpr std::string_view kSocketName = "wendmereclient-shell.sock";
constexpr std::string_view kBrokerSocketName = "wendmereclient-messagebroker.sock";

constexpr std::string_view kHelp = R"(usage: standin-shell [options]

Serves tessel.shell.AuthService and tessel.shell.StorageService on
<folder>wendmereclient-shell.sock and tessel.message_broker.TesselMessageBroker
(ReceiveChannel) on <folder>wendmereclient-messagebroker.sock. Prints "listening"
once both serve; stops on SIGTERM or SIGINT.

  --socket-folder DIR    folder of both sockets, ending in "/" (default: the
                         root socket folder)
  --storage FILE         storage as one JSON file (default: in the folder)
  --call-log FILE        one JSON line per call: method, authority and the
                         "authorization" shown as "Bearer token#N", never the
                         token itself
  --broker-script FILE   JSON lines of broker messages to send to the plugin's
                         stream, in order, each once; lines appended to FILE
                         while running are sent too (e.g. echo '{..}' >> FILE).
                         A line is an object of texts:
                           {"message_id":"1","origin_id":"app",
                            "type":"ADD_ROUTE_REQUEST","payload":"{..}"}
                         optional: "version", "timestamp", "additional_metadata",
                         "kind": "synchronous" (default), "subscription" (with
                         "topic") or "empty" (no message inside)
  --broker-replies FILE  one JSON line per reply received: message_id, version,
                         type, additional_metadata, payload, error_info
  --help                 this text

The broker admits a stream only with "authorization: Bearer <token>" for a token
this shell issued.
)";

int usage() {
  std::cerr << kHelp;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder(wm::plugin::kSocketFolder);
  std::string storage;
  std::string call_log;
  wm::tools::BrokerServiceOptions broker_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--socket-folder") {
      folder = argv[++i];
    } else if (arg == "--storage") {
      storage = argv[++i];
    } else if (arg == "--call-log") {
      call_log = argv[++i];
    } else if (arg == "--broker-script") {
      broker_options.script_path = argv[++i];
    } else if (arg == "--broker-replies") {
      broker_options.replies_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (storage.empty()) storage = folder + "standin-shell-storage.json";

  // Signals are taken by sigwait below, not by whichever thread gRPC happens to run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = wm::tools::ShellState::open(storage, call_log);
  if (!state) {
    std::cerr << "standin-shell: " << state.error().full() << "\n";
    return 1;
  }
  auto services = wm::tools::make_shell_services(**state);

  const std::string address = "unix:" + folder + std::string(kSocketName);
  grpc::ServerBuilder builder;
  wm::contracts::apply_server_defaults(builder);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  for (const auto& service : services) builder.RegisterService(service.get());
  const auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "standin-shell: cannot listen on " << address << "\n";
    return 1;
  }
  wm::tools::BrokerService broker(**state, broker_options);
  const std::string broker_address = "unix:" + folder + std::string(kBrokerSocketName);
  grpc::ServerBuilder broker_builder;
  wm::contracts::apply_server_defaults(broker_builder);
  broker_builder.AddListeningPort(broker_address, grpc::InsecureServerCredentials());
  broker_builder.RegisterService(&broker);
  const auto broker_server = broker_builder.BuildAndStart();
  if (!broker_server) {
    std::cerr << "standin-shell: cannot listen on " << broker_address << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Calls still open are cancelled rather than waited for: a stop must be prompt.
  broker.shutdown();
  broker_server->Shutdown(std::chrono::system_clock::now());
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
