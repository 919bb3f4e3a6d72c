#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/stop_wait.h"

namespace wm::nm {

// The monotonic clock the state machine's timers and the timer driver read; tests drive a
// manual one.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits until now() reaches `deadline` unless `stop` is requested first; false when stopped.
  virtual bool wait_until(std::stop_token stop, time_point deadline) const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::stop_token stop, time_point deadline) const override {
    return wm::sleep_until(stop, deadline);
  }
};

// The process-wide steady clock, for callers that need a Clock& that lives forever.
inline Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// Moves only when told to. Safe to read and wait on from other threads while one advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{})
      : ticks_(start.time_since_epoch().count()) {}

  time_point now() const override { return time_point(duration(ticks_.load())); }
  bool wait_until(std::stop_token stop, time_point deadline) const override {
    std::unique_lock lock(mutex_);
    return moved_.wait(lock, stop, [&] { return now() >= deadline; });
  }
  void advance(duration by) {
    std::lock_guard lock(mutex_);
    ticks_ += by.count();
    moved_.notify_all();
  }
  void set(time_point to) {
    std::lock_guard lock(mutex_);
    ticks_ = to.time_since_epoch().count();
    moved_.notify_all();
  }

 private:
  std::atomic<duration::rep> ticks_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any moved_;
};

}  // namespace wm::nm
