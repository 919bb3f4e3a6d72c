#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace wm {

// Waits until `deadline` unless `stop` is requested first; false when stopped.
template <class Clock, class Duration>
bool sleep_until(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies: only the deadline or the stop request ends the wait.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Waits for `duration` unless `stop` is requested first; false when stopped.
template <class Rep, class Period>
bool sleep_for(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  return sleep_until(stop, std::chrono::steady_clock::now() + duration);
}

}  // namespace wm
