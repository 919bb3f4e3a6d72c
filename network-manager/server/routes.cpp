/*
 * Answers gRPC requests to add or delete a route and runs the TCP server that carries them. A
 * handler checks the caller, splits the CIDR and settles the interface; only then does it take the
 * state machine's lock, clear route_result, dispatch one event and read the outcome from that same
 * slot. On the server side a socket is bound first and served afterwards. One PeerGate judges each
 * connection when it is accepted and is asked again for each call.
 */
#include "network-manager/server/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/text_form.h"
#include "common/utf8.h"
#include "contracts/message_text.h"
#include "contracts/routes_client.h"
#include "network-manager/server/peer_credentials.h"
#include "network-manager/server/socket_server.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

namespace pb = tessel::plugins::networkmanager;

// Clients receive these texts as status messages, and the tests spell them out in full, so a
// change of wording changes the service's answers.
constexpr std::string_view kInvalidCidrText = "Invalid destination CIDR.";
constexpr std::string_view kInvalidNetmaskText = "Invalid destination netmask in CIDR.";
constexpr std::string_view kNoInterfaceText = "No suitable interface found for the requested route";
constexpr std::string_view kNoAddResultText = "Route addition did not provide a result.";
constexpr std::string_view kNoDeleteResultText = "Route deletion did not provide a result.";

// Far below what a client takes in the status trailer, so an answer is never lost to its size.
constexpr size_t kStatusMessageBound = 4096;

grpc::Status status(grpc::StatusCode code, std::string_view message) {
  return {code, cut_text(message, kStatusMessageBound)};
}

// "Ok(())" or "Err(NoTransition)".
std::string dispatch_result_text(const DispatchResult& result) {
  if (result) return "Ok(())";
  return "Err(" + std::string(dispatch_error_text(result.error())) + ")";
}

// "[v6]:port" or "v4:port" as a socket address.
Result<sockaddr_storage> parse_socket_address(std::string_view address) {
  // The last colon starts the port, so the colons of an IPv6 host stay with the host: "[::1]:4322"
  // gives "[::1]" and "4322".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports a port above 65535 as out of range, and the comparison with the end refuses
  // trailing text such as "80x".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail("invalid socket address syntax");
  }
  sockaddr_storage out{};
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &in6.sin6_addr) != 1) {
      return fail("invalid socket address syntax");
    }
    return out;
  }
  // Without brackets the host has to be IPv4. "::1:4322" leaves the host "::1", which inet_pton
  // refuses for AF_INET.
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &in.sin_addr) != 1) {
    return fail("invalid socket address syntax");
  }
  return out;
}

}  // namespace

std::string routes_address() { return std::string(contracts::kRoutesAddress); }

Result<DestinationCidr> split_destination_cidr(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos || cidr.find('/', slash + 1) != std::string_view::npos) {
    return fail(std::string(kInvalidCidrText));
  }
  std::string_view prefix_text = cidr.substr(slash + 1);
  // One plus is dropped. In "++8" the second one reaches the digit check and is refused.
  if (prefix_text.starts_with('+')) prefix_text.remove_prefix(1);
  if (prefix_text.empty()) return fail(std::string(kInvalidNetmaskText));
  unsigned value = 0;
  for (const char c : prefix_text) {
    if (c < '0' || c > '9') return fail(std::string(kInvalidNetmaskText));
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit means value is at most 255 before the next step, so it peaks at
    // 2559 and cannot overflow however long the text is. "256" is refused at its last digit, while
    // "008" gives 8.
    if (value > 255) return fail(std::string(kInvalidNetmaskText));
  }
  return DestinationCidr{std::string(cidr.substr(0, slash)), static_cast<uint8_t>(value)};
}

InterfaceLookup InterfaceLookup::system() {
  return {[] { return find_main_interface(); }, [] { return get_first_loopback_interface(); }};
}

NetworkManagerRoutes::NetworkManagerRoutes(SharedFsmHandle fsm, CallerCheck caller_allowed,
                                           InterfaceLookup interfaces)
    : fsm_(std::move(fsm)),
      caller_allowed_(std::move(caller_allowed)),
      interfaces_(std::move(interfaces)) {}

// A missing context or an empty check function counts as a refusal.
bool NetworkManagerRoutes::allowed(const grpc::ServerContext* context) const {
  return context != nullptr && caller_allowed_ && caller_allowed_(*context);
}

// PERMISSION_DENIED, INVALID_ARGUMENT and NOT_FOUND are answered before the machine is touched;
// UNKNOWN and INTERNAL depend on what the dispatch left in route_result.
grpc::Status NetworkManagerRoutes::AddRoute(grpc::ServerContext* context,
                                            const pb::AddRouteRequest* request,
                                            pb::AddRouteResponse*) {
  // The service changes root's routing table, so who may ask is settled before anything else.
  if (!allowed(context)) return status(grpc::StatusCode::PERMISSION_DENIED, kCallerNotAllowedText);
  WM_LOG(kInfo, kRoutesLogTarget, "Received AddRoute request: " + text_form(*request) + ".");

  auto cidr = split_destination_cidr(request->destination_cidr());
  if (!cidr) return status(grpc::StatusCode::INVALID_ARGUMENT, cidr.error().message());

  // Trimming comes before the empty check, so a name made only of white space also leads to the
  // lookup.
  std::string device(trim_white_space(request->interface_name()));
  if (!device.empty()) {
    WM_LOG(kDebug, kRoutesLogTarget, "Interface name explicitly set in the request.");
  } else {
    WM_LOG(kDebug, kRoutesLogTarget,
           "Interface name is not specificed in the request. Determining interface to use.");
    auto main = interfaces_.main_interface ? interfaces_.main_interface()
                                           : Result<std::optional<NetworkInterface>>();
    // A failed lookup and one that finds no interface get the same answer; the lookup's own error
    // text does not reach the client.
    if (!main || !*main) return status(grpc::StatusCode::NOT_FOUND, kNoInterfaceText);
    device = (*main)->name;
  }
  WM_LOG(
      kDebug, kRoutesLogTarget,
      "Using " + device + " for route " + cidr->destination + "/" + std::to_string(cidr->prefix));

  // Reset, dispatch and read happen under one hold of the lock, so no other request can replace
  // the outcome in between. The interface lookup is done by now and does not keep the machine
  // waiting.
  return fsm_->with_lock([&](PluginFsm& fsm) -> grpc::Status {
    // A refused event must not be answered with an earlier request's outcome.
    fsm.context().route_result.reset();
    const DispatchResult dispatched = fsm.dispatch_and_drain(AddRouteRequest{
        cidr->destination, cidr->prefix, device, request->gateway(), request->caller_id()});
    WM_LOG(kDebug, kRoutesLogTarget,
           "AddRouteRequest dispatch result: " + dispatch_result_text(dispatched));

    const auto& outcome = fsm.context().route_result;
    // The slot has three states: empty when no outcome was left, as after a refused event; an
    // error when the action failed; otherwise success.
    if (!outcome) return status(grpc::StatusCode::UNKNOWN, kNoAddResultText);
    if (!*outcome) {
      const std::string text = "Failed to add a route: " + outcome->error().message();
      WM_LOG_MSG(kError, kRoutesLogTarget, text);
      return status(grpc::StatusCode::INTERNAL, text);
    }
    return grpc::Status::OK;
  });
}

// Follows the steps of AddRoute with two differences: a blank interface name falls back to the
// loopback interface, and a failed action is returned to the client without an error line in the
// log here.
grpc::Status NetworkManagerRoutes::DeleteRoute(grpc::ServerContext* context,
                                               const pb::DeleteRouteRequest* request,
                                               pb::DeleteRouteResponse*) {
  if (!allowed(context)) return status(grpc::StatusCode::PERMISSION_DENIED, kCallerNotAllowedText);
  WM_LOG(kInfo, kRoutesLogTarget, "Received DeleteRoute request: " + text_form(*request) + ".");

  auto cidr = split_destination_cidr(request->destination_cidr());
  if (!cidr) return status(grpc::StatusCode::INVALID_ARGUMENT, cidr.error().message());

  std::string device(trim_white_space(request->interface_name()));
  if (device.empty()) {
    auto loopback = interfaces_.loopback_interface ? interfaces_.loopback_interface()
                                                   : std::optional<NetworkInterface>();
    if (!loopback) return status(grpc::StatusCode::NOT_FOUND, kNoInterfaceText);
    device = loopback->name;
  }

  return fsm_->with_lock([&](PluginFsm& fsm) -> grpc::Status {
    fsm.context().route_result.reset();
    // The outcome is read from the slot whatever the dispatch gave.
    (void)fsm.dispatch_and_drain(
        DeleteRouteRequest{cidr->destination, cidr->prefix, device, request->caller_id()});

    const auto& outcome = fsm.context().route_result;
    if (!outcome) return status(grpc::StatusCode::UNKNOWN, kNoDeleteResultText);
    if (!*outcome) {
      return status(grpc::StatusCode::INTERNAL,
                    "Failed to delete a route " + outcome->error().message() + ".");
    }
    return grpc::Status::OK;
  });
}

Result<UniqueFd> listen_tcp(std::string_view address) {
  auto parsed = parse_socket_address(address);
  if (!parsed) return fail(parsed.error());
  const int family = parsed->ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  // Lets a restarted server bind past connections in TIME_WAIT; a listening socket still holds
  // the port alone.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // The error text is made from errno before the return destroys the UniqueFd, so closing the
    // socket cannot change which error is reported. The same holds for the bind and listen
    // failures below.
    return fail(os_error_text(errno));
  }
  // sockaddr_storage is only a buffer large enough for both families; bind gets the size of the
  // structure that was filled in.
  const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*parsed), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(os_error_text(errno));
  }
  return fd;
}

Result<UniqueFd> bind_routes_server(std::string_view address) {
  WM_LOG(kInfo, kRoutesLogTarget,
         "Network manager routes server is listening on " + std::string(address));
  return listen_tcp(address);
}

Result<> serve_routes(SharedFsmHandle fsm, UniqueFd listener, std::vector<uint32_t> allowed_uids,
                      std::stop_token stop) {
  // Declaration order matters here. The service and the admit hook refer to the gate, and the
  // server uses the service, so the gate must be declared first to be destroyed last.
  PeerGate gate(std::move(allowed_uids), tcp_peer_uid, std::string(kRoutesLogTarget));
  NetworkManagerRoutes service(std::move(fsm), [&gate](const grpc::ServerContext& call) {
    return gate.allows(call.peer());
  });
  SocketServer::Options options;
  options.admit = [&gate](int fd) { return gate.admit(fd); };
  options.log_target = std::string(kRoutesLogTarget);
  auto server = SocketServer::start(std::move(listener), {&service}, std::move(options));
  if (!server) return fail(server.error());
  // If stop was already requested, the callback runs right here in the constructor. It is
  // destroyed before the server, and its destructor waits for a callback still running on another
  // thread, so stop() never reaches a destroyed server.
  std::stop_callback on_stop(stop, [&] { (*server)->stop(); });
  auto served = (*server)->wait();
  if (!served) {
    WM_LOG(kError, kRoutesLogTarget, "Routes server failed: " + served.error().message());
  }
  return served;
}

Result<> run_routes_server(SharedFsmHandle fsm, std::string_view address,
                           std::vector<uint32_t> allowed_uids, std::stop_token stop) {
  auto listener = bind_routes_server(address);
  if (!listener) return fail(listener.error());
  return serve_routes(std::move(fsm), std::move(*listener), std::move(allowed_uids), stop);
}

}  // namespace wm::nm
