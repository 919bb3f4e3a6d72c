/*
 * Exercises the Linux route table and change listener against the live kernel, taking the `ip`
 * command's output as the second opinion. `main` refuses to start where an interface other than lo
 * exists, then registers `Network`, which builds the links and base routes once for the whole run.
 * The fixture opens a new table and listener for each test, but the kernel's routes are shared by
 * all of them. Tests therefore work on prefixes of their own and take their routes out again
 * before they end, since leftovers would show up in later listings.
 */
#include "network-manager/route/route_table_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "network-manager/route/netns_test_env.h"
#include "network-manager/route/network_interface.h"
#include "network-manager/route/route_change_listener_linux.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {
namespace {

using netns_test::ifindex;
using netns_test::ip;
using netns_test::ip_main_table;
using netns_test::ip_routes;
using netns_test::run;
using netns_test::run_json;

// The links and routes every test starts from.
class Network : public ::testing::Environment {
 public:
  // Runs once, before the first test. The order matters: a route through a gateway is accepted
  // only once an address puts that gateway on a connected network, so links come first, then
  // addresses, then routes.
  void SetUp() override {
    run("ip link add rt0 type veth peer name rt1");
    run("ip link add rt2 type veth peer name rt3");
    run("ip link add rt9 type veth peer name rt8");
    // Both ends of a veth pair must be up before either has carrier. The pair rt9/rt8 stays down
    // here; the lookup test raises it and lowers it again.
    for (const char* link : {"rt0", "rt1", "rt2", "rt3"})
      run(std::string("ip link set up ") + link);
    run("ip addr add 10.0.0.2/24 dev rt0");
    // `nodad` skips duplicate address detection, so the address is usable at once instead of
    // tentative for a moment.
    run("ip -6 addr add 2001:db8::2/64 dev rt0 nodad");
    run("ip addr add 10.5.0.2/24 dev rt2");
    run("ip route add default via 10.0.0.1");
    // A link-local gateway exists on every link, so unlike the IPv4 default route this one has to
    // name its interface.
    run("ip -6 route add default via fe80::1 dev rt0");
    run("ip route add 10.20.0.0/16 dev rt2");
    run("ip route add 10.30.0.0/16 via 10.5.0.1");
    run("ip route add 10.40.0.1/32 dev rt0");
    // This route and the next are there to be left out: one has no outgoing interface, the other
    // sits outside the main table.
    run("ip route add blackhole 10.66.0.0/16");
    run("ip route add 10.77.0.0/16 dev rt0 table 100");
  }
};

// Prints the destination as it is, without clearing host bits, so callers pass a route in the form
// the kernel lists.
std::string cidr(const Route& r) {
  return r.destination.to_string() + "/" + std::to_string(r.prefix);
}

// Holds a table and a listener that live for one test. The listener is declared last and so is
// destroyed first.
class LinuxRouteTable : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use both pointers without
  // checking them.
  void SetUp() override {
    auto opened = RouteTable::default_table();
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    table_ = std::move(*opened);
    auto started = RouteChangeListener::start_default();
    ASSERT_TRUE(started.has_value()) << started.error().full();
    listener_ = std::move(*started);
  }

  // The next change of `stream` for destination/prefix of `route`, skipping others.
  static std::optional<RouteChange> next_for(RouteChangeStream& stream, const Route& route) {
    // Matches on destination and prefix alone, so a report whose gateway or interface differs is
    // still returned and the caller's comparison shows the difference. Skipped reports are
    // consumed and cannot be read again. The read has no time limit; an empty result means that
    // the stream has ended.
    while (auto change = stream.next()) {
      if (change->route.destination == route.destination && change->route.prefix == route.prefix) {
        return change;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<RouteTable> table_;
  std::unique_ptr<RouteChangeListener> listener_;
};

TEST_F(LinuxRouteTable, ListEqualsTheKernelsMainTable) {
  auto listed = table_->list();
  ASSERT_TRUE(listed.has_value()) << listed.error().full();
  // Whole vectors are compared, so the order of the routes counts as well as their content.
  EXPECT_EQ(*listed, ip_main_table());
  EXPECT_EQ(list_kernel_routes().value(), *listed);
  const uint32_t rt0 = ifindex("rt0");
  const std::vector<Route> expected = {
      {ip("0.0.0.0"), 0, ip("10.0.0.1"), rt0},
      {ip("::"), 0, ip("fe80::1"), rt0},
      {ip("10.20.0.0"), 16, std::nullopt, ifindex("rt2")},
      {ip("10.30.0.0"), 16, ip("10.5.0.1"), ifindex("rt2")},
      {ip("10.40.0.1"), 32, std::nullopt, rt0},
  };
  for (const Route& r : expected) {
    EXPECT_NE(std::find(listed->begin(), listed->end(), r), listed->end()) << r.text();
  }
  for (const Route& r : *listed) {
    EXPECT_NE(r.destination, ip("10.66.0.0")) << "blackhole listed";
    EXPECT_NE(r.destination, ip("10.77.0.0")) << "other table listed";
    EXPECT_TRUE(r.ifindex.has_value()) << r.text();
  }
}

TEST_F(LinuxRouteTable, AddAndDeleteReachTheKernel) {
  const uint32_t rt0 = ifindex("rt0");
  // One route followed through its life: the request, the form it takes in the kernel, and a
  // second request for the same destination and prefix that must be refused.
  struct Case {
    Route add;
    Route listed;  // as the kernel then lists it
    Route duplicate;
    std::string ip_family;
  };
  const std::vector<Case> cases = {
      {{ip("10.50.0.0"), 16, ip("10.0.0.1"), std::nullopt},
       {ip("10.50.0.0"), 16, ip("10.0.0.1"), rt0},
       {ip("10.50.0.0"), 16, ip("10.0.0.9"), std::nullopt},
       "-4"},
      {{ip("10.51.7.7"), 16, std::nullopt, rt0},
       {ip("10.51.0.0"), 16, std::nullopt, rt0},
       {ip("10.51.0.0"), 16, std::nullopt, ifindex("rt2")},
       "-4"},
      {{ip("2001:db8:50::"), 48, ip("fe80::1"), rt0},
       {ip("2001:db8:50::"), 48, ip("fe80::1"), rt0},
       {ip("2001:db8:50::"), 48, ip("fe80::2"), rt0},
       "-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.add.text());
    const std::string show = "ip -j " + c.ip_family + " route show table main " + cidr(c.listed);
    ASSERT_TRUE(table_->add(c.add).has_value());
    auto shown = ip_routes(run_json(show), c.ip_family == "-4");
    // Equality with a one-element vector also proves that no second route to the prefix was
    // created.
    EXPECT_EQ(shown, std::vector{c.listed});
    auto listed = table_->list();
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(std::find(listed->begin(), listed->end(), c.listed), listed->end());

    auto again = table_->add(c.duplicate);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "File exists (os error 17)");
    // The refused add must leave the first route as it was, not replace its gateway or interface.
    EXPECT_EQ(ip_routes(run_json(show), c.ip_family == "-4"), std::vector{c.listed});

    // Deletion names destination and prefix only, whatever gateway the caller passes.
    Route remove = c.add;
    remove.gateway = c.add.destination.is_v4() ? ip("127.0.0.1") : ip("::1");
    remove.ifindex = 999;
    auto removed = table_->remove(remove);
    ASSERT_TRUE(removed.has_value()) << removed.error().full();
    EXPECT_TRUE(run_json(show).empty());
    // Removing an absent route is an error and not a silent success; callers can tell the two
    // apart.
    auto twice = table_->remove(remove);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "No such process (os error 3)");
  }
}

TEST_F(LinuxRouteTable, WhatLinuxRefusesComesBackAsAnError) {
  const std::vector<Route> refused = {
      {ip("2001:db8:60::"), 64, ip("fe80::1"), std::nullopt},  // link-local gateway, no interface
      {ip("10.61.0.0"), 16, std::nullopt, std::nullopt},       // neither gateway nor interface
      {ip("10.62.0.0"), 33, std::nullopt, ifindex("rt0")},     // prefix beyond the address
      {ip("2001:db8:62::"), 129, std::nullopt, ifindex("rt0")},
      {ip("10.63.0.0"), 16, std::nullopt, 4242},  // no such interface
  };
  // Taken before the attempts and compared at the end, so a refused request that still left
  // something in the table is noticed.
  const auto before = table_->list();
  ASSERT_TRUE(before.has_value());
  // `regex_match` needs the whole message to fit: some text, then the error number in brackets.
  // Which number each case yields is left open.
  const std::regex os_error(".+ \\(os error [0-9]+\\)");
  for (const Route& r : refused) {
    auto added = table_->add(r);
    ASSERT_FALSE(added.has_value()) << r.text();
    EXPECT_TRUE(std::regex_match(added.error().message(), os_error)) << added.error().message();
  }
  EXPECT_EQ(table_->list().value(), *before);
}

// The kernel takes a second route to one destination and prefix when the metric differs; the
// plugin's add refuses it as it refuses one of the same metric.
TEST_F(LinuxRouteTable, AddRefusesTheSamePrefixOfAnotherMetric) {
  struct Case {
    std::string existing, show;
    Route add;
  };
  // No request here sets a metric, so any route to the same destination and prefix must block it,
  // including one of metric 100 or 5. The gateway or interface asked for makes no difference.
  const std::vector<Case> cases = {
      {"ip route add 10.88.0.0/16 via 10.0.0.1 metric 100",
       "ip -j route show table main 10.88.0.0/16",
       {ip("10.88.0.0"), 16, ip("10.5.0.1"), std::nullopt}},
      {"ip -6 route add 2001:db8:88::/48 via fe80::1 dev rt0 metric 100",
       "ip -6 -j route show table main 2001:db8:88::/48",
       {ip("2001:db8:88::"), 48, std::nullopt, ifindex("rt0")}},
      // Host bits of the request do not hide the existing route.
      {"ip route add 10.89.0.0/16 dev rt2 metric 5",
       "ip -j route show table main 10.89.0.0/16",
       {ip("10.89.7.7"), 16, std::nullopt, ifindex("rt0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    run(c.existing);
    auto added = table_->add(c.add);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), "File exists (os error 17)");
    // The existing route is still there and nothing was added beside it.
    EXPECT_EQ(run_json(c.show).size(), 1u);
  }
  // A route put back with its own metric may sit next to one of another.
  Route restored{ip("10.88.0.0"), 16, ip("10.5.0.1"), std::nullopt};
  restored.metric = 600;
  ASSERT_TRUE(table_->add(restored).has_value());
  EXPECT_EQ(run_json("ip -j route show table main 10.88.0.0/16").size(), 2u);
  auto again = table_->add(restored);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  run("ip route flush root 10.88.0.0/16 && ip route flush root 10.89.0.0/16");
  run("ip -6 route flush root 2001:db8:88::/48");
}

// Listings carry metrics and whole multipath routes; an exact removal takes the listed route and
// no other, and a removed route added back as listed is listed as it was.
TEST_F(LinuxRouteTable, ListedRoutesAreRemovedAndPutBackExactly) {
  const uint32_t rt0 = ifindex("rt0");
  const uint32_t rt2 = ifindex("rt2");
  run("ip route add 10.47.0.0/16 via 10.0.0.1 metric 100");
  run("ip route add 10.47.0.0/16 via 10.0.0.1 metric 600");
  run("ip route add 10.48.0.0/16 via 10.0.0.1");
  // `append` adds a second route with the same destination and metric, which a plain `add` would
  // refuse. The pair can then be told apart by gateway only.
  run("ip route append 10.48.0.0/16 via 10.5.0.1");
  // Here one route has two hops, unlike the appended pair above, which is two separate routes.
  run("ip route add 10.46.0.0/16 nexthop via 10.0.0.1 weight 1 nexthop via 10.5.0.1 weight 3");
  run("ip route add 10.49.0.0/16 via 10.5.0.1");
  run("ip route append 10.49.0.0/16 nexthop via 10.0.0.1 nexthop via 10.5.0.1");
  // rt2 has no global IPv6 address from the shared setup, and the second hop below needs
  // 2001:db8:5::1 to be on a connected network.
  run("ip -6 addr add 2001:db8:5::2/64 dev rt2 nodad");
  run("ip -6 route add 2001:db8:46::/48 nexthop via 2001:db8::1 nexthop via 2001:db8:5::1");
  // Works on a copy and sets the metric explicitly, because listings carry one even where the
  // command gave none: 0 for IPv4, 1024 for IPv6.
  auto with = [](Route r, uint32_t metric, std::vector<NextHop> hops = {}) {
    r.metric = metric;
    r.nexthops = std::move(hops);
    return r;
  };
  struct Case {
    std::string name;
    Route listed;
    std::string show;
    size_t left;  // routes to that destination after the removal
    // An add never joins a route of the same metric, so an appended one does not come back.
    bool comes_back = true;
  };
  const std::vector<Case> cases = {
      {"of two metrics, the named one", with({ip("10.47.0.0"), 16, ip("10.0.0.1"), rt0}, 600),
       "ip -j route show table main 10.47.0.0/16", 1},
      {"of two gateways, the named one", with({ip("10.48.0.0"), 16, ip("10.5.0.1"), rt2}, 0),
       "ip -j route show table main 10.48.0.0/16", 1, false},
      {"IPv4 multipath, whole",
       with({ip("10.46.0.0"), 16, ip("10.0.0.1"), rt0}, 0,
            {{ip("10.0.0.1"), rt0, 1}, {ip("10.5.0.1"), rt2, 3}}),
       "ip -j route show table main 10.46.0.0/16", 0},
      {"IPv6 multipath, whole",
       with({ip("2001:db8:46::"), 48, ip("2001:db8::1"), rt0}, 1024,
            {{ip("2001:db8::1"), rt0, 1}, {ip("2001:db8:5::1"), rt2, 1}}),
       "ip -6 -j route show table main 2001:db8:46::/48", 0},
      {"multipath next to a single path of its metric, the multipath",
       with({ip("10.49.0.0"), 16, ip("10.0.0.1"), rt0}, 0,
            {{ip("10.0.0.1"), rt0, 1}, {ip("10.5.0.1"), rt2, 1}}),
       "ip -j route show table main 10.49.0.0/16", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = table_->list();
    ASSERT_TRUE(listed.has_value());
    const auto found = std::find(listed->begin(), listed->end(), c.listed);
    ASSERT_NE(found, listed->end()) << c.listed.text();
    EXPECT_EQ(found->metric, c.listed.metric);
    EXPECT_EQ(found->nexthops, c.listed.nexthops);

    const size_t before = run_json(c.show).size();
    auto removed = table_->remove_exact(c.listed);
    ASSERT_TRUE(removed.has_value()) << removed.error().full();
    EXPECT_EQ(run_json(c.show).size(), c.left);
    auto after = table_->list().value();
    EXPECT_EQ(std::find(after.begin(), after.end(), c.listed), after.end());

    if (!c.comes_back) continue;
    // Put back with its hops through gateways and no interface index, as the restore does.
    Route back = c.listed;
    back.ifindex.reset();
    for (NextHop& hop : back.nexthops) hop.ifindex.reset();
    auto added = table_->add(back);
    ASSERT_TRUE(added.has_value()) << added.error().full();
    EXPECT_EQ(run_json(c.show).size(), before);
    after = table_->list().value();
    EXPECT_NE(std::find(after.begin(), after.end(), c.listed), after.end());
  }
  run("ip route flush root 10.46.0.0/15 && ip route flush root 10.48.0.0/15");
  run("ip -6 route flush root 2001:db8:46::/48 && ip -6 addr del 2001:db8:5::2/64 dev rt2");
}

TEST_F(LinuxRouteTable, StreamReportsAddChangeAndDeleteInOrder) {
  const uint32_t rt0 = ifindex("rt0");
  struct Case {
    std::string add, replace, del;
    Route first, replaced;
  };
  const std::vector<Case> cases = {
      {"ip route add 10.70.0.0/16 dev rt0",
       "ip route replace 10.70.0.0/16 via 10.0.0.1",
       "ip route del 10.70.0.0/16",
       {ip("10.70.0.0"), 16, std::nullopt, rt0},
       {ip("10.70.0.0"), 16, ip("10.0.0.1"), rt0}},
      {"ip -6 route add 2001:db8:70::/48 dev rt0",
       "ip -6 route replace 2001:db8:70::/48 via fe80::7 dev rt0",
       "ip -6 route del 2001:db8:70::/48",
       {ip("2001:db8:70::"), 48, std::nullopt, rt0},
       {ip("2001:db8:70::"), 48, ip("fe80::7"), rt0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.add);
    // Opened before the commands run, so that all three changes fall within its life.
    auto stream = listener_->route_listen_stream();
    run(c.add);
    run(c.replace);
    run(c.del);
    // `c.first` serves as the key for all three reads because the replacement keeps destination
    // and prefix. The replace must arrive as one change carrying the new route, and the deletion
    // must carry the replaced route, not the one first added.
    EXPECT_EQ(next_for(stream, c.first), (RouteChange{RouteChange::Kind::kAdd, c.first}));
    EXPECT_EQ(next_for(stream, c.first), (RouteChange{RouteChange::Kind::kChange, c.replaced}));
    EXPECT_EQ(next_for(stream, c.first), (RouteChange{RouteChange::Kind::kDelete, c.replaced}));
  }
}

TEST_F(LinuxRouteTable, OwnAddIsSeenOnEveryStream) {
  auto a = listener_->route_listen_stream();
  auto b = listener_->route_listen_stream();
  const Route route{ip("10.71.0.0"), 16, std::nullopt, ifindex("rt0")};
  ASSERT_TRUE(table_->add(route).has_value());
  ASSERT_TRUE(table_->remove(route).has_value());
  // The first stream is read to its end before the second is touched, so this also shows that
  // reading one stream takes nothing from another.
  for (auto* s : {&a, &b}) {
    EXPECT_EQ(next_for(*s, route), (RouteChange{RouteChange::Kind::kAdd, route}));
    EXPECT_EQ(next_for(*s, route), (RouteChange{RouteChange::Kind::kDelete, route}));
  }
}

TEST_F(LinuxRouteTable, LaggingStreamReadsOneLoss) {
  auto fast = listener_->route_listen_stream();
  auto slow = listener_->route_listen_stream();
  // The fast stream keeps up change by change; the slow one reads only at the end.
  for (int n = 1; n <= 20; ++n) {
    const Route route{ip("10.80." + std::to_string(n) + ".0"), 24, std::nullopt, ifindex("rt0")};
    ASSERT_TRUE(table_->add(route).has_value());
    // Waiting for each add before making the next keeps this stream's backlog short. After the
    // last round the listener has also taken in all 20 adds.
    EXPECT_EQ(next_for(fast, route), (RouteChange{RouteChange::Kind::kAdd, route}));
  }
  std::vector<RouteChange> late;
  while (auto change = slow.try_next()) late.push_back(*change);
  // The changes queued before the overflow are not delivered either: a single loss with an empty
  // route stands for everything missed. A reader that gets it has to list the table again.
  EXPECT_EQ(late, (std::vector{RouteChange{RouteChange::Kind::kLost, {}}}));
  run("ip route flush root 10.80.0.0/16");
}

TEST_F(LinuxRouteTable, ChangesTheKernelDropsBecomeOneLoss) {
  // A buffer of a few messages: a burst of changes overflows it whatever the listener does.
  auto small = linux_route_change_listener(1);
  ASSERT_TRUE(small.has_value()) << small.error().full();
  auto stream = (*small)->route_listen_stream();
  const std::string batch = ::testing::TempDir() + "/burst.batch";
  {
    // The inner scope closes the file, so that all lines are on disk before `ip` reads it.
    std::ofstream out(batch);
    for (int n = 0; n < 4000; ++n) {
      out << "route add 10.81." << n / 250 << "." << n % 250 << "/32 dev rt0\n";
    }
  }
  run("ip -batch " + batch);
  run("ip route flush root 10.81.0.0/16");
  // Reads that wait at most 30 s in all, so a fault fails the test instead of hanging it.
  std::stop_source watchdog;
  // The predicate is constantly false, so the wait ends only after 30 s or when the thread is told
  // to stop. The jthread's destructor does the latter and joins, so a passing test does not sit
  // out the time. `watchdog` is declared first because the thread uses it until that join.
  std::jthread timer([&watchdog](std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(30),
                                           [] { return false; });
    watchdog.request_stop();
  });
  std::optional<RouteChange> change;
  // Ordinary changes from the burst are read and dropped. The loop ends with the loss in `change`,
  // or with nothing once the watchdog fires, which the check below tells apart.
  while ((change = stream.next(watchdog.get_token())) && change->kind != RouteChange::Kind::kLost) {
  }
  ASSERT_TRUE(change) << "no loss reported";
  // The stream goes on after the loss: once the burst is read, a later change arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Route after{ip("10.82.0.0"), 16, std::nullopt, ifindex("rt0")};
  ASSERT_TRUE(table_->add(after).has_value());
  // Whatever is left of the burst, including further losses, compares unequal to `after` and is
  // passed over.
  while ((change = stream.next(watchdog.get_token())) && change->route != after) {
  }
  EXPECT_TRUE(change) << "no change after the loss";
  ASSERT_TRUE(table_->remove(after).has_value());
}

TEST_F(LinuxRouteTable, DestroyingTheListenerEndsItsStreams) {
  auto stream = listener_->route_listen_stream();
  listener_.reset();
  // Changes still queued may be read first; then the stream has to report its end instead of
  // blocking for a listener that is gone.
  while (stream.next()) {
  }
  // The end is lasting: asking again gives the same empty answer.
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Batches of requests get the answers one request at a time would get, across batch boundaries
// and next to routes without a metric, which are checked against the table as the batch left it.
TEST_F(LinuxRouteTable, BatchedChangesAnswerEachRoute) {
  const std::string exists = "File exists (os error 17)";
  const std::string absent = "No such process (os error 3)";
  // Already in the table with the metric used below, so entry 5 of the batch collides with it.
  run("ip route add 10.90.5.0/24 via 10.0.0.1 metric 10");
  std::vector<Route> routes;
  for (int i = 0; i < 150; ++i) {
    Route r{ip("10.90." + std::to_string(i) + ".0"), 24, ip("10.0.0.1"), std::nullopt};
    r.metric = 10;
    routes.push_back(r);
  }
  std::map<size_t, std::string> refused = {{5, exists}};
  // The default route covers this address, but a gateway must itself be on a connected network,
  // and no link holds 10.99.99.1.
  routes[70].gateway = ip("10.99.99.1");
  refused[70] = "Network is unreachable (os error 101)";
  routes[128].gateway.reset();
  routes[128].ifindex = 4242;
  refused[128] = "No such device (os error 19)";
  // Repeats an earlier entry of the same call, so it must be refused because of a route that this
  // very call added.
  routes[149] = routes[3];
  refused[149] = exists;
  routes[100].metric.reset();
  routes[101] = routes[100];
  routes[101].gateway = ip("10.5.0.1");
  refused[101] = exists;

  const auto added = table_->add_each(routes);
  ASSERT_EQ(added.size(), routes.size());
  // Answer i belongs to route i, and a refusal in the middle must not stop or shift those after
  // it.
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string want = refused.count(i) ? refused[i] : "";
    EXPECT_EQ(added[i] ? "" : added[i].error().message(), want) << i;
  }
  const auto ours = [&] {
    std::vector<Route> out;
    // The listing is kept in a named vector because the loop only refers to its elements;
    // iterating over the temporary result directly could leave them dangling.
    const std::vector<Route> all = table_->list().value();
    for (const Route& r : all) {
      if (network_part(r.destination, 16) == ip("10.90.0.0") && r.prefix == 24) out.push_back(r);
    }
    return out;
  };
  const std::vector<Route> listed = ours();
  // 150 requests less the 5 refused, plus the route present beforehand, makes 146.
  EXPECT_EQ(listed.size(), routes.size() - refused.size() + 1);  // the one there before

  std::vector<Route> to_remove = listed;
  Route missing = listed.front();
  missing.destination = ip("10.91.0.0");
  // The absent route sits between present ones, so the entries after it prove that removal carries
  // on past a failure. The last route is then named twice: its first mention removes it and the
  // second finds it gone.
  to_remove.insert(to_remove.begin() + 64, missing);
  to_remove.push_back(listed.back());
  const auto removed = table_->remove_each_exact(to_remove);
  ASSERT_EQ(removed.size(), to_remove.size());
  for (size_t i = 0; i < to_remove.size(); ++i) {
    const bool gone_already = i == 64 || i == to_remove.size() - 1;
    EXPECT_EQ(removed[i] ? "" : removed[i].error().message(), gone_already ? absent : "") << i;
  }
  EXPECT_TRUE(ours().empty());
  EXPECT_TRUE(table_->add_each({}).empty());
}

// The lookups answer as filtering a listing taken at the same moment would, whatever changed the
// table in between: replacements, appended routes, multipath hops, a link going down (which
// takes IPv4 routes along unreported) and bursts that overflow the reports' buffer.
TEST_F(LinuxRouteTable, LookupsAnswerAsAFreshListing) {
  // With IPv6 disabled, rt9 gains no link-local address or IPv6 routes, so taking it down later
  // removes IPv4 routes alone from that interface.
  run("ip link set rt8 up && sysctl -qw net.ipv6.conf.rt9.disable_ipv6=1 && ip link set rt9 up");
  run("ip addr add 10.9.0.2/24 dev rt9");
  // Turns routes into text so that a mismatch prints readably. Metric and hop count are spelled
  // out, and the order of the routes is kept.
  const auto shown = [](const std::vector<Route>& routes) {
    std::vector<std::string> out;
    for (const Route& r : routes) {
      out.push_back(r.text() + " metric " + std::to_string(r.metric.value_or(-1)) + " hops " +
                    std::to_string(r.nexthops.size()));
    }
    return out;
  };
  const std::vector<std::pair<std::string, uint8_t>> slots = {
      {"10.93.0.0", 16}, {"10.93.1.0", 24},     {"10.93.2.0", 24},
      {"10.94.7.0", 24}, {"2001:db8:93::", 48}, {"0.0.0.0", 0}};
  const std::vector<std::string> probes = {"10.93.0.1", "10.93.1.1",      "10.93.2.1",
                                           "10.94.7.1", "2001:db8:93::1", "8.8.8.8"};
  std::string burst;
  for (int i = 0; i < 300; ++i) {
    burst += "route add 10.94." + std::to_string(i % 256) + "." + std::to_string(i / 256) +
             "/32 dev rt0\n";
  }
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before a step reads it.
  std::ofstream("/tmp/view-burst") << burst;
  const std::vector<std::string> steps = {
      "ip route add 10.93.0.0/16 via 10.0.0.1",
      "ip route add 10.93.0.0/16 via 10.5.0.1 metric 50",
      "ip route append 10.93.0.0/16 via 10.5.0.1",
      "ip route replace 10.93.0.0/16 via 10.0.0.9 metric 50",
      "ip route add 10.93.1.0/24 dev rt2",
      "ip -6 route add 2001:db8:93::/48 via fe80::1 dev rt0",
      "ip -6 route append 2001:db8:93::/48 via fe80::2 dev rt0",
      "ip route del 10.93.0.0/16 via 10.5.0.1",
      "ip route add 10.93.2.0/24 via 10.9.0.1",
      "ip link set rt9 down",
      "ip link set rt9 up && ip route add 10.93.2.0/24 via 10.9.0.1 metric 7",
      "ip -batch /tmp/view-burst",
      "ip route add 10.94.7.0/24 dev rt2 && ip route flush root 10.94.0.0/16",
      "ip -6 route del 2001:db8:93::/48 via fe80::2 dev rt0",
      "ip route flush root 10.93.0.0/16 && ip -6 route flush root 2001:db8:93::/48",
  };
  // 1: the smallest buffer the kernel allows, which a burst overflows.
  for (int buffer : {0, 1}) {
    SCOPED_TRACE("receive buffer " + std::to_string(buffer));
    // One table lives through all steps, so its lookups have to follow changes made by other
    // processes after it was opened.
    auto table = linux_route_table(buffer);
    ASSERT_TRUE(table.has_value());
    // Takes a listing, derives both kinds of lookup from it by filtering, and expects the same
    // routes in the same order. Nothing alters the table between the listing and the lookups.
    const auto compare = [&](const std::string& step) {
      SCOPED_TRACE(step);
      const std::vector<Route> listed = (*table)->list().value();
      for (const auto& [destination, prefix] : slots) {
        std::vector<Route> want;
        for (const Route& r : listed) {
          if (r.prefix == prefix && r.destination == ip(destination)) want.push_back(r);
        }
        EXPECT_EQ(shown((*table)->routes_at(ip(destination), prefix).value()), shown(want))
            << destination;
      }
      std::vector<IpAddress> addresses;
      for (const auto& probe : probes) addresses.push_back(ip(probe));
      const auto found = (*table)->routes_containing(addresses).value();
      ASSERT_EQ(found.size(), probes.size());
      for (size_t i = 0; i < probes.size(); ++i) {
        std::vector<Route> want;
        for (const Route& r : listed) {
          // The family is tested first, so an IPv6 prefix length such as 64 is never applied to an
          // IPv4 address.
          if (r.destination.family() == addresses[i].family() &&
              network_part(addresses[i], r.prefix) == r.destination) {
            want.push_back(r);
          }
        }
        std::stable_sort(want.begin(), want.end(),
                         [](const Route& a, const Route& b) { return a.prefix > b.prefix; });
        EXPECT_EQ(shown(found[i]), shown(want)) << probes[i];
      }
    };
    compare("before");
    for (const auto& step : steps) {
      run(step);
      compare(step);
    }
  }
  run("ip addr del 10.9.0.2/24 dev rt9 && ip link set rt9 down && ip link set rt8 down");
}

// Only the listener runs a thread, so a program that never reads changes runs none for them.
TEST_F(LinuxRouteTable, OnlyTheListenerRunsAThread) {
  // The kernel keeps one entry in this directory for each thread of the process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // The fixture's own listener is already running and is part of this count, so only differences
  // from it mean anything.
  const auto before = threads();
  auto table = RouteTable::default_table();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(threads(), before);
  auto listener = RouteChangeListener::start_default();
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(threads(), before + 1);
  listener->reset();
  // Destroying the listener has to wait for its thread to finish; otherwise the count could still
  // include it here.
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace wm::nm

// The interface check must come before the tests start, because `Network` changes links and routes
// as soon as they do. A namespace where this program has already run is refused too, since its
// veth links are still there.
int main(int argc, char** argv) {
  // These tests change kernel routes: refuse to run anywhere but a fresh namespace.
  for (const auto& entry : wm::nm::system_interfaces()) {
    if (entry.iface.name != "lo") {
      std::fprintf(stderr, "needs a private network namespace (tests/nsrun.sh); skipping\n");
      return 77;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new wm::nm::Network);
  // Sets up the registered environment, runs the tests and returns nonzero if any failed.
  // GoogleTest owns the environment and deletes it.
  return RUN_ALL_TESTS();
}
