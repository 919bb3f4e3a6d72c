/*
 * Checks that enabling IPv6 resolution applies the OS fix, lists the table once and adds a /128
 * host route for each resolver no listed route contains. The host routes run through the same
 * steps as add_route, so they are tracked, owned and logged like requested ones, but the
 * route_result slot must keep the requested route's outcome. Disabling only passes on what the OS
 * settings return.
 */
#include <gtest/gtest.h>

#include "network-manager/records/route_record.h"
#include "network-manager/statemachine/actions/actions_test_support.h"

namespace wm::nm::actions_test {
namespace {

using Op = FakeRouteTable::Op;

TEST_F(ActionsTest, EnableIpv6ResolutionAddsUncoveredResolverHostRoutes) {
  const std::string first = "2001:4860:4860::8888";
  const std::string second = "2001:4860:4860::4488";
  struct Case {
    std::string name;
    std::vector<Route> listed;
    std::vector<std::string> added;  // host route destinations, in order
  };
  // The two resolver addresses differ only in their last 16 bits (8888 and 4488), so the /64
  // contains both, while a /128 contains just its own address.
  const std::vector<Case> cases = {
      {"IPv6 default route covers both", {route("::", 0, "fe80::1", 2)}, {}},
      {"no IPv6 route", {}, {first, second}},
      {"IPv4 default route covers neither", {route("0.0.0.0", 0, "10.0.0.1", 2)}, {first, second}},
      {"first already routed", {route(first, 128, "fe80::8", 2)}, {second}},
      {"second already routed", {route(second, 128, "fe80::8", 2)}, {first}},
      {"a /64 covers both", {route("2001:4860:4860::", 64, std::nullopt, 2)}, {}},
      {"a route that differs in the last bit covers neither",
       {route("2001:4860:4860::8889", 128), route("2001:4860:4860::4489", 128)},
       {first, second}},
      {"both already routed", {route(first, 128), route(second, 128)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_->set_routes(c.listed);
    // The owner records must start empty, since the size check below counts only this case's host
    // routes.
    store_->data.clear();
    context_.route_result = Result<>();
    const size_t before = table_->calls().size();

    ASSERT_TRUE(actions_->enable_ipv6_resolution(ctx_, {"10.1.0.0", 16, "eth0", "", "c1"}));
    // A single listing serves both resolvers and comes before any add, so the first host route
    // cannot influence the check for the second.
    std::vector<FakeRouteTable::Call> expected = {{Op::kList, std::nullopt}};
    // The link-local next hop is reached through the request's device (eth0, index 2).
    for (const auto& dest : c.added) {
      expected.push_back({Op::kAdd, route(dest, 128, "fe80::8", 2)});
    }
    const auto calls = table_->calls();
    // Comparing the whole slice also proves that a covered resolver causes no add.
    EXPECT_EQ(std::vector(calls.begin() + before, calls.end()), expected);
    if (!c.added.empty()) {
      // The host routes belong to the plugin's own id, not to c1, who made the request; the device
      // is still taken from that request.
      const auto owned = *read_route_owner_record(store_->data.at("NM-route-owner-com.zarn.nm"));
      ASSERT_EQ(owned.size(), c.added.size());
      for (const auto& dest : c.added) {
        EXPECT_EQ(owned.at(dest), (AddRouteRequest{dest, 128, "eth0", "fe80::8", "com.zarn.nm"}));
        EXPECT_TRUE(context_.tracked_endpoints.contains(ip(dest)));
      }
    }
    // Set to success before the call, so this shows that adding host routes leaves a good outcome
    // alone; the next test does the same for a failed one.
    EXPECT_EQ(slot_text(), "Ok");
  }
}

TEST_F(ActionsTest, FailedHostRoutesLeaveTheSlotAndTheResult) {
  // The requested route named no interface: its own outcome stays in the slot.
  ASSERT_FALSE(actions_->add_route(ctx_, {"10.1.0.0", 16, "eth7", "", "c1"}));
  ASSERT_TRUE(actions_->enable_ipv6_resolution(ctx_, {"10.1.0.0", 16, "eth7", "", "c1"}));
  EXPECT_EQ(slot_text(), "No such network interface.");
  const auto lines = logs("add_route");
  // One warning comes from the requested route and one from each of the two resolvers: the second
  // is still tried after the first has failed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warn("Didn't find the interface by name eth7")),
            3);

  // The requested route was added; the kernel then refuses the host routes.
  context_.route_result = Result<>();
  table_->set_failure(Op::kAdd, Error("Network is unreachable (os error 101)"));
  ASSERT_TRUE(actions_->enable_ipv6_resolution(ctx_, {"10.1.0.0", 16, "eth0", "", "c1"}));
  EXPECT_EQ(slot_text(), "Ok");
}

// Unlike a failed host route, a failed OS fix or a failed listing ends the action with an error.
TEST_F(ActionsTest, EnableIpv6ResolutionFailures) {
  os_->enable_error = "Command did not succeed.";
  auto result = actions_->enable_ipv6_resolution(ctx_, {"10.1.0.0", 16, "eth0", "", "c1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Failed to fix ipv6 dns resolution.: Command did not succeed.");
  // The OS fix comes first, so its failure leaves the table unread.
  EXPECT_TRUE(table_->calls().empty());

  os_->enable_error.reset();
  table_->set_failure(Op::kList, Error("Permission denied (os error 13)"));
  result = actions_->enable_ipv6_resolution(ctx_, {"10.1.0.0", 16, "eth0", "", "c1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Failed to list routes.: Permission denied (os error 13)");
  // The one call is the failed listing; without it, nothing shows which resolvers are covered, so
  // no add follows.
  EXPECT_EQ(table_->calls().size(), 1u);
}

TEST_F(ActionsTest, DisableIpv6ResolutionReturnsTheSettingsErrorUnchanged) {
  ASSERT_TRUE(actions_->disable_ipv6_resolution(ctx_));
  os_->disable_error = "Failed to execute command.";
  const auto result = actions_->disable_ipv6_resolution(ctx_);
  ASSERT_FALSE(result);
  // No context text is put in front, unlike the enable path.
  EXPECT_EQ(result.error().full(), "Failed to execute command.");
  // The fake counts the failing call as well as the successful one.
  EXPECT_EQ(os_->disabled, 2);
}

}  // namespace
}  // namespace wm::nm::actions_test
