/*
 * Runs RoutesClient against loopback endpoints that fail in different ways: a port without a
 * listener, a listener that never accepts, and a real gRPC server whose handler blocks until its
 * call is cancelled. The kernel picks each port, and the test puts it into the URI given to
 * connect, so no fixed port has to be free. The last test covers URI parsing alone, plus the error
 * that connect gives for a URI that does not parse.
 */
#include "contracts/routes_client.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A loopback port that nothing listens on: bound, then closed again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero here, which makes bind choose a free port; getsockname then reads the
  // choice back in network byte order, hence the ntohs.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(RoutesClient, ConnectWithoutListenerIsATransportError) {
  const auto client =
      wm::contracts::RoutesClient::connect("http://127.0.0.1:" + std::to_string(free_port()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "transport error");
  // The chain counts the top message too: "transport error" and one cause below it.
  EXPECT_EQ(client.error().chain().size(), 2u);
}

// A loopback listener that takes connections into its backlog and never serves them.
struct SilentListener {
  // The kernel completes TCP handshakes for the backlog by itself, so a client gets a connection
  // but no HTTP/2 reply on it. That makes connect run into its deadline instead of being refused.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Answers AddRoute only once the caller has given up.
class StuckRoutes final : public tessel::plugins::networkmanager::Routes::Service {
  // The client's deadline cancels the call on the server as well, which ends this loop. Without
  // that exit, server->Shutdown() would wait for the handler for ever.
  grpc::Status AddRoute(grpc::ServerContext* context,
                        const tessel::plugins::networkmanager::AddRouteRequest*,
                        tessel::plugins::networkmanager::AddRouteResponse*) override {
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::CANCELLED;
  }
};

TEST(RoutesClient, AServerThatNeverAnswersEndsAtTheDeadline) {
  const std::chrono::milliseconds deadline(300);
  SilentListener silent;
  const auto unanswered = wm::contracts::RoutesClient::connect(
      "http://127.0.0.1:" + std::to_string(silent.port), deadline);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().chain(),
            (std::vector<std::string>{"transport error", "connection timed out"}));

  // Declared before the server, so it is destroyed after it; the server keeps only a pointer to
  // the service.
  StuckRoutes service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 again leaves the choice to the system, and BuildAndStart writes the bound port into
  // `port`.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  const auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto client =
      wm::contracts::RoutesClient::connect("http://127.0.0.1:" + std::to_string(port), deadline);
  ASSERT_TRUE(client) << client.error().full();
  const auto added = client->add_route({});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, grpc::StatusCode::DEADLINE_EXCEEDED);
  server->Shutdown();
}

TEST(RoutesClient, UriForms) {
  using wm::contracts::grpc_target_for_uri;
  EXPECT_EQ(grpc_target_for_uri("http://[::1]:4322"), "ipv6:[::1]:4322");
  EXPECT_EQ(grpc_target_for_uri("http://127.0.0.1:80/"), "ipv4:127.0.0.1:80");
  EXPECT_EQ(grpc_target_for_uri("http://localhost:80"), "dns:///localhost:80");
  // In order: nothing at all, a scheme other than http, no host, and two hosts without a port.
  for (const char* bad : {"", "https://x:1", "http://", "http://[::1]", "http://host"}) {
    EXPECT_EQ(grpc_target_for_uri(bad), "") << bad;
  }
  const auto client = wm::contracts::RoutesClient::connect("not a uri");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "transport error");
}

}  // namespace
