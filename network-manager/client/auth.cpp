/*
 * Gets the plugin's token from the shell: fetch_token makes the stub if there is none, then asks
 * for the token under retry_fixed and wraps any failure in one fixed context.
 */
#include "network-manager/client/auth.h"

#include <exception>

#include "network-manager/client/retry.h"
#include "plugin-lib/logging.h"

namespace wm::nm::client {

void AuthClient::connect() {
  if (stub_) return;
  auto channel =
      net::connect_unix(options_.socket_folder + std::string(kSocketName), std::string(kAuthority));
  if (!channel) {
    plugin::log_error(channel.error(), "Failed to connect to Shell.");
    // stub_ stays empty, so the next connect tries again.
    return;
  }
  stub_.emplace(std::move(*channel), options_.call_deadline);
}

Result<std::string> AuthClient::get_plugin_token(std::stop_token stop) {
  // Every attempt of this run uses the stub as it was at the start.
  const std::optional<AuthServiceClient> holder = stub_;
  auto token = retry_fixed<
      std::string>(options_.max_retries, options_.retry_delay, stop, [&]() -> Attempt<std::string> {
    try {
      // The copy cannot gain a stub between attempts, so with the defaults a missing one costs
      // four attempts and three waits of 5 s before the error returns.
      if (!holder) return {fail("Auth client not initialized"), true};
      tessel::shell::PluginTokenRequest request;
      request.set_plugin_id(std::string(kPluginId));
      request.set_plugin_name(std::string(kPluginName));
      auto reply = holder->get_plugin_token(request);
      // Just the text is carried over, so callers see the status as a message.
      if (!reply) return {fail(reply.error().text()), false};
      return {std::move(*reply->mutable_plugin_auth_token()), false};
    } catch (const std::exception& ex) {
      return {fail(std::string("Returned error while getting plugin token: ") + ex.what()), true};
    }
  });
  return with_context(std::move(token), "Failed to get plugin token.");
}

Result<std::string> AuthClient::fetch_token(std::stop_token stop) {
  connect();
  return get_plugin_token(std::move(stop));
}

}  // namespace wm::nm::client
