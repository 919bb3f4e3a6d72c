/*
 * Turns a broker message's JSON body, or a caller's stored owner record, into calls on the Routes
 * service and wraps the outcome in a reply payload. Add and delete share one path: open a
 * connection whose server owner is checked, parse the body, convert it to the contract message,
 * put the broker's sender in as caller id, then call. Restore takes a record from storage in place
 * of the body and sends one delete per entry. Each request opens its own client, so requests
 * handled here share no state.
 */
#include "network-manager/broker/route_request.h"

#include <iostream>

#include "common/text_form.h"
#include "contracts/routes_client.h"
#include "network-manager/client/storage.h"
#include "network-manager/net/socket_owner.h"
#include "network-manager/records/route_record.h"
#include "network-manager/records/route_storage.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

namespace routes = tessel::plugins::networkmanager;

// The Restore tests pick out these log lines by the ending "tmb_route_requests", so a change to
// the tail of this text breaks their log checks.
constexpr std::string_view kTarget =
    "vosk_qmx_plugin_network_manager::route::route_request::tmb_route_requests";
constexpr std::string_view kVersion = "1.0";

// Builds the reply for a request that worked; failures go back as errors and do not pass through
// here. The type repeats the name of the request being answered, and the metadata and error info
// fields stay unset.
MessageResponsePayload success(std::string_view type, std::string payload) {
  MessageResponsePayload reply;
  reply.set_version(std::string(kVersion));
  reply.set_type(std::string(type));
  reply.set_payload(std::move(payload));
  return reply;
}

// A client over a connection whose server end belongs to the expected user.
Result<contracts::RoutesClient> connect_routes(const RouteRequestOptions& options) {
  // The callback looks up who owns the server end of the connected socket, and the error it
  // returns is the one the caller of connect gets. It holds the options by reference, so they must
  // outlive any use of it.
  return contracts::RoutesClient::connect(
      options.routes_uri,
      [&options](int fd) -> Result<> {
        const std::string refused = "Refused the Routes server at " + options.routes_uri;
        auto owner = tcp_server_uid(fd, options.routes_server_wait);
        std::optional<Error> error;
        // An owner that can't be found is refused just like a wrong one, so a server that is slow
        // to accept fails the request. With uid 65534 found and 0 expected, the error ends in "it
        // runs as uid 65534, not as uid 0".
        if (!owner) {
          error = std::move(owner.error()).context(refused + ": its owner is unknown");
        } else if (*owner != options.routes_server_uid) {
          error = Error(refused + ": it runs as uid " + std::to_string(*owner) + ", not as uid " +
                        std::to_string(options.routes_server_uid));
        }
        if (!error) return {};
        // The request functions below return this error without logging it, so a refusal is logged
        // here.
        WM_LOG(kError, kTarget, error->full());
        return fail(*error);
      },
      contracts::RoutesClient::kConnectWait, options.call_deadline);
}

// A syntax error returns before the reader runs, so the reader can count on a parsed root value.
template <class T, class Read>
Result<T> read_text(std::string_view text, Read&& read) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  return read(*root);
}

}  // namespace

Result<AddRouteRequestWrapper> read_add_route_request_wrapper(std::string_view text) {
  return read_text<AddRouteRequestWrapper>(
      text, [](const json::Value& value) -> Result<AddRouteRequestWrapper> {
        json::Fields f(value, "AddRouteRequestWrapper",
                       {"destination_cidr", "interface_name", "gateway", "caller_id"});
        AddRouteRequestWrapper body{f.string("destination_cidr"), f.string("interface_name"),
                                    f.string("gateway"), f.optional_string("caller_id")};
        if (auto done = f.finish(); !done) return fail(done.error());
        return body;
      });
}

Result<DeleteRouteRequestWrapper> read_delete_route_request_wrapper(std::string_view text) {
  return read_text<DeleteRouteRequestWrapper>(
      text, [](const json::Value& value) -> Result<DeleteRouteRequestWrapper> {
        // With no gateway in this list, a body that carries one still reads: it counts as an
        // unknown member and its value is not checked, even when it is a number.
        json::Fields f(value, "DeleteRouteRequestWrapper",
                       {"destination_cidr", "interface_name", "caller_id"});
        DeleteRouteRequestWrapper body{f.string("destination_cidr"), f.string("interface_name"),
                                       f.optional_string("caller_id")};
        if (auto done = f.finish(); !done) return fail(done.error());
        return body;
      });
}

routes::AddRouteRequest to_contract(const AddRouteRequestWrapper& body) {
  routes::AddRouteRequest request;
  request.set_destination_cidr(body.destination_cidr);
  request.set_interface_name(body.interface_name);
  request.set_gateway(body.gateway);
  request.set_caller_id(body.caller_id.value_or(""));
  return request;
}

routes::DeleteRouteRequest to_contract(const DeleteRouteRequestWrapper& body) {
  routes::DeleteRouteRequest request;
  request.set_destination_cidr(body.destination_cidr);
  request.set_interface_name(body.interface_name);
  request.set_caller_id(body.caller_id.value_or(""));
  return request;
}

routes::DeleteRouteRequest to_delete_request(const AddRouteRequest& owned) {
  routes::DeleteRouteRequest request;
  request.set_destination_cidr(owned.destination + "/" + std::to_string(owned.netmask));
  request.set_interface_name(owned.device);
  request.set_caller_id(owned.caller_id);
  return request;
}

Result<MessageResponsePayload> add_route_request(std::string_view caller, std::string_view payload,
                                                 const RouteRequestOptions& options) {
  std::cout << "Received add route request from caller: " << caller << std::endl;
  // The connection comes first: with the service down, the reply names that, not the body.
  auto client = connect_routes(options);
  if (!client) return fail(client.error());
  auto body = read_add_route_request_wrapper(payload);
  if (!body) return fail(body.error());
  routes::AddRouteRequest request = to_contract(*body);
  // This has to follow to_contract, which copies the caller id out of the body. A body that claims
  // "app" but was sent by "other" goes out as "other".
  request.set_caller_id(std::string(caller));
  std::cout << "Add route request from caller: " << request.caller_id() << std::endl;
  if (auto added = client->add_route(std::move(request)); !added) {
    return fail(added.error().text());
  }
  WM_LOG(kInfo, kTarget, "Successfully added route.");
  return success("ADD_ROUTE_REQUEST", "Successfully added route");
}

Result<MessageResponsePayload> delete_route_request(std::string_view caller,
                                                    std::string_view payload,
                                                    const RouteRequestOptions& options) {
  WM_LOG(kInfo, kTarget,
         "Received delete route request from caller: " + cut_text(caller) +
             ". Checking if caller has ownership.");
  auto client = connect_routes(options);
  if (!client) return fail(client.error());
  auto body = read_delete_route_request_wrapper(payload);
  if (!body) return fail(body.error());
  routes::DeleteRouteRequest request = to_contract(*body);
  // Ownership is not decided in this function. The sender goes along as the caller id, and a
  // refusal by the service comes back through the branch below.
  request.set_caller_id(std::string(caller));
  if (auto deleted = client->delete_route(std::move(request)); !deleted) {
    return fail(deleted.error().text());
  }
  WM_LOG(kInfo, kTarget, "Successfully deleted route.");
  return success("DELETE_ROUTE_REQUEST", "Successfully deleted route.");
}

Result<MessageResponsePayload> restore_route_request(std::string_view caller,
                                                     const std::optional<std::string>& token,
                                                     const RouteRequestOptions& options) {
  const std::string sender(caller);
  WM_LOG(kInfo, kTarget, "Starting restore route request from caller: " + cut_text(sender));
  auto client = connect_routes(options);
  if (!client) return fail(client.error());

  // Storage is opened after the Routes connection, so when both are down the caller sees the
  // Routes error.
  client::StorageClient storage(options.socket_folder, options.call_deadline);
  if (auto connected = storage.connect(client::StorageClient::kSocketName); !connected) {
    return fail(connected.error());
  }
  // A record never stored is a failure here, not an empty record.
  auto text =
      storage.retrieve_data(std::string(RouteStorage::kRouteOwnerKeyPrefix) + sender, token);
  if (!text) return fail(text.error());
  // Parsing empty text can't succeed; the call is made for the parser's own "unexpected end of
  // input" error. A stored "{}" is not empty, so it passes on to the loop, deletes nothing and
  // counts as success.
  if (text->empty()) return fail(json::parse(*text).error());
  auto record = read_route_owner_record(*text);
  if (!record) return fail(record.error());

  WM_LOG(kInfo, kTarget, "Attempting to delete routes owned by caller: " + cut_text(sender));
  for (const auto& [destination, owned] : *record) {
    routes::DeleteRouteRequest request = to_delete_request(owned);
    // The sender replaces the caller id stored with the route, so the delete goes out in the
    // sender's name whatever the record says.
    request.set_caller_id(sender);
    // With three routes and a refusal of the second, two calls reach the service and the third is
    // not sent. The stored record is not changed here, so another restore works from whatever the
    // record lists by then.
    if (auto deleted = client->delete_route(std::move(request)); !deleted) {
      return fail(deleted.error().text());
    }
  }
  WM_LOG(kInfo, kTarget, "Successfully deleted routes");
  return success("RESTORE_ROUTE_REQUEST",
                 "Successfully restored routes from caller: " + sender + ".");
}

}  // namespace wm::nm
