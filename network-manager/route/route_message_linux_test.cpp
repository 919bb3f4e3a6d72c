/*
 * Checks the netlink route messages in both directions without opening a socket. Requests from the
 * builders are taken apart by decode() through libmnl, or given back to parse_route() to see that
 * a route survives the round trip. For the other direction, Message, Datagram and ack() lay out by
 * hand what a kernel would send, and the parsers and BatchAnswers read it. Message::build() and
 * ack() return pointers into the buffer they are given, so that buffer must outlive the message,
 * and building in it again overwrites the earlier one.
 */
#include "network-manager/route/route_message_linux.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace wm::nm::rtnl {
namespace {

using Bytes = std::vector<uint8_t>;

// The result of the parse is dereferenced unchecked, so the text must be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The address as an attribute carries it: raw bytes in network order, 4 for IPv4 and 16 for IPv6,
// without a family.
Bytes addr(const char* text) {
  const IpAddress a = ip(text);
  return Bytes(a.data(), a.data() + a.size());
}

// Netlink integers travel in the machine's own byte order, so the value is copied as it lies in
// memory and not converted.
Bytes u32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The payload of RTA_VIA: a two-byte address family in front of the address, so 6 bytes for IPv4
// and 18 for IPv6. The family's low byte comes first, as a little-endian machine stores it, and
// b[1] stays zero.
Bytes via(const char* text) {
  const IpAddress a = ip(text);
  Bytes b(2 + a.size());
  b[0] = static_cast<uint8_t>(a.is_v4() ? AF_INET : AF_INET6);
  std::memcpy(b.data() + 2, a.data(), a.size());
  return b;
}

// The parts of a route request that the kernel reads.
struct Decoded {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint8_t family = 0, dst_len = 0, table = 0, protocol = 0, scope = 0, rtm_type = 0;
  // Kept in message order, and the comparison below respects that order: an expected list must
  // name the attributes in the sequence in which the builder puts them, and an extra one fails the
  // case.
  std::vector<std::pair<uint16_t, Bytes>> attrs;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Copies everything out of the message, so the result stays valid when the buffer is reused. The
// message must not be null, which a builder returns for a route that does not fit.
Decoded decode(const nlmsghdr* nlh) {
  Decoded d;
  d.type = nlh->nlmsg_type;
  d.flags = nlh->nlmsg_flags;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  d.family = rtm->rtm_family;
  d.dst_len = rtm->rtm_dst_len;
  d.table = rtm->rtm_table;
  d.protocol = rtm->rtm_protocol;
  d.scope = rtm->rtm_scope;
  d.rtm_type = rtm->rtm_type;
  // Parsing starts behind the rtmsg header. libmnl takes a plain function pointer, so the lambda
  // captures nothing and reaches the result through the void pointer.
  mnl_attr_parse(
      nlh, sizeof(rtmsg),
      [](const nlattr* attr, void* data) {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        static_cast<Decoded*>(data)->attrs.emplace_back(
            mnl_attr_get_type(attr), Bytes(p, p + mnl_attr_get_payload_len(attr)));
        // MNL_CB_OK asks for the next attribute; MNL_CB_STOP would end the walk after the first.
        return MNL_CB_OK;
      },
      &d);
  return d;
}

// NLM_F_EXCL has the kernel answer EEXIST instead of touching a route that is already there, and
// NLM_F_ACK has it answer a success too, so that the sender knows when to stop reading.
constexpr uint16_t kAddFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
constexpr uint16_t kDeleteFlags = NLM_F_REQUEST | NLM_F_ACK;

TEST(RouteMessage, RequestsCarryWhatTheKernelNeeds) {
  struct Case {
    std::string name;
    bool add;
    Route route;
    Decoded want;
  };
  const std::vector<Case> cases = {
      {"gateway route",
       true,
       {ip("10.1.0.0"), 16, ip("192.168.1.1"), std::nullopt},
       {RTM_NEWROUTE,
        kAddFlags,
        AF_INET,
        16,
        RT_TABLE_MAIN,
        RTPROT_STATIC,
        RT_SCOPE_UNIVERSE,
        RTN_UNICAST,
        {{RTA_DST, addr("10.1.0.0")}, {RTA_GATEWAY, addr("192.168.1.1")}}}},
      {"interface route with host bits cleared",
       true,
       {ip("10.1.2.3"), 16, std::nullopt, 3},
       {RTM_NEWROUTE,
        kAddFlags,
        AF_INET,
        16,
        RT_TABLE_MAIN,
        RTPROT_STATIC,
        RT_SCOPE_LINK,
        RTN_UNICAST,
        {{RTA_DST, addr("10.1.0.0")}, {RTA_OIF, u32(3)}}}},
      {"IPv6 default through a link-local gateway",
       true,
       {ip("2001:db8::1"), 0, ip("fe80::1"), 2},
       {RTM_NEWROUTE,
        kAddFlags,
        AF_INET6,
        0,
        RT_TABLE_MAIN,
        RTPROT_STATIC,
        RT_SCOPE_UNIVERSE,
        RTN_UNICAST,
        {{RTA_DST, addr("::")}, {RTA_GATEWAY, addr("fe80::1")}, {RTA_OIF, u32(2)}}}},
      {"prefix beyond the address is sent for the kernel to refuse",
       true,
       {ip("10.1.2.3"), 33, std::nullopt, std::nullopt},
       {RTM_NEWROUTE,
        kAddFlags,
        AF_INET,
        33,
        RT_TABLE_MAIN,
        RTPROT_STATIC,
        RT_SCOPE_LINK,
        RTN_UNICAST,
        {{RTA_DST, addr("10.1.2.3")}}}},
      {"gateway of the other family",
       true,
       {ip("10.2.0.0"), 16, ip("fe80::8"), 4},
       {RTM_NEWROUTE,
        kAddFlags,
        AF_INET,
        16,
        RT_TABLE_MAIN,
        RTPROT_STATIC,
        RT_SCOPE_UNIVERSE,
        RTN_UNICAST,
        {{RTA_DST, addr("10.2.0.0")}, {RTA_VIA, via("fe80::8")}, {RTA_OIF, u32(4)}}}},
      {"delete names neither gateway nor interface",
       false,
       {ip("10.1.0.0"), 16, ip("127.0.0.1"), 5},
       {RTM_DELROUTE,
        kDeleteFlags,
        AF_INET,
        16,
        RT_TABLE_MAIN,
        0,
        RT_SCOPE_NOWHERE,
        0,
        {{RTA_DST, addr("10.1.0.0")}}}},
      {"IPv6 delete",
       false,
       {ip("2001:db8:1::"), 48, std::nullopt, std::nullopt},
       {RTM_DELROUTE,
        kDeleteFlags,
        AF_INET6,
        48,
        RT_TABLE_MAIN,
        0,
        RT_SCOPE_NOWHERE,
        0,
        {{RTA_DST, addr("2001:db8:1::")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuffer buf;
    const nlmsghdr* nlh =
        c.add ? build_add_request(buf, c.route, 77) : build_delete_request(buf, c.route, 77);
    // Decoded has no sequence number, so it is checked here; the answer to a request is found by
    // it.
    EXPECT_EQ(nlh->nlmsg_seq, 77u);
    EXPECT_EQ(decode(nlh), c.want);
  }
}

// AF_UNSPEC makes one dump return the IPv4 and the IPv6 routes. The flags hold no NLM_F_ACK, as a
// dump ends with a message of its own.
TEST(RouteMessage, DumpRequestAsksForEveryFamily) {
  RequestBuffer buf;
  const nlmsghdr* nlh = build_dump_request(buf, 5);
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(nlh->nlmsg_seq, 5u);
  EXPECT_EQ(static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_family, AF_UNSPEC);
}

// A route message as the kernel sends it.
struct Message {
  uint16_t type = RTM_NEWROUTE;
  uint16_t flags = 0;
  uint8_t family = AF_INET;
  uint8_t dst_len = 0;
  uint8_t table = RT_TABLE_MAIN;
  uint8_t rtm_type = RTN_UNICAST;
  uint32_t rtm_flags = 0;
  std::vector<std::pair<uint16_t, Bytes>> attrs = {};
  // Leaves the bare 16-byte netlink header, for a message too short to be a route and for link,
  // address and next-hop reports whose type alone matters here.
  bool without_rtmsg = false;

  // The order of the calls is fixed: each put appends at nlmsg_len and raises it, so rtmsg must be
  // in place before the first attribute.
  const nlmsghdr* build(RequestBuffer& buf) const {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.bytes.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    if (without_rtmsg) return nlh;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = family;
    rtm->rtm_dst_len = dst_len;
    rtm->rtm_table = table;
    rtm->rtm_type = rtm_type;
    rtm->rtm_flags = rtm_flags;
    // mnl_attr_put() does not check the space left, so a case's attributes must fit the buffer.
    for (const auto& [t, b] : attrs) mnl_attr_put(nlh, t, b.size(), b.data());
    return nlh;
  }
};

// Takes the route by value, so a braced temporary can be given a metric inside a larger
// expression.
Route with_metric(Route r, std::optional<uint32_t> metric) {
  r.metric = metric;
  return r;
}

// The route's own gateway and interface repeat those of the first hop, which is what the parser is
// expected to give for a multipath route. The list must not be empty, as front() would then be
// undefined.
Route multipath(Route r, std::vector<NextHop> hops) {
  r.gateway = hops.front().gateway;
  r.ifindex = hops.front().ifindex;
  // Moved last, because the two lines above still read the first hop.
  r.nexthops = std::move(hops);
  return r;
}

// What the kernel keeps of an add is what a listing gives back: metric and hops included.
TEST(RouteMessage, AddRequestCarriesMetricAndHopsAsTheListingReadsThem) {
  // The hops cover the edges of the format. A last number of 256 is the top of the range:
  // rtnh_hops is one byte holding the weight less one, so it travels as 255. The final route mixes
  // an IPv6 and an IPv4 gateway under an IPv4 destination, which needs RTA_VIA in one hop and
  // RTA_GATEWAY in the other, and its second hop names no interface.
  const std::vector<Route> routes = {
      with_metric({ip("10.1.0.0"), 16, ip("10.0.0.1"), 2}, 600),
      with_metric({ip("2001:db8::"), 32, ip("fe80::1"), 3}, 1024),
      with_metric({ip("10.1.0.0"), 16, std::nullopt, 2}, 0),
      multipath(with_metric({ip("10.2.0.0"), 16, {}, {}}, 100),
                {{ip("10.0.0.1"), 2, 1}, {ip("10.5.0.1"), 3, 4}, {std::nullopt, 4, 256}}),
      multipath(with_metric({ip("2001:db8:2::"), 48, {}, {}}, 1024),
                {{ip("fe80::1"), 2, 1}, {ip("fe80::2"), 3, 1}}),
      multipath(with_metric({ip("10.3.0.0"), 16, {}, {}}, 0),
                {{ip("fe80::8"), 2, 1}, {ip("10.0.0.1"), std::nullopt, 2}}),
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.text());
    RequestBuffer buf;
    const auto parsed = parse_route(build_add_request(buf, route, 1));
    // An assertion that ends the test, since the next lines dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, route);
    // Equal routes do not settle the metric: other tests here expect a parsed route with metric 0
    // to equal one that names none.
    EXPECT_EQ(parsed->metric, route.metric);
  }
  // Without a metric the request names none, and the kernel picks its default.
  RequestBuffer buf;
  const Decoded plain = decode(build_add_request(buf, {ip("10.1.0.0"), 16, ip("10.0.0.1"), {}}, 1));
  for (const auto& [type, bytes] : plain.attrs) EXPECT_NE(type, RTA_PRIORITY);
  // A route without RTA_PRIORITY is listed with metric 0, as IPv4 leaves it out then.
  EXPECT_EQ(parse_route(Message{.dst_len = 16, .attrs = {{RTA_DST, addr("10.1.0.0")}}}.build(buf))
                ->metric,
            0u);

  // More hops than a request holds are refused before anything is sent.
  std::vector<NextHop> hops(300, NextHop{ip("fe80::8"), 2, 1});
  // Each hop takes 32 bytes, 8 for rtnexthop and 24 for its padded RTA_VIA, so 300 of them need
  // 9600. The builder reports this with a null pointer, which the sending code turns into
  // EMSGSIZE.
  EXPECT_EQ(build_add_request(buf, multipath({ip("10.3.0.0"), 16, {}, {}}, hops), 1), nullptr);
}

// Unlike the plain delete, this one must single out a listed route among several with the same
// destination and prefix, so every detail the route has goes into the request and a missing metric
// is left out instead of sent as 0.
TEST(RouteMessage, ExactDeleteNamesGatewayInterfaceAndMetric) {
  const Route mp = multipath(with_metric({ip("10.2.0.0"), 16, {}, {}}, 100),
                             {{ip("10.0.0.1"), 2, 1}, {ip("10.5.0.1"), 3, 1}});
  RequestBuffer add;
  // The expected hop bytes come from an add request, so the test shows that both requests encode
  // hops alike; the layout itself is covered by the round trip above. Taking the last attribute
  // relies on RTA_MULTIPATH being put last, which the next line confirms.
  const Bytes mp_hops = decode(build_add_request(add, mp, 1)).attrs.back().second;
  ASSERT_EQ(decode(build_add_request(add, mp, 1)).attrs.back().first, RTA_MULTIPATH);
  struct Case {
    std::string name;
    Route route;
    std::vector<std::pair<uint16_t, Bytes>> attrs;
  };
  const std::vector<Case> cases = {
      {"single path",
       with_metric({ip("0.0.0.0"), 0, ip("10.0.0.3"), 2}, 600),
       {{RTA_DST, addr("0.0.0.0")},
        {RTA_PRIORITY, u32(600)},
        {RTA_GATEWAY, addr("10.0.0.3")},
        {RTA_OIF, u32(2)}}},
      {"link route without a metric",
       {ip("2001:db8::"), 32, std::nullopt, 3},
       {{RTA_DST, addr("2001:db8::")}, {RTA_OIF, u32(3)}}},
      {"multipath: by its metric and hops, as an add sends them",
       mp,
       {{RTA_DST, addr("10.2.0.0")}, {RTA_PRIORITY, u32(100)}, {RTA_MULTIPATH, mp_hops}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuffer buf;
    const Decoded d = decode(build_exact_delete_request(buf, c.route, 9));
    EXPECT_EQ(d.type, RTM_DELROUTE);
    // The scope stays a wildcard even in an exact delete.
    EXPECT_EQ(d.scope, RT_SCOPE_NOWHERE);
    EXPECT_EQ(d.attrs, c.attrs);
  }
}

TEST(RouteMessage, MultipathThatOverrunsItsAttributeIsRefused) {
  // One hop whose length claims more than the attribute holds.
  Bytes hop(sizeof(rtnexthop) + 8);
  rtnexthop nh{};
  // The attribute holds 16 bytes, 8 for rtnexthop and 8 of zeros, while the hop claims 20. A
  // parser that trusted the claim would read 4 bytes past the end.
  nh.rtnh_len = static_cast<uint16_t>(hop.size() + 4);
  nh.rtnh_ifindex = 2;
  std::memcpy(hop.data(), &nh, sizeof nh);
  RequestBuffer buf;
  const Message msg{.dst_len = 16, .attrs = {{RTA_DST, addr("10.2.0.0")}, {RTA_MULTIPATH, hop}}};
  EXPECT_EQ(parse_route(msg.build(buf)), std::nullopt);
  // One well-formed hop is an ordinary route.
  nh.rtnh_len = sizeof(rtnexthop);
  std::memcpy(hop.data(), &nh, sizeof nh);
  // Cut to the 8 bytes that the hop now claims, so nothing trails it. With no nested attribute the
  // hop has an interface but no gateway.
  hop.resize(sizeof(rtnexthop));
  const Message one{.dst_len = 16, .attrs = {{RTA_DST, addr("10.2.0.0")}, {RTA_MULTIPATH, hop}}};
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(parse_route(one.build(buf)), (Route{ip("10.2.0.0"), 16, std::nullopt, 2}));
  // A single hop is folded into gateway and ifindex, so the route looks the same as one sent
  // without RTA_MULTIPATH.
  EXPECT_TRUE(parse_route(one.build(buf))->nexthops.empty());
}

// Whatever is not a readable unicast route of the main table must give nothing. The table number
// is tried both ways: RTA_TABLE names the main table where rtm_table does not, and names 1000
// where rtm_table says main, a number that does not fit that one byte. An attribute of the wrong
// length rejects the whole message, so no partial route comes out.
TEST(RouteMessage, ParsesUnicastRoutesOfTheMainTableOnly) {
  struct Case {
    std::string name;
    Message msg;
    std::optional<Route> want;
  };
  const std::vector<Case> cases = {
      {"IPv4 default route has no destination attribute",
       {.attrs = {{RTA_GATEWAY, addr("10.0.0.1")}, {RTA_OIF, u32(2)}}},
       Route{ip("0.0.0.0"), 0, ip("10.0.0.1"), 2}},
      {"IPv6 default route",
       {.family = AF_INET6, .attrs = {{RTA_GATEWAY, addr("fe80::1")}, {RTA_OIF, u32(3)}}},
       Route{ip("::"), 0, ip("fe80::1"), 3}},
      {"link route",
       {.dst_len = 24, .attrs = {{RTA_DST, addr("10.0.0.0")}, {RTA_OIF, u32(2)}}},
       Route{ip("10.0.0.0"), 24, std::nullopt, 2}},
      {"IPv4 route through an IPv6 gateway",
       {.dst_len = 16,
        .attrs = {{RTA_DST, addr("10.2.0.0")}, {RTA_VIA, via("fe80::8")}, {RTA_OIF, u32(4)}}},
       Route{ip("10.2.0.0"), 16, ip("fe80::8"), 4}},
      {"RTA_TABLE wins over rtm_table",
       {.table = RT_TABLE_COMPAT, .attrs = {{RTA_TABLE, u32(RT_TABLE_MAIN)}}},
       Route{ip("0.0.0.0"), 0, std::nullopt, std::nullopt}},
      {"other table", {.table = RT_TABLE_LOCAL}, std::nullopt},
      {"table beyond 255", {.attrs = {{RTA_TABLE, u32(1000)}}}, std::nullopt},
      {"local route", {.rtm_type = RTN_LOCAL}, std::nullopt},
      {"cloned entry", {.rtm_flags = RTM_F_CLONED}, std::nullopt},
      {"other family", {.family = AF_BRIDGE}, std::nullopt},
      {"other message type", {.type = RTM_NEWLINK}, std::nullopt},
      {"no route header", {.without_rtmsg = true}, std::nullopt},
      {"destination of the wrong length", {.attrs = {{RTA_DST, Bytes{10, 0, 0}}}}, std::nullopt},
      {"interface index of the wrong length", {.attrs = {{RTA_OIF, Bytes{1, 0}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuffer buf;
    EXPECT_EQ(parse_route(c.msg.build(buf)), c.want);
  }
}

// RTM_NEWROUTE stands for both a new route and a replaced one, and NLM_F_REPLACE is what tells
// them apart; a delete needs no flag.
TEST(RouteMessage, ChangeKindFollowsTypeAndReplaceFlag) {
  struct Case {
    uint16_t type;
    uint16_t flags;
    RouteChange::Kind want;
  };
  const std::vector<Case> cases = {
      {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RouteChange::Kind::kAdd},
      {RTM_NEWROUTE, NLM_F_REPLACE, RouteChange::Kind::kChange},
      {RTM_DELROUTE, 0, RouteChange::Kind::kDelete},
  };
  const Route route{ip("10.0.0.0"), 24, std::nullopt, 2};
  for (const auto& c : cases) {
    RequestBuffer buf;
    const Message msg{.type = c.type,
                      .flags = c.flags,
                      .dst_len = 24,
                      .attrs = {{RTA_DST, addr("10.0.0.0")}, {RTA_OIF, u32(2)}}};
    EXPECT_EQ(parse_route_change(msg.build(buf)), (RouteChange{c.want, route}));
  }
  RequestBuffer buf;
  // A route outside the main table gives no change at all, whatever its message type would mean.
  EXPECT_EQ(parse_route_change(Message{.table = RT_TABLE_LOCAL}.build(buf)), std::nullopt);
}

// A bad message ends the walk but keeps the changes read before it. The messages are 44, 28 and 44
// bytes long, 116 together, and the third is then damaged in several ways.
TEST(RouteMessage, DatagramWalkStopsAtAMessageThatDoesNotFit) {
  const Message route{.dst_len = 24, .attrs = {{RTA_DST, addr("10.0.0.0")}, {RTA_OIF, u32(2)}}};
  const Message other{.table = RT_TABLE_LOCAL};
  RequestBuffer a, b;
  const nlmsghdr* first = route.build(a);
  const nlmsghdr* second = other.build(b);
  // The parser reads headers in place, so the bytes need the 4-byte alignment of nlmsghdr.
  alignas(4) char datagram[1024] = {};
  size_t len = 0;
  // The route of the other table sits in the middle to show that a skipped message does not stop
  // the walk.
  for (const nlmsghdr* nlh : {first, second, first}) {
    std::memcpy(datagram + len, nlh, nlh->nlmsg_len);
    len += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  const RouteChange want{RouteChange::Kind::kAdd, {ip("10.0.0.0"), 24, std::nullopt, 2}};
  EXPECT_EQ(parse_route_changes(datagram, len), (std::vector{want, want}));

  // A length beyond what is left, even one that is negative as an int, ends the walk.
  auto* last = reinterpret_cast<nlmsghdr*>(datagram + len - NLMSG_ALIGN(first->nlmsg_len));
  // With 44 bytes left, the three lengths are one with the top bit set, one of 48 and one shorter
  // than the header itself. The good length is read from the message's own buffer, which these
  // writes do not touch.
  for (uint32_t bad : {0xa5022ea5u, static_cast<uint32_t>(first->nlmsg_len + 4), 3u}) {
    last->nlmsg_len = bad;
    EXPECT_EQ(parse_route_changes(datagram, len), std::vector{want});
  }
  // An attribute that runs past its message makes the message unreadable.
  last->nlmsg_len = first->nlmsg_len - 2;
  EXPECT_EQ(parse_route_changes(datagram, len), std::vector{want});
}

// Several messages in one datagram, as the kernel sends them.
struct Datagram {
  alignas(4) char bytes[4096] = {};
  size_t len = 0;
  // Messages start at multiples of 4, so the length grows by the padded size; the gap holds zeros
  // from the initializer. Nothing checks the room left, so the sum must stay within the array.
  void add(const nlmsghdr* nlh) {
    std::memcpy(bytes + len, nlh, nlh->nlmsg_len);
    len += NLMSG_ALIGN(nlh->nlmsg_len);
  }
};

// A view kept from reports goes stale when routes vanish without a report of their own. A link
// going down or an address removed can take routes along, and a blackhole that replaces a route
// may have displaced a unicast one. Such messages give kLost, which tells the view to list the
// table again. A new address or an added blackhole removes nothing and gives no change.
TEST(RouteMessage, ViewChangesMarkWhatRemovesRoutesUnreportedAsALoss) {
  const Message add{.flags = NLM_F_CREATE | NLM_F_EXCL,
                    .dst_len = 24,
                    .attrs = {{RTA_DST, addr("10.0.0.0")}, {RTA_OIF, u32(2)}}};
  const RouteChange added{RouteChange::Kind::kAdd,
                          with_metric({ip("10.0.0.0"), 24, std::nullopt, 2}, 0)};
  // Carries an empty route, since the message does not say which routes are gone.
  const RouteChange lost{RouteChange::Kind::kLost, {}};
  struct Case {
    std::string name;
    Message msg;
    std::vector<RouteChange> want;
  };
  const std::vector<Case> cases = {
      {"a route of the main table", add, {added}},
      {"a route of another table", {.table = RT_TABLE_LOCAL}, {}},
      {"another table's route deleted", {.type = RTM_DELROUTE, .table = 100}, {}},
      {"a blackhole replacing what may be a route of the main table",
       {.flags = NLM_F_REPLACE, .rtm_type = RTN_BLACKHOLE},
       {lost}},
      {"a blackhole added", {.flags = NLM_F_CREATE, .rtm_type = RTN_BLACKHOLE}, {}},
      {"a link's change", {.type = RTM_NEWLINK, .without_rtmsg = true}, {lost}},
      {"a link removed", {.type = RTM_DELLINK, .without_rtmsg = true}, {lost}},
      {"an address removed", {.type = RTM_DELADDR, .without_rtmsg = true}, {lost}},
      {"an address added", {.type = RTM_NEWADDR, .without_rtmsg = true}, {}},
      {"a next-hop object changed", {.type = RTM_NEWNEXTHOP, .without_rtmsg = true}, {lost}},
      {"a next-hop object removed", {.type = RTM_DELNEXTHOP, .without_rtmsg = true}, {lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuffer a, b;
    Datagram datagram;
    datagram.add(c.msg.build(a));
    // An ordinary add follows each case's message, so a case also shows that a loss or a skipped
    // message does not hide what comes after it.
    datagram.add(add.build(b));
    std::vector<RouteChange> want = c.want;
    want.push_back(added);
    EXPECT_EQ(parse_view_changes(datagram.bytes, datagram.len), want);
  }
}

// An acknowledgement as the kernel sends it: the error (0 for success) and the request's header.
const nlmsghdr* ack(RequestBuffer& buf, uint32_t seq, int error, uint32_t portid = 7) {
  buf.bytes.fill(0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.bytes.data());
  // The kernel uses NLMSG_ERROR for success as well; the error field alone tells the two apart.
  nlh->nlmsg_type = NLMSG_ERROR;
  nlh->nlmsg_seq = seq;
  // The port id names the socket that the answer is meant for.
  nlh->nlmsg_pid = portid;
  auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
  err->error = error;
  err->msg.nlmsg_seq = seq;
  return nlh;
}

// An answer finds its request by its distance from the first number: with 4000 as the first, 4002
// belongs to the third request. Results come back in request order, whatever the order of arrival.
TEST(RouteMessage, BatchAnswersGoBackToTheirRequests) {
  constexpr uint32_t kFirst = 4000;
  struct Answer {
    uint32_t seq;
    int error;
    uint32_t portid = 7;
  };
  struct Case {
    std::string name;
    size_t count;
    // The outer list holds datagrams and the inner one the answers within each, so a case controls
    // how answers are grouped.
    std::vector<std::vector<Answer>> datagrams;
    // One text per request: "" for success.
    std::vector<std::string> want;
    bool complete = true;
  };
  const std::string exists = "File exists (os error 17)";
  const std::string unreachable = "Network is unreachable (os error 101)";
  const std::string overrun = "No buffer space available (os error 105)";
  // In the case of skipped answers the batch owns 4000 and 4001, so 3999 and 4002 fall outside it,
  // an answer for port 8 is not its own, and the first answer to a request stands. INT_MIN has no
  // positive counterpart in an int, so it cannot be negated into an error number and is reported
  // as a bad message.
  const std::vector<Case> cases = {
      {"one datagram each, in order",
       3,
       {{{kFirst, 0}}, {{kFirst + 1, -EEXIST}}, {{kFirst + 2, 0}}},
       {"", exists, ""}},
      {"out of order, several in one datagram",
       3,
       {{{kFirst + 2, -ENETUNREACH}, {kFirst, 0}}, {{kFirst + 1, -EEXIST}}},
       {"", exists, unreachable}},
      {"other ports, other numbers and second answers are skipped",
       2,
       {{{kFirst, -EEXIST, 8}, {kFirst - 1, -EEXIST}, {kFirst + 2, -EEXIST}},
        {{kFirst, 0}, {kFirst, -EEXIST}},
        {{kFirst + 1, 0}}},
       {"", ""}},
      {"an error no kernel sends", 1, {{{kFirst, INT_MIN}}}, {"Bad message (os error 74)"}},
      {"unanswered", 3, {{{kFirst + 1, -EEXIST}}}, {overrun, exists, overrun}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchAnswers answers(kFirst, c.count, 7);
    for (const auto& answers_in_datagram : c.datagrams) {
      Datagram datagram;
      std::vector<RequestBuffer> bufs(answers_in_datagram.size());
      for (size_t i = 0; i < answers_in_datagram.size(); ++i) {
        const Answer& a = answers_in_datagram[i];
        datagram.add(ack(bufs[i], a.seq, a.error, a.portid));
      }
      answers.take(datagram.bytes, datagram.len);
    }
    EXPECT_EQ(answers.complete(), c.complete);
    // Fills just the open requests: in the unanswered case the middle one keeps its EEXIST.
    if (!c.complete) answers.fail_unanswered(Error(overrun));
    const std::vector<Result<>> results = answers.take_results();
    ASSERT_EQ(results.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(results[i] ? "" : results[i].error().message(), c.want[i]) << i;
    }
  }
}

// A truncated answer must not pass for a success, although the error code 0 can still be read from
// it.
TEST(RouteMessage, ACutShortAnswerIsAnError) {
  RequestBuffer buf;
  auto* nlh = const_cast<nlmsghdr*>(ack(buf, 9, 0));
  // Leaves 20 bytes, the header and the error code, where a whole nlmsgerr needs 20 bytes behind
  // the header.
  nlh->nlmsg_len = NLMSG_HDRLEN + 4;
  BatchAnswers answers(9, 1, 7);
  answers.take(nlh, nlh->nlmsg_len);
  // The damaged answer still settles its request, so a reader does not wait for another.
  ASSERT_TRUE(answers.complete());
  const auto results = answers.take_results();
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().message(), "Bad message (os error 74)");
}

}  // namespace
}  // namespace wm::nm::rtnl
