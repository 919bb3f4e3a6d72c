#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "common/unique_fd.h"
#include "network-manager/client/auth.h"
#include "network-manager/client/retry.h"
#include "network-manager/client/storage.h"
#include "plugin-lib/logging.h"
#include "tools/standin_shell/in_process_shell.h"

namespace {

using wm::nm::client::AuthClient;
using wm::nm::client::StorageClient;

// A stand-in shell served in this process from a private socket folder.
class ShellFixture : public testing::Test {
 protected:
  ShellFixture() {
    wm::plugin::set_test_log_sink(
        [this](const wm::plugin::LogRecord& r) { logs_.push_back(r.text); });
  }
  ~ShellFixture() override { wm::plugin::set_test_log_sink({}); }

  // A restart reuses the same two files, so stored data and earlier call records are still there
  // afterwards.
  void start_shell() { shell_.start(folder() + "storage.json", folder() + "calls"); }
  const std::string& folder() const { return shell_.folder(); }
  // Reads the file afresh each time, one JSON object per line. A file that cannot be opened gives
  // an empty list.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder() + "calls");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Three retries 1 ms apart keep the failing cases short.
  AuthClient auth() const { return AuthClient({folder(), std::chrono::milliseconds(1), 3}); }
  // A socket file at the shell's path that no shell serves; invalid when it cannot be bound.
  wm::UniqueFd bind_shell_socket() const {
    wm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Zeroed because copy adds no terminator; the bytes after the path must already be null.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder() + "wendmereclient-shell.sock";
    path.copy(addr.sun_path, path.size());
    // Binding creates the socket file, but connections are refused until someone calls listen on
    // it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  }

  wm::tools::InProcessShell shell_{"shell-test"};
  std::vector<std::string> logs_;
};

TEST_F(ShellFixture, TokenWithoutCredentialThenStorageWithBearer) {
  start_shell();
  AuthClient auth_client = auth();
  const auto token = auth_client.fetch_token();
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(token->size(), 64u);

  StorageClient storage(folder());
  const auto stored = storage.store_data("k", "{\"a\":1}", *token);
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_TRUE(*stored);
  EXPECT_EQ(*storage.retrieve_data("k", *token), "{\"a\":1}");
  const auto missing = storage.retrieve_data("never", *token);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(wm::nm::client::is_not_found(missing.error())) << missing.error().message();
  // A second token fetch carries no credential either, though a token is held.
  ASSERT_TRUE(auth_client.fetch_token());

  const auto log = calls();
  // The five calls in order: a token, a store, two retrievals and the second token. Entries 1 to 3
  // are thus the storage calls that must carry the bearer, and entry 4 must not.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["method"], "/tessel.shell.AuthService/GetPluginToken");
  EXPECT_EQ(log[0]["authorization"], nullptr);
  EXPECT_EQ(log[0]["plugin_id"], "com.zarn.nm");
  EXPECT_EQ(log[0]["plugin_name"], "NetworkManager");
  EXPECT_EQ(log[0]["authority"], "0.0.0.0:54321");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(log[i]["authorization"], "Bearer token#1") << log[i];
    // Both services share one socket, yet storage calls name a different authority from the token
    // call's.
    EXPECT_EQ(log[i]["authority"], "0.0.0.0:54322");
  }
  EXPECT_EQ(log[4]["authorization"], nullptr);
  // Two storage calls, one channel.
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                       "Connected storage client to wendmereclient-shell.sock"),
            1);
}

TEST_F(ShellFixture, StorageErrorsInStepOrder) {
  StorageClient storage(folder());
  // Unreachable shell and no token: the connection is tried first.
  auto result = storage.retrieve_data("k", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to connect storage client");
  // The last entry of the chain is the root cause: no shell has created the socket file yet.
  EXPECT_EQ(result.error().chain().back(), "No such file or directory (os error 2)");

  start_shell();
  result = storage.retrieve_data("k", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Auth token needed to retrieve data");
  // The connection made on the way to the token check is kept, though no call was sent over it.
  EXPECT_TRUE(storage.connected());
  EXPECT_TRUE(calls().empty());

  const auto stored = storage.store_data("k", "v", std::string("not-issued"));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("status: Unauthenticated, "))
      << stored.error().message();
  // A token that cannot travel as metadata is refused before anything is sent.
  EXPECT_EQ(storage.store_data("k", "v", std::string("a\nb")).error().message(),
            "Auth token cannot be sent as metadata");
  // The unknown token did travel and was refused by the shell, which makes one call; the token
  // with a newline adds none.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ShellFixture, NoShellSocket) {
  AuthClient auth_client = auth();
  const auto token = auth_client.fetch_token();
  ASSERT_FALSE(token);
  // The chain runs from the outermost context to the cause.
  EXPECT_EQ(token.error().chain(), (std::vector<std::string>{"Failed to get plugin token.",
                                                             "Auth client not initialized"}));
  // One line despite the repeated attempts, because fetch_token connects once and the retries do
  // not.
  EXPECT_EQ(logs_, (std::vector<std::string>{"Failed to connect to Shell. transport error"}));

  // A socket file nobody listens on is refused at once.
  const wm::UniqueFd fd = bind_shell_socket();
  ASSERT_TRUE(fd);
  const auto channel = wm::nm::net::UdsChannel::open("wendmereclient-shell.sock", folder());
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().chain(),
            (std::vector<std::string>{"transport error", "Connection refused (os error 111)"}));
}

TEST_F(ShellFixture, AShellThatNeverAnswersEndsEachCallAtItsDeadline) {
  // Connections are taken into the backlog and never served.
  const wm::UniqueFd fd = bind_shell_socket();
  ASSERT_TRUE(fd);
  // Listening without accepting lets the kernel complete connections, so opening a channel
  // succeeds and the call itself is what gets no answer.
  ASSERT_EQ(::listen(fd.get(), 16), 0);
  const std::chrono::milliseconds deadline(200);

  AuthClient auth_client({folder(), std::chrono::milliseconds(1), 3, deadline});
  const auto token = auth_client.fetch_token();
  ASSERT_FALSE(token);
  ASSERT_EQ(token.error().chain().size(), 2u);
  // Entry 0 is the fixed context and entry 1 the status. An error reply is not retried, so this
  // takes one deadline of 200 ms rather than four.
  EXPECT_TRUE(token.error().chain()[1].starts_with("status: DeadlineExceeded, "))
      << token.error().full();

  StorageClient storage(folder(), deadline);
  // The second round shows that a call which timed out does not leave the client stuck for the
  // next one.
  for (int i = 0; i < 2; ++i) {
    const auto stored = storage.store_data("k", "v", std::string("t"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("status: DeadlineExceeded, "))
        << stored.error().message();
  }
}

TEST_F(ShellFixture, ChannelsSurviveAShellRestart) {
  start_shell();
  AuthClient auth_client = auth();
  auto token = auth_client.fetch_token();
  ASSERT_TRUE(token);
  StorageClient storage(folder());
  ASSERT_TRUE(storage.store_data("k", "v", *token));

  shell_.stop();
  // With the shell gone the call must fail, but the client keeps its channel for later.
  EXPECT_FALSE(storage.retrieve_data("k", *token));
  start_shell();
  // Tokens do not outlive the shell; the stored data does.
  token = auth_client.get_plugin_token();
  ASSERT_TRUE(token) << token.error().full();
  const auto value = storage.retrieve_data("k", *token);
  ASSERT_TRUE(value) << value.error().full();
  EXPECT_EQ(*value, "v");
  // A single connect line over both shell runs means that the storage channel recovered without
  // being replaced.
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                       "Connected storage client to wendmereclient-shell.sock"),
            1);
}

TEST(RetryFixed, AttemptsAndStops) {
  using wm::nm::client::Attempt;
  int attempts = 0;
  auto result = wm::nm::client::retry_fixed<int>(3, std::chrono::milliseconds(1), {}, [&] {
    ++attempts;
    return Attempt<int>{wm::fail("again"), true};
  });
  // The first attempt plus three retries.
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(result.error().message(), "again");

  attempts = 0;
  result = wm::nm::client::retry_fixed<int>(3, std::chrono::milliseconds(1), {}, [&] {
    ++attempts;
    return Attempt<int>{wm::fail("final"), false};
  });
  // A failure not marked retryable ends the run with all three retries unused.
  EXPECT_EQ(attempts, 1);

  // A stop request ends the wait at once, however long it is.
  std::stop_source stop;
  // Requested before the run even starts, yet the first attempt still happens, since the stop is
  // looked at in the wait that follows a failure. The hour's delay would hang the test if the wait
  // ignored it.
  stop.request_stop();
  attempts = 0;
  result = wm::nm::client::retry_fixed<int>(3, std::chrono::hours(1), stop.get_token(), [&] {
    ++attempts;
    return Attempt<int>{wm::fail("again"), true};
  });
  EXPECT_EQ(attempts, 1);
}

}  // namespace
