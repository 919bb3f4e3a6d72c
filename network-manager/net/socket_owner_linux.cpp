/*
 * Finds which user owns the other end of a socket. For TCP it sends the kernel a sock_diag netlink
 * request naming one exact pair of addresses and ports, and on_message takes the uid from the
 * answer only if it matches that pair. The connection-based functions read both ends from the
 * descriptor and swap them, because the peer's socket has our remote address as its local one.
 * Unix sockets need no such lookup and use the peer credentials instead.
 */
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/socket_peer.h"
#include "common/unique_fd.h"
#include "network-manager/net/socket_owner.h"

namespace wm::nm {
namespace {

struct MnlSocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

// Copies one end of a connection into a socket id; false for another family than `family`.
bool put_end(const sockaddr_storage& end, int family, __be16& port, __be32 (&address)[4]) {
  if (end.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(end);
    port = in.sin_port;
    std::memcpy(address, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
    port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
  return true;
}

// Carries the lookup through libmnl's void pointer: `expected` is borrowed and must outlive the
// callback run, and `uid` stays empty until a message matches.
struct Reply {
  const inet_diag_sockid* expected;
  std::optional<uint32_t> uid;
};

int on_message(const nlmsghdr* nlh, void* data) {
  auto& reply = *static_cast<Reply*>(data);
  // The length is checked before the cast, so a short payload is skipped and not read past its
  // end.
  if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
    return MNL_CB_OK;
  }
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  const inet_diag_sockid& want = *reply.expected;
  // Only the socket with exactly this four-tuple may answer for the peer, and only while a
  // process still holds it: closed and time-wait sockets have no inode and report uid 0.
  if (msg->id.idiag_sport == want.idiag_sport && msg->id.idiag_dport == want.idiag_dport &&
      std::memcmp(msg->id.idiag_src, want.idiag_src, sizeof want.idiag_src) == 0 &&
      std::memcmp(msg->id.idiag_dst, want.idiag_dst, sizeof want.idiag_dst) == 0 &&
      msg->idiag_inode != 0) {
    reply.uid = msg->idiag_uid;
  }
  // A mismatch is not a callback error; it shows up later as an empty uid.
  return MNL_CB_OK;
}

}  // namespace

Result<uint32_t> tcp_socket_uid(const sockaddr_storage& source,
                                const sockaddr_storage& destination) {
  const int family = source.ss_family;
  if (family != AF_INET && family != AF_INET6) return fail("not an internet socket address");

  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket with this exact id.
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = 1;
  // libmnl zeroes this extra header, which put_end relies on for the unused IPv4 words.
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<uint8_t>(family);
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = ~0u;
  if (!put_end(source, family, req->id.idiag_sport, req->id.idiag_src) ||
      !put_end(destination, family, req->id.idiag_dport, req->id.idiag_dst)) {
    return fail("the two ends belong to different address families");
  }
  // The caller knows only addresses and ports, so both cookie words tell the kernel not to match
  // on a cookie.
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  MnlSocket socket(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!socket) return fail(os_error_text(errno));
  // The kernel picks the port id; it is read back below so that mnl_cb_run can check the answer
  // against it and against sequence number 1.
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(os_error_text(errno));
  if (mnl_socket_sendto(socket.get(), nlh, nlh->nlmsg_len) < 0) return fail(os_error_text(errno));

  // The receive below reuses the buffer that holds the request.
  const inet_diag_sockid wanted = req->id;
  Reply reply{&wanted, std::nullopt};
  const unsigned int portid = mnl_socket_get_portid(socket.get());
  // The kernel answers a single lookup with one message, or with an error (ENOENT: no such
  // socket).
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A netlink error message makes this return a negative value with errno set, so a missing
    // socket ends here as ENOENT's text.
    if (mnl_cb_run(buffer.data(), static_cast<size_t>(n), 1, portid, on_message, &reply) < 0) {
      return fail(os_error_text(errno));
    }
    break;
  }
  // Reached when an answer came but on_message turned it down, for example because the socket had
  // no inode.
  if (!reply.uid) return fail("the kernel reported no socket for this connection");
  return *reply.uid;
}

namespace {

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

Result<Ends> connection_ends(int fd) {
  Ends ends;
  socklen_t length = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) {
    return fail(os_error_text(errno));
  }
  // getsockname overwrote the length with the size it used, so it is set to the full capacity
  // again.
  length = sizeof ends.remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) {
    return fail(os_error_text(errno));
  }
  return ends;
}

}  // namespace

Result<uint32_t> tcp_peer_uid(int connection_fd) {
  auto ends = connection_ends(connection_fd);
  if (!ends) return fail(ends.error());
  return tcp_socket_uid(ends->remote, ends->local);
}

Result<uint32_t> tcp_server_uid(int connected_fd, std::chrono::milliseconds wait) {
  auto ends = connection_ends(connected_fd);
  if (!ends) return fail(ends.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The clock is read after each lookup, so even a zero `wait` gets one try. Any error is
    // retried, and the last one is returned once time is up.
    auto owner = tcp_socket_uid(ends->remote, ends->local);
    if (owner || std::chrono::steady_clock::now() >= deadline) return owner;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<uint32_t> unix_peer_uid(int connection_fd) {
  auto peer = socket_peer(connection_fd);
  if (!peer) return fail(peer.error());
  return peer->uid;
}

}  // namespace wm::nm
