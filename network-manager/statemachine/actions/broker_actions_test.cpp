/*
 * Checks the broker actions against fakes that record instead of run: launched_ keeps the token
 * callback and stop token of each start, terminated_ the exit statuses. The tests call the
 * callbacks and read the stop tokens directly.
 */
#include <gtest/gtest.h>

#include "network-manager/statemachine/actions/actions_test_support.h"

namespace wm::nm::actions_test {
namespace {

TEST_F(ActionsTest, BrokerTaskGetsTheLatestTokenAndIsCancelledOnStop) {
  ASSERT_TRUE(actions_->start_tmb_server(ctx_));
  ASSERT_EQ(launched_.size(), 1u);
  // false asks for the latest known token, without a fetch.
  EXPECT_EQ(launched_[0].tokens(false), "t");
  ASSERT_TRUE(context_.tmb_cancellation_token.has_value());
  EXPECT_FALSE(launched_[0].cancel.stop_requested());
  EXPECT_EQ(logs("start_tmb_server"),
            (std::vector<Log>{info("Starting TMB server action."), info("Started TMB Server")}));

  ASSERT_TRUE(actions_->stop_tmb_server(ctx_));
  EXPECT_TRUE(launched_[0].cancel.stop_requested());
  // The cancelled source stays in place.
  EXPECT_TRUE(context_.tmb_cancellation_token.has_value());
  EXPECT_EQ(logs("stop_tmb_server"),
            std::vector<Log>{info("Initiated termination of TMB server.")});
}

TEST_F(ActionsTest, BrokerTaskStartsWithoutATokenAndAnEarlierSourceIsNotCancelled) {
  context_.plugin_token = std::make_shared<PluginTokenSlot>();
  ASSERT_TRUE(actions_->start_tmb_server(ctx_));
  ASSERT_TRUE(actions_->start_tmb_server(ctx_));
  ASSERT_EQ(launched_.size(), 2u);
  // An empty token slot does not hold up the launch; the callback simply yields no token.
  EXPECT_EQ(launched_[0].tokens(false), std::nullopt);
  EXPECT_FALSE(launched_[0].cancel.stop_requested());
  ASSERT_TRUE(actions_->stop_tmb_server(ctx_));
  // The second start replaced the source in the context, so the stop reaches launched_[1] and no
  // longer launched_[0].
  EXPECT_FALSE(launched_[0].cancel.stop_requested());
  EXPECT_TRUE(launched_[1].cancel.stop_requested());
}

TEST_F(ActionsTest, StopWithoutABrokerTaskOnlyWarns) {
  // Having nothing to stop still counts as success.
  ASSERT_TRUE(actions_->stop_tmb_server(ctx_));
  EXPECT_EQ(logs("stop_tmb_server"),
            std::vector<Log>{warn("Requested TMB termination, but no cancellation token found.")});
}

TEST_F(ActionsTest, TerminateHandsTheStatusToTheProcessHook) {
  actions_->terminate_process(0);
  EXPECT_EQ(terminated_, std::vector<int>{0});
}

TEST(NetworkManagerActions, RefusesMissingDependencies) {
  // Default dependencies leave the route table, OS settings, launcher and terminate hook empty.
  EXPECT_THROW(NetworkManagerActions(NetworkManagerActionsDeps{}), std::invalid_argument);
}

}  // namespace
}  // namespace wm::nm::actions_test
