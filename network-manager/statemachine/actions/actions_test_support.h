/*
 * Lets the network manager actions run without touching the kernel, the shell's storage or the
 * system's settings. The fixture builds the actions over fakes and keeps raw pointers to them, so
 * a test can script failures beforehand and inspect the effects afterwards. Log records, broker
 * launches and terminate calls are captured in vectors instead of taking effect.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/status_text.h"
#include "network-manager/route/fake_route_table.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

// Fakes and a fixture shared by the action tests.
namespace wm::nm::actions_test {

// The text must be a valid address, as the parse result is dereferenced unchecked.
inline IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

inline Route route(const std::string& destination, uint8_t prefix,
                   std::optional<std::string> gateway = std::nullopt,
                   std::optional<uint32_t> ifindex = std::nullopt) {
  Route r{ip(destination), prefix, std::nullopt, ifindex};
  if (gateway) r.gateway = ip(*gateway);
  return r;
}

// The shell's storage in memory: answers a key never stored with NOT_FOUND and, like the real
// client, refuses to work without a token.
class FakeStore final : public client::KeyValueStore {
 public:
  std::map<std::string, std::string> data;
  std::optional<std::string> write_error;  // every write fails with this text
  std::optional<std::string> read_error;   // every read fails with this text
  std::vector<std::string> writes;         // keys, in order

  Result<bool> store_data(std::string_view key, std::string_view value,
                          const std::optional<std::string>& token) override {
    if (!token) return fail("Auth token needed to retrieve data");
    // Fails before anything is recorded, so a failed write shows up neither in writes nor in data.
    if (write_error) return fail(*write_error);
    writes.emplace_back(key);
    data[std::string(key)] = value;
    return true;
  }
  Result<std::string> retrieve_data(std::string_view key,
                                    const std::optional<std::string>& token) override {
    if (!token) return fail("Auth token needed to retrieve data");
    if (read_error) return fail(*read_error);
    const auto found = data.find(std::string(key));
    if (found == data.end()) {
      // Built from a gRPC status rather than plain text, so the error takes the form that
      // CallStatus gives a failed call.
      return fail(
          contracts::CallStatus{grpc::StatusCode::NOT_FOUND, "key not found", {}, {}}.error());
    }
    return found->second;
  }
};

// Counts calls, not successes: the counter goes up before the scripted error is returned.
class FakeOsSettings final : public OsSettingsApi {
 public:
  std::optional<std::string> enable_error;
  std::optional<std::string> disable_error;
  int enabled = 0;
  int disabled = 0;

  Result<> enable_ipv6_resolution() override {
    ++enabled;
    if (enable_error) return fail(*enable_error);
    return {};
  }
  Result<> disable_ipv6_resolution() override {
    ++disabled;
    if (disable_error) return fail(*disable_error);
    return {};
  }
};

// What one broker launch was given. The fixture only stores it, so a test can look at the token
// source and the cancel token without a broker running.
struct Launched {
  BrokerTokenSource tokens;
  std::stop_token cancel;
};

// A log record cut down to what tests compare. The stream operator lets gtest print a readable
// level and text when an expectation fails.
struct Log {
  plugin::Level level;
  std::string text;
  friend bool operator==(const Log&, const Log&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Log& log) {
    return os << static_cast<int>(log.level) << " " << log.text;
  }
};

inline Log info(std::string text) { return {plugin::Level::kInfo, std::move(text)}; }
inline Log debug(std::string text) { return {plugin::Level::kDebug, std::move(text)}; }
inline Log warn(std::string text) { return {plugin::Level::kWarn, std::move(text)}; }

inline SystemInterface system_interface(std::string name, uint32_t index,
                                        std::vector<IpAddress> ips) {
  NetworkInterface iface;
  // Copied here because the same string is moved into iface.name below; swapping the two would
  // leave the friendly name without its text.
  iface.friendly_name = name;
  iface.index = index;
  iface.ips = std::move(ips);
  iface.name = std::move(name);
  return {iface, 0};
}

// The actions over fakes, a context with the token "t", and every log record they write.
class ActionsTest : public testing::Test {
 protected:
  ActionsTest() {
    // Installed before the actions are built, so records written during their construction are
    // captured too.
    plugin::set_test_log_sink([this](const plugin::LogRecord& r) {
      EXPECT_EQ(r.field, "message");
      records_.push_back(r);
    });
    NetworkManagerActionsDeps deps;
    auto table = std::make_unique<FakeRouteTable>();
    // Each raw pointer is taken before its unique_ptr moves into deps; afterwards the fake belongs
    // to the actions and the pointer is only for the test's use.
    table_ = table.get();
    deps.route_table = std::move(table);
    auto store = std::make_unique<FakeStore>();
    store_ = store.get();
    deps.storage = std::move(store);
    auto os = std::make_unique<FakeOsSettings>();
    os_ = os.get();
    deps.os_settings = std::move(os);
    deps.launch_broker = [this](BrokerTokenSource tokens, std::stop_token cancel) {
      launched_.push_back({std::move(tokens), std::move(cancel)});
    };
    deps.terminate = [this](int status) { terminated_.push_back(status); };
    // Returns a copy of interfaces_ as it is at the time of the call, so a test can change the
    // list after the fixture is built.
    deps.interfaces = [this] { return interfaces_; };
    // Not reachable: only the token refresh tests use the auth client.
    deps.auth = {"/nonexistent/", std::chrono::milliseconds(1), 0};
    actions_ = std::make_unique<NetworkManagerActions>(std::move(deps));
    context_.plugin_token = std::make_shared<PluginTokenSlot>("t");
  }
  // The sink captures this, so it must be removed before the fixture's members go away.
  ~ActionsTest() override { plugin::set_test_log_sink({}); }

  // The lines of one action's target, in order.
  std::vector<Log> logs(const std::string& action) const {
    std::vector<Log> out;
    for (const auto& r : records_) {
      // The target must match in full, so lines that other actions wrote during the same test are
      // left out.
      if (r.target == "vosk_qmx_plugin_network_manager::statemachine::actions::" + action) {
        out.push_back({r.level, r.text});
      }
    }
    return out;
  }

  // Tells the three states of route_result apart: never set, success, or an error given with its
  // causes. A test can thus see whether an action left the slot alone.
  std::string slot_text() const {
    if (!context_.route_result) return "absent";
    return *context_.route_result ? "Ok" : context_.route_result->error().full();
  }

  // One loopback interface, one with both an IPv4 and an IPv6 address, and one with no address,
  // for the cases where an interface has no IPs.
  std::vector<SystemInterface> interfaces_ = {
      system_interface("lo", 1, {ip("127.0.0.1")}),
      system_interface("eth0", 2, {ip("10.0.0.2"), ip("2001:db8::2")}),
      system_interface("eth1", 3, {}),
  };
  FakeRouteTable* table_;
  FakeStore* store_;
  FakeOsSettings* os_;
  std::vector<Launched> launched_;
  std::vector<int> terminated_;
  std::vector<plugin::LogRecord> records_;
  // Declared after the vectors and the interface list that its callbacks use, so it is destroyed
  // before them.
  std::unique_ptr<NetworkManagerActions> actions_;
  PluginFsmContext context_;
  EventQueue queue_;
  // Built from context_ and queue_, so it must stay declared after both.
  ActionContext ctx_{context_, queue_};
};

}  // namespace wm::nm::actions_test
