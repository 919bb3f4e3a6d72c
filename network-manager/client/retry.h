#pragma once

#include <chrono>
#include <stop_token>

#include "common/result.h"
#include "common/stop_wait.h"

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
    if (!wm::sleep_for(stop, delay)) break;
    outcome = attempt();
  }
  return std::move(outcome.result);
}

}  // namespace wm::nm::client
