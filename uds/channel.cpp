#include "uds/channel.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
  std::mutex mutex;
  std::shared_ptr<grpc::Channel> channel;
  // A second handle on gRPC's socket: it shows when the peer has gone away.
  UniqueFd watch;
};

namespace {

Error transport_error(int error_number) {
  return Error(os_error_text(error_number)).context("transport error");
}

bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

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

}  // namespace

PeerCheck root_or_self() { return PeerCheck{::geteuid()}; }

Result<> Channel::connect(State& state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (state.path.size() >= sizeof addr.sun_path) return fail(transport_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, state.path.data(), state.path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(transport_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(transport_error(errno));
  }
  if (auto checked = check_peer(fd.get(), state.check); !checked) return checked;
  UniqueFd watch(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!watch) return fail(transport_error(errno));

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, state.authority);
  args.SetMaxReceiveMessageSize(contracts::kMaxMessageBytes);
  // gRPC owns the socket from here on.
  state.channel = grpc::CreateCustomInsecureChannelFromFd("unix:" + state.path, fd.release(), args);
  state.watch = std::move(watch);
  return {};
}

Result<Channel> connect_unix(std::string path, std::string authority, PeerCheck check) {
  auto state = std::make_shared<Channel::State>();
  state->path = std::move(path);
  state->authority = std::move(authority);
  state->check = check;
  if (auto connected = Channel::connect(*state); !connected) return fail(connected.error());
  return Channel(std::move(state));
}

Result<std::shared_ptr<grpc::Channel>> Channel::ready() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->channel || peer_gone(state_->watch.get())) {
    state_->channel.reset();
    state_->watch.reset();
    if (auto connected = connect(*state_); !connected) return fail(connected.error());
  }
  return state_->channel;
}

void Channel::note_status(const std::shared_ptr<grpc::Channel>& used,
                          const grpc::Status& status) const {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return;
  std::lock_guard lock(state_->mutex);
  if (state_->channel != used) return;
  state_->channel.reset();
  state_->watch.reset();
}

const std::string& Channel::path() const { return state_->path; }

}  // namespace wm::uds
