/*
 * Tests the route storage against an in-memory store, checking the exact JSON left under each key
 * as well as the returned results. The fixture hands the fake to the storage object but keeps a
 * pointer to it, so a test can plant stored text, make reads fail and look at what was written.
 * Log records are captured through the plugin's test sink, and some tests compare them in full and
 * in order. Ownership tests often build their starting state with store_route_owner itself, so a
 * fault there can show up in the prune and restore tests too.
 */
#include "network-manager/records/route_storage.h"

#include <gtest/gtest.h>

#include <map>

#include "contracts/status_text.h"
#include "plugin-lib/logging.h"

namespace {

using wm::nm::AddRouteRequest;
using wm::nm::DeleteRouteRequest;
using wm::nm::RouteStorage;

// Gives the text of a failed call, used both as the planted read error and as the message expected
// back, which shows that storage errors pass through unchanged.
std::string status_text(grpc::StatusCode code, const char* message) {
  return wm::contracts::CallStatus{code, message, {}, {}}.text();
}

// Storage in memory that answers a key never stored as the stand-in shell does.
class FakeStore : public wm::nm::client::KeyValueStore {
 public:
  // Tests read and change this directly, bypassing the storage object, to plant records or inspect
  // them.
  std::map<std::string, std::string> data;
  std::optional<std::string> read_error;  // every read fails with this text
  // Keys in the order they were written, so a test can tell "nothing written" from "the same value
  // written again".
  std::vector<std::string> writes;

  wm::Result<bool> store_data(std::string_view key, std::string_view value,
                              const std::optional<std::string>& token) override {
    // The tests pass "t" throughout, so this catches a method that fails to hand its token on to
    // the store.
    EXPECT_EQ(token, "t");
    writes.emplace_back(key);
    data[std::string(key)] = value;
    return true;
  }
  wm::Result<std::string> retrieve_data(std::string_view key,
                                        const std::optional<std::string>& token) override {
    EXPECT_EQ(token, "t");
    // Checked before the lookup, so an outage hides even a key that is present.
    if (read_error) return wm::fail(*read_error);
    const auto found = data.find(std::string(key));
    if (found == data.end()) {
      // The error is made from a NOT_FOUND status because the storage code asks
      // client::is_not_found whether a key was never stored; any other error would be returned as
      // a failure.
      return wm::fail(
          wm::contracts::CallStatus{grpc::StatusCode::NOT_FOUND, "key not found", {}, {}}.error());
    }
    return found->second;
  }
};

// A kernel route to `destination`/`prefix` without gateway or interface.
wm::nm::Route route(const char* destination, uint8_t prefix) {
  // The parse result is dereferenced unchecked, so `destination` must be a valid address literal.
  return wm::nm::Route{*wm::nm::IpAddress::parse(destination), prefix, std::nullopt, std::nullopt};
}

class RouteStorageTest : public testing::Test {
 protected:
  RouteStorageTest() {
    auto fake = std::make_unique<FakeStore>();
    // The pointer is taken before the move and stays usable while `storage_`, which then owns the
    // fake, is alive.
    store_ = fake.get();
    storage_ = std::make_unique<RouteStorage>(std::move(fake));
    // Also checks target and field of each record, so a test fails on a log line under another
    // target even if it never looks at `logs_`.
    wm::plugin::set_test_log_sink([this](const wm::plugin::LogRecord& r) {
      EXPECT_EQ(r.target, "vosk_qmx_plugin_network_manager::route::route_record");
      EXPECT_EQ(r.field, "message");
      logs_.push_back(r.text);
    });
  }
  // The sink captures `this`, so it must be removed before the fixture's members go away.
  ~RouteStorageTest() override { wm::plugin::set_test_log_sink({}); }

  FakeStore* store_;
  std::unique_ptr<RouteStorage> storage_;
  std::vector<std::string> logs_;
};

// Must match the caller id in kAdd, "c1", as the tests plant and read that caller's record under
// this key.
const std::string kOwnerKey = "NM-route-owner-c1";
const AddRouteRequest kAdd{"10.1.0.0", 16, "eth0", "192.168.1.1", "c1"};
// kAdd as the record writer prints it: fields in declaration order, without spaces. The
// comparisons are on text, so a change of order or spacing fails them.
const std::string kAddJson =
    R"({"destination":"10.1.0.0","netmask":16,"device":"eth0","gateway":"192.168.1.1",)"
    R"("caller_id":"c1"})";

TEST_F(RouteStorageTest, StoreRouteOwnerFromEachStartingPoint) {
  // A second route of the same caller that must survive the store untouched.
  const std::string other =
      R"({"destination":"10.2.0.0","netmask":8,"device":"eth1","gateway":"","caller_id":"c1"})";
  // `stored` is planted under kOwnerKey first; an absent value leaves the key missing, which
  // differs from an empty payload.
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // absent: never stored
    std::optional<std::string> read_error;
    std::string result;  // the stored record afterwards, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"never stored", {}, {}, "{\"10.1.0.0\":" + kAddJson + "}", true},
      {"empty payload", "", {}, "{\"10.1.0.0\":" + kAddJson + "}", true},
      {"same destination replaced",
       R"({"10.1.0.0":["10.1.0.0",16,"eth9","","c1"]})",
       {},
       "{\"10.1.0.0\":" + kAddJson + "}",
       true},
      {"same destination, other prefix length kept",
       R"({"10.1.0.0":["10.1.0.0",24,"eth9","","c1"]})",
       {},
       R"({"10.1.0.0":{"destination":"10.1.0.0","netmask":24,"device":"eth9","gateway":"",)"
       R"("caller_id":"c1"},"10.1.0.0/16":)" +
           kAddJson + "}",
       true},
      {"other destination kept",
       "{\"10.2.0.0\":" + other + "}",
       {},
       "{\"10.1.0.0\":" + kAddJson + ",\"10.2.0.0\":" + other + "}",
       true},
      {"unreadable record",
       "{\"10.1.0.0\":{}}",
       {},
       "missing field `destination` at line 1 column 14",
       false},
      {"storage unavailable", "{\"10.2.0.0\":" + other + "}",
       status_text(grpc::StatusCode::UNAVAILABLE, "broken pipe"),
       status_text(grpc::StatusCode::UNAVAILABLE, "broken pipe"), false},
      {"no token",
       {},
       "Auth token needed to retrieve data",
       "Auth token needed to retrieve data",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through the whole loop, so each case has to clear what the previous one left.
    store_->data.clear();
    store_->writes.clear();
    if (c.stored) store_->data[kOwnerKey] = *c.stored;
    store_->read_error = c.read_error;
    const auto before = store_->data;
    const auto got = storage_->store_route_owner("t", kAdd);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(store_->data[kOwnerKey], c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.result);
      // A failed read must come before any write, to the list of owners as well as to the record.
      EXPECT_TRUE(store_->writes.empty());
      EXPECT_EQ(store_->data, before);
    }
  }
}

TEST_F(RouteStorageTest, StoreRouteOwnerLogs) {
  ASSERT_TRUE(storage_->store_route_owner("t", kAdd));
  // The list of owners is written in this call too, but adds no log line.
  EXPECT_EQ(logs_, (std::vector<std::string>{"Starting store route owner request for caller: c1",
                                             "Successfully stored route owner"}));
}

TEST_F(RouteStorageTest, RemoveRouteOwner) {
  ASSERT_TRUE(storage_->store_route_owner("t", kAdd));
  logs_.clear();
  store_->writes.clear();
  // The same address written differently is a different destination.
  const auto not_owned = storage_->remove_route_owner("t", {"10.1.0.00", 16, "eth0", "c1"});
  ASSERT_FALSE(not_owned);
  EXPECT_EQ(not_owned.error().message(), "Route not owned by caller: c1");
  // A refused removal must not rewrite the record, not even with the same content.
  EXPECT_TRUE(store_->writes.empty());

  ASSERT_TRUE(storage_->remove_route_owner("t", {"10.1.0.0", 16, "eth0", "c1"}));
  // The last removal leaves an empty object under the key; the key itself is not deleted.
  EXPECT_EQ(store_->data[kOwnerKey], "{}");
  // Both calls are in the log: the refused one stops after its second line, and only the other
  // reaches the success line.
  EXPECT_EQ(logs_, (std::vector<std::string>{"Attempting to remove route owner for caller: c1",
                                             "received response to remove owner from storage call",
                                             "Attempting to remove route owner for caller: c1",
                                             "received response to remove owner from storage call",
                                             "Successfully removed route owner"}));

  // A storage outage is reported as such, never as a route not owned.
  store_->read_error = status_text(grpc::StatusCode::UNAVAILABLE, "broken pipe");
  // The record is empty by now, so without the read error this would be kNotOwned; the outage has
  // to win.
  const auto unread = storage_->remove_route_owner("t", {"10.1.0.0", 16, "eth0", "c1"});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), *store_->read_error);
  EXPECT_FALSE(unread.error().is(wm::ErrorKind::kNotOwned));
}

TEST_F(RouteStorageTest, OwnershipFollowsThePrefixLength) {
  // A record of the older form, named by the destination alone.
  store_->data[kOwnerKey] = "{\"10.1.0.0\":" + kAddJson + "}";
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 24, "eth0", "", "c1"}));

  // The address is owned with /16 and /24, but not with /8, so a match on the address alone would
  // wrongly succeed here.
  const auto other_prefix = storage_->remove_route_owner("t", {"10.1.0.0", 8, "eth0", "c1"});
  ASSERT_FALSE(other_prefix);
  EXPECT_TRUE(other_prefix.error().is(wm::ErrorKind::kNotOwned));

  ASSERT_TRUE(storage_->remove_route_owner("t", {"10.1.0.0", 16, "eth0", "c1"}));
  // The /24 entry keeps its suffixed key after the bare one is gone; entries are not renamed.
  EXPECT_EQ(store_->data[kOwnerKey],
            R"({"10.1.0.0/24":{"destination":"10.1.0.0","netmask":24,"device":"eth0",)"
            R"("gateway":"","caller_id":"c1"}})");
  // Removing the same route twice fails the second time, although the /24 entry for that address
  // is still there.
  EXPECT_FALSE(storage_->remove_route_owner("t", {"10.1.0.0", 16, "eth0", "c1"}));
  ASSERT_TRUE(storage_->remove_route_owner("t", {"10.1.0.0", 24, "eth0", "c1"}));
  EXPECT_EQ(store_->data[kOwnerKey], "{}");
}

TEST_F(RouteStorageTest, RestoreRouteOwnerUndoesAStore) {
  // Written exactly as the record writer prints it, since the text after the undo is compared with
  // it directly.
  const std::string same_route =
      R"({"10.1.0.0":{"destination":"10.1.0.0","netmask":16,"device":"eth9","gateway":"",)"
      R"("caller_id":"c1"}})";
  const std::string other_prefix =
      R"({"10.1.0.0":{"destination":"10.1.0.0","netmask":24,"device":"eth0","gateway":"",)"
      R"("caller_id":"c1"}})";
  // Each case stores kAdd over `stored`, undoes it and expects `after`. The second case needs the
  // replaced eth9 entry to come back; the third replaces nothing, so only the added /16 entry may
  // go.
  const struct {
    std::string name;
    std::optional<std::string> stored;
    std::string after;
  } cases[] = {
      {"never stored", {}, "{}"},
      {"owned before with other values", same_route, same_route},
      {"other prefix length owned", other_prefix, other_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->data.clear();
    if (c.stored) store_->data[kOwnerKey] = *c.stored;
    const auto replaced = storage_->store_route_owner("t", kAdd);
    ASSERT_TRUE(replaced);
    // The dereferenced result is itself an optional: empty when the store replaced nothing.
    ASSERT_TRUE(storage_->restore_route_owner("t", kAdd, *replaced));
    // For a caller never stored, the undo leaves "{}" rather than a missing key.
    EXPECT_EQ(store_->data[kOwnerKey], c.after);
  }
}

TEST_F(RouteStorageTest, PruneDropsRestoredRoutesFromEveryOwner) {
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 16, "eth0", "", "c1"}));
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.2.0.0", 16, "eth0", "", "c1"}));
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 24, "eth0", "", "c2"}));
  // c1 stored two routes but is listed once, and callers stand in the order of their first store.
  EXPECT_EQ(store_->data["NM-route-owners"], R"(["c1","c2"])");

  // Only destination and prefix length count; other routes and owners stay.
  ASSERT_TRUE(storage_->prune_route_owners("t", {route("10.1.0.0", 16), route("10.3.0.0", 16)}));
  EXPECT_EQ(store_->data["NM-route-owner-c1"],
            R"({"10.2.0.0":{"destination":"10.2.0.0","netmask":16,"device":"eth0",)"
            R"("gateway":"","caller_id":"c1"}})");
  EXPECT_NE(store_->data["NM-route-owner-c2"], "{}");
  EXPECT_EQ(store_->data["NM-route-owners"], R"(["c1","c2"])");

  // Owners left without routes leave the list, and come back with their next route.
  ASSERT_TRUE(storage_->prune_route_owners("t", {route("10.2.0.0", 16), route("10.1.0.0", 24)}));
  EXPECT_EQ(store_->data["NM-route-owner-c1"], "{}");
  EXPECT_EQ(store_->data["NM-route-owner-c2"], "{}");
  // The records remain as "{}", but neither caller is listed any more.
  EXPECT_EQ(store_->data["NM-route-owners"], "[]");
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 24, "eth0", "", "c2"}));
  // Only c2 stored a route again, so c1 stays off the list.
  EXPECT_EQ(store_->data["NM-route-owners"], R"(["c2"])");

  // With reads failing, the list of owners can't be loaded, and the prune must report that instead
  // of treating the list as empty.
  store_->read_error = status_text(grpc::StatusCode::UNAVAILABLE, "broken pipe");
  EXPECT_FALSE(storage_->prune_route_owners("t", {route("10.1.0.0", 24)}));
}

TEST_F(RouteStorageTest, KeepOwnersOfDropsRoutesMissingFromTheTable) {
  // 10.2.0.0/16 was recorded but never reached the kernel (a run killed in between).
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 16, "eth0", "", "c1"}));
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.2.0.0", 16, "eth0", "", "c1"}));
  ASSERT_TRUE(storage_->store_route_owner("t", {"10.1.0.0", 24, "eth0", "", "c2"}));

  ASSERT_TRUE(storage_->keep_route_owners_of("t", {route("10.1.0.0", 16), route("10.2.0.0", 24)}));
  EXPECT_EQ(store_->data["NM-route-owner-c1"],
            R"({"10.1.0.0":{"destination":"10.1.0.0","netmask":16,"device":"eth0",)"
            R"("gateway":"","caller_id":"c1"}})");
  EXPECT_EQ(store_->data["NM-route-owner-c2"], "{}");
  // c2 lost its only route and leaves the list, while c1 still owns one and stays.
  EXPECT_EQ(store_->data["NM-route-owners"], R"(["c1"])");
}

TEST_F(RouteStorageTest, RouteTable) {
  const auto missing = storage_->retrieve_route_table("t");
  ASSERT_FALSE(missing);
  // A table never saved keeps its not-found error, so the caller can tell it from an outage.
  EXPECT_TRUE(wm::nm::client::is_not_found(missing.error()));

  // A default route: prefix length 0, with a gateway and interface index 2, so the optional fields
  // are covered as well.
  const std::vector<wm::nm::Route> routes = {
      {*wm::nm::IpAddress::parse("0.0.0.0"), 0, wm::nm::IpAddress::parse("10.0.0.1"), 2u}};
  ASSERT_TRUE(storage_->store_route_table(routes, "t"));
  EXPECT_EQ(store_->data["NM-route-table"],
            R"([{"destination":"0.0.0.0","prefix":0,"gateway":"10.0.0.1","ifindex":2}])");
  // Reading back must give equal routes, so nothing may be lost in the text form.
  EXPECT_EQ(*storage_->retrieve_route_table("t"), routes);
  // The failed first read left no line, since this pair of methods logs only success.
  EXPECT_EQ(logs_, (std::vector<std::string>{"Successfully stored route table",
                                             "Successfully retrieved route table"}));

  store_->data["NM-route-table"] = "";
  // An empty table is an error, whereas an empty owner record is read as one without routes.
  EXPECT_FALSE(storage_->retrieve_route_table("t"));
}

}  // namespace
