#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "contracts/grpc_settings.h"
#include "contracts/routes_client.h"
#include "contracts/tessel_shell.grpc.pb.h"
#include "network-manager/net/uds_channel.h"

namespace wm::nm::client {

// The shell's socket in the socket folder; it serves the auth and storage services.
inline constexpr std::string_view kShellSocketName = "wendmereclient-shell.sock";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The call metadata that carries a plugin's credential: "authorization: Bearer <token>". Fails
// for a token gRPC cannot send (anything but printable ASCII), which it would abort on.
Result<Metadata> bearer_metadata(std::string_view token);

// Client stubs of the shell's auth and storage services. Copies share the channel. A channel
// that cannot take the call fails it with UNKNOWN "Service was not ready: " + the channel's
// error; every other failure is the call's status, DEADLINE_EXCEEDED for a call that took longer
// than `deadline`. Nothing is retried or logged here.
class AuthServiceClient {
 public:
  explicit AuthServiceClient(net::Channel channel,
                             std::chrono::milliseconds deadline = contracts::kCallDeadline)
      : channel_(std::move(channel)), deadline_(deadline) {}
  contracts::CallResult<tessel::shell::PluginTokenResponse> get_plugin_token(
      const tessel::shell::PluginTokenRequest& request, const Metadata& metadata = {}) const;

 private:
  net::Channel channel_;
  std::chrono::milliseconds deadline_;
};

class StorageServiceClient {
 public:
  explicit StorageServiceClient(net::Channel channel,
                                std::chrono::milliseconds deadline = contracts::kCallDeadline)
      : channel_(std::move(channel)), deadline_(deadline) {}
  contracts::CallResult<tessel::shell::StoreDataResponse> store_data(
      const tessel::shell::StoreDataRequest& request, const Metadata& metadata = {}) const;
  contracts::CallResult<tessel::shell::RetrieveDataResponse> retrieve_data(
      const tessel::shell::RetrieveDataRequest& request, const Metadata& metadata = {}) const;

 private:
  net::Channel channel_;
  std::chrono::milliseconds deadline_;
};

}  // namespace wm::nm::client
