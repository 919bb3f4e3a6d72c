/*
 * Runs the broker task against a broker served from this process over a Unix socket in a temporary
 * folder, and judges it by its log, the replies that reach the broker and the calls that reach the
 * fake route service. The task works on a thread of its own, so the tests wait on the broker's
 * stream counters or on a log line before they take the next step. Log records are copied under a
 * lock, and each one wakes a waiting test. Teardown joins the task before the broker and the log
 * sink go.
 */
#include "network-manager/broker/tmb.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_folder.h"
#include "network-manager/broker/route_request_fake_routes.h"
#include "plugin-lib/logging.h"
#include "tools/standin_shell/broker_service.h"

namespace {

using namespace std::chrono_literals;
using wm::plugin::Level;

// A guard against hanging, not a measure of speed.
constexpr auto kPatience = 20s;

// The wording is fixed: it says 10 seconds even though the tests run with delays of 50 ms and one
// hour. The attempt's error text follows the colon.
constexpr const char* kRetryLine =
    "Failed to create receive channel with TMB, attempting again in 10 seconds: ";

// The broker task against the stand-in shell's broker, served in this process.
class BrokerTask : public testing::Test {
 protected:
  BrokerTask() {
    state_ = std::move(*wm::tools::ShellState::open("", folder_ + "calls"));
    token_ = state_->issue_token("com.zarn.nm");
    wm::plugin::set_test_log_sink([this](const wm::plugin::LogRecord& r) {
      // Other targets are dropped, since several tests compare the kept lines as an exact
      // sequence.
      if (r.target != "vosk_qmx_plugin_network_manager::server::tmb") return;
      std::lock_guard lock(mutex_);
      logs_.emplace_back(r.level, r.text);
      logged_.notify_all();
    });
  }
  ~BrokerTask() override {
    // The order matters. Dropping the launcher waits for the task, so nothing uses the broker or
    // logs into this fixture afterwards. Left to member destruction, launcher_ would go after
    // logs_ and mutex_, because members are destroyed in reverse order.
    cancel_.request_stop();
    launcher_ = nullptr;
    stop_broker();
    wm::plugin::set_test_log_sink({});
  }

  void start_broker() {
    broker_ = std::make_unique<wm::tools::BrokerService>(*state_);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + folder_ + "wendmereclient-messagebroker.sock",
                             grpc::InsecureServerCredentials());
    builder.RegisterService(broker_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void stop_broker() {
    // The null checks let this run when no broker was started. A deadline of now cancels calls
    // still open rather than granting them time, and the server goes before the service registered
    // with it, which it refers to by plain pointer.
    if (broker_) broker_->shutdown();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    broker_.reset();
  }

  // Each launch gets a slot of its own, so it never waits for a lock held by an earlier task. The
  // token source ignores its flag and hands out the same token on every attempt, so a refused
  // token stays refused.
  void launch(std::optional<std::string> token, std::chrono::milliseconds retry_delay = 50ms) {
    launcher_ = wm::nm::server::make_broker_launcher(
        std::make_shared<wm::nm::server::TmbServerSlot>(), {folder_, retry_delay, routes_.uri()});
    launcher_([token](bool) { return token; }, cancel_.get_token());
  }

  // Waits until the task has logged `text` `count` times.
  bool logged(const std::string& text, size_t count = 1) {
    std::unique_lock lock(mutex_);
    // The count covers everything kept so far, so a line logged before this call is found too, and
    // waiting for a repeat needs a higher `count`. More matches than asked for also pass; false
    // means kPatience ran out.
    return logged_.wait_for(lock, kPatience, [&] {
      return static_cast<size_t>(std::count_if(logs_.begin(), logs_.end(), [&](const auto& r) {
               return r.second == text;
             })) >= count;
    });
  }
  std::vector<std::string> texts(Level at_least = Level::kTrace) {
    // Returns a copy, so a test can inspect it while the task goes on logging.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [level, text] : logs_) {
      if (level >= at_least) out.push_back(text);
    }
    return out;
  }
  // Needs start_broker first: broker_ is null until then.
  bool wait_broker(const std::function<bool()>& done) {
    return broker_->wait_until(done, kPatience);
  }

  // `line` must be a valid script line, as the result is dereferenced without a check.
  static tessel::message_broker::ReceiveChannelServerMessage message(const std::string& line) {
    return *wm::tools::read_script_line(line);
  }

  wm::test_support::TempFolder temp_{"tmb-test"};
  // Initialized from temp_, which must therefore stay declared above it. The trailing slash is
  // needed because file names are appended directly.
  std::string folder_ = temp_.path().string() + "/";
  std::unique_ptr<wm::tools::ShellState> state_;
  std::string token_;
  std::unique_ptr<wm::tools::BrokerService> broker_;
  std::unique_ptr<grpc::Server> server_;
  wm::nm::testing::FakeRoutes routes_;
  std::stop_source cancel_;
  wm::nm::BrokerTaskLauncher launcher_;
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::pair<Level, std::string>> logs_;
};

TEST_F(BrokerTask, StreamCarriesTheBearerAndAnswersInOrder) {
  start_broker();
  launch(token_);
  // Once the stream is open, its call has reached the broker and its metadata can be looked up in
  // the call log.
  ASSERT_TRUE(wait_broker([&] { return broker_->streams_open() == 1; }));
  std::ifstream calls(folder_ + "calls");
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  EXPECT_EQ(nlohmann::json::parse(line),
            nlohmann::json::parse(
                R"({"method":"/tessel.message_broker.TesselMessageBroker/ReceiveChannel",
                                      "authority":"0.0.0.0:54322","authorization":"Bearer token#1"})"));

  testing::internal::CaptureStdout();
  broker_->send(message(R"({"kind":"subscription","topic":"t"})"));
  broker_->send(message(R"({"kind":"empty"})"));
  broker_->send(message(
      R"({"message_id":"m1","origin_id":"app","type":"ADD_ROUTE_REQUEST","payload":"[\"10.1.0.0/16\",\"eth0\",\"\",null]"})"));
  broker_->send(message(R"({"message_id":"m2","origin_id":"app","type":"NOPE"})"));
  // Four messages go out but two replies come back: the subscription and the empty message get
  // none. Finding m1 before m2 shows that arrival order is kept.
  ASSERT_TRUE(wait_broker([&] { return broker_->replies().size() == 2; }));
  testing::internal::GetCapturedStdout();
  const auto replies = broker_->replies();
  EXPECT_EQ(replies[0]["message_id"], "m1");
  EXPECT_EQ(replies[0]["payload"], "Successfully added route");
  EXPECT_EQ(replies[1]["message_id"], "m2");
  EXPECT_EQ(replies[1]["error_info"]["error_message"], "No available operation for given r#type");
  // The unknown type is answered with an error without reaching the route service, so the one call
  // is m1's.
  EXPECT_EQ(routes_.calls().size(), 1u);

  // The broker can hold a reply before the task has logged sending it. Stopping earlier could cut
  // the second line from the exact list below.
  ASSERT_TRUE(logged("Sent response back to sender.", 2));
  cancel_.request_stop();
  ASSERT_TRUE(logged("TMB server was terminated."));
  // Subscriptions and empty messages are answered by nothing and logged below INFO.
  EXPECT_EQ(
      texts(Level::kInfo),
      (std::vector<std::string>{"TMB server initialization started", "TMB server initialized",
                                "Sent response back to sender.", "Sent response back to sender.",
                                "TMB server was terminated."}));
  const auto all = texts();
  EXPECT_NE(std::find(all.begin(), all.end(), "Subscription not implemented"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "Received message from message broker: Some(ReceiveChannelServerMessage { "
                      "server_message: None })."),
            all.end());
}

TEST_F(BrokerTask, RetriesUntilTheBrokerIsThereAndReopensEndedStreams) {
  launch(token_);
  const std::string no_socket = std::string(kRetryLine) + "Panicked while creating TMB channel";
  // Two failures, not one, prove that the task tried again by itself while no socket existed.
  ASSERT_TRUE(logged(no_socket, 2));
  {
    const auto first = texts();
    // This line belongs to a successful connect, so it must be absent while there is no broker to
    // connect to.
    EXPECT_EQ(std::count(first.begin(), first.end(), "TMB server initialized"), 0);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "TMB server initialization started");
    EXPECT_EQ(first[1], no_socket);
  }

  start_broker();
  ASSERT_TRUE(wait_broker([&] { return broker_->streams_open() == 1; }));
  // A clean end is waited out like a failure, then the stream opens again.
  broker_->end_streams(grpc::Status::OK);
  ASSERT_TRUE(logged(std::string(kRetryLine) + "Receive channel closed by TMB."));
  EXPECT_TRUE(logged("TMB initialization failed: Receive channel closed by TMB."));
  // streams_opened counts up over the whole test, while streams_open tells how many are open now.
  // A total of 2 therefore means a new stream after the ended one.
  ASSERT_TRUE(wait_broker([&] { return broker_->streams_opened() == 2; }));

  // A broken pipe in any letter case ends the stream.
  broker_->send(message(R"({"kind":"empty"})"));
  ASSERT_TRUE(
      logged("Received message from message broker: Some(ReceiveChannelServerMessage { "
             "server_message: None }).",
             1));
  broker_->end_streams({grpc::StatusCode::UNAVAILABLE, "Broken pipe"});
  ASSERT_TRUE(logged("Receive channel closed with TMB because of broken pipe"));
  EXPECT_TRUE(logged(
      R"(Error receiving message: Status { code: Unavailable, message: "Broken pipe", source: None })"));
  // The broken pipe ends the second stream but not the task, which goes on to open a third.
  ASSERT_TRUE(wait_broker([&] { return broker_->streams_opened() == 3; }));
}

TEST_F(BrokerTask, StoppedDuringTheRetryWait) {
  // With an hour to wait, the test can finish in time only if the stop request interrupts the
  // delay.
  launch(token_, std::chrono::hours(1));
  ASSERT_TRUE(logged(std::string(kRetryLine) + "Panicked while creating TMB channel"));
  cancel_.request_stop();
  ASSERT_TRUE(logged("TMB server was terminated during retry delay."));
  launcher_ = nullptr;  // joins the task
  const auto all = texts();
  // The task has been joined, so this is its last line for good. The single start line below shows
  // that no further attempt began after the stop.
  EXPECT_EQ(all.back(), "TMB server was terminated during retry delay.");
  EXPECT_EQ(std::count(all.begin(), all.end(), "TMB server initialization started"), 1);
}

TEST_F(BrokerTask, CredentialFaults) {
  start_broker();
  struct Case {
    std::optional<std::string> token;
    std::string error;
  };
  // A missing token, one the broker does not know, and one whose newline is not allowed in a
  // metadata value. In all three the connection itself succeeds, so "TMB server initialized" comes
  // before the error.
  const Case cases[] = {
      {std::nullopt, "Auth token from context must be present"},
      {"not-issued", "Error registering TMB Receive Channel"},
      {"a\nb", "Auth token cannot be sent as metadata"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      logs_.clear();
    }
    // A stop request cannot be taken back, so each case needs a new source; the used one would
    // stop the new task at once.
    cancel_ = {};
    launch(c.token);
    ASSERT_TRUE(logged(kRetryLine + c.error)) << c.error;
    cancel_.request_stop();
    launcher_ = nullptr;
    const auto all = texts(Level::kInfo);
    // With a 50 ms delay the task may begin another attempt before it is stopped, so there can be
    // more lines than these four and just the first four are compared.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(all.begin(), all.begin() + 4),
        (std::vector<std::string>{"TMB server initialization started", "TMB server initialized",
                                  "TMB initialization failed: " + c.error, kRetryLine + c.error}));
  }
  EXPECT_EQ(broker_->streams_opened(), 0);
}

}  // namespace
