/*
 * Tests the interface lookups over a fixed list and a FakeRouteTable, so that the results do not
 * depend on the machine's own interfaces or routes. The lookup tests share kSystem and vary the
 * routes; the last two tests pin down how the fake table itself answers, since other tests lean on
 * it.
 */
#include "network-manager/route/network_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network-manager/route/fake_route_table.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// Only for literals known to parse: the result is dereferenced unchecked.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

SystemInterface iface(const char* name, uint32_t index, std::vector<IpAddress> ips = {},
                      uint32_t flags = 0) {
  SystemInterface s;
  s.iface.name = name;
  s.iface.friendly_name = name;
  s.iface.index = index;
  s.iface.ips = std::move(ips);
  s.flags = flags;
  return s;
}

// A loopback comes first, gif0 has no addresses, and en0 has index 4 at position 1, so mixing up
// index and position would show.
const std::vector<SystemInterface> kSystem = {
    iface("lo0", 1, {ip("127.0.0.1"), ip("::1")}, kLoopbackFlag),
    iface("en0", 4, {ip("192.168.1.5"), ip("fe80::1"), ip("2001:db8::5")}),
    iface("gif0", 2),
    iface("utun3", 9, {ip("10.8.0.2")}),
};

TEST(NetworkInterface, TextForm) {
  NetworkInterface n;
  // The quote in the name checks that names are escaped.
  n.friendly_name = n.name = "en\"0";
  n.index = 4;
  n.ips = {ip("192.168.1.5"), ip("fe80::1")};
  // 255 shows that the bytes print as decimal numbers, not as hex or characters.
  n.mac = {2, 0, 0, 0, 0, 255};
  EXPECT_EQ(n.text(),
            "NetworkInterface { description: \"\", friendly_name: \"en\\\"0\", index: 4, "
            "ips: [192.168.1.5, fe80::1], mac: [2, 0, 0, 0, 0, 255], name: \"en\\\"0\" }");
  EXPECT_EQ(NetworkInterface{}.text(),
            "NetworkInterface { description: \"\", friendly_name: \"\", index: 0, ips: [], "
            "mac: [0, 0, 0, 0, 0, 0], name: \"\" }");
}

// A trailing blank, another letter case and an empty name must all miss.
TEST(NetworkInterface, FindByExactName) {
  EXPECT_EQ(find_interface("en0", kSystem)->index, 4u);
  EXPECT_EQ(find_interface("en0 ", kSystem), std::nullopt);
  EXPECT_EQ(find_interface("EN0", kSystem), std::nullopt);
  EXPECT_EQ(find_interface("", kSystem), std::nullopt);
}

TEST(NetworkInterface, InterfacesWithIpsKeepSystemOrder) {
  std::vector<std::string> names;
  for (const auto& n : get_all_interfaces_with_ips(kSystem)) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo0", "en0", "utun3"}));
  // Nothing before en0 is dropped, so it stays at position 1, with all three of its addresses.
  EXPECT_EQ(get_all_interfaces_with_ips(kSystem)[1].ips.size(), 3u);
}

TEST(NetworkInterface, FirstLoopback) {
  EXPECT_EQ(get_first_loopback_interface(kSystem)->name, "lo0");
  EXPECT_EQ(get_first_loopback_interface({kSystem[1]}), std::nullopt);
}

// Each case pairs a route list with the name expected; nullopt stands for a successful search that
// finds no interface.
TEST(NetworkInterface, MainInterfaceIsTheFirstListedWithADefaultRoute) {
  const Route v4_default{ip("0.0.0.0"), 0, ip("192.168.1.1"), 4};
  const Route v6_default{ip("::"), 0, ip("fe80::1"), 9};
  const Route lo_default{ip("0.0.0.0"), 0, std::nullopt, 1};
  // Its ifindex is utun3's, but prefix 24 must keep it from counting as a default route.
  const Route net_route{ip("10.8.0.0"), 24, std::nullopt, 9};
  const Route default_without_interface{ip("::"), 0, ip("fe80::2"), std::nullopt};
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::optional<std::string> want;
  };
  // In the first case the routes name index 9 before 4, yet en0 (4) is listed before utun3 (9) and
  // wins.
  const std::vector<Case> cases = {
      {"system order wins over route order", {v6_default, v4_default}, "en0"},
      {"either family counts", {v6_default, net_route}, "utun3"},
      {"loopback defaults are ignored", {lo_default}, std::nullopt},
      {"no default route", {net_route}, std::nullopt},
      {"default without interface", {default_without_interface}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteTable table(c.routes);
    auto got = find_main_interface(table, kSystem);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    // The outer Result is checked above; here the inner optional is turned into a name, or
    // nullopt, to compare with want.
    EXPECT_EQ(got->has_value() ? std::optional((*got)->name) : std::nullopt, c.want);
  }
}

TEST(NetworkInterface, MainInterfaceLogsEachRouteAndReportsListingFailure) {
  std::vector<plugin::LogRecord> records;
  // The sink writes to records by reference, so it is taken off again below, before records goes
  // away.
  plugin::set_test_log_sink([&](const plugin::LogRecord& r) { records.push_back(r); });
  const Route route{ip("0.0.0.0"), 0, ip("192.168.1.1"), 4};
  FakeRouteTable table({route});
  ASSERT_TRUE(find_main_interface(table, kSystem).has_value());
  plugin::set_test_log_sink({});
  // One route in the table gives exactly one record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, plugin::Level::kTrace);
  EXPECT_EQ(records[0].text, "Route: " + route.text());

  table.set_failure(FakeRouteTable::Op::kList, Error("boom"));
  auto got = find_main_interface(table, kSystem);
  ASSERT_FALSE(got.has_value());
  // The chain runs from the outermost context to the cause.
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{"Failed to retrieve existing routes.", "boom"}));
}

TEST(FakeRouteTable, AnswersAsTheKernelDoes) {
  const Route route{ip("10.1.0.0"), 16, ip("192.168.1.1"), std::nullopt};
  FakeRouteTable table;
  // Subscribed before the first add, so that both changes reach this stream.
  auto stream = table.route_listen_stream();
  ASSERT_TRUE(table.add(route).has_value());
  // Another gateway does not make it another route: with no metric named, the same destination and
  // prefix are enough for EEXIST.
  auto again = table.add(Route{ip("10.1.0.0"), 16, ip("192.168.1.2"), std::nullopt});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  EXPECT_EQ(table.routes(), std::vector{route});
  ASSERT_TRUE(table.remove(Route{ip("10.1.0.0"), 16, ip("127.0.0.1"), std::nullopt}));
  EXPECT_EQ(table.remove(route).error().message(), "No such process (os error 3)");
  EXPECT_EQ(stream.try_next(), (RouteChange{RouteChange::Kind::kAdd, route}));
  EXPECT_EQ(stream.try_next(), (RouteChange{RouteChange::Kind::kDelete, route}));
  // The refused add and the failed removal reported no change.
  EXPECT_EQ(stream.try_next(), std::nullopt);
  // Two adds and two removals: failed calls are recorded too, while routes() and the subscription
  // are not.
  EXPECT_EQ(table.calls().size(), 4u);
}

TEST(FakeRouteTable, MetricsAndExactRemovalAsTheLinuxTableHasThem) {
  // Takes the route by value, so the caller's one is not changed.
  auto with_metric = [](Route r, uint32_t metric) {
    r.metric = metric;
    return r;
  };
  // low and high differ in the metric alone, so only the metric can tell them apart below.
  const Route low = with_metric({ip("0.0.0.0"), 0, ip("10.0.0.1"), 2u}, 100);
  const Route high = with_metric({ip("0.0.0.0"), 0, ip("10.0.0.1"), 2u}, 600);
  FakeRouteTable table({low});
  // Without a metric an add meets any route to the prefix; with one, only one of that metric.
  EXPECT_EQ(table.add({ip("0.0.0.0"), 0, ip("10.0.0.9"), std::nullopt}).error().message(),
            "File exists (os error 17)");
  // 600 is free while only 100 is stored; the second add then meets the 600 just added.
  ASSERT_TRUE(table.add(high));
  EXPECT_FALSE(table.add(high));
  // An exact removal takes the route named, metric included; a plain one the first to the prefix.
  ASSERT_TRUE(table.remove_exact(high));
  EXPECT_EQ(table.routes(), std::vector{low});
  // Both routes carry a metric, so 600 is compared with 100 and low is not taken for high.
  EXPECT_EQ(table.remove_exact(high).error().message(), "No such process (os error 3)");
  ASSERT_TRUE(table.add(high));
  ASSERT_TRUE(table.remove({ip("0.0.0.0"), 0, std::nullopt, std::nullopt}));
  // The table held 100 and then 600; the plain removal took the first and left 600.
  EXPECT_EQ(table.routes().front().metric, 600u);
}

}  // namespace
}  // namespace wm::nm
