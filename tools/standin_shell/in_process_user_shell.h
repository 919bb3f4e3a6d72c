#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/tessel_shell_ui.pb.h"
#include "desktop/tessel_user_message_broker.pb.h"
#include "tools/standin_shell/shell_state.h"
#include "tools/standin_shell/user_services.h"

namespace wm::tools {

// The full gRPC path of the UI stream. script() compares its argument with this text, so a test
// should pass the constant itself.
inline constexpr std::string_view kUiMethod =
    "/tessel.shell.UserInterface/ShellCommunicationChannel";
inline constexpr std::string_view kUserBrokerMethod =
    "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel";

// The stand-in shell's per-user side in a test's own process, on the per-user socket names in a
// temporary folder.
class InProcessUserShell {
 public:
  explicit InProcessUserShell(const std::string& name, UserAuthOptions auth = {}) {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    folder_ = std::string(::mkdtemp(pattern.data())) + "/";
    // The call log goes to a real file because calls() reads it from there.
    auto state = ShellState::open("", folder_ + "calls.jsonl");
    EXPECT_TRUE(state);
    state_ = std::move(*state);
    auth_ = make_user_auth_service(*state_, auth);
    // The two empty texts are the script and record paths, so actions come from script() alone.
    streams_ = std::make_unique<ScriptedStreams>(
        *state_,
        std::vector<ScriptedStreamOptions>{
            {std::string(kUiMethod), tessel::shell::ShellCommunicationChannelRequest::descriptor(),
             tessel::shell::ShellCommunicationChannelResponse::descriptor(), "", ""}});
    broker_streams_ = std::make_unique<ScriptedStreams>(
        *state_,
        std::vector<ScriptedStreamOptions>{
            {std::string(kUserBrokerMethod),
             tessel::user::message_broker::ReceiveChannelClientMessage::descriptor(),
             tessel::user::message_broker::ReceiveChannelServerMessage::descriptor(), "", ""}});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + folder_ + "user-wendmereclient-shell.sock",
                             grpc::InsecureServerCredentials());
    builder.RegisterService(auth_.get());
    builder.RegisterCallbackGenericService(streams_.get());
    server_ = builder.BuildAndStart();
    EXPECT_TRUE(server_);
    grpc::ServerBuilder broker_builder;
    broker_builder.AddListeningPort("unix:" + folder_ + "user-wendmereclient-messagebroker.sock",
                                    grpc::InsecureServerCredentials());
    broker_builder.RegisterCallbackGenericService(broker_streams_.get());
    broker_server_ = broker_builder.BuildAndStart();
    EXPECT_TRUE(broker_server_);
  }
  ~InProcessUserShell() {
    // Streams are ended before their servers. The deadline of now then cancels calls still open
    // instead of waiting for the client.
    streams_->shutdown();
    broker_streams_->shutdown();
    server_->Shutdown(std::chrono::system_clock::now());
    broker_server_->Shutdown(std::chrono::system_clock::now());
    std::filesystem::remove_all(folder_);
  }

  const std::string& folder() const { return folder_; }
  // The token calls so far, one JSON object each.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ + "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  ShellState& state() { return *state_; }
  ScriptedStreams& streams() { return *streams_; }
  ScriptedStreams& broker_streams() { return *broker_streams_; }
  void script(std::string_view method, std::string_view line) {
    // Any method other than kUiMethod goes to the broker's streams.
    auto& target = method == kUiMethod ? *streams_ : *broker_streams_;
    ASSERT_TRUE(target.add_action(std::string(method), line));
  }

 private:
  // The order of these members matters: they are destroyed in reverse, so the servers go before
  // the services they point to, and the state goes last.
  std::string folder_;
  std::unique_ptr<ShellState> state_;
  std::unique_ptr<grpc::Service> auth_;
  std::unique_ptr<ScriptedStreams> streams_;
  std::unique_ptr<ScriptedStreams> broker_streams_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::Server> broker_server_;
};

}  // namespace wm::tools
