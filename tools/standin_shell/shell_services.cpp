/*
 * Implements the shell's token and storage calls on top of a shared ShellState. A plugin first
 * gets a token from the auth service, then sends it as "authorization" metadata with each storage
 * call, where it is turned back into the plugin whose data is used. Both services build their log
 * records with the same helper, and refused calls are logged as well. The state must outlive the
 * services, which keep only a reference to it.
 */
#include "tools/standin_shell/shell_services.h"

#include <grpcpp/server_context.h>

#include "contracts/tessel_shell.grpc.pb.h"

namespace wm::tools {
namespace {

namespace shell = tessel::shell;

// Metadata keys are lower case in gRPC, so the name must be given that way. The value is not
// null-terminated, hence the copy by length.
std::optional<std::string> header(const grpc::ServerContext& context, const char* name) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(name);
  if (found == metadata.end()) return std::nullopt;
  return std::string(found->second.data(), found->second.size());
}

// One call-log record: the method, the authority the caller named and its "authorization".
nlohmann::ordered_json call_record(const ShellState& state, const grpc::ServerContext& context,
                                   std::string_view method) {
  // The ordered type writes the fields in the order they are added, so callers can append their
  // own after these three.
  nlohmann::ordered_json record;
  record["method"] = method;
  const grpc::string_ref authority = context.ExperimentalGetAuthority();
  record["authority"] = std::string(authority.data(), authority.size());
  const auto authorization = header(context, "authorization");
  // A call without the header is logged as null, which sets it apart from one with a token that is
  // not known.
  record["authorization"] =
      authorization ? nlohmann::ordered_json(state.describe_authorization(*authorization))
                    : nlohmann::ordered_json(nullptr);
  return record;
}

class AuthService final : public shell::AuthService::Service {
 public:
  explicit AuthService(ShellState& state) : state_(state) {}

  grpc::Status GetPluginToken(grpc::ServerContext* context,
                              const shell::PluginTokenRequest* request,
                              shell::PluginTokenResponse* response) override {
    auto record = call_record(state_, *context, "/tessel.shell.AuthService/GetPluginToken");
    record["plugin_id"] = request->plugin_id();
    record["plugin_name"] = request->plugin_name();
    // This path issues no token, so it has to log the record itself before refusing.
    if (request->plugin_id().empty()) {
      state_.log_call(record);
      return {grpc::StatusCode::INVALID_ARGUMENT, "plugin_id is required"};
    }
    // The record is handed over together with the plugin id, so there is no separate log_call on
    // this path.
    response->set_plugin_auth_token(state_.issue_logged_token(record, request->plugin_id()));
    return grpc::Status::OK;
  }

 private:
  ShellState& state_;
};

// Storage per plugin: the bearer token decides whose keys a call sees. A key never stored is
// answered with NOT_FOUND "key not found".
class StorageService final : public shell::StorageService::Service {
 public:
  explicit StorageService(ShellState& state) : state_(state) {}

  grpc::Status StoreData(grpc::ServerContext* context, const shell::StoreDataRequest* request,
                         shell::StoreDataResponse* response) override {
    const auto plugin =
        logged_caller(*context, "/tessel.shell.StorageService/StoreData", request->key());
    if (!plugin) return unauthenticated();
    // The key is stored under the plugin found from the token, so two plugins can use the same key
    // without meeting. A failed store reaches the caller as INTERNAL with the state's own message.
    if (auto stored = state_.store(*plugin, request->key(), request->payload()); !stored) {
      return {grpc::StatusCode::INTERNAL, stored.error().message()};
    }
    response->set_status(true);
    return grpc::Status::OK;
  }

  grpc::Status RetrieveData(grpc::ServerContext* context, const shell::RetrieveDataRequest* request,
                            shell::RetrieveDataResponse* response) override {
    const auto plugin =
        logged_caller(*context, "/tessel.shell.StorageService/RetrieveData", request->key());
    if (!plugin) return unauthenticated();
    auto payload = state_.retrieve(*plugin, request->key());
    // Reached only by a known caller; without a valid token the answer is UNAUTHENTICATED, whether
    // or not the key exists.
    if (!payload) return {grpc::StatusCode::NOT_FOUND, "key not found"};
    response->set_payload(std::move(*payload));
    return grpc::Status::OK;
  }

 private:
  // Logs the call, authorized or not, and names the plugin whose bearer token it carries.
  std::optional<std::string> logged_caller(const grpc::ServerContext& context,
                                           std::string_view method, const std::string& key) {
    // The record names the key but not the payload, so stored data stays out of the call log.
    auto record = call_record(state_, context, method);
    record["key"] = key;
    state_.log_call(record);
    const auto authorization = header(context, "authorization");
    // A missing header and a token that matches no plugin both give an empty result, and callers
    // answer both with the same status.
    return authorization ? state_.plugin_for(*authorization) : std::nullopt;
  }
  static grpc::Status unauthenticated() {
    return {grpc::StatusCode::UNAUTHENTICATED, "missing or unknown bearer token"};
  }

  ShellState& state_;
};

}  // namespace

// The caller owns the services and must keep them alive while a server has them registered.
std::vector<std::unique_ptr<grpc::Service>> make_shell_services(ShellState& state) {
  std::vector<std::unique_ptr<grpc::Service>> services;
  services.push_back(std::make_unique<AuthService>(state));
  services.push_back(std::make_unique<StorageService>(state));
  return services;
}

}  // namespace wm::tools
