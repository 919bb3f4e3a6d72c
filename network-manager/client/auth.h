#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "network-manager/client/shell_stubs.h"
#include "plugin-lib/filesystem.h"

namespace wm::nm::client {

struct AuthOptions {
  std::string socket_folder = std::string(plugin::kSocketFolder);
  std::chrono::milliseconds retry_delay{5000};
  int max_retries = 3;
  // Of each GetPluginToken call.
  std::chrono::milliseconds call_deadline = contracts::kCallDeadline;
};

// The plugin's caller of the shell's auth service. Its stub, once made, is kept for good: the
// channel reconnects by itself. Not thread-safe; callers hold it under their own lock.
class AuthClient {
 public:
  static constexpr std::string_view kPluginId = "com.zarn.nm";
  static constexpr std::string_view kPluginName = "NetworkManager";
  static constexpr std::string_view kSocketName = kShellSocketName;
  // Stands for the placeholder URI "http://0.0.0.0:54321".
  static constexpr std::string_view kAuthority = "0.0.0.0:54321";

  explicit AuthClient(AuthOptions options = {}) : options_(std::move(options)) {}

  // Makes the stub when there is none; a failure is only logged.
  void connect();
  // The token, or an error whose display is "Failed to get plugin token.". Only a missing stub
  // or an attempt that threw is retried; a stop request ends the waits between attempts.
  Result<std::string> get_plugin_token(std::stop_token stop = {});
  // connect, then get_plugin_token.
  Result<std::string> fetch_token(std::stop_token stop = {});

  bool connected() const { return stub_.has_value(); }

 private:
  AuthOptions options_;
  std::optional<AuthServiceClient> stub_;
};

}  // namespace wm::nm::client
