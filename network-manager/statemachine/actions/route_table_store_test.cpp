/*
 * Drives store_route_table and restore_route_table over a fake kernel table and an in-memory
 * store. Storing lists the kernel routes, writes them as JSON and then marks them as pending with
 * the boot id; restoring compares that value with a new listing, removes, adds and sets the mark
 * back to none. Restoration refuses to run unless the same actions object has a table stored, so
 * its tests call store_route_table first and then overwrite the stored value with the table they
 * want.
 */
#include <gtest/gtest.h>

#include "network-manager/records/route_record.h"
#include "network-manager/route/route_table.h"
#include "network-manager/statemachine/actions/actions_test_support.h"

namespace wm::nm::actions_test {
namespace {

using Op = FakeRouteTable::Op;

// Holds the table as a JSON array. [] is a valid empty table; an empty string is not and fails to
// parse.
const char* const kTableKey = "NM-route-table";
// Holds the boot id while the stored table waits to be restored, and none once it has been.
const char* const kPendingKey = "NM-route-table-pending";

Route with_metric(Route r, uint32_t metric) {
  r.metric = metric;
  return r;
}

TEST_F(ActionsTest, StoreRouteTable) {
  const std::string boot = kernel_boot_id();
  // With an empty boot id the action would write the word unknown as its mark, and the marks
  // expected below would not match.
  ASSERT_FALSE(boot.empty());
  const Route r1 = route("0.0.0.0", 0, "10.0.0.1", 2);
  const Route r2 = route("fe80::", 64, std::nullopt, 2);
  struct Case {
    std::string name;
    std::vector<Route> kernel;
    std::function<void()> setup;
    std::string error;                                  // empty: success
    std::optional<std::string> stored;                  // under the key afterwards
    std::optional<std::string> pending = std::nullopt;  // under the pending key afterwards
    std::optional<std::string> warning = std::nullopt;
  };
  const std::string kept =
      "The route table stored by an earlier run was never restored; keeping it.";
  const std::string replaced =
      "The route table stored before the machine restarted was never restored; replacing it.";
  // The failure cases expect no mark: it is written last, so a failed read, listing or table write
  // returns before it.
  const std::vector<Case> cases = {
      {"table in listing order", {r1, r2}, nullptr, "", *write_route_table({r1, r2}), boot},
      {"empty table", {}, nullptr, "", "[]", boot},
      {"a table restored by the run before is replaced",
       {r1},
       [this] {
         store_->data = {{kTableKey, "[]"}, {kPendingKey, "none"}};
       },
       "",
       *write_route_table({r1}),
       boot},
      {"a table an earlier run of this boot never restored is kept",
       {r1, r2},
       [this, boot] {
         // The mark equals this boot's id, so the action returns before it lists: [] stays
         // although the kernel holds two routes.
         store_->data = {{kTableKey, "[]"}, {kPendingKey, boot}};
       },
       "",
       "[]",
       boot,
       kept},
      {"one left unrestored before a restart is replaced",
       {r1},
       [this] {
         // Any mark other than none or this boot's id counts as left from before a restart.
         store_->data = {{kTableKey, "[]"}, {kPendingKey, "another-boot"}};
       },
       "",
       *write_route_table({r1}),
       boot,
       replaced},
      {"reading the pending mark fails",
       {r1},
       [this] { store_->read_error = "status: Unavailable"; },
       "Failed to store route table: status: Unavailable",
       std::nullopt},
      {"listing fails",
       {r1},
       [this] { table_->set_failure(Op::kList, Error("Permission denied (os error 13)")); },
       "Failed to list routes.: Permission denied (os error 13)",
       std::nullopt},
      {"no token",
       {r1},
       [this] { context_.plugin_token = std::make_shared<PluginTokenSlot>(); },
       "Failed to store route table: Auth token needed to retrieve data",
       std::nullopt},
      {"storage fails",
       {r1},
       [this] { store_->write_error = "status: Unavailable"; },
       "Failed to store route table: status: Unavailable",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    store_->data.clear();
    store_->write_error.reset();
    store_->read_error.reset();
    // A failure set on the fake lasts until it is cleared, so the listing case would otherwise
    // break those after it.
    table_->clear_failure(Op::kList);
    table_->set_routes(c.kernel);
    context_.plugin_token = std::make_shared<PluginTokenSlot>("t");
    if (c.setup) c.setup();

    const auto result = actions_->store_route_table(ctx_);
    EXPECT_EQ(result ? "" : result.error().full(), c.error);
    const auto found = store_->data.find(kTableKey);
    EXPECT_EQ(found == store_->data.end() ? std::nullopt : std::optional(found->second), c.stored);
    const auto mark = store_->data.find(kPendingKey);
    EXPECT_EQ(mark == store_->data.end() ? std::nullopt : std::optional(mark->second), c.pending);
    std::vector<Log> expected = {info("Starting store route table action.")};
    if (c.warning) expected.push_back(warn(*c.warning));
    if (c.error.empty()) expected.push_back(info("Successfully ran store route table action."));
    EXPECT_EQ(logs("store_route_table"), expected);
  }
}

TEST_F(ActionsTest, RestoreRouteTable) {
  const Route gw = route("10.30.0.0", 16, "10.5.0.1", 3);
  const Route link = route("10.9.0.0", 24, std::nullopt, 4);
  const Route dflt = route("0.0.0.0", 0, "10.0.0.1", 2);
  const Route extra = route("10.99.0.0", 16, std::nullopt, 2);
  auto with_hops = [](Route r, std::vector<NextHop> hops) {
    r.nexthops = std::move(hops);
    return r;
  };
  // The metric is set to 0 outright, as a stored route without one matches a route of any metric.
  const Route multipath =
      with_hops(with_metric(route("10.40.0.0", 16, "10.0.0.1", 2), 0),
                {{ip("10.0.0.1"), 2, 1}, {ip("10.5.0.1"), 3, 4}, {std::nullopt, 4, 1}});
  // What the action sends for multipath: indices 2 and 3 go, since those hops have gateways that
  // are not link-local, and index 4 stays, since its hop has none. The route's own index goes for
  // the same reason as the first two.
  const Route multipath_added = with_hops(
      with_metric(route("10.40.0.0", 16, "10.0.0.1"), 0),
      {{ip("10.0.0.1"), std::nullopt, 1}, {ip("10.5.0.1"), std::nullopt, 4}, {std::nullopt, 4, 1}});
  struct Case {
    std::string name;
    std::vector<Route> kernel;
    std::vector<Route> stored;
    std::vector<FakeRouteTable::Call> changes;  // the kernel calls after the listing
    std::vector<Route> after;
  };
  // Traced for the route on another interface: it differs from gw in the index alone, 2 against 3,
  // so it lands in the removals and gw in the additions. The kernel's is removed with index 2 and
  // the stored one is added with none; the removal has to come first to free the destination. With
  // link stored twice both copies are sent, the fake refuses the second, and the action still
  // succeeds with one link in the table.
  const std::vector<Case> cases = {
      {"identical tables", {dflt, gw}, {dflt, gw}, {}, {dflt, gw}},
      {"stored empty table removes everything in listing order",
       {dflt, gw},
       {},
       {{Op::kRemoveExact, dflt}, {Op::kRemoveExact, gw}},
       {}},
      {"removals first, then additions; a gateway route loses its index, a link route keeps it",
       {extra, dflt},
       {dflt, gw, link},
       {{Op::kRemoveExact, extra},
        {Op::kAdd, route("10.30.0.0", 16, "10.5.0.1")},
        {Op::kAdd, link}},
       {dflt, route("10.30.0.0", 16, "10.5.0.1"), link}},
      {"same route on another interface is removed and re-added",
       {route("10.30.0.0", 16, "10.5.0.1", 2)},
       {gw},
       {{Op::kRemoveExact, route("10.30.0.0", 16, "10.5.0.1", 2)},
        {Op::kAdd, route("10.30.0.0", 16, "10.5.0.1")}},
       {route("10.30.0.0", 16, "10.5.0.1")}},
      {"a route stored twice is added twice",
       {},
       {link, link},
       {{Op::kAdd, link}, {Op::kAdd, link}},
       {link}},
      {"of two default routes, the one of the other metric goes",
       {with_metric(dflt, 100), with_metric(dflt, 600)},
       {with_metric(dflt, 100)},
       {{Op::kRemoveExact, with_metric(dflt, 600)}},
       {with_metric(dflt, 100)}},
      {"a removed route comes back with its metric next to one of another",
       {with_metric(dflt, 600)},
       {with_metric(dflt, 100), with_metric(dflt, 600)},
       {{Op::kAdd, with_metric(route("0.0.0.0", 0, "10.0.0.1"), 100)}},
       {with_metric(dflt, 600), with_metric(route("0.0.0.0", 0, "10.0.0.1"), 100)}},
      {"a record stored without a metric matches the route of any metric",
       {with_metric(dflt, 100)},
       {dflt},
       {},
       {with_metric(dflt, 100)}},
      {"a multipath route is put back whole, its hops through gateways without an index",
       {},
       {multipath},
       {{Op::kAdd, multipath_added}},
       {multipath_added}},
      {"a multipath route with other hops is removed whole",
       {multipath, with_hops(multipath, {multipath.nexthops[0]})},
       {multipath},
       {{Op::kRemoveExact, with_hops(multipath, {multipath.nexthops[0]})}},
       {multipath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    store_->data.clear();
    table_->set_routes(c.kernel);
    ASSERT_TRUE(actions_->store_route_table(ctx_));
    const size_t before = table_->calls().size();
    store_->data[kTableKey] = *write_route_table(c.stored);

    ASSERT_TRUE(actions_->restore_route_table(ctx_));
    // With the mark at none, the next store writes a new table instead of keeping this one.
    EXPECT_EQ(store_->data.at(kPendingKey), "none");
    auto calls = table_->calls();
    // A listing before the changes, and one after them for the owner records.
    ASSERT_GE(calls.size(), before + 2);
    EXPECT_EQ(calls[before].op, Op::kList);
    EXPECT_EQ(calls.back().op, Op::kList);
    // Cuts off the listing at either end, so an empty list of changes means that nothing was added
    // or removed.
    EXPECT_EQ(std::vector(calls.begin() + before + 1, calls.end() - 1), c.changes);
    EXPECT_EQ(table_->routes(), c.after);
    // The stored value stays as it was.
    EXPECT_EQ(store_->data.at(kTableKey), *write_route_table(c.stored));
  }
}

// One refused route must not stop the others, and the action still reports success.
TEST_F(ActionsTest, RestoreLogsAndGoesOnAfterSingleFailures) {
  const Route link = route("10.9.0.0", 24, std::nullopt, 4);
  const Route extra = route("10.99.0.0", 16, std::nullopt, 2);
  const Route gw = route("10.30.0.0", 16, "10.5.0.1", 3);
  const Route gw_added = route("10.30.0.0", 16, "10.5.0.1");
  ASSERT_TRUE(actions_->store_route_table(ctx_));
  records_.clear();
  table_->set_routes({extra});
  // link is stored twice so that its second add is refused with File exists.
  store_->data[kTableKey] = *write_route_table({link, gw, link});

  ASSERT_TRUE(actions_->restore_route_table(ctx_));
  const std::string failure = link.text() + ": File exists (os error 17)";
  EXPECT_EQ(
      logs("restore_route_table"),
      (std::vector<Log>{
          info("Starting route table restoration action"),
          debug("Routes to add: [" + link.text() + ", " + gw.text() + ", " + link.text() + "]"),
          debug("Routes to remove: [" + extra.text() + "]"),
          info("Removed route: " + extra.text()),
          info("Added route: " + link.text()),
          info("Added route: " + gw_added.text()),
          warn("Failed to add route " + failure),
      }));

  records_.clear();
  // The fake now holds link and gw_added from the first restoration, and storage gets an empty
  // table, so both are to be removed and both removals fail. No new store is needed, because the
  // restoration does not reset the stored flag.
  table_->set_failure(Op::kRemoveExact, Error("Operation not permitted (os error 1)"));
  store_->data[kTableKey] = "[]";
  ASSERT_TRUE(actions_->restore_route_table(ctx_));
  const auto lines = logs("restore_route_table");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], warn("Failed to remove route " + link.text() +
                           ": Operation not permitted (os error 1)"));
  EXPECT_EQ(lines[4], warn("Failed to remove route " + gw_added.text() +
                           ": Operation not permitted (os error 1)"));
}

// The listing and the retrieval both come before the first change, so each of these errors must
// leave the kernel as it is.
TEST_F(ActionsTest, RestoreFailuresLeaveTheKernelAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: never stored
    bool listing_fails;
    // Compared as the start of the full text, as a parse error may add its own detail after it.
    std::string error;
  };
  const std::string not_found = "Failed to retrieve original route table.: status: NotFound";
  const std::vector<Case> cases = {
      {"never stored", std::nullopt, false, not_found},
      {"empty payload", "", false, "Failed to retrieve original route table."},
      {"not JSON", "[{", false, "Failed to retrieve original route table."},
      {"an object", "{}", false, "Failed to retrieve original route table."},
      {"record without prefix", R"([{"destination":"10.0.0.0"}])", false,
       "Failed to retrieve original route table."},
      {"listing fails", "[]", true, "Failed to list routes.: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->data.clear();
    // Sets the stored flag and the pending mark; the value is then taken out or replaced while
    // both remain.
    ASSERT_TRUE(actions_->store_route_table(ctx_));
    records_.clear();
    store_->data.erase(kTableKey);
    if (c.stored) store_->data[kTableKey] = *c.stored;
    // The failure is not cleared between rounds, so this case has to stay last: a later store
    // would fail on it.
    if (c.listing_fails) table_->set_failure(Op::kList, Error("Permission denied (os error 13)"));
    table_->set_routes({route("10.99.0.0", 16, std::nullopt, 2)});
    const size_t before = table_->calls().size();

    const auto result = actions_->restore_route_table(ctx_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().full().starts_with(c.error)) << result.error().full();
    EXPECT_EQ(table_->calls().size(), before + 1);  // the listing only
    EXPECT_EQ(logs("restore_route_table"),
              std::vector<Log>{info("Starting route table restoration action")});
    // A later run still finds this table to restore.
    EXPECT_EQ(store_->data.at(kPendingKey), kernel_boot_id());
  }
}

// The mark none makes store_route_table go on to write a new table, and that write fails, so the
// stored flag stays false. The [] in storage then belongs to another run; applying it would remove
// the one kernel route.
TEST_F(ActionsTest, RestoreIsSkippedWhenThisActivationStoredNothing) {
  const std::string skipped =
      "Skipped route table restoration: the route table was not stored on activation.";
  const std::vector<Route> kernel = {route("10.99.0.0", 16, std::nullopt, 2)};
  // An older table in storage, which must not be applied.
  store_->data[kTableKey] = "[]";
  store_->data[kPendingKey] = "none";
  table_->set_routes(kernel);
  store_->write_error = "status: Unavailable";
  ASSERT_FALSE(actions_->store_route_table(ctx_));
  store_->write_error.reset();
  const size_t before = table_->calls().size();

  const auto result = actions_->restore_route_table(ctx_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), skipped);
  // The flag is checked before the listing, so the table is not even read.
  EXPECT_EQ(table_->calls().size(), before);
  EXPECT_EQ(table_->routes(), kernel);
}

}  // namespace
}  // namespace wm::nm::actions_test
