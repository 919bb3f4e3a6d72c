#include "network-manager/route/route_change_listener_linux.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/route/netlink_socket_linux.h"
#include "network-manager/route/route_message_linux.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

using rtnl::Socket;

// How long the change listener waits before it tries again to reopen its socket.
constexpr int kReopenPauseMs = 1000;
constexpr std::string_view kListenerTarget = "vosk_qmx_plugin_network_manager::route::route_table";

// A socket that receives the kernel's route changes of both families.
Result<Socket> open_listen_socket(int receive_buffer) {
  return rtnl::open_subscribed_socket({RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}, receive_buffer);
}

class LinuxRouteChangeListener final : public RouteChangeListener {
 public:
  LinuxRouteChangeListener(Socket listen_socket, UniqueFd wake, int receive_buffer)
      : receive_buffer_(receive_buffer),
        listener_([this, nl = std::move(listen_socket), wake = std::move(wake)](
                      std::stop_token stop) mutable { listen(stop, std::move(nl), wake.get()); }) {}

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
    std::vector<char> buf(rtnl::kReceiveBufferSize);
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
      const ssize_t n = rtnl::receive_from_kernel(fd, buf, MSG_DONTWAIT);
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

Result<std::unique_ptr<RouteChangeListener>> RouteChangeListener::start_default() {
  return linux_route_change_listener(0);
}

Result<std::unique_ptr<RouteChangeListener>> linux_route_change_listener(int receive_buffer) {
  auto nl = open_listen_socket(receive_buffer);
  if (!nl) return fail(nl.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(os_error(errno));
  return std::make_unique<LinuxRouteChangeListener>(std::move(*nl), std::move(wake),
                                                    receive_buffer);
}

}  // namespace wm::nm
