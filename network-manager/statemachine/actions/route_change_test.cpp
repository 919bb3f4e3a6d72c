/*
 * Feeds single route changes to process_route_change and checks which route carries each tracked
 * endpoint afterwards. A test sets the endpoint map in context_ and the fake table's listing or a
 * failure, then makes the call. The outcome is read from the same map, the queue, the log or the
 * fake's list of calls. An added or changed route is weighed against the current carrier alone,
 * whereas a deletion or a loss may need a fresh listing.
 */
#include <gtest/gtest.h>

#include <map>

#include "network-manager/statemachine/actions/actions_test_support.h"

namespace wm::nm::actions_test {
namespace {

using Kind = RouteChange::Kind;

TEST_F(ActionsTest, ProcessRouteChangeMovesEndpoints) {
  // r24a and r24b have the same destination and length but differ in gateway and interface, which
  // lets a case tell a tie between equal prefixes from no move at all.
  const Route r16 = route("10.1.0.0", 16, std::nullopt, 2);
  const Route r24a = route("10.1.2.0", 24, std::nullopt, 2);
  const Route r24b = route("10.1.2.0", 24, "10.0.0.1", 3);
  const Route r32 = route("10.1.2.3", 32, "10.0.0.1");
  const Route v4_default = route("0.0.0.0", 0, "10.0.0.1", 2);
  const Route v6_default = route("::", 0, "fe80::1", 2);
  const Route v6_net = route("2001:db8::", 32, std::nullopt, 2);
  struct Case {
    std::string name;
    std::map<std::string, Route> tracked;
    // Empty in the addition and change cases, where no listing is needed to decide.
    std::vector<Route> listed;
    RouteChange change;
    std::map<std::string, Route> after;
    // May be true with the map unchanged: an added ::/0 is a default route and queues the event
    // even though the only endpoint is IPv4.
    bool queued;
  };
  const std::vector<Case> cases = {
      {"empty map, deletion", {}, {}, {Kind::kDelete, v4_default}, {}, false},
      {"empty map, default route added", {}, {}, {Kind::kAdd, v6_default}, {}, true},
      {"empty map, default route changed", {}, {}, {Kind::kChange, v4_default}, {}, true},
      {"empty map, other route added", {}, {}, {Kind::kAdd, r16}, {}, false},
      {"deleted carrier: most specific remaining, first listed among equals",
       {{"10.1.2.3", r32}},
       {r16, r24b, r24a},
       {Kind::kDelete, r32},
       {{"10.1.2.3", r24b}},
       true},
      {"deleted carrier: nothing remains",
       {{"10.1.2.3", r32}},
       {v6_default},
       {Kind::kDelete, r32},
       {},
       true},
      {"deleted route differs in ifindex",
       {{"10.1.2.3", r24a}},
       {r16},
       {Kind::kDelete, route("10.1.2.0", 24, std::nullopt, 3)},
       {{"10.1.2.3", r24a}},
       false},
      {"deleted route differs in gateway",
       {{"10.1.2.3", r24a}},
       {r16},
       {Kind::kDelete, route("10.1.2.0", 24, "10.0.0.1", 2)},
       {{"10.1.2.3", r24a}},
       false},
      {"deleted default route that carried nothing",
       {{"10.1.2.3", r24a}},
       {r24a},
       {Kind::kDelete, v4_default},
       {{"10.1.2.3", r24a}},
       false},
      {"added route of equal prefix takes the endpoint",
       {{"10.1.2.3", r24a}},
       {},
       {Kind::kAdd, r24b},
       {{"10.1.2.3", r24b}},
       true},
      {"changed route more specific takes the endpoint",
       {{"10.1.2.3", r24a}},
       {},
       {Kind::kChange, r32},
       {{"10.1.2.3", r32}},
       true},
      {"added shorter prefix leaves it",
       {{"10.1.2.3", r24a}},
       {},
       {Kind::kAdd, r16},
       {{"10.1.2.3", r24a}},
       false},
      {"added route not containing it",
       {{"10.1.2.3", r24a}},
       {},
       {Kind::kAdd, route("10.1.3.0", 24)},
       {{"10.1.2.3", r24a}},
       false},
      {"IPv6 route never takes an IPv4 endpoint",
       {{"10.1.2.3", v4_default}},
       {},
       {Kind::kAdd, route("::", 0)},
       {{"10.1.2.3", v4_default}},
       true},
      {"IPv4 route never takes an IPv6 endpoint",
       {{"2001:db8::5", v6_net}},
       {},
       {Kind::kAdd, route("0.0.0.0", 32)},
       {{"2001:db8::5", v6_net}},
       false},
      {"IPv6 endpoint moves to a longer IPv6 route",
       {{"2001:db8::5", v6_net}},
       {},
       {Kind::kAdd, route("2001:db8::", 64)},
       {{"2001:db8::5", route("2001:db8::", 64)}},
       true},
      {"prefix wider than the family moves nothing",
       {{"10.1.2.3", r24a}},
       {},
       {Kind::kAdd, route("10.1.2.3", 40)},
       {{"10.1.2.3", r24a}},
       false},
      {"IPv6 prefix wider than the family moves nothing",
       {{"2001:db8::5", v6_net}},
       {},
       {Kind::kChange, route("2001:db8::5", 200)},
       {{"2001:db8::5", v6_net}},
       false},
      // Lost changes: every endpoint is rebuilt from the listing, and the event is queued
      // whatever moved, since a lost change may have been a default route's.
      {"lost: endpoints rebuilt, moved, kept and dropped",
       {{"10.1.2.3", r32}, {"10.1.9.9", r16}, {"10.7.0.1", r16}, {"2001:db8::5", v6_net}},
       {r16, r24b, r24a, v6_net, v6_default},
       {Kind::kLost, {}},
       {{"10.1.2.3", r24b}, {"10.1.9.9", r16}, {"2001:db8::5", v6_net}},
       true},
      {"lost: empty map still queues", {}, {r16}, {Kind::kLost, {}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.tracked_endpoints.clear();
    for (const auto& [endpoint, carrier] : c.tracked)
      context_.tracked_endpoints[ip(endpoint)] = carrier;
    // An old failure is put in the slot first, so the Ok expected below can only have been written
    // by this call, also when no endpoint moved.
    context_.route_result = Result<>(fail("earlier"));
    queue_.clear();
    table_->set_routes(c.listed);

    ASSERT_TRUE(actions_->process_route_change(ctx_, c.change));
    // Text keys in an ordered map make the comparison independent of the order in which the
    // context holds its endpoints.
    std::map<std::string, Route> after;
    for (const auto& [endpoint, carrier] : context_.tracked_endpoints) {
      after[endpoint.to_string()] = carrier;
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(queue_, c.queued ? EventQueue{RouteTableChanged{}} : EventQueue{});
    EXPECT_EQ(slot_text(), "Ok");
  }
}

TEST_F(ActionsTest, DeletionRepointsThenDrops) {
  const Route carrier = route("10.1.0.0", 16, "10.0.0.1", 2);
  const Route remaining = route("10.1.2.0", 24, std::nullopt, 2);
  context_.tracked_endpoints = {{ip("10.1.2.3"), carrier}, {ip("10.1.9.9"), carrier}};
  table_->set_routes({remaining});

  ASSERT_TRUE(actions_->process_route_change(ctx_, {Kind::kDelete, carrier}));
  EXPECT_EQ(queue_.size(), 1u);
  auto lines = logs("process_route_change");
  // One debug line for each endpoint, one line for the move and one for the drop. The count is
  // asserted first because the sort below reaches to the third element.
  ASSERT_EQ(lines.size(), 4u);
  // The map's order decides which endpoint comes first; the drop line always comes last.
  std::sort(lines.begin(), lines.begin() + 3,
            [](const Log& a, const Log& b) { return a.text < b.text; });
  EXPECT_EQ(lines,
            (std::vector<Log>{
                debug("Remaining matching routes for 10.1.2.3 are [" + remaining.text() + "]."),
                debug("Remaining matching routes for 10.1.9.9 are []."),
                info("Remaining most specific route for 10.1.2.3 is " + remaining.text() + "."),
                info("None of the remaining routes match 10.1.9.9. Dropping endpoint from "
                     "tracking"),
            }));
  EXPECT_EQ(context_.tracked_endpoints.size(), 1u);
}

// Both routes are /16, so the move rests on the tie rule, and the log uses the same wording as for
// a longer prefix.
TEST_F(ActionsTest, AdditionLogsTheMove) {
  const Route old_route = route("10.1.0.0", 16);
  const Route reported = route("10.1.0.0", 16, "10.0.0.1", 2);
  context_.tracked_endpoints = {{ip("10.1.0.0"), old_route}};
  ASSERT_TRUE(actions_->process_route_change(ctx_, {Kind::kAdd, reported}));
  EXPECT_EQ(logs("process_route_change"),
            std::vector<Log>{info("New route " + reported.text() + " is more specific than " +
                                  old_route.text() + " for endpoint 10.1.0.0")});
}

// The table is read only for a deletion of a route that carries an endpoint, or after a loss;
// a listing that would fail then fails nothing else.
TEST_F(ActionsTest, TheTableIsReadOnlyWhenAnEndpointNeedsIt) {
  const Route carrier = route("10.1.0.0", 16, std::nullopt, 2);
  const Route other = route("10.2.0.0", 16, std::nullopt, 2);
  // The reads field also predicts the result: the listing is set to fail, so a change that needs
  // it fails and one that does not succeeds.
  const struct {
    std::string name;
    RouteChange change;
    bool reads;
  } cases[] = {
      {"addition", {Kind::kAdd, other}, false},
      {"change", {Kind::kChange, carrier}, false},
      {"deletion of a route that carries no endpoint", {Kind::kDelete, other}, false},
      {"deletion of the carrier", {Kind::kDelete, carrier}, true},
      {"loss", {Kind::kLost, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.tracked_endpoints = {{ip("10.1.0.0"), carrier}};
    table_->set_failure(FakeRouteTable::Op::kList, Error("Permission denied (os error 13)"));
    // The fake's call list grows over all cases, so the difference is counted.
    const size_t before = table_->calls().size();
    const auto result = actions_->process_route_change(ctx_, c.change);
    EXPECT_EQ(table_->calls().size() - before, c.reads ? 1u : 0u);
    EXPECT_EQ(result.has_value(), !c.reads);
    // After a failed read the endpoint must still be on its old carrier.
    EXPECT_EQ(context_.tracked_endpoints.at(ip("10.1.0.0")),
              c.change.kind == Kind::kChange ? c.change.route : carrier);
  }
}

// An error from the listing must come back with nothing half done: map, queue and slot stay as
// they were.
TEST_F(ActionsTest, FailedListingChangesNothing) {
  const Route carrier = route("10.1.0.0", 16);
  context_.tracked_endpoints = {{ip("10.1.0.0"), carrier}};
  table_->set_failure(FakeRouteTable::Op::kList, Error("Permission denied (os error 13)"));
  const auto result = actions_->process_route_change(ctx_, {Kind::kDelete, carrier});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Failed to list routes.: Permission denied (os error 13)");
  EXPECT_EQ(context_.tracked_endpoints.at(ip("10.1.0.0")), carrier);
  EXPECT_TRUE(queue_.empty());
  // A successful call writes Ok here; a failed one leaves the slot unset.
  EXPECT_EQ(slot_text(), "absent");
}

}  // namespace
}  // namespace wm::nm::actions_test
