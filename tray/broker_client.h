#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/auth_token.h"
#include "desktop/tessel_user_message_broker.pb.h"

namespace wm::tray {

namespace broker = tessel::user::message_broker;
using BrokerRequest = broker::ReceiveChannelClientMessage;
using BrokerMessage = broker::ReceiveChannelServerMessage;

// The per-user broker's client as the tray holds it: the one bidirectional method, every call
// carrying the tray's metadata from its interceptor.
class TesselMessageBrokerClient {
 public:
  static constexpr std::string_view kReceiveChannel =
      "/tessel.user.message_broker.TesselMessageBroker/ReceiveChannel";
  using Interceptor = std::function<tl::expected<desktop::Metadata, grpc::Status>()>;

  explicit TesselMessageBrokerClient(Interceptor interceptor)
      : interceptor_(std::move(interceptor)) {}

  // The metadata of the next call, or the status that keeps the call from being made.
  tl::expected<desktop::Metadata, grpc::Status> call_metadata() const { return interceptor_(); }

 private:
  Interceptor interceptor_;
};

// The tray's interceptor over a token reader (the tray slot's `get_auth_token_sync`).
TesselMessageBrokerClient::Interceptor tray_interceptor(std::function<std::string()> read_token);

// The reply to one broker message: version "1.0", the given type, empty additional metadata and
// payload, and the error info when the request failed.
BrokerRequest make_reply(const std::string& message_id, const std::string& type,
                         const std::optional<broker::ErrorInfo>& error);

broker::ErrorInfo bad_request(std::string message);

}  // namespace wm::tray
