#include "contracts/routes_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A loopback port that nothing listens on: bound, then closed again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  EXPECT_EQ(client.error().chain().size(), 2u);
}

TEST(RoutesClient, UriForms) {
  using wm::contracts::grpc_target_for_uri;
  EXPECT_EQ(grpc_target_for_uri("http://[::1]:4322"), "ipv6:[::1]:4322");
  EXPECT_EQ(grpc_target_for_uri("http://127.0.0.1:80/"), "ipv4:127.0.0.1:80");
  EXPECT_EQ(grpc_target_for_uri("http://localhost:80"), "dns:///localhost:80");
  for (const char* bad : {"", "https://x:1", "http://", "http://[::1]", "http://host"}) {
    EXPECT_EQ(grpc_target_for_uri(bad), "") << bad;
  }
  const auto client = wm::contracts::RoutesClient::connect("not a uri");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "transport error");
}

}  // namespace
