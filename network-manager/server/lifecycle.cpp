/*
 * Turns the shell's gRPC lifecycle calls into events for the shared state machine and runs the
 * Unix socket server they arrive on. Initialize, Activate and Deactivate share one template, which
 * dispatches under the machine's lock and stores the values that Heartbeat later reads without it.
 * The server function clears the path, creates the folder, binds, and then serves behind a check
 * of each peer's uid, blocking until the server ends.
 */
#include "network-manager/server/lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "network-manager/server/peer_credentials.h"
#include "network-manager/server/socket_server.h"
#include "plugin-lib/filesystem.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

namespace tp = tessel::plugins;

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::server::lifecycle";
constexpr std::string_view kSuccessText = "Network manager successfully processed the request";

template <class Response>
void fill_success(Response* response) {
  response->set_status_code(200);
  response->set_message(std::string(kSuccessText));
}

}  // namespace

// An event the current state does not accept is answered as an invalid argument and leaves both
// heartbeat values as they were. Any other error sets status_ to 3 but keeps plugin_state_; the
// next success sets status_ back to 1.
template <class Event, class Response>
grpc::Status NetworkManagerLifeCycle::transition(int32_t state_on_success, Response* response) {
  constexpr std::string_view event_name = Event::kName;
  // The heartbeat values are written under the machine's lock, so overlapping calls cannot
  // leave them at a state the machine has already left.
  std::string states_before;
  const auto outcome = fsm_->with_lock([&](PluginFsm& fsm) {
    // Read before the dispatch, which may move the machine on; the message for a refused event
    // names the state it was refused in.
    states_before = fsm.current_states_text();
    auto dispatched = fsm.dispatch_and_drain(FsmInput{Event{}});
    if (dispatched) {
      // Passed in by the RPC, not read back from the machine, so each caller must name the state
      // its event leads to.
      plugin_state_ = state_on_success;
      status_ = 1;
    } else if (dispatched.error() != DispatchError::kNoTransition) {
      status_ = 3;
    }
    return dispatched;
  });
  if (outcome) {
    fill_success(response);
    return grpc::Status::OK;
  }
  if (outcome.error() == DispatchError::kNoTransition) {
    const std::string text =
        "No transition found from state " + states_before + " on event " + std::string(event_name);
    WM_LOG_MSG(kWarn, kTarget, text);
    return {grpc::StatusCode::INVALID_ARGUMENT, text};
  }
  const std::string text = "Failed to process event " + std::string(event_name) + ": " +
                           std::string(dispatch_error_text(outcome.error()));
  WM_LOG_MSG(kError, kTarget, text);
  return {grpc::StatusCode::INTERNAL, text};
}

grpc::Status NetworkManagerLifeCycle::Initialize(grpc::ServerContext*, const tp::InitializeRequest*,
                                                 tp::InitializeResponse* response) {
  WM_LOG(kInfo, kTarget, "Received Initialize request.");
  // The template argument is the machine's event type, not the gRPC message of the same name in
  // tp, whose content is not read.
  return transition<InitializeRequest>(tp::Initialized, response);
}

grpc::Status NetworkManagerLifeCycle::Activate(grpc::ServerContext*, const tp::ActivateRequest*,
                                               tp::ActivateResponse* response) {
  WM_LOG(kInfo, kTarget, "Received Activate request.");
  return transition<ActivateRequest>(tp::Active, response);
}

grpc::Status NetworkManagerLifeCycle::Deactivate(grpc::ServerContext*, const tp::DeactivateRequest*,
                                                 tp::DeactivateResponse* response) {
  WM_LOG(kInfo, kTarget, "Received Deactivate request.");
  return transition<DeactivateRequest>(tp::Inactive, response);
}

grpc::Status NetworkManagerLifeCycle::Heartbeat(grpc::ServerContext*, const tp::HeartbeatRequest*,
                                                tp::HeartbeatResponse* response) {
  WM_LOG(kInfo, kTarget, "Received Heartbeat request.");
  // Two separate atomic loads without the machine's lock, so a heartbeat does not wait for a
  // transition in progress. One that overlaps a transition can pair an old value with a new one.
  response->set_plugin_state(static_cast<tp::PluginState>(plugin_state_.load()));
  response->set_status(status_.load());
  return grpc::Status::OK;
}

grpc::Status NetworkManagerLifeCycle::Shutdown(grpc::ServerContext*, const tp::ShutdownRequest*,
                                               tp::ShutdownResponse* response) {
  WM_LOG(kInfo, kTarget, "Received Shutdown request.");
  // The result is dropped on purpose of the fixed reply: the caller gets 200 even if the machine
  // refuses the event. The heartbeat values are not touched, so they keep reporting the last
  // transition.
  fsm_->dispatch_and_drain(FsmInput{ShutdownRequest{}});
  response->set_status_code(200);
  response->set_message("Shutting down...");
  return grpc::Status::OK;
}

Result<> run_lifecycle_server(std::shared_ptr<SharedFsm> fsm, const std::string& socket_path,
                              std::stop_token stop, std::vector<uint32_t> allowed_uids) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Binding a Unix socket fails if its path exists, so a file left by an earlier run has to go
  // first. The overload with an error code reports through ec instead of throwing.
  if (fs::exists(fs::status(socket_path, ec))) {
    if (::unlink(socket_path.c_str()) != 0) {
      return fail(
          plugin::log_error(Error(os_error_text(errno)), "Failed to remove existing socket file"));
    }
    WM_LOG(kInfo, kTarget, "Removed existing socket file: " + socket_path);
  }
  const fs::path folder = fs::path(socket_path).parent_path();
  // A bare file name has an empty parent path and is bound in the working directory, so there is
  // no folder to create.
  if (!folder.empty()) {
    if (auto made = plugin::create_folders(folder); !made) {
      return fail(plugin::log_error(made.error(), "Failed to create socket directory"));
    }
  }
  WM_LOG(kInfo, kTarget, "Network manager lifecycle server is listening on " + socket_path);

  // The server is given a pointer to this service and a callback that refers to the gate below.
  // Both are declared before it so that they are destroyed after it.
  NetworkManagerLifeCycle service(std::move(fsm));
  auto listener = listen_unix(socket_path);
  if (!listener) {
    WM_LOG(kError, kTarget, "Failed to bind to socket: " + listener.error().message());
    return fail(listener.error());
  }
  PeerGate gate(std::move(allowed_uids), unix_peer_uid, std::string(kTarget));
  SocketServer::Options options;
  options.admit = [&gate](int fd) { return gate.admit(fd); };
  options.log_target = std::string(kTarget);
  auto server = SocketServer::start(std::move(*listener), {&service}, std::move(options));
  if (!server) {
    WM_LOG(kError, kTarget, "Failed to start server: " + server.error().message());
    return fail(server.error());
  }
  // If stop was requested already, the callback runs right here, before the wait. Declared after
  // server, it is destroyed first, and its destructor waits for a callback running on another
  // thread, so stop() is not called on a destroyed server.
  std::stop_callback on_stop(stop, [&] { (*server)->stop(); });
  auto served = (*server)->wait();
  if (!served) {
    WM_LOG(kError, kTarget, "Failed to start server: " + served.error().message());
  }
  return served;
}

}  // namespace wm::nm
