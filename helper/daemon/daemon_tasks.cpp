/*
 * Ends the daemon's threads together and lets a thread wait in a way that a stop request can
 * interrupt. A task watching a child blocks on its pidfd until the child ends or stop is
 * requested. The destructor requests the stop before it joins, so each task has to heed its token
 * or the join hangs.
 */
#include "helper/daemon/daemon_tasks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/stop_wait.h"

namespace wm::helper {

DaemonTasks::~DaemonTasks() {
  stop_.request_stop();
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // Joined outside the lock: a task may still be starting another.
  tasks.clear();
}

size_t DaemonTasks::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); }));
}

bool wait_readable(int fd, std::stop_token stop) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return false;
  // Makes the eventfd readable, which ends the poll without a timeout. Declared after wake, so it
  // is unregistered before the descriptor closes.
  std::stop_callback on_stop(stop, [&wake] {
    uint64_t one = 1;
    (void)!write(wake.get(), &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return false;
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void DaemonTasks::reap_when_done(pid_t pid, UniqueFd pidfd) {
  start([pid, pidfd = std::make_shared<UniqueFd>(std::move(pidfd))](std::stop_token stop) {
    int status = 0;
    if (*pidfd) {
      if (!wait_readable(pidfd->get(), stop)) return;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    // Without a descriptor, looked at now and then: a blocking wait could not be stopped.
    for (;;) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      // 0 means the child still runs. Its pid, or an error other than an interruption, ends the
      // watch.
      if (got != 0 && !(got < 0 && errno == EINTR)) return;
      if (!sleep_for(stop, std::chrono::milliseconds(100))) return;
    }
  });
}

}  // namespace wm::helper
