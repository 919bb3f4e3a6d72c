/*
 * Exercises RouteView in three ways: lookups after a listing, one report applied to a small
 * listing, and a run of reports replayed onto listings taken at each point of that run. The
 * builders set a metric on their routes, since apply refuses a report without one. Where apply
 * returns false the case ends there, because the view must be reset before its lookups mean
 * anything again.
 */
#include "network-manager/route/route_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm::nm {
namespace {

using Kind = RouteChange::Kind;

// The text must be a valid address: the parse result is dereferenced without a check.
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

// The defaults give no gateway and interface 2, so routes built from the same arguments are equal
// and a case spells out only what differs.
Route route(const std::string& destination, uint8_t prefix, uint32_t metric,
            std::optional<std::string> gateway = std::nullopt, uint32_t ifindex = 2) {
  Route r{ip(destination), prefix, std::nullopt, ifindex};
  if (gateway) r.gateway = ip(*gateway);
  r.metric = metric;
  return r;
}

Route multipath(const std::string& destination, uint8_t prefix, uint32_t metric) {
  Route r = route(destination, prefix, metric, "10.0.0.1");
  r.nexthops = {{ip("10.0.0.1"), 2, 1}, {ip("10.5.0.1"), 3, 1}};
  return r;
}

// Equal as listed, metric included, in the same order.
void expect_same(const std::vector<Route>& got, const std::vector<Route>& want) {
  // Stops before the loop could index past the shorter list. It returns from this helper only, so
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i << ": " << got[i].text();
    // Compared by itself, as same_route does in the view, so that a wrong metric shows even
    // between routes that are equal by ==.
    EXPECT_EQ(got[i].metric, want[i].metric) << i;
  }
}

TEST(RouteView, LookupsGiveWhatFilteringTheListingGives) {
  const Route deflt = route("0.0.0.0", 0, 0, "10.0.0.1");
  const Route ten = route("10.0.0.0", 8, 0);
  // This route and the next share a slot, so lookups must return them in listing order, 100 before
  // 600.
  const Route sixteen_low = route("10.1.0.0", 16, 100, "10.0.0.1");
  const Route sixteen_high = route("10.1.0.0", 16, 600, "10.0.0.9");
  const Route host = route("10.1.2.3", 32, 0);
  const Route v6_default = route("::", 0, 1024, "fe80::1");
  const Route v6 = route("2001:db8::", 32, 1024);
  RouteView view;
  view.reset({deflt, ten, sixteen_low, sixteen_high, host, v6_default, v6});
  // Seven routes in six slots: size counts routes, not destinations.
  EXPECT_EQ(view.size(), 7u);

  const struct {
    std::string address;
    std::vector<Route> containing;
  } cases[] = {
      {"10.1.2.3", {host, sixteen_low, sixteen_high, ten, deflt}},
      {"10.1.2.4", {sixteen_low, sixteen_high, ten, deflt}},
      {"10.200.0.1", {ten, deflt}},
      {"192.168.1.1", {deflt}},
      {"2001:db8::1", {v6, v6_default}},
      {"2001:db9::1", {v6_default}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    expect_same(view.containing(ip(c.address)), c.containing);
  }
  // Host bits of the asked destination do not matter; the prefix does.
  expect_same(view.at(ip("10.1.7.7"), 16), {sixteen_low, sixteen_high});
  // at matches the prefix exactly, so the /16 is not found although it covers this network.
  EXPECT_TRUE(view.at(ip("10.1.0.0"), 17).empty());
  // 33 is longer than an IPv4 address; the answer must be empty, not a match on a shorter prefix.
  EXPECT_TRUE(view.at(ip("10.1.0.0"), 33).empty());
  EXPECT_TRUE(view.at(ip("::"), 32).empty());
  expect_same(view.at(ip("::"), 0), {v6_default});
}

TEST(RouteView, AppliesWhatItKnowsExactlyAndAsksForAListingOtherwise) {
  const Route m100 = route("10.1.0.0", 16, 100, "10.0.0.1");
  const Route m600 = route("10.1.0.0", 16, 600, "10.0.0.9");
  const Route m300 = route("10.1.0.0", 16, 300, "10.0.0.3");
  const Route m100_other_gateway = route("10.1.0.0", 16, 100, "10.0.0.7");
  // Refused even with an empty slot, because apply checks the metric before it looks for the slot.
  const Route m100_no_metric = [&] {
    Route r = m100;
    r.metric.reset();
    return r;
  }();
  // The outcome turns on how many listed routes have the metric of the change. With one, an add
  // passes only if it equals that route, while a replacement overwrites it in place; with two, a
  // replacement is refused, since it could mean either. With none, both insert by metric, so 300
  // lands between 100 and 600.
  const struct {
    std::string name;
    std::vector<Route> listed;
    RouteChange change;
    bool applied;
    std::vector<Route> after;  // at 10.1.0.0/16, when applied
  } cases[] = {
      {"add to an empty slot", {}, {Kind::kAdd, m100}, true, {m100}},
      {"add goes by metric", {m100, m600}, {Kind::kAdd, m300}, true, {m100, m300, m600}},
      {"add of a lower metric first", {m600}, {Kind::kAdd, m100}, true, {m100, m600}},
      {"add read again", {m100, m600}, {Kind::kAdd, m600}, true, {m100, m600}},
      {"add next to one of its metric", {m100}, {Kind::kAdd, m100_other_gateway}, false, {}},
      {"multipath joining one of its metric",
       {route("10.1.0.0", 16, 0, "10.0.0.1")},
       {Kind::kAdd, multipath("10.1.0.0", 16, 0)},
       false,
       {}},
      {"delete", {m100, m600}, {Kind::kDelete, m100}, true, {m600}},
      {"delete the last", {m100}, {Kind::kDelete, m100}, true, {}},
      {"delete of one gone already", {m600}, {Kind::kDelete, m100}, true, {m600}},
      {"delete of one of two sharing a metric",
       {m100, m100_other_gateway},
       {Kind::kDelete, m100_other_gateway},
       true,
       {m100}},
      {"delete of one hop of a multipath",
       {multipath("10.1.0.0", 16, 0)},
       {Kind::kDelete, route("10.1.0.0", 16, 0, "10.5.0.1", 3)},
       false,
       {}},
      {"replace of the one route of its metric",
       {m100, m600},
       {Kind::kChange, m100_other_gateway},
       true,
       {m100_other_gateway, m600}},
      {"replace with none of its metric", {m600}, {Kind::kChange, m100}, true, {m100, m600}},
      {"replace of one of two sharing a metric",
       {m100, m100_other_gateway},
       {Kind::kChange, m100},
       false,
       {}},
      {"loss", {m100}, {Kind::kLost, {}}, false, {}},
      {"a report without a metric", {}, {Kind::kAdd, m100_no_metric}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteView view;
    view.reset(c.listed);
    // A route in another slot shows that the change leaves its neighbours alone, and accounts for
    // the one added to the expected size. It goes in after reset, which clears the view.
    const Route other = route("10.2.0.0", 16, 0);
    ASSERT_TRUE(view.apply({Kind::kAdd, other}));
    EXPECT_EQ(view.apply(c.change), c.applied);
    if (!c.applied) continue;
    expect_same(view.at(ip("10.1.0.0"), 16), c.after);
    expect_same(view.at(ip("10.2.0.0"), 16), {other});
    EXPECT_EQ(view.size(), c.after.size() + 1);
  }
}

// Reports arrive on a socket subscribed before the listing was taken, so some of those applied
// after it are older than the listing. Applying them in order still ends at the table as it is.
TEST(RouteView, ReportsOlderThanTheListingStillEndAtTheTable) {
  const Route a = route("10.1.0.0", 16, 0, "10.0.0.1");
  // Same metric as a, so adding one while the other is present is refused; the reports delete a
  // before they add a2.
  const Route a2 = route("10.1.0.0", 16, 0, "10.0.0.2");
  const Route b = route("10.2.0.0", 16, 100);
  const Route c = route("10.3.0.0", 24, 0);
  // Played in full, these leave a and b: a2 comes after a is deleted and is replaced by a again, b
  // is deleted and added back, and c is added and deleted.
  const std::vector<RouteChange> reports = {
      {Kind::kAdd, a},    {Kind::kAdd, b},  {Kind::kDelete, a},
      {Kind::kAdd, c},    {Kind::kAdd, a2}, {Kind::kDelete, b},
      {Kind::kChange, a}, {Kind::kAdd, b},  {Kind::kDelete, c},
  };
  // The table after each report, as a listing then gives it.
  std::vector<std::vector<Route>> tables = {{}};
  // tables[i] is the state after the first i reports, ten tables with the empty start, so a
  // listing at i already includes reports 0 to i - 1.
  for (const RouteChange& report : reports) {
    RouteView model;
    model.reset(tables.back());
    ASSERT_TRUE(model.apply(report));
    std::vector<Route> next;
    // The view has no call that returns all its routes, so each slot the reports touch must be
    // named here or its routes would drop out of the tables.
    for (const char* slot : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/24"}) {
      const std::string text(slot);
      const auto slash = text.find('/');
      for (const Route& r : model.at(ip(text.substr(0, slash)),
                                     static_cast<uint8_t>(std::stoi(text.substr(slash + 1))))) {
        next.push_back(r);
      }
    }
    tables.push_back(next);
  }
  for (size_t listed_at = 0; listed_at < tables.size(); ++listed_at) {
    // Starting at listed_at replays just what the listing lacks; starting earlier repeats reports
    // it includes, and starting later would skip some. With the listing after 5 reports, which
    // holds a2, a replay from 0 begins by adding a at the same metric and is refused.
    for (size_t replay_from = 0; replay_from <= listed_at; ++replay_from) {
      SCOPED_TRACE("listed after " + std::to_string(listed_at) + ", replayed from " +
                   std::to_string(replay_from));
      RouteView view;
      view.reset(tables[listed_at]);
      bool applied = true;
      for (size_t i = replay_from; i < reports.size() && applied; ++i) {
        applied = view.apply(reports[i]);
      }
      // A report it cannot place has the table listed again; that is never wrong.
      if (!applied) continue;
      expect_same(view.containing(ip("10.1.0.1")), {a});
      expect_same(view.containing(ip("10.2.0.1")), {b});
      EXPECT_TRUE(view.containing(ip("10.3.0.1")).empty());
      EXPECT_EQ(view.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace wm::nm
