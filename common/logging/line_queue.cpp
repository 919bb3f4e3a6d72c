/*
 * Callers append under the mutex, while one writer thread swaps the whole backlog out and runs the
 * sink with the mutex released, so a slow sink does not hold up push. Running totals of accepted
 * and written lines let flush wait for its own point in the sequence, whatever is queued later.
 */
#include "common/logging/line_queue.h"

namespace wm::logging {

LineQueue::LineQueue(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)),
      capacity_(capacity),
      thread_([this](std::stop_token stop) { run(stop); }) {}

LineQueue::~LineQueue() {
  thread_.request_stop();
  thread_.join();
}

bool LineQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count against the capacity; a batch already handed to the sink has left
    // the queue.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  queued_.notify_one();
  return true;
}

bool LineQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void LineQueue::run(std::stop_token stop) {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, stop, [&] { return !queue_.empty(); });
    // Stop ends the loop only once the queue is empty: queued lines are always written out.
    if (queue_.empty()) break;
    batch.swap(queue_);
    lock.unlock();
    sink_(batch);
    lock.lock();
    written_ += batch.size();
    batch.clear();
    written_cv_.notify_all();
  }
}

}  // namespace wm::logging
