#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "contracts/networkmanager.grpc.pb.h"
#include "network-manager/route/network_interface.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

inline constexpr std::string_view kRoutesLogTarget =
    "vosk_qmx_plugin_network_manager::server::routes";
inline constexpr std::string_view kCallerNotAllowedText = "Caller is not allowed to change routes.";
// Who may call the service unless a setting says otherwise: root, as the plugin itself runs.
inline constexpr uint32_t kRoutesDefaultCallerUid = 0;

// "[::1]:4322"
std::string routes_address();

// A destination CIDR split at its "/": the address part exactly as given, and the prefix length.
struct DestinationCidr {
  std::string destination;
  uint8_t prefix = 0;
  friend bool operator==(const DestinationCidr&, const DestinationCidr&) = default;
};

// Exactly two pieces, the second an unsigned decimal 0-255 with an optional "+". The error's
// text is the status message the handlers answer with.
Result<DestinationCidr> split_destination_cidr(std::string_view cidr);

// How the handlers choose an interface when a request leaves it blank.
struct InterfaceLookup {
  std::function<Result<std::optional<NetworkInterface>>()> main_interface;
  std::function<std::optional<NetworkInterface>()> loopback_interface;

  // find_main_interface and get_first_loopback_interface on the system's lists.
  static InterfaceLookup system();
};

// Whether the caller of one call may change routes.
using CallerCheck = std::function<bool(const grpc::ServerContext& context)>;

// The Routes service: checks a request, hands it to the state machine as one event under the
// machine's lock and answers with the outcome the route actions leave in route_result.
class NetworkManagerRoutes final : public tessel::plugins::networkmanager::Routes::Service {
 public:
  NetworkManagerRoutes(SharedFsmHandle fsm, CallerCheck caller_allowed,
                       InterfaceLookup interfaces = InterfaceLookup::system());

  grpc::Status AddRoute(grpc::ServerContext* context,
                        const tessel::plugins::networkmanager::AddRouteRequest* request,
                        tessel::plugins::networkmanager::AddRouteResponse* response) override;
  grpc::Status DeleteRoute(grpc::ServerContext* context,
                           const tessel::plugins::networkmanager::DeleteRouteRequest* request,
                           tessel::plugins::networkmanager::DeleteRouteResponse* response) override;

 private:
  bool allowed(const grpc::ServerContext* context) const;

  SharedFsmHandle fsm_;
  CallerCheck caller_allowed_;
  InterfaceLookup interfaces_;
};

// A listening TCP socket bound to "host:port" ("[::1]:4322" or "127.0.0.1:4322"). The port is
// not shared (no SO_REUSEPORT): while it is bound, no other socket can listen on it.
Result<UniqueFd> listen_tcp(std::string_view address);

// Logs that the routes server listens on `address`, then binds it. The error is not logged.
Result<UniqueFd> bind_routes_server(std::string_view address);

// Serves NetworkManagerRoutes on the bound `listener` to the users in `allowed_uids` until the
// server fails or `stop` is requested; connections of other users are closed as they are
// accepted. Logs and returns the serve error.
Result<> serve_routes(SharedFsmHandle fsm, UniqueFd listener,
                      std::vector<uint32_t> allowed_uids = {kRoutesDefaultCallerUid},
                      std::stop_token stop = {});

// bind_routes_server, then serve_routes.
Result<> run_routes_server(SharedFsmHandle fsm, std::string_view address,
                           std::vector<uint32_t> allowed_uids = {kRoutesDefaultCallerUid},
                           std::stop_token stop = {});

}  // namespace wm::nm
