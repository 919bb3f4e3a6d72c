#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/strict_json.h"
#include "contracts/message_broker.pb.h"
#include "contracts/networkmanager.pb.h"
#include "contracts/routes_client.h"
#include "network-manager/records/route_requests.h"
#include "plugin-lib/filesystem.h"

namespace wm::nm {

// The body of an ADD_ROUTE_REQUEST broker message. `caller_id` is read but never trusted: the
// broker's sender replaces it.
struct AddRouteRequestWrapper {
  std::string destination_cidr;
  std::string interface_name;
  std::string gateway;
  std::optional<std::string> caller_id;

  friend bool operator==(const AddRouteRequestWrapper&, const AddRouteRequestWrapper&) = default;
};

// The body of a DELETE_ROUTE_REQUEST broker message.
struct DeleteRouteRequestWrapper {
  std::string destination_cidr;
  std::string interface_name;
  std::optional<std::string> caller_id;

  friend bool operator==(const DeleteRouteRequestWrapper&,
                         const DeleteRouteRequestWrapper&) = default;
};

// An object (other members skipped) or a positional array of all the members in order; errors
// name the fault with its line and column.
Result<AddRouteRequestWrapper> read_add_route_request_wrapper(std::string_view text);
Result<DeleteRouteRequestWrapper> read_delete_route_request_wrapper(std::string_view text);

// An absent caller id becomes the empty text.
tessel::plugins::networkmanager::AddRouteRequest to_contract(const AddRouteRequestWrapper& body);
tessel::plugins::networkmanager::DeleteRouteRequest to_contract(
    const DeleteRouteRequestWrapper& body);
// An owned route as the request that deletes it: "destination/netmask", device, caller id.
tessel::plugins::networkmanager::DeleteRouteRequest to_delete_request(const AddRouteRequest& owned);

// Where the broker's route requests go: the plugin's own Routes service, and the shell's
// storage for the owner records.
struct RouteRequestOptions {
  static constexpr std::string_view kRoutesUri = contracts::kRoutesUri;

  std::string routes_uri = std::string(kRoutesUri);
  std::string socket_folder = std::string(plugin::kSocketFolder);
  // Of each call to either, connecting included.
  std::chrono::milliseconds call_deadline = contracts::kCallDeadline;
  // Requests go only to a Routes server that runs as this user (root, as the plugin does), so a
  // port taken by another user's program never sees one.
  uint32_t routes_server_uid = 0;
  // How long the server may take to accept our connection before its owner counts as unknown.
  std::chrono::milliseconds routes_server_wait{5000};
};

using tessel::message_broker::MessageResponsePayload;

// Forwards the body to AddRoute on a connection of its own, as a request of `caller`. Writes two
// lines to standard output on the way.
Result<MessageResponsePayload> add_route_request(std::string_view caller, std::string_view payload,
                                                 const RouteRequestOptions& options = {});
// Forwards the body to DeleteRoute on a connection of its own, as a request of `caller`.
Result<MessageResponsePayload> delete_route_request(std::string_view caller,
                                                    std::string_view payload,
                                                    const RouteRequestOptions& options = {});
// Deletes every route the caller's owner record lists, one DeleteRoute after the other on one
// connection; the first failure ends it and what was deleted stays deleted.
Result<MessageResponsePayload> restore_route_request(std::string_view caller,
                                                     const std::optional<std::string>& token,
                                                     const RouteRequestOptions& options = {});

}  // namespace wm::nm
