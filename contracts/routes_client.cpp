#include "contracts/routes_client.h"

#include <chrono>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "contracts/grpc_settings.h"

namespace wm::contracts {
namespace {

namespace nm = tessel::plugins::networkmanager;

template <class Response, class Call>
CallResult<Response> unary(grpc::Channel& channel, std::chrono::milliseconds deadline,
                           Call&& call) {
  if (channel.GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return tl::unexpected(CallStatus{grpc::StatusCode::UNKNOWN,
                                     "Service was not ready: channel shut down", {}, {}});
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  Response response;
  const grpc::Status status = call(context, response);
  if (!status.ok()) return tl::unexpected(call_status(status, context));
  return response;
}

}  // namespace

std::string grpc_target_for_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return {};
  std::string_view authority = uri.substr(kScheme.size());
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    authority = authority.substr(0, slash);
  }
  if (authority.empty()) return {};
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() ||
        authority[close + 1] != ':') {
      return {};
    }
    return "ipv6:" + std::string(authority);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return {};
  const std::string_view host = authority.substr(0, colon);
  const bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
  return (numeric ? "ipv4:" : "dns:///") + std::string(authority);
}

Result<> connect_now(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return fail("connection failed");
    }
    if (!channel.WaitForStateChange(state, deadline)) return fail("connection timed out");
    state = channel.GetState(true);
  }
  return {};
}

RoutesClient::RoutesClient(std::shared_ptr<grpc::Channel> channel,
                           std::chrono::milliseconds deadline)
    : channel_(std::move(channel)), deadline_(deadline), stub_(nm::Routes::NewStub(channel_)) {}

Result<RoutesClient> RoutesClient::connect(std::string_view uri,
                                           std::chrono::milliseconds deadline) {
  const std::string target = grpc_target_for_uri(uri);
  if (target.empty()) {
    return fail(Error("invalid URI: " + std::string(uri)).context("transport error"));
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           dedicated_channel_arguments());
  if (auto connected = connect_now(*channel, std::chrono::system_clock::now() + deadline);
      !connected) {
    return fail(std::move(connected.error()).context("transport error"));
  }
  return RoutesClient(std::move(channel), deadline);
}

CallResult<nm::AddRouteResponse> RoutesClient::add_route(nm::AddRouteRequest request) {
  return unary<nm::AddRouteResponse>(
      *channel_, deadline_, [&](grpc::ClientContext& context, nm::AddRouteResponse& response) {
        return stub_->AddRoute(&context, request, &response);
      });
}

CallResult<nm::DeleteRouteResponse> RoutesClient::delete_route(nm::DeleteRouteRequest request) {
  return unary<nm::DeleteRouteResponse>(
      *channel_, deadline_, [&](grpc::ClientContext& context, nm::DeleteRouteResponse& response) {
        return stub_->DeleteRoute(&context, request, &response);
      });
}

}  // namespace wm::contracts
