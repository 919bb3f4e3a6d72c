/*
 * Turns routes into rtnetlink requests, and kernel datagrams back into routes, changes and batch
 * results. A builder clears the caller's buffer, writes the headers and destination, then appends
 * attributes at the growing nlmsg_len; the header it returns points into that buffer. On the way
 * in, walk_messages splits a datagram into whole messages, parse_route filters and decodes one,
 * and the change parsers label it by message type and flags. A route message with attributes that
 * overrun it yields no route. BatchAnswers pairs acknowledgements with requests by sequence
 * number.
 */
#include "network-manager/route/route_message_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "common/unique_fd.h"

namespace wm::nm::rtnl {
namespace {

uint8_t family_of(const IpAddress& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// Must run before any attribute is appended, since it clears the buffer and sets the length that
// later puts extend. `out` receives the rtmsg inside the buffer, so that callers can still set
// scope, protocol and type after attributes have been added behind it.
nlmsghdr* put_route_header(RequestBuffer& buf, uint16_t type, uint16_t flags, uint32_t seq,
                           const Route& route, rtmsg** out) {
  buf.bytes.fill(0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.bytes.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = family_of(route.destination);
  rtm->rtm_dst_len = route.prefix;
  rtm->rtm_table = RT_TABLE_MAIN;
  // IPv4 refuses a destination with host bits set; a prefix beyond the address is left for the
  // kernel to refuse.
  const IpAddress dst = network_part(route.destination, route.prefix);
  mnl_attr_put(nlh, RTA_DST, dst.size(), dst.data());
  *out = rtm;
  return nlh;
}

// The length must suit the family exactly. Any other pairing gives nullopt, including an unknown
// family named by an RTA_VIA.
std::optional<IpAddress> address_from(const void* data, size_t len, uint8_t family) {
  const auto* b = static_cast<const uint8_t*>(data);
  if (family == AF_INET && len == 4) return IpAddress::v4({b[0], b[1], b[2], b[3]});
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), b, 16);
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

using Attrs = std::array<const nlattr*, RTA_MAX + 1>;

// Bounded by nlmsg_len itself, not by its aligned end, so a short last attribute is refused.
bool collect_attrs(const nlmsghdr* nlh, Attrs& attrs) {
  const char* at = reinterpret_cast<const char*>(nlh) + NLMSG_SPACE(sizeof(rtmsg));
  const char* end = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
  while (end - at >= static_cast<ptrdiff_t>(sizeof(nlattr))) {
    const auto* attr = reinterpret_cast<const nlattr*>(at);
    if (attr->nla_len < sizeof(nlattr) || attr->nla_len > end - at) return false;
    const uint16_t type = mnl_attr_get_type(attr);
    // These three are later read with mnl_attr_get_u32, which reads four bytes without looking at
    // the length, so any other size refuses the whole message.
    if ((type == RTA_OIF || type == RTA_TABLE || type == RTA_PRIORITY) &&
        mnl_attr_get_payload_len(attr) != 4) {
      return false;
    }
    // A type above RTA_MAX has no slot and is skipped; when a type repeats, the last one wins.
    if (type <= RTA_MAX) attrs[type] = attr;
    at += NLA_ALIGN(attr->nla_len);
  }
  return true;
}

// A gateway of the route's family travels as RTA_GATEWAY, one of the other family as RTA_VIA; the
// kernel decides whether it may.
void put_gateway(nlmsghdr* nlh, const IpAddress& gw, const IpAddress& destination) {
  if (gw.family() == destination.family()) {
    mnl_attr_put(nlh, RTA_GATEWAY, gw.size(), gw.data());
    return;
  }
  // Sized for the larger case, a 16-byte IPv6 address behind the family field; only the bytes in
  // use are put into the message.
  std::array<uint8_t, sizeof(rtvia) + 16> via{};
  auto* v = reinterpret_cast<rtvia*>(via.data());
  v->rtvia_family = family_of(gw);
  std::memcpy(via.data() + sizeof(rtvia), gw.data(), gw.size());
  mnl_attr_put(nlh, RTA_VIA, sizeof(rtvia) + gw.size(), via.data());
}

// RTA_GATEWAY, or RTA_VIA when it carries a usable address; none otherwise.
std::optional<IpAddress> gateway_from(const nlattr* gateway, const nlattr* via, uint8_t family) {
  // When RTA_GATEWAY is present it decides alone: if its length does not suit the family the
  // result is none, and RTA_VIA is not tried.
  if (gateway) {
    return address_from(mnl_attr_get_payload(gateway), mnl_attr_get_payload_len(gateway), family);
  }
  if (via && mnl_attr_get_payload_len(via) >= sizeof(rtvia)) {
    const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(via));
    return address_from(v->rtvia_addr, mnl_attr_get_payload_len(via) - sizeof(rtvia),
                        v->rtvia_family);
  }
  return std::nullopt;
}

// The hops of an RTA_MULTIPATH payload; none when a hop or one of its attributes overruns it.
std::optional<std::vector<NextHop>> parse_next_hops(const nlattr* multipath, uint8_t family) {
  std::vector<NextHop> hops;
  const char* at = static_cast<const char*>(mnl_attr_get_payload(multipath));
  const char* end = at + mnl_attr_get_payload_len(multipath);
  while (end - at >= static_cast<ptrdiff_t>(sizeof(rtnexthop))) {
    rtnexthop nh;
    std::memcpy(&nh, at, sizeof nh);
    // The lower bound also keeps the loop moving: a length of 0 would leave `at` in place forever.
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > end - at) return std::nullopt;
    const nlattr* gateway = nullptr;
    const nlattr* via = nullptr;
    const char* a = at + RTNH_ALIGN(sizeof(rtnexthop));
    const char* hop_end = at + nh.rtnh_len;
    while (hop_end - a >= static_cast<ptrdiff_t>(sizeof(nlattr))) {
      const auto* attr = reinterpret_cast<const nlattr*>(a);
      if (attr->nla_len < sizeof(nlattr) || attr->nla_len > hop_end - a) return std::nullopt;
      if (mnl_attr_get_type(attr) == RTA_GATEWAY) gateway = attr;
      if (mnl_attr_get_type(attr) == RTA_VIA) via = attr;
      a += NLA_ALIGN(attr->nla_len);
    }
    NextHop hop;
    hop.gateway = gateway_from(gateway, via, family);
    // An index of 0 names no interface, so the hop's ifindex stays unset.
    if (nh.rtnh_ifindex > 0) hop.ifindex = static_cast<uint32_t>(nh.rtnh_ifindex);
    // The wire carries the weight less one: rtnh_hops 0 is weight 1 and 255 is weight 256, which
    // needs more than eight bits.
    hop.weight = static_cast<uint16_t>(nh.rtnh_hops + 1);
    hops.push_back(hop);
    at += RTNH_ALIGN(nh.rtnh_len);
  }
  return hops;
}

// Null when the hops do not fit the buffer.
nlmsghdr* put_next_hops(RequestBuffer& buf, nlmsghdr* nlh, const Route& route) {
  // Worst case for one hop: 8 bytes of rtnexthop plus an RTA_VIA with an IPv6 address, 4 + 2 + 16
  // = 22 rounded up to 24, so 32 bytes. Checking this before each hop means nothing is written
  // past the buffer.
  constexpr size_t kMostPerHop =
      RTNH_ALIGN(sizeof(rtnexthop)) + MNL_ALIGN(MNL_ATTR_HDRLEN + sizeof(rtvia) + 16);
  nlattr* nest = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
  for (const NextHop& hop : route.nexthops) {
    if (nlh->nlmsg_len + kMostPerHop > buf.bytes.size()) return nullptr;
    auto* nh = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
    // The hop header is claimed by hand because it is not an attribute. Its space must be counted
    // before put_gateway, which appends at nlmsg_len and would otherwise overwrite it.
    nlh->nlmsg_len += RTNH_ALIGN(sizeof(rtnexthop));
    const uint32_t start = nlh->nlmsg_len - RTNH_ALIGN(sizeof(rtnexthop));
    nh->rtnh_flags = 0;
    // The reverse of parse_next_hops: weight 1 goes out as 0 and 256 as 255. An unset weight of 0
    // is sent like 1.
    nh->rtnh_hops = static_cast<uint8_t>(hop.weight == 0 ? 0 : hop.weight - 1);
    nh->rtnh_ifindex = static_cast<int>(hop.ifindex.value_or(0));
    if (hop.gateway) put_gateway(nlh, *hop.gateway, route.destination);
    // Known only once the gateway is in place, as the length covers header and attributes: 8 for a
    // hop without a gateway, 16 for an IPv4 gateway on an IPv4 route.
    nh->rtnh_len = static_cast<uint16_t>(nlh->nlmsg_len - start);
  }
  mnl_attr_nest_end(nlh, nest);
  return nlh;
}

}  // namespace

nlmsghdr* build_add_request(RequestBuffer& buf, const Route& route, uint32_t seq) {
  rtmsg* rtm = nullptr;
  nlmsghdr* nlh = put_route_header(
      buf, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq, route, &rtm);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  // Without a gateway the destination is reached directly on the link, which is what link scope
  // says.
  rtm->rtm_scope = route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  if (route.metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, *route.metric);
  if (!route.nexthops.empty()) {
    // One hop with a gateway is enough for universe scope; link scope is kept for routes whose
    // hops are all on-link.
    const bool any_gateway = std::any_of(route.nexthops.begin(), route.nexthops.end(),
                                         [](const NextHop& hop) { return hop.gateway; });
    rtm->rtm_scope = any_gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // Leaves before the single gateway and interface are put. parse_route copies the first hop
    // into those fields, so a listed multipath route would otherwise name that hop twice.
    return put_next_hops(buf, nlh, route);
  }
  if (route.gateway) put_gateway(nlh, *route.gateway, route.destination);
  if (route.ifindex) mnl_attr_put_u32(nlh, RTA_OIF, *route.ifindex);
  return nlh;
}

nlmsghdr* build_delete_request(RequestBuffer& buf, const Route& route, uint32_t seq) {
  rtmsg* rtm = nullptr;
  nlmsghdr* nlh = put_route_header(buf, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, seq, route, &rtm);
  // Any scope, protocol and type match.
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  return nlh;
}

// Narrows the broad delete request by appending to it, so scope, protocol and type still match
// anything. A route from parse_route has its metric set even when it is 0, and RTA_PRIORITY is
// then sent as 0.
nlmsghdr* build_exact_delete_request(RequestBuffer& buf, const Route& route, uint32_t seq) {
  nlmsghdr* nlh = build_delete_request(buf, route, seq);
  if (route.metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, *route.metric);
  if (!route.nexthops.empty()) return put_next_hops(buf, nlh, route);
  if (route.gateway) put_gateway(nlh, *route.gateway, route.destination);
  if (route.ifindex) mnl_attr_put_u32(nlh, RTA_OIF, *route.ifindex);
  return nlh;
}

nlmsghdr* build_dump_request(RequestBuffer& buf, uint32_t seq) {
  buf.bytes.fill(0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.bytes.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_UNSPEC;
  return nlh;
}

std::optional<Route> parse_route(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return std::nullopt;
  // Has to come before the rtmsg is read: 16 bytes of netlink header plus 12 of rtmsg make 28 the
  // shortest message accepted.
  if (nlh->nlmsg_len < NLMSG_SPACE(sizeof(rtmsg))) {
    return std::nullopt;
  }
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return std::nullopt;
  if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;

  Attrs at{};
  if (!collect_attrs(nlh, at)) return std::nullopt;
  // rtm_table is a single byte and cannot hold table numbers above 255, so the 32-bit attribute
  // takes precedence when present.
  const uint32_t table = at[RTA_TABLE] ? mnl_attr_get_u32(at[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return std::nullopt;

  Route route;
  route.prefix = rtm->rtm_dst_len;
  if (at[RTA_DST]) {
    auto dst = address_from(mnl_attr_get_payload(at[RTA_DST]),
                            mnl_attr_get_payload_len(at[RTA_DST]), rtm->rtm_family);
    if (!dst) return std::nullopt;
    route.destination = *dst;
  } else {
    // A default route names no destination.
    route.destination = rtm->rtm_family == AF_INET ? IpAddress::v4({}) : IpAddress::v6({});
  }
  route.gateway = gateway_from(at[RTA_GATEWAY], at[RTA_VIA], rtm->rtm_family);
  if (at[RTA_OIF]) route.ifindex = mnl_attr_get_u32(at[RTA_OIF]);
  // IPv4 leaves the attribute out for metric 0.
  route.metric = at[RTA_PRIORITY] ? mnl_attr_get_u32(at[RTA_PRIORITY]) : 0;
  // Hops are read only when the message has no gateway or interface of its own, because the first
  // hop is about to fill those fields.
  if (at[RTA_MULTIPATH] && !at[RTA_GATEWAY] && !at[RTA_VIA] && !at[RTA_OIF]) {
    auto hops = parse_next_hops(at[RTA_MULTIPATH], rtm->rtm_family);
    if (!hops) return std::nullopt;
    // Gateway and interface mirror the first hop even when nexthops is filled, so a reader that
    // knows only single-hop routes still sees a usable path.
    if (!hops->empty()) {
      route.gateway = hops->front().gateway;
      route.ifindex = hops->front().ifindex;
    }
    // One hop is an ordinary route.
    if (hops->size() > 1) route.nexthops = std::move(*hops);
  }
  return route;
}

std::optional<RouteChange> parse_route_change(const nlmsghdr* nlh) {
  auto route = parse_route(nlh);
  if (!route) return std::nullopt;
  RouteChange change;
  // The type is settled before the flags are looked at: NLM_F_REPLACE describes a new route, and
  // on a delete message the same bit has another meaning.
  if (nlh->nlmsg_type == RTM_DELROUTE) {
    change.kind = RouteChange::Kind::kDelete;
  } else {
    change.kind = (nlh->nlmsg_flags & NLM_F_REPLACE) != 0 ? RouteChange::Kind::kChange
                                                          : RouteChange::Kind::kAdd;
  }
  change.route = *route;
  return change;
}

namespace {

// Calls on_message for each whole message in order, with `len` counting the bytes left. The last
// message may come without its padding: with 45 bytes left and a length of 45, the step is 48, and
// stopping there keeps the unsigned `len` from wrapping below zero.
template <class F>
void walk_messages(const void* data, size_t len, F&& on_message) {
  const auto* at = static_cast<const char*>(data);
  // Checked here rather than with mnl_nlmsg_ok, which lets a length above INT_MAX through.
  while (len >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(at);
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > len) break;
    on_message(nlh);
    const size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
    if (step >= len) break;
    at += step;
    len -= step;
  }
}

}  // namespace

std::vector<RouteChange> parse_view_changes(const void* data, size_t len) {
  std::vector<RouteChange> out;
  walk_messages(data, len, [&](const nlmsghdr* nlh) {
    switch (nlh->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        // A refused message is otherwise dropped without a loss: a plain add or delete of a route
        // parse_route does not accept changes nothing the view keeps.
        if (auto change = parse_route_change(nlh)) {
          out.push_back(*change);
        } else if (nlh->nlmsg_type == RTM_NEWROUTE && (nlh->nlmsg_flags & NLM_F_REPLACE) != 0) {
          // It may have taken the place of a unicast route of the main table.
          out.push_back({RouteChange::Kind::kLost, {}});
        }
        break;
      // IPv4 drops the routes of a link that goes down, or of an address that goes, without a
      // word; a next-hop object takes its routes along.
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_DELADDR:
      case RTM_NEWNEXTHOP:
      case RTM_DELNEXTHOP:
        out.push_back({RouteChange::Kind::kLost, {}});
        break;
      default:
        break;
    }
  });
  return out;
}

// Results begin as successes, so an acknowledgement carrying error 0 only has to be marked as
// answered.
BatchAnswers::BatchAnswers(uint32_t first_seq, size_t count, uint32_t portid)
    : first_seq_(first_seq),
      portid_(portid),
      results_(count),
      answered_(count, false),
      unanswered_(count) {}

void BatchAnswers::take(const void* data, size_t len) {
  walk_messages(data, len, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_pid != portid_) return;
    // Unsigned subtraction covers both ends: a number before first_seq_ wraps to a huge index and
    // is skipped, while a batch that crosses the 32-bit limit still works, as first_seq_
    // 4294967295 and sequence number 0 give index 1.
    const uint32_t index = nlh->nlmsg_seq - first_seq_;
    if (index >= answered_.size() || answered_[index]) return;
    // Counted before the content is examined, so that a malformed answer also settles its request
    // and complete() can become true.
    answered_[index] = true;
    --unanswered_;
    // As a request sent alone reads its answer.
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
      results_[index] = fail(os_error(EBADMSG));
      return;
    }
    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    // The lowest int has no positive counterpart: no kernel error, so a malformed answer.
    if (err->error == INT_MIN) {
      results_[index] = fail(os_error(EBADMSG));
    } else if (err->error != 0) {
      // The kernel reports a negated errno, so -17 becomes error 17 (EEXIST); a positive value is
      // taken as it is.
      results_[index] = fail(os_error(err->error < 0 ? -err->error : err->error));
    }
  });
}

// Marking the requests as answered also makes a late acknowledgement harmless: take() skips it and
// the failure stands. Answers already received keep their results.
void BatchAnswers::fail_unanswered(const Error& error) {
  for (size_t i = 0; i < answered_.size(); ++i) {
    if (answered_[i]) continue;
    answered_[i] = true;
    results_[i] = fail(error);
  }
  unanswered_ = 0;
}

// The narrower counterpart of parse_view_changes: messages that parse_route refuses, and those
// about links, addresses or next-hop objects, leave no trace, so this never yields a kLost.
std::vector<RouteChange> parse_route_changes(const void* data, size_t len) {
  std::vector<RouteChange> out;
  walk_messages(data, len, [&](const nlmsghdr* nlh) {
    if (auto change = parse_route_change(nlh)) out.push_back(*change);
  });
  return out;
}

}  // namespace wm::nm::rtnl
