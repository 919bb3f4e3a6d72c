/*
 * Turns an http URI into a gRPC target, connects up front and runs route calls over the channel.
 * Both connect overloads parse the URI with grpc_target_for_uri. One lets gRPC dial and waits in
 * connect_now; the other dials the socket itself, has `check` vet it and only then gives it to
 * gRPC. over_own_connection_ remembers which way was taken, and unary, the shared path of the
 * calls, applies the deadline and turns a failed status into an error.
 */
#include "contracts/routes_client.h"

#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "common/unique_fd.h"
#include "contracts/grpc_settings.h"

namespace wm::contracts {
namespace {

namespace nm = tessel::plugins::networkmanager;

template <class Response, class Call>
CallResult<Response> unary(grpc::Channel& channel, std::chrono::milliseconds deadline,
                           bool over_own_connection, Call&& call) {
  // GetState(false) only looks and does not start a connection. A channel over its own socket
  // skips the test and lets the call itself report the failure.
  if (!over_own_connection && channel.GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return tl::unexpected(
        CallStatus{grpc::StatusCode::UNKNOWN, "Service was not ready: channel shut down", {}, {}});
  }
  // A ClientContext serves one call only, so each call makes its own.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  Response response;
  const grpc::Status status = call(context, response);
  if (!status.ok()) return tl::unexpected(call_status(status, context));
  return response;
}

// One TCP connection to the numeric "host:port" or "[host]:port" `authority`, made within `wait`.
Result<UniqueFd> connect_tcp(std::string_view authority, std::chrono::milliseconds wait) {
  // The last colon separates the port, as an IPv6 host has colons too: "[::1]:5000" splits into
  // "[::1]" and "5000".
  const auto colon = authority.rfind(':');
  std::string host(authority.substr(0, colon));
  const std::string port(authority.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  // The numeric flags rule out a name lookup, so the address is used as written and the wait is
  // not spent on DNS.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string("invalid address: ") + ::gai_strerror(rc));
  }
  // Taken over only after the error check, since `found` holds no list when the lookup fails.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // Non-blocking, so that connect returns at once and poll can bound the wait; close-on-exec keeps
  // the socket out of programs started later.
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd out = {fd.get(), POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(wait.count()));
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    // A socket turns writable when the connection fails too, so SO_ERROR has to tell the two
    // outcomes apart.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(os_error_text(error));
  }
  // Sends small writes at once instead of gathering them; the result is ignored, as the connection
  // works without it.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

std::string grpc_target_for_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  // An empty result means the URI is not accepted, which includes https.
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
  // Host and port are both required, so "host", ":80" and "host:" are rejected.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return {};
  const std::string_view host = authority.substr(0, colon);
  const bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
  return (numeric ? "ipv4:" : "dns:///") + std::string(authority);
}

Result<> connect_now(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  // Passing true makes an idle channel start connecting; without it the loop would wait for a
  // change that nothing sets off.
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt is final, although gRPC would go on trying after a pause.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return fail("connection failed");
    }
    // Waits from the state last seen, so a change that happened in between returns at once.
    if (!channel.WaitForStateChange(state, deadline)) return fail("connection timed out");
    state = channel.GetState(true);
  }
  return {};
}

RoutesClient::RoutesClient(std::shared_ptr<grpc::Channel> channel,
                           std::chrono::milliseconds deadline, bool over_own_connection)
    : channel_(std::move(channel)),
      deadline_(deadline),
      over_own_connection_(over_own_connection),
      stub_(nm::Routes::NewStub(channel_)) {}

// `deadline` bounds the connecting and then, counted anew, each call of the client.
Result<RoutesClient> RoutesClient::connect(std::string_view uri,
                                           std::chrono::milliseconds deadline) {
  const std::string target = grpc_target_for_uri(uri);
  if (target.empty()) {
    return fail(Error("invalid URI: " + std::string(uri)).context("transport error"));
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           dedicated_channel_arguments());
  // Creating a channel does not connect it, so an unreachable server would otherwise show only at
  // the first call.
  if (auto connected = connect_now(*channel, std::chrono::system_clock::now() + deadline);
      !connected) {
    return fail(std::move(connected.error()).context("transport error"));
  }
  return RoutesClient(std::move(channel), deadline, false);
}

Result<RoutesClient> RoutesClient::connect(std::string_view uri, const ConnectionCheck& check,
                                           std::chrono::milliseconds connect_wait,
                                           std::chrono::milliseconds deadline) {
  const std::string target = grpc_target_for_uri(uri);
  const auto scheme_end = target.find(':');
  // Only a numeric address names the one server that the check vets.
  if (target.empty() || target.starts_with("dns:")) {
    return fail(Error("invalid URI: " + std::string(uri)).context("transport error"));
  }
  // Cuts at the first colon, which ends the prefix: "ipv6:[::1]:5000" gives "[::1]:5000".
  const std::string authority = target.substr(scheme_end + 1);
  auto fd = connect_tcp(authority, connect_wait);
  if (!fd) return fail(std::move(fd.error()).context("transport error"));
  // Runs before gRPC sends anything. On refusal `fd` closes the socket, and the error goes back
  // without the "transport error" context that failed connections get.
  if (auto vetted = check(fd->get()); !vetted) return fail(vetted.error());
  // gRPC owns the descriptor from here on.
  auto channel = grpc::CreateCustomInsecureChannelFromFd(authority, fd->release(),
                                                         dedicated_channel_arguments());
  return RoutesClient(std::move(channel), deadline, true);
}

CallResult<nm::AddRouteResponse> RoutesClient::add_route(nm::AddRouteRequest request) {
  // The lambda may hold `request` by reference because unary runs it before returning.
  return unary<nm::AddRouteResponse>(
      *channel_, deadline_, over_own_connection_,
      [&](grpc::ClientContext& context, nm::AddRouteResponse& response) {
        return stub_->AddRoute(&context, request, &response);
      });
}

CallResult<nm::DeleteRouteResponse> RoutesClient::delete_route(nm::DeleteRouteRequest request) {
  return unary<nm::DeleteRouteResponse>(
      *channel_, deadline_, over_own_connection_,
      [&](grpc::ClientContext& context, nm::DeleteRouteResponse& response) {
        return stub_->DeleteRoute(&context, request, &response);
      });
}

}  // namespace wm::contracts
