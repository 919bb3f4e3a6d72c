#include <gtest/gtest.h>

#include "network-manager/statemachine/actions/actions_test_support.h"
#include "tools/standin_shell/in_process_shell.h"

namespace wm::nm::actions_test {
namespace {

// The actions with an in-process stand-in shell on a private socket folder.
class TokenRefreshTest : public testing::Test {
 protected:
  TokenRefreshTest() {
    plugin::set_test_log_sink([this](const plugin::LogRecord& r) {
      if (r.target.ends_with("::refresh_plugin_token")) logs_.push_back(r.text);
    });
    NetworkManagerActionsDeps deps;
    deps.route_table = std::make_unique<FakeRouteTable>();
    deps.storage = std::make_unique<client::StorageClient>(shell_.folder());
    deps.os_settings = std::make_unique<FakeOsSettings>();
    deps.launch_broker = [this](BrokerTokenSource tokens, std::stop_token) {
      broker_tokens_ = std::move(tokens);
    };
    deps.terminate = [](int) {};
    deps.interfaces = [] {
      return std::vector<SystemInterface>{system_interface("eth0", 2, {ip("10.0.0.2")})};
    };
    deps.auth = {shell_.folder(), std::chrono::milliseconds(1), 3};
    actions_ = std::make_unique<NetworkManagerActions>(std::move(deps));
  }
  ~TokenRefreshTest() override { plugin::set_test_log_sink({}); }

  tools::InProcessShell shell_{"actions-token"};
  std::vector<std::string> logs_;
  BrokerTokenSource broker_tokens_;
  std::unique_ptr<NetworkManagerActions> actions_;
  PluginFsmContext context_;
  EventQueue queue_;
  ActionContext ctx_{context_, queue_};
};

TEST_F(TokenRefreshTest, EachRefreshPutsANewHandleInPlace) {
  shell_.start();
  const PluginTokenHandle before = context_.plugin_token;
  ASSERT_TRUE(actions_->refresh_plugin_token(ctx_));
  const PluginTokenHandle first = context_.plugin_token;
  ASSERT_NE(first, before);
  const auto token = first->copy();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(shell_.state().plugin_for("Bearer " + *token).has_value());
  EXPECT_EQ(before->copy(), std::nullopt);

  ASSERT_TRUE(actions_->refresh_plugin_token(ctx_));
  // A copy taken earlier keeps its token.
  EXPECT_EQ(first->copy(), token);
  EXPECT_NE(context_.plugin_token->copy(), token);
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"Refreshed the plugin token", "Refreshed the plugin token"}));
  EXPECT_TRUE(queue_.empty());
}

TEST_F(TokenRefreshTest, FailedRefreshKeepsTheCurrentToken) {
  context_.plugin_token = std::make_shared<PluginTokenSlot>("old");
  const PluginTokenHandle before = context_.plugin_token;
  const auto result = actions_->refresh_plugin_token(ctx_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to get plugin token.");
  EXPECT_EQ(result.error().full(), "Failed to get plugin token.: Auth client not initialized");
  EXPECT_EQ(context_.plugin_token, before);
  EXPECT_EQ(context_.plugin_token->copy(), "old");
  EXPECT_TRUE(logs_.empty());
}

// A restarted shell has forgotten the token: the storage call is refused once, a fresh token is
// fetched, and the call goes through with it.
TEST_F(TokenRefreshTest, StorageRefusalAsUnauthenticatedFetchesAFreshTokenOnce) {
  shell_.start();
  context_.plugin_token = std::make_shared<PluginTokenSlot>("forgotten");
  ASSERT_TRUE(actions_->add_route(ctx_, {"10.1.0.0", 16, "eth0", "", "c1"}));
  const auto token = context_.plugin_token->copy();
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(*token, "forgotten");
  EXPECT_EQ(logs_, std::vector<std::string>{"Refreshed the plugin token"});
  EXPECT_TRUE(shell_.state().plugin_for("Bearer " + *token).has_value());

  // The broker task's next attempt gets the newest token, and a fresh one after a refusal.
  ASSERT_TRUE(actions_->start_tmb_server(ctx_));
  ASSERT_TRUE(broker_tokens_);
  EXPECT_EQ(broker_tokens_(false), token);
  shell_.start();
  const auto fresh = broker_tokens_(true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh, token);
  EXPECT_TRUE(shell_.state().plugin_for("Bearer " + *fresh).has_value());
  EXPECT_EQ(broker_tokens_(false), fresh);

  // A storage outage comes back as such, never as a route not owned.
  shell_.stop();
  const auto refused = actions_->delete_route(ctx_, {"10.1.0.0", 16, "eth0", "c1"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(ErrorKind::kNotOwned));
}

}  // namespace
}  // namespace wm::nm::actions_test
