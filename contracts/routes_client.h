#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "common/result.h"
#include "contracts/grpc_settings.h"
#include "contracts/networkmanager.grpc.pb.h"
#include "contracts/status_text.h"

namespace wm::contracts {

// Where the plugin serves the Routes service, and the URI its own clients reach it by.
inline constexpr std::string_view kRoutesAddress = "[::1]:4322";
inline constexpr std::string_view kRoutesUri = "http://[::1]:4322";
static_assert(kRoutesUri.substr(7) == kRoutesAddress);

template <class T>
using CallResult = tl::expected<T, CallStatus>;

// Client of the Routes service over plain HTTP/2 on TCP. `connect` opens its own connection at
// once (one attempt); calls on one client share that connection and carry no metadata.
class RoutesClient {
 public:
  // `uri` is "http://host:port" ("http://[::1]:4322"). Fails with "transport error" (the cause
  // in its chain) when the URI does not parse or no connection can be made within `deadline`,
  // which also bounds each call.
  static Result<RoutesClient> connect(std::string_view uri,
                                      std::chrono::milliseconds deadline = kCallDeadline);

  // Vets the connection to the server before any request goes over it; an error refuses the
  // server and is what connect fails with.
  using ConnectionCheck = std::function<Result<>(int fd)>;
  static constexpr std::chrono::milliseconds kConnectWait{10'000};
  // As above for a numeric "http://address:port", over one connection of our own that `check`
  // passed; the connection attempt waits at most `connect_wait`, each call at most `deadline`.
  static Result<RoutesClient> connect(std::string_view uri, const ConnectionCheck& check,
                                      std::chrono::milliseconds connect_wait = kConnectWait,
                                      std::chrono::milliseconds deadline = kCallDeadline);

  CallResult<tessel::plugins::networkmanager::AddRouteResponse> add_route(
      tessel::plugins::networkmanager::AddRouteRequest request);
  CallResult<tessel::plugins::networkmanager::DeleteRouteResponse> delete_route(
      tessel::plugins::networkmanager::DeleteRouteRequest request);

 private:
  RoutesClient(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds deadline,
               bool over_own_connection);

  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::milliseconds deadline_;
  // A channel over a connection we made has no connectivity state to ask.
  bool over_own_connection_ = false;
  std::unique_ptr<tessel::plugins::networkmanager::Routes::Stub> stub_;
};

// Turns "http://[::1]:4322" into a gRPC target ("ipv6:[::1]:4322"); empty when it does not parse.
std::string grpc_target_for_uri(std::string_view uri);

// Opens the channel's connection now and waits until it is ready, has failed once, or `deadline`
// has passed.
Result<> connect_now(grpc::Channel& channel, std::chrono::system_clock::time_point deadline);

}  // namespace wm::contracts
