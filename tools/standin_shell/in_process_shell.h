#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/standin_shell/shell_services.h"
#include "tools/standin_shell/shell_state.h"

namespace wm::tools {

// The stand-in shell served in a test's own process. Its socket lies in a temporary folder that
// exists from construction on, so clients can be pointed at it before the shell starts.
class InProcessShell {
 public:
  // The folder is /tmp/<name>-XXXXXX.
  explicit InProcessShell(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    folder_ = std::string(::mkdtemp(pattern.data())) + "/";
  }
  ~InProcessShell() {
    stop();
    std::filesystem::remove_all(folder_);
  }
  InProcessShell(const InProcessShell&) = delete;
  InProcessShell& operator=(const InProcessShell&) = delete;

  // With a trailing "/", as the clients take it.
  const std::string& folder() const { return folder_; }
  // The state of the last start; it outlives a stop.
  ShellState& state() const { return *state_; }

  // Serves a new state; empty paths keep the stored data and the call log in memory only.
  void start(const std::string& storage_path = "", const std::string& calls_path = "") {
    stop();
    auto state = ShellState::open(storage_path, calls_path);
    ASSERT_TRUE(state) << state.error().full();
    services_.clear();
    state_ = std::move(*state);
    services_ = make_shell_services(*state_);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + folder_ + "wendmereclient-shell.sock",
                             grpc::InsecureServerCredentials());
    for (auto& service : services_) builder.RegisterService(service.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void stop() {
    if (server_) server_->Shutdown();
    server_.reset();
  }

 private:
  std::string folder_;
  std::unique_ptr<ShellState> state_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace wm::tools
