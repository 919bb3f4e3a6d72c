/*
 * Runs the daemon end to end on a socket in a temporary folder, and checks how DaemonTasks reaps
 * children. The RunDaemon tests drive run_daemon through a stop source and look at its exit
 * status. The DaemonTasks test forks real children and asks the kernel what became of them.
 */
#include "helper/daemon/helper_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/testing/temp_folder.h"
#include "common/testing/wait.h"
#include "helper/constants.h"

namespace wm::helper {
namespace {

namespace fs = std::filesystem;

// Puts the socket and the files in the test's own folder. Nothing is created here, so the anchor
// file is missing as well.
DaemonOptions options_in(const std::string& dir) {
  DaemonPaths paths{dir + "/out.log",     dir + "/out.log.old",  dir + "/err.log",
                    dir + "/err.log.old", dir + "/helper.plist", dir + "/helper",
                    dir + "/fix-dns.sh"};
  return {"com.example.helper-test", dir, paths, dir + "/no-anchor.pem"};
}

TEST(RunDaemonTest, ServesOnItsSocketUntilStopped) {
  test_support::TempFolder dir{"helper-daemon-test"};
  const DaemonOptions options = options_in(dir.path().string());
  std::stop_source stop;
  // Starts at -1, so that the 0 expected at the end can only come from run_daemon returning.
  std::atomic<int> status{-1};
  std::jthread daemon([&] { status = run_daemon(options, stop.get_token()); });

  std::optional<xpc::Connection> client;
  // The daemon starts on another thread and its socket may not be there yet, so connecting is
  // retried.
  ASSERT_TRUE(eventually([&] {
    auto c = xpc::Connection::connect_mach_service(options.service_name, false, options.socket_dir);
    if (c) client = std::move(*c);
    return client.has_value();
  }));
  xpc::Dictionary request;
  request.set_string("request", VERSION_REQUEST_STRING);
  auto reply = client->send_message_with_reply_sync(request, std::chrono::seconds(30));
  ASSERT_TRUE(reply) << reply.error().message();
  // This test program is not signed, so the daemon refuses it: it served the request.
  EXPECT_EQ(reply->get_int64("exitCode"), XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE);

  stop.request_stop();
  // Joining first makes sure status has been stored before it is read.
  daemon.join();
  EXPECT_EQ(status, 0);
}

TEST(RunDaemonTest, StopRequestedBeforeItServesStillEndsIt) {
  test_support::TempFolder dir{"helper-daemon-test"};
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(run_daemon(options_in(dir.path().string()), stop.get_token()), 0);
}

TEST(RunDaemonTest, NoSocketFolderIsAFailure) {
  test_support::TempFolder dir{"helper-daemon-test"};
  DaemonOptions options = options_in(dir.path().string());
  // Its parent is missing too, so the folder cannot be made.
  options.socket_dir = dir.path().string() + "/missing/sockets";
  std::stop_source stop;
  EXPECT_EQ(run_daemon(options, stop.get_token()), 1);
}

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

TEST(DaemonTasksTest, ReapsEndedChildrenAndStopsWaitingForRunningOnes) {
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  pid_t ended_too = fork();
  ASSERT_GE(ended_too, 0);
  if (ended_too == 0) _exit(0);
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    // Keeps this child alive until the test kills it.
    pause();
    _exit(0);
  }
  {
    DaemonTasks tasks;
    tasks.reap_when_done(ended, UniqueFd(pidfd_of(ended)));
    tasks.reap_when_done(running, UniqueFd(pidfd_of(running)));
    // The task of the ended child finishes and only the one waiting for the running child is left.
    EXPECT_TRUE(eventually([&] { return tasks.running() == 1; }));
    // Without a descriptor too.
    tasks.reap_when_done(ended_too, UniqueFd());
    // An ended child keeps its /proc entry until it is reaped, so the entry going away shows the
    // reaping.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(ended_too)); }));
    tasks.reap_when_done(running, UniqueFd());
    // Two tasks now wait for the same child, one with a descriptor and one without.
    EXPECT_TRUE(eventually([&] { return tasks.running() == 2; }));
    // Leaving the scope stops the task still waiting for the running child and joins it.
  }
  errno = 0;
  // ECHILD means that there is no such child left to wait for.
  EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the ended child was not reaped";
  // The stopped task left the running child alone.
  ASSERT_EQ(kill(running, SIGKILL), 0);
  EXPECT_EQ(waitpid(running, nullptr, 0), running);
}

}  // namespace
}  // namespace wm::helper
