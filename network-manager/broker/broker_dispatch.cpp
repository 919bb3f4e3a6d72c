/*
 * Routes a broker message to the add, delete or restore operation by its payload type and wraps
 * the outcome in one reply. handle_synchronous_message first checks that both parts are present,
 * then calls dispatch, whose error result becomes a failure reply carrying the same type.
 */
#include "network-manager/broker/broker_dispatch.h"

namespace wm::nm::server {
namespace {

namespace broker = tessel::message_broker;

constexpr int32_t kErrorCode = 400;

broker::MessageResponsePayload failure(const std::string& type, std::string message) {
  broker::MessageResponsePayload reply;
  reply.set_version("1.0");
  reply.set_type(type);
  reply.mutable_error_info()->set_error_code(kErrorCode);
  reply.mutable_error_info()->set_error_message(std::move(message));
  return reply;
}

// Types are matched exactly, so "add_route_request" ends in the error at the bottom. The caller is
// taken from the metadata's origin_id, not from the payload.
Result<broker::MessageResponsePayload> dispatch(const broker::TmbMetadata& metadata,
                                                const broker::MessagePayload& payload,
                                                const std::optional<std::string>& token,
                                                const RouteRequestOptions& options) {
  const std::string& type = payload.type();
  if (type == "ADD_ROUTE_REQUEST") {
    return add_route_request(metadata.origin_id(), payload.payload(), options);
  }
  if (type == "DELETE_ROUTE_REQUEST") {
    return delete_route_request(metadata.origin_id(), payload.payload(), options);
  }
  // The payload is not passed on: a restore works from the sender and the token.
  if (type == "RESTORE_ROUTE_REQUEST")
    return restore_route_request(metadata.origin_id(), token, options);
  return fail("No available operation for given r#type");
}

}  // namespace

broker::SynchronousMessageResponse handle_synchronous_message(
    const broker::SynchronousMessage& request, const std::optional<std::string>& token,
    const RouteRequestOptions& options) {
  broker::SynchronousMessageResponse response;
  // Protobuf reads an unset part as a default instance, so this id and the type below can be read
  // before the presence check and are then empty.
  response.set_message_id(request.tmb_metadata().message_id());
  const std::string& type = request.message_payload().type();
  // Without either part there is no caller or no request: answer rather than guess.
  if (!request.has_tmb_metadata() || !request.has_message_payload()) {
    *response.mutable_message_response_payload() =
        failure(type, request.has_tmb_metadata() ? "Synchronous message without message_payload"
                                                 : "Synchronous message without tmb_metadata");
    return response;
  }
  auto reply = dispatch(request.tmb_metadata(), request.message_payload(), token, options);
  *response.mutable_message_response_payload() =
      reply ? std::move(*reply) : failure(type, reply.error().message());
  return response;
}

}  // namespace wm::nm::server
