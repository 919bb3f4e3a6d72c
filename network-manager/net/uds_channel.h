#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin-lib/filesystem.h"

namespace wm::nm::net {

// A gRPC client channel over one Unix socket. Copies share the connection. The connection is
// made by us (not by gRPC's resolver), so a failed connect carries the system's error and every
// reconnect goes through the socket path again.
class Channel {
 public:
  // The gRPC channel to make the next call on. When the connection was lost since, connects
  // again first; fails with "transport error" (cause: the system's error) when that fails.
  Result<std::shared_ptr<grpc::Channel>> ready() const;
  // A call on `used` that failed as UNAVAILABLE leaves that connection behind: the next call
  // reconnects.
  void note_status(const std::shared_ptr<grpc::Channel>& used, const grpc::Status& status) const;
  // The socket path the channel connects to.
  const std::string& path() const;

 private:
  struct State;
  friend Result<Channel> connect_unix(std::string path, std::string authority);
  explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Result<> connect(State& state);

  std::shared_ptr<State> state_;
};

// Connects to the socket at `path` now. `authority` is what the peer sees as the requests'
// authority (the placeholder origin of our clients).
Result<Channel> connect_unix(std::string path, std::string authority);

// A maker of channels to sockets in a socket folder.
template <class T>
concept CreateChannel = requires(std::string name, std::string folder) {
  { T::open(std::move(name), std::move(folder)) } -> std::same_as<Result<Channel>>;
};

// Channels to the shell side's sockets; the authority stands for the placeholder URI
// "http://0.0.0.0:54322" that the peers expect.
struct UdsChannel {
  static constexpr std::string_view kAuthority = "0.0.0.0:54322";
  // `socket_name` is a file name without folder, appended to the folder as given.
  static Result<Channel> open(std::string socket_name,
                              std::string socket_folder = std::string(plugin::kSocketFolder));
};
static_assert(CreateChannel<UdsChannel>);

}  // namespace wm::nm::net
