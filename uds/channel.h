#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace wm::uds {

// Who may serve a socket we hand credentials to: root or the given user (checked with the
// socket's peer credentials right after connecting). No check when `own_uid` is empty.
struct PeerCheck {
  std::optional<uid_t> own_uid;
};

// The peer check of the desktop programs: root or the user running this process.
PeerCheck root_or_self();

// How long a connect may wait for room in the server's listen queue (none: as long as the
// system makes it), and a stop that ends that wait at once. Used for every reconnect too.
struct ConnectLimits {
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;
};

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
  friend Result<Channel> connect_unix(std::string path, std::string authority, PeerCheck check,
                                      ConnectLimits limits);
  explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Connects to the socket at `path` now. `authority` is what the peer sees as the requests'
// authority (the placeholder origin of our clients).
Result<Channel> connect_unix(std::string path, std::string authority, PeerCheck check = {},
                             ConnectLimits limits = {});

}  // namespace wm::uds
