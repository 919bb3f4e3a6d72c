#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/unique_fd.h"

namespace wm::helper {

// Every thread the daemon starts, under one stop source: ending the daemon stops and joins them
// all, so nothing outlives it.
class DaemonTasks {
 public:
  DaemonTasks() = default;
  DaemonTasks(const DaemonTasks&) = delete;
  DaemonTasks& operator=(const DaemonTasks&) = delete;
  ~DaemonTasks();

  std::stop_token token() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  // Runs task(token()) on a thread of its own; threads that have ended are joined here.
  template <class F>
  void start(F task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::jthread([task = std::move(task), token = token(), done] {
                        task(token);
                        *done = true;
                      })});
  }

  // Reaps the child once it ends, so that it never lingers as a zombie; pidfd may be empty.
  void reap_when_done(pid_t pid, UniqueFd pidfd);

  size_t running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::list<Task> tasks_;
};

// Waits until fd is readable or stop is requested; false when stopped or the wait failed.
bool wait_readable(int fd, std::stop_token stop);

}  // namespace wm::helper
