/*
 * Supplies the metadata source for the tray's broker calls and the replies it sends back on them.
 */
#include "tray/broker_client.h"

#include "tray/identity.h"

namespace wm::tray {

TesselMessageBrokerClient::Interceptor tray_interceptor(std::function<std::string()> read_token) {
  // The token is read at each call, not captured here, so one fetched later reaches the next
  // stream.
  return [read_token = std::move(read_token)] {
    return desktop::header_interceptor({kPluginId, read_token});
  };
}

BrokerRequest make_reply(const std::string& message_id, const std::string& type,
                         const std::optional<broker::ErrorInfo>& error) {
  BrokerRequest reply;
  auto* response = reply.mutable_synchronous_message_response();
  response->set_message_id(message_id);
  auto* payload = response->mutable_message_response_payload();
  payload->set_version("1.0");
  payload->set_type(type);
  // Left unset on success, so has_error_info() alone tells the outcomes apart.
  if (error) *payload->mutable_error_info() = *error;
  return reply;
}

broker::ErrorInfo bad_request(std::string message) {
  broker::ErrorInfo error;
  error.set_error_code(400);
  error.set_error_message(std::move(message));
  return error;
}

}  // namespace wm::tray
