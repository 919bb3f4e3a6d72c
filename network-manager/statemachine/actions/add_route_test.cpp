/*
 * Runs add_route and delete_route through the ActionsTest fixture and compares what each call
 * leaves behind: the returned error, the route_result slot, the fake kernel table, the tracked
 * endpoints, the owner record and the log lines. The table-driven tests rebuild that state for
 * each case and then call the action once. The expected outcomes pin the order of steps: both
 * actions settle the owner record before they ask the kernel. When the kernel then refuses, an add
 * puts the owner entry back as it was, while a delete leaves it erased.
 */
#include <gtest/gtest.h>

#include "network-manager/records/route_record.h"
#include "network-manager/statemachine/actions/actions_test_support.h"

namespace wm::nm::actions_test {
namespace {

using Op = FakeRouteTable::Op;

// One record is stored per caller: the key ends in the caller id, here c1, and the record maps
// each destination to the request that added it.
const char* const kOwnerKey = "NM-route-owner-c1";

TEST_F(ActionsTest, AddRouteLogsEachStepAndLeavesSuccessInTheSlot) {
  // The gateway is an ordinary IPv4 address, so the expected route carries no interface index even
  // though the request names eth0. The blank and link-local gateways in AddRouteOutcomes do bring
  // the index in.
  const AddRouteRequest request{"10.1.0.0", 16, "eth0", "192.168.1.1", "c1"};
  ASSERT_TRUE(actions_->add_route(ctx_, request));

  const Route added = route("10.1.0.0", 16, "192.168.1.1");
  EXPECT_EQ(table_->routes(), std::vector<Route>{added});
  EXPECT_EQ(slot_text(), "Ok");
  // Tracking is keyed by the destination address alone, without its prefix; the value is the route
  // that carries it.
  EXPECT_EQ(context_.tracked_endpoints.at(ip("10.1.0.0")), added);
  // The whole request is kept as the value, so the device name survives in the record although the
  // route itself has no index.
  EXPECT_EQ(*read_route_owner_record(store_->data.at(kOwnerKey)),
            (RouteOwnerRecord{{"10.1.0.0", request}}));
  // Only interfaces with addresses are listed; the found one's index never reaches the route.
  EXPECT_EQ(logs("add_route"),
            (std::vector<Log>{
                info("Processing event for route addition: " + request.text()),
                debug("Found interfaces:"),
                debug("interface: " + interfaces_[0].iface.text()),
                debug("interface: " + interfaces_[1].iface.text()),
                debug("Found interface: Some(" + interfaces_[1].iface.text() + ")"),
                info("Adding route Route { destination: 10.1.0.0, prefix: 16, gateway: "
                     "Some(192.168.1.1), ifindex: None }"),
                info("Adding route result: Ok(())"),
            }));
}

// Covers three groups: requests the kernel takes, requests refused before anything changes, and
// failures after the destination is already tracked. In the third group the returned error and the
// slot differ, and tracked is true although the action failed.
TEST_F(ActionsTest, AddRouteOutcomes) {
  struct Case {
    std::string name;
    AddRouteRequest request;
    // Runs after the per-case reset, so it can replace the token, the table or the records; null
    // keeps the defaults.
    std::function<void()> setup;
    // Compared with full(), which puts the context before the cause, as in "Failed to add route.:
    // File exists (os error 17)". The slot keeps just the part before the cause.
    std::string error;         // empty: success
    std::string slot;          // route_result afterwards
    std::vector<Route> table;  // the kernel table afterwards
    bool tracked;              // the destination is tracked afterwards
    bool owned;                // the owner record holds the destination afterwards
  };
  // Requests the kernel takes: the route is added, tracked and owned.
  const auto accepted = [](std::string name, AddRouteRequest request, Route added) {
    return Case{
        std::move(name), std::move(request), nullptr, "", "Ok", {std::move(added)}, true, true};
  };
  // Requests refused before anything changes: the error is also what the slot holds.
  const auto refused = [](std::string name, AddRouteRequest request, std::string error) {
    return Case{std::move(name), std::move(request), nullptr, error, error, {}, false, false};
  };
  // Shares destination and prefix with the requests below but has another gateway. The fake table
  // answers such an add with "File exists", so the gateway does not make a route distinct.
  const Route existing = route("10.1.0.0", 16, "10.0.0.9");
  const std::vector<Case> cases = {
      accepted("blank gateway means none; the device is named instead",
               {"10.1.0.0", 16, "eth0", " \t", "c1"}, route("10.1.0.0", 16, std::nullopt, 2)),
      accepted("gateway blank after the Unicode trim means none",
               {"10.1.0.0", 16, "eth0", "\u00a0\u3000 ", "c1"},
               route("10.1.0.0", 16, std::nullopt, 2)),
      accepted("interface without addresses still counts", {"10.1.0.0", 16, "eth1", "", "c1"},
               route("10.1.0.0", 16, std::nullopt, 3)),
      accepted("link-local next hop names the device",
               {"2001:db8:5::", 48, "eth0", "fe80::1", "c1"},
               route("2001:db8:5::", 48, "fe80::1", 2)),
      refused("unknown interface", {"10.1.0.0", 16, "eth7", "", "c1"},
              "No such network interface."),
      refused("destination not an address", {"10.1.0.x", 16, "eth0", "", "c1"},
              "Invalid IP address: 10.1.0.x"),
      refused("gateway not an address", {"10.1.0.0", 16, "eth0", "gw", "c1"},
              "Invalid IP address: gw"),
      refused("gateway is read untrimmed", {"10.1.0.0", 16, "eth0", " 10.0.0.1", "c1"},
              "Invalid IP address:  10.0.0.1"),
      {"no token: owner record fails, kernel untouched",
       {"10.1.0.0", 16, "eth0", "", "c1"},
       [this] { context_.plugin_token = std::make_shared<PluginTokenSlot>(); },
       "Failed to record route owner.: Auth token needed to retrieve data",
       "Failed to record route owner.",
       {},
       true,
       false},
      {"kernel refuses: the caller does not come to own the route",
       {"10.1.0.0", 16, "eth0", "", "c1"},
       [this, existing] { table_->set_routes({existing}); },
       "Failed to add route.: File exists (os error 17)",
       "Failed to add route.",
       {existing},
       true,
       false},
      {"kernel refuses a route owned before: the earlier entry comes back",
       {"10.1.0.0", 16, "eth0", "", "c1"},
       [this, existing] {
         table_->set_routes({existing});
         // The earlier entry names eth1 while the new request names eth0, so the device tells a
         // restored entry from one the failed add left behind.
         store_->data[kOwnerKey] =
             *write_route_owner_record({{"10.1.0.0", {"10.1.0.0", 16, "eth1", "", "c1"}}});
       },
       "Failed to add route.: File exists (os error 17)",
       "Failed to add route.",
       {existing},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tracking, the slot, the table and the records would otherwise carry over from the previous
    // case; the new context also needs its token "t" again, since the storage refuses to work
    // without one.
    context_ = {};
    context_.plugin_token = std::make_shared<PluginTokenSlot>("t");
    table_->set_routes({});
    store_->data.clear();
    if (c.setup) c.setup();

    const auto result = actions_->add_route(ctx_, c.request);
    // A successful result has no error to read, so success is mapped to the empty string that the
    // cases use for it.
    EXPECT_EQ(result ? "" : result.error().full(), c.error);
    EXPECT_EQ(slot_text(), c.slot);
    EXPECT_EQ(table_->routes(), c.table);
    EXPECT_EQ(context_.tracked_endpoints.size(), c.tracked ? 1u : 0u);
    // Refused requests write no record, so operator[] inserts an empty string here; the assertion
    // below expects that to read as a record without entries.
    const auto record = read_route_owner_record(store_->data[kOwnerKey]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->contains(c.request.destination), c.owned);
    // Holds just for the case that seeds an earlier owner: the accepted cases have no setup, and
    // the other setups end unowned.
    if (c.owned && c.setup) {
      EXPECT_EQ(record->at(c.request.destination).device, "eth1");
    }
  }
}

// The new route takes over the tracking entry before the kernel has agreed, and a refusal does not
// bring the old one back.
TEST_F(ActionsTest, AddingATrackedDestinationReplacesItsRouteEvenWhenRefused) {
  table_->set_failure(Op::kAdd, Error("Network is unreachable (os error 101)"));
  context_.tracked_endpoints[ip("10.1.0.0")] = route("10.1.0.0", 24, std::nullopt, 2);
  const auto result = actions_->add_route(ctx_, {"10.1.0.0", 16, "eth0", "10.0.0.1", "c1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(context_.tracked_endpoints.at(ip("10.1.0.0")), route("10.1.0.0", 16, "10.0.0.1"));
  // The result line is logged on failure too, as the last line, and shows the full error chain
  // rather than the shorter slot text.
  EXPECT_EQ(logs("add_route").back(),
            info("Adding route result: Err(Failed to add route.: Network is unreachable (os "
                 "error 101))"));
}

// Shows how far each failure gets: a bad interface, a bad destination or a foreign caller stops
// before the kernel is called, while a missing kernel route is noticed after the owner entry is
// gone.
TEST_F(ActionsTest, DeleteRouteOutcomes) {
  const AddRouteRequest owned{"10.1.0.0", 16, "eth0", "10.0.0.9", "c1"};
  struct Case {
    std::string name;
    DeleteRouteRequest request;
    bool kernel_has_route;
    std::string error;  // empty: success
    std::string slot;
    bool still_owned;
    // Tells a failure before the kernel step from one in it, which the error text alone would not
    // prove.
    bool kernel_removal_tried;
  };
  const std::vector<Case> cases = {
      {"owned and present", {"10.1.0.0", 16, "lo", "c1"}, true, "", "Ok", false, true},
      {"not owned by this caller",
       {"10.1.0.0", 16, "lo", "c2"},
       true,
       "Failed to erase route owner.: Route not owned by caller: c2",
       "Failed to erase route owner.",
       true,
       false},
      {"kernel has no such route: owner already erased",
       {"10.1.0.0", 16, "lo", "c1"},
       false,
       "Failed to delete route: No such process (os error 3)",
       "Failed to delete route",
       false,
       true},
      {"unknown interface",
       {"10.1.0.0", 16, "eth7", "c1"},
       true,
       "No such network interface.",
       "No such network interface.",
       true,
       false},
      {"destination not an address",
       {"10.1.0", 16, "lo", "c1"},
       true,
       "Invalid IP address: 10.1.0",
       "Invalid IP address: 10.1.0",
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.route_result.reset();
    context_.tracked_endpoints = {{ip("10.1.0.0"), route("10.1.0.0", 16, "10.0.0.9")}};
    // The record is stored for c1 in each case, so the request from c2 finds no entry of its own
    // and must leave this one alone.
    store_->data = {{"NM-route-owner-c1", *write_route_owner_record({{"10.1.0.0", owned}})}};
    table_->set_routes(c.kernel_has_route ? std::vector{route("10.1.0.0", 16, "10.0.0.9", 2)}
                                          : std::vector<Route>{});
    // The fake's call list grows across cases, so each case looks at the difference.
    const size_t calls_before = table_->calls().size();

    const auto result = actions_->delete_route(ctx_, c.request);
    EXPECT_EQ(result ? "" : result.error().full(), c.error);
    EXPECT_EQ(slot_text(), c.slot);
    // at() throws on a missing key, so the record must stay in the store even after its single
    // entry is erased.
    EXPECT_EQ(read_route_owner_record(store_->data.at("NM-route-owner-c1"))->contains("10.1.0.0"),
              c.still_owned);
    const auto calls = table_->calls();
    if (c.kernel_removal_tried) {
      ASSERT_EQ(calls.size(), calls_before + 1);
      // The gateway is always the placeholder, whatever the route was added with.
      EXPECT_EQ(calls.back(),
                (FakeRouteTable::Call{Op::kRemove, route("10.1.0.0", 16, "127.0.0.1")}));
    } else {
      EXPECT_EQ(calls.size(), calls_before);
    }
    // Deletion leaves the tracking to the kernel's report.
    EXPECT_TRUE(context_.tracked_endpoints.contains(ip("10.1.0.0")));
  }
}

// The interface line shows the device that was looked up, while the logged route has no index: the
// lookup only proves that the device exists.
TEST_F(ActionsTest, DeleteRouteLogsEachStep) {
  store_->data["NM-route-owner-c1"] =
      *write_route_owner_record({{"10.1.0.0", {"10.1.0.0", 16, "eth0", "", "c1"}}});
  table_->set_routes({route("10.1.0.0", 16)});
  const DeleteRouteRequest request{"10.1.0.0", 16, "eth0", "c1"};
  ASSERT_TRUE(actions_->delete_route(ctx_, request));
  EXPECT_EQ(logs("delete_route"),
            (std::vector<Log>{
                info("Processing event for route deletion: " + request.text()),
                debug("Found interface: Some(" + interfaces_[1].iface.text() + ")"),
                info("Deleting route: Route { destination: 10.1.0.0, prefix: 16, gateway: "
                     "Some(127.0.0.1), ifindex: None }"),
                info("Deleting route result: Ok(())"),
            }));
  // Deleting logs under its own target, so a reader filtering on add_route sees none of these
  // lines.
  EXPECT_EQ(logs("add_route"), std::vector<Log>{});
}

// The interface is looked up before the storage and the table are used, so an unknown name leaves
// both without a single call.
TEST_F(ActionsTest, UnknownInterfaceWarnsAndChangesNothing) {
  ASSERT_FALSE(actions_->delete_route(ctx_, {"10.1.0.0", 16, "eth7", "c1"}));
  EXPECT_EQ(logs("delete_route").back(), warn("Didn't find the interface by name eth7"));
  EXPECT_TRUE(store_->writes.empty());
  EXPECT_TRUE(table_->calls().empty());
}

}  // namespace
}  // namespace wm::nm::actions_test
