#include "network-manager/route/route_table_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/route/route_message_linux.h"
#include "network-manager/route/route_table.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// Big enough for one part of a route dump.
constexpr size_t kReceiveBufferSize = 32768;
// Tries of a dump that the kernel reports as interrupted by a change of the table.
constexpr int kDumpTries = 3;
// How long the change listener waits before it tries again to reopen its socket.
constexpr int kReopenPauseMs = 1000;
constexpr std::string_view kListenerTarget = "vosk_qmx_plugin_network_manager::route::route_table";

struct SocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Result<Socket> open_socket() {
  Socket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return fail(os_error(errno));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(os_error(errno));
  return nl;
}

// One datagram from the kernel; datagrams from any other sender are dropped unread.
ssize_t receive_from_kernel(int fd, std::vector<char>& buf, int flags) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0) return n;
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0) continue;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      errno = ENOSPC;
      return -1;
    }
    return n;
  }
}

// A socket that receives the kernel's route changes of both families. `receive_buffer` bytes,
// when not 0, replace the system's default buffer size.
Result<Socket> open_listen_socket(int receive_buffer) {
  auto nl = open_socket();
  if (!nl) return fail(nl.error());
  for (unsigned group : {RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}) {
    if (mnl_socket_setsockopt(nl->get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
      return fail(os_error(errno));
    }
  }
  if (receive_buffer > 0 && ::setsockopt(mnl_socket_get_fd(nl->get()), SOL_SOCKET, SO_RCVBUF,
                                         &receive_buffer, sizeof receive_buffer) != 0) {
    return fail(os_error(errno));
  }
  return nl;
}

uint32_t next_seq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::time(nullptr))};
  return seq.fetch_add(1);
}

// Sends one request on a fresh socket and reads until its answer ends. mnl_cb_run drops nothing
// silently: an answer with another sequence number or port id is an error.
Result<> transact(const nlmsghdr* request, mnl_cb_t on_data, void* data) {
  if (request == nullptr) return fail(os_error(EMSGSIZE));
  auto nl = open_socket();
  if (!nl) return fail(nl.error());
  if (mnl_socket_sendto(nl->get(), request, request->nlmsg_len) < 0) {
    return fail(os_error(errno));
  }
  const uint32_t portid = mnl_socket_get_portid(nl->get());
  std::vector<char> buf(kReceiveBufferSize);
  for (;;) {
    const ssize_t n = receive_from_kernel(mnl_socket_get_fd(nl->get()), buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    const int ret = mnl_cb_run(buf.data(), n, request->nlmsg_seq, portid, on_data, data);
    if (ret == MNL_CB_ERROR) return fail(os_error(errno));
    if (ret == MNL_CB_STOP) return {};
  }
}

struct DumpState {
  std::vector<Route> routes;
  bool interrupted = false;
};

int on_dump_message(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<DumpState*>(data);
  if ((nlh->nlmsg_flags & NLM_F_DUMP_INTR) != 0) state->interrupted = true;
  if (auto route = rtnl::parse_route(nlh)) state->routes.push_back(*route);
  return MNL_CB_OK;
}

class LinuxRouteTable final : public RouteTable {
 public:
  LinuxRouteTable(Socket listen_socket, UniqueFd wake, int receive_buffer)
      : receive_buffer_(receive_buffer),
        listener_([this, nl = std::move(listen_socket), wake = std::move(wake)](
                      std::stop_token stop) mutable { listen(stop, std::move(nl), wake.get()); }) {}

  Result<std::vector<Route>> list() const override { return list_kernel_routes(); }

  Result<> add(const Route& route) const override {
    // The kernel takes a second route to one destination and prefix when its metric differs,
    // and the new one would shadow or hide behind the old.
    if (!route.metric) {
      auto listed = list_kernel_routes();
      if (!listed) return fail(listed.error());
      const bool taken = std::any_of(listed->begin(), listed->end(), [&](const Route& r) {
        return r.destination == rtnl::network_part(route.destination, route.prefix) &&
               r.prefix == route.prefix;
      });
      if (taken) return fail(os_error(EEXIST));
    }
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_add_request(buf, route, next_seq()), nullptr, nullptr);
  }

  Result<> remove(const Route& route) const override {
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_delete_request(buf, route, next_seq()), nullptr, nullptr);
  }

  Result<> remove_exact(const Route& route) const override {
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_exact_delete_request(buf, route, next_seq()), nullptr, nullptr);
  }

  RouteChangeStream route_listen_stream() const override { return changes_.subscribe(); }

 private:
  // Reads changes until stopped. It never ends on its own: changes the kernel could not queue
  // for us become one loss, and a socket that fails is logged and replaced, which loses the
  // changes in between.
  void listen(std::stop_token stop, Socket nl, int wake_fd) {
    std::stop_callback wake_on_stop(stop, [wake_fd] {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    });
    std::vector<char> buf(kReceiveBufferSize);
    bool reopen_failed = false;
    while (!stop.stop_requested()) {
      if (!nl) {
        auto reopened = open_listen_socket(receive_buffer_);
        if (!reopened) {
          if (!reopen_failed) {
            WM_LOG(kError, kListenerTarget,
                   "Failed to reopen the route change listener: " + reopened.error().message() +
                       "; trying again every second");
          }
          reopen_failed = true;
          pollfd wake = {wake_fd, POLLIN, 0};
          ::poll(&wake, 1, kReopenPauseMs);
          continue;
        }
        nl = std::move(*reopened);
        reopen_failed = false;
        WM_LOG(kInfo, kListenerTarget, "Reopened the route change listener.");
        changes_.send_lost();
      }
      const int fd = mnl_socket_get_fd(nl.get());
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        WM_LOG(kError, kListenerTarget,
               "Failed to wait for route changes: " + os_error_text(errno) + "; reopening");
        nl.reset();
        continue;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = receive_from_kernel(fd, buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOBUFS: the kernel dropped changes we were too slow for; ENOSPC: one did not fit.
        if (errno == ENOBUFS || errno == ENOSPC) {
          changes_.send_lost();
          continue;
        }
        WM_LOG(kError, kListenerTarget,
               "Failed to read route changes: " + os_error_text(errno) + "; reopening");
        nl.reset();
        continue;
      }
      for (const RouteChange& change : rtnl::parse_route_changes(buf.data(), n)) {
        changes_.send(change);
      }
    }
    changes_.close();
  }

  const int receive_buffer_;
  RouteChangeSender changes_;
  // Last member: it stops and joins before changes_ goes away.
  std::jthread listener_;
};

}  // namespace

Result<std::vector<Route>> list_kernel_routes() {
  for (int attempt = 0; attempt < kDumpTries; ++attempt) {
    rtnl::RequestBuffer buf;
    const nlmsghdr* request = rtnl::build_dump_request(buf, next_seq());
    DumpState state;
    if (auto sent = transact(request, on_dump_message, &state); !sent) {
      return fail(sent.error());
    }
    if (!state.interrupted) return state.routes;
  }
  return fail("Failed to get routing table");
}

Result<std::unique_ptr<RouteTable>> RouteTable::default_table() { return linux_route_table(0); }

Result<std::unique_ptr<RouteTable>> linux_route_table(int listen_receive_buffer) {
  auto nl = open_listen_socket(listen_receive_buffer);
  if (!nl) return fail(nl.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(os_error(errno));
  return std::make_unique<LinuxRouteTable>(std::move(*nl), std::move(wake), listen_receive_buffer);
}

}  // namespace wm::nm
