#pragma once

#include <atomic>
#include <chrono>

namespace wm::nm {

// The monotonic clock the state machine's timers read; tests drive a manual one.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide steady clock, for callers that need a Clock& that lives forever.
inline Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// Moves only when told to. Safe to read from one thread while another advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{})
      : ticks_(start.time_since_epoch().count()) {}

  time_point now() const override { return time_point(duration(ticks_.load())); }
  void advance(duration by) { ticks_ += by.count(); }
  void set(time_point to) { ticks_ = to.time_since_epoch().count(); }

 private:
  std::atomic<duration::rep> ticks_;
};

}  // namespace wm::nm
