// The stand-in shell: serves the shell's auth and storage services on the shell socket, and the
// message broker on the broker socket, so the plugin can be run and tested without the real shell.
//
//   standin-shell [--socket-folder DIR] [--storage FILE] [--call-log FILE]
//                 [--broker-script FILE] [--broker-replies FILE] [per-user options]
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
#include "desktop/tessel_shell_ui.pb.h"
#include "desktop/tessel_user_message_broker.pb.h"
#include "plugin-lib/filesystem.h"
#include "tools/standin_shell/broker_service.h"
#include "tools/standin_shell/shell_services.h"
#include "tools/standin_shell/shell_state.h"
#include "tools/standin_shell/user_services.h"

namespace {

// Socket names are appended to the folder without a separator, so a folder must end in "/":
// "/tmp/x/" gives "/tmp/x/wendmereclient-shell.sock", while "/tmp/x" would give
// "/tmp/xwendmereclient-shell.sock".
constexpr std::string_view kSocketName = "wendmereclient-shell.sock";
constexpr std::string_view kBrokerSocketName = "wendmereclient-messagebroker.sock";
// The "user-" prefix keeps the per-user sockets distinct even when both folder options name the
// same directory.
constexpr std::string_view kUserSocketName = "user-wendmereclient-shell.sock";
constexpr std::string_view kUserBrokerSocketName = "user-wendmereclient-messagebroker.sock";
constexpr std::string_view kUserSocketFolder = "/Library/Application Support/Wendmere Client/User/";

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

The per-user side, for the desktop programs, in the per-user socket folder:
tessel.user.shell.AuthService (GetPluginToken) and the scripted stream
tessel.shell.UserInterface/ShellCommunicationChannel on
<user folder>user-wendmereclient-shell.sock, and the scripted stream
tessel.user.message_broker.TesselMessageBroker/ReceiveChannel on
<user folder>user-wendmereclient-messagebroker.sock.

  --user-socket-folder DIR  folder of the per-user sockets, ending in "/"
                         (default: "/Library/Application Support/Wendmere
                         Client/User/")
  --refuse-tokens        answer GetPluginToken with UNAVAILABLE
  --token-delay-ms N     answer GetPluginToken N ms late
  --ui-script FILE       JSON lines of actions for the UserInterface streams,
  --user-broker-script FILE  ... and for the per-user broker's streams; each
                         action is taken once, in order, by the stream open
                         at the time (lines appended while running too):
                           {"send": {..}}      a response in protobuf JSON
                                               (e.g. {"errorMessage":
                                               {"error":"NoInternetConnection"}})
                           {"send_all": {..}}  a response to every stream
                                               open when it is taken (each
                                               in order with its actions)
                           {"send_hex": "32.."} raw response bytes
                           {"await": "field"}  wait until the stream has
                                               received a request with that
                                               field (e.g. "auth_status_request")
                           {"end": true}       end the stream with OK
                           {"abort": "text"}   end it with ABORTED
                           {"reject": "text"}  refuse the next stream in its
                                               headers (UNAUTHENTICATED)
                           {"silent": true}    the next stream sends no headers
  --ui-record FILE       one JSON line per stream (method, authority, metadata
  --user-broker-record FILE  with the token as "Bearer token#N") and per
                         request or reply received (protobuf JSON)
  --help                 this text

The broker admits a stream only with "authorization: Bearer <token>" for a token
this shell issued; the token calls are in the call log.
)";

// The help goes to standard error here, so a script waiting for "listening" on standard output
// never reads it by mistake. Code 2 marks a bad command line; a state that cannot be opened or a
// socket that cannot be served returns 1.
int usage() {
  std::cerr << kHelp;
  return 2;
}

}  // namespace

// Reads the options, opens one state, starts four servers over it and sleeps until a stop signal.
// Each service is declared before the server that uses it, so leaving main at any point destroys
// the server first. That also covers the early returns, where servers already started are stopped
// by their destructors.
int main(int argc, char** argv) {
  std::string folder(wm::plugin::kSocketFolder);
  std::string storage;
  std::string call_log;
  wm::tools::BrokerServiceOptions broker_options;
  std::string user_folder(kUserSocketFolder);
  wm::tools::UserAuthOptions auth_options;
  std::string ui_script, ui_record, user_broker_script, user_broker_record;
  // Options without a value are handled first and continue; the others take the next argument
  // through ++i, which also makes the loop skip it. A repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (arg == "--refuse-tokens") {
      auth_options.refuse = true;
      continue;
    }
    // From here on an option needs a value. With argc 2 and only "--storage" given, i is 1 and 1 +
    // 1 >= 2, so the usage is shown instead of reading past the last argument. An unknown option
    // in last place ends here too.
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
    } else if (arg == "--user-socket-folder") {
      user_folder = argv[++i];
    } else if (arg == "--token-delay-ms") {
      auth_options.delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--ui-script") {
      ui_script = argv[++i];
    } else if (arg == "--ui-record") {
      ui_record = argv[++i];
    } else if (arg == "--user-broker-script") {
      user_broker_script = argv[++i];
    } else if (arg == "--user-broker-record") {
      user_broker_record = argv[++i];
    } else {
      return usage();
    }
  }
  // Done after the loop because the default depends on the final folder, wherever --socket-folder
  // stands on the command line. With the folder "/tmp/x/" the storage becomes
  // "/tmp/x/standin-shell-storage.json".
  if (storage.empty()) storage = folder + "standin-shell-storage.json";

  // Signals are taken by sigwait below, not by whichever thread gRPC happens to run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // This must come before the first server starts, because a new thread inherits the signal mask
  // of the thread that creates it. A thread started earlier would leave the signals unblocked, and
  // SIGTERM could then end the process by its default action, without the shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = wm::tools::ShellState::open(storage, call_log);
  if (!state) {
    std::cerr << "standin-shell: " << state.error().full() << "\n";
    return 1;
  }
  // The services keep a reference to the state, so it has to outlive them; both live until main
  // returns.
  auto services = wm::tools::make_shell_services(**state);

  const std::string address = "unix:" + folder + std::string(kSocketName);
  grpc::ServerBuilder builder;
  // All four builders get the same defaults before their port and services are added.
  wm::contracts::apply_server_defaults(builder);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  // The builder takes plain pointers and no ownership, so the vector must stay alive and unchanged
  // while the server runs.
  for (const auto& service : services) builder.RegisterService(service.get());
  const auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "standin-shell: cannot listen on " << address << "\n";
    return 1;
  }
  // The broker gets the same state as the auth service, because it admits only tokens that this
  // state has issued. With a state of its own it would know none of them.
  wm::tools::BrokerService broker(**state, broker_options);
  const std::string broker_address = "unix:" + folder + std::string(kBrokerSocketName);
  grpc::ServerBuilder broker_builder;
  wm::contracts::apply_server_defaults(broker_builder);
  broker_builder.AddListeningPort(broker_address, grpc::InsecureServerCredentials());
  broker_builder.RegisterService(&broker);
  const auto broker_server = broker_builder.BuildAndStart();
  // The first server is already running at this point; returning destroys it and so stops it.
  if (!broker_server) {
    std::cerr << "standin-shell: cannot listen on " << broker_address << "\n";
    return 1;
  }
  // The per-user side: token service and UI stream on one socket, the broker on its own.
  auto user_auth = wm::tools::make_user_auth_service(**state, auth_options);
  // The entry gives the method path, the request type, the response type, and the script and
  // record files. The descriptors are needed because this service is generic: it has no generated
  // code that ties the method to its message types.
  wm::tools::ScriptedStreams ui_streams(
      **state,
      {{"/tessel.shell.UserInterface/ShellCommunicationChannel",
        tessel::shell::ShellCommunicationChannelRequest::descriptor(),
        tessel::shell::ShellCommunicationChannelResponse::descriptor(), ui_script, ui_record}});
  // The client's message takes the place of the request and the server's that of the response,
  // since on this stream the broker sends messages and the client replies.
  wm::tools::ScriptedStreams user_broker_streams(
      **state, {{"/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel",
                 tessel::user::message_broker::ReceiveChannelClientMessage::descriptor(),
                 tessel::user::message_broker::ReceiveChannelServerMessage::descriptor(),
                 user_broker_script, user_broker_record}});
  const std::string user_address = "unix:" + user_folder + std::string(kUserSocketName);
  grpc::ServerBuilder user_builder;
  wm::contracts::apply_server_defaults(user_builder);
  user_builder.AddListeningPort(user_address, grpc::InsecureServerCredentials());
  user_builder.RegisterService(user_auth.get());
  // The generic service receives the calls whose method no registered service claims.
  // GetPluginToken therefore still reaches the token service on this same socket.
  user_builder.RegisterCallbackGenericService(&ui_streams);
  const auto user_server = user_builder.BuildAndStart();
  const std::string user_broker_address =
      "unix:" + user_folder + std::string(kUserBrokerSocketName);
  grpc::ServerBuilder user_broker_builder;
  wm::contracts::apply_server_defaults(user_broker_builder);
  user_broker_builder.AddListeningPort(user_broker_address, grpc::InsecureServerCredentials());
  user_broker_builder.RegisterCallbackGenericService(&user_broker_streams);
  const auto user_broker_server = user_broker_builder.BuildAndStart();
  // Both per-user servers are checked together, so the message names their common folder rather
  // than one socket.
  if (!user_server || !user_broker_server) {
    std::cerr << "standin-shell: cannot listen in " << user_folder << "\n";
    return 1;
  }
  // Printed only once all four servers are up, so a parent process may connect as soon as it reads
  // the line. std::endl flushes it, which matters when the output is a pipe and would otherwise
  // stay buffered.
  std::cout << "listening" << std::endl;

  int signal_number = 0;
  // The main thread sleeps here while gRPC's own threads serve the calls. Either signal leads to
  // the same stop, so the number received is not looked at.
  sigwait(&stop_signals, &signal_number);
  // Calls still open are cancelled rather than waited for: a stop must be prompt.
  broker.shutdown();
  // Scripted streams can stay open indefinitely, so they are ended before their servers are asked
  // to stop.
  ui_streams.shutdown();
  user_broker_streams.shutdown();
  // The servers stop in the reverse order of their start. A deadline of now means that calls still
  // running are cancelled at once.
  user_broker_server->Shutdown(std::chrono::system_clock::now());
  user_server->Shutdown(std::chrono::system_clock::now());
  broker_server->Shutdown(std::chrono::system_clock::now());
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
