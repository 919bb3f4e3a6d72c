/*
 * Checks the order between plugin start-up and the first lifecycle call. The spawn_tasks hook
 * starts a real server and a client on a Unix socket, holds start-up until the call is queued on
 * the state machine's lock, then sets a flag that the client reads once it has its answer.
 */
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/testing/temp_folder.h"
#include "network-manager/network_manager_plugin.h"
#include "network-manager/server/lifecycle.h"
#include "network-manager/statemachine/fake_actions.h"
#include "network-manager/statemachine/plugin_fsm.h"

namespace wm::nm {
namespace {

namespace tp = tessel::plugins;

TEST(StartUp, LifecycleCallIsAnsweredOnlyAfterStartUpCompletes) {
  // The server makes the socket's folder itself.
  const test_support::TempFolder temp("wm-start-up");
  const std::string socket = (temp / "sockets" / "lifecycle.sock").string();
  ManualClock clock;
  std::atomic<bool> start_up_complete{false};
  bool complete_when_answered = false;
  grpc::Status answer;
  std::jthread server;
  std::thread client;
  std::vector<std::string> journal;

  PluginSetup setup;
  setup.lifecycle_socket_path = socket;
  setup.clock = &clock;
  setup.make_actions = [&] { return std::make_unique<testing::FakeActions>(journal); };
  setup.spawn_tasks = [&](const SharedFsmHandle& fsm) {
    // The lambda copies the handle and the path, so the server thread does not depend on the
    // hook's parameters.
    server = std::jthread(
        [fsm, socket](std::stop_token stop) { (void)run_lifecycle_server(fsm, socket, stop); });
    client = std::thread([&] {
      auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
      auto stub = tp::Lifecycle::NewStub(channel);
      grpc::ClientContext context;
      // The client may dial before the server has bound its socket; without this the call could
      // fail at once as unavailable instead of waiting.
      context.set_wait_for_ready(true);
      tp::InitializeResponse response;
      answer = stub->Initialize(&context, tp::InitializeRequest(), &response);
      // Read right after the answer: had the call been served before start-up finished, this would
      // store false.
      complete_when_answered = start_up_complete.load();
    });
    // Start-up goes on only once the Initialize call is waiting for the machine's lock.
    fsm->mutex().wait_for_contenders(2);
    start_up_complete = true;
  };

  NetworkManagerPlugin plugin(std::move(setup));
  ASSERT_TRUE(plugin.start_plugin());
  // answer and complete_when_answered are plain variables written by the client thread, so they
  // may be read only after this join.
  client.join();
  EXPECT_TRUE(answer.ok()) << answer.error_message();
  EXPECT_TRUE(complete_when_answered);
  server.request_stop();
  server.join();
}

}  // namespace
}  // namespace wm::nm
