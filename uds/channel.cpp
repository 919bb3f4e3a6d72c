/*
 * Connects Unix sockets itself and then hands them to gRPC, which leaves room for a check of the
 * peer in between. connect_unix makes the first connection and keeps its settings in State;
 * ready() returns the stored channel, or connects again with the same settings once the peer is
 * gone. A caller can report a call's status to note_status, which drops the channel on UNAVAILABLE
 * so that the next ready() starts anew. The channel and its watch descriptor belong together and
 * are replaced together.
 */
#include "uds/channel.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/socket_peer.h"
#include "common/unique_fd.h"
#include "contracts/grpc_settings.h"

namespace wm::uds {

struct Channel::State {
  std::string path;
  std::string authority;
  PeerCheck check;
  ConnectLimits limits;
  // Guards `channel` and `watch`; the members above are set before the Channel exists and are read
  // without it.
  std::mutex mutex;
  std::shared_ptr<grpc::Channel> channel;
  // A second handle on gRPC's socket: it shows when the peer has gone away.
  UniqueFd watch;
};

namespace {

constexpr std::chrono::milliseconds kFullQueueRetry{50};

Error transport_error(int error_number) {
  return Error(os_error_text(error_number)).context("transport error");
}

// A time-out of 0 makes poll return at once. POLLRDHUP has to be asked for, while the other three
// are reported unasked. Unread data does not count as gone, nor does a poll that fails.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// An empty own_uid turns the check off. With own_uid 1000, a server run by uid 0 or 1000 passes
// and one run by uid 1001 is refused.
Result<> check_peer(int fd, const PeerCheck& check) {
  if (!check.own_uid) return {};
  auto peer = socket_peer(fd);
  if (!peer) return fail(peer.error().context("transport error"));
  if (peer->uid != 0 && peer->uid != *check.own_uid) {
    return fail(Error("socket served by uid " + std::to_string(peer->uid) +
                      ", neither root nor uid " + std::to_string(*check.own_uid))
                    .context("transport error"));
  }
  return {};
}

// Waits `pause`, or less when `stop` comes first; false when stopped.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate stays false, so an early wake-up just waits on and wait_for returns false for a
  // stop and a time-out alike; stop_requested() tells the two apart.
  return !woken.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

// A connected socket to `addr`. A Unix socket whose listen queue is full answers a non-blocking
// connect with EAGAIN and offers nothing to wait on, so the bounded form tries again in steps.
Result<UniqueFd> connect_socket(const sockaddr_un& addr, const ConnectLimits& limits) {
  // Without a time-out the socket blocks, so connect itself waits for room in the queue and the
  // stop token is not looked at.
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (limits.timeout ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(AF_UNIX, flags, 0));
  if (!fd) return fail(transport_error(errno));
  const auto deadline =
      std::chrono::steady_clock::now() + limits.timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    // Other errors, such as a missing socket file, come back at once; waiting is for a full queue.
    if (!limits.timeout || error != EAGAIN) return fail(transport_error(error));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(transport_error(ETIMEDOUT));
    // With a time-out of 120 ms the pauses are about 50, 50 and 20 ms, and connect is tried once
    // more after each before ETIMEDOUT is returned.
    if (!pause_unless_stopped(limits.stop, std::min(left, kFullQueueRetry))) {
      return fail(transport_error(ECANCELED));
    }
  }
  return fd;
}

struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  UniqueFd watch;
};

Result<Connection> connect_state(const std::string& path, const std::string& authority,
                                 const PeerCheck& check, const ConnectLimits& limits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte for the closing zero that the zeroed struct supplies: where sun_path has 108
  // bytes, 107 characters fit and 108 fail.
  if (path.size() >= sizeof addr.sun_path) return fail(transport_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  auto fd = connect_socket(addr, limits);
  if (!fd) return fail(fd.error());
  // Done before gRPC has the socket, so nothing is sent to a peer that is refused.
  if (auto checked = check_peer(fd->get(), check); !checked) return fail(checked.error());
  // Duplicated before release(): later gRPC may close its own descriptor, and that number could
  // then come to mean another file.
  UniqueFd watch(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!watch) return fail(transport_error(errno));

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  args.SetMaxReceiveMessageSize(contracts::kMaxMessageBytes);
  // gRPC owns the socket from here on.
  Connection connection;
  connection.channel = grpc::CreateCustomInsecureChannelFromFd("unix:" + path, fd->release(), args);
  connection.watch = std::move(watch);
  return connection;
}

}  // namespace

PeerCheck root_or_self() { return PeerCheck{::geteuid()}; }

Result<Channel> connect_unix(std::string path, std::string authority, PeerCheck check,
                             ConnectLimits limits) {
  auto state = std::make_shared<Channel::State>();
  state->path = std::move(path);
  state->authority = std::move(authority);
  state->check = check;
  state->limits = std::move(limits);
  auto connected = connect_state(state->path, state->authority, state->check, state->limits);
  if (!connected) return fail(connected.error());
  state->channel = std::move(connected->channel);
  state->watch = std::move(connected->watch);
  return Channel(std::move(state));
}

Result<std::shared_ptr<grpc::Channel>> Channel::ready() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->channel && !peer_gone(state_->watch.get())) return state_->channel;
  }
  // Connected without the lock: a connect may wait for its whole time-out.
  auto connected = connect_state(state_->path, state_->authority, state_->check, state_->limits);
  if (!connected) return fail(connected.error());
  std::lock_guard lock(state_->mutex);
  // Another caller may have connected in the meantime. Its channel is kept and the one made here
  // is dropped with `connected`, so callers share one connection.
  if (state_->channel && !peer_gone(state_->watch.get())) return state_->channel;
  state_->channel = std::move(connected->channel);
  state_->watch = std::move(connected->watch);
  return state_->channel;
}

void Channel::note_status(const std::shared_ptr<grpc::Channel>& used,
                          const grpc::Status& status) const {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return;
  std::lock_guard lock(state_->mutex);
  // A late report about an older channel must not drop its successor: if two calls on the old
  // channel fail and ready() stores a new one between their reports, the second report ends here.
  if (state_->channel != used) return;
  state_->channel.reset();
  state_->watch.reset();
}

const std::string& Channel::path() const { return state_->path; }

}  // namespace wm::uds
