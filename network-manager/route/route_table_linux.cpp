#include "network-manager/route/route_table_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/route/netlink_socket_linux.h"
#include "network-manager/route/route_message_linux.h"
#include "network-manager/route/route_view.h"

namespace wm::nm {
namespace {

// Tries of a dump that the kernel reports as interrupted by a change of the table.
constexpr int kDumpTries = 3;
// Requests sent together before their answers are read. The answers must fit the socket's
// default receive buffer, or the kernel drops them; the requests, its send buffer.
constexpr size_t kBatchRequests = 64;
constexpr size_t kBatchBytes = 64 * 1024;

std::atomic<uint32_t> g_seq{static_cast<uint32_t>(::time(nullptr))};

// The first of `count` consecutive sequence numbers.
uint32_t take_seqs(uint32_t count) { return g_seq.fetch_add(count); }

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

using BuildRequest = nlmsghdr* (*)(rtnl::RequestBuffer&, const Route&, uint32_t);

// The answers to the batch already sent on `nl`. The kernel handles a request as it is sent, so
// every answer is queued by now unless the receive buffer overflowed.
void read_answers(int fd, rtnl::BatchAnswers& answers, std::vector<char>& buf, bool& broken) {
  bool overrun = false;
  while (!answers.complete()) {
    const ssize_t n = rtnl::receive_from_kernel(fd, buf, overrun ? MSG_DONTWAIT : 0);
    if (n >= 0) {
      answers.take(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENOBUFS) {
      overrun = true;
      continue;
    }
    if (overrun && errno == EAGAIN) {
      answers.fail_unanswered(os_error(ENOBUFS));
      return;
    }
    answers.fail_unanswered(os_error(errno));
    broken = true;
    return;
  }
}

// One request per route, as `build` makes it, sent on one socket in batches.
std::vector<Result<>> transact_each(std::span<const Route> routes, BuildRequest build) {
  std::vector<Result<>> out(routes.size());
  rtnl::Socket nl;
  rtnl::RequestBuffer request;
  std::vector<char> batch;
  std::vector<char> buf(rtnl::kReceiveBufferSize);
  std::vector<size_t> sent;  // the route of each request in the batch
  size_t next = 0;
  while (next < routes.size()) {
    if (!nl) {
      auto opened = rtnl::open_socket();
      if (!opened) {
        for (; next < routes.size(); ++next) out[next] = fail(opened.error());
        break;
      }
      nl = std::move(*opened);
    }
    const uint32_t first = take_seqs(kBatchRequests);
    batch.clear();
    sent.clear();
    while (next < routes.size() && sent.size() < kBatchRequests) {
      const nlmsghdr* nlh =
          build(request, routes[next], first + static_cast<uint32_t>(sent.size()));
      if (nlh == nullptr) {
        out[next++] = fail(os_error(EMSGSIZE));
        continue;
      }
      if (!batch.empty() && batch.size() + NLMSG_ALIGN(nlh->nlmsg_len) > kBatchBytes) break;
      const auto* bytes = reinterpret_cast<const char*>(nlh);
      batch.insert(batch.end(), bytes, bytes + NLMSG_ALIGN(nlh->nlmsg_len));
      sent.push_back(next++);
    }
    if (sent.empty()) continue;

    rtnl::BatchAnswers answers(first, sent.size(), mnl_socket_get_portid(nl.get()));
    bool broken = false;
    if (mnl_socket_sendto(nl.get(), batch.data(), batch.size()) < 0) {
      answers.fail_unanswered(os_error(errno));
      broken = true;
    } else {
      read_answers(mnl_socket_get_fd(nl.get()), answers, buf, broken);
    }
    std::vector<Result<>> results = answers.take_results();
    for (size_t i = 0; i < sent.size(); ++i) out[sent[i]] = std::move(results[i]);
    // A socket that failed is not trusted with the next batch.
    if (broken) nl.reset();
  }
  return out;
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

// A socket that receives the kernel's reports of what changes the main table: its routes, and
// the links, addresses and next-hop objects whose changes take routes along.
Result<rtnl::Socket> open_view_socket(int receive_buffer) {
  return rtnl::open_subscribed_socket({RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_LINK,
                                       RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_NEXTHOP},
                                      receive_buffer);
}

// The main table in memory. Every read first applies the reports waiting on its socket, so it
// sees every change the kernel finished before the read began, as a listing then would; a report
// lost or not applied exactly has the table listed afresh.
class KernelView {
 public:
  explicit KernelView(int receive_buffer) : receive_buffer_(receive_buffer) {}

  template <class F>
  auto read(F&& f) -> Result<decltype(f(std::declval<const RouteView&>()))> {
    std::lock_guard lock(mu_);
    if (auto fresh = refresh(); !fresh) return fail(fresh.error());
    return f(view_);
  }

 private:
  Result<> refresh() {
    if (socket_) drain();
    if (!socket_) {
      // Opened before the listing, so that no change falls between the two.
      auto opened = open_view_socket(receive_buffer_);
      if (!opened) return fail(opened.error());
      socket_ = std::move(*opened);
      synced_ = false;
    }
    if (synced_) return {};
    auto listed = list_kernel_routes();
    if (!listed) return fail(listed.error());
    view_.reset(*listed);
    synced_ = true;
    return {};
  }

  void drain() {
    buf_.resize(rtnl::kReceiveBufferSize);
    const int fd = mnl_socket_get_fd(socket_.get());
    for (;;) {
      const ssize_t n = rtnl::receive_from_kernel(fd, buf_, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        // ENOBUFS: the kernel dropped reports; ENOSPC: one did not fit.
        if (errno == ENOBUFS || errno == ENOSPC) {
          synced_ = false;
          continue;
        }
        socket_.reset();
        synced_ = false;
        return;
      }
      if (!synced_) continue;
      for (const RouteChange& change : rtnl::parse_view_changes(buf_.data(), n)) {
        if (!view_.apply(change)) {
          synced_ = false;
          break;
        }
      }
    }
  }

  const int receive_buffer_;
  std::mutex mu_;
  rtnl::Socket socket_;
  bool synced_ = false;
  RouteView view_;
  std::vector<char> buf_;
};

// Changes open a socket of their own per call or batch, so that calls from several threads never
// wait for each other; lookups share the view, under its lock.
class LinuxRouteTable final : public RouteTable {
 public:
  explicit LinuxRouteTable(int view_receive_buffer)
      : view_(std::make_unique<KernelView>(view_receive_buffer)) {}

  Result<std::vector<Route>> list() const override { return list_kernel_routes(); }

  Result<> add(const Route& route) const override {
    // The kernel takes a second route to one destination and prefix when its metric differs,
    // and the new one would shadow or hide behind the old.
    if (!route.metric) {
      auto taken = view_->read(
          [&](const RouteView& view) { return !view.at(route.destination, route.prefix).empty(); });
      if (!taken) return fail(taken.error());
      if (*taken) return fail(os_error(EEXIST));
    }
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_add_request(buf, route, take_seqs(1)), nullptr, nullptr);
  }

  Result<> remove(const Route& route) const override {
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_delete_request(buf, route, take_seqs(1)), nullptr, nullptr);
  }

  Result<> remove_exact(const Route& route) const override {
    rtnl::RequestBuffer buf;
    return transact(rtnl::build_exact_delete_request(buf, route, take_seqs(1)), nullptr, nullptr);
  }

  std::vector<Result<>> add_each(std::span<const Route> routes) const override {
    std::vector<Result<>> out;
    out.reserve(routes.size());
    // A route without a metric is checked against the table as the adds before it left it.
    size_t start = 0;
    while (start < routes.size()) {
      if (!routes[start].metric) {
        out.push_back(add(routes[start++]));
        continue;
      }
      size_t end = start;
      while (end < routes.size() && routes[end].metric) ++end;
      for (auto& result :
           transact_each(routes.subspan(start, end - start), rtnl::build_add_request)) {
        out.push_back(std::move(result));
      }
      start = end;
    }
    return out;
  }

  std::vector<Result<>> remove_each_exact(std::span<const Route> routes) const override {
    return transact_each(routes, rtnl::build_exact_delete_request);
  }

  Result<std::vector<Route>> routes_at(const IpAddress& destination,
                                       uint8_t prefix) const override {
    return view_->read([&](const RouteView& view) { return view.at(destination, prefix); });
  }

  Result<std::vector<std::vector<Route>>> routes_containing(
      std::span<const IpAddress> addresses) const override {
    return view_->read([&](const RouteView& view) {
      std::vector<std::vector<Route>> out;
      out.reserve(addresses.size());
      for (const IpAddress& address : addresses) out.push_back(view.containing(address));
      return out;
    });
  }

 private:
  std::unique_ptr<KernelView> view_;
};

}  // namespace

Result<std::vector<Route>> list_kernel_routes() {
  for (int attempt = 0; attempt < kDumpTries; ++attempt) {
    rtnl::RequestBuffer buf;
    const nlmsghdr* request = rtnl::build_dump_request(buf, take_seqs(1));
    DumpState state;
    if (auto sent = transact(request, on_dump_message, &state); !sent) {
      return fail(sent.error());
    }
    if (!state.interrupted) return state.routes;
  }
  return fail("Failed to get routing table");
}

Result<std::unique_ptr<RouteTable>> RouteTable::default_table() { return linux_route_table(0); }

Result<std::unique_ptr<RouteTable>> linux_route_table(int view_receive_buffer) {
  // Opened once up front, so that a system without route netlink fails at start and not on the
  // first route.
  if (auto nl = rtnl::open_socket(); !nl) return fail(nl.error());
  return std::make_unique<LinuxRouteTable>(view_receive_buffer);
}

}  // namespace wm::nm
