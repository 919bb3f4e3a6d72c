#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/route/netlink_socket_linux.h"
#include "network-manager/route/route_message_linux.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {
namespace {

// Tries of a dump that the kernel reports as interrupted by a change of the table.
constexpr int kDumpTries = 3;

uint32_t next_seq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::time(nullptr))};
  return seq.fetch_add(1);
}

// Sends one request on a fresh socket and reads until its answer ends. mnl_cb_run drops nothing
// silently: an answer with another sequence number or port id is an error.
Result<> transact(const nlmsghdr* request, mnl_cb_t on_data, void* data) {
  if (request == nullptr) return fail(os_error(EMSGSIZE));
  auto nl = rtnl::open_socket();
  if (!nl) return fail(nl.error());
  if (mnl_socket_sendto(nl->get(), request, request->nlmsg_len) < 0) {
    return fail(os_error(errno));
  }
  const uint32_t portid = mnl_socket_get_portid(nl->get());
  std::vector<char> buf(rtnl::kReceiveBufferSize);
  for (;;) {
    const ssize_t n = rtnl::receive_from_kernel(mnl_socket_get_fd(nl->get()), buf, 0);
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

// Holds nothing: every call opens a socket of its own, so calls from several threads never wait
// for each other.
class LinuxRouteTable final : public RouteTable {
 public:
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

Result<std::unique_ptr<RouteTable>> RouteTable::default_table() {
  // Opened once up front, so that a system without route netlink fails at start and not on the
  // first route.
  if (auto nl = rtnl::open_socket(); !nl) return fail(nl.error());
  return std::make_unique<LinuxRouteTable>();
}

}  // namespace wm::nm
