#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wm::logging {

// A bounded queue of formatted lines, emptied by a thread of its own into `sink`, so that
// logging never waits for the disk.
class LineQueue {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;

  LineQueue(Sink sink, std::size_t capacity);
  // Writes out what is queued, then stops the writer thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues one line without waiting; false (line dropped) when the queue is full.
  bool push(std::string line);

  // Waits until every line queued before the call has reached the sink, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void run(std::stop_token stop);

  Sink sink_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::condition_variable written_cv_;
  std::vector<std::string> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  // Last member: the thread starts after everything it uses exists and stops before it goes.
  std::jthread thread_;
};

}  // namespace wm::logging
