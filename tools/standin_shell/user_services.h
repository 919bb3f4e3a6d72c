#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "tools/standin_shell/shell_state.h"

namespace google::protobuf {
class Descriptor;
}

namespace wm::tools {

// The per-user token service tessel.user.shell.AuthService: issues "token#N" tokens like the
// root side's, or refuses (UNAVAILABLE) or answers late, as told.
struct UserAuthOptions {
  bool refuse = false;
  std::chrono::milliseconds delay{0};
};
std::unique_ptr<grpc::Service> make_user_auth_service(ShellState& state, UserAuthOptions options);

// One scripted bidirectional method: each stream takes the script's actions in order, each
// action once; lines appended to the script file while running are taken too. An action is one
// JSON object:
//   {"send": {..}}        a response, in the protobuf JSON form of the response type
//   {"send_all": {..}}    the same response to every stream of the method open when the action
//                         is taken (queued per stream, in order with that stream's actions), as
//                         the shell reports status to every user interface
//   {"send_hex": "3203"}  raw response bytes (e.g. undecodable ones)
//   {"end": true}         ends the stream with OK
//   {"abort": "text"}     ends it with ABORTED and the text, after its headers
//   {"reject": "text"}    refuses the next stream in its headers (UNAUTHENTICATED, trailers only)
//   {"silent": true}      the next stream never sends its headers
// A stream sends its headers when it starts unless its first action is "reject" or "silent".
// Every stream and request is recorded as a JSON line: the stream's method, authority and
// metadata (the authorization as "Bearer token#N"), then each request as protobuf JSON.
struct ScriptedStreamOptions {
  std::string method;  // "/package.Service/Method"
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* response_type = nullptr;
  std::string script_path;
  std::string record_path;
};

class ScriptedStreams final : public grpc::CallbackGenericService {
 public:
  ScriptedStreams(ShellState& state, std::vector<ScriptedStreamOptions> methods);
  ~ScriptedStreams() override;

  // Adds an action as if it were a script line of `method`.
  Result<> add_action(const std::string& method, std::string_view line);
  std::vector<nlohmann::ordered_json> records() const;
  // Ends every open stream with CANCELLED and refuses new ones, so that the server can stop.
  void shutdown();

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

 private:
  friend class ScriptedStream;
  struct Method {
    ScriptedStreamOptions options;
    std::deque<nlohmann::json> actions;
  };
  void follow(std::stop_token stop, size_t index);
  void record(const std::string& path, nlohmann::ordered_json record);

  ShellState& state_;
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Method> methods_;
  std::vector<nlohmann::ordered_json> records_;
  std::vector<class ScriptedStream*> streams_;
  bool shut_down_ = false;
  std::vector<std::jthread> followers_;
};

}  // namespace wm::tools
