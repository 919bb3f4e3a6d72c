#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/result.h"

namespace wm::nm::client {

// One attempt's outcome, and whether a failure may be tried again.
template <class T>
struct Attempt {
  Result<T> result;
  bool retryable = false;
};

// Runs `attempt` at once and again after each retryable failure, `delay` after it, at most
// `max_retries` more times. A stop request ends the wait with the last failure.
template <class T, class Fn>
Result<T> retry_fixed(int max_retries, std::chrono::milliseconds delay, std::stop_token stop,
                      Fn&& attempt) {
  Attempt<T> outcome = attempt();
  for (int retries = 0; !outcome.result && outcome.retryable && retries < max_retries; ++retries) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) break;
    outcome = attempt();
  }
  return std::move(outcome.result);
}

}  // namespace wm::nm::client
