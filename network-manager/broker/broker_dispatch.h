#pragma once

#include <optional>
#include <string>

#include "contracts/message_broker.pb.h"
#include "network-manager/broker/route_request.h"

namespace wm::nm::server {

// Turns one broker request into its one reply, by payload type. Never fails: every failure is a
// reply with error code 400 and the failure's text. `token` is only used by restores.
tessel::message_broker::SynchronousMessageResponse handle_synchronous_message(
    const tessel::message_broker::SynchronousMessage& message,
    const std::optional<std::string>& token, const RouteRequestOptions& options = {});

}  // namespace wm::nm::server
