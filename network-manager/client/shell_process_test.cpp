// The shell clients with their shipped defaults against the stand-in shell program, inside a
// private mount namespace where the built-in socket folder is ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "network-manager/client/auth.h"
#include "network-manager/client/storage.h"
#include "plugin-lib/logging.h"

namespace {

const std::string kCallLog = "/tmp/standin-shell-calls.jsonl";

// The stand-in shell as a child process; started when made, stopped when dropped.
class StandinShell {
 public:
  StandinShell() {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(STANDIN_SHELL, STANDIN_SHELL, "--call-log", kCallLog.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    wm::UniqueFd read_end(out[0]);
    // Blocks until the shell serves (or has died, which ends the pipe).
    std::string line;
    char c = 0;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(line, "listening");
  }
  ~StandinShell() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::vector<nlohmann::json> calls() {
  std::vector<nlohmann::json> out;
  std::ifstream in(kCallLog);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(ShellClients, AgainstTheStandinShell) {
  std::remove(kCallLog.c_str());
  std::vector<std::string> logs;
  wm::plugin::set_test_log_sink([&](const wm::plugin::LogRecord& r) { logs.push_back(r.text); });

  wm::nm::client::AuthOptions options;
  options.retry_delay = std::chrono::milliseconds(1);
  wm::nm::client::AuthClient auth(options);
  wm::nm::client::StorageClient storage;

  // No shell yet: the connect failure is logged and all attempts find no client.
  auto token = auth.fetch_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().full(), "Failed to get plugin token.: Auth client not initialized");
  EXPECT_EQ(logs, (std::vector<std::string>{"Failed to connect to Shell. transport error"}));

  {
    StandinShell shell;
    token = auth.fetch_token();
    ASSERT_TRUE(token) << token.error().full();
    ASSERT_TRUE(storage.store_data("NM-route-table", "[]", *token));
  }
  {
    StandinShell shell;
    // The same stub and the same storage channel, after the shell came back.
    token = auth.fetch_token();
    ASSERT_TRUE(token) << token.error().full();
    const auto value = storage.retrieve_data("NM-route-table", *token);
    ASSERT_TRUE(value) << value.error().full();
    EXPECT_EQ(*value, "[]");
  }
  wm::plugin::set_test_log_sink({});

  const auto log = calls();
  ASSERT_EQ(log.size(), 4u);
  const std::vector<std::pair<std::string, nlohmann::json>> expected = {
      {"/tessel.shell.AuthService/GetPluginToken", nullptr},
      {"/tessel.shell.StorageService/StoreData", "Bearer token#1"},
      {"/tessel.shell.AuthService/GetPluginToken", nullptr},
      {"/tessel.shell.StorageService/RetrieveData", "Bearer token#1"},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["method"], expected[i].first);
    EXPECT_EQ(log[i]["authorization"], expected[i].second) << log[i];
  }
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), "Connected storage client to wendmereclient-shell.sock"),
      1);
}

}  // namespace
