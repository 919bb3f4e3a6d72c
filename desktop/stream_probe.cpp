// A test client of the desktop side: opens the user-interface stream (or the per-user broker's)
// through the shared channel, token and stream code the programs use, logging as they do.
//
//   stream_probe FOLDER SOCKET_NAME TOKEN OPENS
//
// Logs to standard output only; exits 0 after OPENS streams opened and ended, or stays in the
// retry loop until killed.
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "desktop/channel.h"
#include "desktop/json_log.h"
#include "desktop/stream_core.h"
#include "desktop/tessel_shell_ui.pb.h"

// Fills a StreamProfile with callbacks, hands it to a StreamCycle and then just waits: on_end
// counts finished streams and wakes the wait below once OPENS is reached. The lambdas keep
// references to slot, mutex, ended and the argument strings, so cycle must stay declared after
// them and be destroyed first.
int main(int argc, char** argv) {
  using namespace wm::desktop;
  using Request = tessel::shell::ShellCommunicationChannelRequest;
  using Response = tessel::shell::ShellCommunicationChannelResponse;
  if (argc != 5) {
    std::cerr << "usage: stream_probe FOLDER SOCKET_NAME TOKEN OPENS\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string socket = argv[2];
  const std::string token = argv[3];
  // Text that is not a number gives 0, and then the wait below is satisfied at once.
  const int wanted = std::atoi(argv[4]);
  LogSettings log;
  log.folder = std::string("/tmp/stream_probe-log-") + std::to_string(::getpid());
  log.bundle_id = "com.zarn.wendmereclient-tray";
  log.base = "stream_probe";
  start_desktop_log(log);

  SenderSlot<Request> slot("ShellStreamManager");
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  StreamProfile<Request, Response> profile;
  // Only the broker's socket name selects the broker method; any other name gets the
  // user-interface one, with the same message types.
  profile.method = socket == kBrokerSocket
                       ? "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel"
                       : "/tessel.shell.UserInterface/ShellCommunicationChannel";
  profile.fetch_token = [] { return true; };
  profile.open_channel = [&] {
    return get_unix_domain_socket_channel(kTrayChannel, socket, folder);
  };
  profile.channel_failed = [](const wm::Error& e) {
    log_error("Failed to connect to shell server: " + e.full() + ".");
  };
  profile.before_call = [&] {
    Request first;
    // This fixed value is not the TOKEN argument, which goes out through header_interceptor
    // instead.
    first.mutable_metadata()->set_plugin_auth_token("1");
    first.mutable_metadata()->set_plugin_id("com.zarn.tessel-tray");
    first.mutable_metadata()->set_user_id(user_id());
    // Called for its side effect: it marks the empty sub-message as present in the request.
    first.mutable_connection_status_request();
    if (auto tx = slot.get_stream_tx()) tx->send(first);
  };
  profile.intercept = [&] {
    return header_interceptor({"com.zarn.tessel-tray", [&] { return token; }});
  };
  profile.open_failed = [](const grpc::Status& s) {
    log_error("Error opening the shell stream: " + status_text(s));
  };
  profile.opened = [] { log_info("Shell stream opened successfully with an initial message!"); };
  profile.on_response = [](const Response& r) {
    log_info("Received shell message: " + debug_text(r));
  };
  // Counts clean and failed ends alike; open_failed only logs, so a refused open does not bring
  // the exit nearer.
  profile.on_end = [&](const grpc::Status& s) {
    log_info(s.ok() ? "Server closed the shell stream."
                    : "Error receiving shell message: " + status_text(s));
    std::lock_guard lock(mutex);
    ++ended;
    changed.notify_all();
  };
  StreamCycle<Request, Response> cycle(slot, std::move(profile));
  cycle.start();
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return ended >= wanted; });
  // on_end takes this mutex too, so it must be free while the cycle stops, or a late callback
  // would block.
  lock.unlock();
  cycle.stop();
  std::filesystem::remove_all(log.folder);
  return 0;
}
