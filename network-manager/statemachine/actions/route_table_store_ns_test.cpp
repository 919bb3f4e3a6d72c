/*
 * Checks against a real kernel that deactivation brings the main route table back to what it was
 * at activation. One global environment lays out interfaces and routes for the whole binary; the
 * fixture then gives each test its own shell and state machine. A test starts the shell,
 * activates, changes routes with ip commands or tampers with the stored table, deactivates and
 * compares. The kernel table is shared by the tests, so a test has to leave it as it found it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "network-manager/records/route_record.h"
#include "network-manager/route/netns_test_env.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "network-manager/statemachine/plugin_fsm.h"
#include "plugin-lib/logging.h"
#include "tools/standin_shell/in_process_shell.h"

// Activation and deactivation of the state machine over the real kernel table of a private
// network namespace and an in-process stand-in shell.
namespace wm::nm {
namespace {

using netns_test::ifindex;
using netns_test::ip;
using netns_test::ip_main_table;
using netns_test::run;

class Network : public ::testing::Environment {
 public:
  void SetUp() override {
    run("ip link add pa0 type veth peer name pa1");
    run("ip link set up pa0 && ip link set up pa1");
    run("ip addr add 10.0.0.2/24 dev pa0");
    // The nodad flag makes the address usable at once instead of after duplicate address
    // detection.
    run("ip -6 addr add 2001:db8::2/64 dev pa0 nodad");
    run("ip route add default via 10.0.0.1");
    run("ip -6 route add default via fe80::1 dev pa0");
    run("ip route add 10.30.0.0/16 via 10.0.0.1");
    run("ip route add 10.9.0.0/24 dev pa1");
  }
};

// Restored routes may land at other places in the listing, so tables are compared as sorted texts;
// duplicates still count.
std::vector<std::string> sorted_texts(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.push_back(r.text());
  std::sort(out.begin(), out.end());
  return out;
}

class NoOsSettings final : public OsSettingsApi {
 public:
  Result<> enable_ipv6_resolution() override { return {}; }
  Result<> disable_ipv6_resolution() override { return {}; }
};

// Collects log records through a sink that captures this; the mutex guards logs_ because records
// may come from threads other than the test's.
class StoreRestore : public testing::Test {
 protected:
  StoreRestore() {
    plugin::set_test_log_sink([this](const plugin::LogRecord& r) {
      std::lock_guard lock(logs_mutex_);
      logs_.push_back(r);
    });
  }
  void SetUp() override { make_machine(); }
  // The sink goes before the members do, since it writes to logs_ and the machine is destroyed
  // after this body.
  ~StoreRestore() override { plugin::set_test_log_sink({}); }

  // A new machine over new actions, as a new daemon process has them.
  void make_machine() {
    // The old machine is destroyed before the log is cleared, so nothing it logs on the way out
    // shows up in the new run.
    fsm_.reset();
    {
      std::lock_guard lock(logs_mutex_);
      logs_.clear();
    }
    auto table = RouteTable::default_table();
    ASSERT_TRUE(table) << table.error().full();
    NetworkManagerActionsDeps deps;
    deps.route_table = std::move(*table);
    deps.storage = std::make_unique<client::StorageClient>(shell_.folder());
    deps.auth = {shell_.folder(), std::chrono::milliseconds(1), 3};
    deps.os_settings = std::make_unique<NoOsSettings>();
    deps.launch_broker = [](BrokerTokenSource, std::stop_token) {};
    deps.terminate = [](int) {};
    fsm_ = std::make_unique<PluginFsm>(PluginFsmContext{},
                                       std::make_unique<NetworkManagerActions>(std::move(deps)),
                                       steady_clock());
  }

  void activate() {
    ASSERT_TRUE(fsm_->dispatch_and_drain(StartInput{}));
    ASSERT_TRUE(fsm_->dispatch_and_drain(InitializeRequest{}));
    ASSERT_TRUE(fsm_->dispatch_and_drain(ActivateRequest{}));
    ASSERT_EQ(fsm_->current_states_text(), "[Active]");
  }
  // Inactive is expected also when the restoration fails, which is logged but does not stop
  // deactivation.
  void deactivate() {
    ASSERT_TRUE(fsm_->dispatch_and_drain(DeactivateRequest{}));
    ASSERT_EQ(fsm_->current_states_text(), "[Inactive]");
  }

  // Reads the shell's state directly, past the machine. A payload that cannot be parsed fails the
  // test and then counts as none.
  std::optional<std::vector<Route>> stored_table() const {
    const auto payload = shell_.state().retrieve("com.zarn.nm", "NM-route-table");
    if (!payload) return std::nullopt;
    auto routes = read_route_table(*payload);
    EXPECT_TRUE(routes) << routes.error().full();
    return routes ? std::optional(*routes) : std::nullopt;
  }
  // Texts of the records of one level whose target ends with `suffix`.
  std::vector<std::string> logs(plugin::Level level, std::string_view suffix) {
    std::lock_guard lock(logs_mutex_);
    std::vector<std::string> out;
    for (const auto& r : logs_) {
      if (r.level == level && r.target.ends_with(suffix)) out.push_back(r.text);
    }
    return out;
  }

  tools::InProcessShell shell_{"actions-ns"};
  std::mutex logs_mutex_;
  std::vector<plugin::LogRecord> logs_;
  std::unique_ptr<PluginFsm> fsm_;
};

TEST_F(StoreRestore, DeactivationUndoesRouteChangesMadeAfterActivation) {
  shell_.start();
  const std::vector<Route> original = ip_main_table();
  activate();
  const auto stored = stored_table();
  ASSERT_TRUE(stored.has_value());
  // Exact order is compared here, unlike after the restoration, because the stored table is the
  // listing itself.
  EXPECT_EQ(*stored, original);

  run("ip route del 10.30.0.0/16");
  run("ip route del 10.9.0.0/24");
  run("ip route add 10.99.0.0/16 dev pa0");
  run("ip route add 10.98.0.0/16 via 10.0.0.1");
  run("ip -6 route add 2001:db8:99::/48 dev pa0");
  ASSERT_NE(sorted_texts(ip_main_table()), sorted_texts(original));

  deactivate();
  EXPECT_EQ(sorted_texts(ip_main_table()), sorted_texts(original));
  EXPECT_EQ(stored_table(), stored);
  EXPECT_EQ(logs(plugin::Level::kWarn, "::restore_route_table"), std::vector<std::string>{});
  EXPECT_EQ(logs(plugin::Level::kError, "::statemachine"), std::vector<std::string>{});
  // The gateway route comes back without its index, the link route with it.
  const Route gw{ip("10.30.0.0"), 16, ip("10.0.0.1"), std::nullopt};
  const Route link{ip("10.9.0.0"), 24, std::nullopt, ifindex("pa1")};
  auto added = logs(plugin::Level::kInfo, "::restore_route_table");
  std::erase_if(added, [](const std::string& t) { return !t.starts_with("Added route: "); });
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added,
            (std::vector<std::string>{"Added route: " + gw.text(), "Added route: " + link.text()}));
  // One start line, three removals for the added routes and two additions for the deleted ones.
  EXPECT_EQ(logs(plugin::Level::kInfo, "::restore_route_table").size(), 1u + 3u + 2u);
}

// An empty payload is not the same as a stored empty table, [], which would remove every route; it
// counts as a failed retrieval, like a missing value.
TEST_F(StoreRestore, EmptyOrMissingStoredTableLeavesTheKernelAlone) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    shell_.stop();
    make_machine();
    shell_.start();
    activate();
    run("ip route add 10.97.0.0/16 dev pa0");
    if (missing) {
      // A new shell holds no stored data; the next refresh gets a token from it.
      shell_.stop();
      shell_.start();
      ASSERT_TRUE(fsm_->dispatch_and_drain(PluginTokenRefreshEvent{}));
      ASSERT_FALSE(shell_.state().retrieve("com.zarn.nm", "NM-route-table").has_value());
    } else {
      ASSERT_TRUE(shell_.state().store("com.zarn.nm", "NM-route-table", ""));
    }
    const auto before = ip_main_table();
    deactivate();
    EXPECT_EQ(ip_main_table(), before);
    EXPECT_EQ(logs(plugin::Level::kError, "::statemachine"),
              std::vector<std::string>{"Failed to retrieve original route table."});
    run("ip route del 10.97.0.0/16");
  }
}

}  // namespace
}  // namespace wm::nm

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment, and it has to be registered before the tests
  // run.
  testing::AddGlobalTestEnvironment(new wm::nm::Network);
  return RUN_ALL_TESTS();
}
