// The stand-in shell: serves the shell's auth and storage services on the shell socket so the
// plugin can be run and tested without the real shell.
//
//   standin-shell [--socket-folder DIR] [--storage FILE] [--call-log FILE]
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
#include "tools/standin_shell/shell_services.h"
#include "tools/standin_shell/shell_state.h"

namespace {

constexpr std::string_view kSocketName = "wendmereclient-shell.sock";

int usage() {
  std::cerr << "usage: standin-shell [--socket-folder DIR] [--storage FILE] [--call-log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder(wm::plugin::kSocketFolder);
  std::string storage;
  std::string call_log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--socket-folder") {
      folder = argv[++i];
    } else if (arg == "--storage") {
      storage = argv[++i];
    } else if (arg == "--call-log") {
      call_log = argv[++i];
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
  std::cout << "listening" << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Calls still open are cancelled rather than waited for: a stop must be prompt.
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
